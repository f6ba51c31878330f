// transfer_bench: times tarvex against the round-trip limit through the same
// simulated exchange, and times tarvex's start-up.
//
//   transfer_bench --build DIR [--limit PATH] [--work DIR] [--rounds N]
//                  [--startup-runs N] [--nofile N,N...]
//
// DIR is a build directory holding tarvex, kelmosim and bench/limit_client;
// --limit names another limit_client (to time an older build of tarvex and
// kelmosim that has none).
// In this order it:
//  1. checks that tarvex and limit_client say the same on the wire: both
//     read module 5 (a 381920-byte image in 185-byte blocks) and write it
//     back through a simulator that logs every packet, and the two logs must
//     match line for line;
//  2. times, in N interleaved rounds, a full read and a full write by each
//     client through a simulator that logs nothing, every run from the
//     spawn of the client to its exit (start-up and, for tarvex, the flushed
//     save of the file included), and prints the medians and the ratios
//     tarvex / limit;
//  3. times tarvex's start-up at each descriptor limit given: from the spawn
//     to the moment the switch line shows in the simulator's log (which is
//     written a line at a time), seen through inotify.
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

double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

struct TSeries {
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
};

bool time_transfers(const TPaths& paths, int nRounds)
{
    std::printf("\n== transfers: %d rounds, each run timed from spawn to exit\n", nRounds);
    CSim sim(paths.sKelmosim, paths.sWork, "quiet", {"--module", sReadModule});
    std::string sImage = paths.sWork + "/image.bin";
    std::string sRead = paths.sWork + "/read.bin";
    const char* sNames[] = {"read tarvex", "read limit", "write tarvex", "write limit"};
    std::vector<std::vector<std::string>> args = {
        tarvex_args(paths, sim.port(), nReadModule, "-r", sRead),
        limit_args(paths, sim.port(), nReadModule, "read", ""),
        tarvex_args(paths, sim.port(), nReadModule, "-w", sImage),
        limit_args(paths, sim.port(), nReadModule, "write", sImage),
    };
    args[1].pop_back(); // limit_client read keeps the image in memory
    std::vector<TSeries> series(4);
    bool fOk = true;
    std::printf("  round  read tarvex  read limit  write tarvex  write limit   (ms)\n");
    for (int r = 0; r < nRounds; ++r) {
        std::printf("  %5d", r + 1);
        for (int k = 0; k < 4; ++k) {
            TRun run = run_timed(args[k], paths.sWork + "/transfer-client.out");
            if (run.nStatus != 0) {
                std::printf("\n  %s failed with status %d\n", sNames[k], run.nStatus);
                fOk = false;
                continue;
            }
            series[k].seconds.push_back(run.nSeconds);
            series[k].cpuSeconds.push_back(run.nCpuSeconds);
            std::printf("  %11.1f", run.nSeconds * 1000);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (!same_files(sImage, sRead)) {
        std::printf("  the file tarvex read differs from the image\n");
        fOk = false;
    }
    double m[4];
    double lo[4];
    for (int k = 0; k < 4; ++k) {
        m[k] = median(series[k].seconds);
        lo[k] = series[k].seconds.empty()
                    ? NAN
                    : *std::min_element(series[k].seconds.begin(), series[k].seconds.end());
    }
    std::printf("  median %11.1f  %10.1f  %12.1f  %11.1f\n", m[0] * 1000, m[1] * 1000, m[2] * 1000,
                m[3] * 1000);
    std::printf("  min    %11.1f  %10.1f  %12.1f  %11.1f\n", lo[0] * 1000, lo[1] * 1000,
                lo[2] * 1000, lo[3] * 1000);
    const char* sOps[] = {"read ", "write"};
    const int nTrips[] = {nReadTrips, nWriteTrips};
    std::printf("\n");
    for (int k = 0; k < 2; ++k) {
        double t = m[2 * k];
        double l = m[2 * k + 1];
        std::printf("  %s: median tarvex %.1f ms, limit %.1f ms: ratio tarvex/limit %.2f "
                    "(%.1f vs %.1f us per round trip, %d round trips); ratio of the minima %.2f\n",
                    sOps[k], t * 1000, l * 1000, t / l, t / nTrips[k] * 1e6, l / nTrips[k] * 1e6,
                    nTrips[k], lo[2 * k] / lo[2 * k + 1]);
    }
    std::printf("  CPU time of the client (user + system), median: read tarvex %.1f ms, "
                "limit %.1f ms; write tarvex %.1f ms, limit %.1f ms\n",
                median(series[0].cpuSeconds) * 1000, median(series[1].cpuSeconds) * 1000,
                median(series[2].cpuSeconds) * 1000, median(series[3].cpuSeconds) * 1000);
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
    }
    return fOk;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: transfer_bench --build DIR [--limit PATH] [--work DIR] "
                         "[--rounds N] [--startup-runs N] [--nofile N,N...]\n");
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    std::string sBuild;
    std::string sLimit;
    std::string sWork;
    int nRounds = 5;
    int nStartupRuns = 30;
    std::vector<long> limits = {1024, 20000};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        std::string value = argv[++i];
        if (arg == "--build") {
            sBuild = value;
        } else if (arg == "--limit") {
            sLimit = value;
        } else if (arg == "--work") {
            sWork = value;
        } else if (arg == "--rounds") {
            nRounds = std::atoi(value.c_str());
        } else if (arg == "--startup-runs") {
            nStartupRuns = std::atoi(value.c_str());
        } else if (arg == "--nofile") {
            limits.clear();
            for (size_t p = 0; p < value.size();) {
                size_t e = value.find(',', p);
                if (e == std::string::npos)
                    e = value.size();
                limits.push_back(std::atol(value.substr(p, e - p).c_str()));
                p = e + 1;
            }
        } else {
            usage();
        }
    }
    if (sBuild.empty() || nRounds < 1 || nStartupRuns < 0)
        usage();
    if (sWork.empty())
        sWork = sBuild + "/bench-work";
    mkdir(sWork.c_str(), 0777);
    if (sLimit.empty())
        sLimit = sBuild + "/bench/limit_client";
    TPaths paths = {sBuild + "/tarvex", sBuild + "/kelmosim", sLimit, sWork};
    signal(SIGPIPE, SIG_IGN);

    bool fOk = check_wire(paths);
    if (!fOk) {
        std::printf("wire check failed: no timing\n");
        return 1;
    }
    std::fflush(stdout);
    fOk = time_transfers(paths, nRounds) && fOk;
    std::fflush(stdout);
    if (nStartupRuns > 0)
        fOk = time_startup(paths, nStartupRuns, limits) && fOk;
    return fOk ? 0 : 1;
}
