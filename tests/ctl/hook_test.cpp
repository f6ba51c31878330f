// backup --hook end to end: a fleet of simulated exchanges, a hook script
// that writes what it was given to files, and the backup's own result
// unchanged by whatever the hook does; then the example hook of dist/ mailing
// a module's diff through a stand-in sendmail.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fleet.h"
#include "storeformat/run_names.h"

namespace {

const char sT1[] = "2026-12-01T10:00:00";
const char sT2[] = "2026-12-13T09:30:00";

std::string module_arg(int nNum, int nSize, const char* sTime = sT1)
{
    return "num=" + std::to_string(nNum) + ",size=" + std::to_string(nSize) + ",time=" + sTime;
}

std::vector<TSimSetup> two_exchanges()
{
    return {
        {"north", {"--module", module_arg(1, 241), "--module", module_arg(5, 5000)}, ""},
        {"south", {"--module", module_arg(2, 1000)}, ""},
    };
}

// An executable script in `dir`.
std::string write_script(const TempDir& dir, const std::string& sName, const std::string& text)
{
    std::string path = dir.file(sName);
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
}

// The hook of the table: its standard input and environment into files
// named after the exchange, a line on each output, then `sEnd`.
std::string recording_hook(const TempDir& dir, const std::string& sEnd)
{
    return write_script(dir, "hook",
                        "#!/bin/sh\n"
                        "out=" +
                            dir.path() +
                            "\n"
                            "cat > \"$out/$TARVEX_EXCHANGE.json\"\n"
                            "printf '%s\\n' \"exchange=$TARVEX_EXCHANGE\" \"run=$TARVEX_RUN\" "
                            "\"event=$TARVEX_EVENT\" \"store=$TARVEX_STORE\" \"argc=$#\" "
                            "\"arg1=$1\" \"arg2=$2\" "
                            "> \"$out/$TARVEX_EXCHANGE.env\"\n"
                            "echo \"to stdout\"\n"
                            "echo \"to stderr\" >&2\n" +
                            sEnd + "\n");
}

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A process that has ended: gone, or a zombie its new parent has not reaped.
bool process_gone(pid_t pid, double nTimeout)
{
    for (double start = now_seconds(); now_seconds() - start < nTimeout;) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0))
            return true;
        usleep(20000);
    }
    return false;
}

struct THookCase {
    const char* sWhat;
    std::string sEnd;                          // how the hook ends
    bool fSecondRun;                           // a run without hook first: nothing changes then
    bool fDown;                                // an exchange "west" that refuses connections
    int nStatus;                               // the backup's
    std::map<std::string, std::string> events; // exchange -> TARVEX_EVENT; absent: not run
    std::vector<std::string> extraErr;         // standard error besides the hook's lines
};

TEST(BackupHook, RunsAfterEachChangedOrFailedExchangeAndNeverFailsTheBackup)
{
    const THookCase cases[] = {
        {"first run: every module changed",
         "exit 0",
         false,
         false,
         0,
         {{"north", "changed"}, {"south", "changed"}},
         {}},
        {"a failing hook is said, the backup whole",
         "exit 3",
         false,
         false,
         0,
         {{"north", "changed"}, {"south", "changed"}},
         {"tarvexctl: hook for north: failed: exited with status 3",
          "tarvexctl: hook for south: failed: exited with status 3"}},
        {"nothing changed, nothing failed: no hook", "exit 0", true, false, 0, {}, {}},
        {"an exchange that failed", "exit 0", true, true, 8, {{"west", "failed"}}, {}},
        {"a hook killed by a signal",
         "kill -KILL $$",
         true,
         true,
         8,
         {{"west", "failed"}},
         {"tarvexctl: hook for west: failed: killed by signal 9 (Killed)"}},
    };
    for (const THookCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        CFleet fleet(two_exchanges());
        if (c.fSecondRun) {
            RunResult first = fleet.backup({});
            ASSERT_EQ(first.status, 0) << first.err;
        }
        if (c.fDown)
            fleet.add_down("west");
        TempDir hookDir;
        std::string hook = recording_hook(hookDir, c.sEnd);
        RunResult r = fleet.backup({"--json", "--timeout", "2", "--retries", "0", "--hook", hook,
                                    "--hook-arg", "two words", "--hook-arg", "$HOME;`id`"});
        EXPECT_EQ(r.status, c.nStatus) << r.out << r.err;
        nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(summary.is_object()) << r.out;
        std::vector<std::string> expectedErr = c.extraErr;
        for (const nlohmann::json& e : summary["exchanges"]) {
            std::string name = e["exchange"];
            auto event = c.events.find(name);
            std::string envFile = hookDir.file(name + ".env");
            if (event == c.events.end()) {
                EXPECT_FALSE(file_exists(envFile)) << name;
                continue;
            }
            ASSERT_TRUE(file_exists(envFile)) << name;
            // Standard input: the exchange's object of the summary.
            nlohmann::json given =
                nlohmann::json::parse(read_text(hookDir.file(name + ".json")), nullptr, false);
            EXPECT_EQ(given, e) << name;
            std::string run = e["run"].is_string() ? e["run"].get<std::string>() : "";
            EXPECT_FALSE(run.empty()) << name;
            EXPECT_EQ(read_text(envFile), "exchange=" + name + "\nrun=" + run + "\nevent=" +
                                              event->second + "\nstore=" + fleet.store() +
                                              "\nargc=2\narg1=two words\narg2=$HOME;`id`\n");
            expectedErr.push_back("tarvexctl: hook for " + name + ": to stdout");
            expectedErr.push_back("tarvexctl: hook for " + name + ": to stderr");
        }
        // What the hooks said, in whatever order the exchanges ended.
        std::sort(expectedErr.begin(), expectedErr.end());
        EXPECT_EQ(sorted_lines(r.err), expectedErr);
        check_store(fleet.store());
    }
}

