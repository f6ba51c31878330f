// tarvexctl metrics: the exposition built from a store's manifests, checked
// line by line on a small store written here, and by promtool on a larger one
// with failures, changes, verification results and names that need escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "fleet.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/metrics.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"

namespace fs = std::filesystem;

namespace {

TModuleRecord module(int nModule, EModuleOutcome outcome, unsigned long nSize = 0,
                     bool fChanged = false, bool fCarriedOver = false)
{
    TModuleRecord r;
    r.nModule = nModule;
    r.sType = "RQ-1";
    r.sVersion = "1.00.00";
    r.sStatus = "OK";
    r.outcome = outcome;
    if (outcome == EModuleOutcome::Ok) {
        r.sFile = module_file_name(nModule);
        r.nSize = nSize;
        r.sSha256 = std::string(64, 'a');
        r.nAttempts = fCarriedOver ? 0 : 1;
    } else {
        r.sReason = "no reply in 15 s";
        r.nAttempts = 3;
    }
    r.fChanged = fChanged;
    r.fCarriedOver = fCarriedOver;
    return r;
}

// A run of exchange `sName` in the store: its directory and manifest (no
// images: the metrics read manifests only), "latest" pointed at it when
// `fLatest`.
void put_run(const std::string& sStore, const std::string& sName, const std::string& sRun,
             const std::string& sStarted, const std::string& sFinished,
             const std::vector<TModuleRecord>& modules, bool fLatest,
             const std::string& sListingError = "")
{
    TManifest m;
    m.sExchange = sName;
    m.sAddress = "127.0.0.1:4000";
    m.sRun = sRun;
    m.sStarted = sStarted;
    m.sFinished = sFinished;
    m.sListingError = sListingError;
    m.modules = modules;
    std::string dir = sStore + "/" + sName;
    fs::create_directories(dir + "/" + sRun);
    std::ofstream(dir + "/" + sRun + "/" + Store_Manifest) << manifest_to_json(m);
    if (fLatest) {
        unlink((dir + "/latest").c_str());
        ASSERT_EQ(symlink(sRun.c_str(), (dir + "/latest").c_str()), 0);
    }
}

// The sample lines of an exposition (its comments left out).
std::string samples(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    std::string kept;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            kept += line + "\n";
    return kept;
}

RunResult run_ctl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {tarvexctl_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 60);
}

// promtool check metrics on `text`: its status and everything it said.
RunResult promtool_check(const TempDir& dir, const std::string& text)
{
    std::string file = dir.file("check.prom");
    std::ofstream(file) << text;
    return run_program({"/bin/sh", "-c", "exec promtool check metrics < \"$1\"", "sh", file}, 60);
}

bool have_promtool()
{
    return run_program({"/bin/sh", "-c", "command -v promtool"}, 30).status == 0;
}

