/*
 * Turns a table of runs into a store on disk, using the store's own classes for everything except
 * the image bytes, which are written straight to the run's paths. Each row becomes a published run
 * with a manifest, and its change flags and "last stored in" notes come from what earlier rows
 * left behind. Rows of one exchange must therefore stand oldest first. Damage and retirement are
 * applied after their run is published, and one verify pass at the end covers the damaged
 * exchanges.
 */
#include "web_store.h"

#include <algorithm>
#include <set>

#include "harness.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/run_names.h"

const std::vector<TWebRun>& web_store_runs()
{
    static const std::vector<TWebRun> runs = {
        {"alpha", 50, {{3, 241, 1}, {5, 300, 1}}},
        {"alpha", 26, {{3, 241, 1}, {5, 300, 1}}},
        {"alpha", 2, {{3, 241, 1}, {5, 420, 2}}},
        {"bravo", 20, {{7, 512, 3}, {9, 241, 4}}},
        {"bravo", 1, {{7, 0, 0}, {9, 241, 4}}},
        {"charlie", 72, {{1, 241, 5}}},
        {"delta", 100, {{1, 241, 6}, {2, 300, 6}}},
        {"delta", 75, {}, "connection refused"},
        {"delta", 51, {}, "connection refused"},
        {"delta", 27, {}, "connection refused"},
        {"delta", 3, {}, "connection refused"},
        {"foxtrot", 30, {{2, 300, 1}, {4, 241, 2}, {9, 241, 3}}},
        {"foxtrot", 20, {{2, 300, 2}, {4, 241, 2}, {9, 241, 3}}, "", {}, {2}, {4}},
        {"foxtrot", 10, {{2, 300, 3}}, "", {9}},
        {"foxtrot", 2, {{2, 300, 3}}, "", {9}},
        {"kilo", 200, {{1, 241, 8}}},
    };
    return runs;
}

bool make_web_store(const std::string& sRoot, const std::vector<TWebRun>& runs, std::time_t now,
                    std::string& sError)
{
    CStore store(sRoot);
    std::set<std::string> rotten;
    for (const TWebRun& want : runs) {
        // The row gives the finish time; the start is set a minute earlier.
        std::time_t when = now - want.nHoursAgo * 3600;
        CNewRun run(store, want.sExchange);
        if (!run.begin(sError))
            return false;
        TManifest manifest;
        manifest.sExchange = want.sExchange;
        manifest.sAddress = "127.0.0.1:10001";
        manifest.sStarted = utc_stamp(when - 60);
        manifest.sFinished = utc_stamp(when);
        manifest.sListingError = want.sListingError;
        // Queried only before this run is published, so its answers describe the runs before it.
        CStoredImages earlier(store, want.sExchange, std::time(nullptr));
        for (const TWebModule& m : want.modules) {
            TModuleRecord r;
            r.nModule = m.nModule;
            r.sType = m.nModule % 2 == 0 ? "RT-4" : "RQ-1";
            const char* versions[] = {"1.02.03", "1.02.04", "1.03.00"};
            // The seed picks version and date as well as content: seed 4 gives 1.02.04 and day 05.
            // The day stays within 1 to 9, so the leading zero is right.
            r.sVersion = versions[m.nSeed % 3];
            r.sConfigTime = "2026-12-0" + std::to_string(1 + m.nSeed % 9) + "T10:00:00";
            r.sStatus = "OK";
            r.nAttempts = 1;
            if (m.nSize == 0) {
                r.outcome = EModuleOutcome::NoReply;
                r.sReason = "no reply within 10 s";
                r.nAttempts = 3;
                manifest.modules.push_back(r);
                continue;
            }
            // The image must be in place before add_image, which gets only the record; the hash
            // compared below is there once it returns.
            write_file(run.image_path(m.nModule), make_image(m.nSize, Image_LengthIsSize, m.nSeed));
            if (!run.add_image(r, sError))
                return false;
            const TStoredImage* before = earlier.newest_ok(m.nModule);
            // A first copy counts as changed. For alpha's module 5 the flag is true, false, then
            // true when size and seed become 420 and 2.
            r.fChanged = before == nullptr || before->record.sSha256 != r.sSha256;
            manifest.modules.push_back(r);
        }
        // What a backup records of the modules the listing did not give.
        std::vector<int> missing = want.notListed;
        // A failed listing names no modules, so they come from the store: delta's later runs
        // record 1 and 2.
        if (!want.sListingError.empty())
            for (const auto& stored : earlier.all_stored())
                missing.push_back(stored.first);
        for (int nModule : missing) {
            TModuleRecord r;
            r.nModule = nModule;
            r.outcome = EModuleOutcome::NotListed;
            r.sReason =
                want.sListingError.empty() ? "missing from the listing" : "the listing failed";
            if (const TStoredImage* stored = earlier.newest_ok(nModule))
                r.sReason += ", last stored in " + stored->sRun;
            manifest.modules.push_back(r);
        }
        // Unlisted modules were appended last; sorting puts them in number order among the others.
        std::sort(
            manifest.modules.begin(), manifest.modules.end(),
            [](const TModuleRecord& a, const TModuleRecord& b) { return a.nModule < b.nModule; });
        if (!run.write_manifest(manifest, run_stamp(when), sError) || !run.publish(sError))
            return false;
        for (int nModule : want.rot) {
            std::string path =
                store.dir(want.sExchange) + "/" + manifest.sRun + "/" + module_file_name(nModule);
            std::vector<uint8_t> bytes = read_file(path);
            // XOR with a nonzero value is sure to alter the byte while keeping the file's length.
            // The image must be longer than 100 bytes.
            bytes[100] ^= 0x5A;
            write_file(path, bytes);
            rotten.insert(want.sExchange);
        }
        // Retirement falls ten minutes after the run, so foxtrot's later rows can leave out module
        // 4 without listing it as missing.
        for (int nModule : want.retire)
            if (!store.set_retired(want.sExchange, nModule, utc_stamp(when + 600), sError))
                return false;
    }
    // Verify finds the rotten copies and marks them, as it would at night.
    if (!rotten.empty())
        verify_store(store, std::vector<std::string>(rotten.begin(), rotten.end()), true, true);
    return true;
}