// A hook that ignores SIGTERM and leaves a child behind: at its limit its
// process group is told to end, then killed; the backup ends well before
// the default limit would have let it, whole.
TEST(BackupHook, HangingHookIsKilledAtItsLimit)
{
    CFleet fleet({two_exchanges()[1]});
    TempDir hookDir;
    std::string pidFile = hookDir.file("sleeper");
    std::string hook = write_script(hookDir, "hook",
                                    "#!/bin/sh\ntrap '' TERM\nsleep 120 &\necho $! > " + pidFile +
                                        "\nwait\nwait\n");
    RunResult r = fleet.backup({"--hook", hook, "--hook-timeout", "1"}, 100);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarvexctl: hook for south: failed: timed out after 1 s, ended\n");
    EXPECT_LT(r.seconds, 60) << "the hook's limit of 1 s (then 5 s of grace) was not kept";
    std::string pid = read_text(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(std::stoi(pid), 10)) << "the hook's child " << pid << " lives on";
    EXPECT_EQ(latest_manifest(fleet.exchange_dir("south")).count_ok(), 1u);
}

// A hook that ends well but leaves a child holding its standard output (a
// mailer delivering in the background): the hook has succeeded, what it wrote
// before it ended is shown, and the child is left alone rather than waited
// for until the limit and then killed.
TEST(BackupHook, ChildHoldingTheHooksOutputIsNotWaitedFor)
{
    CFleet fleet({two_exchanges()[1]});
    TempDir hookDir;
    std::string pidFile = hookDir.file("sleeper");
    std::string hook =
        write_script(hookDir, "hook",
                     "#!/bin/sh\nsleep 120 &\necho $! > " + pidFile + "\necho queued\nexit 0\n");
    RunResult r = fleet.backup({"--hook", hook, "--hook-timeout", "30"}, 100);
    std::string pid = read_text(pidFile);
    bool fAlive = !pid.empty() && !process_gone(std::stoi(pid), 0);
    if (!pid.empty())
        kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarvexctl: hook for south: queued\n");
    EXPECT_TRUE(fAlive) << "the hook's child " << pid << " was killed";
    EXPECT_EQ(latest_manifest(fleet.exchange_dir("south")).count_ok(), 1u);
}

// SIGTERM to tarvexctl reaches a running hook and what it started.
TEST(BackupHook, SignalToTheBackupEndsItsHook)
{
    CFleet fleet({two_exchanges()[1]});
    TempDir hookDir;
    std::string pidFile = hookDir.file("sleeper");
    std::string hook =
        write_script(hookDir, "hook", "#!/bin/sh\nsleep 120 &\necho $! > " + pidFile + "\nwait\n");
    ProcessHandle run(fleet.backup_argv({"--hook", hook, "--hook-timeout", "300"}));
    ASSERT_TRUE(run.started());
    std::string pid;
    for (double start = now_seconds(); pid.empty() && now_seconds() - start < 60;) {
        pid = read_text(pidFile);
        if (pid.empty() && !run.running())
            break;
        usleep(20000);
    }
    ASSERT_FALSE(pid.empty()) << run.err();
    run.kill(SIGTERM);
    ASSERT_TRUE(run.wait(30)) << "tarvexctl did not end on SIGTERM with its hook running";
    EXPECT_TRUE(process_gone(std::stoi(pid), 10)) << "the hook's child " << pid << " lives on";
    EXPECT_NE(run.err().find("tarvexctl: hook for south: failed: interrupted, ended\n"),
              std::string::npos)
        << run.err();
}

