/*
 * Builds one value holding the facts of an exchange and answers questions about it from that value
 * alone. model_exchange loads the runs oldest first, then the records and damage marks, and
 * derives from them the facts of each module, the outage and the latest outcomes. Positions such
 * as nGoodRun, nLatest and the results of find_run are indexes into that model's runs, so they
 * mean nothing once the vector is reordered or applied to another model. The member queries read
 * the finished model without touching the store, and expected_modules combines it with an
 * inventory.
 */
#include "store/model.h"

#include <algorithm>
#include <set>

#include "store/store.h"
#include "storeformat/run_names.h"

// A run without a manifest answers nullptr like a run that lacks the module, so callers can walk
// the runs without checking fReadable first.
const TModuleRecord* TRunInfo::module(int nModule) const
{
    if (!manifest)
        return nullptr;
    for (const TModuleRecord& r : manifest->modules)
        if (r.nModule == nModule)
            return &r;
    return nullptr;
}

std::pair<std::string, std::string> TModuleFacts::lost_copy(const std::vector<TRunInfo>& runs) const
{
    std::pair<std::string, std::string> lost;
    // Starting from nGoodRun (-1 when there is none) limits the search to newer runs, and each hit
    // raises the bound. With the good image in run 2 and damaged copies in runs 1, 3 and 5, the
    // result is run 5's copy.
    int nNewest = nGoodRun;
    for (const auto& d : damaged) {
        for (int i = static_cast<int>(runs.size()) - 1; i > nNewest; --i) {
            if (runs[i].sRun == d.first && !runs[i].fFuture) {
                nNewest = i;
                lost = d;
            }
        }
    }
    return lost;
}

std::vector<std::string> TExchangeModel::future_runs() const
{
    std::vector<std::string> future;
    for (const TRunInfo& run : runs)
        if (run.fFuture)
            future.push_back(run.sRun);
    return future;
}

std::vector<std::pair<std::string, std::string>> TExchangeModel::unreadable_runs() const
{
    std::vector<std::pair<std::string, std::string>> unreadable;
    for (const TRunInfo& run : runs)
        if (!run.fReadable)
            unreadable.emplace_back(run.sRun, run.sError);
    return unreadable;
}

std::time_t TExchangeModel::last_success() const
{
    // fReadable has to be tested before the manifest is dereferenced, because an unreadable run
    // holds a null one.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if (it->fReadable && !it->fFuture && it->manifest->whole())
            return it->tFinished;
    return 0;
}

int TExchangeModel::find_run(const std::string& sRun) const
{
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i].sRun == sRun)
            return static_cast<int>(i);
    return -1;
}

// The pointers lead into this model's own map, in order of module number; they must not outlive
// the model.
std::vector<const TModuleFacts*> TExchangeModel::judged() const
{
    std::vector<const TModuleFacts*> result;
    for (const auto& m : modules)
        if (m.second.judged())
            result.push_back(&m.second);
    return result;
}

int TExchangeModel::newest_listing() const
{
    for (int i = static_cast<int>(runs.size()) - 1; i >= 0; --i)
        if (runs[i].fReadable && !runs[i].fFuture && runs[i].manifest->sListingError.empty())
            return i;
    return -1;
}

int TExchangeModel::previous_image(int nModule, int nRun) const
{
    // Run nRun itself is excluded, and an nRun past the end is clamped, so passing runs.size()
    // searches them all. Only the recorded outcome counts here: copies marked damaged and runs in
    // the future qualify too.
    for (int i = std::min(nRun, static_cast<int>(runs.size())) - 1; i >= 0; --i) {
        const TModuleRecord* r = runs[i].module(nModule);
        if (r != nullptr && r->outcome == EModuleOutcome::Ok)
            return i;
    }
    return -1;
}

namespace {

// The facts of one run: its times and its manifest (shared, not copied: a
// store with a cache holds every manifest already).
TRunInfo run_info(const CStore& store, const std::string& sName, const std::string& sRun,
                  std::time_t now)
{
    TRunInfo run;
    run.sRun = sRun;
    run_time(sRun, run.tNamed);
    // The named time stands unless the manifest gives an end that parses. A run named exactly 300
    // seconds ahead is not yet in the future; one named 301 ahead is.
    run.tFinished = run.tNamed;
    run.fFuture = run.tNamed > now + Store_ClockSkewSeconds;
    run.manifest = store.manifest(sName, sRun, run.sError);
    run.fReadable = run.manifest != nullptr;
    std::time_t tEnd = 0;
    if (run.fReadable && parse_utc_stamp(run.manifest->sFinished, tEnd))
        run.tFinished = tEnd;
    return run;
}

// Adds the image `r` of run `sRun` to the versions of its module.
void add_version(TModuleFacts& module, const std::string& sRun, const TModuleRecord& r,
                 bool fDamaged)
{
    // Digests identify versions, so an image that returns joins its old entry: runs holding A, B,
    // A give A with nRuns 2 and B with nRuns 1. First and last run come out right only because the
    // caller goes oldest first.
    auto it = std::find_if(module.versions.begin(), module.versions.end(),
                           [&](const TVersion& v) { return v.sSha256 == r.sSha256; });
    if (it == module.versions.end()) {
        TVersion version;
        version.sSha256 = r.sSha256;
        version.nSize = r.nSize;
        version.sFirstRun = sRun;
        module.versions.push_back(version);
        // push_back may move the vector's storage, so the iterator is taken afresh.
        it = module.versions.end() - 1;
    }
    it->sLastRun = sRun;
    ++it->nRuns;
    it->nDamaged += fDamaged ? 1 : 0;
}

} // namespace

