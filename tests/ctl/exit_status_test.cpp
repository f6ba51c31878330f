// Every row of tarvexctl's exit-status table, reached through a real command
// line: the status it ends with, and the line that says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/exit_status.h"
#include "fleet.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/run_names.h"

namespace {

struct TStatusCase {
    const char* sName;
    EOutcome outcome;
    int nStatus;
    std::vector<std::string> sim;  // simulator options; empty: no simulator (else @/up.inv
                                   // is an inventory of it, exchange "up")
    std::vector<std::string> args; // "@": the test's directory, "%": the simulator,
                                   // "#": a port that refuses connections
    std::string sSays;             // in standard output or error, after the same replacements
};

std::ostream& operator<<(std::ostream& os, const TStatusCase& c) { return os << c.sName; }

std::string replaced(std::string text, char mark, const std::string& by)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, 1, by);
    return text;
}

// A store whose one exchange, "lab", has a fresh run in which module 17
// failed, after one a second earlier that stored it (whose image file is
// missing: verify finds it so).
void make_incomplete_store(const std::string& sStore)
{
    std::time_t now = std::time(nullptr);
    for (std::time_t when : {now - 1, now}) {
        TManifest manifest;
        manifest.sExchange = "lab";
        manifest.sAddress = "127.0.0.1:10001";
        manifest.sStarted = manifest.sFinished = utc_stamp(when);
        manifest.sRun = run_stamp(when);
        TModuleRecord record;
        record.nModule = 17;
        record.nAttempts = 1;
        if (when == now) {
            record.outcome = EModuleOutcome::NoReply;
            record.sReason = "no reply within 1 s";
        } else {
            record.sFile = module_file_name(17);
            record.nSize = 241;
            record.sSha256 = std::string(64, '0');
        }
        manifest.modules.push_back(record);
        CStore store(sStore);
        CNewRun run(store, "lab");
        std::string sError;
        ASSERT_TRUE(run.begin(sError)) << sError;
        ASSERT_TRUE(run.write_manifest(manifest, manifest.sRun, sError)) << sError;
        ASSERT_TRUE(run.publish(sError)) << sError;
    }
}

// A store whose exchange "lab" has one run with module 17 stored ok: a
// KRT of 241 bytes, configured 2009-03-14T15:26:53.
void make_lab_store(const std::string& sStore)
{
    CStore store(sStore);
    CNewRun run(store, "lab");
    std::string sError;
    ASSERT_TRUE(run.begin(sError)) << sError;
    write_file(run.image_path(17), make_image(241));
    TManifest manifest;
    manifest.sExchange = "lab";
    manifest.sAddress = "127.0.0.1:10001";
    manifest.sStarted = manifest.sFinished = utc_stamp(std::time(nullptr));
    TModuleRecord record;
    record.nModule = 17;
    record.sType = "KRT";
    record.sVersion = "1.00.00";
    record.sConfigTime = "2009-03-14T15:26:53";
    record.sStatus = "OK";
    record.nAttempts = 1;
    ASSERT_TRUE(run.add_image(record, sError)) << sError;
    manifest.modules.push_back(record);
    ASSERT_TRUE(run.write_manifest(manifest, run_stamp(std::time(nullptr)), sError)) << sError;
    ASSERT_TRUE(run.publish(sError)) << sError;
}

class ExitStatus : public ::testing::TestWithParam<TStatusCase>
{
};

TEST_P(ExitStatus, OfARealCommand)
{
    const TStatusCase& c = GetParam();
    ASSERT_EQ(c.nStatus, exit_status(c.outcome));
    TempDir dir;
    write_file(dir.file("ok.bin"), make_image(241));
    write_file(dir.file("other.bin"), make_image(300));
    write_file(dir.file("bad.bin"), {1, 2, 3});
    PortHold down;
    ASSERT_TRUE(down.held());
    std::string port = std::to_string(down.port());
    std::string inventory = "down 127.0.0.1:" + port + " timeout=1\n";
    write_file(dir.file("down.inv"), std::vector<uint8_t>(inventory.begin(), inventory.end()));
    write_file(dir.file("bad.inv"), {'l', 'a', 'b', '\n'});
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0777), 0);
    make_incomplete_store(dir.file("incomplete"));
    // Another backup holds exchange "down" of the store "busy".
    CExchangeLock lock("backup");
    std::string sError;
    ASSERT_EQ(lock.acquire(CStore(dir.file("busy")), "down", 0, sError), ELockResult::Taken)
        << sError;
    std::unique_ptr<SimProcess> sim;
    std::string target;
    if (!c.sim.empty()) {
        sim = std::make_unique<SimProcess>(c.sim);
        target = "127.0.0.1:" + std::to_string(sim->port());
        std::string up = "up " + target + "\n";
        write_file(dir.file("up.inv"), std::vector<uint8_t>(up.begin(), up.end()));
        std::string lab = "lab " + target + "\n";
        write_file(dir.file("sim.inv"), std::vector<uint8_t>(lab.begin(), lab.end()));
    }
    make_lab_store(dir.file("labstore"));
    auto expand = [&](const std::string& text) {
        return replaced(replaced(replaced(text, '@', dir.path()), '%', target), '#', port);
    };

    std::vector<std::string> argv = {tarvexctl_path(), "--tarvex", tarvex_path()};
    for (const std::string& arg : c.args)
        argv.push_back(expand(arg));
    RunResult r = run_program(argv, 60);
    EXPECT_EQ(c.nStatus, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (r.out + r.err).find(expand(c.sSays))) << r.out << r.err;
}