TEST(Metrics, LabelValuesAreEscaped)
{
    const struct {
        const char* sIn;
        const char* sOut;
    } cases[] = {
        {"north", "north"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\store", "C:\\\\store"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\tand ümlaut", "tab\tand ümlaut"},
        // A store's directory name that is not UTF-8 (Prometheus refuses the
        // whole file for one such byte): each bad byte becomes U+FFFD.
        {"bad\xff"
         "byte",
         "bad\xef\xbf\xbd"
         "byte"},
        {"cut \xc3", "cut \xef\xbf\xbd"},
        {"\xc3\xa9\xe2\x82", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x93\x9e four", "\xf0\x9f\x93\x9e four"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(metrics_label_value(c.sIn), c.sOut) << c.sIn;
}

// Two exchanges with runs, one named but never backed up, one whose latest
// manifest is damaged, two whose "latest" names no run: every sample, exactly.
TEST(Metrics, SamplesOfASmallStore)
{
    TempDir dir;
    std::string store = dir.file("store");
    put_run(store, "north", "20261213T020000Z", "2026-12-13T02:00:00Z", "2026-12-13T02:00:40Z",
            {module(1, EModuleOutcome::Ok, 241, true), module(5, EModuleOutcome::Ok, 5000, true)},
            false);
    // Module 1 carried over, 5 silent, 17 new.
    put_run(store, "north", "20261214T020000Z", "2026-12-14T02:00:00Z", "2026-12-14T02:01:30Z",
            {module(1, EModuleOutcome::Ok, 241, false, true), module(5, EModuleOutcome::NoReply),
             module(17, EModuleOutcome::Ok, 38000, true)},
            true);
    const std::string lab = "lab\"1\\x";
    put_run(store, lab, "20261213T020000Z", "2026-12-13T02:00:00Z", "2026-12-13T02:00:40Z",
            {module(63, EModuleOutcome::Ok, 2000, true)}, true);
    TVerifiedRecord verified;
    verified.sWhen = "2026-12-14T03:00:00Z";
    verified.nRuns = 1;
    verified.nImages = 1;
    verified.damaged = {lab + "/20261213T020000Z/module-63.bin: SHA-256 differs"};
    std::string sError;
    ASSERT_TRUE(CStore(store).record_verified(lab, verified, sError)) << sError;
    put_run(store, "east", "20261213T020000Z", "2026-12-13T02:00:00Z", "2026-12-13T02:00:40Z", {},
            true);
    std::ofstream(store + "/east/20261213T020000Z/manifest.json") << "{\"format\": 1";
    // "latest" naming a run that is gone, and "latest" a directory (a copy
    // that kept no links): no latest run can be read.
    put_run(store, "dangling", "20261213T020000Z", "2026-12-13T02:00:00Z", "2026-12-13T02:00:40Z",
            {module(1, EModuleOutcome::Ok, 241, true)}, false);
    ASSERT_EQ(symlink("20261214T020000Z", (store + "/dangling/latest").c_str()), 0);
    put_run(store, "copied", "20261213T020000Z", "2026-12-13T02:00:00Z", "2026-12-13T02:00:40Z",
            {module(1, EModuleOutcome::Ok, 241, true)}, false);
    fs::copy(store + "/copied/20261213T020000Z", store + "/copied/latest");

    std::vector<TExchangeMetrics> exchanges;
    ASSERT_TRUE(read_metrics(CStore(store), {lab, "north", "west", "east", "dangling", "copied"},
                             exchanges, sError))
        << sError;
    std::string text = format_metrics(exchanges, "1.2.3");
    // 2026-12-13T02:00:40Z is 1797127240; 2026-12-14T02:01:30Z is 1797213690;
    // 2026-12-14T03:00:00Z is 1797217200.
    EXPECT_EQ(samples(text),
              "tarvex_build_info{version=\"1.2.3\"} 1\n"
              "tarvex_store_readable{exchange=\"lab\\\"1\\\\x\"} 1\n"
              "tarvex_store_readable{exchange=\"north\"} 1\n"
              "tarvex_store_readable{exchange=\"west\"} 1\n"
              "tarvex_store_readable{exchange=\"east\"} 0\n"
              "tarvex_store_readable{exchange=\"dangling\"} 0\n"
              "tarvex_store_readable{exchange=\"copied\"} 0\n"
              "tarvex_backup_last_run_timestamp_seconds{exchange=\"lab\\\"1\\\\x\"} 1797127240\n"
              "tarvex_backup_last_run_timestamp_seconds{exchange=\"north\"} 1797213690\n"
              "tarvex_backup_last_run_duration_seconds{exchange=\"lab\\\"1\\\\x\"} 40\n"
              "tarvex_backup_last_run_duration_seconds{exchange=\"north\"} 90\n"
              "tarvex_backup_last_run_success{exchange=\"lab\\\"1\\\\x\"} 1\n"
              "tarvex_backup_last_run_success{exchange=\"north\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"lab\\\"1\\\\x\",outcome=\"ok\"} 1\n"
              "tarvex_backup_last_run_modules{exchange=\"lab\\\"1\\\\x\",outcome=\"no_reply\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"lab\\\"1\\\\x\",outcome=\"transfer_"
              "failed\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"lab\\\"1\\\\x\",outcome=\"image_"
              "invalid\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"lab\\\"1\\\\x\",outcome=\"not_stored\"} "
              "0\n"
              "tarvex_backup_last_run_modules{exchange=\"lab\\\"1\\\\x\",outcome=\"not_listed\"} "
              "0\n"
              "tarvex_backup_last_run_modules{exchange=\"north\",outcome=\"ok\"} 2\n"
              "tarvex_backup_last_run_modules{exchange=\"north\",outcome=\"no_reply\"} 1\n"
              "tarvex_backup_last_run_modules{exchange=\"north\",outcome=\"transfer_failed\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"north\",outcome=\"image_invalid\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"north\",outcome=\"not_stored\"} 0\n"
              "tarvex_backup_last_run_modules{exchange=\"north\",outcome=\"not_listed\"} 0\n"
              "tarvex_backup_last_run_changed_modules{exchange=\"lab\\\"1\\\\x\"} 1\n"
              "tarvex_backup_last_run_changed_modules{exchange=\"north\"} 1\n"
              "tarvex_backup_last_run_carried_over_modules{exchange=\"lab\\\"1\\\\x\"} 0\n"
              "tarvex_backup_last_run_carried_over_modules{exchange=\"north\"} 1\n"
              "tarvex_backup_last_run_read_bytes{exchange=\"lab\\\"1\\\\x\"} 2000\n"
              "tarvex_backup_last_run_read_bytes{exchange=\"north\"} 38000\n"
              "tarvex_backup_last_success_timestamp_seconds{exchange=\"lab\\\"1\\\\x\"} "
              "1797127240\n"
              "tarvex_backup_last_success_timestamp_seconds{exchange=\"north\"} 1797127240\n"
              "tarvex_backup_last_success_timestamp_seconds{exchange=\"west\"} 0\n"
              "tarvex_backup_oldest_good_image_timestamp_seconds{exchange=\"lab\\\"1\\\\x\"} "
              "1797127240\n"
              "tarvex_backup_oldest_good_image_timestamp_seconds{exchange=\"north\"} 1797127240\n"
              "tarvex_backup_oldest_good_image_timestamp_seconds{exchange=\"west\"} 0\n"
              "tarvex_backup_module_good_image_timestamp_seconds{exchange=\"lab\\\"1\\\\x\","
              "module=\"63\"} 1797127240\n"
              "tarvex_backup_module_good_image_timestamp_seconds{exchange=\"north\",module="
              "\"01\"} 1797213690\n"
              "tarvex_backup_module_good_image_timestamp_seconds{exchange=\"north\",module="
              "\"05\"} 1797127240\n"
              "tarvex_backup_module_good_image_timestamp_seconds{exchange=\"north\",module="
              "\"17\"} 1797213690\n"
              "tarvex_backup_module_last_run_success{exchange=\"lab\\\"1\\\\x\",module=\"63\"} 1\n"
              "tarvex_backup_module_last_run_success{exchange=\"north\",module=\"01\"} 1\n"
              "tarvex_backup_module_last_run_success{exchange=\"north\",module=\"05\"} 0\n"
              "tarvex_backup_module_last_run_success{exchange=\"north\",module=\"17\"} 1\n"
              "tarvex_store_verify_timestamp_seconds{exchange=\"lab\\\"1\\\\x\"} 1797217200\n"
              "tarvex_store_verify_success{exchange=\"lab\\\"1\\\\x\"} 0\n"
              "tarvex_store_verify_damaged_files{exchange=\"lab\\\"1\\\\x\"} 1\n"
              "tarvex_store_damaged_images{exchange=\"lab\\\"1\\\\x\"} 0\n"
              "tarvex_store_damaged_images{exchange=\"north\"} 0\n"
              "tarvex_store_damaged_images{exchange=\"west\"} 0\n"
              "tarvex_store_unreadable_manifests{exchange=\"lab\\\"1\\\\x\"} 0\n"
              "tarvex_store_unreadable_manifests{exchange=\"north\"} 0\n"
              "tarvex_store_unreadable_manifests{exchange=\"west\"} 0\n"
              "tarvex_backup_future_runs{exchange=\"lab\\\"1\\\\x\"} 0\n"
              "tarvex_backup_future_runs{exchange=\"north\"} 0\n"
              "tarvex_backup_future_runs{exchange=\"west\"} 0\n");
    // Every family once, with its help and type before its samples.
    std::istringstream in(text);
    std::string line;
    std::string family;
    size_t nFamilies = 0;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            ++nFamilies;
            ASSERT_TRUE(std::getline(in, line));
            EXPECT_EQ(line, "# TYPE " + family + " gauge");
        } else {
            EXPECT_EQ(line.compare(0, family.size() + 1, family + "{"), 0) << line;
        }
    }
    EXPECT_EQ(nFamilies, 19u);
    // The build's shard, when a run writes the file of one shard.
    EXPECT_EQ(samples(format_metrics({}, "1.2.3", "2/4")),
              "tarvex_build_info{version=\"1.2.3\",shard=\"2/4\"} 1\n");
}

