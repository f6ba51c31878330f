// The backup store: one directory per exchange, one per run, and a "latest"
// link per exchange. A run is gathered in a staging directory and appears
// with one rename; "latest" is replaced by renaming a new link over it; a
// lock file keeps two runs from working on one store at once.
//
//   STORE/.lock
//   STORE/NAME/2026-12-14T02:00:05Z/module-05.bin, manifest.json
//   STORE/NAME/latest -> 2026-12-14T02:00:05Z
//   STORE/NAME/.staging-PID/           (a run in progress, or a dead one's)
#pragma once

#include <ctime>
#include <string>
#include <vector>

const char Store_Latest[] = "latest";
const char Store_Manifest[] = "manifest.json";

// The lock of a store, held while the object lives (flock: the system lets
// go of it when the holder dies, however it dies).
class CStoreLock
{
  public:
    CStoreLock() = default;
    ~CStoreLock();
    CStoreLock(const CStoreLock&) = delete;
    CStoreLock& operator=(const CStoreLock&) = delete;

    // Takes the lock of `sStore` (created if missing), waiting up to
    // `nWaitSeconds` for another holder. Returns false with the reason,
    // naming the holder's pid, in `sError`.
    bool acquire(const std::string& sStore, double nWaitSeconds, std::string& sError);

  private:
    int m_fd = -1;
};

// "2026-12-14T02:00:05Z" for `when`.
std::string utc_stamp(std::time_t when);
// Parses utc_stamp's form; false for anything else.
bool parse_utc_stamp(const std::string& text, std::time_t& when);

// True for a run directory's name: a UTC stamp, optionally ".N" (N >= 2)
// for a second run in the same second.
bool is_run_name(const std::string& name);
// Order of runs: by time, then by the ".N" count.
bool run_before(const std::string& a, const std::string& b);

// The runs of an exchange directory, oldest first; empty when none or when
// the directory is missing. False with the reason when it cannot be read.
bool list_runs(const std::string& sExchangeDir, std::vector<std::string>& runs,
               std::string& sError);
// The run "latest" names, empty when there is none (or it names no run).
std::string latest_run(const std::string& sExchangeDir);

// Removes what runs killed before publishing left in an exchange directory
// (staging directories, half-made links). Call with the store's lock held.
void clean_leftovers(const std::string& sExchangeDir);

// Creates the exchange directory if needed and an empty staging directory
// in it. False with the reason when it cannot.
bool make_staging(const std::string& sExchangeDir, std::string& sStaging, std::string& sError);

// The name for a new run of the exchange: `sWanted` (a UTC stamp), or
// sWanted.2, .3... when that is taken. Empty when none is free.
std::string free_run_name(const std::string& sExchangeDir, const std::string& sWanted);

// Publishes a complete staging directory as run `sRun` (a free name):
// flushes it, renames it, points "latest" at it. False with the reason when
// a step fails; the earlier runs and "latest" are then as they were, or
// "latest" already names the new, complete run.
bool publish_run(const std::string& sExchangeDir, const std::string& sStaging,
                 const std::string& sRun, std::string& sError);

// Removes the oldest runs beyond the newest `nKeep`, never the one "latest"
// names. The names removed go to `removed`. False with the reason when a
// removal fails.
bool prune_runs(const std::string& sExchangeDir, int nKeep, std::vector<std::string>& removed,
                std::string& sError);

// Replaces `sTarget` by a hard link to `sSource` (atomically, by rename).
// False when the system refuses the link (other file system, link limit):
// `sTarget` is then left as it was.
bool replace_by_link(const std::string& sSource, const std::string& sTarget);

// Flushes a file or directory to disk. False when it cannot.
bool sync_path(const std::string& path);

// SHA-256 of `len` bytes, as 64 lower-case hex digits.
std::string sha256_hex(const void* data, size_t len);
