/*
 * Turns the reports of a backup into a text summary or a JSON document. For the text,
 * newest_good_runs first asks the store which run still holds a good image of each failed module,
 * and backup_summary_text takes that map along with the reports. It builds the table and gathers
 * the failure lines in one pass, then puts those lines and the totals below the table. The JSON is
 * made from the reports alone, without the store. Both forms count through totals_of, so their
 * figures agree.
 */
#include "fleet/backup_summary.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/terminal_text.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"

namespace {

// Each exchange is counted in exactly one of nWhole, nFailed, nSkipped and nElsewhere, so these
// four add up to nExchanges. The unsigned counts are of modules, summed over the exchanges, and
// nPruned is of runs.
struct TTotals {
    size_t nExchanges = 0;
    size_t nWhole = 0;
    size_t nFailed = 0;
    size_t nSkipped = 0;
    size_t nElsewhere = 0; // left alone: another process backed it up meanwhile
    unsigned nStored = 0;
    unsigned nChanged = 0;
    unsigned nNotStored = 0;
    size_t nPruned = 0;
};

// The order of the tests matters. A report with fFreshElsewhere also has sSkipped set, so asking
// skipped() first would count it as a plain skip. Whatever is neither skipped nor whole has
// failed, including an exchange whose modules are all stored but whose later store step left a
// note.
TTotals totals_of(const std::vector<TExchangeReport>& reports)
{
    TTotals t;
    for (const TExchangeReport& r : reports) {
        ++t.nExchanges;
        if (r.fFreshElsewhere)
            ++t.nElsewhere;
        else if (r.skipped())
            ++t.nSkipped;
        else if (r.whole())
            ++t.nWhole;
        else
            ++t.nFailed;
        t.nStored += r.manifest.count_ok();
        t.nChanged += r.manifest.count_changed();
        t.nNotStored += r.manifest.count_failed();
        t.nPruned += r.pruned.size();
    }
    return t;
}

// Zero takes the plural: 0 gives "0 modules", 1 gives "1 module".
std::string plural(size_t n, const char* sOne, const char* sMany)
{
    return std::to_string(n) + " " + (n == 1 ? sOne : sMany);
}

// "no reply after 3 attempts: REASON".
std::string module_failure(const TModuleRecord& mod)
{
    std::string text = module_outcome_name(mod.outcome);
    // A module missing from the listing was never read, so its record has no attempts to tell of.
    if (mod.outcome != EModuleOutcome::NotListed)
        text += " after " + plural(static_cast<size_t>(mod.nAttempts), "attempt", "attempts");
    return text + ": " + mod.sReason;
}

// What is left of the modules `failed`: "newest good images from RUN" (or
// "from RUN to RUN"), and how many have none.
std::string newest_phrase(const std::vector<int>& failed, const std::map<int, std::string>& newest)
{
    // For failed modules 3, 5 and 7, with 3 last good in run A and 5 in the later run B, the text
    // is "newest good images from A to B, 1 never stored". A module without an entry in `newest`
    // counts as never stored.
    std::vector<std::string> runs;
    size_t nNone = 0;
    for (int nModule : failed) {
        auto found = newest.find(nModule);
        if (found == newest.end())
            ++nNone;
        else
            runs.push_back(found->second);
    }
    // Sorting puts equal names side by side, which unique needs, and makes front() and back() the
    // two ends of the range. Singular or plural is chosen below by the number of modules with an
    // image, not by the number of distinct runs.
    std::sort(runs.begin(), runs.end(), run_before);
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    std::string text;
    if (!runs.empty())
        text =
            std::string(failed.size() - nNone == 1 ? "newest good image" : "newest good images") +
            " from " + runs.front() + (runs.size() > 1 ? " to " + runs.back() : "");
    // Replaces the text when no failed module has an image. An empty `failed` also ends here, with
    // "none stored before"; the line for a down exchange, which can pass an empty list, then
    // prints "never backed up" instead.
    if (nNone == failed.size())
        text = nNone == 1 ? "never stored before" : "none stored before";
    else if (nNone > 0)
        text += ", " + std::to_string(nNone) + " never stored";
    return text;
}

// The lines of one exchange that is not whole or was skipped; empty for one
// that is whole.
std::string exchange_lines(const TExchangeReport& r, const std::map<int, std::string>& newest,
                           bool fColour)
{
    const TManifest& m = r.manifest;
    std::string name = paint(r.sName, ETone::Strong, fColour) + ": ";
    // A skipped exchange was not read, so this one line is all there is to say. The word is
    // coloured as a warning only when the exchange was left without a backup by this round, not
    // when another process has just made one.
    if (r.skipped())
        return name + paint("skipped", ETone::Warning, fColour && !r.fFreshElsewhere) + ": " +
               r.sSkipped + "\n";
    std::string lines;
    std::vector<int> failed;
    for (const TModuleRecord& mod : m.modules)
        if (mod.outcome != EModuleOutcome::Ok)
            failed.push_back(mod.nModule);
    if (!m.sListingError.empty()) {
        // One line: every module of a down exchange failed for the one reason.
        std::string left = newest_phrase(failed, newest);
        lines += name + paint("down", ETone::Bad, fColour) + ": " + m.sListingError + "; " +
                 (failed.empty() ? std::string("never backed up")
                                 : plural(failed.size(), "module", "modules") + " not stored" +
                                       (left.empty() ? "" : ", " + left)) +
                 "\n";
    } else if (failed.size() == 1) {
        // The search always finds a record, since the number in `failed` was taken from these same
        // modules; that is why `mod` is used below without a null test.
        const TModuleRecord* mod = nullptr;
        for (const TModuleRecord& each : m.modules)
            if (each.nModule == failed.front())
                mod = &each;
        // A module missing from the listing names its last run already.
        std::string left = mod->outcome == EModuleOutcome::NotListed
                               ? std::string()
                               : newest_phrase(failed, newest);
        lines +=
            name +
            paint("module " + module_number_text(mod->nModule) + " failed", ETone::Bad, fColour) +
            ": " + module_failure(*mod) + (left.empty() ? "" : "; " + left) + "\n";
    } else if (!failed.empty()) {
        std::string left = newest_phrase(failed, newest);
        lines +=
            name +
            paint(plural(failed.size(), "module", "modules") + " failed", ETone::Bad, fColour) +
            (left.empty() ? "" : ", " + left) + ":\n";
        for (const TModuleRecord& mod : m.modules)
            if (mod.outcome != EModuleOutcome::Ok)
                lines += "  module " + module_number_text(mod.nModule) + ": " +
                         module_failure(mod) + "\n";
    }
    // Apart from the outcomes above: a module that was read well this time can still have had a
    // damaged earlier image, so an exchange with no failed module may get these lines.
    for (const TModuleRecord& mod : m.modules)
        if (!mod.sPreviousDamage.empty())
            lines += name + "module " + module_number_text(mod.nModule) + ": " +
                     paint("stored image damaged", ETone::Warning, fColour) +
                     ", not linked, read afresh: " + mod.sPreviousDamage + "\n";
    if (!r.sStoreError.empty())
        lines += name + paint("not published", ETone::Bad, fColour) + ": " + r.sStoreError + "\n";
    if (!r.sStoreNote.empty())
        lines += name + r.sStoreNote + "\n";
    if (!r.sRetentionStopped.empty())
        lines += name + paint("retention stopped", ETone::Warning, fColour) + ": " +
                 r.sRetentionStopped + "\n";
    for (const std::string& d : r.retentionDamaged)
        lines += name + paint("stored image damaged", ETone::Warning, fColour) +
                 ", kept the next good one: " + d + "\n";
    return lines;
}

std::string totals_line(const TTotals& t, const TSummaryStyle& style)
{
    const bool fColour = style.fColour;
    std::string line = plural(t.nExchanges, "exchange", "exchanges");
    // A negative nSeconds leaves the time out of the line.
    if (style.nSeconds >= 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " in %.1fs", style.nSeconds);
        line += seconds;
    }
    // A count of zero stays uncoloured, so that "0 failed" does not stand out as bad news.
    line += ": " + paint(std::to_string(t.nWhole) + " whole", ETone::Good, fColour && t.nWhole > 0);
    line +=
        ", " + paint(std::to_string(t.nFailed) + " failed", ETone::Bad, fColour && t.nFailed > 0);
    if (t.nSkipped > 0)
        line += ", " + paint(std::to_string(t.nSkipped) + " skipped", ETone::Warning, fColour);
    if (t.nElsewhere > 0)
        line += ", " + std::to_string(t.nElsewhere) + " backed up by another process";
    line += "; " + plural(t.nStored, "module", "modules") + " stored (" +
            std::to_string(t.nChanged) + " changed)";
    if (t.nNotStored > 0)
        line += ", " + paint(std::to_string(t.nNotStored) + " not stored", ETone::Bad, fColour);
    if (t.nPruned > 0)
        line += "; " + plural(t.nPruned, "old run", "old runs") + " removed" +
                (style.fVerbose ? "" : " (-v names them)");
    return line + "\n";
}

} // namespace

