// The fault-injection matrix: every fault the simulated exchange can show,
// against each of tarvex's operations it bears on. Each cell compares
// tarvex's whole output and exit status and the simulator's whole log, and
// checks the files: a failed read leaves the file already there as it was,
// a failed write leaves the module's image as it was. Nothing hangs beyond
// tarvex's own timers; where tarvex waits without a limit by design, the
// test shows that it waits and then ends it with SIGTERM.
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A run longer than this is a hang: tarvex's longest timer is 10 s.
const double nRunLimit = 40;
// Longer than any timer of tarvex: a process still running after it waits
// without a limit.
double beyond_timers() { return tarvex_seconds(10) + 2; }

enum Op { List, Read, Write };

// How the end of a run is timed from the last packet the simulator logged.
enum Timer {
    Timer_None,
    Timer_Listing,               // 5 s after the last listing reply
    Timer_Transfer,              // 10 s after the last reply of a read or a write
    Timer_TransferOnRealSeconds, // the same, on the clock of tarvex itself
};

const char* const sModuleSetup = "num=5,type=2,version=10203,block=100";
const std::string sOk = "BINARYMODE_OK\n";
const std::string sLine5 = "module 05 RQ-1 version 1.02.03 status OK  absent\n";
const std::string sReconnected =
    std::string("Kelmo socket closed!\nReconnecting...\n") + Tarvex_ConnectedText;
const std::string sTerminated = "Terminating process...\n";
const std::string sReadFailed = "Error read config from module 5\n";
const std::string sWriteFailed = "Error write config from module 5\n";
const std::string sCfgSize = "Cfg size = 241\n";

// The file a write sends: a valid 241-byte image other than module 5's own.
Bytes write_file_image() { return make_image(241, Image_LengthIsSize, 9); }

// The packets of each operation, as logged.
std::string list_pkt() { return pkt(hex_list_request()); }
std::string read_pkt(uint32_t offset) { return pkt(hex_read_request(5, offset)); }
std::string start_pkt() { return pkt(hex_write_start(5)); }
std::string block_pkt(uint32_t offset, uint32_t length)
{
    return pkt(hex_write_block(5, write_file_image(), offset, length));
}
std::string end_pkt() { return pkt(hex_write_end(5, 241)); }

// A whole listing, read or write of module 5.
const std::vector<std::string> sWholeList = {list_pkt()};
const std::vector<std::string> sWholeRead = {read_pkt(0), read_pkt(100), read_pkt(200),
                                             read_pkt(241)};
const std::vector<std::string> sWholeWrite = {start_pkt(), block_pkt(0, 150), block_pkt(150, 91),
                                              end_pkt()};

struct Cell {
    const char* sName;
    Op op;
    std::string sModuleFault; // appended to module 5's --module keys
    std::vector<std::string> simArgs;
    std::string sTail; // output after the start text
    int nStatus;
    bool fTerminate; // tarvex waits without a limit: the test ends it
    Timer timer;
    std::vector<std::vector<std::string>> log; // items of each connection
    bool fStored; // the read stored module 5's image; the write reached the module
};

std::ostream& operator<<(std::ostream& os, const Cell& c) { return os << c.sName; }

class Matrix : public ::testing::TestWithParam<Cell>
{
};

