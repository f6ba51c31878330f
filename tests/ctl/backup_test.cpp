// tarvexctl backup, history and status end to end: a fleet of simulated
// exchanges, the program run as an operator runs it, and the store checked
// file by file after every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fleet.h"
#include "image/image.h"
#include "module.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/run_names.h"

namespace {

const char sT1[] = "2026-12-01T10:00:00";
const char sT2[] = "2026-12-13T09:30:00";

std::string module_arg(int nNum, int nSize, const char* sTime = nullptr,
                       const std::string& extra = "")
{
    std::string text = "num=" + std::to_string(nNum) + ",size=" + std::to_string(nSize);
    if (sTime != nullptr)
        text += std::string(",time=") + sTime;
    return text + extra;
}

// The image a simulated module serves.
std::vector<uint8_t> sim_image(int nNum, int nSize, const char* sTime = nullptr)
{
    TClock clock{};
    if (sTime != nullptr) {
        EXPECT_TRUE(parse_clock(sTime, clock));
    }
    return make_module_image(static_cast<DWORD>(nSize), static_cast<BYTE>(nNum), clock);
}

ino_t inode(const std::string& path)
{
    struct stat info {
    };
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The summary with its times and run names replaced, for a whole comparison.
std::string normalised(const std::string& text)
{
    std::string result = std::regex_replace(text, std::regex(" +[0-9]+\\.[0-9]s"), "  T");
    return std::regex_replace(result, std::regex("20[0-9-]{6,8}T[0-9:]{6,8}Z(\\.[0-9]+)?"), "RUN");
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

RunResult run_ctl(const std::vector<std::string>& args, double nTimeout = 60)
{
    std::vector<std::string> argv = {tarvexctl_path(), "--tarvex", tarvex_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, nTimeout);
}

std::vector<TSimSetup> three_exchanges()
{
    return {
        {"north",
         {"--module", module_arg(1, 241), "--module", module_arg(5, 5000, sT1, ",type=2"),
          "--module", module_arg(17, 38000)},
         ""},
        {"south", {"--module", module_arg(2, 1000), "--module", module_arg(3, 300, sT1)}, ""},
        {"lab", {"--module", module_arg(63, 2000)}, "modules=63"},
    };
}

TEST(Backup, ThreeExchangesThenOnlyTheChangedModuleIsNew)
{
    CFleet fleet(three_exchanges());
    RunResult first = fleet.backup({});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(normalised(first.out), "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
                                     "north        3       0        3  T  RUN\n"
                                     "south        2       0        2  T  RUN\n"
                                     "lab          1       0        1  T  RUN\n"
                                     "\n"
                                     "3 exchanges in  T: 3 whole, 0 failed; 6 modules stored (6 "
                                     "changed)\n");
    std::map<std::string, TManifest> runs = check_store(fleet.store());
    ASSERT_EQ(runs.size(), 3u);
    std::string north = fleet.exchange_dir("north");
    std::string run1 = latest_run(north);
    TManifest m1 = latest_manifest(north);
    EXPECT_EQ(record(m1, 5).sType, "RQ-1");
    EXPECT_EQ(record(m1, 5).sConfigTime, sT1);
    EXPECT_EQ(record(m1, 17).sConfigTime, "");
    EXPECT_EQ(read_file(north + "/" + run1 + "/module-05.bin"), sim_image(5, 5000, sT1));
    EXPECT_EQ(read_file(north + "/" + run1 + "/module-17.bin"), sim_image(17, 38000));
    EXPECT_EQ(read_file(fleet.exchange_dir("lab") + "/latest/module-63.bin"), sim_image(63, 2000));

    // Module 5 gets a new configuration (the restarted exchange serves an
    // image with another time stamp).
    fleet.restart(0, {"--module", module_arg(1, 241), "--module",
                      module_arg(5, 5000, sT2, ",type=2"), "--module", module_arg(17, 38000)});
    RunResult second = fleet.backup({"--json"});
    EXPECT_EQ(second.status, 0) << second.err;
    nlohmann::json summary = nlohmann::json::parse(second.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << second.out;
    EXPECT_EQ(summary["whole"], true);
    ASSERT_EQ(summary["exchanges"].size(), 3u);
    const int changed[] = {1, 0, 0};
    for (size_t i = 0; i < 3; ++i) {
        const nlohmann::json& e = summary["exchanges"][i];
        EXPECT_EQ(e["exchange"], three_exchanges()[i].sName);
        EXPECT_EQ(e["changed"], changed[i]) << e;
        EXPECT_EQ(e["failed"], 0) << e;
        EXPECT_EQ(e["published"], true) << e;
        EXPECT_TRUE(e["failures"].empty()) << e;
    }
    runs = check_store(fleet.store());
    ASSERT_EQ(runs.size(), 6u);
    std::string run2 = latest_run(north);
    ASSERT_NE(run2, run1);
    TManifest m2 = latest_manifest(north);
    EXPECT_EQ(m2.count_changed(), 1u);
    EXPECT_TRUE(record(m2, 5).fChanged);
    EXPECT_EQ(read_file(north + "/" + run2 + "/module-05.bin"), sim_image(5, 5000, sT2));
    EXPECT_NE(inode(north + "/" + run1 + "/module-05.bin"),
              inode(north + "/" + run2 + "/module-05.bin"));
    for (int nModule : {1, 17}) {
        std::string file = "/" + module_file_name(nModule);
        EXPECT_FALSE(record(m2, nModule).fChanged) << nModule;
        EXPECT_EQ(inode(north + "/" + run1 + file), inode(north + "/" + run2 + file)) << nModule;
    }
    for (const char* name : {"south", "lab"}) {
        TManifest m = latest_manifest(fleet.exchange_dir(name));
        EXPECT_EQ(m.count_changed(), 0u) << name;
        EXPECT_EQ(m.count_ok(), m.modules.size()) << name;
    }

    RunResult history = run_ctl({"history", "--store", fleet.store(), "north", "5"});
    EXPECT_EQ(history.status, 0);
    EXPECT_EQ(count_of(history.out, "\n"), 2u) << history.out;
    // Newest first.
    EXPECT_EQ(history.out.substr(0, run2.size()), run2);
    EXPECT_EQ(history.out.substr(history.out.find('\n') + 1, run1.size()), run1);
    EXPECT_NE(history.out.find(run2 + std::string(23 - run2.size(), ' ') +
                               "module 05 RQ-1 1.00.00 configured " + sT2),
              std::string::npos)
        << history.out;
    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.out.substr(0, status.out.find(" | ")),
              "BACKUP OK - 3 exchanges backed up, fresh and whole");
    std::time_t when = 0;
    ASSERT_TRUE(run_time(run2, when));
    RunResult stale = run_ctl({"status", "--store", fleet.store(), "--max-age", "2d", "--now",
                               utc_stamp(when + 3 * 86400)});
    EXPECT_EQ(stale.status, 2) << stale.out;
    EXPECT_EQ(stale.out.substr(0, stale.out.find(" | ")),
              "BACKUP CRITICAL - stale or missing: lab, north, south (of 3 exchanges)");
}

// status names a failing module with why and since when; in a pipe (what a
// monitoring system reads) every line is whole and only the first carries
// performance data, on a terminal the lines are broken to its width with
// the same words.
TEST(Backup, StatusNamesTheFailingModuleAndFitsTheTerminal)
{
    CFleet fleet({{"lab",
                   {"--module", module_arg(1, 241), "--module",
                    module_arg(17, 1200, nullptr, ",corrupt-sum")},
                   ""}});
    ASSERT_EQ(fleet.backup({"--retries", "0"}).status, 8);
    std::string run = latest_run(fleet.exchange_dir("lab"));
    RunResult piped = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(piped.status, 2) << piped.out;
    // The age of the run depends on how long the machine took since.
    EXPECT_EQ(
        std::regex_replace(piped.out.substr(piped.out.find('\n') + 1),
                           std::regex("\\(\\d+s ago\\)"), "(AGE)"),
        "lab: CRITICAL, latest run " + run +
            " (AGE), 1 ok, 1 failed: module 17 has no "
            "good image\n"
            "  module 17: image invalid: the image read failed its check (tarvex: Error control "
            "sum; Error read config from module 17); failing since " +
            run + " (1 run)\n")
        << piped.out;
    ASSERT_LT(piped.out.find(" | "), piped.out.find('\n'));

    TerminalSetup setup;
    setup.fOutputToo = true;
    setup.env = {"TERM=xterm", "NO_COLOR"};
    setup.nColumns = 60;
    setup.nRows = 40;
    TerminalRun shown =
        run_on_terminal_as({tarvexctl_path(), "status", "--store", fleet.store()}, 60, setup);
    EXPECT_EQ(shown.status, 2) << shown.screen;
    std::string screen = std::regex_replace(shown.screen, std::regex("\r\n"), "\n");
    std::istringstream lines(screen);
    size_t nLines = 0;
    for (std::string line; std::getline(lines, line); ++nLines)
        EXPECT_LE(line.size(), 60u) << line;
    EXPECT_GT(nLines, count_of(piped.out, "\n"));
    auto words = [](const std::string& text) {
        std::string aged = std::regex_replace(text, std::regex("\\(\\d+s ago\\)"), "(AGE)");
        return std::regex_replace(aged, std::regex("\\s+"), " ");
    };
    EXPECT_EQ(words(screen), words(piped.out));
}

// On a terminal the run shows its progress on standard error, redrawn in
// place and cleared at the end: the whole, and each exchange's listing (its
// quiet period said) and module k of n; standard output holds the same
// summary as in a pipe (where standard error stays empty: see the first
// test).
TEST(Backup, ProgressShowsOnATerminalOnly)
{
    // A full-size module 1 ms a block late: some two seconds of reading.
    CFleet fleet({{"lab", {"--module", module_arg(1, 381920), "--delay-ms", "1"}, ""}});
    TerminalRun run = run_on_terminal(fleet.backup_argv({}), 120);
    EXPECT_EQ(run.status, 0) << run.out << run.screen;
    const std::string& terminal = run.screen;
    const std::string& summary = run.out;
    for (const char* sShown : {"\r\033[Kbackup: 0 of 1 exchanges done; 0%",
                               "\r\033[K  lab  listing, 0s: it ends 5 s after the last reply",
                               "\r\033[K  lab  module 1 of 1 (01) "})
        EXPECT_NE(terminal.find(sShown), std::string::npos) << sShown << "\n" << terminal;
    // Both lines erased at the end, the last first.
    ASSERT_GE(terminal.size(), 4u);
    EXPECT_EQ(terminal.substr(terminal.rfind('\r')), "\r\033[K\033[1A\033[K") << terminal;
    EXPECT_EQ(summary.find('\033'), std::string::npos) << summary;
    EXPECT_EQ(normalised(summary), "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
                                   "lab          1       0        1  T  RUN\n"
                                   "\n"
                                   "1 exchange in  T: 1 whole, 0 failed; 1 module stored (1 "
                                   "changed)\n");
}

// The summary in colour on a terminal that wants it, and the same bytes
// without colour in a pipe, with NO_COLOR, on a dumb terminal or with
// --color=never; --color=always colours a pipe too. An exchange that is
// down (never backed up) makes it quick.
TEST(Backup, SummaryInColourOnlyOnATerminalThatWantsIt)
{
    CFleet fleet(std::vector<TSimSetup>{});
    fleet.add_down("gone");
    struct TCase {
        const char* sName;
        bool fTerminal;
        std::vector<std::string> env;
        std::vector<std::string> args;
        bool fColour;
    };
    const TCase cases[] = {
        {"terminal", true, {"TERM=xterm-256color", "NO_COLOR"}, {}, true},
        {"NO_COLOR", true, {"TERM=xterm-256color", "NO_COLOR=1"}, {}, false},
        {"dumb terminal", true, {"TERM=dumb", "NO_COLOR"}, {}, false},
        {"--color=never", true, {"TERM=xterm", "NO_COLOR"}, {"--color=never"}, false},
        {"pipe", false, {}, {}, false},
        {"pipe, --color=always", false, {}, {"--color", "always"}, true},
    };
    std::string plain;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sName);
        std::string out;
        if (c.fTerminal) {
            TerminalSetup setup;
            setup.fOutputToo = true;
            setup.env = c.env;
            setup.nColumns = 200;
            setup.nRows = 40;
            TerminalRun run = run_on_terminal_as(fleet.backup_argv(c.args), 60, setup);
            EXPECT_EQ(run.status, 8) << run.screen;
            // The summary after the progress, which ends erased; the
            // terminal's line ends as written.
            out = std::regex_replace(run.screen.substr(run.screen.find("EXCHANGE")),
                                     std::regex("\r\n"), "\n");
        } else {
            RunResult run = fleet.backup(c.args);
            EXPECT_EQ(run.status, 8) << run.out << run.err;
            EXPECT_EQ(run.err, "");
            out = run.out;
        }
        EXPECT_EQ(out.find("\033[31mdown\033[0m") != std::string::npos, c.fColour) << out;
        EXPECT_EQ(out.find('\033') != std::string::npos, c.fColour) << out;
        std::string words = std::regex_replace(normalised(out), std::regex("\033\\[[0-9;]*m"), "");
        if (plain.empty())
            plain = words;
        EXPECT_EQ(words, plain);
    }
    EXPECT_NE(plain.find("\ngone: down: no connection to 127.0.0.1:"), std::string::npos) << plain;
}

TEST(Backup, FailuresAreRecordedAndTheRestIsBackedUp)
{
    CFleet fleet({
        {"good", {"--module", module_arg(1, 241)}, ""},
        {"faulty",
         {"--module", module_arg(1, 241), "--module",
          module_arg(2, 3000, nullptr, ",silent-after=1"), "--module",
          module_arg(3, 3000, nullptr, ",corrupt-sum"), "--module", module_arg(4, 500)},
         "modules=1-4,9"},
    });
    fleet.add_down("gone");
    RunResult run = fleet.backup({"--retries", "1", "--timeout", "8"});
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_EQ(normalised(run.out.substr(0, run.out.find("\n\n") + 2)),
              "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
              "good         1       0        1  T  RUN\n"
              "faulty       2       3        2  T  RUN\n"
              "gone         0     all        0  T  RUN\n\n");
    check_store(fleet.store());
    TManifest faulty = latest_manifest(fleet.exchange_dir("faulty"));
    struct TExpect {
        int nModule;
        EModuleOutcome outcome;
        int nAttempts;
    };
    const TExpect expected[] = {
        {1, EModuleOutcome::Ok, 1},           {2, EModuleOutcome::NoReply, 2},
        {3, EModuleOutcome::ImageInvalid, 2}, {4, EModuleOutcome::Ok, 1},
        {9, EModuleOutcome::NotListed, 0},
    };
    ASSERT_EQ(faulty.modules.size(), 5u);
    for (const TExpect& e : expected) {
        const TModuleRecord& m = record(faulty, e.nModule);
        EXPECT_EQ(m.outcome, e.outcome) << e.nModule << ": " << m.sReason;
        EXPECT_EQ(m.nAttempts, e.nAttempts) << e.nModule;
        EXPECT_EQ(m.sReason.empty(), e.outcome == EModuleOutcome::Ok) << e.nModule;
    }
    EXPECT_EQ(read_file(fleet.exchange_dir("faulty") + "/latest/module-04.bin"), sim_image(4, 500));
    // One line for each exchange; the modules of one that listed, each on a
    // line of its own under it.
    EXPECT_NE(run.out.find("\nfaulty: 3 modules failed, none stored before:\n"
                           "  module 02: no reply after 2 attempts: "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n  module 03: image invalid after 2 attempts: "), std::string::npos);
    EXPECT_NE(run.out.find("\n  module 09: not listed: missing from the listing\n"),
              std::string::npos);
    TManifest gone = latest_manifest(fleet.exchange_dir("gone"));
    EXPECT_TRUE(gone.modules.empty());
    EXPECT_NE(gone.sListingError.find("no connection to 127.0.0.1:"), std::string::npos)
        << gone.sListingError;
    size_t nGone = run.out.find("\ngone: down: no connection to 127.0.0.1:");
    ASSERT_NE(nGone, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(run.out.find(": Connection refused", nGone)),
              ": Connection refused; never backed up\n"
              "\n" +
                  run.out.substr(run.out.rfind("3 exchanges in ")))
        << run.out;
    EXPECT_NE(run.out.find("3 exchanges in "), std::string::npos);
    EXPECT_NE(run.out.find(": 1 whole, 2 failed; 3 modules stored (3 changed), 3 not stored\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(latest_manifest(fleet.exchange_dir("good")).whole());

    // Modules 2, 3 and 9 and the exchange "gone" have never been stored.
    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 2) << status.out;
    EXPECT_EQ(status.out.substr(0, status.out.find(" | ")),
              "BACKUP CRITICAL - stale or missing: faulty, gone (of 3 exchanges)");
}

// The password of an exchange from a systemd credential (LoadCredential=
// in the unit): $CREDENTIALS_DIRECTORY/NAME, as a password file; without
// the directory the inventory is refused, saying which it lacks.
TEST(Backup, PasswordFromASystemdCredential)
{
    CFleet fleet({{"north",
                   {"--module", module_arg(1, 241), "--password", "246810"},
                   "password-cred=north.pw"}});
    std::string creds = fleet.dir().file("credentials");
    ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
    write_file(creds + "/north.pw", {'2', '4', '6', '8', '1', '0', '\n'});
    ASSERT_EQ(chmod((creds + "/north.pw").c_str(), 0400), 0);
    unsetenv("CREDENTIALS_DIRECTORY");
    RunResult refused = fleet.backup({});
    EXPECT_EQ(refused.status, 9) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(":2: credential north.pw: CREDENTIALS_DIRECTORY is not set"),
              std::string::npos)
        << refused.err;
    ScopedEnv env("CREDENTIALS_DIRECTORY", creds);
    RunResult run = fleet.backup({});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(record(latest_manifest(fleet.exchange_dir("north")), 1).outcome, EModuleOutcome::Ok);
}

TEST(Backup, KeepRemovesTheOldestRuns)
{
    CFleet fleet({{"lab", {"--module", module_arg(1, 241)}, ""}});
    std::vector<std::string> runs;
    for (int i = 0; i < 4; ++i) {
        RunResult run = fleet.backup({"--keep", "2"});
        ASSERT_EQ(run.status, 0) << run.err;
        runs.push_back(latest_run(fleet.exchange_dir("lab")));
    }
    check_store(fleet.store());
    // The first run stored the one version of the module's image: it stays.
    EXPECT_EQ(dir_names(fleet.exchange_dir("lab")),
              (std::vector<std::string>{".lock", runs[0], runs[2], runs[3], "latest"}));
    EXPECT_EQ(latest_run(fleet.exchange_dir("lab")), runs[3]);
}

// The listings each exchange of a one-simulator fleet answered, from its
// log: one per backup of that exchange. Keyed by the exchange's number.
std::map<int, int> listings_per_exchange(const std::string& log)
{
    std::map<int, int> count;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(" pkt " + hex_list_request()) != std::string::npos)
            count[std::atoi(line.c_str())] += 1;
    return count;
}

// Shards on several hosts write one store at once. Each exchange is locked
// while it is backed up: a second process of the same shard skips, with a
// line each, the exchanges the first holds, and leaves their staging alone;
// status and verify meanwhile see only published runs, old runs being
// removed included; every exchange is backed up once per round.
TEST(Backup, ShardsWriteOneStoreAtOnce)
{
    // Each answer 2 ms late: with the listing's quiet period an exchange
    // takes several seconds, so the shards' runs overlap.
    CFleet fleet(
        5, {"--delay-ms", "2", "--module", module_arg(1, 38000), "--module", module_arg(2, 241)});
    // Two rounds first: the first run of each exchange stored its images'
    // one version and stays; the second is what --keep 1 removes below.
    for (int nRound = 0; nRound < 2; ++nRound) {
        RunResult first = fleet.backup({"-j", "8"});
        ASSERT_EQ(first.status, 0) << first.out << first.err;
    }
    std::map<std::string, std::string> round1;
    for (const char* x : {"x0", "x1", "x2", "x3", "x4"})
        round1[x] = latest_run(fleet.exchange_dir(x));

    // Each exchange's shard of 3 is fixed by its name (the table of the
    // inventory test): x4 in shard 1, x1 in 2, x0, x2 and x3 in 3.
    const std::vector<std::string> shard3 = {"x0", "x2", "x3"};
    ProcessHandle holder(fleet.backup_argv({"--shard", "3/3", "-j", "8", "--keep", "1"}));
    std::string staging = ".staging-" + std::to_string(holder.pid());
    auto holds_all = [&] {
        for (const std::string& x : shard3)
            if (!exchange_locked(fleet.exchange_dir(x)) ||
                !file_exists(fleet.exchange_dir(x) + "/" + staging))
                return false;
        return true;
    };
    bool fHeld = false;
    for (int i = 0; i < 1200 && !fHeld && holder.running(); ++i) {
        fHeld = holds_all();
        if (!fHeld)
            usleep(50000);
    }
    ASSERT_TRUE(fHeld) << "the first process of shard 3 did not hold its exchanges: "
                       << holder.err();
    // Stopped, it holds them for certain while the second one runs.
    ASSERT_TRUE(holder.kill(SIGSTOP));
    RunResult second = fleet.backup({"--shard", "3-3"});
    ASSERT_TRUE(holder.kill(SIGCONT));
    EXPECT_EQ(second.status, 10) << second.err;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string by = " (pid " + std::to_string(holder.pid()) + " on " + host + ")\n";
    EXPECT_EQ(normalised(second.out), "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
                                      "x0           -       -        -  T  skipped\n"
                                      "x2           -       -        -  T  skipped\n"
                                      "x3           -       -        -  T  skipped\n"
                                      "\n"
                                      "x0: skipped: another backup holds it" +
                                          by + "x2: skipped: another backup holds it" + by +
                                          "x3: skipped: another backup holds it" + by +
                                          "\n"
                                          "3 exchanges in  T: 0 whole, 0 failed, 3 skipped; 0 "
                                          "modules stored (0 changed)\n");
    EXPECT_EQ(second.err, "");
    for (const std::string& x : shard3)
        EXPECT_TRUE(file_exists(fleet.exchange_dir(x) + "/" + staging)) << x;

    std::vector<std::unique_ptr<ProcessHandle>> others;
    for (const char* shard : {"1/3", "2/3"})
        others.push_back(std::make_unique<ProcessHandle>(
            fleet.backup_argv({"--shard", shard, "-j", "8", "--keep", "1"})));
    auto running = [&] {
        bool fAny = holder.running();
        for (auto& p : others)
            fAny = p->running() || fAny;
        return fAny;
    };
    int nChecks = 0;
    double nDeadline = now_seconds() + 240;
    do {
        RunResult status = run_ctl({"status", "--store", fleet.store()});
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        RunResult verify = run_ctl({"verify", "--store", fleet.store()});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        ++nChecks;
    } while (running() && now_seconds() < nDeadline && !HasFailure());
    EXPECT_GE(nChecks, 1);
    ASSERT_TRUE(holder.wait(240));
    EXPECT_EQ(holder.result().status, 0) << holder.result().out << holder.result().err;
    for (auto& p : others) {
        ASSERT_TRUE(p->wait(240));
        EXPECT_EQ(p->result().status, 0) << p->result().out << p->result().err;
    }

    // One new run per exchange (the one before removed by --keep 1, the
    // first kept), and each exchange listed once per round: nothing was
    // backed up twice.
    std::map<std::string, TManifest> runs = check_store(fleet.store());
    EXPECT_EQ(runs.size(), 10u);
    for (const auto& r : round1) {
        std::string now = latest_run(fleet.exchange_dir(r.first));
        EXPECT_NE(now, r.second) << r.first;
        EXPECT_EQ(runs.count(r.first + "/" + now), 1u) << r.first;
        EXPECT_EQ(runs.count(r.first + "/" + r.second), 0u) << r.first;
    }
    EXPECT_EQ(listings_per_exchange(fleet.sim(0).log()),
              (std::map<int, int>{{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}));
}

// tarvexctl shards: the assignment that backup --shard follows, as a table
// or JSON, from the names alone (a password file that backup would refuse
// does not matter); a wrong command line or inventory is said plainly.
TEST(Backup, ShardsPrintsTheAssignment)
{
    TempDir dir;
    std::string pw = dir.file("pw");
    write_file(pw, {'5', '3', '7', '2', '6', '4', '\n'});
    ASSERT_EQ(chmod(pw.c_str(), 0644), 0);
    std::string inv = dir.file("inventory");
    {
        std::ofstream out(inv);
        out << "# the fleet\nx0 127.0.0.1:1\nexchange-with-a-long-name 127.0.0.1:2\n"
               "x1 127.0.0.1:3 password-file="
            << pw << "\nx4 127.0.0.1:4\n";
    }
    RunResult table = run_ctl({"shards", "--inventory", inv, "3"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, "EXCHANGE                   SHARD\n"
                         "x0                         3/3\n"
                         "exchange-with-a-long-name  3/3\n"
                         "x1                         2/3\n"
                         "x4                         1/3\n");
    EXPECT_EQ(table.err, "");
    RunResult one = run_ctl({"shards", "--inventory", inv, "--shard", "3-3", "--json"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(nlohmann::json::parse(one.out),
              nlohmann::json::parse(R"({"shards": 3, "exchanges": [{"name": "x0", "shard": 3},
                                       {"name": "exchange-with-a-long-name", "shard": 3}]})"));
    RunResult same = run_ctl({"shards", "--inventory", inv, "--shard", "1/3", "3"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "EXCHANGE                   SHARD\n"
                        "x4                         1/3\n");

    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } refused[] = {
        {{"--shard", "1/3", "4"}, 2, "tarvexctl: --shard 1/3 is not one of 4 shards\n"},
        {{"--shard", "4/3"},
         2,
         "tarvexctl: --shard wants I/N (or I-N) with 1 <= I <= N, not '4/3'\n"},
        {{}, 2, "tarvexctl: shards wants the number of shards N, or --shard I/N\n"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"shards", "--inventory", inv};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = run_ctl(args);
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    RunResult zero = run_ctl({"shards", "--inventory", inv, "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_EQ(zero.out, "");
    RunResult absent = run_ctl({"shards", "--inventory", dir.file("absent"), "2"});
    EXPECT_EQ(absent.status, 9);
    EXPECT_EQ(absent.err, "tarvexctl: " + dir.file("absent") + ": No such file or directory\n");
    {
        std::ofstream out(inv, std::ios::app);
        out << "x4 127.0.0.1:5\n";
    }
    RunResult twice = run_ctl({"shards", "--inventory", inv, "2"});
    EXPECT_EQ(twice.status, 9);
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, "tarvexctl: " + inv +
                             ":6: exchange x4 is listed twice\n"
                             "tarvexctl: inventory refused\n");
}

// An inventory that is no text file is refused at once, by backup and by
// shards alike: read no further than the largest inventory taken, so that
// a device that never ends (/dev/zero) is refused too, not read until
// memory runs out.
TEST(Backup, InventoryThatIsNoTextFileIsRefused)
{
    TempDir dir;
    const std::string big = dir.file("big");
    write_file(big, {'#'});
    ASSERT_EQ(truncate(big.c_str(), 5 << 20), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir.path(), ": a directory, not an inventory"},
        {"/dev/zero", ": larger than 4194304 bytes"},
        {big, ": larger than 4194304 bytes"},
        {dir.file("absent"), ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RunResult shards = run_ctl({"shards", "--inventory", c.first, "2"}, 10);
        EXPECT_EQ(shards.status, 9);
        EXPECT_EQ(shards.out, "");
        EXPECT_EQ(shards.err, "tarvexctl: " + c.first + c.second + "\n");
        RunResult backup =
            run_ctl({"backup", "--inventory", c.first, "--store", dir.file("store")}, 10);
        EXPECT_EQ(backup.status, 9);
        EXPECT_EQ(backup.out, "");
        EXPECT_EQ(backup.err, "tarvexctl: " + c.first + c.second +
                                  "\ntarvexctl: inventory refused: nothing was backed up\n");
    }
    EXPECT_FALSE(file_exists(dir.file("store")));
}

// The lock: a second run reaching an exchange that another holds skips it,
// or waits for it and then backs it up. The first run holds the exchange at
// least through tarvex's own 5-second quiet period of the listing: time for
// the others to meet its lock.
TEST(Backup, SecondRunOnAnExchangeSkipsItOrWaits)
{
    RealTimers real;
    CFleet fleet({{"lab", {"--module", module_arg(1, 241)}, ""}});
    ProcessHandle first(fleet.backup_argv({}));
    std::string lockFile = fleet.exchange_dir("lab") + "/.lock";
    std::string pid = std::to_string(first.pid()) + " ";
    bool fHeld = false;
    for (int i = 0; i < 400 && !fHeld && first.running(); ++i) {
        fHeld =
            exchange_locked(fleet.exchange_dir("lab")) && read_text(lockFile).rfind(pid, 0) == 0;
        if (!fHeld)
            usleep(50000);
    }
    ASSERT_TRUE(fHeld) << first.err();
    RunResult refused = fleet.backup({"--json"});
    EXPECT_EQ(refused.status, 10);
    EXPECT_EQ(refused.err, "");
    nlohmann::json doc = nlohmann::json::parse(refused.out);
    EXPECT_FALSE(doc["whole"].get<bool>());
    ASSERT_EQ(doc["exchanges"].size(), 1u);
    EXPECT_FALSE(doc["exchanges"][0]["published"].get<bool>());
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string by =
        "another backup holds it (pid " + std::to_string(first.pid()) + " on " + host + ")";
    EXPECT_EQ(doc["exchanges"][0]["skipped"], by);
    // retire takes the exchange's lock too.
    RunResult retire = run_ctl({"retire", "--store", fleet.store(), "lab", "1"});
    EXPECT_EQ(retire.status, 10);
    EXPECT_EQ(retire.err, "tarvexctl: lab: nothing retired: " + by + "\n");
    RunResult waited = fleet.backup({"--wait-lock", "100"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    ASSERT_TRUE(first.wait(60));
    EXPECT_EQ(first.result().status, 0);
    EXPECT_EQ(check_store(fleet.store()).size(), 2u);
}

// Whether `process` has `path` open: it waits for that file's lock then.
// False once the process has gone.
bool has_open(ProcessHandle& process, const std::string& path)
{
    const std::string fds = "/proc/" + std::to_string(process.pid()) + "/fd";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fds, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (std::filesystem::read_symlink(it->path(), ec) == path)
            return true;
    return false;
}

// Two processes of one round on one store: the one that reaches an exchange
// after the other has backed it up, whole, since the first began leaves it
// alone, says so and counts it done; each exchange is read once.
TEST(Backup, ExchangeBackedUpByAnotherSinceThisRunBeganIsLeftAlone)
{
    CFleet fleet(2, {"--module", module_arg(1, 241)});
    // x0 is held here, so the first process waits for it before anything.
    auto held = std::make_unique<CExchangeLock>("backup");
    std::string sError;
    ASSERT_EQ(held->acquire(CStore(fleet.store()), "x0", 0, sError), ELockResult::Taken) << sError;
    ProcessHandle first(fleet.backup_argv({"-j", "1", "--wait-lock", "3600"}));
    bool fWaiting = false;
    for (int i = 0; i < 600 && !fWaiting && first.running(); ++i) {
        fWaiting = has_open(first, fleet.exchange_dir("x0") + "/.lock");
        if (!fWaiting)
            usleep(50000);
    }
    ASSERT_TRUE(fWaiting) << first.err();
    // The first process began no later than this second; the second one
    // begins x1 in a later one, and skips x0.
    std::time_t tWaiting = std::time(nullptr);
    while (std::time(nullptr) <= tWaiting)
        usleep(50000);
    RunResult second = fleet.backup({"-j", "1"});
    EXPECT_EQ(second.status, 10) << second.out << second.err;
    std::string run = latest_run(fleet.exchange_dir("x1"));
    held.reset();
    ASSERT_TRUE(first.wait(120));
    EXPECT_EQ(first.result().status, 0) << first.result().out << first.result().err;
    EXPECT_EQ(normalised(first.result().out),
              "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
              "x0           1       0        1  T  RUN\n"
              "x1           -       -        -  T  skipped\n"
              "\n"
              "x1: skipped: another process backed it up after this one began (run RUN)\n"
              "\n"
              "2 exchanges in  T: 1 whole, 0 failed, 1 backed up by another process; 1 module "
              "stored (1 changed)\n");
    EXPECT_EQ(latest_run(fleet.exchange_dir("x1")), run);
    EXPECT_EQ(listings_per_exchange(fleet.sim(0).log()), (std::map<int, int>{{1, 1}, {2, 1}}));
    // A run that began before this one is no reason to skip, nor is one
    // stamped in the future by a clock set wrong.
    RunResult third = fleet.backup({});
    EXPECT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_EQ(listings_per_exchange(fleet.sim(0).log()), (std::map<int, int>{{1, 2}, {2, 2}}));
    RunResult ahead = fleet.backup({"--now", "20991231T000000Z"});
    EXPECT_EQ(ahead.status, 0) << ahead.out << ahead.err;
    RunResult fourth = fleet.backup({});
    EXPECT_EQ(fourth.status, 0) << fourth.out << fourth.err;
    EXPECT_EQ(fourth.out.find("skipped"), std::string::npos) << fourth.out;
    EXPECT_EQ(listings_per_exchange(fleet.sim(0).log()), (std::map<int, int>{{1, 4}, {2, 4}}));
}

// A command waiting for an exchange's lock (--wait-lock) ends at SIGTERM
// as any other wait does, not when its wait runs out.
TEST(Backup, AWaitForALockEndsAtASignal)
{
    CFleet fleet({{"lab", {"--module", module_arg(1, 241)}, ""}});
    ASSERT_EQ(fleet.backup({}).status, 0);
    CExchangeLock held("backup");
    std::string sError;
    ASSERT_EQ(held.acquire(CStore(fleet.store()), "lab", 0, sError), ELockResult::Taken) << sError;
    const std::string lockFile = fleet.exchange_dir("lab") + "/.lock";
    const std::vector<std::vector<std::string>> commands = {
        fleet.backup_argv({"--wait-lock", "3600"}),
        {tarvexctl_path(), "retire", "--store", fleet.store(), "--wait-lock", "3600", "lab", "1"},
        {tarvexctl_path(), "--tarvex", tarvex_path(), "restore", "--store", fleet.store(),
         "--inventory", fleet.inventory(), "--yes", "--no-audit", "--wait-lock", "3600", "lab"},
    };
    for (const auto& argv : commands) {
        SCOPED_TRACE(argv[argv[1] == "--tarvex" ? 3 : 1]);
        ProcessHandle waiting(argv);
        // It waits once it has the lock file open.
        bool fOpen = false;
        for (int i = 0; i < 600 && !fOpen && waiting.running(); ++i) {
            fOpen = has_open(waiting, lockFile);
            if (!fOpen)
                usleep(50000);
        }
        ASSERT_TRUE(fOpen) << waiting.err();
        ASSERT_TRUE(waiting.kill(SIGTERM));
        ASSERT_TRUE(waiting.wait(30)) << "still waiting for the lock after SIGTERM";
        EXPECT_EQ(waiting.result().status, 128 + SIGTERM) << waiting.err();
        EXPECT_NE(waiting.err().find("tarvexctl: interrupted by Terminated\n"), std::string::npos)
            << waiting.err();
    }
}

TEST(Backup, ChangedOnlyReadsOnlyTheModuleWhoseTimeStampChanged)
{
    std::vector<std::string> before = {"--module", module_arg(1, 3000, sT1),
                                       "--module", module_arg(2, 3000, sT1),
                                       "--module", module_arg(3, 3000)};
    CFleet fleet({{"lab", before, ""}});
    RunResult first = fleet.backup({"--changed-only"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string dir = fleet.exchange_dir("lab");
    std::string run1 = latest_run(dir);
    fleet.restart(0, {"--module", module_arg(1, 3000, sT1), "--module", module_arg(2, 3000, sT2),
                      "--module", module_arg(3, 3000)});
    RunResult second = fleet.backup({"--changed-only"});
    ASSERT_EQ(second.status, 0) << second.err;
    std::string log = fleet.sim(0).log();
    EXPECT_EQ(log.find(hex_read_request(1, 0)), std::string::npos) << "module 1 was read";
    EXPECT_NE(log.find(hex_read_request(2, 0)), std::string::npos);
    // A module without a time stamp is always read.
    EXPECT_NE(log.find(hex_read_request(3, 0)), std::string::npos);
    check_store(fleet.store());
    TManifest m = latest_manifest(dir);
    EXPECT_TRUE(m.fChangedOnly);
    EXPECT_TRUE(record(m, 1).fCarriedOver);
    EXPECT_FALSE(record(m, 1).fChanged);
    EXPECT_EQ(record(m, 1).nAttempts, 0);
    EXPECT_TRUE(record(m, 2).fChanged);
    EXPECT_FALSE(record(m, 2).fCarriedOver);
    EXPECT_FALSE(record(m, 3).fChanged);
    EXPECT_FALSE(record(m, 3).fCarriedOver);
    std::string run2 = latest_run(dir);
    EXPECT_EQ(inode(dir + "/" + run1 + "/module-01.bin"),
              inode(dir + "/" + run2 + "/module-01.bin"));
    EXPECT_EQ(read_file(dir + "/" + run2 + "/module-01.bin"), sim_image(1, 3000, sT1));
    EXPECT_EQ(read_file(dir + "/" + run2 + "/module-02.bin"), sim_image(2, 3000, sT2));
}

// SIGKILL at several points of a run: what was published stays as it was,
// and the next run completes and cleans up.
TEST(Backup, KilledRunLeavesEarlierRunsWhole)
{
    // Each answer 1 ms late: the large module takes about two seconds.
    CFleet fleet({{"lab",
                   {"--delay-ms", "1", "--faults-every-connection", "--module", module_arg(1, 241),
                    "--module", module_arg(2, 381920)},
                   ""}});
    RunResult first = fleet.backup({});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string dir = fleet.exchange_dir("lab");
    std::map<std::string, std::string> published = snapshot_store(fleet.store());

    enum EPoint { Listing, Transfer, Publishing };
    for (EPoint point : {Listing, Transfer, Publishing}) {
        SCOPED_TRACE(point);
        size_t nLogBefore = fleet.sim(0).log().size();
        ProcessHandle run(fleet.backup_argv({}));
        std::string staging = dir + "/.staging-" + std::to_string(run.pid());
        bool fReached = false;
        // The point "just before publishing" is made certain: the run is
        // stopped once the last module's read has begun, and killed when
        // that tarvex has stored the image in the staging directory.
        std::string trigger = point == Listing    ? hex_list_request()
                              : point == Transfer ? hex_read_request(2, 185 * 200)
                                                  : hex_read_request(2, 0);
        for (int i = 0; i < 1500 && !fReached && run.running(); ++i) {
            fReached = fleet.sim(0).log().find(trigger, nLogBefore) != std::string::npos;
            if (!fReached)
                usleep(20000);
        }
        ASSERT_TRUE(fReached) << "the run ended before the point";
        if (point == Publishing) {
            run.kill(SIGSTOP);
            bool fStored = false;
            for (int i = 0; i < 1500 && !fStored; ++i) {
                fStored = file_exists(staging + "/module-02.bin");
                if (!fStored)
                    usleep(20000);
            }
            ASSERT_TRUE(fStored);
        }
        run.kill(SIGKILL);
        ASSERT_TRUE(run.wait(10));
        // The system let go of the exchange's lock with its holder.
        EXPECT_FALSE(exchange_locked(dir));
        // The tarvex the killed run started ends once its progress reader has gone.
        ASSERT_TRUE(fleet.wait_quiet(0, 30));
        check_store(fleet.store(), false);
        EXPECT_EQ(snapshot_store(fleet.store()), published);
    }
    std::vector<std::string> names = dir_names(dir);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind(".staging-", 0) == 0; }));
    RunResult last = fleet.backup({});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    // No staging directory is left: the next run cleaned them.
    check_store(fleet.store(), true);
    std::map<std::string, std::string> after = snapshot_store(fleet.store());
    for (const auto& item : published) {
        if (item.first != "lab/latest") {
            EXPECT_EQ(after[item.first], item.second) << item.first;
        }
    }
    EXPECT_NE(after["lab/latest"], published["lab/latest"]);
}

// A file-size limit stands for a full disk: the module that does not fit
// fails with the reason, a manifest that does not fit leaves nothing
// published, and nothing earlier is touched.
TEST(Backup, FullDiskFailsCleanly)
{
    CFleet fleet({{"lab", {"--module", module_arg(1, 241), "--module", module_arg(2, 38000)}, ""}});
    RunResult first = fleet.backup({});
    ASSERT_EQ(first.status, 0) << first.err;
    std::map<std::string, std::string> published = snapshot_store(fleet.store());
    std::string dir = fleet.exchange_dir("lab");
    std::string run1 = latest_run(dir);

    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=20000"};
    for (const std::string& arg : fleet.backup_argv({"--retries", "2"}))
        argv.push_back(arg);
    RunResult small = run_program(argv, 120);
    EXPECT_EQ(small.status, 8) << small.out << small.err;
    check_store(fleet.store());
    std::string run2 = latest_run(dir);
    ASSERT_NE(run2, run1);
    TManifest m = latest_manifest(dir);
    EXPECT_EQ(record(m, 1).outcome, EModuleOutcome::Ok);
    EXPECT_EQ(record(m, 2).outcome, EModuleOutcome::NotStored);
    // A full disk is not asked again.
    EXPECT_EQ(record(m, 2).nAttempts, 1);
    EXPECT_NE(record(m, 2).sReason.find("File too large"), std::string::npos)
        << record(m, 2).sReason;
    EXPECT_EQ(dir_names(dir + "/" + run2),
              (std::vector<std::string>{"manifest.json", "module-01.bin"}));
    for (const auto& item : published)
        if (item.first != "lab/latest") {
            EXPECT_EQ(snapshot_store(fleet.store())[item.first], item.second) << item.first;
        }

    published = snapshot_store(fleet.store());
    argv[1] = "--fsize=100";
    RunResult tiny = run_program(argv, 120);
    EXPECT_EQ(tiny.status, 8) << tiny.out << tiny.err;
    EXPECT_NE(tiny.out.find("lab: not published: cannot write " + dir + "/.staging-"),
              std::string::npos)
        << tiny.out;
    EXPECT_NE(tiny.out.find("/manifest.json: File too large\n"), std::string::npos) << tiny.out;
    EXPECT_EQ(snapshot_store(fleet.store()), published);
    check_store(fleet.store());
}

// SIGTERM while three transfers run: every tarvex ends at once, tarvexctl
// ends by the same signal, the exchange that finished before is published
// and the three cut short leave nothing.
TEST(Backup, TerminatedRunStopsEveryTransferAndPublishesOnlyWhatFinished)
{
    // The largest image, 20 ms an answer: each read would take some 40 s.
    const std::vector<std::string> slow = {"--delay-ms", "20", "--faults-every-connection",
                                           "--module", module_arg(1, 381920)};
    CFleet fleet({{"quick", {"--module", module_arg(1, 241)}, ""},
                  {"slow-a", slow, ""},
                  {"slow-b", slow, ""},
                  {"slow-c", slow, ""}});
    ProcessHandle run(fleet.backup_argv({"-j", "3"}));
    ASSERT_TRUE(run.started());
    for (size_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(fleet.sim(i).waitForLog(hex_read_request(1, 185 * 5), 60)) << i;
    ASSERT_FALSE(latest_run(fleet.exchange_dir("quick")).empty());
    double nSent = now_seconds();
    ASSERT_TRUE(run.kill(SIGTERM));
    ASSERT_TRUE(run.wait(60));
    EXPECT_LT(now_seconds() - nSent, 2.0);
    EXPECT_TRUE(run.result().signaled);
    EXPECT_EQ(run.result().status, 128 + SIGTERM);
    const std::string& err = run.result().err;
    EXPECT_EQ(err.substr(err.rfind("tarvexctl: ")), "tarvexctl: interrupted by Terminated\n");
    // The children were reaped: each exchange saw its connection closed.
    for (size_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(fleet.wait_quiet(i, 2)) << i;
    for (const char* name : {"slow-a", "slow-b", "slow-c"}) {
        EXPECT_NE(run.result().out.find(std::string(name) +
                                        ": not published: interrupted before the exchange was "
                                        "done\n"),
                  std::string::npos)
            << run.result().out;
        // Only the exchange's lock file stays: it is never removed.
        EXPECT_EQ(dir_names(fleet.exchange_dir(name)), std::vector<std::string>{".lock"}) << name;
    }
    std::map<std::string, TManifest> runs = check_store(fleet.store(), true);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs.begin()->second.whole());
    EXPECT_EQ(runs.begin()->first.substr(0, 6), "quick/");
}

// A module that drops every connection after a few blocks: each attempt
// ends with the connection, the retries are counted, and the backup ends
// within the bound the manual page states: a listing attempt, then per
// module (retries + 1) attempts, each at most the attempt limit and two
// seconds, and the pauses between them (2 s, doubling).
TEST(Backup, AlwaysDroppingModuleEndsWithinItsBound)
{
    CFleet fleet({{"flaky",
                   {"--drop-after", "5", "--faults-every-connection", "--module",
                    module_arg(1, 20000), "--module", module_arg(2, 241)},
                   ""}});
    const double nLimit = 20;
    RunResult run = fleet.backup({"--retries", "1", "--attempt-limit", "20"});
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    const double nBound = (nLimit + 2) + 2 * (2 * (nLimit + 2) + 2);
    EXPECT_LT(run.seconds, nBound);
    TManifest m = latest_manifest(fleet.exchange_dir("flaky"));
    EXPECT_EQ(record(m, 1).outcome, EModuleOutcome::TransferFailed);
    EXPECT_EQ(record(m, 1).nAttempts, 2);
    const std::string lost =
        "the connection to 127.0.0.1:" + std::to_string(fleet.sim(0).port()) + " was lost";
    EXPECT_EQ(record(m, 1).sReason.substr(0, lost.size()), lost) << record(m, 1).sReason;
    EXPECT_EQ(record(m, 2).outcome, EModuleOutcome::Ok);
    check_store(fleet.store());
    // The listing, two attempts at module 1, one read of module 2.
    EXPECT_EQ(count_of(fleet.sim(0).log(), " open\n"), 4u) << fleet.sim(0).log();
}

TEST(Backup, RefusedInventoryBacksUpNothing)
{
    TempDir dir;
    std::string pw = dir.file("pw");
    write_file(pw, {'5', '3', '7', '2', '6', '4', '\n'});
    ASSERT_EQ(chmod(pw.c_str(), 0644), 0);
    std::string inv = dir.file("inventory");
    {
        std::ofstream out(inv);
        out << "a 127.0.0.1:1 colour=red\nb 127.0.0.1:2\nb 127.0.0.1:3\nc 127.0.0.1:4 "
               "password-file="
            << pw << "\n";
    }
    RunResult run = run_ctl({"backup", "--inventory", inv, "--store", dir.file("store")});
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tarvexctl: " + inv +
                  ":1: unknown option \"colour\" (known: password-file, password-cred, modules, "
                  "timeout)\n"
                  "tarvexctl: " +
                  inv +
                  ":3: exchange b is listed twice\n"
                  "tarvexctl: " +
                  inv + ":4: password file " + pw +
                  " is readable by others (mode 0644); refusing it: make it private with chmod "
                  "600 " +
                  pw +
                  "\n"
                  "tarvexctl: inventory refused: nothing was backed up\n");
    EXPECT_FALSE(file_exists(dir.file("store")));

    RunResult unknown = run_ctl({"status", "--store", dir.file("inventory")});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out, "BACKUP UNKNOWN - cannot read the store " + inv + ": Not a directory\n");
    RunResult misused = run_ctl({"status", "--max-age"});
    EXPECT_EQ(misused.status, 3);
    EXPECT_EQ(misused.out, "BACKUP UNKNOWN - --max-age: 1 required DURATION missing\n");
    RunResult history = run_ctl({"history", "--store", dir.path(), "nobody"});
    EXPECT_EQ(history.status, 11);
    EXPECT_EQ(history.err, "tarvexctl: no backups of nobody in " + dir.path() + "\n");
}

} // namespace

namespace {

// One label=value[UOM];warn;crit;min;max of monitoring-plugins performance
// data, as its guidelines define it.
struct TPerf {
    std::string sLabel;
    std::string sValue; // a number or "U"
    std::string sUnit;
    std::string sWarn, sCrit, sMin, sMax;
};

// Parses the performance data after " | "; false for anything the
// guidelines do not allow (labels may be quoted with ', '' for a quote).
bool parse_perfdata(const std::string& text, std::vector<TPerf>& items)
{
    static const std::regex number("-?[0-9]+(\\.[0-9]+)?");
    static const std::regex unit("|s|ms|us|%|B|KB|MB|TB|c");
    size_t at = 0;
    while (at < text.size()) {
        TPerf p;
        if (text[at] == '\'') {
            for (++at; at < text.size(); ++at) {
                if (text[at] == '\'' && at + 1 < text.size() && text[at + 1] == '\'')
                    p.sLabel += text[++at];
                else if (text[at] == '\'')
                    break;
                else
                    p.sLabel += text[at];
            }
            if (at >= text.size() || text[++at] != '=')
                return false;
        } else {
            size_t eq = text.find('=', at);
            if (eq == std::string::npos)
                return false;
            p.sLabel = text.substr(at, eq - at);
            if (p.sLabel.find_first_of(" '") != std::string::npos)
                return false;
            at = eq;
        }
        size_t end = text.find(' ', ++at);
        std::string rest = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::vector<std::string> fields;
        std::stringstream in(rest);
        for (std::string f; std::getline(in, f, ';');)
            fields.push_back(f);
        if (fields.empty() || std::count(rest.begin(), rest.end(), ';') > 4 || p.sLabel.empty())
            return false;
        std::smatch m;
        if (fields[0] == "U") {
            p.sValue = "U";
        } else if (std::regex_match(fields[0], m, std::regex("(-?[0-9]+(\\.[0-9]+)?)(.*)"))) {
            p.sValue = m[1];
            p.sUnit = m[3];
            if (!std::regex_match(p.sUnit, unit))
                return false;
        } else {
            return false;
        }
        fields.resize(5);
        for (size_t i = 1; i < 5; ++i)
            if (!fields[i].empty() && !std::regex_match(fields[i], number))
                return false;
        p.sWarn = fields[1];
        p.sCrit = fields[2];
        p.sMin = fields[3];
        p.sMax = fields[4];
        items.push_back(p);
    }
    return !items.empty();
}

// The performance data of a status's first line, by label.
std::map<std::string, TPerf> perfdata_of(const std::string& out)
{
    std::string first = out.substr(0, out.find('\n'));
    size_t bar = first.find(" | ");
    EXPECT_NE(bar, std::string::npos) << first;
    std::vector<TPerf> items;
    EXPECT_TRUE(parse_perfdata(first.substr(bar + 3), items)) << first;
    std::map<std::string, TPerf> byLabel;
    for (const TPerf& p : items)
        byLabel[p.sLabel] = p;
    return byLabel;
}

size_t count_images(const std::string& sStore)
{
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sStore))
        n += e.path().extension() == ".bin";
    return n;
}

} // namespace

TEST(PerfdataParser, FollowsTheGuidelines)
{
    std::vector<TPerf> items;
    ASSERT_TRUE(parse_perfdata("'a b''c'=1.5s;;10;0 x=U;;;0 y=3;1;2;0;9", items));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].sLabel, "a b'c");
    EXPECT_EQ(items[0].sUnit, "s");
    EXPECT_EQ(items[0].sCrit, "10");
    EXPECT_EQ(items[1].sValue, "U");
    EXPECT_EQ(items[2].sMax, "9");
    for (const char* bad : {"a b=1", "a=1,5", "a=1x", "a=1;;;;;", "=1", "a=1;w"}) {
        items.clear();
        EXPECT_FALSE(parse_perfdata(bad, items)) << bad;
    }
}

// A week-long outage under each keep policy: the night with images stays,
// empty nights are pruned among themselves, and status turns CRITICAL once
// the newest good image is older than --max-age.
TEST(Backup, OutageNeverRemovesTheLastGoodImages)
{
    const std::vector<std::vector<std::string>> policies = {
        {"--keep", "2"}, {"--keep-daily", "2"}, {"--keep", "1", "--keep-weekly", "1"}};
    for (const std::vector<std::string>& policy : policies) {
        SCOPED_TRACE(policy[0]);
        CFleet fleet(
            {{"lab", {"--module", module_arg(1, 241), "--module", module_arg(2, 3000)}, ""}});
        auto night = [&](int nDay) {
            std::vector<std::string> args = {
                "--now",
                "202612" + std::string(nDay < 10 ? "0" : "") + std::to_string(nDay) + "T020000Z",
                "--retries",
                "0",
                "--timeout",
                "2"};
            args.insert(args.end(), policy.begin(), policy.end());
            return fleet.backup(args);
        };
        RunResult good = night(1);
        ASSERT_EQ(good.status, 0) << good.out << good.err;
        fleet.take_down(0);
        RunResult last;
        for (int nDay = 2; nDay <= 5; ++nDay) {
            last = night(nDay);
            EXPECT_EQ(last.status, 8) << last.out;
        }
        check_store(fleet.store());
        EXPECT_EQ(count_images(fleet.store()), 2u);
        std::vector<std::string> names = dir_names(fleet.exchange_dir("lab"));
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[0], ".lock");
        EXPECT_EQ(names[1], "20261201T020000Z");
        EXPECT_EQ(names.back(), "latest");
        EXPECT_EQ(latest_run(fleet.exchange_dir("lab")), "20261205T020000Z");
        // The failed listing counts as failed, in one line that says what is
        // left; the pruned runs are counted.
        EXPECT_NE(normalised(last.out).find("lab          0       2        0  T  RUN\n"),
                  std::string::npos)
            << last.out;
        EXPECT_NE(last.out.find(": Connection refused; 2 modules not stored, newest good images "
                                "from 20261201T020000Z\n"),
                  std::string::npos)
            << last.out;
        EXPECT_EQ(last.out.find("lab: removed old run"), std::string::npos) << last.out;
        EXPECT_NE(last.out.find(" removed (-v names them)\n"), std::string::npos) << last.out;

        RunResult status = run_ctl(
            {"status", "--store", fleet.store(), "--now", "20261205T030000Z", "--max-age", "26h"});
        EXPECT_EQ(status.status, 2) << status.out;
        EXPECT_NE(status.out.find(", 0 ok, 2 failed: newest good image of module 01 is 4d00h old "
                                  "(20261201T020000Z), more than 1d02h\n"),
                  std::string::npos)
            << status.out;
        std::map<std::string, TPerf> perf = perfdata_of(status.out);
        EXPECT_EQ(perf["exchanges_critical"].sValue, "1");
        EXPECT_EQ(perf["modules_failed"].sValue, "2");
        // The run finished a few seconds after 02:00; judged at 03:00 four days on.
        long nAge = std::stol(perf["oldest_good_image_age"].sValue);
        EXPECT_LE(nAge, 4 * 86400 + 3600);
        EXPECT_GT(nAge, 4 * 86400 + 3500);
        EXPECT_EQ(perf["oldest_good_image_age"].sUnit, "s");
        EXPECT_EQ(perf["oldest_good_image_age"].sCrit, std::to_string(26 * 3600));
    }
}

// A module that vanishes from the listing is a failure until retired; a
// retired module that answers again is backed up and no longer retired.
TEST(Backup, VanishedModuleFailsUntilRetiredAndIsBackedUpWhenBack)
{
    std::vector<std::string> both = {"--module", module_arg(1, 241), "--module",
                                     module_arg(2, 900)};
    CFleet fleet({{"lab", both, ""}});
    ASSERT_EQ(fleet.backup({}).status, 0);
    std::string dir = fleet.exchange_dir("lab");
    std::string run1 = latest_run(dir);

    fleet.restart(0, {"--module", module_arg(1, 241)});
    RunResult vanished = fleet.backup({});
    EXPECT_EQ(vanished.status, 8) << vanished.out;
    EXPECT_NE(vanished.out.find("lab: module 02 failed: not listed: missing from the listing, "
                                "last stored in " +
                                run1 + "\n"),
              std::string::npos)
        << vanished.out;
    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 1) << status.out;

