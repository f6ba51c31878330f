// What tarvex offers a program that runs it: the password from
// TARVEX_PASSWORD, progress lines on the descriptor TARVEX_PROGRESS_FD names,
// and, on a terminal, a progress meter on standard error. Standard output
// stays byte for byte what it is without them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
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

struct ProgressRun {
    RunResult result;
    std::string progress;   // what tarvex wrote to the descriptor
    bool fFlagsKept = true; // the pipe's file flags as they were (no O_NONBLOCK left)
};

// Reads module 5 of `sim` into m5.bin, or writes w.bin to it, in `dir`,
// with TARVEX_PROGRESS_FD a pipe made after the simulator started, so that
// only tarvex inherits it.
ProgressRun run_with_progress(SimProcess& sim, const ProgressCase& c, const TempDir& dir)
{
    ProgressRun out;
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    int nFlags = fcntl(fds[1], F_GETFL);
    ScopedEnv env("TARVEX_PROGRESS_FD", std::to_string(fds[1]));
    TarvexRun run(sim, {"-nummod", "5", c.fWrite ? "-w" : "-r", c.fWrite ? "w.bin" : "m5.bin"},
                  dir.path());
    out.result = run.finish(nRunLimit);
    // The test's end of the pipe shares its open file with tarvex's.
    out.fFlagsKept = nFlags == fcntl(fds[1], F_GETFL);
    close(fds[1]);
    out.progress = drain(fds[0], 10);
    return out;
}

TEST_P(ProgressFd, LinesOnTheDescriptorAndStandardOutputUnchanged)
{
    const ProgressCase& c = GetParam();
    const uint32_t nSize = 20000;
    TempDir dir;
    write_file(dir.file("w.bin"), make_image(nSize, Image_LengthIsSize, 9));
    // Slow answers, so that the transfer lasts several report intervals.
    SimProcess sim({"--module", "num=5,size=20000", "--delay-ms", "2"});
    ASSERT_TRUE(sim.started());
    ProgressRun run = run_with_progress(sim, c, dir);
    const RunResult& r = run.result;
    const std::string& progress = run.progress;
    EXPECT_TRUE(run.fFlagsKept);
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

// Reports keep coming while a transfer lasts, not only at its first block
// and at its end: with every answer 150 ms late, a tick comes between any
// two blocks, so the blocks after one are reported again. Which blocks are
// reported depends on when the ticks fall; that one at least is between the
// first report and the end does not.
TEST_P(ProgressFd, ReportsBetweenTheFirstBlockAndTheEnd)
{
    const ProgressCase& c = GetParam();
    const uint32_t nSize = 1000;
    TempDir dir;
    write_file(dir.file("w.bin"), make_image(nSize, Image_LengthIsSize, 9));
    // 10 read blocks of 100 bytes, or 7 write blocks of up to 150 bytes.
    SimProcess sim({"--module", "num=5,size=1000,block=100", "--delay-ms", "150"});
    ASSERT_TRUE(sim.started());
    ProgressRun run = run_with_progress(sim, c, dir);
    const std::string& progress = run.progress;
    ASSERT_EQ(0, run.result.status) << run.result.out;
    expect_progress(progress, c.fWrite ? "write" : "read", nSize);
    std::vector<std::string> lines = split_lines(progress);
    const std::string op = c.fWrite ? "write " : "read ";
    // The first report comes at once, with the first block.
    const uint32_t nFirstBlock = c.fWrite ? 150 : 100;
    EXPECT_EQ(op + std::to_string(nFirstBlock) + " " + std::to_string(nSize), lines.front())
        << progress;
    bool fBetween = false;
    for (const std::string& line : lines) {
        unsigned long offset = std::stoul(line.substr(op.size()));
        fBetween = fBetween || (offset > nFirstBlock && offset < nSize);
    }
    EXPECT_TRUE(fBetween) << progress;
}

INSTANTIATE_TEST_SUITE_P(Hooks, ProgressFd,
                         ::testing::Values(ProgressCase{"Read", false},
                                           ProgressCase{"Write", true}),
                         [](const auto& info) { return std::string(info.param.sName); });

// A listing with the descriptor: standard output as always (every code
// tarvex has no name for is "???"), and on the descriptor each reply's raw
// type code and version word, so that code 9 is told from code 12.
TEST(ProgressFd, ListingGivesTheRawCodes)
{
    TempDir dir;
    SimProcess sim({"--module", "num=2,type=2,version=10203,time=2009-03-14T15:26:53", "--module",
                    "num=5,type=9,version=65535", "--module", "num=200,type=12,version=0"});
    ASSERT_TRUE(sim.started());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ScopedEnv env("TARVEX_PROGRESS_FD", std::to_string(fds[1]));
    TarvexRun run(sim, {"-l"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    close(fds[1]);
    std::string progress = drain(fds[0], 10);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port()) + sOk +
                  "module 02 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]\n"
                  "module 05 ???  version 6.55.35 status OK  absent\n"
                  "module 200 ???  version 0.00.00 status OK  absent\n",
              r.out);
    EXPECT_EQ("list 2 2 10203\nlist 5 9 65535\nlist 200 12 0\n", progress);
}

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

// A reader that stops reading: with the pipe full, the reports are lost and
// the transfer goes on at full pace, its output and the pipe's flags as
// without the descriptor.
TEST(ProgressFd, FullPipeLosesReportsNotTheTransfer)
{
    TempDir dir;
    SimProcess sim({"--module", "num=5,size=20000"});
    ASSERT_TRUE(sim.started());
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    int nFlags = fcntl(fds[1], F_GETFL);
    // Filled without waiting, then the flags put back before tarvex shares them.
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, nFlags | O_NONBLOCK));
    const std::string filler(4096, 'f');
    size_t nFilled = 0;
    while (write(fds[1], filler.data(), filler.size()) == static_cast<ssize_t>(filler.size()))
        nFilled += filler.size();
    ASSERT_EQ(EAGAIN, errno);
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, nFlags));
    ASSERT_EQ(0, fcntl(fds[1], F_SETFD, 0)); // inherited
    ScopedEnv env("TARVEX_PROGRESS_FD", std::to_string(fds[1]));
    TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(make_image(20000, Image_LengthIsSize, 5), read_file(dir.file("m5.bin")));
    EXPECT_EQ(nFlags, fcntl(fds[1], F_GETFL));
    close(fds[1]);
    // Nothing but the filler: no line found room.
    std::string held = drain(fds[0], 10);
    EXPECT_EQ(nFilled, held.size());
    EXPECT_EQ(std::string::npos, held.find_first_not_of('f'));
}

