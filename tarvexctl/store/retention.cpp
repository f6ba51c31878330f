/*
 * Gives each run a verdict at the same index as the run it was handed. A run starts as not kept;
 * each rule can only set fKeep and add a reason, so rules may overlap and none takes back what
 * another kept. apply_retention sorts the indexes of the well-named runs newest first, applies the
 * rules that look at what a run holds, then hands the readable runs to keep_by for the counted
 * policies. Both steps depend on that order.
 */
#include "store/retention.h"

#include <algorithm>
#include <map>
#include <set>

#include "storeformat/run_names.h"

namespace {

// Keeps, among `order` (indexes newest first), the newest run of each of
// the newest `nBuckets` buckets named by `format` ("" for each run its own).
void keep_by(const std::vector<TRunFacts>& runs, const std::vector<size_t>& order, int nBuckets,
             const char* format, const char* sLabel, std::vector<TRunVerdict>& verdicts)
{
    // Counts buckets, not runs: with nBuckets 2 and the days 14, 14, 13, 12, the first and third
    // runs are kept and the fourth ends the loop. With nBuckets 0 nothing is kept.
    std::set<std::string> seen;
    for (size_t i : order) {
        if (static_cast<int>(seen.size()) >= nBuckets)
            break;
        std::time_t when = 0;
        run_time(runs[i].sRun, when);
        std::string key = *format == '\0' ? runs[i].sRun : utc_format(when, format);
        if (!seen.insert(key).second)
            continue;
        // A run that another rule has kept already still fills its bucket.
        verdicts[i].fKeep = true;
        verdicts[i].reasons.push_back(*format == '\0' ? std::string(sLabel)
                                                      : std::string(sLabel) + " " + key);
    }
}

} // namespace

std::vector<TRunVerdict> apply_retention(const std::vector<TRunFacts>& runs,
                                         const std::string& sLatest, const TKeepPolicy& policy,
                                         std::time_t now)
{
    std::vector<TRunVerdict> verdicts(runs.size());
    std::vector<size_t> byTime; // newest first
    for (size_t i = 0; i < runs.size(); ++i) {
        verdicts[i].sRun = runs[i].sRun;
        if (!policy.any()) {
            verdicts[i].fKeep = true;
            verdicts[i].reasons.push_back("no retention policy");
        } else if (!is_run_name(runs[i].sRun)) {
            verdicts[i].fKeep = true;
            verdicts[i].reasons.push_back("not a run name");
        } else {
            byTime.push_back(i);
        }
    }
    if (!policy.any())
        return verdicts;
    std::sort(byTime.begin(), byTime.end(),
              [&](size_t a, size_t b) { return run_before(runs[b].sRun, runs[a].sRun); });

    std::map<int, size_t> newest; // module -> run holding its newest ok image
    for (size_t i : byTime) {
        TRunVerdict& v = verdicts[i];
        if (runs[i].sRun == sLatest) {
            v.fKeep = true;
            v.reasons.push_back("latest");
        }
        if (!runs[i].fReadable) {
            v.fKeep = true;
            v.reasons.push_back("manifest unreadable");
        }
        // emplace leaves an entry that is there, so the first run met, the newest, stays.
        for (int nModule : runs[i].stored)
            newest.emplace(nModule, i);
        for (const TRunFacts::TFirst& f : runs[i].first) {
            // With nKeepChanges 604800, a version superseded 691200 seconds ago is passed over;
            // one at exactly 604800 still keeps its run.
            if (policy.nKeepChanges > 0 && f.superseded != 0 &&
                now - f.superseded > policy.nKeepChanges)
                continue;
            v.fKeep = true;
            v.reasons.push_back("first run of a version of module " + std::to_string(f.nModule));
        }
    }
    for (const auto& m : newest) {
        verdicts[m.second].fKeep = true;
        verdicts[m.second].reasons.push_back("newest image of module " + std::to_string(m.first));
    }

    // Unreadable runs, kept above, go in neither list and use up no bucket.
    std::vector<size_t> stored;
    std::vector<size_t> empty;
    for (size_t i : byTime)
        if (runs[i].fReadable)
            (runs[i].stored.empty() ? empty : stored).push_back(i);
    for (const std::vector<size_t>* order : {&stored, &empty}) {
        keep_by(runs, *order, policy.nLast, "", "newest runs", verdicts);
        keep_by(runs, *order, policy.nDaily, "%Y-%m-%d", "daily", verdicts);
        // %G is the year the ISO week belongs to: 2027-01-01 falls in 2026-W53, in one bucket with
        // 2026-12-31.
        keep_by(runs, *order, policy.nWeekly, "%G-W%V", "weekly", verdicts);
        keep_by(runs, *order, policy.nMonthly, "%Y-%m", "monthly", verdicts);
    }
    return verdicts;
}