    RunResult unknown = run_ctl({"retire", "--store", fleet.store(), "lab", "7"});
    EXPECT_EQ(unknown.status, 11);
    EXPECT_EQ(unknown.err, "tarvexctl: module 7 of lab is in no run of the store: nothing to "
                           "retire\n");
    RunResult retire = run_ctl({"retire", "--store", fleet.store(), "lab", "2"});
    EXPECT_EQ(retire.status, 0) << retire.err;
    EXPECT_EQ(retire.out, "lab: module 2 retired; its newest image stays in run " + run1 + "\n");
    RunResult history = run_ctl({"history", "--store", fleet.store(), "lab"});
    EXPECT_NE(history.out.find("\nmodule 02 retired 20"), std::string::npos) << history.out;

    RunResult quiet = fleet.backup({"--keep", "1"});
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(run_ctl({"status", "--store", fleet.store()}).status, 0);
    // Its last image stays although --keep 1.
    EXPECT_EQ(read_file(dir + "/" + run1 + "/module-02.bin"), sim_image(2, 900));

    fleet.restart(0, both);
    RunResult back = fleet.backup({});
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(record(latest_manifest(dir), 2).outcome, EModuleOutcome::Ok);
    EXPECT_EQ(read_file(dir + "/retired"), std::vector<uint8_t>{});
    check_store(fleet.store());
}

