// How long the fleet page of tarvexctl serve takes on a big store: builds a
// store of N exchanges with R daily runs each (M modules a run, unchanged
// images hard-linked as backup links them, a change every 10th run, a
// failed read every 37th), then renders the fleet page in-process, first
// with an empty manifest cache (every manifest read) and then warm.
//
//   serve_bench [DIR [EXCHANGES [RUNS [MODULES]]]]   (default: a temporary
//   directory, 100 exchanges, 365 runs, 6 modules)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "store/checker.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/digest.h"
#include "storeformat/manifest.h"
#include "storeformat/run_names.h"
#include "web/site.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes standing in for an image: the page reads manifests only.
std::string image_bytes(int nExchange, int nModule, int nVersion)
{
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + nExchange * 7 + nModule * 13 + nVersion) & 0xFF);
    return bytes;
}

// Written directly, without the flushes of a real run: a bench fixture.
void build_store(const std::string& root, int nExchanges, int nRuns, int nModules)
{
    std::time_t start = std::time(nullptr) - static_cast<std::time_t>(nRuns) * 86400;
    for (int e = 0; e < nExchanges; ++e) {
        char name[32];
        std::snprintf(name, sizeof name, "exchange-%03d", e);
        std::string dir = root + "/" + name;
        std::vector<std::string> previous(static_cast<size_t>(nModules));
        std::vector<std::string> sums(static_cast<size_t>(nModules));
        std::string run;
        for (int r = 0; r < nRuns; ++r) {
            std::time_t when = start + static_cast<std::time_t>(r) * 86400;
            run = run_stamp(when);
            std::string runDir = dir + "/" + run;
            fs::create_directories(runDir);
            TManifest m;
            m.sExchange = name;
            m.sAddress = "10.0.0.1:10001";
            m.sRun = run;
            m.sStarted = utc_stamp(when - 120);
            m.sFinished = utc_stamp(when);
            for (int n = 0; n < nModules; ++n) {
                TModuleRecord rec;
                rec.nModule = n + 1;
                rec.sType = "RQ-1";
                rec.sVersion = "1.02.03";
                rec.sConfigTime = "2026-01-01T00:00:00";
                rec.sStatus = "OK";
                rec.nAttempts = 1;
                size_t i = static_cast<size_t>(n);
                if (n == 2 && r % 37 == 36) {
                    rec.outcome = EModuleOutcome::NoReply;
                    rec.sReason = "no reply within 10 s";
                    m.modules.push_back(rec);
                    continue;
                }
                rec.sFile = module_file_name(rec.nModule);
                std::string path = runDir + "/" + rec.sFile;
                bool fChange = previous[i].empty() || (n == 1 && r % 10 == 0);
                if (fChange) {
                    std::string bytes = image_bytes(e, n, r);
                    std::ofstream(path, std::ios::binary) << bytes;
                    sums[i] = sha256_hex(bytes.data(), bytes.size());
                } else if (link(previous[i].c_str(), path.c_str()) != 0) {
                    std::perror(path.c_str());
                    std::exit(1);
                }
                previous[i] = path;
                rec.nSize = 4096;
                rec.nControlSum = 0x1234;
                rec.sSha256 = sums[i];
                rec.fChanged = fChange;
                m.modules.push_back(rec);
            }
            std::ofstream(runDir + "/" + Store_Manifest) << manifest_to_json(m);
        }
        fs::create_directory_symlink(run, dir + "/" + Store_Latest);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string root = argc > 1 ? argv[1] : "";
    int nExchanges = argc > 2 ? std::atoi(argv[2]) : 100;
    int nRuns = argc > 3 ? std::atoi(argv[3]) : 365;
    int nModules = argc > 4 ? std::atoi(argv[4]) : 6;
    bool fTemporary = root.empty();
    if (fTemporary) {
        char dir[] = "/tmp/serve-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = dir;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!fs::exists(root + "/exchange-000"))
        build_store(root, nExchanges, nRuns, nModules);
    std::printf("store: %d exchanges x %d runs x %d modules in %s (%.1f s to make)\n", nExchanges,
                nRuns, nModules, root.c_str(), seconds_since(t0));

    auto cache = std::make_shared<CManifestCache>();
    CStore store(root, cache);
    CSite site(store, 26 * 3600);
    auto t1 = std::chrono::steady_clock::now();
    TWebReply cold = site.answer("/", {}, std::time(nullptr));
    double nCold = seconds_since(t1);
    std::vector<double> warm;
    for (int i = 0; i < 5; ++i) {
        auto t = std::chrono::steady_clock::now();
        TWebReply again = site.answer("/", {}, std::time(nullptr));
        warm.push_back(seconds_since(t));
        if (again.nStatus != 200)
            return 1;
    }
    std::sort(warm.begin(), warm.end());
    std::printf("fleet page: %d, %zu bytes; cold (every manifest read) %.3f s; warm (%zu "
                "manifests cached) median of 5 %.3f s, best %.3f s\n",
                cold.nStatus, cold.sBody.size(), nCold, cache->size(), warm[2], warm[0]);
    if (fTemporary)
        fs::remove_all(root);
    return cold.nStatus == 200 ? 0 : 1;
}
