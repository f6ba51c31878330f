// The images earlier runs of an exchange hold, as the store's model judges
// them: for the comparison that makes an unchanged image a link, for
// --changed-only, and for a restore.
#pragma once

#include <ctime>
#include <map>
#include <string>

#include "image/image.h"
#include "store/model.h"
#include "storeformat/manifest.h"

class CStore;

// An image that an earlier run stored ok.
struct TStoredImage {
    std::string sRun;
    TModuleRecord record; // its record in that run's manifest
    std::string sPath;
    std::string sAddress; // where that run reached the exchange, as its inventory gave it
};

// The images of an exchange's earlier runs, by the store's model: each
// module's newest good image (no copy marked damaged, no run stamped in the
// future), and the images of a run named.
class CStoredImages
{
  public:
    CStoredImages(const CStore& store, const std::string& sName, std::time_t now);

    // The model they are read from.
    const TExchangeModel& model() const { return m_model; }

    // The newest good image of `nModule`; nullptr when no earlier run holds
    // one.
    const TStoredImage* newest_ok(int nModule);

    // Every module with a good image, with its newest.
    std::map<int, const TStoredImage*> all_stored();

    // True when a stored image still holds what its manifest says: a valid
    // image of the recorded size, control sum and SHA-256. Otherwise false
    // with what is wrong in `sDamage`.
    static bool intact(const TStoredImage& image, std::string& sDamage);
    // The same check, keeping the bytes checked in `bytes`: what is used is
    // what was checked.
    static bool load(const TStoredImage& image, TBytes& bytes, std::string& sDamage);

    // The images run `sRun` stored ok, by module. False with the reason
    // when there is no such run or its manifest cannot be read.
    bool in_run(const std::string& sRun, std::map<int, TStoredImage>& images, std::string& sError);

    // An image of SHA-256 `sSha256` that a run holds stored ok and not
    // marked damaged (the newest such copy), runs added by add_run
    // included; nullptr when none does. Check it (intact) before use.
    const TStoredImage* with_digest(const std::string& sSha256);
    // Counts run `sRun`, published with `manifest` since the model was read,
    // among the runs with_digest looks in.
    void add_run(const std::string& sRun, const TManifest& manifest);

    // The runs looked in before `sRun` (newer ones, and the one "latest"
    // names) whose manifest cannot be read, each with the reason: a newer
    // good image may be in them.
    std::map<std::string, std::string> unread_before(const std::string& sRun);

  private:
    TStoredImage image_of(const TRunInfo& run, const TModuleRecord& record) const;
    void index_run(const TRunInfo& run);

    const CStore& m_store;
    std::string m_name;
    TExchangeModel m_model;
    std::map<int, TStoredImage> m_found;
    std::map<std::string, TStoredImage> m_byDigest;
    bool m_fIndexed = false;
};
