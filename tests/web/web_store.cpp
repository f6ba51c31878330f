#include "web_store.h"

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
        {"alpha", 50, {{3, 241, 1}, {5, 300, 1}}}, {"alpha", 26, {{3, 241, 1}, {5, 300, 1}}},
        {"alpha", 2, {{3, 241, 1}, {5, 420, 2}}},  {"bravo", 20, {{7, 512, 3}, {9, 241, 4}}},
        {"bravo", 1, {{7, 0, 0}, {9, 241, 4}}},    {"charlie", 72, {{1, 241, 5}}},
    };
    return runs;
}

bool make_web_store(const std::string& sRoot, const std::vector<TWebRun>& runs, std::time_t now,
                    std::string& sError)
{
    CStore store(sRoot);
    for (const TWebRun& want : runs) {
        std::time_t when = now - want.nHoursAgo * 3600;
        CNewRun run(store, want.sExchange);
        if (!run.begin(sError))
            return false;
        TManifest manifest;
        manifest.sExchange = want.sExchange;
        manifest.sAddress = "127.0.0.1:10001";
        manifest.sStarted = utc_stamp(when - 60);
        manifest.sFinished = utc_stamp(when);
        CStoredImages earlier(store, want.sExchange, std::time(nullptr));
        for (const TWebModule& m : want.modules) {
            TModuleRecord r;
            r.nModule = m.nModule;
            r.sType = "RQ-1";
            r.sVersion = "1.02.0" + std::to_string(m.nSeed);
            r.sConfigTime = "2026-12-0" + std::to_string(1 + m.nSeed % 9) + "T10:00:00";
            r.sStatus = "OK";
            r.nAttempts = 1;
            if (m.nSize == 0) {
                r.outcome = EModuleOutcome::NoReply;
                r.sReason = "no reply within 10 s";
                manifest.modules.push_back(r);
                continue;
            }
            write_file(run.image_path(m.nModule), make_image(m.nSize, Image_LengthIsSize, m.nSeed));
            if (!run.add_image(r, sError))
                return false;
            const TStoredImage* before = earlier.newest_ok(m.nModule);
            r.fChanged = before == nullptr || before->record.sSha256 != r.sSha256;
            manifest.modules.push_back(r);
        }
        if (!run.write_manifest(manifest, run_stamp(when), sError) || !run.publish(sError))
            return false;
    }
    return true;
}
