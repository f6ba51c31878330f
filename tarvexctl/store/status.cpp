/*
 * Judges how fresh and complete the backups of a store are and words the result for a monitoring
 * system. check_status picks the exchanges, has judge_exchange turn the model of each into a state
 * with one problem text, and takes the worst state for the whole report. status_text and
 * status_json only format that finished report, so they cannot disagree on a verdict. Throughout,
 * a negative age means that no usable age is known. parse_duration and age_text convert between
 * seconds and the short forms people read.
 */
#include "store/status.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "store/model.h"
#include "store/store.h"
#include "storeformat/manifest.h"
#include "storeformat/run_names.h"

// Ranks states for finding the worst one. The rank is not the number of the enum: Unknown stands
// below Critical here, so a known failure is not hidden by an exchange that could not be read.
int monitor_severity(EMonitorState state)
{
    switch (state) {
    case EMonitorState::Ok:
        return 0;
    case EMonitorState::Warning:
        return 1;
    case EMonitorState::Unknown:
        return 2;
    case EMonitorState::Critical:
        return 3;
    }
    // Reached only by a value outside the enum, which ranks as Unknown. With no default in the
    // switch, a compiler can warn when an enumerator is added and not handled.
    return 2;
}

namespace {

// The age at `now` of what ended at `when`. A run a little ahead by another
// host's clock counts as just now; further ahead is a clock set wrong:
// negative, never fresh.
long age_of(std::time_t now, std::time_t when)
{
    long nAge = static_cast<long>(now - when);
    return nAge < 0 && nAge >= -Store_ClockSkewSeconds ? 0 : nAge;
}

std::string module_name(int nModule)
{
    return (nModule < 10 ? "module 0" : "module ") + std::to_string(nModule);
}

// Works from what makes judging impossible down to what is merely incomplete, and reports the
// first problem that applies. The early returns leave the module list empty, as nothing reliable
// can be said of the modules then. The order of the checks decides which text an operator sees, so
// a new check needs its place chosen with care.
TExchangeState judge_exchange(const TExchangeModel& model, long nMaxAge)
{
    TExchangeState result;
    result.sName = model.sName;
    const std::time_t now = model.tNow;
    if (!model.fReadable) {
        result.state = EMonitorState::Unknown;
        result.sProblem = model.sError;
        return result;
    }
    const TRunInfo* latest = model.latest();
    if (latest != nullptr)
        result.sRun = latest->sRun;
    if (!model.sLatestProblem.empty()) {
        result.state = EMonitorState::Unknown;
        result.sProblem = model.sLatestProblem;
        return result;
    }
    if (!model.has_runs()) {
        result.state = EMonitorState::Critical;
        result.sProblem = "no backup run";
        return result;
    }
    // Must come before the manifest is used below: an unreadable run has none to rely on.
    if (latest != nullptr && !latest->fReadable) {
        result.state = EMonitorState::Unknown;
        result.sProblem = latest->sError;
        return result;
    }
    std::string sListingError;
    if (latest != nullptr) {
        std::time_t finished = 0;
        if (!parse_utc_stamp(latest->manifest->sFinished, finished)) {
            result.state = EMonitorState::Unknown;
            result.sProblem = "the manifest of " + result.sRun + " has no valid finishing time";
            return result;
        }
        // This is the age of the latest run, whether or not it stored anything. The verdict rests
        // on the ages of the good images instead, so a recent run in which every module failed
        // does not count as fresh.
        result.nAgeSeconds = age_of(now, finished);
        result.nOk = latest->manifest->count_ok();
        // A module retired since is no failure of anyone.
        for (const TModuleRecord& r : latest->manifest->modules)
            result.nFailed += r.outcome != EModuleOutcome::Ok && !model.retired.count(r.nModule);
        sListingError = latest->manifest->sListingError;
    }

    const TModuleState* oldest = nullptr;
    for (const TModuleFacts* m : model.judged()) {
        TModuleState state;
        state.nModule = m->nModule;
        // Falls back to the run stamped in the future when there is no good one, so that the
        // problem text can name it. When both are negative, sGoodRun stays empty, and that is how
        // the two cases are told apart below.
        int nRun = m->has_good() ? m->nGoodRun : m->nFutureRun;
        if (nRun >= 0) {
            state.sGoodRun = model.runs[nRun].sRun;
            state.nGoodAgeSeconds = age_of(now, model.runs[nRun].tFinished);
        }
        state.fFailed = m->fInLatest && m->latestOutcome != EModuleOutcome::Ok;
        result.modules.push_back(state);
    }
    // A module without a good image is the worst; then the oldest.
    for (const TModuleState& m : result.modules)
        if (oldest == nullptr ||
            (oldest->nGoodAgeSeconds >= 0 &&
             (m.nGoodAgeSeconds < 0 || m.nGoodAgeSeconds > oldest->nGoodAgeSeconds)))
            oldest = &m;
    // `oldest` points into result.modules, so that vector must be complete before the search and
    // must not grow after it. With ages 3600, -1 and 90000 the search moves to -1 and stays there,
    // since no age is worse than none.
    if (oldest != nullptr)
        result.nGoodAgeSeconds = oldest->nGoodAgeSeconds;
    std::vector<std::string> future = model.future_runs();
    std::vector<std::pair<std::string, std::string>> unreadable = model.unreadable_runs();

    // The branches go from Critical through Unknown to Warning. Moving a milder one up would hide
    // a worse problem of the same exchange. When none applies, the state and the empty problem
    // text stay as they were made.
    if (oldest == nullptr) {
        result.state = EMonitorState::Critical;
        result.sProblem =
            "no good image of any module" +
            (sListingError.empty() ? std::string() : "; listing failed: " + sListingError);
    } else if (oldest->nGoodAgeSeconds < 0) {
        result.state = EMonitorState::Critical;
        result.sProblem = oldest->sGoodRun.empty()
                              ? module_name(oldest->nModule) + " has no good image"
                              : "newest good image of " + module_name(oldest->nModule) +
                                    " is stamped in the future (" + oldest->sGoodRun +
                                    "): check the clock of the host that made it";
    } else if (oldest->nGoodAgeSeconds > nMaxAge) {
        // The limit itself still passes. With nMaxAge 93600, an image 100800 seconds old is
        // reported as "1d04h old", "more than 1d02h".
        result.state = EMonitorState::Critical;
        result.sProblem = "newest good image of " + module_name(oldest->nModule) + " is " +
                          age_text(oldest->nGoodAgeSeconds) + " old (" + oldest->sGoodRun +
                          "), more than " + age_text(nMaxAge);
    } else if (!future.empty()) {
        // Critical although the images are fresh enough: prune_exchange removes nothing while such
        // a run is there, so old runs pile up.
        result.state = EMonitorState::Critical;
        result.sProblem = "run " + future.back() +
                          " is stamped in the future: check the clock of the host that made it "
                          "(retention of this exchange is stopped until it is moved away)";
    } else if (!unreadable.empty()) {
        // A latest run that cannot be read has returned above, so this is about another run of the
        // exchange.
        result.state = EMonitorState::Unknown;
        result.sProblem = "the manifest of run " + unreadable.back().first + " cannot be read (" +
                          unreadable.back().second + "): a newer good image may be in it";
    } else if (!sListingError.empty()) {
        result.state = EMonitorState::Warning;
        result.sProblem = "listing failed: " + sListingError;
    } else if (result.nFailed > 0) {
        result.state = EMonitorState::Warning;
        result.sProblem = std::to_string(result.nFailed) + " module" +
                          (result.nFailed == 1 ? "" : "s") + " failed";
    }
    return result;
}

// Performance data in the monitoring-plugins syntax: label=value[UOM];warn;crit;min;max.
std::string perfdata(const TStatusReport& report, long nMaxAge)
{
    // The number of the state is the index here and in `labels`, so the labels must follow the
    // order of the enum's values, and a fifth state would need a place in both arrays.
    unsigned counts[4] = {};
    unsigned nFailed = 0;
    // Starts below every real age, so exchanges without a known age do not count: -1, 3600 and
    // 90000 give 90000.
    long nOldest = -1;
    for (const TExchangeState& e : report.exchanges) {
        ++counts[static_cast<int>(e.state)];
        nFailed += e.nFailed;
        nOldest = std::max(nOldest, e.nGoodAgeSeconds);
    }
    const char* labels[] = {"exchanges_ok", "exchanges_warning", "exchanges_critical",
                            "exchanges_unknown"};
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += std::string(labels[i]) + "=" + std::to_string(counts[i]) + ";;;0 ";
    // An oldest age of 90000 with a limit of 93600 gives "oldest_good_image_age=90000s;;93600;0":
    // no warning threshold, the limit as the critical one, and 0 as the minimum.
    text += "modules_failed=" + std::to_string(nFailed) + ";;;0 ";
    // "U": no exchange has a good image whose age could be given.
    text += "oldest_good_image_age=" +
            (nOldest < 0 ? std::string("U") : std::to_string(nOldest) + "s") + ";;" +
            std::to_string(nMaxAge) + ";0";
    return text;
}

std::string join_names(const std::vector<TExchangeState>& exchanges, EMonitorState state)
{
    std::string text;
    for (const TExchangeState& e : exchanges)
        if (e.state == state)
            text += (text.empty() ? "" : ", ") + e.sName;
    return text;
}

} // namespace