TEST_P(Matrix, Cell)
{
    const Cell& c = GetParam();
    // Every run starts beside a file that a read would replace and the file
    // that a write sends.
    TempDir dir;
    const Bytes sentinel(100, 'S');
    write_file(dir.file("read.bin"), sentinel);
    write_file(dir.file("write.bin"), write_file_image());

    std::vector<std::string> simArgs = {"--module", sModuleSetup + c.sModuleFault};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    SimProcess sim(simArgs);
    ASSERT_TRUE(sim.started());
    std::vector<std::string> args = {"-nummod", "5"};
    std::string sStart;
    switch (c.op) {
    case List:
        args.push_back("-l");
        sStart = tarvex_start_text(sim.port());
        break;
    case Read:
        args.insert(args.end(), {"-r", "read.bin"});
        sStart = tarvex_start_text(sim.port(), "read.bin");
        break;
    case Write:
        args.insert(args.end(), {"-w", "write.bin"});
        sStart = tarvex_start_text(sim.port(), "vkd_conf.bin", "write.bin");
        break;
    }
    std::unique_ptr<RealTimers> real;
    if (c.timer == Timer_TransferOnRealSeconds)
        real = std::make_unique<RealTimers>();
    TarvexRun run(sim, args, dir.path());

    // The last packet that the simulator receives: the timers run from its
    // answer.
    std::string sLastPacket;
    for (size_t i = 0; i < c.log.size(); ++i)
        for (const std::string& item : c.log[i])
            if (item.compare(0, 4, "pkt ") == 0)
                sLastPacket = std::to_string(i + 1) + " " + item + "\n";
    if (c.timer != Timer_None || c.fTerminate) {
        ASSERT_TRUE(run.markLog(sLastPacket, nRunLimit)) << sim.log();
    }
    if (c.fTerminate) {
        std::string sBefore = c.sTail.substr(0, c.sTail.size() - sTerminated.size());
        ASSERT_TRUE(run.process().waitForOutput(sStart + sBefore, nRunLimit))
            << run.process().out();
        EXPECT_FALSE(run.process().wait(beyond_timers()))
            << "ended by itself with status " << run.process().result().status;
        run.process().kill(SIGTERM);
    }
    const RunResult& r = run.finish(nRunLimit);

    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(c.nStatus, r.status);
    EXPECT_EQ(sStart + c.sTail, r.out);
    EXPECT_EQ("", r.err); // no sanitizer report, nothing else either
    if (c.timer == Timer_Listing) {
        EXPECT_GE(run.secondsAfterMark(), tarvex_seconds(4.5));
        EXPECT_LE(run.secondsAfterMark(), tarvex_seconds(5) + 10);
    } else if (c.timer != Timer_None) {
        EXPECT_GE(run.secondsAfterMark(), tarvex_seconds(9));
        EXPECT_LE(run.secondsAfterMark(), tarvex_seconds(10) + 10);
    }
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log(c.log), sim.log());

    EXPECT_EQ(c.op == Read && c.fStored ? make_image(241, Image_LengthIsSize, 5) : sentinel,
              read_file(dir.file("read.bin")));
    EXPECT_EQ(write_file_image(), read_file(dir.file("write.bin")));
    EXPECT_EQ((std::vector<std::string>{"read.bin", "write.bin"}), dir_names(dir.path()));
    if (c.op == Write && c.fStored) {
        EXPECT_EQ(write_file_image(), read_file(sim.savedPath(5)));
    } else {
        EXPECT_FALSE(file_exists(sim.savedPath(5))) << "the module's image has changed";
    }
}

const std::string sInvalidPassword = "Invalid password!\n" + sTerminated;