TExchangeModel model_exchange(const CStore& store, const std::string& sName, std::time_t now)
{
    TExchangeModel model;
    model.sName = sName;
    model.tNow = now;
    model.fExists = store.has_exchange(sName);
    std::vector<std::string> names;
    if (!store.list_runs(sName, names, model.sError)) {
        model.fReadable = false;
        return model;
    }
    std::string sLatest = store.latest_run(sName);
    if (sLatest.empty())
        model.sLatestProblem = store.latest_problem(sName);
    for (const std::string& sRun : names) {
        TRunInfo run = run_info(store, sName, sRun, now);
        // A run retention removed since the listing is no run.
        if (!run.fReadable && !store.has_run(sName, sRun))
            continue;
        run.fLatest = sRun == sLatest;
        // Taken before the push, the size is the index this run will get; counting in names would
        // go wrong once a removed run was skipped.
        if (run.fLatest)
            model.nLatest = static_cast<int>(model.runs.size());
        model.runs.push_back(std::move(run));
    }
    // Each record's reason is kept only when it cannot be read.
    if (store.read_retired(sName, model.retired, model.sRetiredError))
        model.sRetiredError.clear();
    if (store.read_restored(sName, model.restored, model.sRestoredError))
        model.sRestoredError.clear();
    if (store.read_damage_marks(sName, model.damage, model.sDamageError))
        model.sDamageError.clear();
    std::string sIgnored;
    store.read_verified(sName, model.verified, model.fVerified, sIgnored);

    // Oldest first: versions in the order they came; the newest good image
    // and the failures since are found from the newest run back.
    for (const TRunInfo& run : model.runs) {
        if (!run.fReadable)
            continue;
        for (const TModuleRecord& r : run.manifest->modules) {
            TModuleFacts& module = model.modules[r.nModule];
            module.nModule = r.nModule;
            // Once set, fKnown stays: a later run recording the module as NotListed does not clear
            // it.
            module.fKnown = module.fKnown || r.outcome != EModuleOutcome::NotListed;
            if (r.outcome != EModuleOutcome::Ok)
                continue;
            auto mark = model.damage.find({run.sRun, r.nModule});
            // This must be complete before the walk back below, which consults module.damaged to
            // decide whether an image is good.
            if (mark != model.damage.end())
                module.damaged[run.sRun] = mark->second.sWhat;
            add_version(module, run.sRun, r, mark != model.damage.end());
        }
    }
    for (auto& m : model.modules) {
        TModuleFacts& module = m.second;
        auto retired = model.retired.find(module.nModule);
        module.fRetired = retired != model.retired.end();
        if (module.fRetired)
            module.sRetiredWhen = retired->second;
        // True while no newer run has stored the module. For runs stored, failed, failed, the walk
        // back gives nFailedRuns 2 and sFailingSince the middle run.
        bool fFailing = true;
        for (int i = static_cast<int>(model.runs.size()) - 1; i >= 0; --i) {
            const TRunInfo& run = model.runs[i];
            const TModuleRecord* r = run.module(module.nModule);
            if (r == nullptr)
                continue;
            bool fGood = r->outcome == EModuleOutcome::Ok && !module.damaged.count(run.sRun);
            // A good image in a future run is only noted; skipping the rest keeps it from becoming
            // the newest good image or ending the count of failures.
            if (fGood && run.fFuture) {
                if (module.nFutureRun < 0)
                    module.nFutureRun = i;
                continue;
            }
            if (fGood && module.nGoodRun < 0) {
                module.nGoodRun = i;
                module.good = *r;
                module.sGoodAddress = run.manifest->sAddress;
            }
            // The outcome decides here, not fGood: a copy stored ok but later marked damaged ends
            // the streak of failures, though the search for a good image goes on.
            if (fFailing && r->outcome != EModuleOutcome::Ok) {
                ++module.nFailedRuns;
                module.sFailingSince = run.sRun;
            }
            fFailing = fFailing && r->outcome != EModuleOutcome::Ok;
        }
        module.fGoodOnlyInFuture = module.nGoodRun < 0 && module.nFutureRun >= 0;
    }
    // Down since: the newest runs that could not list the exchange. A run
    // whose manifest cannot be read is named elsewhere, not counted here.
    for (auto it = model.runs.rbegin(); it != model.runs.rend(); ++it) {
        if (!it->fReadable || it->fFuture)
            continue;
        if (it->manifest->sListingError.empty())
            break;
        // The first run met is the newest and gives the reason, while sDownSince is overwritten at
        // each step and so ends at the oldest run of the outage.
        if (model.nDownRuns++ == 0)
            model.sDownReason = it->manifest->sListingError;
        model.sDownSince = it->sRun;
    }
    if (const TRunInfo* latest = model.latest()) {
        if (latest->fReadable)
            for (const TModuleRecord& r : latest->manifest->modules) {
                TModuleFacts& module = model.modules[r.nModule];
                module.fInLatest = true;
                module.latestOutcome = r.outcome;
                module.sLatestReason = r.sReason;
            }
    }
    return model;
}

// `allowed` must be sorted ascending, since it is searched by bisection; when empty it admits
// every module. The set merges duplicates and yields ascending numbers: inventory {3, 1} with
// known, unretired modules 2, 3 and 5 and allowed {1, 2, 3} gives {1, 2, 3}.
std::vector<int> expected_modules(const TExchangeModel& model, const std::vector<int>& inventory,
                                  const std::vector<int>& allowed)
{
    std::set<int> expected(inventory.begin(), inventory.end());
    for (const auto& m : model.modules)
        if (m.second.fKnown && !m.second.fRetired &&
            (allowed.empty() || std::binary_search(allowed.begin(), allowed.end(), m.first)))
            expected.insert(m.first);
    return std::vector<int>(expected.begin(), expected.end());
}