// --- the end of a run whose progress reader has gone ------------------------

const char sGone[] = "Progress reader gone!\n";
const char sTerminating[] = "Terminating process...\n";
const std::string sGoneEnd = std::string(sGone) + sTerminating;
// Time a tarvex whose reader has gone is given to end: at most a pass of
// its main loop or of a wait is needed.
const double nGoneLimit = 10;

// tarvex run by a parent of its own, as tarvexctl runs it: the parent holds
// the read end of the progress pipe and reads it; the test shares the write
// end (to look at its flags), reads tarvex's standard output and error (one
// pipe), and becomes tarvex's parent when that parent is killed.
class ParentedRun
{
  public:
    ParentedRun(const std::vector<std::string>& argv, const std::string& workDir)
    {
        // Orphans of this process's children come to it, to be reaped here.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int prog[2];
        int out[2];
        int ids[2];
        if (pipe2(prog, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
            pipe2(ids, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe: " << std::strerror(errno);
            return;
        }
        m_nFlags = fcntl(prog[1], F_GETFL);
        std::vector<std::string> words = wrapped_argv(argv);
        std::vector<char*> args;
        for (std::string& word : words)
            args.push_back(&word[0]);
        args.push_back(nullptr);
        std::string sFd = "TARVEX_PROGRESS_FD=" + std::to_string(prog[1]);
        m_parent = fork();
        if (m_parent == 0) {
            pid_t child = fork();
            if (child == 0) {
                int nullFd = open("/dev/null", O_RDONLY);
                if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(out[1], 1) < 0 ||
                    dup2(out[1], 2) < 0 || chdir(workDir.c_str()) != 0 ||
                    fcntl(prog[1], F_SETFD, 0) != 0 || putenv(&sFd[0]) != 0)
                    _exit(126);
                execv(args[0], args.data());
                _exit(127);
            }
            close(prog[1]);
            close(out[0]);
            close(out[1]);
            ssize_t n = write(ids[1], &child, sizeof child);
            (void)n;
            char buffer[4096];
            for (;;) {
                ssize_t got = read(prog[0], buffer, sizeof buffer);
                if (got == 0 || (got < 0 && errno != EINTR))
                    break;
            }
            _exit(0);
        }
        close(prog[0]);
        close(out[1]);
        close(ids[1]);
        m_progressFd = prog[1];
        m_outFd = out[0];
        fcntl(m_outFd, F_SETFL, O_NONBLOCK);
        pid_t child = -1;
        ssize_t n;
        while ((n = read(ids[0], &child, sizeof child)) < 0 && errno == EINTR) {
        }
        close(ids[0]);
        if (m_parent < 0 || n != static_cast<ssize_t>(sizeof child)) {
            ADD_FAILURE() << "cannot start the parent and tarvex";
            return;
        }
        m_tarvex = child;
    }
    ~ParentedRun()
    {
        killParent();
        if (m_tarvex > 0 && !m_fEnded) {
            kill(m_tarvex, SIGKILL);
            while (waitpid(m_tarvex, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        for (int fd : {m_progressFd, m_outFd})
            if (fd >= 0)
                close(fd);
    }
    ParentedRun(const ParentedRun&) = delete;
    ParentedRun& operator=(const ParentedRun&) = delete;

    bool started() const { return m_tarvex > 0; }
    // The flags of the progress pipe's write end, which tarvex shares.
    int flagsBefore() const { return m_nFlags; }
    int flagsNow() const { return fcntl(m_progressFd, F_GETFL); }
    const std::string& out() const { return m_out; }
    int status() const { return m_nStatus; }

    bool waitForOutput(const std::string& text, double seconds)
    {
        double nDeadline = now_seconds() + seconds;
        while (m_out.find(text) == std::string::npos) {
            if (now_seconds() > nDeadline || !gather(0.01))
                return m_out.find(text) != std::string::npos;
        }
        return true;
    }
    // SIGKILL, as an operator's `kill -9` or the OOM killer ends tarvexctl.
    void killParent()
    {
        if (m_parent <= 0)
            return;
        kill(m_parent, SIGKILL);
        while (waitpid(m_parent, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_parent = -1;
    }
    // Waits up to `seconds` for tarvex to end (it is this process's child once
    // its parent has gone) and takes all it printed; false when it has not.
    bool waitEnd(double seconds)
    {
        double nDeadline = now_seconds() + seconds;
        while (!m_fEnded) {
            int nStatus = 0;
            pid_t pid = waitpid(m_tarvex, &nStatus, WNOHANG);
            if (pid == m_tarvex) {
                m_fEnded = true;
                m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
            } else if (pid < 0 && errno != EINTR) {
                ADD_FAILURE() << "tarvex is not this process's child: " << std::strerror(errno);
                return false;
            } else if (now_seconds() > nDeadline) {
                return false;
            } else {
                gather(0.01);
            }
        }
        // Its output to the end: tarvex was the pipe's only writer.
        double nDrainEnd = now_seconds() + nRunLimit;
        while (now_seconds() < nDrainEnd && gather(0.1)) {
        }
        return true;
    }

  private:
    // Takes what tarvex printed, waiting up to `seconds`; false once the
    // pipe has ended.
    bool gather(double seconds)
    {
        if (m_outFd < 0)
            return false;
        pollfd pfd = {m_outFd, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(seconds * 1000));
        char buffer[4096];
        ssize_t got = read(m_outFd, buffer, sizeof buffer);
        if (got > 0) {
            m_out.append(buffer, static_cast<size_t>(got));
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(m_outFd);
            m_outFd = -1;
            return false;
        }
        return true;
    }

    pid_t m_parent = -1;
    pid_t m_tarvex = -1;
    bool m_fEnded = false;
    int m_nStatus = -1;
    int m_progressFd = -1;
    int m_outFd = -1;
    int m_nFlags = -1;
    std::string m_out;
};

// What a run without the descriptor prints when it is terminated at the same
// point, with the line that says why in front of the last line.
std::string with_gone_line(const std::string& terminated)
{
    const size_t nTail = sizeof sTerminating - 1;
    if (terminated.size() < nTail ||
        terminated.compare(terminated.size() - nTail, nTail, sTerminating) != 0)
        return "(not terminated) " + terminated;
    return terminated.substr(0, terminated.size() - nTail) + sGone + sTerminating;
}

struct GoneCase {
    const char* sName;
    std::vector<std::string> simArgs;
    std::vector<std::string> args; // of tarvex, run in the directory holding w.bin and m5.bin
    std::string sAt;               // the parent goes once the simulator has logged this
};

std::ostream& operator<<(std::ostream& os, const GoneCase& c) { return os << c.sName; }

class ParentKilled : public ::testing::TestWithParam<GoneCase>
{
};

const uint32_t nWriteSize = 20000;
const Bytes kSentinel(100, 'S');

// The parent is killed at a point of the operation; tarvex ends at once,
// its output is that of a run without the descriptor terminated at the same
// point but for the line that says why, it writes no file and the module
// gets no more.
TEST_P(ParentKilled, TarvexEndsLeavingNothing)
{
    // On real seconds: the run ends by the test, not by a timer, and the
    // 10 s of silence leave the test its time to kill the parent mid-flow.
    RealTimers real;
    const GoneCase& c = GetParam();
    const Bytes image = make_image(nWriteSize, Image_LengthIsSize, 9);
    std::string terminated;
    std::string sPortLine; // the port in it is that simulator's
    {
        TempDir dir;
        write_file(dir.file("w.bin"), image);
        SimProcess sim(c.simArgs);
        ASSERT_TRUE(sim.started());
        TarvexRun run(sim, c.args, dir.path());
        ASSERT_TRUE(sim.waitForLog(c.sAt, nRunLimit));
        run.process().kill(SIGTERM);
        const RunResult& r = run.finish(nRunLimit);
        EXPECT_EQ(15, r.status);
        terminated = r.out;
        sPortLine = "Kelmo port:" + std::to_string(sim.port()) + "\n";
    }
    TempDir dir;
    write_file(dir.file("w.bin"), image);
    write_file(dir.file("m5.bin"), kSentinel);
    SimProcess sim(c.simArgs);
    ASSERT_TRUE(sim.started());
    std::unique_ptr<ParentedRun> run(new ParentedRun(tarvex_argv(sim.port(), c.args), dir.path()));
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(sim.waitForLog(c.sAt, nRunLimit)) << run->out();
    size_t nPortLine = terminated.find(sPortLine);
    ASSERT_NE(std::string::npos, nPortLine) << terminated;
    terminated.replace(nPortLine, sPortLine.size(),
                       "Kelmo port:" + std::to_string(sim.port()) + "\n");
    run->killParent();
    // Reaped: the reader has gone. The exchange may yet see the request
    // on its way and the one that answers a reply being handled.
    size_t nLogAtKill = sim.log().size();
    ASSERT_TRUE(run->waitEnd(nGoneLimit))
        << "tarvex still runs " << nGoneLimit << " s after its parent was killed:\n"
        << run->out();
    EXPECT_EQ(13, run->status());
    EXPECT_EQ(with_gone_line(terminated), run->out());
    EXPECT_EQ(run->flagsBefore(), run->flagsNow());
    EXPECT_EQ((std::vector<std::string>{"m5.bin", "w.bin"}), dir_names(dir.path()));
    EXPECT_EQ(kSentinel, read_file(dir.file("m5.bin")));
    run.reset();
    ASSERT_TRUE(sim.stop());
    EXPECT_FALSE(file_exists(sim.savedPath(5)));
    const std::string log = sim.log();
    ASSERT_EQ("close\n", log.substr(log.size() - 6));
    EXPECT_LE(std::count(log.begin() + static_cast<long>(nLogAtKill), log.end(), '\n'), 3)
        << log.substr(nLogAtKill);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hooks, ParentKilled, ::testing::Values(
    // A listing waits for its first reply without a time limit.
    GoneCase{"DuringAListingNoModuleAnswers", {"--module", "num=5,silent"}, {"-l"},
             pkt(hex_list_request())},
    // Slow answers, and silence after them: the parent goes while progress
    // lines flow, or at the latest before tarvex's own 10 s of silence end.
    // 50 ms between answers: tarvex notices its reader gone before the next
    // one however late a loaded machine lets it run its watcher.
    GoneCase{"DuringARead", {"--module", "num=5,size=381920,silent-after=300", "--delay-ms", "50"},
             {"-nummod", "5", "-r", "m5.bin"}, pkt(hex_read_request(5, 185 * 20))},
    GoneCase{"DuringAWrite", {"--module", "num=5,silent-after=90", "--delay-ms", "50"},
             {"-nummod", "5", "-w", "w.bin"},
             pkt(hex_write_block(5, make_image(nWriteSize, Image_LengthIsSize, 9), 150 * 10, 150))}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

// The lines of `text` not in `allowed`.
std::vector<std::string> lines_not_in(const std::string& text,
                                      const std::vector<std::string>& allowed)
{
    std::vector<std::string> others;
    for (const std::string& line : split_lines(text))
        if (std::find(allowed.begin(), allowed.end(), line) == allowed.end())
            others.push_back(line);
    return others;
}

// What a connection attempt to a refused port prints, in either of its forms.
const std::vector<std::string> sAttemptLines = {
    "Connection in process...", "Connection to kelmo Error!", "Connection to kelmo error!"};

// Checks a transcript: `before`, then only attempt lines, then the end
// of a run whose reader has gone.
void expect_attempts_then_gone(const std::string& before, const std::string& out)
{
    ASSERT_GE(out.size(), before.size() + sGoneEnd.size()) << out;
    EXPECT_EQ(before, out.substr(0, before.size())) << out;
    EXPECT_EQ(sGoneEnd, out.substr(out.size() - sGoneEnd.size())) << out;
    EXPECT_EQ(std::vector<std::string>{},
              lines_not_in(out.substr(before.size(), out.size() - before.size() - sGoneEnd.size()),
                           sAttemptLines))
        << out;
}

// Waiting for the first connection, or for the next after a loss: tarvex
// ends without waiting out its 5-second pauses or its attempts.
TEST(ParentKilledWhileConnecting, AtStart)
{
    PortHold hold;
    ASSERT_TRUE(hold.held());
    TempDir dir;
    ParentedRun run(tarvex_argv(hold.port()), dir.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitForOutput("rror!\n", nRunLimit)) << run.out();
    run.killParent();
    ASSERT_TRUE(run.waitEnd(nGoneLimit)) << run.out();
    EXPECT_EQ(13, run.status());
    std::string summary = tarvex_start_text(hold.port());
    summary.resize(summary.size() - std::strlen(Tarvex_ConnectedText));
    expect_attempts_then_gone(summary, run.out());
    EXPECT_EQ(run.flagsBefore(), run.flagsNow());
}

TEST(ParentKilledWhileConnecting, Reconnecting)
{
    SimProcess sim({"--module", "num=5,silent"});
    ASSERT_TRUE(sim.started());
    TempDir dir;
    ParentedRun run(tarvex_argv(sim.port()), dir.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitForOutput(sOk, nRunLimit)) << run.out();
    // The exchange goes; its port refuses from then on.
    ASSERT_TRUE(sim.holdPort());
    ASSERT_TRUE(sim.stop());
    const std::string lost = "Kelmo socket closed!\nReconnecting...\n";
    ASSERT_TRUE(run.waitForOutput(lost, nRunLimit)) << run.out();
    run.killParent();
    ASSERT_TRUE(run.waitEnd(nGoneLimit)) << run.out();
    EXPECT_EQ(13, run.status());
    expect_attempts_then_gone(tarvex_start_text(sim.port()) + sOk + lost, run.out());
    EXPECT_EQ(run.flagsBefore(), run.flagsNow());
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
