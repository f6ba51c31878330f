// What tarvex offers a program that runs it: the password from
// TARVEX_PASSWORD, progress lines on the descriptor TARVEX_PROGRESS_FD names,
// and, on a terminal, a progress meter on standard error. Standard output
// stays byte for byte what it is without them.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const double nRunLimit = 60;
const std::string sOk = "BINARYMODE_OK\n";

// Reads a descriptor to its end (with a deadline), then closes it.
std::string drain(int fd, double seconds)
{
    std::string text;
    for (int waited = 0; waited < seconds * 100;) {
        pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, 10);
        if (n == 0) {
            ++waited;
            continue;
        }
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Checks a run's progress lines: well-formed, all of `op`, offsets never
// going back, the size 0 or the image's, and the last one at its end.
void expect_progress(const std::string& text, const std::string& op, uint32_t size)
{
    ASSERT_FALSE(text.empty());
    ASSERT_EQ('\n', text.back());
    std::vector<std::string> lines = split_lines(text);
    const std::regex form("(read|write) ([0-9]+) ([0-9]+)");
    unsigned long previous = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(op, m[1].str()) << line;
        unsigned long offset = std::stoul(m[2].str());
        unsigned long lineSize = std::stoul(m[3].str());
        EXPECT_GE(offset, previous) << line;
        EXPECT_TRUE(lineSize == 0 || lineSize == size) << line;
        EXPECT_LE(offset, size) << line;
        previous = offset;
    }
    EXPECT_EQ(op + " " + std::to_string(size) + " " + std::to_string(size), lines.back());
}

struct ProgressCase {
    const char* sName;
    bool fWrite;
};

// Cases show in ctest by their names, not their bytes.
std::ostream& operator<<(std::ostream& os, const ProgressCase& c) { return os << c.sName; }

class ProgressFd : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(ProgressFd, LinesOnTheDescriptorAndStandardOutputUnchanged)
{
    const ProgressCase& c = GetParam();
    const uint32_t nSize = 20000;
    TempDir dir;
    write_file(dir.file("w.bin"), make_image(nSize, Image_LengthIsSize, 9));
    // Slow answers, so that the transfer lasts several report intervals.
    SimProcess sim({"--module", "num=5,size=20000", "--delay-ms", "2"});
    ASSERT_TRUE(sim.started());
    // Made after the simulator started, so that only tarvex inherits it.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ScopedEnv env("TARVEX_PROGRESS_FD", std::to_string(fds[1]));
    std::vector<std::string> args = {"-nummod", "5"};
    args.push_back(c.fWrite ? "-w" : "-r");
    args.push_back(c.fWrite ? "w.bin" : "m5.bin");
    TarvexRun run(sim, args, dir.path());
    close(fds[1]);
    const RunResult& r = run.finish(nRunLimit);
    std::string progress = drain(fds[0], 10);
    EXPECT_EQ(0, r.status);
    if (c.fWrite)
        EXPECT_EQ(tarvex_start_text(sim.port(), "vkd_conf.bin", "w.bin") + sOk +
                      "Cfg size = 20000\n",
                  r.out);
    else
        EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n", r.out);
    EXPECT_EQ("", r.err);
    expect_progress(progress, c.fWrite ? "write" : "read", nSize);
    // 109 or 134 round trips of at least 2 ms: more than one interval.
    EXPECT_GE(split_lines(progress).size(), 2u) << progress;
}

INSTANTIATE_TEST_SUITE_P(Hooks, ProgressFd,
                         ::testing::Values(ProgressCase{"Read", false},
                                           ProgressCase{"Write", true}),
                         [](const auto& info) { return std::string(info.param.sName); });

TEST(ProgressFd, UnusableValueIsIgnored)
{
    TempDir dir;
    SimProcess sim({"--module", "num=5"});
    ASSERT_TRUE(sim.started());
    for (const char* value : {"1", "0", "x", "", "999"}) {
        ScopedEnv env("TARVEX_PROGRESS_FD", value);
        TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path());
        const RunResult& r = run.finish(nRunLimit);
        EXPECT_EQ(0, r.status) << value;
        EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n", r.out)
            << value;
    }
}

TEST(ProgressMeter, OnATerminalStandardErrorAndStandardOutputUnchanged)
{
    TempDir dir;
    SimProcess sim({"--module", "num=5,size=20000", "--delay-ms", "2"});
    ASSERT_TRUE(sim.started());
    TerminalRun r = run_on_terminal(tarvex_argv(sim.port(), {"-nummod", "5", "-r", "m5.bin"}),
                                    nRunLimit, false, "", "", dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n", r.out);
    // Overwritten in place, with bytes, percent and rate, and cleared at the end.
    EXPECT_NE(std::string::npos, r.screen.find("\rread ")) << r.screen;
    EXPECT_NE(std::string::npos, r.screen.find("/20000 bytes")) << r.screen;
    EXPECT_NE(std::string::npos, r.screen.find("KiB/s")) << r.screen;
    EXPECT_NE(std::string::npos, r.screen.find("100%")) << r.screen;
    ASSERT_GE(r.screen.size(), 4u);
    EXPECT_EQ("\r\033[K", r.screen.substr(r.screen.size() - 4)) << r.screen;
    EXPECT_EQ(make_image(20000, Image_LengthIsSize, 5), read_file(dir.file("m5.bin")));
}

TEST(ProgressMeter, NotWithTheProgressDescriptor)
{
    TempDir dir;
    SimProcess sim({"--module", "num=5"});
    ASSERT_TRUE(sim.started());
    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    ScopedEnv env("TARVEX_PROGRESS_FD", std::to_string(null));
    TerminalRun r = run_on_terminal(tarvex_argv(sim.port(), {"-nummod", "5", "-r", "m5.bin"}),
                                    nRunLimit, false, "", "", dir.path());
    close(null);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.screen);
}

struct PasswordCase {
    const char* sName;
    const char* sEnv;                // TARVEX_PASSWORD, or null: unset
    std::vector<std::string> option; // "-password X", or none
    std::string sSent;               // the password the simulator receives
};

std::ostream& operator<<(std::ostream& os, const PasswordCase& c) { return os << c.sName; }

class EnvironmentPassword : public ::testing::TestWithParam<PasswordCase>
{
};

TEST_P(EnvironmentPassword, UsedOnlyWithoutTheOption)
{
    const PasswordCase& c = GetParam();
    TempDir dir;
    SimProcess sim({"--module", "num=5", "--password", c.sSent});
    ASSERT_TRUE(sim.started());
    std::unique_ptr<ScopedEnv> env;
    if (c.sEnv != nullptr)
        env.reset(new ScopedEnv("TARVEX_PASSWORD", c.sEnv));
    std::vector<std::string> args = c.option;
    args.insert(args.end(), {"-nummod", "5", "-r", "m5.bin"});
    TarvexRun run(sim, args, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    // The summary shows the password taken, as stars.
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin", "vkd_conf.bin", 6) + sOk +
                  "Handle is start\n",
              r.out);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({{pkt(hex_read_request(5, 0)), pkt(hex_read_request(5, 185)),
                        pkt(hex_read_request(5, 241))}},
                      c.sSent),
              sim.log());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hooks, EnvironmentPassword, ::testing::Values(
    PasswordCase{"FromTheEnvironment", "246810", {}, "246810"},
    PasswordCase{"OptionWins", "246810", {"-password", "135791"}, "135791"},
    PasswordCase{"OptionAlone", nullptr, {"-password", "135791"}, "135791"}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

} // namespace
