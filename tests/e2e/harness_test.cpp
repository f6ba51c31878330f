// The harness that the end-to-end tests stand on: process running and test
// images.
#include <algorithm>
#include <csignal>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cfg.h"
#include "harness.h"

namespace {

// Upper limit in seconds, not a delay: the waits poll and return as soon as their condition holds,
// so a passing test does not pay for it.
const double nWait = 10;

TEST(HarnessRun, ReportsStatusOutputAndSignal)
{
    struct Case {
        const char* sScript;
        int nStatus;
        bool fSignaled;
        const char* sOut;
        const char* sErr;
    };
    // In the second script the shell signals itself after printing, so the expected status is 128
    // + 15 = 143, and the "a" written before the signal must still be captured.
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, false, "out\n", "err\n"},
        {"printf 'a'; kill -TERM $$", 128 + SIGTERM, true, "a", ""},
        {"read x; echo \"[$x]\"", 0, false, "[]\n", ""}, // stdin is empty
        {"pwd", 0, false, "", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sScript);
        RunResult result = run_program({"/bin/sh", "-c", c.sScript}, nWait, dir.path());
        EXPECT_EQ(result.status, c.nStatus);
        EXPECT_EQ(result.signaled, c.fSignaled);
        // The directory's name is known only at run time, so the empty sOut in the table is not
        // compared for this script.
        if (std::string(c.sScript) == "pwd") {
            EXPECT_EQ(result.out, dir.path() + "\n");
        } else {
            EXPECT_EQ(result.out, c.sOut);
        }
        EXPECT_EQ(result.err, c.sErr);
    }
}

// A held port refuses connections and cannot be taken by anyone else, also
// once a simulator that shared it has ended.
TEST(HarnessPort, HeldPortRefusesAndStaysTaken)
{
    SimProcess sim({"--module", "num=1"});
    ASSERT_TRUE(sim.started());
    // Taken while the simulator still listens, so the port passes to the hold with no gap in which
    // another program could bind it.
    ASSERT_TRUE(sim.holdPort());
    {
        RawClient client(sim.port());
        EXPECT_TRUE(client.connected()); // the simulator still listens
    }
    ASSERT_TRUE(sim.stop());
    RawClient refused(sim.port());
    EXPECT_FALSE(refused.connected());
    // This socket does not set SO_REUSEPORT, so it stands for a program that has no share in the
    // port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(sim.port()));
    EXPECT_NE(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);
}

TEST(HarnessRun, KillsAProgramPastItsTimeAndFailsTheTest)
{
    RunResult result;
    // The macro catches the failure that run_program records and checks its text, so this test
    // itself passes. `exec` makes the sleep replace the shell, so SIGKILL hits the sleep itself
    // and leaves no child behind with the output pipes open.
    EXPECT_NONFATAL_FAILURE(result = run_program({"/bin/sh", "-c", "exec sleep 30"}, 0.2),
                            "has not ended within 0.2 s");
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.status, 128 + SIGKILL);
}

TEST(HarnessProcess, WaitsForOutputAndTakesSignals)
{
    // "ready" is printed after the trap is set, so a SIGINT sent once it has appeared meets the
    // handler. The shell runs a trap only when its foreground command has ended, hence the very
    // short sleeps.
    ProcessHandle process({"/bin/sh", "-c",
                           "trap 'echo got INT; exit 7' INT; echo ready; "
                           "while :; do sleep 0.01; done"});
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.waitForOutput("ready\n", nWait));
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(process.kill(SIGINT));
    ASSERT_TRUE(process.wait(nWait));
    EXPECT_EQ(process.result().status, 7);
    EXPECT_EQ(process.out(), "ready\ngot INT\n");
    EXPECT_FALSE(process.kill(SIGINT)); // ended: nothing to signal
}

TEST(HarnessProcess, ReportsAProgramThatCannotStart)
{
    ProcessHandle process({"/nonexistent/program"});
    EXPECT_FALSE(process.started());
    EXPECT_NE(process.result().err.find("No such file"), std::string::npos) << process.result().err;
}

TEST(HarnessImage, MakesImagesOfAnySizeAndLength)
{
    struct Case {
        uint32_t nSize;
        uint32_t nLength;
        bool fValid; // checkControlSum, where the file holds the whole image
    };
    const Case cases[] = {
        {241, Image_LengthIsSize, true},
        {41, 41, true},
        {381920, 381920, true},
        {524288, 524288, true},
        {241, 400, true},
        {241, 100, false},
        {40, 40, false},
        {0, 0, false},
        {0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nSize) + "/" + std::to_string(c.nLength));
        std::vector<uint8_t> image = make_image(c.nSize, c.nLength, 3);
        // Resolves the default length to the real one, so that the comparisons below never work
        // with the marker 0xFFFFFFFF.
        uint32_t nLength = c.nLength == Image_LengthIsSize ? c.nSize : c.nLength;
        ASSERT_EQ(image.size(), nLength);
        // The size field fills the first four bytes; the 0/0 case has none to read.
        if (nLength >= 4) {
            EXPECT_EQ(get_dword_le(image.data()), c.nSize);
        }
        // The control sum is checked only when the buffer holds both a header and all c.nSize
        // bytes, as the check could otherwise read past its end. For 241/400 the 159 bytes of
        // filler must not upset it.
        if (nLength >= c.nSize && nLength >= Cfg_HeaderSize) {
            EXPECT_EQ(reinterpret_cast<const CAll*>(image.data())->checkControlSum(), c.fValid);
        } else if (c.nSize >= Cfg_HeaderSize) {
            // Cut short: the first bytes of the whole image.
            std::vector<uint8_t> whole = make_image(c.nSize, c.nSize, 3);
            EXPECT_EQ(image, std::vector<uint8_t>(whole.begin(), whole.begin() + nLength));
        } else if (nLength >= 4) {
            // Too small for a header: zeros behind the size field.
            EXPECT_EQ(std::count(image.begin() + 4, image.end(), 0), nLength - 4);
        }
    }
    // The same arguments make the same bytes; another seed, others.
    EXPECT_EQ(make_image(500, 500, 1), make_image(500, 500, 1));
    EXPECT_NE(make_image(500, 500, 1), make_image(500, 500, 2));
    // A longer file is the image followed by filler.
    std::vector<uint8_t> longer = make_image(241, 400, 3);
    EXPECT_EQ(std::vector<uint8_t>(longer.begin(), longer.begin() + 241), make_image(241, 241, 3));
}

} // namespace