// clang-format off
const TStatusCase sCases[] = {
    {"Ok", EOutcome::Ok, 0, {}, {"image", "check", "@/ok.bin"}, "@/ok.bin: ok\n"},
    {"Differ", EOutcome::Differ, 1, {}, {"image", "diff", "@/ok.bin", "@/other.bin"}, "header size: 241 -> 300\n"},
    {"Usage", EOutcome::Usage, 2, {}, {"bogus"}, "tarvexctl: unknown subcommand or option 'bogus' (tarvexctl --help shows the usage)\n"},
    {"Unreachable", EOutcome::Unreachable, 3, {}, {"--timeout", "0.5", "list", "127.0.0.1:#"}, "tarvexctl: no connection to 127.0.0.1:#: Connection refused"},
    {"TransferFailed", EOutcome::TransferFailed, 4, {"--module", "num=17,abort=2"}, {"restore", "--yes", "--no-verify", "%", "17", "@/ok.bin"}, "tarvexctl: writing module 17 failed: tarvex ended with status 255"},
    {"ImageInvalid", EOutcome::ImageInvalid, 5, {}, {"image", "check", "@/bad.bin"}, "@/bad.bin: file is 3 bytes, shorter than the 41-byte header\n"},
    {"VerifyMismatch", EOutcome::VerifyMismatch, 6, {"--module", "num=17,alter-written=31"}, {"restore", "--yes", "%", "17", "@/ok.bin"}, "tarvexctl: verification failed: module 17 holds other bytes than @/ok.bin from offset 0x00001F (31) on"},
    {"LocalError", EOutcome::LocalError, 7, {}, {"--tarvex", "@/none", "list", "127.0.0.1"}, "tarvexctl: tarvex @/none: No such file or directory\n"},
    {"BackupIncomplete", EOutcome::BackupIncomplete, 8, {}, {"backup", "--inventory", "@/down.inv", "--store", "@/store"}, "down: down: no connection to 127.0.0.1:#: Connection refused; never backed up\n"},
    {"InventoryInvalid", EOutcome::InventoryInvalid, 9, {}, {"backup", "--inventory", "@/bad.inv", "--store", "@/store"}, "tarvexctl: inventory refused: nothing was backed up\n"},
    {"StoreBusy", EOutcome::StoreBusy, 10, {}, {"backup", "--inventory", "@/down.inv", "--store", "@/busy"}, "down: skipped: another backup holds it (pid "},
    {"StoreUnreadable", EOutcome::StoreUnreadable, 11, {}, {"history", "--store", "@/empty", "lab"}, "tarvexctl: no backups of lab in @/empty\n"},
    {"MonitorWarning", EOutcome::MonitorWarning, 1, {}, {"status", "--store", "@/incomplete"}, "BACKUP WARNING - incomplete: lab (of 1 exchange) | exchanges_ok=0;;;0 exchanges_warning=1;;;0"},
    {"MonitorCritical", EOutcome::MonitorCritical, 2, {}, {"status", "--store", "@/empty"}, "BACKUP CRITICAL - no exchange has a backup in @/empty\n"},
    {"MonitorUnknown", EOutcome::MonitorUnknown, 3, {}, {"status", "--store", "@/empty", "--max-age", "soon"}, "BACKUP UNKNOWN - --max-age wants a duration such as 26h, 90m or 2d, not 'soon'\n"},
    {"StoreDamaged", EOutcome::StoreDamaged, 2, {}, {"verify", "--store", "@/incomplete"}, "VERIFY CRITICAL - 1 damaged or missing in 1 exchange, 2 runs, 1 image (0 files, 0 bytes)\nlab/"},
    {"RestoreRefused", EOutcome::RestoreRefused, 12, {"--module", "num=17", "--module", "num=20"}, {"restore", "--yes", "--no-audit", "--store", "@/labstore", "--inventory", "@/sim.inv", "lab"}, "module 17: written and verified (241 bytes of run "},
    {"RestoreFailed", EOutcome::RestoreFailed, 13, {"--module", "num=17,alter-written=31"}, {"restore", "--yes", "--no-audit", "--store", "@/labstore", "--inventory", "@/sim.inv", "lab"}, "module 17: failed at compare: other bytes from offset 0x00001F (31) on (3 bytes differ; read back 241 of 241)\n"},
    {"StoreUnverifiable", EOutcome::StoreUnverifiable, 3, {}, {"verify", "--store", "@/nothing"}, "VERIFY UNKNOWN - cannot read the store @/nothing: No such file or directory\n"},
    {"MetricsUnwritten", EOutcome::MetricsUnwritten, 16, {"--module", "num=1,size=241"}, {"backup", "--inventory", "@/up.inv", "--store", "@/store", "--metrics-file", "@/none/backup.prom"}, "tarvexctl: cannot write the metrics file @/none/.backup.prom.tmp-"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ctl, ExitStatus, ::testing::ValuesIn(sCases),
                         [](const auto& info) { return std::string(info.param.sName); });

// An inventory refused is the one status of the table's case for backup
// wherever an inventory is read, and UNKNOWN for status, a monitoring
// plugin; each says why.
TEST(ExitStatus, AnInventoryRefusedEndsEveryCommandThatReadsOne)
{
    TempDir dir;
    make_lab_store(dir.file("store"));
    write_file(dir.file("bad.inv"), {'l', 'a', 'b', '\n'});
    const std::string bad = dir.file("bad.inv");
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"metrics", "--store", dir.file("store"), "--inventory", bad}, 9},
        {{"serve", "--store", dir.file("store"), "--listen", "127.0.0.1:0", "--inventory", bad}, 9},
        {{"shards", "--inventory", bad, "2"}, 9},
        {{"status", "--store", dir.file("store"), "--inventory", bad}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.front());
        std::vector<std::string> argv = {tarvexctl_path()};
        argv.insert(argv.end(), c.first.begin(), c.first.end());
        RunResult r = run_program(argv, 60);
        EXPECT_EQ(r.status, c.second) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(bad + ":1:"), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("inventory refused"), std::string::npos) << r.out << r.err;
    }
}