// Two bytes swapped keep the control sum: verify names the file, backup
// never links it (and --changed-only never carries it over) but reads the
// module afresh and says so.
TEST(Backup, SwappedBytesAreFoundByVerifyAndNeverLinked)
{
    CFleet fleet({{"lab", {"--module", module_arg(5, 5000, sT1)}, ""}});
    ASSERT_EQ(fleet.backup({}).status, 0);
    std::string dir = fleet.exchange_dir("lab");
    std::string run1 = latest_run(dir);
    std::string file = dir + "/" + run1 + "/module-05.bin";
    EXPECT_EQ(run_ctl({"verify", "--store", fleet.store()}).status, 0);

    std::vector<uint8_t> bytes = read_file(file);
    size_t at = 41;
    while (at + 1 < bytes.size() && bytes[at] == bytes[at + 1])
        ++at;
    ASSERT_LT(at + 1, bytes.size());
    std::swap(bytes[at], bytes[at + 1]);
    write_file(file, bytes);
    ASSERT_TRUE(inspect_image(bytes).fValid); // the control sum does not see it
    RunResult verify = run_ctl({"verify", "--store", fleet.store()});
    EXPECT_EQ(verify.status, 2) << verify.out;
    EXPECT_NE(verify.out.find("VERIFY CRITICAL - 1 damaged or missing in 1 exchange, 1 run, 1 "
                              "image (1 file, 5000 bytes)\nlab/" +
                              run1 + "/module-05.bin: SHA-256 "),
              std::string::npos)
        << verify.out;

    RunResult again = fleet.backup({"--changed-only"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("lab: module 05: stored image damaged, not linked, read afresh: " +
                             run1 + "/module-05.bin: SHA-256 "),
              std::string::npos)
        << again.out;
    std::string run2 = latest_run(dir);
    TManifest m2 = latest_manifest(dir);
    EXPECT_FALSE(record(m2, 5).fCarriedOver);
    EXPECT_EQ(record(m2, 5).nAttempts, 1);
    EXPECT_NE(record(m2, 5).sPreviousDamage, "");
    EXPECT_NE(inode(file), inode(dir + "/" + run2 + "/module-05.bin"));
    EXPECT_EQ(read_file(dir + "/" + run2 + "/module-05.bin"), sim_image(5, 5000, sT1));
    // The newest image is whole; the damaged one is still found in every run.
    EXPECT_EQ(run_ctl({"verify", "--store", fleet.store()}).status, 0);
    RunResult all = run_ctl({"verify", "--store", fleet.store(), "--all-runs", "--json"});
    EXPECT_EQ(all.status, 2);
    nlohmann::json doc = nlohmann::json::parse(all.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << all.out;
    ASSERT_EQ(doc["damaged"].size(), 1u);
    EXPECT_EQ(doc["files"], 2);
}

// A store at the root of a file system: lost+found, dot directories and a
// dangling link are no exchanges for status or verify.
TEST(Backup, OnlyDirectoriesWithRunsAreExchanges)
{
    CFleet fleet({{"lab", {"--module", module_arg(1, 241)}, ""}});
    ASSERT_EQ(fleet.backup({}).status, 0);
    ASSERT_EQ(mkdir((fleet.store() + "/lost+found").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((fleet.store() + "/.zfs").c_str(), 0700), 0);
    // A dangling link beside them is no reason to call the store unreadable.
    ASSERT_EQ(symlink("nowhere", (fleet.store() + "/old-mount").c_str()), 0);
    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.out.substr(0, status.out.find(" | ")),
              "BACKUP OK - 1 exchange backed up, fresh and whole");
    RunResult verify = run_ctl({"verify", "--store", fleet.store()});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(verify.out.substr(0, 30), "VERIFY OK - 1 exchange, 1 run,");
}

namespace {

// The newest copy of module 5 rots, and tonight the module cannot be read:
// retention keeps the intact older version rather than the damaged one.
TEST(Backup, RetentionNeverRemovesTheLastIntactCopyOfAModule)
{
    CFleet fleet({{"lab", {"--module", module_arg(5, 3000)}, ""}});
    ASSERT_EQ(fleet.backup({}).status, 0);
    std::string dir = fleet.exchange_dir("lab");
    std::string run1 = latest_run(dir);
    fleet.restart(0, {"--module", module_arg(5, 4000)});
    ASSERT_EQ(fleet.backup({}).status, 0);
    std::string run2 = latest_run(dir);
    std::string rotten = dir + "/" + run2 + "/module-05.bin";
    std::vector<uint8_t> bytes = read_file(rotten);
    bytes[100] ^= 0x10;
    write_file(rotten, bytes);
    fleet.restart(0, {"--module", module_arg(5, 4000, nullptr, ",corrupt-sum")});

    // -v: the runs removed are named, not only counted.
    RunResult night = fleet.backup({"--keep", "1", "--retries", "0", "-v"});
    EXPECT_EQ(night.status, 8) << night.out;
    EXPECT_NE(night.out.find("lab: module 05: stored image damaged, not linked, read afresh: " +
                             run2 + "/module-05.bin: control sum stored 0x"),
              std::string::npos)
        << night.out;
    EXPECT_NE(night.out.find("lab: removed old run " + run2 + "\n"), std::string::npos)
        << night.out;
    EXPECT_EQ(read_file(dir + "/" + run1 + "/module-05.bin"), sim_image(5, 3000));
    EXPECT_EQ(read_text(dir + "/" + Store_Damaged).rfind(run2 + " 5 ", 0), 0u);
    RunResult verify = run_ctl({"verify", "--store", fleet.store(), "--all-runs"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 1) << status.out;
    EXPECT_NE(status.out.find("lab: WARNING"), std::string::npos) << status.out;
}

// A clock set four years ahead named a run, then was corrected: that run
// stops retention (said in the summary, the JSON and the metrics), status
// is CRITICAL, and a restore takes the real newest image, not its older one.
TEST(Backup, ARunOfAClockSetAheadStopsRetentionAndIsNeverRestoredFrom)
{
    CFleet fleet({{"lab", {"--module", module_arg(1, 241)}, ""}});
    std::string dir = fleet.exchange_dir("lab");
    ASSERT_EQ(fleet.backup({"--now", "20301214T020000Z"}).status, 0);
    fleet.restart(0, {"--module", module_arg(1, 900)});
    ASSERT_EQ(fleet.backup({}).status, 0);
    std::string real1 = latest_run(dir);
    RunResult night = fleet.backup({"--keep", "1", "--json"});
    EXPECT_EQ(night.status, 0) << night.out;
    std::string real2 = latest_run(dir);
    nlohmann::json summary = nlohmann::json::parse(night.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << night.out;
    EXPECT_EQ(summary["exchanges"][0]["pruned"].size(), 0u);
    EXPECT_NE(summary["exchanges"][0]["retention_stopped"].get<std::string>().find(
                  "run 20301214T020000Z is stamped in the future"),
              std::string::npos)
        << night.out;
    EXPECT_EQ(dir_names(dir),
              (std::vector<std::string>{".lock", real1, real2, "20301214T020000Z", "latest"}));
    RunResult text = fleet.backup({"--keep", "1"});
    EXPECT_NE(text.out.find("lab: retention stopped: run 20301214T020000Z is stamped in the "
                            "future"),
              std::string::npos)
        << text.out;

    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 2) << status.out;
    EXPECT_NE(status.out.find("run 20301214T020000Z is stamped in the future"), std::string::npos)
        << status.out;
    RunResult metrics = run_ctl({"metrics", "--store", fleet.store()});
    EXPECT_NE(metrics.out.find("tarvex_backup_future_runs{exchange=\"lab\"} 1\n"),
              std::string::npos)
        << metrics.out;
    RunResult plan = run_ctl({"restore", "--store", fleet.store(), "--inventory", fleet.inventory(),
                              "--plan", "--json", "lab"});
    nlohmann::json doc = nlohmann::json::parse(plan.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << plan.out << plan.err;
    ASSERT_EQ(doc["modules"].size(), 1u) << plan.out;
    EXPECT_NE(doc["modules"][0]["stored"]["run"], "20301214T020000Z") << plan.out;
    EXPECT_EQ(doc["modules"][0]["stored"]["size"], 900) << plan.out;
}

// Module 17's read fails (it never had a good image), then it drops out of
// the listing: the backup fails as status does, until it is retired. An
// older run whose manifest cannot be read then makes status UNKNOWN.
TEST(Backup, AVanishedModuleWithoutAGoodImageFailsAsStatusSays)
{
    CFleet fleet({{"lab",
                   {"--module", module_arg(1, 241), "--module",
                    module_arg(17, 500, nullptr, ",corrupt-sum")},
                   ""}});
    EXPECT_EQ(fleet.backup({"--retries", "0"}).status, 8);
    std::string dir = fleet.exchange_dir("lab");
    std::string run1 = latest_run(dir);
    fleet.restart(0, {"--module", module_arg(1, 241)});
    std::string metricsFile = fleet.dir().file("backup.prom");
    RunResult gone = fleet.backup({"--metrics-file", metricsFile});
    EXPECT_EQ(gone.status, 8) << gone.out;
    EXPECT_NE(gone.out.find("lab: module 17 failed: not listed: missing from the listing, no good "
                            "image stored\n"),
              std::string::npos)
        << gone.out;
    EXPECT_NE(read_text(metricsFile).find("tarvex_backup_last_run_success{exchange=\"lab\"} 0\n"),
              std::string::npos);
    RunResult status = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(status.status, 2) << status.out;
    EXPECT_NE(status.out.find("module 17 has no good image"), std::string::npos) << status.out;

    ASSERT_EQ(run_ctl({"retire", "--store", fleet.store(), "lab", "17"}).status, 0);
    EXPECT_EQ(fleet.backup({}).status, 0);
    EXPECT_EQ(run_ctl({"status", "--store", fleet.store()}).status, 0);

    ASSERT_EQ(truncate((dir + "/" + run1 + "/manifest.json").c_str(), 10), 0);
    RunResult unreadable = run_ctl({"status", "--store", fleet.store()});
    EXPECT_EQ(unreadable.status, 3) << unreadable.out;
    EXPECT_NE(unreadable.out.find("lab: UNKNOWN, latest run"), std::string::npos) << unreadable.out;
    EXPECT_NE(unreadable.out.find("the manifest of run " + run1 + " cannot be read"),
              std::string::npos)
        << unreadable.out;
}

// Held against the inventory, status and metrics see an exchange that was
// never backed up, and one the inventory no longer names.
TEST(Backup, StatusAndMetricsHoldTheStoreAgainstTheInventory)
{
    CFleet fleet({{"lab", {"--module", module_arg(1, 241)}, ""}});
    ASSERT_EQ(fleet.backup({}).status, 0);
    std::string inventory = fleet.dir().file("next-inventory");
    std::ofstream(inventory) << "new-1 127.0.0.1:10001\n";
    RunResult status = run_ctl({"status", "--store", fleet.store(), "--inventory", inventory});
    EXPECT_EQ(status.status, 2) << status.out;
    EXPECT_NE(status.out.find("\nlab: OK, latest run "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" (not in the inventory: no longer backed up)\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\nnew-1: CRITICAL: never backed up\n"), std::string::npos)
        << status.out;
    RunResult metrics = run_ctl({"metrics", "--store", fleet.store(), "--inventory", inventory});
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_NE(metrics.out.find("tarvex_backup_in_inventory{exchange=\"new-1\"} 1\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("tarvex_backup_in_inventory{exchange=\"lab\"} 0\n"),
              std::string::npos)
        << metrics.out;
    RunResult refused =
        run_ctl({"status", "--store", fleet.store(), "--inventory", fleet.dir().file("none")});
    EXPECT_EQ(refused.status, 3) << refused.out;
}

} // namespace
