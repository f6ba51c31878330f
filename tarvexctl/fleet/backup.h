// tarvexctl backup: every module of every exchange of an inventory, read
// with tarvex into the store, one published run per exchange. Exchanges run
// in parallel (one tarvex at a time per exchange); a module that fails does
// not stop the others.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "exchange/jobs.h"
#include "fleet/inventory.h"
#include "outcome.h"
#include "store/retention.h"
#include "storeformat/manifest.h"

struct TBackupSettings {
    std::string sStore;
    TTarvexSetup tarvex;        // its password: that of exchanges without password-file=
    double nTimeout = 15;       // seconds, for exchanges without timeout=
    double nAttemptLimit = 600; // seconds for one run of tarvex as a whole
    int nJobs = 4;              // exchanges at once
    int nRetries = 2;           // further reads of a failed module
    double nBackoff = 2;        // seconds before the first retry; doubles after each
    bool fChangedOnly = false;  // carry over modules whose listing data did not change
    TKeepPolicy keep;           // runs kept per exchange; none set: all
    std::time_t tStart = 0;     // the command's start: names the run (0: now)
    std::time_t tShift = 0;     // added to the clock for the manifests' times
    double nWaitLock = 0;       // seconds to wait for an exchange another process holds
};

struct TExchangeReport {
    std::string sName;
    bool fPublished = false;
    std::string sRun;             // name published
    std::string sStoreError;      // why nothing was published (the store failed, or an interrupt)
    std::string sSkipped;         // why it was not backed up: another process holds its lock,
                                  // or backed it up after this command began
    bool fFreshElsewhere = false; // skipped because another process's whole run began
                                  // after this command did
    TManifest manifest;
    double nSeconds = 0;
    std::vector<std::string> pruned; // runs removed by the keep policies
    std::string sRetentionStopped;   // why no run was removed (a run stamped in the future)
    std::vector<std::string> retentionDamaged; // copies retention relied on, found damaged
    std::string sStoreNote; // a later step on the store that failed (old runs' removal)

    // Every module ok, the listing worked, the run was published and the
    // steps after it worked.
    bool whole() const { return fPublished && manifest.whole() && sStoreNote.empty(); }
    bool skipped() const { return !sSkipped.empty(); }
};

// What the progress display is told; called from the worker threads.
struct TBackupHooks {
    std::function<void(const std::string& sName)> onExchangeStart;
    std::function<void(const std::string& sName, int nModule, const TProgress& progress)>
        onModuleProgress; // nModule -1: listing
    std::function<void(const TExchangeReport& report)> onExchangeDone;
};

// How the jobs of tarvex reach the exchange of `entry`: its address, and its
// password and timeout= when it gives them, else those of `settings`.
TExchangeAccess access_of(const TBackupSettings& settings, const TInventoryEntry& entry);

// Backs up one exchange into the store under the exchange's lock, from
// before it cleans what killed runs left to after the old runs' removal. An
// exchange whose lock another process holds (after `settings.nWaitLock`) is
// skipped. An exchange whose backup an interrupt (SIGINT, SIGTERM, SIGHUP)
// cut short is not published: its staging goes.
TExchangeReport backup_exchange(const TBackupSettings& settings, const TInventoryEntry& entry,
                                const TBackupHooks& hooks);

// Backs up every exchange of `entries`, `settings.nJobs` at once, and gives
// the reports in the order of `entries`. After an interrupt no further
// exchange begins.
std::vector<TExchangeReport> backup_exchanges(const TBackupSettings& settings,
                                              const std::vector<TInventoryEntry>& entries,
                                              const TBackupHooks& hooks);
