// What the store holds of one exchange, and what it means: computed by one
// function (model_exchange) from its runs, manifests, records and damage
// marks into one value. Backup's summary and exit status, retention,
// status, metrics, history, the web page, the restore plan and verify are
// views of that value; none of them walks the runs on its own.
//
// Rules the model carries:
//   - A stored image marked damaged (by backup's check before linking, by
//     verify, by a restore's check) is no good image until a good copy in
//     another run replaces it.
//   - A run named more than Store_ClockSkewSeconds ahead of this host's
//     clock (a clock set wrong) is an anomaly: it stops retention for the
//     exchange and no image of it is a module's newest good image.
//   - A module is known to the store once a run listed it. A module known,
//     or named in the latest run, is judged until it is retired.
//   - A run whose manifest cannot be read is named, never passed over.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storeformat/manifest.h"
#include "storeformat/records.h"
#include "storeformat/verified.h"

class CStore;

// Shards on several hosts write one store, so a run may be named a little
// later by its host's clock than it is by this one's: up to 5 minutes
// ahead counts as now. Further ahead is a clock set wrong.
const long Store_ClockSkewSeconds = 300;

// One run of the exchange.
struct TRunInfo {
    std::string sRun;
    std::time_t tNamed = 0;    // the time its name gives
    std::time_t tFinished = 0; // its manifest's end, else tNamed
    bool fLatest = false;      // the run "latest" names
    bool fFuture = false;      // named more than the skew ahead of this host's clock
    bool fReadable = false;    // manifest read; otherwise sError says why
    std::string sError;
    std::shared_ptr<const TManifest> manifest; // null when unreadable

    // The record of `nModule` in this run; nullptr when it has none.
    const TModuleRecord* module(int nModule) const;
};

// One distinct image of a module (a version), by its digest.
struct TVersion {
    std::string sSha256;
    unsigned long nSize = 0;
    std::string sFirstRun; // the oldest run holding it
    std::string sLastRun;  // the newest run holding it
    unsigned nRuns = 0;    // runs holding it
    unsigned nDamaged = 0; // of those, copies marked damaged
};

// One module of the exchange.
struct TModuleFacts {
    int nModule = 0;
    bool fKnown = false; // a run listed it (whatever became of its read)
    bool fRetired = false;
    std::string sRetiredWhen;

    // Its newest good image: the newest run (not in the future) holding it
    // stored ok and not marked damaged. nGoodRun -1: none.
    int nGoodRun = -1;
    TModuleRecord good;
    std::string sGoodAddress; // where that run reached the exchange
    // Runs in the future hold a good image of it, and no other run does:
    // the newest of them.
    bool fGoodOnlyInFuture = false;
    int nFutureRun = -1;

    // The latest run's record of it.
    bool fInLatest = false;
    EModuleOutcome latestOutcome = EModuleOutcome::Ok;
    std::string sLatestReason;
    // Readable runs since its last good image that did not store it (the
    // runs that named it, newest first counted back): the oldest of them.
    unsigned nFailedRuns = 0;
    std::string sFailingSince;

    std::vector<TVersion> versions; // oldest first
    // Copies marked damaged: run -> what is wrong.
    std::map<std::string, std::string> damaged;

    bool judged() const { return !fRetired && (fKnown || fInLatest); }
    // The newest copy marked damaged that is newer than its newest good
    // image (the image it held last, lost): its run and what is wrong;
    // empty when there is none.
    std::pair<std::string, std::string> lost_copy(const std::vector<TRunInfo>& runs) const;
    bool has_good() const { return nGoodRun >= 0; }
};

struct TExchangeModel {
    std::string sName;
    bool fExists = false;  // the store has a directory for it
    bool fReadable = true; // false: its runs cannot be listed (sError)
    std::string sError;
    std::time_t tNow = 0;

    std::vector<TRunInfo> runs; // oldest first
    int nLatest = -1;           // the run "latest" names; -1 none
    std::string sLatestProblem; // "latest" is there but names no run

    std::map<int, TModuleFacts> modules;
    std::map<int, std::string> retired;
    std::string sRetiredError; // the record of retired modules cannot be read
    std::map<int, std::string> restored;
    std::string sRestoredError;
    TDamageMarks damage;
    std::string sDamageError;
    bool fVerified = false;
    TVerifiedRecord verified;
    // The exchange is down: its newest runs (readable, not in the future)
    // could not list it. How many, the oldest of them and the newest one's
    // reason; nDownRuns 0 when the newest such run listed it.
    unsigned nDownRuns = 0;
    std::string sDownSince;
    std::string sDownReason;

    bool has_runs() const { return !runs.empty(); }
    const TRunInfo* latest() const { return nLatest < 0 ? nullptr : &runs[nLatest]; }
    // Runs named in the future: retention stops while there are any.
    std::vector<std::string> future_runs() const;
    // Runs whose manifest cannot be read, each with the reason.
    std::vector<std::pair<std::string, std::string>> unreadable_runs() const;
    // When the newest whole run (not in the future) ended; 0: none.
    std::time_t last_success() const;
    // The index of run `sRun`; -1 when there is none.
    int find_run(const std::string& sRun) const;
    // The modules judged (not retired, known or named in the latest run).
    std::vector<const TModuleFacts*> judged() const;
    // The newest run (readable, not in the future) whose listing worked:
    // what the exchange last said its modules run. -1: none.
    int newest_listing() const;
    // The run holding the image of `nModule` stored before run `nRun`'s
    // (the newest earlier run that stored it ok): what that run's image
    // changed from. -1: none, its first.
    int previous_image(int nModule, int nRun) const;
};

// The model of exchange `sName` of `store` at time `now`.
TExchangeModel model_exchange(const CStore& store, const std::string& sName, std::time_t now);

// The modules a backup of the exchange must account for today besides
// those listed: every module known to the store or `inventory` names
// (within `allowed`, an inventory's modules=, when not empty), not
// retired. A module of these that is missing from today's listing is a
// failure of the backup until it is retired.
std::vector<int> expected_modules(const TExchangeModel& model, const std::vector<int>& inventory,
                                  const std::vector<int>& allowed);