// One cell a line: name, operation, module fault, simulator options, output
// after the start text, status, ended by the test, timer, packets of each
// connection, stored.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Faults, Matrix, ::testing::Values(
    // The server refuses the password: nothing reaches a module.
    Cell{"PasswordRefused_List", List, "", {"--password", "111111"}, sInvalidPassword, 1, false, Timer_None, {{}}, false},
    Cell{"PasswordRefused_Read", Read, "", {"--password", "111111"}, sInvalidPassword, 1, false, Timer_None, {{}}, false},
    Cell{"PasswordRefused_Write", Write, "", {"--password", "111111"}, sInvalidPassword, 1, false, Timer_None, {{}}, false},

    // A module that never answers. The listing and the write wait for their
    // first answer without a limit; the read gives up 10 s after its start.
    Cell{"SilentModule_List", List, ",silent", {}, sOk + sTerminated, 15, true, Timer_None, {sWholeList}, false},
    Cell{"SilentModule_Read", Read, ",silent", {}, sOk + sReadFailed, 255, false, Timer_Transfer, {{read_pkt(0)}}, false},
    Cell{"SilentModule_Write", Write, ",silent", {}, sOk + sTerminated, 15, true, Timer_None, {{start_pkt()}}, false},

    // A module that stops answering in the middle of a transfer (after its
    // second answer), or leaves the end of a write unanswered (after its
    // third). A listing asks one question only: "silent" is its cell. The
    // read keeps tarvex's own clock: 10 s of silence on real seconds.
    Cell{"SilentAfter2_Read", Read, ",silent-after=2", {}, sOk + sReadFailed, 255, false, Timer_TransferOnRealSeconds,
         {{read_pkt(0), read_pkt(100), read_pkt(200)}}, false},
    Cell{"SilentAfter2_Write", Write, ",silent-after=2", {}, sOk + sCfgSize + sWriteFailed, 255, false, Timer_Transfer,
         {{start_pkt(), block_pkt(0, 150), block_pkt(150, 91)}}, false},
    Cell{"SilentAfter3_Write", Write, ",silent-after=3", {}, sOk + sCfgSize + sWriteFailed, 255, false, Timer_Transfer,
         {sWholeWrite}, false},

    // The server drops the connection on a packet, before answering it:
    // tarvex reconnects (5 s after the dropped connection was made) and
    // starts the operation again from its beginning on connection 2.
    Cell{"DropAfter1_List", List, "", {"--drop-after", "1"}, sOk + sReconnected + sOk + sLine5, 0, false, Timer_Listing,
         {sWholeList, sWholeList}, false},
    Cell{"DropAfter2_Read", Read, "", {"--drop-after", "2"}, sOk + sReconnected + sOk + "Handle is start\n", 0, false, Timer_None,
         {{read_pkt(0), read_pkt(100)}, sWholeRead}, true},
    Cell{"DropAfter2_Write", Write, "", {"--drop-after", "2"}, sOk + sCfgSize + sReconnected + sOk + sCfgSize, 0, false, Timer_None,
         {{start_pkt(), block_pkt(0, 150)}, sWholeWrite}, true},

    // Blocks of a read that do not fit: a wrong offset, a repeated block, a
    // data size beyond the packet, a corrupt control sum. Only a read asks
    // for blocks.
    Cell{"WrongOffset_Read", Read, ",wrong-offset=2", {}, sOk + "Error read config\n" + sReadFailed, 255, false, Timer_Transfer,
         {{read_pkt(0), read_pkt(100)}}, false},
    Cell{"DuplicateOffset_Read", Read, ",dup-offset=2", {}, sOk + "Error read config\n" + sReadFailed, 255, false, Timer_Transfer,
         {{read_pkt(0), read_pkt(100)}}, false},
    Cell{"Oversize_Read", Read, ",oversize=2", {}, sOk + "Error read config\n" + sReadFailed, 255, false, Timer_Transfer,
         {{read_pkt(0), read_pkt(100)}}, false},
    Cell{"CorruptSum_Read", Read, ",corrupt-sum", {}, sOk + "Handle is start\nError control sum\n" + sReadFailed, 255, false, Timer_Transfer,
         {sWholeRead}, false},

    // Message 10 from the module, in answer to its first (listing) or second
    // (read, write) message.
    Cell{"Abort_List", List, ",abort=1", {}, sOk, 255, false, Timer_None, {sWholeList}, false},
    Cell{"Abort_Read", Read, ",abort=2", {}, sOk, 255, false, Timer_None, {{read_pkt(0), read_pkt(100)}}, false},
    Cell{"Abort_Write", Write, ",abort=2", {}, sOk + sCfgSize, 255, false, Timer_None, {{start_pkt(), block_pkt(0, 150)}}, false},

    // A length of 201 after the answer to the first packet: a framing error,
    // on which tarvex drops what it holds unparsed and goes on. In a transfer
    // the answers come 300 ms late, so that the next answer never shares a
    // read with the bad length.
    Cell{"BadLength_List", List, "", {"--send-raw-after", "1:c900"}, sOk + sLine5, 0, false, Timer_Listing, {sWholeList}, false},
    Cell{"BadLength_Read", Read, "", {"--send-raw-after", "1:c900", "--delay-ms", "300"}, sOk + "Handle is start\n", 0, false, Timer_None,
         {sWholeRead}, true},
    Cell{"BadLength_Write", Write, "", {"--send-raw-after", "1:c900", "--delay-ms", "300"}, sOk + sCfgSize, 0, false, Timer_None,
         {sWholeWrite}, true},

    // Everything the server sends arrives one byte at a time.
    Cell{"SplitWrites_List", List, "", {"--split-writes"}, sOk + sLine5, 0, false, Timer_Listing, {sWholeList}, false},
    Cell{"SplitWrites_Read", Read, "", {"--split-writes"}, sOk + "Handle is start\n", 0, false, Timer_None, {sWholeRead}, true},
    Cell{"SplitWrites_Write", Write, "", {"--split-writes"}, sOk + sCfgSize, 0, false, Timer_None, {sWholeWrite}, true},

    // Every answer comes 400 ms late.
    Cell{"Delayed_List", List, "", {"--delay-ms", "400"}, sOk + sLine5, 0, false, Timer_Listing, {sWholeList}, false},
    Cell{"Delayed_Read", Read, "", {"--delay-ms", "400"}, sOk + "Handle is start\n", 0, false, Timer_None, {sWholeRead}, true},
    Cell{"Delayed_Write", Write, "", {"--delay-ms", "400"}, sOk + sCfgSize, 0, false, Timer_None, {sWholeWrite}, true},

    // The LF of "BINARYMODE-OK\r\n" comes 50 ms after the CR, when tarvex is
    // already in binary mode: it becomes the low byte of the first packet's
    // length (0x120a for a listing reply, 0x730a for a block of 100, 0x070a
    // for message 9), a framing error that swallows the module's first
    // answer. The listing and the write then wait without a limit.
    Cell{"SplitLf_List", List, "", {"--split-lf"}, sOk + sTerminated, 15, true, Timer_None, {sWholeList}, false},
    Cell{"SplitLf_Read", Read, "", {"--split-lf"}, sOk + sReadFailed, 255, false, Timer_Transfer, {{read_pkt(0)}}, false},
    Cell{"SplitLf_Write", Write, "", {"--split-lf"}, sOk + sTerminated, 15, true, Timer_None, {{start_pkt()}}, false},

    // Text lines from the server before its answer are passed over.
    Cell{"Noise_List", List, "", {"--noise", "3"}, sOk + sLine5, 0, false, Timer_Listing, {sWholeList}, false},
    Cell{"Noise_Read", Read, "", {"--noise", "3"}, sOk + "Handle is start\n", 0, false, Timer_None, {sWholeRead}, true},
    Cell{"Noise_Write", Write, "", {"--noise", "3"}, sOk + sCfgSize, 0, false, Timer_None, {sWholeWrite}, true}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

