// The backup store: one directory per exchange, one per run, and a "latest"
// link per exchange (the layout is storeformat/layout.h). A run is gathered
// in a staging directory and appears with one rename; "latest" is replaced
// by renaming a new link over it; a run removed by retention first leaves
// the runs' names by a rename. Each exchange has its own lock file, so that
// backups on several hosts write one store at once while no two work on
// the same exchange.
//
// A directory is an exchange only when it holds runs or "latest": dot
// directories, lost+found and the like are none of the store's business.
//
// The rest of tarvexctl enters the store only through CStore (read runs and
// records), its model (store/model.h: what the runs mean), CStoredImages
// (the images earlier runs hold), CNewRun (a run being made), the lock, the
// checker and retention (store/prune.h): no other code builds a path into it
// or drives its steps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "store/manifest_cache.h"
#include "storeformat/layout.h"
#include "storeformat/manifest.h"
#include "storeformat/records.h"
#include "storeformat/verified.h"

// The store at a directory, for reading and pruning; every exchange is
// named, never given as a path.
class CStore
{
  public:
    explicit CStore(std::string sRoot) : m_root(std::move(sRoot)) {}
    // A store whose manifests are kept in `cache` once read (a long-lived
    // reader: tarvexctl serve).
    CStore(std::string sRoot, std::shared_ptr<CManifestCache> cache)
        : m_root(std::move(sRoot)), m_cache(std::move(cache))
    {
    }

    const std::string& root() const { return m_root; }
    // The directory of exchange `sName`: for the store's own rooms
    // (store/), never for a path built elsewhere.
    std::string dir(const std::string& sName) const { return m_root + "/" + sName; }

    // Makes the store's directory when it is missing (another process
    // making it at the same time is no failure). False with the reason when
    // it cannot be made or is not a directory this process can write.
    bool create(std::string& sError) const;

    // The exchanges the store holds (directories holding runs or
    // "latest"), sorted. False with the reason when the store cannot be read.
    bool list_exchanges(std::vector<std::string>& names, std::string& sError) const;
    // True when the store has a directory for exchange `sName`.
    bool has_exchange(const std::string& sName) const;
    // The runs of an exchange, oldest first; empty when none or when the
    // exchange has no directory. False with the reason when it cannot be read.
    bool list_runs(const std::string& sName, std::vector<std::string>& runs,
                   std::string& sError) const;
    // True when exchange `sName` has run `sRun` (retention may remove a run
    // between a listing and a read).
    bool has_run(const std::string& sName, const std::string& sRun) const;
    // The run "latest" names, empty when there is none (or it names no run).
    std::string latest_run(const std::string& sName) const;
    // What is wrong with a "latest" that names no run: empty when it names
    // one, or when there is none at all (an exchange never published).
    std::string latest_problem(const std::string& sName) const;
    // The manifest of a run. False with the reason when it cannot be read.
    bool read_manifest(const std::string& sName, const std::string& sRun, TManifest& manifest,
                       std::string& sError) const;
    // The manifest of a run as its text is stored (checked to be a
    // manifest). False with the reason when it cannot be read.
    bool read_manifest_text(const std::string& sName, const std::string& sRun, std::string& sText,
                            std::string& sError) const;
    // The run "latest" names (empty when none) and its manifest, read
    // again when "latest" moved on meanwhile (a backup publishing while
    // retention removes the run read a moment before). False with the
    // reason when the manifest cannot be read, or when "latest" is there
    // but names no run (dangling, or a directory left by a copy).
    bool read_latest(const std::string& sName, std::string& sRun, TManifest& manifest,
                     std::string& sError) const;
    // The same, shared with the cache when the store has one; nullptr with
    // the reason when it cannot be read.
    std::shared_ptr<const TManifest> manifest(const std::string& sName, const std::string& sRun,
                                              std::string& sError) const;
    // The bytes of the image `record` names in run `sRun` (a record of its
    // manifest), checked against the record: a regular file, no link, named
    // as the module's image is named, of the recorded size and SHA-256.
    // False with the reason otherwise.
    bool read_image(const std::string& sName, const std::string& sRun, const TModuleRecord& record,
                    std::vector<uint8_t>& bytes, std::string& sError) const;

