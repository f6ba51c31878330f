// tarvex as a whole process: start-up, connection, signals, reconnection and
// daemon mode, against the simulated exchange. Whole transcripts throughout.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// A run longer than tarvex's own timers allow is a hang.
const double nRunLimit = 60;

std::string summary(int port, const std::string& password = "*******")
{
    return "Kelmo ip address:127.0.0.1\nPassword:" + password +
           "\nReadfile:vkd_conf.bin\nWritefile:vkd_conf.bin\nKelmo port:" + std::to_string(port) +
           "\n";
}

const std::string sConnected = Tarvex_ConnectedText;

const std::string sHelp = "\nNAME\n"
                          "\ttarvex - loader and writer configuration manager ATS Q-417 "
                          "version=58294\n\nSYNOPSIS\n"
                          "\ttarvex -kelmoip X.X.X.X [-kelmoport N] [-nummod M]\n"
                          "\t[-password pppppp] [-d]\n\n"
                          "\tX.X.X.X - kelmo IP address. X = 0..255\n"
                          "\tN - kelmo TCP port. N = 0..65535 (default N = 10001)\n"
                          "\tpppppp - password for ATS binary mode. p = 0..9 (default pppppp = "
                          "537264)\n"
                          "\tM - number module\n\nEXAMPLES\n\tUsing in daemon mode:\n"
                          "\t$ ./tarvex -kelmoip localhost -d\n";

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

