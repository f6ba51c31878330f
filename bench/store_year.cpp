// What a year of nightly runs costs on disk: one exchange of 64 modules, 365
// runs, one module changed every tenth night (bench_store's history). An
// unchanged image is a hard link to its previous run's, so what a run adds
// is its directory and its manifest.
//
//   store_year DIR [RUNS] [MODULES]    DIR must not exist yet

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "bench_store.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: store_year DIR [RUNS] [MODULES]\n");
        return 2;
    }
    const std::string root = argv[1];
    const int nRuns = argc > 2 ? std::atoi(argv[2]) : 365;
    const int nModules = argc > 3 ? std::atoi(argv[3]) : 64;
    if (fs::exists(root) || nRuns < 1 || nModules < 3) {
        std::fprintf(stderr, "store_year: %s exists, or RUNS < 1 or MODULES < 3\n", root.c_str());
        return 2;
    }
    build_store(root, 1, nRuns, nModules);

    // Disk use counts each inode once, as du does.
    std::set<std::pair<dev_t, ino_t>> seen;
    unsigned long long nBlocksBytes = 0;
    unsigned long long nImageBytes = 0;
    unsigned long long nManifestBytes = 0;
    unsigned long long nNames = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0)
            continue;
        ++nNames;
        if (!seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        nBlocksBytes += static_cast<unsigned long long>(st.st_blocks) * 512;
        if (entry.path().filename() == "manifest.json")
            nManifestBytes += static_cast<unsigned long long>(st.st_size);
        else if (S_ISREG(st.st_mode))
            nImageBytes += static_cast<unsigned long long>(st.st_size);
    }
    std::printf("%d runs of %d modules: %llu names, %zu inodes\n", nRuns, nModules, nNames,
                seen.size());
    std::printf("on disk: %.1f MiB (%.1f KiB a run)\n", nBlocksBytes / 1048576.0,
                nBlocksBytes / 1024.0 / nRuns);
    std::printf("manifests: %.1f MiB; images stored once: %.1f MiB\n", nManifestBytes / 1048576.0,
                nImageBytes / 1048576.0);
    return 0;
}
