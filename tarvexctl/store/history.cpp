/*
 * Loads the runs of an exchange through the store model and renders them as text or JSON, either
 * one entry per run or, for one module, one entry per run in which it changed or failed. Both
 * module views filter runs with the same event test and take the span of each version from one
 * shared map. That map is built from the whole list of runs before the filter applies, because the
 * runs that merely kept an image are what extend its span.
 */
#include "store/history.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "store/model.h"
#include "store/store.h"

using nlohmann::json;

namespace {

// The pointer goes into the caller's manifest and holds only as long as that does; nullptr means
// the run has no record of the module.
const TModuleRecord* find_module(const TManifest& manifest, int nModule)
{
    for (const TModuleRecord& m : manifest.modules)
        if (m.nModule == nModule)
            return &m;
    return nullptr;
}

// For each run in which module `nModule` got a new image (a version), the
// newest run that still held that image before the next version came:
// run name -> that run. Runs are named by their time, so their names sort
// them, whichever order the caller holds them in.
std::map<std::string, std::string> version_last_runs(const std::vector<THistoryRun>& runs,
                                                     int nModule)
{
    std::vector<const THistoryRun*> byTime;
    for (const THistoryRun& run : runs)
        if (run.fReadable)
            byTime.push_back(&run);
    std::sort(byTime.begin(), byTime.end(),
              [](const THistoryRun* a, const THistoryRun* b) { return a->sRun < b->sRun; });
    std::map<std::string, std::string> last;
    std::string sFirst;
    std::string sSha;
    for (const THistoryRun* run : byTime) {
        const TModuleRecord* m = find_module(run->manifest, nModule);
        // A run that failed to store the module, or has no record of it, neither ends the version
        // nor extends it.
        if (m == nullptr || m->outcome != EModuleOutcome::Ok)
            continue;
        // Say runs A and B hold image x and C brings y. A opens a version, B only moves its end, C
        // opens the next, so the map is A to B and C to C. A set fChanged opens a version even
        // when the SHA-256 is the same as before.
        if (sFirst.empty() || m->fChanged || m->sSha256 != sSha) {
            sFirst = run->sRun;
            sSha = m->sSha256;
        }
        last[sFirst] = run->sRun;
    }
    return last;
}

} // namespace

// An unreadable run is no event, and neither is one without a record of the module. Callers rely
// on this: after true, find_module on the same run and module cannot return nullptr, so they
// dereference it unchecked.
bool module_event(const THistoryRun& run, int nModule)
{
    if (!run.fReadable)
        return false;
    const TModuleRecord* m = find_module(run.manifest, nModule);
    return m != nullptr && (m->outcome != EModuleOutcome::Ok || m->fChanged);
}

bool load_history(const std::string& sStore, const std::string& sName,
                  std::vector<THistoryRun>& runs, std::string& sError)
{
    // The temporary store lives until this call returns, which is enough because the runs handed
    // back hold their own copies of the manifests.
    return load_history(CStore(sStore), sName, runs, sError);
}

bool load_history(const CStore& store, const std::string& sName, std::vector<THistoryRun>& runs,
                  std::string& sError)
{
    if (!store.has_exchange(sName)) {
        sError = "no backups of " + sName + " in " + store.root();
        return false;
    }
    TExchangeModel model = model_exchange(store, sName, std::time(nullptr));
    if (!model.fReadable) {
        sError = model.sError;
        return false;
    }
    // Cleared only once the model is read, so on failure the caller's list stays as it was.
    runs.clear();
    for (const TRunInfo& info : model.runs) {
        THistoryRun run;
        run.sRun = info.sRun;
        run.fLatest = info.fLatest;
        run.fReadable = info.fReadable;
        run.sError = info.sError;
        // A run without a manifest is still listed, with an empty one; readers have to look at
        // fReadable before they use its counts.
        if (info.manifest)
            run.manifest = *info.manifest;
        runs.push_back(run);
    }
    return true;
}

std::string history_text(const std::vector<THistoryRun>& runs)
{
    std::string text;
    char line[256];
    for (const THistoryRun& run : runs) {
        // An unreadable run has no counts to show, so its line carries the reason in their place.
        if (!run.fReadable) {
            text += run.sRun + "  " + run.sError + "\n";
            continue;
        }
        const TManifest& m = run.manifest;
        std::snprintf(line, sizeof line, "%-22s %3u ok %3u failed %3u changed %3u carried over",
                      run.sRun.c_str(), m.count_ok(), m.count_failed(), m.count_changed(),
                      m.count_carried_over());
        text += line;
        // Appended to the string and not formatted into the fixed buffer, so a long message is not
        // cut at the buffer's size.
        if (!m.sListingError.empty())
            text += "  listing failed: " + m.sListingError;
        if (run.fLatest)
            text += "  (latest)";
        text += "\n";
    }
    if (runs.empty())
        text = "no runs\n";
    return text;
}

