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
#include <string>
#include <vector>

#include "bench_store.h"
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