// promtool, the checker of the Prometheus project, finds no error and no
// lint problem in what tarvexctl metrics prints for a store with failures,
// changes, verification results and names that need escapes; and it does
// find them in a broken exposition, so that its silence means something.
TEST(Metrics, PromtoolFindsNothingToSay)
{
    ASSERT_TRUE(have_promtool()) << "promtool not found: scripts/install-deps installs it "
                                    "(Debian package prometheus)";
    TempDir dir;
    std::string store = dir.file("store");
    const std::string names[] = {"north", "south", "lab \"b\\ack\"", "two\nlines",
                                 "not\xff"
                                 "utf-8"};
    for (const std::string& name : names) {
        put_run(
            store, name, "20261213T020000Z", "2026-12-13T02:00:00Z", "2026-12-13T02:00:40Z",
            {module(1, EModuleOutcome::Ok, 241, true), module(5, EModuleOutcome::Ok, 5000, true)},
            false);
        put_run(store, name, "20261214T020000Z", "2026-12-14T02:00:00Z", "2026-12-14T02:01:30Z",
                {module(1, EModuleOutcome::Ok, 241, name == "south"),
                 module(5, name == "south" ? EModuleOutcome::TransferFailed : EModuleOutcome::Ok,
                        5000, false, name == "north"),
                 module(9, EModuleOutcome::NotListed)},
                true);
    }
    // verify checks the runs, finds their images missing (none were
    // written) and records that for the metrics.
    std::time_t tBefore = std::time(nullptr);
    RunResult verify = run_ctl({"verify", "--store", store, "north", "south"});
    std::time_t tAfter = std::time(nullptr);
    EXPECT_EQ(verify.status, 2) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "");
    RunResult metrics = run_ctl({"metrics", "--store", store});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(metrics.err, "");
    std::string sVerifyTime = "tarvex_store_verify_timestamp_seconds{exchange=\"north\"} ";
    size_t at = metrics.out.find(sVerifyTime);
    ASSERT_NE(at, std::string::npos) << metrics.out;
    long long nVerified = std::stoll(metrics.out.substr(at + sVerifyTime.size()));
    EXPECT_GE(nVerified, static_cast<long long>(tBefore));
    EXPECT_LE(nVerified, static_cast<long long>(tAfter));
    // The runs holding newest images are checked: north's run 2 (modules 1
    // and 5), south's run 2 (module 1) and run 1 (1 and 5); each image missing.
    EXPECT_NE(metrics.out.find("tarvex_store_verify_damaged_files{exchange=\"north\"} 2\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("tarvex_store_verify_damaged_files{exchange=\"south\"} 3\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("{exchange=\"lab \\\"b\\\\ack\\\"\"} "), std::string::npos);
    EXPECT_NE(metrics.out.find("{exchange=\"two\\nlines\"} "), std::string::npos);

    const struct {
        const char* sWhat;
        std::string text;
        bool fClean;
    } cases[] = {
        {"tarvexctl metrics", metrics.out, true},
        {"a gauge named as a counter", "# HELP x_total A gauge.\n# TYPE x_total gauge\nx_total 1\n",
         false},
        {"no help", "# TYPE tarvex_x gauge\ntarvex_x 1\n", false},
        {"a raw newline in a label", "# HELP x X.\n# TYPE x gauge\nx{a=\"1\n2\"} 1\n", false},
    };
    for (const auto& c : cases) {
        RunResult check = promtool_check(dir, c.text);
        if (c.fClean) {
            EXPECT_EQ(check.status, 0) << c.sWhat << ": " << check.out << check.err;
            EXPECT_EQ(check.out + check.err, "") << c.sWhat;
        } else {
            EXPECT_NE(check.status, 0) << c.sWhat;
            EXPECT_NE(check.out + check.err, "") << c.sWhat;
        }
    }
}

// The metrics file is built aside under a name anyone who can write its
// directory can guess: a link planted there beforehand is replaced, never
// written through (it could point at a password file or a manifest).
TEST(Metrics, FileIsNeverWrittenThroughALinkAtItsTemporaryName)
{
    CFleet fleet({{"south", {"--module", "num=1,size=241"}, ""}});
    TempDir dir;
    std::string victim = dir.file("victim");
    std::ofstream(victim) << "precious\n";
    std::string prom = dir.file("backup.prom");
    // The shell's pid is tarvexctl's once it execs it.
    std::vector<std::string> argv = {
        "/bin/sh",
        "-c",
        "v=$1; d=$2; shift 2; ln -s \"$v\" \"$d/.backup.prom.tmp-$$\" && exec \"$@\"",
        "sh",
        victim,
        dir.path()};
    for (const std::string& arg : fleet.backup_argv({"--metrics-file", prom}))
        argv.push_back(arg);
    RunResult r = run_program(argv, 150);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(victim), "precious\n");
    EXPECT_EQ(read_text(prom).compare(0, 7, "# HELP "), 0) << read_text(prom);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"backup.prom", "victim"}));
}

// The command's refusals: a store that is not there is said, with status
// 11, and nothing on standard output.
TEST(Metrics, UnreadableStoreIsSaid)
{
    TempDir dir;
    RunResult r = run_ctl({"metrics", "--store", dir.file("missing")});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvexctl: cannot read the store " + dir.file("missing") +
                         ": No such file or directory\n");
}

} // namespace