    // The modules of an exchange the operator retired, with when ("UTC
    // stamp"). False with the reason when the record cannot be read.
    bool read_retired(const std::string& sName, std::map<int, std::string>& retired,
                      std::string& sError) const;
    // Records `nModule` retired at `sWhen`, or (empty `sWhen`) no longer
    // retired; the record is replaced by rename. False with the reason when
    // it cannot be written. Call with the exchange's lock held.
    bool set_retired(const std::string& sName, int nModule, const std::string& sWhen,
                     std::string& sError) const;

    // Replaces the whole record of retired modules with `retired` (by
    // rename; none left removes nothing but empties it): a mirror takes the
    // source's record as it is. False with the reason. Call with the lock
    // held.
    bool replace_retired(const std::string& sName, const std::map<int, std::string>& retired,
                         std::string& sError) const;

    // The record of the last verification of an exchange; `fFound` false
    // when it has none. False with the reason when it cannot be read.
    bool read_verified(const std::string& sName, TVerifiedRecord& record, bool& fFound,
                       std::string& sError) const;
    // Replaces that record (by rename). False with the reason when it
    // cannot be written.
    bool record_verified(const std::string& sName, const TVerifiedRecord& record,
                         std::string& sError) const;
    // The stored images of an exchange found damaged, by (run, module).
    // False with the reason when the record cannot be read.
    bool read_damage_marks(const std::string& sName, TDamageMarks& marks,
                           std::string& sError) const;
    // Adds `found` to that record (by rename): a damaged image is no good
    // image for anyone until a good copy replaces it. False with the reason
    // when it cannot be written.
    bool mark_damaged(const std::string& sName, const TDamageMarks& found,
                      std::string& sError) const;

    // The modules of an exchange that a restore wrote, or was about to
    // write, since a backup last read them, with when ("UTC stamp"): the
    // next backup reads them afresh, whatever their listing says. False
    // with the reason when the record cannot be read.
    bool read_restored(const std::string& sName, std::map<int, std::string>& restored,
                       std::string& sError) const;
    // Marks `modules` restored at `sWhen` (before they are written, so that
    // a restore killed at any point leaves its mark); the record is
    // replaced by rename. False with the reason. Call with the lock held.
    bool mark_restored(const std::string& sName, const std::vector<int>& modules,
                       const std::string& sWhen, std::string& sError) const;
    // Replaces the whole record of restored modules with `restored`, as
    // replace_retired. Call with the lock held.
    bool replace_restored(const std::string& sName, const std::map<int, std::string>& restored,
                          std::string& sError) const;
    // Removes the marks of `done` (as read_restored gave them: a module
    // marked again since keeps its mark). False with the reason. Call with
    // the lock held.
    bool clear_restored(const std::string& sName, const std::map<int, std::string>& done,
                        std::string& sError) const;

    // The runs of an exchange that a mirror's retention removed, and that
    // the mirror does not fetch again. False with the reason when the
    // record cannot be read.
    bool read_pruned(const std::string& sName, std::set<std::string>& runs,
                     std::string& sError) const;
    // Replaces that record with `runs` (by rename). False with the reason.
    // Call with the lock held.
    bool replace_pruned(const std::string& sName, const std::set<std::string>& runs,
                        std::string& sError) const;

    // Removes run `sRun` of exchange `sName`: it leaves the runs' names by a
    // rename, then its files go. False with the reason. Call with the lock
    // held (retention decides which, store/prune.h).
    bool remove_run(const std::string& sName, const std::string& sRun, std::string& sError) const;

  private:
    std::string m_root;
    std::shared_ptr<CManifestCache> m_cache;
};