// A NAME operand that no backup could have made (a path, a dot
// directory) is refused before the store is looked at, whatever lies at
// the path it would lead to: here a store whose exchange "lab" is next to
// the one named. status says so as a monitoring plugin does.
TEST(ExitStatus, NamesThatAreNoExchangeAreRefused)
{
    TempDir dir;
    make_lab_store(dir.file("store/lab"));
    make_lab_store(dir.file("store"));
    const std::string rule = " is not an exchange name (letters, digits, '-', '_', '.'; not "
                             "starting with '.' or '-')";
    for (const std::string name : {"../store/lab", "lab/lab", "..", ".", "", "lab\nx"}) {
        const std::vector<std::vector<std::string>> commands = {
            {"metrics", "--store", dir.file("store"), "lab", name},
            {"verify", "--store", dir.file("store"), name},
            {"history", "--store", dir.file("store"), name},
            {"retire", "--store", dir.file("store"), name, "17"},
            {"status", "--store", dir.file("store"), "lab", name},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args.front() + " '" + name + "'");
            std::vector<std::string> argv = {tarvexctl_path()};
            argv.insert(argv.end(), args.begin(), args.end());
            RunResult r = run_program(argv, 60);
            if (args.front() == "status") {
                EXPECT_EQ(r.status, 3);
                EXPECT_EQ(r.out, "BACKUP UNKNOWN - '" + name + "'" + rule + "\n");
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "tarvexctl: '" + name + "'" + rule + "\n");
            }
        }
    }
    // Nothing was written: no record of a verification, no retirement, no
    // lock file beside the exchange's own.
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.path().filename().string()[0] != '2' &&
            entry.path().parent_path().filename().string()[0] != '2')
            made.push_back(entry.path().string().substr(dir.path().size()));
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"/store", "/store/lab", "/store/lab/lab",
                                              "/store/lab/lab/latest", "/store/lab/latest"}));
}

// The subcommand a case's arguments run ("image check"), "" for none.
std::string command_of(const std::vector<std::string>& args)
{
    size_t i = 0;
    while (i < args.size() && args[i].rfind("--", 0) == 0)
        i += 2; // the program's own options each take a value
    if (i + 1 < args.size() && args[i] == "image")
        return "image " + args[i + 1];
    std::vector<std::string> commands = exit_status_commands();
    if (i < args.size() && std::find(commands.begin(), commands.end(), args[i]) != commands.end())
        return args[i];
    return "";
}

// The cases above are the table: one for each outcome (the last of the
// enumeration is RestoreFailed), none twice; and the help of the subcommand
// of each case lists the status it ends with.
TEST(ExitStatusTable, EveryOutcomeHasItsCase)
{
    std::set<EOutcome> outcomes;
    for (const TStatusCase& c : sCases) {
        outcomes.insert(c.outcome);
        std::vector<int> listed = exit_statuses_of(command_of(c.args));
        EXPECT_NE(std::find(listed.begin(), listed.end(), c.nStatus), listed.end())
            << c.sName << ": " << exit_status_table(command_of(c.args));
    }
    for (int n = 0; n <= static_cast<int>(EOutcome::RestoreFailed); ++n)
        EXPECT_EQ(outcomes.count(static_cast<EOutcome>(n)), 1u) << n;
    EXPECT_EQ(outcomes.size(), sizeof sCases / sizeof sCases[0]);
}

} // namespace