class RefusedCommandLine : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedCommandLine, PrintsAndExits1)
{
    std::vector<std::string> argv = {tarvex_path()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult r = run_program(argv, nRunLimit);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(GetParam().out, r.out);
    EXPECT_EQ("", r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Args, RefusedCommandLine,
    ::testing::Values(
        RefusedCase{"NoArguments", {}, "No kelmo ip address!\n" + sHelp},
        RefusedCase{"Help", {"-h"}, sHelp},
        RefusedCase{
            "RefusedAddress", {"-kelmoip", "10.0.0.256"}, "Kelmo ip address error!\n" + sHelp},
        // A refused command line never detaches.
        RefusedCase{"DaemonWithoutAddress", {"-d"}, "No kelmo ip address!\n" + sHelp}),
    [](const auto& info) { return info.param.name; });

// On real seconds: the listing's quiet period is 50 ticks of 100 ms.
TEST(Driver, ListsModulesAndEndsFiveSecondsAfterTheLastReply)
{
    RealTimers real;
    SimProcess sim({"--module", "num=5,type=2,version=10203,time=2009-03-14T15:26:53"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_program(tarvex_argv(sim.port(), {"-password", "537264"}), nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "vkd_conf.bin", "vkd_conf.bin", 6) +
                  "BINARYMODE_OK\n"
                  "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]\n",
              r.out);
    EXPECT_GE(r.seconds, 4.5);
    EXPECT_LT(r.seconds, 15);
    ASSERT_TRUE(sim.stop()); // the log is complete once the simulator has ended
    EXPECT_EQ("1 open\n1 text BINARYMODE-537264\n1 pkt ff000000040000ffffffffffffffff\n1 close\n",
              sim.log());
}

TEST(Driver, RefusedPasswordEndsWithStatus1)
{
    SimProcess sim({"--password", "111111", "--module", "num=5"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_program(tarvex_argv(sim.port(), {"-password", "222222"}), nRunLimit);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "vkd_conf.bin", "vkd_conf.bin", 6) +
                  "Invalid password!\nTerminating process...\n",
              r.out);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ("1 open\n1 text BINARYMODE-222222\n1 close\n", sim.log());
}

struct SignalCase {
    const char* name;
    int signo;
    int status;
};

class Signals : public ::testing::TestWithParam<SignalCase>
{
};

// A listing that nobody answers waits without a limit; a signal ends it.
TEST_P(Signals, TerminateWithTheSignalNumber)
{
    SimProcess sim({"--module", "num=5,silent"});
    ASSERT_TRUE(sim.started());
    ProcessHandle p(tarvex_argv(sim.port()));
    ASSERT_TRUE(p.waitForOutput("BINARYMODE_OK\n", nRunLimit));
    ASSERT_TRUE(sim.waitForLog("1 pkt ", nRunLimit));
    p.kill(GetParam().signo);
    ASSERT_TRUE(p.wait(nRunLimit));
    EXPECT_FALSE(p.result().signaled);
    EXPECT_EQ(GetParam().status, p.result().status);
    EXPECT_EQ(tarvex_start_text(sim.port()) + "BINARYMODE_OK\nTerminating process...\n",
              p.result().out);
    ASSERT_TRUE(sim.waitForLog("1 close\n", nRunLimit)); // the socket was closed
}

INSTANTIATE_TEST_SUITE_P(Termination, Signals,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 2},
                                           SignalCase{"Terminate", SIGTERM, 15}),
                         [](const auto& info) { return info.param.name; });

TEST(Driver, SurvivesSigpipe)
{
    SimProcess sim({"--module", "num=5,silent"});
    ASSERT_TRUE(sim.started());
    ProcessHandle p(tarvex_argv(sim.port()));
    ASSERT_TRUE(p.waitForOutput("BINARYMODE_OK\n", nRunLimit));
    p.kill(SIGPIPE);
    ASSERT_TRUE(p.waitForOutput("Signal SIGPIPE received!\n", nRunLimit));
    EXPECT_TRUE(p.running());
    p.kill(SIGTERM);
    ASSERT_TRUE(p.wait(nRunLimit));
    EXPECT_EQ(15, p.result().status);
    EXPECT_EQ(tarvex_start_text(sim.port()) +
                  "BINARYMODE_OK\nSignal SIGPIPE received!\nTerminating process...\n",
              p.result().out);
}

// Signals that come together end the process once, with one message.
TEST(Driver, SecondSignalDoesNotRepeatTheMessage)
{
    SimProcess sim({"--module", "num=5,silent"});
    ASSERT_TRUE(sim.started());
    ProcessHandle p(tarvex_argv(sim.port()));
    ASSERT_TRUE(p.waitForOutput("BINARYMODE_OK\n", nRunLimit));
    p.kill(SIGTERM);
    p.kill(SIGINT);
    ASSERT_TRUE(p.wait(nRunLimit));
    EXPECT_TRUE(p.result().status == 15 || p.result().status == 2) << p.result().status;
    EXPECT_EQ(tarvex_start_text(sim.port()) + "BINARYMODE_OK\nTerminating process...\n",
              p.result().out);
}

TEST(Driver, GivesUpAfterFiveFailedAttempts)
{
    PortHold hold; // a port on which nothing listens, for the whole run
    ASSERT_TRUE(hold.held());
    int port = hold.port();
    RunResult r = run_program(tarvex_argv(port), nRunLimit);
    EXPECT_EQ(255, r.status);
    std::string attempts;
    for (int i = 0; i < 5; ++i)
        attempts += "Connection in process...\nConnection to kelmo error!\n";
    EXPECT_EQ(summary(port) + attempts, r.out);
    // Five attempts, each followed by a 5-second pause.
    EXPECT_GE(r.seconds, tarvex_seconds(24));
    EXPECT_LT(r.seconds, tarvex_seconds(25) + 15);
}

// The server goes away mid-listing: tarvex says so, then keeps trying every
// 5 seconds until a termination signal ends it.
TEST(Driver, ReconnectsUntilTerminated)
{
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--module", "num=5,silent"});
    ASSERT_TRUE(sim->started());
    int port = sim->port();
    ProcessHandle p(tarvex_argv(port));
    ASSERT_TRUE(p.waitForOutput("BINARYMODE_OK\n", nRunLimit));
    // The simulator stops listening before it closes the connection, and the
    // port stays held: every attempt after the close is refused.
    ASSERT_TRUE(sim->holdPort());
    ASSERT_TRUE(sim->stop());
    ASSERT_TRUE(p.waitForOutput("Connection to kelmo error!\nConnection in process...\n"
                                "Connection to kelmo error!\n",
                                nRunLimit));
    p.kill(SIGTERM);
    ASSERT_TRUE(p.wait(nRunLimit));
    EXPECT_EQ(15, p.result().status);
    const std::string& out = p.result().out;
    std::string expectedStart = tarvex_start_text(port) +
                                "BINARYMODE_OK\nKelmo socket closed!\nReconnecting...\n"
                                "Connection in process...\nConnection to kelmo error!\n";
    EXPECT_EQ(expectedStart, out.substr(0, expectedStart.size()));
    std::string expectedEnd = "Terminating process...\n";
    ASSERT_GE(out.size(), expectedEnd.size());
    EXPECT_EQ(expectedEnd, out.substr(out.size() - expectedEnd.size()));
}

// A dropped connection is re-established and the listing starts again.
TEST(Driver, DroppedConnectionRestartsTheListing)
{
    SimProcess sim(
        {"--module", "num=5,type=2,version=10203,time=2009-03-14T15:26:53", "--drop-after", "1"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_program(tarvex_argv(sim.port()), nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port()) +
                  "BINARYMODE_OK\nKelmo socket closed!\nReconnecting...\n" + Tarvex_ConnectedText +
                  "BINARYMODE_OK\n"
                  "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]\n",
              r.out);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ("1 open\n1 text BINARYMODE-537264\n1 pkt ff000000040000ffffffffffffffff\n1 close\n"
              "2 open\n2 text BINARYMODE-537264\n2 pkt ff000000040000ffffffffffffffff\n2 close\n",
              sim.log());
}

// A server that drops every connection at once is not hammered: no
// attempt starts sooner than 5 seconds after the previous connection was
// made, and the pause prints nothing. On real seconds.
TEST(Driver, ReconnectsToAFlappingServerEveryFiveSeconds)
{
    RealTimers real;
    SimProcess sim({"--module", "num=5", "--drop-after", "1", "--faults-every-connection"});
    ASSERT_TRUE(sim.started());
    const double nStart = now_seconds();
    ProcessHandle p(tarvex_argv(sim.port()));
    // Connection k is made at least 5 (k - 1) seconds after connection 1.
    auto check_spacing = [&] {
        double nElapsed = now_seconds() - nStart;
        std::string log = sim.log();
        int nOpened = 0;
        for (size_t at = 0; (at = log.find(" open\n", at)) != std::string::npos; ++at)
            ++nOpened;
        EXPECT_LE(nOpened, static_cast<int>(nElapsed / 5) + 1)
            << nOpened << " connections in " << nElapsed << " s";
        return nElapsed;
    };
    ASSERT_TRUE(sim.waitForLog("3 open\n", nRunLimit));
    EXPECT_GE(check_spacing(), 10);
    p.kill(SIGTERM);
    ASSERT_TRUE(p.wait(nRunLimit));
    check_spacing();
    EXPECT_EQ(15, p.result().status);
    std::string cycle = "BINARYMODE_OK\nKelmo socket closed!\nReconnecting...\n";
    std::string expectedStart =
        tarvex_start_text(sim.port()) + cycle + Tarvex_ConnectedText + cycle + Tarvex_ConnectedText;
    const std::string& out = p.result().out;
    EXPECT_EQ(expectedStart, out.substr(0, expectedStart.size()));
    std::string expectedEnd = "Terminating process...\n";
    ASSERT_GE(out.size(), expectedEnd.size());
    EXPECT_EQ(expectedEnd, out.substr(out.size() - expectedEnd.size()));
}

// A read or a write never goes to module 63 in place of a module number
// that is not a number; nothing is connected.
TEST(Driver, ModuleNumberThatIsNotANumberIsRefused)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-nummod", "five", "-w", "m5.bin"},
          std::vector<std::string>{"-nummod", "-1", "-r", "m5.bin"}}) {
        SCOPED_TRACE(args[1]);
        SimProcess sim({"--module", "num=5"});
        ASSERT_TRUE(sim.started());
        RunResult r = run_program(tarvex_argv(sim.port(), args), nRunLimit);
        EXPECT_EQ(1, r.status);
        bool fRead = args[2] == "-r";
        std::string start = tarvex_start_text(sim.port(), fRead ? "m5.bin" : "vkd_conf.bin",
                                              fRead ? "vkd_conf.bin" : "m5.bin");
        EXPECT_EQ(start.substr(0, start.size() - std::strlen(Tarvex_ConnectedText)) +
                      "Module number " + args[1] + " is not a number\n",
                  r.out);
        ASSERT_TRUE(sim.stop());
        EXPECT_EQ("", sim.log());
    }
}