const char* monitor_state_name(EMonitorState state)
{
    switch (state) {
    case EMonitorState::Ok:
        return "OK";
    case EMonitorState::Warning:
        return "WARNING";
    case EMonitorState::Critical:
        return "CRITICAL";
    case EMonitorState::Unknown:
        return "UNKNOWN";
    }
    return "UNKNOWN";
}

std::string monitor_line(EMonitorState state, const std::string& text)
{
    return std::string("BACKUP ") + monitor_state_name(state) + " - " + text;
}

TStatusReport check_status(const std::string& sStore, const std::vector<std::string>& names,
                           long nMaxAge, std::time_t now, const std::vector<std::string>* inventory)
{
    // The temporary store lives until the call returns, and the report holds its own strings, so
    // nothing in it refers to the store afterwards.
    return check_status(CStore(sStore), names, nMaxAge, now, inventory);
}

TStatusReport check_status(const CStore& store, const std::vector<std::string>& names, long nMaxAge,
                           std::time_t now, const std::vector<std::string>* inventory)
{
    const std::string& sStore = store.root();
    TStatusReport report;
    std::vector<std::string> chosen = names;
    std::string sError;
    std::vector<std::string> inStore;
    // Done even when the caller names the exchanges, so a store that cannot be listed gives one
    // Unknown for the whole report. That report has no exchanges.
    if (!store.list_exchanges(inStore, sError)) {
        report.state = EMonitorState::Unknown;
        report.sSummary = monitor_line(report.state, sError);
        return report;
    }
    if (chosen.empty()) {
        // The binary search below needs the names from list_exchanges in sorted order; unsorted,
        // it could miss one and add that exchange a second time.
        chosen = inStore;
        // The inventory's exchanges that were never backed up are judged too.
        if (inventory != nullptr)
            for (const std::string& name : *inventory)
                if (!std::binary_search(inStore.begin(), inStore.end(), name))
                    chosen.push_back(name);
        std::sort(chosen.begin(), chosen.end());
    }
    // Nothing to judge is a failure: an empty or wrongly chosen store must not look healthy.
    if (chosen.empty()) {
        report.state = EMonitorState::Critical;
        report.sSummary = monitor_line(report.state, "no exchange has a backup in " + sStore);
        return report;
    }
    for (const std::string& name : chosen) {
        // One `now` serves all the exchanges, so their ages can be compared with each other.
        TExchangeState e = judge_exchange(model_exchange(store, name, now), nMaxAge);
        if (inventory != nullptr &&
            std::find(inventory->begin(), inventory->end(), name) == inventory->end()) {
            // No longer backed up: its age is no failure.
            e.fOutsideInventory = true;
            // Replaces any verdict, also an Unknown from an unreadable model, and so keeps the
            // exchange from raising the state of the report. This holds for exchanges the caller
            // named as well.
            e.state = EMonitorState::Ok;
            e.sProblem.clear();
        } else if (inventory != nullptr && e.sRun.empty() && e.sProblem == "no backup run") {
            // Recognised by the exact text judge_exchange sets for an exchange without runs;
            // change the wording there and here together.
            e.sProblem = "never backed up";
        }
        report.exchanges.push_back(e);
        // Compares ranks, not enum values: Unknown followed by Critical ends as Critical, and
        // Critical followed by Unknown stays so.
        if (monitor_severity(report.exchanges.back().state) > monitor_severity(report.state))
            report.state = report.exchanges.back().state;
    }
    size_t nTotal = report.exchanges.size();
    std::string sCount = std::to_string(nTotal) + " exchange" + (nTotal == 1 ? "" : "s");
    std::string summary;
    if (report.state == EMonitorState::Ok) {
        summary = sCount + " backed up, fresh and whole";
    } else {
        std::string parts;
        // Worst first, and in step with `labels` by index. One critical exchange "a" and one with
        // a warning "b" among five give "stale or missing: a; incomplete: b (of 5 exchanges)".
        // Healthy exchanges are counted but not named.
        const EMonitorState order[] = {EMonitorState::Critical, EMonitorState::Unknown,
                                       EMonitorState::Warning};
        const char* labels[] = {"stale or missing", "unreadable", "incomplete"};
        for (size_t i = 0; i < 3; ++i) {
            std::string list = join_names(report.exchanges, order[i]);
            if (!list.empty())
                parts += (parts.empty() ? "" : "; ") + std::string(labels[i]) + ": " + list;
        }
        summary = parts + " (of " + sCount + ")";
    }
    report.sSummary = monitor_line(report.state, summary);
    report.sPerfdata = perfdata(report, nMaxAge);
    return report;
}