std::string module_history_text(const std::vector<THistoryRun>& runs, int nModule)
{
    std::string text;
    char line[512];
    // Made from all the runs given, before the loop skips those without an event.
    const std::map<std::string, std::string> last = version_last_runs(runs, nModule);
    for (const THistoryRun& run : runs) {
        if (!module_event(run, nModule))
            continue;
        const TModuleRecord& m = *find_module(run.manifest, nModule);
        std::string time = m.sConfigTime.empty() ? "absent" : m.sConfigTime;
        if (m.outcome == EModuleOutcome::Ok) {
            // The version's first run, what it was, and until when the
            // store held it; whether a restore had written it.
            auto held = last.find(run.sRun);
            // For a version first stored in run A and last held in run C this reads "held until
            // C"; one held in its first run alone gets no such text.
            std::string sUntil = held != last.end() && held->second != run.sRun
                                     ? "  held until " + held->second
                                     : "";
            // Only the first 16 of the 64 hex digits are shown, to keep the line short; the JSON
            // form gives the digest in full.
            std::snprintf(line, sizeof line,
                          "%-22s module %02d %s %s configured %s  %lu bytes  sha256 %.16s%s%s\n",
                          run.sRun.c_str(), m.nModule, m.sType.c_str(), m.sVersion.c_str(),
                          time.c_str(), m.nSize, m.sSha256.c_str(), sUntil.c_str(),
                          m.fRestored ? "  written by a restore" : "");
        } else
            std::snprintf(line, sizeof line, "%-22s module %02d %s: %s\n", run.sRun.c_str(),
                          m.nModule, module_outcome_name(m.outcome), m.sReason.c_str());
        text += line;
    }
    if (text.empty())
        text = "module " + std::to_string(nModule) + " is in no run\n";
    return text;
}

// A negative `nModule` selects the list of runs, any other value the events of that one module.
// The two kinds of item have different keys, and the top-level "module" key is present only in the
// second case.
std::string history_json(const std::string& sName, const std::vector<THistoryRun>& runs,
                         int nModule, const std::map<int, std::string>& retired)
{
    json items = json::array();
    const std::map<std::string, std::string> last =
        nModule >= 0 ? version_last_runs(runs, nModule) : std::map<std::string, std::string>();
    for (const THistoryRun& run : runs) {
        if (nModule >= 0) {
            if (!module_event(run, nModule))
                continue;
            const TModuleRecord& m = *find_module(run.manifest, nModule);
            json item = {
                {"run", run.sRun},
                {"type", m.sType},
                {"version", m.sVersion},
                {"config_time", m.sConfigTime.empty() ? json(nullptr) : json(m.sConfigTime)},
                {"outcome", module_outcome_name(m.outcome)}};
            if (m.outcome == EModuleOutcome::Ok) {
                item["size"] = m.nSize;
                item["sha256"] = m.sSha256;
                auto held = last.find(run.sRun);
                // Unlike the text form, this is given even when the version was held in its first
                // run only; it then equals "run".
                item["last_run"] = held != last.end() ? held->second : run.sRun;
                item["restored"] = m.fRestored;
            } else {
                item["reason"] = m.sReason;
            }
            items.push_back(item);
            continue;
        }
        json item = {{"run", run.sRun}, {"latest", run.fLatest}};
        // An unreadable run has "error" and none of the counts, so a reader cannot mistake it for
        // a run with zero modules.
        if (!run.fReadable) {
            item["error"] = run.sError;
        } else {
            const TManifest& m = run.manifest;
            item["ok"] = m.count_ok();
            item["failed"] = m.count_failed();
            item["changed"] = m.count_changed();
            item["carried_over"] = m.count_carried_over();
            item["listing_error"] = m.sListingError.empty() ? json(nullptr) : json(m.sListingError);
        }
        items.push_back(item);
    }
    json gone = json::array();
    // With a module chosen, only its own retirement is listed; the list is empty when it was not
    // retired.
    for (const auto& r : retired)
        if (nModule < 0 || nModule == r.first)
            gone.push_back({{"module", r.first}, {"retired", r.second}});
    json doc = {{"exchange", sName}, {"runs", items}, {"retired", gone}};
    if (nModule >= 0)
        doc["module"] = nModule;
    // With the replace handler, text that is not valid UTF-8 is written with U+FFFD in place of
    // the bad bytes; the default handler would throw.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
