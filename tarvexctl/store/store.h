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
// The rest of tarvexctl enters the store only through CStore (read runs,
// prune), CStoredImages (the images earlier runs hold) and CNewRun (a run
// being made): no other code builds a path into it or drives its steps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "store/manifest_cache.h"
#include "store/retention.h"
#include "storeformat/layout.h"
#include "storeformat/manifest.h"
#include "storeformat/verified.h"

// What taking an exchange's lock came to.
enum class ELockResult {
    Taken,  // held until the CExchangeLock goes
    Busy,   // another process holds it (the message names its command, pid and host)
    Failed, // the exchange's directory or lock file cannot be made or locked
};

class CStore;

// The lock of one exchange of a store, held while the object lives. It is
// an fcntl record lock on STORE/NAME/.lock (open file description locks
// where the kernel has them): the kernel, or the NFS server, lets go of it
// when the holder dies however it dies, and unlike flock it reaches the
// server of an NFS mount. The file itself stays: unlinking a lock file
// races with a process that has just opened it. The holder writes "PID
// HOST COMMAND" into it, for the message a second process gives.
class CExchangeLock
{
  public:
    // `sCommand`: what holds the lock, one word ("backup", "restore").
    explicit CExchangeLock(std::string sCommand) : m_command(std::move(sCommand)) {}
    ~CExchangeLock();
    CExchangeLock(const CExchangeLock&) = delete;
    CExchangeLock& operator=(const CExchangeLock&) = delete;

    // Takes the lock of exchange `sName` (its directory and lock file made
    // if missing), waiting up to `nWaitSeconds` for another holder, or until
    // `fStop` returns true. Anything but Taken comes with the reason for a
    // person in `sError` ("another restore holds it (pid 12 on host-b)").
    ELockResult acquire(const CStore& store, const std::string& sName, double nWaitSeconds,
                        std::string& sError, const std::function<bool()>& fStop = nullptr);

  private:
    std::string m_command;
    int m_fd = -1;
};

// What `CStore::verify` found.
struct TVerifyReport {
    bool fReadable = true; // false: the store (or an exchange named) cannot be read
    std::string sError;
    unsigned nExchanges = 0;
    unsigned nRuns = 0;   // runs whose images were checked
    unsigned nImages = 0; // images checked (a hard link counts in each run)
    unsigned nFiles = 0;  // files hashed: one per inode
    unsigned long long nBytes = 0;
    std::vector<std::string> damaged; // "NAME/RUN/FILE: what is wrong", one each
    // The same for each exchange checked whole (its time not set).
    std::map<std::string, TVerifiedRecord> checked;
};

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
    // The manifest of a run. False with the reason when it cannot be read.
    bool read_manifest(const std::string& sName, const std::string& sRun, TManifest& manifest,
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
    // Removes the runs `policy` does not keep (apply_retention). The names
    // removed go to `removed`. False with the reason when the runs cannot
    // be read or a removal fails. Call with the exchange's lock held.
    bool prune(const std::string& sName, const TKeepPolicy& policy,
               std::vector<std::string>& removed, std::string& sError) const;

    // The modules of an exchange the operator retired, with when ("UTC
    // stamp"). False with the reason when the record cannot be read.
    bool read_retired(const std::string& sName, std::map<int, std::string>& retired,
                      std::string& sError) const;
    // Records `nModule` retired at `sWhen`, or (empty `sWhen`) no longer
    // retired; the record is replaced by rename. False with the reason when
    // it cannot be written. Call with the exchange's lock held.
    bool set_retired(const std::string& sName, int nModule, const std::string& sWhen,
                     std::string& sError) const;

    // The record of the last verification of an exchange; `fFound` false
    // when it has none. False with the reason when it cannot be read.
    bool read_verified(const std::string& sName, TVerifiedRecord& record, bool& fFound,
                       std::string& sError) const;
    // Replaces that record (by rename). False with the reason when it
    // cannot be written.
    bool record_verified(const std::string& sName, const TVerifiedRecord& record,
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
    // Removes the marks of `done` (as read_restored gave them: a module
    // marked again since keeps its mark). False with the reason. Call with
    // the lock held.
    bool clear_restored(const std::string& sName, const std::map<int, std::string>& done,
                        std::string& sError) const;

    // Checks exchanges `names` (all when empty): every manifest parses,
    // "latest" names a run, and every image stored ok in the runs checked
    // (those holding the newest image of a module, or `fAllRuns` every run)
    // has the size, SHA-256 and control sum its manifest gives. Each file
    // (inode) is read and hashed once.
    TVerifyReport verify(const std::vector<std::string>& names, bool fAllRuns) const;

  private:
    std::string m_root;
    std::shared_ptr<CManifestCache> m_cache;
};

// An image that an earlier run stored ok.
struct TStoredImage {
    std::string sRun;
    TModuleRecord record; // its record in that run's manifest
    std::string sPath;
    std::string sAddress; // where that run reached the exchange, as its inventory gave it
};

// The images of an exchange's earlier runs, newest first ("latest" first,
// as it is the newest run unless set back by hand), for the comparison that
// makes an unchanged image a link and for --changed-only. Each manifest is
// read once, when first needed.
class CStoredImages
{
  public:
    CStoredImages(const CStore& store, const std::string& sName);

    // The newest image of `nModule` stored ok; nullptr when no earlier run
    // holds one.
    const TStoredImage* newest_ok(int nModule);

    // Every module an earlier run stored ok, with the newest such image.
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

    // The runs looked in before `sRun` (newer ones, and the one "latest"
    // names) whose manifest cannot be read, each with the reason: a newer
    // good image may be in them.
    std::map<std::string, std::string> unread_before(const std::string& sRun);

  private:
    const TManifest* manifest(size_t i);

    const CStore& m_store;
    std::string m_name;
    std::vector<std::string> m_runs;
    std::map<size_t, std::pair<bool, TManifest>> m_manifests;
    std::map<int, TStoredImage> m_found;
};

// A run of one exchange being made. begin() removes what runs killed before
// publishing left and makes an empty staging directory; the images are
// gathered there (add_image, add_link); write_manifest() names the run and
// writes its manifest; publish() makes it appear. A run dropped before it is
// published leaves nothing: its staging directory goes with it.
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
    // Removes what was gathered for `nModule` (a failed read's leftovers).
    void drop_image(int nModule);

    // Names the run (`sWanted`, a UTC stamp, or sWanted.2, .3... when that
    // is taken) into `manifest.sRun`, removes from the staging directory
    // everything the manifest does not name (what a killed or failed tarvex
    // left half-written), and writes the manifest, flushed. False with the
    // reason when no name is free or the manifest cannot be written.
    bool write_manifest(TManifest& manifest, const std::string& sWanted, std::string& sError);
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
};
