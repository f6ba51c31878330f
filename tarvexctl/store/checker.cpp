/*
 * Checks stored images against the records in their manifests and gathers damage, totals and a
 * result for each exchange in one report. For each exchange it builds the model, picks the runs to
 * check, tests the images recorded as Ok and, with fMark, hands the damage found to the store.
 * Verdicts on files are shared across runs and exchanges. An exchange that is absent or unreadable
 * ends the whole check.
 */
#include "store/checker.h"

#include <ctime>
#include <set>
#include <sys/stat.h>
#include <tuple>

#include "image/image.h"
#include "store/model.h"
#include "store/store.h"
#include "storeformat/digest.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

// An empty `names` means every exchange in the store. After an early return the report keeps what
// was counted so far, and exchanges already finished may have been marked.
TVerifyReport verify_store(const CStore& store, const std::vector<std::string>& names,
                           bool fAllRuns, bool fMark)
{
    TVerifyReport report;
    std::vector<std::string> chosen = names;
    if (chosen.empty() && !store.list_exchanges(chosen, report.sError)) {
        report.fReadable = false;
        return report;
    }
    // One digest per file: a hard link in many runs is read once.
    std::map<std::tuple<dev_t, ino_t, unsigned long, unsigned, std::string>, std::string> hashed;
    // Counts each inode once in nFiles, even when records that differ make the same file be read
    // again.
    std::set<std::pair<dev_t, ino_t>> files;
    for (const std::string& name : chosen) {
        std::string dir = store.dir(name);
        if (!store.has_exchange(name)) {
            report.fReadable = false;
            report.sError = "no backups of " + name + " in " + store.root();
            return report;
        }
        TExchangeModel model = model_exchange(store, name, std::time(nullptr));
        if (!model.fReadable) {
            report.fReadable = false;
            report.sError = model.sError;
            return report;
        }
        ++report.nExchanges;
        // The report's totals run across exchanges; these starting values let the end of the loop
        // work out this exchange's share. With 12 runs before and 15 after, its share is 3.
        const unsigned nRunsBefore = report.nRuns;
        const unsigned nImagesBefore = report.nImages;
        const size_t nDamagedBefore = report.damaged.size();
        struct stat link;
        // lstat looks at the link itself, so one that points nowhere is still reported. An
        // exchange with neither runs nor a link is not.
        if (model.nLatest < 0 &&
            (model.has_runs() || lstat((dir + "/" + Store_Latest).c_str(), &link) == 0))
            report.damaged.push_back(name + "/" + Store_Latest + ": names no run");
        // The runs checked: every one, or those holding a module's newest
        // copy stored ok or its newest good image, and the latest.
        std::set<std::string> wanted;
        // The walk starts from the end of the list, so a module is claimed by the last run that
        // stored it ok. If module 5 is ok in the first and second of three runs, the second is
        // wanted for it. An unreadable run claims nothing, so earlier runs still cover its
        // modules.
        std::set<int> seen;
        for (auto it = model.runs.rbegin(); it != model.runs.rend(); ++it) {
            if (!it->fReadable) {
                report.damaged.push_back(name + "/" + it->sRun + "/" + Store_Manifest + ": " +
                                         it->sError);
                continue;
            }
            for (const TModuleRecord& r : it->manifest->modules)
                if (r.outcome == EModuleOutcome::Ok && seen.insert(r.nModule).second)
                    wanted.insert(it->sRun);
            if (fAllRuns || it->fLatest)
                wanted.insert(it->sRun);
        }
        // nGoodRun is used as an index only after has_good. The set absorbs a run already chosen
        // above.
        for (const auto& m : model.modules)
            if (m.second.has_good())
                wanted.insert(model.runs[m.second.nGoodRun].sRun);
        TDamageMarks found;
        const std::string sNow = utc_stamp(std::time(nullptr));
        for (auto it = model.runs.rbegin(); it != model.runs.rend(); ++it) {
            if (!it->fReadable || !wanted.count(it->sRun))
                continue;
            // Findings of a run wait in these local lists until it is known whether the run still
            // exists; written straight to the report, they could not be taken back.
            std::vector<std::string> damaged;
            TDamageMarks marks;
            unsigned nImages = 0;
            for (const TModuleRecord& r : it->manifest->modules) {
                if (r.outcome != EModuleOutcome::Ok)
                    continue;
                ++nImages;
                std::string where = name + "/" + it->sRun + "/" + r.sFile;
                std::string path = dir + "/" + it->sRun + "/" + r.sFile;
                struct stat info;
                std::string sDamage;
                // A record whose file name does not match its module number counts as missing,
                // without its path being looked at.
                if (r.sFile != module_file_name(r.nModule) || lstat(path.c_str(), &info) != 0) {
                    sDamage = "missing";
                } else {
                    // A file linked into many runs is read once for the
                    // records that describe it alike.
                    auto key = std::make_tuple(info.st_dev, info.st_ino, r.nSize, r.nControlSum,
                                               r.sSha256);
                    // The verdict depends on the record as well as the file, so size, sum and
                    // digest are part of the key: two records that disagree about one inode each
                    // get their own verdict.
                    auto cached = hashed.find(key);
                    if (cached == hashed.end()) {
                        TBytes bytes;
                        std::string sSha256;
                        bool fRead =
                            read_and_hash(path, Store_MaxImageFile, bytes, sSha256, sDamage);
                        if (!fRead && lstat(path.c_str(), &info) != 0) {
                            // Gone while read: not remembered for the inode's other links.
                            damaged.push_back(where + ": missing");
                            marks[{it->sRun, r.nModule}] = {sNow, "missing"};
                            continue;
                        }
                        // Only bytes read in full are added; a verdict taken from the cache adds
                        // none.
                        if (fRead) {
                            report.nBytes += bytes.size();
                            sDamage = stored_image_damage(bytes, sSha256, r);
                        }
                        if (files.insert(std::make_pair(info.st_dev, info.st_ino)).second)
                            ++report.nFiles;
                        // An empty text is remembered too and means that the file matched. A
                        // failed read of a file still present is also kept, so its other links are
                        // not tried again for the same record values.
                        cached = hashed.emplace(key, sDamage).first;
                    }
                    sDamage = cached->second;
                }
                if (!sDamage.empty()) {
                    damaged.push_back(where + ": " + sDamage);
                    marks[{it->sRun, r.nModule}] = {sNow, sDamage};
                }
            }
            // A run that retention removed meanwhile is no damage.
            if (!damaged.empty() && !store.has_run(name, it->sRun))
                continue;
            // Totals grow only here, so a damaged run that has since been removed adds neither
            // runs nor images.
            ++report.nRuns;
            report.nImages += nImages;
            report.damaged.insert(report.damaged.end(), damaged.begin(), damaged.end());
            found.insert(marks.begin(), marks.end());
        }
        // A read-only store (a copy being checked) is checked all the same.
        std::string sIgnored;
        if (fMark && !found.empty())
            store.mark_damaged(name, found, sIgnored);
        // A name given twice is checked twice: the second result replaces the first here, while
        // the report's totals include both.
        TVerifiedRecord& checked = report.checked[name];
        checked.fAllRuns = fAllRuns;
        checked.nRuns = report.nRuns - nRunsBefore;
        checked.nImages = report.nImages - nImagesBefore;
        // Copies the tail added since this exchange began: with 2 entries before and 5 now, those
        // at indexes 2 to 4.
        checked.damaged.assign(report.damaged.begin() + static_cast<long>(nDamagedBefore),
                               report.damaged.end());
    }
    return report;
}