// The parent returns at once after the summary; the detached process does
// the work and its output goes nowhere. On real seconds, so that the
// listing's 5 s stand out from the parent's start.
TEST(Driver, DaemonDetaches)
{
    RealTimers real;
    SimProcess sim({"--module", "num=5"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_program(tarvex_argv(sim.port(), {"-d"}), nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(summary(sim.port()), r.out);
    EXPECT_LT(r.seconds, 4); // it did not wait for the listing's 5 seconds
    ASSERT_TRUE(sim.waitForLog("1 close\n", nRunLimit));
    EXPECT_EQ("1 open\n1 text BINARYMODE-537264\n1 pkt ff000000040000ffffffffffffffff\n1 close\n",
              sim.log());
}

// Detaching leaves the starting directory; file names given relative to it
// still name files there. The summary shows them as given.
TEST(Driver, DaemonKeepsRelativeFileNames)
{
    const std::string sName = "tarvex-daemon-" + std::to_string(getpid()) + ".bin";
    TempDir dir;
    const std::vector<uint8_t> image = make_image(241, Image_LengthIsSize, 9);
    write_file(dir.file("w.bin"), image);
    {
        SimProcess sim({"--module", "num=5"});
        ASSERT_TRUE(sim.started());
        RunResult r = run_program(tarvex_argv(sim.port(), {"-nummod", "5", "-r", sName, "-d"}),
                                  nRunLimit, dir.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(summary(sim.port()).replace(summary(sim.port()).find("vkd_conf.bin"), 12, sName),
                  r.out);
        ASSERT_TRUE(sim.waitForLog("1 close\n", nRunLimit));
        double nDeadline = now_seconds() + nRunLimit;
        while (!file_exists(dir.file(sName)) && now_seconds() < nDeadline)
            poll(nullptr, 0, 20);
        EXPECT_EQ(make_image(241, Image_LengthIsSize, 5), read_file(dir.file(sName)));
    }
    {
        SimProcess sim({"--module", "num=5"});
        ASSERT_TRUE(sim.started());
        RunResult r = run_program(tarvex_argv(sim.port(), {"-nummod", "5", "-w", "w.bin", "-d"}),
                                  nRunLimit, dir.path());
        EXPECT_EQ(0, r.status);
        ASSERT_TRUE(sim.waitForLog("1 close\n", nRunLimit));
        ASSERT_TRUE(sim.stop());
        EXPECT_EQ(sim_log({{pkt(hex_write_start(5)), pkt(hex_write_block(5, image, 0, 150)),
                            pkt(hex_write_block(5, image, 150, 91)), pkt(hex_write_end(5, 241))}}),
                  sim.log());
    }
    unlink(("/" + sName).c_str()); // where a daemon that lost the directory would put it
}

// Descriptors the caller leaks into tarvex are closed at start: only the
// standard three and the server socket stay open.
TEST(Driver, ClosesInheritedDescriptors)
{
    SimProcess sim({"--module", "num=5,silent"});
    ASSERT_TRUE(sim.started());
    std::vector<int> leaked;
    for (int i = 0; i < 5; ++i)
        leaked.push_back(open("/dev/null", O_RDONLY)); // no O_CLOEXEC: inherited
    ProcessHandle p(tarvex_argv(sim.port()));
    for (int fd : leaked)
        close(fd);
    ASSERT_TRUE(p.waitForOutput("BINARYMODE_OK\n", nRunLimit));
    std::string fdDir = "/proc/" + std::to_string(p.pid()) + "/fd";
    std::vector<std::string> open;
    DIR* dir = opendir(fdDir.c_str());
    ASSERT_NE(nullptr, dir);
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            open.push_back(entry->d_name);
    closedir(dir);
    std::sort(open.begin(), open.end());
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3"}), open);
    p.kill(SIGTERM);
    ASSERT_TRUE(p.wait(nRunLimit));
}

} // namespace
