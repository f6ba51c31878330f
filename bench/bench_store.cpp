/*
 * Fills a directory tree with made-up runs: per exchange one directory a day, holding module
 * images and a manifest, and at the end a link to the last run. Runs are built from oldest to
 * newest because an unchanged image is a hard link to the file of an earlier run, and its digest
 * and control sum are carried along instead of being computed again. Everything follows from the
 * loop indices except the dates, which count from the current time.
 */
#include "bench_store.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "image/image.h"
#include "module.h"
#include "store/store.h"
#include "storeformat/digest.h"
#include "storeformat/manifest.h"
#include "storeformat/run_names.h"

namespace fs = std::filesystem;

namespace {

// A valid image of 4096 bytes, a different one for each exchange, module
// and version (a mirror checks what it fetches), with its control sum.
std::string image_bytes(int nExchange, int nModule, int nVersion, unsigned& nControlSum)
{
    // The cast keeps the low byte of the seed, so different triples can meet: exchange 0, module
    // 0, version 13 and exchange 0, module 1, version 0 both give 13.
    TBytes image = make_module_image(
        4096, static_cast<BYTE>(nExchange * 7 + nModule * 13 + nVersion), TClock{});
    // The seed gives 256 images; the bytes past the header tell the rest apart.
    image[100] = static_cast<uint8_t>(nExchange);
    image[101] = static_cast<uint8_t>(nExchange >> 8);
    image[102] = static_cast<uint8_t>(nModule);
    image[103] = static_cast<uint8_t>(nVersion);
    // Must come after the bytes above are changed, since the sum has to match the final content.
    set_control_sum(image.data(), static_cast<DWORD>(image.size()));
    TImageReport report = inspect_image(image);
    nControlSum = report.head.nControlSum;
    return std::string(image.begin(), image.end());
}

} // namespace

void build_store(const std::string& root, int nExchanges, int nRuns, int nModules)
{
    std::time_t start = std::time(nullptr) - static_cast<std::time_t>(nRuns) * 86400;
    for (int e = 0; e < nExchanges; ++e) {
        char name[32];
        std::snprintf(name, sizeof name, "exchange-%03d", e);
        std::string dir = root + "/" + name;
        // These three carry each module's last path, digest and control sum from run to run. They
        // start afresh for every exchange, so no image is linked across exchanges.
        std::vector<std::string> previous(static_cast<size_t>(nModules));
        std::vector<std::string> sums(static_cast<size_t>(nModules));
        std::vector<unsigned> controls(static_cast<size_t>(nModules));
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
                // The third module fails in runs 36, 73, 110 and so on, counted from 0. Its record
                // has no file, size or sums, and previous[i] stays as it was, so the next run
                // links to the image from before the gap.
                if (n == 2 && r % 37 == 36) {
                    rec.outcome = EModuleOutcome::NoReply;
                    rec.sReason = "no reply within 10 s";
                    m.modules.push_back(rec);
                    continue;
                }
                rec.sFile = module_file_name(rec.nModule);
                std::string path = runDir + "/" + rec.sFile;
                // In run 0 every path is still empty, so each module that replies gets a real
                // file. Later only the second module changes, in runs 10, 20, 30 and so on.
                bool fChange = previous[i].empty() || (n == 1 && r % 10 == 0);
                if (fChange) {
                    // The run number serves as the version, which makes the second module's image
                    // differ from one change to the next.
                    std::string bytes = image_bytes(e, n, r, controls[i]);
                    // The temporary stream is closed at the end of this statement, so the file is
                    // complete before a later run links to it.
                    std::ofstream(path, std::ios::binary) << bytes;
                    sums[i] = sha256_hex(bytes.data(), bytes.size());
                } else if (link(previous[i].c_str(), path.c_str()) != 0) {
                    std::perror(path.c_str());
                    std::exit(1);
                }
                // Also set after a link: the new name refers to the same file, so the next run can
                // link from it just as well.
                previous[i] = path;
                rec.nSize = 4096;
                rec.nControlSum = controls[i];
                rec.sSha256 = sums[i];
                rec.fChanged = fChange;
                m.modules.push_back(rec);
            }
            std::ofstream(runDir + "/" + Store_Manifest) << manifest_to_json(m);
        }
        // After the loop run holds the last run's name. The target is that bare name, relative to
        // the exchange's directory, so the tree can be moved. An existing link makes this call
        // throw, so root should hold no earlier store, and nRuns must be at least 1, since only
        // the run loop creates the directory.
        fs::create_directory_symlink(run, dir + "/" + Store_Latest);
    }
}
