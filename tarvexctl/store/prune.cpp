#include "store/prune.h"

#include <map>

#include "store/model.h"
#include "store/store.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

namespace {

// What retention is told of each run: an image marked damaged is no image.
// The model's runs come oldest first: the first run holding a good copy of
// a digest first stored that version, and the next version's first run
// superseded it.
std::vector<TRunFacts> retention_facts(const TExchangeModel& model)
{
    std::vector<TRunFacts> facts;
    struct TSeen {
        size_t nFact;  // its first run
        size_t nEntry; // its entry in that run's `first`
    };
    std::map<int, std::map<std::string, TSeen>> versions; // module -> digest -> first
    std::map<int, std::string> current;                   // module -> digest of its newest
    for (const TRunInfo& run : model.runs) {
        TRunFacts f;
        f.sRun = run.sRun;
        f.fReadable = run.fReadable;
        facts.push_back(f);
        if (!run.fReadable)
            continue;
        std::time_t when = 0;
        run_time(run.sRun, when);
        for (const TModuleRecord& r : run.manifest->modules) {
            if (r.outcome != EModuleOutcome::Ok || model.damage.count({run.sRun, r.nModule}))
                continue;
            facts.back().stored.push_back(r.nModule);
            auto was = current.find(r.nModule);
            if (was != current.end() && was->second == r.sSha256)
                continue;
            auto& seen = versions[r.nModule];
            if (was != current.end()) {
                const TSeen& old = seen.at(was->second);
                facts[old.nFact].first[old.nEntry].superseded = when;
            }
            current[r.nModule] = r.sSha256;
            auto known = seen.find(r.sSha256);
            if (known != seen.end()) {
                // A version back again is the newest once more.
                facts[known->second.nFact].first[known->second.nEntry].superseded = 0;
                continue;
            }
            TRunFacts::TFirst first;
            first.nModule = r.nModule;
            seen[r.sSha256] = {facts.size() - 1, facts.back().first.size()};
            facts.back().first.push_back(first);
        }
    }
    return facts;
}

// The runs of `model` that `policy` does not keep at `now`, oldest first.
std::vector<std::string> runs_going(const TExchangeModel& model, const TKeepPolicy& policy,
                                    std::time_t now)
{
    std::string sLatest = model.latest() != nullptr ? model.latest()->sRun : "";
    std::vector<std::string> going;
    for (const TRunVerdict& v : apply_retention(retention_facts(model), sLatest, policy, now))
        if (!v.fKeep)
            going.push_back(v.sRun);
    return going;
}

} // namespace

bool runs_retention_removes(const CStore& store, const std::string& sName,
                            const TKeepPolicy& policy, std::time_t now,
                            std::vector<std::string>& going, std::string& sError)
{
    going.clear();
    TExchangeModel model = model_exchange(store, sName, now);
    if (!model.fReadable) {
        sError = model.sError;
        return false;
    }
    if (model.future_runs().empty())
        going = runs_going(model, policy, now);
    return true;
}

bool prune_exchange(
    const CStore& store, const std::string& sName, const TKeepPolicy& policy, std::time_t now,
    TPruneReport& report, std::string& sError,
    const std::function<bool(const std::vector<std::string>&, std::string&)>& fBeforeRemoval)
{
    // Each pass either removes, or marks at least one copy damaged: as many
    // passes as there are runs end it.
    for (size_t nPass = 0;; ++nPass) {
        TExchangeModel model = model_exchange(store, sName, now);
        if (!model.fReadable) {
            sError = model.sError;
            return false;
        }
        std::vector<std::string> future = model.future_runs();
        if (!future.empty()) {
            report.sStopped = "run " + future.back() +
                              " is stamped in the future (check the clock of the host that made "
                              "it): no run removed";
            return true;
        }
        std::vector<std::string> going = runs_going(model, policy, now);
        if (going.empty())
            return true;
        // The copies the modules of the runs going will rely on.
        TDamageMarks found;
        const std::string sNow = utc_stamp(now);
        for (const auto& m : model.modules) {
            const TModuleFacts& module = m.second;
            if (!module.has_good())
                continue;
            bool fHeld = false;
            for (const std::string& sRun : going) {
                const TRunInfo& run = model.runs[model.find_run(sRun)];
                const TModuleRecord* r = run.module(module.nModule);
                fHeld = fHeld || (r != nullptr && r->outcome == EModuleOutcome::Ok);
            }
            if (!fHeld)
                continue;
            const TRunInfo& kept = model.runs[module.nGoodRun];
            std::vector<uint8_t> bytes;
            std::string sSha256, sDamage;
            if (!load_stored_image(store.dir(sName) + "/" + kept.sRun, module.good, bytes, sSha256,
                                   sDamage)) {
                found[{kept.sRun, module.nModule}] = {sNow, sDamage};
                report.damaged.push_back(kept.sRun + "/" + module.good.sFile + ": " + sDamage);
            }
        }
        if (!found.empty()) {
            if (!store.mark_damaged(sName, found, sError))
                return false;
            if (nPass <= model.runs.size())
                continue;
            sError = "the copies retention relies on keep failing their check";
            return false;
        }
        if (fBeforeRemoval && !fBeforeRemoval(going, sError))
            return false;
        for (const std::string& sRun : going) {
            if (!store.remove_run(sName, sRun, sError))
                return false;
            report.removed.push_back(sRun);
        }
        return true;
    }
}
