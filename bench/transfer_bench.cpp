// transfer_bench: times tarvex against the round-trip limit through the same
// simulated exchange, and times tarvex's start-up.
//
//   transfer_bench --build DIR [--kelmosim PATH] [--limit PATH] [--work DIR]
//                  [--rounds N] [--cpu N] [--delays MS,MS...] [--latency-rounds N]
//                  [--startup-runs N] [--nofile N,N...] [--rows FILE]
//
// DIR is a build directory holding tarvex, kelmosim and bench/limit_client;
// --kelmosim and --limit name others (to time an older tarvex through the
// current simulator and against the current limit client).
// In this order it:
//  1. checks that tarvex and limit_client say the same on the wire: both
//     read module 5 (a 381920-byte image in 185-byte blocks) and write it
//     back through a simulator that logs every packet, and the two logs must
//     match line for line;
//  2. times, in N interleaved rounds (default 61), a full read and a full
//     write by each client, every run from the spawn of the client to its
//     exit (start-up and, for tarvex, the flushed save of the file included),
//     with the simulator and the client pinned to one CPU (--cpu, default 0):
//     the headline ratio tarvex / limit, the median of the rounds' ratios;
//     and the CPU time (user + system, from wait4) of each client per round
//     trip;
//  3. the same with the placement left to the scheduler: a round trip then
//     costs what waking a process on another CPU costs, so the ratio is shown
//     with its quartiles and range;
//  4. the same transfers at each delay of --delays (default 1 and 10 ms per
//     round trip, kelmosim --delay-ms), pinned, in --latency-rounds rounds
//     (default 2), against the limit of round trips x delay;
//  5. times tarvex's start-up at each descriptor limit given: from the spawn
//     to the moment the switch line shows in the simulator's log (which is
//     written a line at a time), seen through inotify.
// With --rows it writes the rows of the performance table of doc/HACKING.md to FILE.
// Exits 0 when every run succeeded and the wire check passed, 1 otherwise.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const int nReadModule = 5;
const int nTinyModule = 7;
const char sReadModule[] = "num=5,size=381920,block=185";
const char sTinyModule[] = "num=7,size=241,block=185";
// Round trips of a full transfer: 2065 data blocks (2064 of 185 bytes, one
// of 80) and the end block; 2547 blocks (2546 of 150 bytes, one of 20) and
// the start and end messages.
const int nReadTrips = 2066;
const int nWriteTrips = 2549;

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_ms(int nMs)
{
    timespec ts = {nMs / 1000, (nMs % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "transfer_bench: %s\n", text.c_str());
    std::exit(1);
}

bool read_file(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

// Starts `args` with standard output (and error, unless `fKeepStderr`) sent
// to `sOut`; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args, const std::string& sOut, bool fKeepStderr)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fKeepStderr)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int nErr = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return nErr == 0 ? pid : -1;
}

struct TRun {
    int nStatus = -1; // exit status; -1 when it did not exit normally
    double nSeconds = 0;
    // CPU time of the child, user and system. (Its ru_maxrss would be no
    // measure: a child of posix_spawn inherits this process's peak.)
    double nCpuSeconds = 0;
};

double seconds_of(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Runs `args` to its end, timed from the spawn to the return of wait4.
TRun run_timed(const std::vector<std::string>& args, const std::string& sOut)
{
    TRun run;
    double nStart = now_seconds();
    pid_t pid = spawn(args, sOut, false);
    if (pid < 0)
        die("cannot start " + args[0]);
    int nWait = 0;
    rusage usage = {};
    while (wait4(pid, &nWait, 0, &usage) < 0 && errno == EINTR) {
    }
    run.nSeconds = now_seconds() - nStart;
    run.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    run.nCpuSeconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    return run;
}

// A kelmosim process on a free port, ended with SIGTERM.
class CSim
{
  public:
    CSim(const std::string& sKelmosim, const std::string& sWork, const std::string& sName,
         const std::vector<std::string>& extra)
    {
        std::string sPortFile = sWork + "/" + sName + ".port";
        unlink(sPortFile.c_str());
        std::vector<std::string> args = {sKelmosim, "--port",       "0",   "--port-file",
                                         sPortFile, "--time-limit", "3600"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = spawn(args, sWork + "/" + sName + ".out", true);
        if (m_pid < 0)
            die("cannot start " + sKelmosim);
        // Poll with a deadline for the port the simulator reports.
        double nDeadline = now_seconds() + 10;
        std::string text;
        while (!read_file(sPortFile, text) || text.empty()) {
            if (now_seconds() > nDeadline)
                die("kelmosim did not report its port");
            pause_ms(2);
        }
        m_sPort = std::to_string(std::atoi(text.c_str()));
    }
    ~CSim()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    CSim(const CSim&) = delete;
    CSim& operator=(const CSim&) = delete;

    const std::string& port() const { return m_sPort; }

  private:
    pid_t m_pid = -1;
    std::string m_sPort;
};

struct TPaths {
    std::string sTarvex;
    std::string sKelmosim;
    std::string sLimit;
    std::string sWork;
};

std::vector<std::string> tarvex_args(const TPaths& paths, const std::string& sPort, int nMod,
                                     const char* sOp, const std::string& sFile)
{
    return {paths.sTarvex, "-kelmoip",           "127.0.0.1", "-kelmoport", sPort,
            "-nummod",     std::to_string(nMod), sOp,         sFile};
}

std::vector<std::string> limit_args(const TPaths& paths, const std::string& sPort, int nMod,
                                    const char* sOp, const std::string& sFile)
{
    return {paths.sLimit, "127.0.0.1", sPort, std::to_string(nMod), sOp, sFile};
}

// Waits, with a deadline, until the log holds `nConn` close lines.
bool wait_for_closes(const std::string& sLog, int nConn)
{
    std::string sWant = std::to_string(nConn) + " close\n";
    double nDeadline = now_seconds() + 10;
    std::string text;
    while (now_seconds() < nDeadline) {
        if (read_file(sLog, text) && text.find(sWant) != std::string::npos)
            return true;
        pause_ms(1);
    }
    return false;
}

// The lines that connection `nConn` left in the log, without the number.
std::vector<std::string> conn_lines(const std::string& text, int nConn)
{
    std::vector<std::string> lines;
    std::string sPrefix = std::to_string(nConn) + " ";
    size_t nPos = 0;
    while (nPos < text.size()) {
        size_t nEnd = text.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = text.size();
        if (text.compare(nPos, sPrefix.size(), sPrefix) == 0)
            lines.push_back(text.substr(nPos + sPrefix.size(), nEnd - nPos - sPrefix.size()));
        nPos = nEnd + 1;
    }
    return lines;
}

bool same_files(const std::string& a, const std::string& b)
{
    std::string ta;
    std::string tb;
    return read_file(a, ta) && read_file(b, tb) && ta == tb;
}

// Both clients read and write through a logging simulator; their logs must
// match. Leaves the image read in WORK/image.bin for the timed writes.
bool check_wire(const TPaths& paths)
{
    std::printf("== wire check: tarvex and limit_client send the same bytes\n");
    std::string sLog = paths.sWork + "/wire.log";
    CSim sim(paths.sKelmosim, paths.sWork, "wire", {"--log", sLog, "--module", sReadModule});
    std::string sImage = paths.sWork + "/image.bin";
    std::string sLimitImage = paths.sWork + "/limit-image.bin";
    struct TStep {
        std::vector<std::string> args;
        const char* sWhat;
    } steps[] = {
        {tarvex_args(paths, sim.port(), nReadModule, "-r", sImage), "tarvex read"},
        {limit_args(paths, sim.port(), nReadModule, "read", sLimitImage), "limit_client read"},
        {tarvex_args(paths, sim.port(), nReadModule, "-w", sImage), "tarvex write"},
        {limit_args(paths, sim.port(), nReadModule, "write", sImage), "limit_client write"},
    };
    int nConn = 0;
    for (const TStep& step : steps) {
        TRun run = run_timed(step.args, paths.sWork + "/wire-client.out");
        ++nConn;
        if (run.nStatus != 0 || !wait_for_closes(sLog, nConn)) {
            std::printf("  %s failed (status %d)\n", step.sWhat, run.nStatus);
            return false;
        }
    }
    bool fOk = true;
    if (!same_files(sImage, sLimitImage)) {
        std::printf("  the two images read differ\n");
        fOk = false;
    }
    std::string text;
    read_file(sLog, text);
    if (text.find(" error ") != std::string::npos) {
        std::printf("  the simulator logged errors, see %s\n", sLog.c_str());
        fOk = false;
    }
    const char* sOps[] = {"read", "write"};
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> a = conn_lines(text, 2 * k + 1);
        std::vector<std::string> b = conn_lines(text, 2 * k + 2);
        long nPackets = std::count_if(a.begin(), a.end(), [](const std::string& line) {
            return line.compare(0, 4, "pkt ") == 0;
        });
        bool fSame = a == b;
        std::printf("  %-5s: %ld packets from tarvex, %s\n", sOps[k], nPackets,
                    fSame ? "identical to limit_client's" : "DIFFERENT from limit_client's");
        fOk = fOk && fSame;
    }
    return fOk;
}

// Pins this process, and so every process it starts from then on, to one
// CPU for its lifetime; -1 leaves the placement to the scheduler.
class CPinned
{
  public:
    explicit CPinned(int nCpu)
    {
        m_fPinned = nCpu >= 0 && sched_getaffinity(0, sizeof m_saved, &m_saved) == 0;
        if (!m_fPinned)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(nCpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            die("cannot pin to CPU " + std::to_string(nCpu) + ": " + std::strerror(errno));
    }
    ~CPinned()
    {
        if (m_fPinned)
            sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    CPinned(const CPinned&) = delete;
    CPinned& operator=(const CPinned&) = delete;

  private:
    bool m_fPinned = false;
    cpu_set_t m_saved;
};

// The order of the runs in a round, and their names.
enum { Run_ReadTarvex, Run_ReadLimit, Run_WriteTarvex, Run_WriteLimit, Run_Count };
const char* const sRunNames[Run_Count] = {"read tarvex", "read limit", "write tarvex",
                                          "write limit"};
const char* const sOpNames[2] = {"read", "write"};
// Round trips of each transfer through the simulator: its packets and the
// switch line, whose answer is delayed like every other.
const int nOpTrips[2] = {nReadTrips + 1, nWriteTrips + 1};

// What one placement (pinned or not, with or without a delay) measured.
struct TPhase {
    std::vector<double> seconds[Run_Count];
    std::vector<double> cpuSeconds[Run_Count];
    std::vector<double> ratios[2]; // tarvex / limit of each round, read and write
};

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    double pos = q * static_cast<double>(values.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (pos - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

double median(const std::vector<double>& values) { return quantile(values, 0.5); }

// How far the median of `values` would move in another run of as many
// rounds: half the width of the range that holds 90% of the medians of
// 2000 resamples (a bootstrap, with a fixed seed).
double median_wobble(const std::vector<double>& values)
{
    if (values.size() < 2)
        return NAN;
    std::mt19937 random(12345);
    std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
    std::vector<double> medians;
    std::vector<double> sample(values.size());
    for (int i = 0; i < 2000; ++i) {
        for (double& value : sample)
            value = values[pick(random)];
        medians.push_back(median(sample));
    }
    return (quantile(medians, 0.95) - quantile(medians, 0.05)) / 2;
}

// Runs `nRounds` rounds, each one read and one write by tarvex and by the
// limit client, one after the other, through one simulator started with
// `simExtra`, all on CPU `nCpu` (-1: where the scheduler puts them).
bool run_rounds(const TPaths& paths, const std::string& sName, int nCpu, int nRounds,
                const std::vector<std::string>& simExtra, TPhase& phase)
{
    CPinned pinned(nCpu);
    std::vector<std::string> extra = {"--module", sReadModule};
    extra.insert(extra.end(), simExtra.begin(), simExtra.end());
    CSim sim(paths.sKelmosim, paths.sWork, sName, extra);
    std::string sImage = paths.sWork + "/image.bin";
    std::string sRead = paths.sWork + "/read.bin";
    std::vector<std::vector<std::string>> args = {
        tarvex_args(paths, sim.port(), nReadModule, "-r", sRead),
        limit_args(paths, sim.port(), nReadModule, "read", ""),
        tarvex_args(paths, sim.port(), nReadModule, "-w", sImage),
        limit_args(paths, sim.port(), nReadModule, "write", sImage),
    };
    args[Run_ReadLimit].pop_back(); // limit_client read keeps the image in memory
    bool fOk = true;
    std::printf("  round  read tarvex  read limit  write tarvex  write limit   (ms)\n");
    for (int r = 0; r < nRounds; ++r) {
        std::printf("  %5d", r + 1);
        double nRound[Run_Count];
        bool fRoundOk = true;
        for (int k = 0; k < Run_Count; ++k) {
            unlink(sRead.c_str());
            TRun run = run_timed(args[k], paths.sWork + "/transfer-client.out");
            if (run.nStatus != 0) {
                std::printf("\n  %s failed with status %d\n", sRunNames[k], run.nStatus);
                fOk = fRoundOk = false;
                continue;
            }
            if (k == Run_ReadTarvex && !same_files(sImage, sRead)) {
                std::printf("\n  the file tarvex read differs from the image\n");
                fOk = fRoundOk = false;
            }
            nRound[k] = run.nSeconds;
            phase.seconds[k].push_back(run.nSeconds);
            phase.cpuSeconds[k].push_back(run.nCpuSeconds);
            std::printf("  %11.1f", run.nSeconds * 1000);
        }
        if (fRoundOk) {
            phase.ratios[0].push_back(nRound[Run_ReadTarvex] / nRound[Run_ReadLimit]);
            phase.ratios[1].push_back(nRound[Run_WriteTarvex] / nRound[Run_WriteLimit]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("  median");
    for (int k = 0; k < Run_Count; ++k)
        std::printf("  %11.1f", median(phase.seconds[k]) * 1000);
    std::printf("\n");
    return fOk;
}

// "1.05 +-0.01 (range 0.98-1.12)": the median of the rounds' ratios, how far
// it would move in another run (median_wobble), and their range; with
// `fQuartiles` their quartiles too.
std::string ratio_text(const std::vector<double>& ratios, bool fQuartiles)
{
    char text[128];
    if (fQuartiles)
        std::snprintf(text, sizeof text, "%.2f +-%.2f (quartiles %.2f-%.2f, range %.2f-%.2f)",
                      median(ratios), median_wobble(ratios), quantile(ratios, 0.25),
                      quantile(ratios, 0.75), quantile(ratios, 0), quantile(ratios, 1));
    else
        std::snprintf(text, sizeof text, "%.2f +-%.2f (range %.2f-%.2f)", median(ratios),
                      median_wobble(ratios), quantile(ratios, 0), quantile(ratios, 1));
    return text;
}

// CPU time of the client per round trip, median of the rounds, in us.
double cpu_per_trip(const TPhase& phase, int nRun)
{
    return median(phase.cpuSeconds[nRun]) / nOpTrips[nRun / 2] * 1e6;
}

void print_cpu(const TPhase& phase)
{
    for (int op = 0; op < 2; ++op) {
        int t = 2 * op;
        std::printf("  %-5s: CPU time of the client (user + system) per round trip, median: "
                    "tarvex %.2f us, limit %.2f us (%.1f / %.1f ms a run): %.2fx\n",
                    sOpNames[op], cpu_per_trip(phase, t), cpu_per_trip(phase, t + 1),
                    median(phase.cpuSeconds[t]) * 1000, median(phase.cpuSeconds[t + 1]) * 1000,
                    cpu_per_trip(phase, t) / cpu_per_trip(phase, t + 1));
    }
}

// Rows for the performance table of doc/HACKING.md, gathered as the phases end.
std::vector<std::string> tableRows;

void add_row(const std::string& sWhat, const std::string& sRead, const std::string& sWrite,
             const std::string& sTarget)
{
    tableRows.push_back("| " + sWhat + " | " + sRead + " | " + sWrite + " | " + sTarget + " |");
}

std::string format(const char* sFormat, double a, double b = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, sFormat, a, b);
    return text;
}

void add_cpu_row(const std::string& sWhat, const TPhase& phase)
{
    add_row(sWhat,
            format("%.2f / %.2f µs", cpu_per_trip(phase, Run_ReadTarvex),
                   cpu_per_trip(phase, Run_ReadLimit)),
            format("%.2f / %.2f µs", cpu_per_trip(phase, Run_WriteTarvex),
                   cpu_per_trip(phase, Run_WriteLimit)),
            "");
}

// "1.10 (1.02-1.20)": the median of the rounds' ratios and their quartiles.
std::string quartiles_text(const std::vector<double>& ratios)
{
    return format("%.2f", median(ratios)) +
           format(" (%.2f-%.2f)", quantile(ratios, 0.25), quantile(ratios, 0.75));
}

bool time_pinned(const TPaths& paths, int nCpu, int nRounds)
{
    std::printf("\n== transfers, tarvex and the limit client each with the simulator on CPU %d "
                "alone: %d rounds, each run timed from spawn to exit\n",
                nCpu, nRounds);
    TPhase phase;
    bool fOk = run_rounds(paths, "pinned", nCpu, nRounds, {}, phase);
    for (int op = 0; op < 2; ++op) {
        int t = 2 * op;
        std::printf("  %-5s: ratio tarvex/limit %s; medians %.1f / %.1f ms, %.1f / %.1f us per "
                    "round trip\n",
                    sOpNames[op], ratio_text(phase.ratios[op], false).c_str(),
                    median(phase.seconds[t]) * 1000, median(phase.seconds[t + 1]) * 1000,
                    median(phase.seconds[t]) / nOpTrips[op] * 1e6,
                    median(phase.seconds[t + 1]) / nOpTrips[op] * 1e6);
    }
    print_cpu(phase);
    std::printf("  (+-: how far the median would move in another run of as many rounds, the "
                "90%% range\n   of the medians of resampled rounds)\n");
    add_row("wall time, tarvex / limit client, both on one CPU (median of " +
                std::to_string(nRounds) + " rounds)",
            format("**%.2f** ±%.2f", median(phase.ratios[0]), median_wobble(phase.ratios[0])),
            format("**%.2f** ±%.2f", median(phase.ratios[1]), median_wobble(phase.ratios[1])),
            "≤ 1.2");
    add_cpu_row("CPU time (user + system) per round trip, tarvex / limit client, one CPU", phase);
    return fOk;
}

bool time_unpinned(const TPaths& paths, int nRounds)
{
    std::printf("\n== transfers, placement left to the scheduler: %d rounds\n", nRounds);
    TPhase phase;
    bool fOk = run_rounds(paths, "unpinned", -1, nRounds, {}, phase);
    for (int op = 0; op < 2; ++op) {
        int t = 2 * op;
        std::printf("  %-5s: ratio tarvex/limit %s; medians %.1f / %.1f ms\n", sOpNames[op],
                    ratio_text(phase.ratios[op], true).c_str(), median(phase.seconds[t]) * 1000,
                    median(phase.seconds[t + 1]) * 1000);
    }
    print_cpu(phase);
    std::printf("  (depends on where the scheduler puts the two processes: a round trip costs "
                "some 15 us\n   when they share a CPU and some 100 us when one wakes the other "
                "across CPUs)\n");
    add_row("wall time unpinned, placement-dependent: median (quartiles) of " +
                std::to_string(nRounds) + " rounds",
            quartiles_text(phase.ratios[0]), quartiles_text(phase.ratios[1]), "");
    add_cpu_row("CPU time per round trip unpinned, tarvex / limit client", phase);
    return fOk;
}

bool time_latency(const TPaths& paths, int nCpu, int nDelayMs, int nRounds)
{
    std::printf("\n== transfers at %d ms per round trip (kelmosim --delay-ms %d), on CPU %d: "
                "%d rounds\n",
                nDelayMs, nDelayMs, nCpu, nRounds);
    TPhase phase;
    std::string sName = "delay" + std::to_string(nDelayMs);
    bool fOk =
        run_rounds(paths, sName, nCpu, nRounds,
                   {"--delay-ms", std::to_string(nDelayMs), "--faults-every-connection"}, phase);
    double nLimit[2];
    for (int op = 0; op < 2; ++op) {
        int t = 2 * op;
        nLimit[op] = nOpTrips[op] * nDelayMs / 1000.0;
        double nTarvex = median(phase.seconds[t]);
        double nClient = median(phase.seconds[t + 1]);
        std::printf("  %-5s: %d round trips x %d ms = %.3f s; tarvex %.3f s (%.3fx), limit client "
                    "%.3f s (%.3fx); %.1f us more than the delay per round trip\n",
                    sOpNames[op], nOpTrips[op], nDelayMs, nLimit[op], nTarvex, nTarvex / nLimit[op],
                    nClient, nClient / nLimit[op], (nTarvex - nLimit[op]) / nOpTrips[op] * 1e6);
    }
    add_row("at " + std::to_string(nDelayMs) +
                " ms per round trip: tarvex / (round trips × delay), median of " +
                std::to_string(nRounds),
            format("%.3f (%.2f s)", median(phase.seconds[Run_ReadTarvex]) / nLimit[0],
                   median(phase.seconds[Run_ReadTarvex])),
            format("%.3f (%.2f s)", median(phase.seconds[Run_WriteTarvex]) / nLimit[1],
                   median(phase.seconds[Run_WriteTarvex])),
            "≤ 1.02");
    return fOk;
}

// Seconds from the spawn of a tarvex read of the tiny module to the moment
// its switch line shows in the log; negative on failure.
double startup_once(const TPaths& paths, const CSim& sim, const std::string& sLog, int nConn)
{
    int nNotify = inotify_init1(IN_CLOEXEC);
    if (nNotify < 0 || inotify_add_watch(nNotify, sLog.c_str(), IN_MODIFY) < 0)
        die("inotify: " + std::string(std::strerror(errno)));
    std::string sWant = std::to_string(nConn) + " text BINARYMODE-";
    std::vector<std::string> args =
        tarvex_args(paths, sim.port(), nTinyModule, "-r", paths.sWork + "/tiny.bin");
    double nStart = now_seconds();
    pid_t pid = spawn(args, paths.sWork + "/startup-client.out", false);
    if (pid < 0)
        die("cannot start tarvex");
    double nSeen = -1;
    std::string text;
    while (nSeen < 0) {
        pollfd pfd = {nNotify, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0)
            break;
        double nNow = now_seconds();
        char events[4096];
        ssize_t n = read(nNotify, events, sizeof events);
        (void)n;
        if (read_file(sLog, text) && text.find(sWant) != std::string::npos)
            nSeen = nNow;
    }
    close(nNotify);
    int nWait = 0;
    waitpid(pid, &nWait, 0);
    if (nSeen < 0 || !WIFEXITED(nWait) || WEXITSTATUS(nWait) != 0 || !wait_for_closes(sLog, nConn))
        return -1;
    return nSeen - nStart;
}

bool time_startup(const TPaths& paths, int nRuns, const std::vector<long>& limits)
{
    std::printf("\n== start-up: spawn of tarvex to its switch line in the simulator's log, "
                "%d runs per limit\n",
                nRuns);
    std::string sLog = paths.sWork + "/startup.log";
    CSim sim(paths.sKelmosim, paths.sWork, "startup", {"--log", sLog, "--module", sTinyModule});
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    int nConn = 0;
    bool fOk = true;
    std::string sLimits;
    std::string sMedians;
    for (long nLimit : limits) {
        rlimit lim = saved;
        lim.rlim_cur = static_cast<rlim_t>(nLimit);
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur > lim.rlim_max) {
            std::printf("  ulimit -n %ld: above the hard limit %lu, skipped\n", nLimit,
                        static_cast<unsigned long>(lim.rlim_max));
            continue;
        }
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            die("setrlimit: " + std::string(std::strerror(errno)));
        std::vector<double> times;
        for (int i = 0; i < nRuns; ++i) {
            double n = startup_once(paths, sim, sLog, ++nConn);
            if (n < 0) {
                std::printf("  run %d at ulimit -n %ld failed\n", i + 1, nLimit);
                fOk = false;
                break;
            }
            times.push_back(n);
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        if (times.empty())
            continue;
        std::sort(times.begin(), times.end());
        std::printf("  ulimit -n %-6ld median %.2f ms  (min %.2f, max %.2f)\n", nLimit,
                    median(times) * 1000, times.front() * 1000, times.back() * 1000);
        sLimits += (sLimits.empty() ? "`" : " / `") + std::to_string(nLimit) + "`";
        sMedians += format(sMedians.empty() ? "%.1f" : " / %.1f", median(times) * 1000);
    }
    if (!sLimits.empty())
        tableRows.push_back("| start-up, spawn to the switch line at the server, `ulimit -n` " +
                            sLimits + " (median of " + std::to_string(nRuns) + ") | " + sMedians +
                            " ms | | < 10 ms |");
    return fOk;
}

// The numbers of a comma-separated list.
std::vector<long> numbers_of(const std::string& value)
{
    std::vector<long> numbers;
    for (size_t p = 0; p < value.size();) {
        size_t e = value.find(',', p);
        if (e == std::string::npos)
            e = value.size();
        numbers.push_back(std::atol(value.substr(p, e - p).c_str()));
        p = e + 1;
    }
    return numbers;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: transfer_bench --build DIR [--kelmosim PATH] [--limit PATH] [--work DIR]\n"
                 "                      [--rounds N] [--cpu N] [--delays MS,MS...] "
                 "[--latency-rounds N]\n"
                 "                      [--startup-runs N] [--nofile N,N...] [--rows FILE]\n");
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    std::string sBuild;
    std::string sKelmosim;
    std::string sLimit;
    std::string sWork;
    std::string sRows;
    int nRounds = 61;
    int nCpu = 0;
    std::vector<long> delays = {1, 10};
    int nLatencyRounds = 2;
    int nStartupRuns = 30;
    std::vector<long> limits = {1024, 20000};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        std::string value = argv[++i];
        if (arg == "--build") {
            sBuild = value;
        } else if (arg == "--kelmosim") {
            sKelmosim = value;
        } else if (arg == "--limit") {
            sLimit = value;
        } else if (arg == "--work") {
            sWork = value;
        } else if (arg == "--rows") {
            sRows = value;
        } else if (arg == "--rounds") {
            nRounds = std::atoi(value.c_str());
        } else if (arg == "--cpu") {
            nCpu = std::atoi(value.c_str());
        } else if (arg == "--delays") {
            delays = numbers_of(value);
        } else if (arg == "--latency-rounds") {
            nLatencyRounds = std::atoi(value.c_str());
        } else if (arg == "--startup-runs") {
            nStartupRuns = std::atoi(value.c_str());
        } else if (arg == "--nofile") {
            limits = numbers_of(value);
        } else {
            usage();
        }
    }
    bool fDelaysOk = std::all_of(delays.begin(), delays.end(), [](long n) { return n >= 0; });
    if (sBuild.empty() || nRounds < 1 || nCpu < 0 || nCpu >= CPU_SETSIZE || !fDelaysOk ||
        nLatencyRounds < 1 || nStartupRuns < 0)
        usage();
    if (sWork.empty())
        sWork = sBuild + "/bench-work";
    mkdir(sWork.c_str(), 0777);
    if (sKelmosim.empty())
        sKelmosim = sBuild + "/kelmosim";
    if (sLimit.empty())
        sLimit = sBuild + "/bench/limit_client";
    TPaths paths = {sBuild + "/tarvex", sKelmosim, sLimit, sWork};
    signal(SIGPIPE, SIG_IGN);

    bool fOk = check_wire(paths);
    if (!fOk) {
        std::printf("wire check failed: no timing\n");
        return 1;
    }
    std::fflush(stdout);
    fOk = time_pinned(paths, nCpu, nRounds) && fOk;
    std::fflush(stdout);
    fOk = time_unpinned(paths, nRounds) && fOk;
    std::fflush(stdout);
    for (long nDelay : delays) {
        if (nDelay > 0)
            fOk = time_latency(paths, nCpu, static_cast<int>(nDelay), nLatencyRounds) && fOk;
        std::fflush(stdout);
    }
    if (nStartupRuns > 0)
        fOk = time_startup(paths, nStartupRuns, limits) && fOk;
    if (!sRows.empty()) {
        FILE* rows = std::fopen(sRows.c_str(), "w");
        if (rows == nullptr)
            die("cannot write " + sRows);
        for (const std::string& row : tableRows)
            std::fprintf(rows, "%s\n", row.c_str());
        std::fclose(rows);
    }
    return fOk ? 0 : 1;
}