// A hook that cannot be run is said; the backup goes on. Its arguments or
// limit without a hook are refused before any work.
TEST(BackupHook, UnrunnableHookIsSaid)
{
    CFleet fleet({two_exchanges()[1]});
    for (const char* option : {"--hook-arg", "--hook-timeout"}) {
        RunResult refused = fleet.backup({option, "5"});
        EXPECT_EQ(refused.status, 2) << option;
        EXPECT_EQ(refused.err, std::string("tarvexctl: ") + option +
                                   " requires --hook (tarvexctl --help shows the usage)\n");
        EXPECT_FALSE(file_exists(fleet.store())) << option;
    }
    TempDir hookDir;
    std::string hook = hookDir.file("not-executable");
    std::ofstream(hook) << "#!/bin/sh\nexit 0\n";
    RunResult r = fleet.backup({"--hook", hook});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "tarvexctl: hook for south: failed: cannot run " + hook + ": Permission denied\n");
}

// The example hook, run as its manual page says (by python3: it is installed
// without the executable bit): a module changes; the mail that reaches sendmail (a
// stand-in that keeps it) names the recipients, the exchange and the module,
// and holds the diff of the two stored images.
TEST(BackupHook, ExampleMailsTheDiffOfAChangedModule)
{
    CFleet fleet(two_exchanges());
    RunResult first = fleet.backup({});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string run1 = latest_run(fleet.exchange_dir("north"));
    fleet.restart(0, {"--module", module_arg(1, 241), "--module", module_arg(5, 5000, sT2)});

    TempDir bin;
    std::string mailFile = bin.file("mail");
    write_script(bin, "sendmail",
                 "#!/bin/sh\necho \"$*\" > " + mailFile + ".args\ncat > " + mailFile + "\n");
    ASSERT_EQ(symlink(tarvexctl_path(), bin.file("tarvexctl").c_str()), 0);
    std::string path = bin.path() + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin");
    std::vector<std::string> argv = {
        "/usr/bin/env",   "PATH=" + path,
        tarvexctl_path(), "--tarvex",
        tarvex_path(),    "backup",
        "--inventory",    fleet.inventory(),
        "--store",        fleet.store(),
        "--hook",         "python3",
        "--hook-arg",     std::string(TARVEX_SOURCE_DIR) + "/dist/examples/tarvex-mail-diffs",
        "--hook-arg",     "ops@example.net",
        "--hook-arg",     "night@example.net"};
    RunResult r = run_program(argv, 150);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string run2 = latest_run(fleet.exchange_dir("north"));
    ASSERT_NE(run2, run1);
    EXPECT_EQ(read_text(mailFile + ".args"), "-t -oi\n");
    std::string mail = read_text(mailFile);
    std::string headers = mail.substr(0, mail.find("\n\n") + 1);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(headers, "To: ops@example.net, night@example.net\n"
                       "Subject: tarvex backup of north: changed (modules 05)\n"
                       "Auto-Submitted: auto-generated\n"
                       "X-Tarvex-Host: " +
                           std::string(host) +
                           "\n"
                           "Content-Type: text/plain; charset=utf-8\n");
    // The diff as tarvexctl image diff prints it, for the two stored images.
    std::string old = fleet.exchange_dir("north") + "/" + run1 + "/module-05.bin";
    std::string now = fleet.exchange_dir("north") + "/" + run2 + "/module-05.bin";
    RunResult diff = run_program({tarvexctl_path(), "image", "diff", old, now}, 30);
    EXPECT_EQ(diff.status, 1) << diff.out;
    EXPECT_NE(diff.out, "");
    EXPECT_NE(mail.find("Exchange north, run " + run2 + ": changed.\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("module 05: " + run1 + " -> " + run2 + "\n$ tarvexctl image diff " + old +
                        " " + now + "\n" + diff.out),
              std::string::npos)
        << mail;
}

} // namespace
