#include "fleet/backup_summary.h"

#include <algorithm>
#include <cstdio>

std::string backup_summary_text(const std::vector<TExchangeReport>& reports)
{
    size_t nWidth = 8;
    for (const TExchangeReport& r : reports)
        nWidth = std::max(nWidth, r.sName.size());
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %4s  %6s  %7s  %8s  %s\n", static_cast<int>(nWidth),
                  "EXCHANGE", "OK", "FAILED", "CHANGED", "TIME", "RUN");
    text += line;
    std::string failures;
    std::string pruned;
    for (const TExchangeReport& r : reports) {
        const TManifest& m = r.manifest;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1fs", r.nSeconds);
        // A failed listing of an exchange with no module known to the store
        // still shows as a failure.
        std::string failed = std::to_string(m.count_failed());
        if (!m.sListingError.empty() && m.count_failed() == 0)
            failed = "all";
        if (r.skipped()) {
            std::snprintf(line, sizeof line, "%-*s  %4s  %6s  %7s  %8s  %s\n",
                          static_cast<int>(nWidth), r.sName.c_str(), "-", "-", "-", seconds,
                          "skipped");
            text += line;
            failures += r.sName + ": skipped: " + r.sSkipped + "\n";
            continue;
        }
        std::snprintf(line, sizeof line, "%-*s  %4u  %6s  %7u  %8s  %s\n", static_cast<int>(nWidth),
                      r.sName.c_str(), m.count_ok(), failed.c_str(), m.count_changed(), seconds,
                      r.fPublished ? r.sRun.c_str() : "not published");
        text += line;
        if (!m.sListingError.empty())
            failures += r.sName + ": listing failed: " + m.sListingError + "\n";
        for (const TModuleRecord& mod : m.modules) {
            if (!mod.sPreviousDamage.empty())
                failures +=
                    r.sName + ": module " + (mod.nModule < 10 ? "0" : "") +
                    std::to_string(mod.nModule) +
                    ": stored image damaged, not linked, read afresh: " + mod.sPreviousDamage +
                    "\n";
            if (mod.outcome == EModuleOutcome::Ok)
                continue;
            std::snprintf(line, sizeof line, "%s: module %02d: %s", r.sName.c_str(), mod.nModule,
                          module_outcome_name(mod.outcome));
            failures += line;
            if (mod.outcome != EModuleOutcome::NotListed)
                failures += " after " + std::to_string(mod.nAttempts) + " attempt" +
                            (mod.nAttempts == 1 ? "" : "s");
            failures += ": " + mod.sReason + "\n";
        }
        if (!r.sStoreError.empty())
            failures += r.sName + ": not published: " + r.sStoreError + "\n";
        if (!r.sStoreNote.empty())
            failures += r.sName + ": " + r.sStoreNote + "\n";
        if (!r.sRetentionStopped.empty())
            failures += r.sName + ": retention stopped: " + r.sRetentionStopped + "\n";
        for (const std::string& d : r.retentionDamaged)
            failures += r.sName + ": stored image damaged, kept the next good one: " + d + "\n";
        for (const std::string& run : r.pruned)
            pruned += r.sName + ": removed old run " + run + "\n";
    }
    if (!failures.empty())
        text += "\n" + failures;
    if (!pruned.empty())
        text += "\n" + pruned;
    return text;
}

nlohmann::json backup_exchange_json(const TExchangeReport& r)
{
    using nlohmann::json;
    const TManifest& m = r.manifest;
    json failures = json::array();
    json damaged = json::array();
    json changed = json::array();
    for (const TModuleRecord& mod : m.modules) {
        if (!mod.sPreviousDamage.empty())
            damaged.push_back({{"module", mod.nModule}, {"damage", mod.sPreviousDamage}});
        if (mod.outcome != EModuleOutcome::Ok)
            failures.push_back({{"module", mod.nModule},
                                {"outcome", module_outcome_name(mod.outcome)},
                                {"reason", mod.sReason},
                                {"attempts", mod.nAttempts}});
        if (mod.outcome == EModuleOutcome::Ok && mod.fChanged)
            changed.push_back(mod.nModule);
    }
    auto text_or_null = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
    return {
        {"exchange", r.sName},
        {"run", text_or_null(r.sRun)},
        {"published", r.fPublished},
        {"whole", r.whole()},
        {"ok", m.count_ok()},
        {"failed", m.count_failed()},
        {"changed", m.count_changed()},
        {"changed_modules", changed},
        {"carried_over", m.count_carried_over()},
        {"seconds", r.nSeconds},
        {"listing_error", text_or_null(m.sListingError)},
        {"store_error", text_or_null(r.sStoreError)},
        {"skipped", text_or_null(r.sSkipped)},
        {"failures", failures},
        {"previous_damaged", damaged},
        {"store_note", text_or_null(r.sStoreNote)},
        {"pruned", r.pruned},
        {"retention_stopped", text_or_null(r.sRetentionStopped)},
        {"retention_damaged", r.retentionDamaged},
    };
}

std::string backup_summary_json(const std::vector<TExchangeReport>& reports)
{
    using nlohmann::json;
    json exchanges = json::array();
    bool fWhole = true;
    for (const TExchangeReport& r : reports) {
        exchanges.push_back(backup_exchange_json(r));
        fWhole = fWhole && r.whole();
    }
    json doc = {{"whole", fWhole}, {"exchanges", exchanges}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