// Holds entries only for failed modules that have a good image; newest_phrase reads a missing
// entry as "never stored". Exchanges that were skipped or have no failed module are passed over
// before their stored images are looked up.
TNewestGood newest_good_runs(const CStore& store, const std::vector<TExchangeReport>& reports,
                             std::time_t now)
{
    TNewestGood newest;
    for (const TExchangeReport& r : reports) {
        if (r.skipped() || r.manifest.count_failed() == 0)
            continue;
        CStoredImages stored(store, r.sName, now);
        for (const TModuleRecord& mod : r.manifest.modules) {
            const TStoredImage* image =
                mod.outcome == EModuleOutcome::Ok ? nullptr : stored.newest_ok(mod.nModule);
            if (image != nullptr)
                newest[r.sName][mod.nModule] = image->sRun;
        }
    }
    return newest;
}

std::string backup_summary_text(const std::vector<TExchangeReport>& reports,
                                const TNewestGood& newest, const TSummaryStyle& style)
{
    const bool fColour = style.fColour;
    // Starts at the length of the heading "EXCHANGE", so the column is never narrower than its
    // title, and grows to the longest name.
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
    const std::map<int, std::string> none;
    for (const TExchangeReport& r : reports) {
        const TManifest& m = r.manifest;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1fs", r.nSeconds);
        // A failed listing of an exchange with no module known to the store
        // still shows as a failure.
        std::string failed = std::to_string(m.count_failed());
        // Without this, an exchange that could not be listed and has no known modules would show
        // "0", uncoloured, like a good one.
        if (!m.sListingError.empty() && m.count_failed() == 0)
            failed = "all";
        char cell[64];
        if (r.skipped()) {
            std::snprintf(line, sizeof line, "%-*s  %4s  %6s  %7s  %8s  ", static_cast<int>(nWidth),
                          r.sName.c_str(), "-", "-", "-", seconds);
            text += line + paint("skipped", ETone::Warning, fColour && !r.fFreshElsewhere) + "\n";
        } else {
            std::snprintf(line, sizeof line, "%-*s  %4u  ", static_cast<int>(nWidth),
                          r.sName.c_str(), m.count_ok());
            text += line;
            // The cell is padded before it is painted: colour codes inside the text would count
            // towards the field width and shift the columns after it.
            std::snprintf(cell, sizeof cell, "%6s", failed.c_str());
            text += paint(cell, ETone::Bad, fColour && failed != "0");
            std::snprintf(line, sizeof line, "  %7u  %8s  ", m.count_changed(), seconds);
            text += line;
            text += r.fPublished ? r.sRun : paint("not published", ETone::Bad, fColour);
            text += "\n";
        }
        // `newest` has no entry for an exchange without failures or without good images; the empty
        // map `none` stands in for it.
        auto found = newest.find(r.sName);
        failures += exchange_lines(r, found == newest.end() ? none : found->second, fColour);
        if (style.fVerbose)
            for (const std::string& run : r.pruned)
                pruned += r.sName + ": removed old run " + run + "\n";
    }
    // Failures of all exchanges come together below the table, so its rows stay unbroken.
    if (!failures.empty())
        text += "\n" + wrap_text(failures, style.nWidth, 4);
    if (!pruned.empty())
        text += "\n" + pruned;
    return text + "\n" + wrap_text(totals_line(totals_of(reports), style), style.nWidth, 4);
}