std::string status_text(const TStatusReport& report)
{
    // Monitoring systems take what follows the bar on the first line as performance data, so the
    // bar is left out when there is none. The lines after it are one per exchange.
    std::string text = report.sSummary;
    if (!report.sPerfdata.empty())
        text += " | " + report.sPerfdata;
    text += "\n";
    for (const TExchangeState& e : report.exchanges) {
        text += e.sName + ": " + monitor_state_name(e.state);
        if (!e.sRun.empty())
            text += ", latest run " + e.sRun;
        // Without a usable age the counts are left out too: either no manifest was read, or the
        // latest run is stamped too far ahead.
        if (e.nAgeSeconds >= 0)
            text += " (" + age_text(e.nAgeSeconds) + " ago), " + std::to_string(e.nOk) + " ok, " +
                    std::to_string(e.nFailed) + " failed";
        if (!e.sProblem.empty())
            text += ": " + e.sProblem;
        if (e.fOutsideInventory)
            text += " (not in the inventory: no longer backed up)";
        text += "\n";
    }
    return text;
}

std::string status_json(const TStatusReport& report)
{
    using nlohmann::json;
    // Made as an array explicitly, here and for the modules, so that an empty list is written as
    // [] and not as null.
    json exchanges = json::array();
    for (const TExchangeState& e : report.exchanges) {
        json modules = json::array();
        // Negative ages and empty names become null, so a reader of the JSON need not know these
        // markers.
        for (const TModuleState& m : e.modules)
            modules.push_back(
                {{"module", m.nModule},
                 {"newest_good_run", m.sGoodRun.empty() ? json(nullptr) : json(m.sGoodRun)},
                 {"age_seconds", m.nGoodAgeSeconds < 0 ? json(nullptr) : json(m.nGoodAgeSeconds)},
                 {"failed_in_latest_run", m.fFailed}});
        exchanges.push_back({
            {"exchange", e.sName},
            {"status", monitor_state_name(e.state)},
            {"latest_run", e.sRun.empty() ? json(nullptr) : json(e.sRun)},
            {"age_seconds", e.nAgeSeconds < 0 ? json(nullptr) : json(e.nAgeSeconds)},
            {"ok", e.nOk},
            {"failed", e.nFailed},
            {"oldest_good_image_age_seconds",
             e.nGoodAgeSeconds < 0 ? json(nullptr) : json(e.nGoodAgeSeconds)},
            {"modules", modules},
            {"problem", e.sProblem.empty() ? json(nullptr) : json(e.sProblem)},
            {"in_inventory", !e.fOutsideInventory},
        });
    }
    // "code" is the number of the enum, not the rank from monitor_severity.
    json doc = {{"status", monitor_state_name(report.state)},
                {"code", static_cast<int>(report.state)},
                {"summary", report.sSummary},
                {"perfdata", report.sPerfdata},
                {"exchanges", exchanges}};
    // Names and error texts may hold bytes that are not UTF-8. The replace handler writes a
    // substitute character for them, where the default handler would throw and lose the whole
    // report.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool parse_duration(const std::string& text, long& nSeconds)
{
    // Takes one whole number with at most one unit, seconds when there is none: "26h" gives 93600
    // and "90" gives 90, while "h", "0d" and "1h30m" are refused. On false, nSeconds is left as it
    // was.
    if (text.empty() || text.size() > 12)
        return false;
    long nUnit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 's':
        digits.pop_back();
        break;
    case 'm':
        nUnit = 60;
        digits.pop_back();
        break;
    case 'h':
        nUnit = 3600;
        digits.pop_back();
        break;
    case 'd':
        nUnit = 86400;
        digits.pop_back();
        break;
    }
    // At most seven digits keep stol in range. The largest product, "9999999d", is 863999913600
    // and needs a 64-bit long.
    if (digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = std::stol(digits) * nUnit;
    if (n <= 0)
        return false;
    nSeconds = n;
    return true;
}

std::string age_text(long nSeconds)
{
    char text[64];
    if (nSeconds < 0)
        nSeconds = 0;
    // Shows the two largest units and cuts off the rest without rounding: 59 gives "59s", 3599
    // "59m59s", 3600 "1h00m" and 93600 "1d02h". The modulo keeps the second unit within its range,
    // so its two digits suffice.
    if (nSeconds < 60)
        std::snprintf(text, sizeof text, "%lds", nSeconds);
    else if (nSeconds < 3600)
        std::snprintf(text, sizeof text, "%ldm%02lds", nSeconds / 60, nSeconds % 60);
    else if (nSeconds < 86400)
        std::snprintf(text, sizeof text, "%ldh%02ldm", nSeconds / 3600, nSeconds / 60 % 60);
    else
        std::snprintf(text, sizeof text, "%ldd%02ldh", nSeconds / 86400, nSeconds / 3600 % 24);
    return text;
}
