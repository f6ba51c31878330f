// fd_walk: what closing inherited descriptors costs at the current
// descriptor limit (run it under `ulimit -n N`), three ways:
//  - close_range(3, ~0, 0), which tarvex uses;
//  - listing /proc/self/fd, tarvex's fallback;
//  - asking fcntl(F_GETFD) about every descriptor from 3 to the limit, the
//    old way, whose cost grows with the limit.
// Only descriptors 0 to 2 are open, as when tarvex is started from a shell,
// so all three do the same work: close nothing. Prints the median of many
// runs of each, in microseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

double now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <typename F> double median_us(int nRuns, F run)
{
    std::vector<double> times;
    for (int i = 0; i < nRuns; ++i) {
        double nStart = now_us();
        run();
        times.push_back(now_us() - nStart);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Returns the number of descriptors from 3 upwards found open.
int walk_fcntl()
{
    int nOpen = 0;
    for (int fd = getdtablesize() - 1; fd >= 3; --fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++nOpen;
    return nOpen;
}

int list_proc()
{
    int nOpen = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir))
        if (std::atoi(entry->d_name) >= 3 && std::atoi(entry->d_name) != dirfd(dir))
            ++nOpen;
    closedir(dir);
    return nOpen;
}

} // namespace

int main(int argc, char** argv)
{
    int nRuns = argc > 1 ? std::atoi(argv[1]) : 200;
    if (nRuns < 1)
        nRuns = 1;
    int nLimit = getdtablesize();
    double nRange = -1;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        nRange = median_us(nRuns, [] { syscall(SYS_close_range, 3u, ~0u, 0u); });
#endif
    int nFound = 0;
    double nProc = median_us(nRuns, [&] { nFound = list_proc(); });
    double nWalk = median_us(nRuns, [&] { nFound += walk_fcntl(); });
    std::printf("  ulimit -n %-6d close_range %8.1f us   /proc/self/fd %8.1f us   "
                "fcntl walk %8.1f us   (median of %d; %d found open)\n",
                nLimit, nRange, nProc, nWalk, nRuns, nFound);
    return 0;
}