// The password given on the command line shows nowhere but in the switch
// line that the server receives: not in the output, not in the process's
// argument list while it runs.
TEST(Password, ShownOnlyToTheServer)
{
    // tarvex itself: its 5 s of quiet after the listing leave the time to
    // look at its argument list while it runs.
    RealTimers real;
    const std::string sPassword = "123456";
    SimProcess sim({"--password", sPassword, "--module", sModuleSetup});
    ASSERT_TRUE(sim.started());
    const std::vector<std::string> args = {"-password", sPassword, "-l"};
    TarvexRun run(sim, args, sim.dir());
    ASSERT_TRUE(run.process().waitForOutput(sLine5, nRunLimit)) << run.process().out();
    if (tarvex_wrapped()) {
        // The process is the wrapper's, whose own argument list is not
        // tarvex's to wipe.
        std::cout << "argument list not checked under TARVEX_WRAPPER\n";
    } else {
        std::string cmdline =
            read_text("/proc/" + std::to_string(run.process().pid()) + "/cmdline");
        std::string expected;
        for (const std::string& arg : tarvex_argv(sim.port(), args))
            expected += (arg == sPassword ? std::string(arg.size(), '\0') : arg) + '\0';
        EXPECT_EQ(expected, cmdline);
    }
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "vkd_conf.bin", "vkd_conf.bin", 6) + sOk + sLine5,
              r.out);
    EXPECT_EQ(std::string::npos, r.out.find(sPassword));
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({sWholeList}, sPassword), sim.log());
}

} // namespace
