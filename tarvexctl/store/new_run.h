// A run of one exchange being made: gathered in a staging directory,
// named, and published with one rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storeformat/manifest.h"

class CStore;
struct TStoredImage;

// A run of one exchange being made. begin() removes what runs killed before
// publishing left and makes an empty staging directory; the images are
// gathered there (add_image, add_link); write_manifest() names the run and
// writes its manifest; publish() makes it appear. A run dropped before it is
// published leaves nothing: its staging directory goes with it.
// Removes what processes killed midway left in the exchange directory
// `sExchangeDir`: staging directories, half-made links, runs half removed,
// records written aside. Call with the exchange's lock held.
void clean_leftovers(const std::string& sExchangeDir);
// True when the exchange directory holds any of those.
bool has_leftovers(const std::string& sExchangeDir);

// Points "latest" of the exchange directory `sExchangeDir` at run `sRun`
// (by rename, flushed). False with the reason. Call with the lock held.
bool point_latest(const std::string& sExchangeDir, const std::string& sRun, std::string& sError);

class CNewRun
{
  public:
    CNewRun(const CStore& store, const std::string& sName);
    ~CNewRun();
    CNewRun(const CNewRun&) = delete;
    CNewRun& operator=(const CNewRun&) = delete;

    // Cleans up after killed runs, then creates the exchange's directory if
    // needed and an empty staging directory. False with the reason when it
    // cannot. Call with the exchange's lock held: what it cleans may be
    // another process's work otherwise.
    bool begin(std::string& sError);

    // Where the image of `nModule` is gathered (tarvex writes it there).
    std::string image_path(int nModule) const;
    // Takes the image gathered for `record.nModule`: a valid image, whose
    // file, size, control sum and SHA-256 go into `record`. False, with the
    // reason, when it is not a valid image.
    bool add_image(TModuleRecord& record, std::string& sError);
    // Makes the image of `record.nModule` a hard link to `previous` and
    // copies its file, size, control sum and SHA-256 into `record`. False
    // when the file system refuses the link (other file system, link
    // limit): the image and `record` are then left as they were.
    bool add_link(TModuleRecord& record, const TStoredImage& previous);
    // Writes `bytes` as the image of `record.nModule` (a copy of another
    // store's run, checked against `record` by the caller). False with the
    // reason when it cannot be written.
    bool add_bytes(const TModuleRecord& record, const std::vector<uint8_t>& bytes,
                   std::string& sError);
    // Removes what was gathered for `nModule` (a failed read's leftovers).
    void drop_image(int nModule);

    // Names the run (`sWanted`, a UTC stamp, or sWanted.2, .3... when that
    // is taken) into `manifest.sRun`, removes from the staging directory
    // everything the manifest does not name (what a killed or failed tarvex
    // left half-written), and writes the manifest, flushed. False with the
    // reason when no name is free or the manifest cannot be written.
    bool write_manifest(TManifest& manifest, const std::string& sWanted, std::string& sError);
    // For a copy of another store's run: names the run `manifest.sRun`
    // (refused when the store has that name already), removes from the
    // staging directory what the manifest does not name, and writes `sText`
    // (the manifest as the other store holds it), flushed. Its publish()
    // moves "latest" only when no run of the exchange is newer. False with
    // the reason.
    bool write_copied_manifest(const TManifest& manifest, const std::string& sText,
                               std::string& sError);
    // Flushes the run, renames it into place and points "latest" at it.
    // False with the reason when a step fails; the earlier runs and
    // "latest" are then as they were, or "latest" already names the new,
    // complete run.
    bool publish(std::string& sError);

  private:
    const CStore& m_store;
    std::string m_dir;
    std::string m_staging;
    std::string m_run;
    bool m_fPublished = false;
    bool m_fCopy = false; // a run copied from another store: "latest" never moves back

    // Removes from the staging directory what `manifest` does not name,
    // then writes `sText` as the run's manifest.
    bool write_manifest_text(const TManifest& manifest, const std::string& sText,
                             std::string& sError);
};