nlohmann::json backup_exchange_json(const TExchangeReport& r)
{
    using nlohmann::json;
    const TManifest& m = r.manifest;
    // Made as arrays from the start, so that a list with nothing in it is written as [] and not as
    // null.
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
    // Gives null for an empty string, so a reader can tell "no error" without comparing texts.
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
    // Stricter than the count of failures: a skipped exchange was not published by this command,
    // so it makes the document's "whole" false even when another process backed it up. With no
    // reports it stays true.
    bool fWhole = true;
    for (const TExchangeReport& r : reports) {
        exchanges.push_back(backup_exchange_json(r));
        fWhole = fWhole && r.whole();
    }
    TTotals t = totals_of(reports);
    json totals = {
        {"exchanges", t.nExchanges},
        {"whole", t.nWhole},
        {"failed", t.nFailed},
        {"skipped", t.nSkipped},
        {"backed_up_elsewhere", t.nElsewhere},
        {"modules_stored", t.nStored},
        {"modules_changed", t.nChanged},
        {"modules_failed", t.nNotStored},
        {"runs_removed", t.nPruned},
    };
    json doc = {{"whole", fWhole}, {"exchanges", exchanges}, {"totals", totals}};
    // Reasons and names may hold bytes that are not valid UTF-8. With the default handler dump
    // would throw on them and the whole summary would be lost; here they are replaced.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
