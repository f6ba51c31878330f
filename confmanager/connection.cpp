#include "connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "output.h"
#include "progress.h"

#include "base/descriptor.h"
#include "base/monotonic_clock.h"
#include "base/tarvex_contract.h"

namespace {

const int nConnectWaitMs = 20000;

// Closes the descriptors from 3 upwards listed in /proc/self/fd; false when
// that directory cannot be read.
bool close_listed_fds(int keep)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    int nOwn = dirfd(dir);
    // Collect first: closing while reading would disturb the listing.
    int fds[256];
    bool fMore = true;
    while (fMore) {
        int n = 0;
        fMore = false;
        rewinddir(dir);
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || end == entry->d_name || fd < 3 || fd == nOwn || fd == keep)
                continue;
            if (n == static_cast<int>(sizeof fds / sizeof fds[0])) {
                fMore = true;
                break;
            }
            fds[n++] = static_cast<int>(fd);
        }
        for (int i = 0; i < n; ++i)
            close(fds[i]);
    }
    closedir(dir);
    return true;
}

} // namespace

void close_inherited_fds() { close_inherited_fds(-1); }

void close_inherited_fds(int keep)
{
#ifdef SYS_close_range
    if (keep < 3) {
        if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
            return;
    } else if ((keep == 3 || syscall(SYS_close_range, 3u, keep - 1u, 0u) == 0) &&
               syscall(SYS_close_range, keep + 1u, ~0u, 0u) == 0) {
        return;
    }
#endif
    if (close_listed_fds(keep))
        return;
    for (int fd = getdtablesize() - 1; fd >= 3; --fd)
        if (fd != keep && fcntl(fd, F_GETFD) != -1)
            close(fd);
}

void pause_seconds(double seconds)
{
    double nEnd = monotonic_seconds() + seconds;
    for (double nLeft = seconds; nLeft > 0 && !progress_reader_gone();
         nLeft = nEnd - monotonic_seconds()) {
        // Without a progress descriptor poll watches nothing and only waits.
        pollfd pfd = {progress_watch_fd(), 0, 0};
        poll(&pfd, 1, static_cast<int>(nLeft * 1000) + 1);
    }
}

int Login_ethernet(const char* ip, in_addr_t port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        print_line("Can't create kelmo socket!");
        return -1;
    }
    if (!make_nonblock(sock)) {
        close(sock);
        print_line("Can't make kelmo socket nonblock!");
        return -1;
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        print_line("Can't set kelmo socket option SO_REUSEADDR!");

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(ip, nullptr, &hints, &found) != 0 || found == nullptr) {
        close(sock);
        print_line("Error resolve server!");
        return -1;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);

    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        if (errno != EINPROGRESS) {
            close(sock);
            print_line(Line_ConnectFailedAtOnce);
            return -1;
        }
        print_line(Line_Connecting);
        pollfd pfds[2] = {{sock, POLLIN | POLLOUT, 0}, {progress_watch_fd(), 0, 0}};
        int n = poll(pfds, 2, nConnectWaitMs);
        const pollfd& pfd = pfds[0];
        if (n > 0 && pfds[1].revents != 0) {
            // The program that ran tarvex has gone; the caller ends the run.
            close(sock);
            return -1;
        }
        if (n == 0) {
            close(sock);
            print_line(Line_ConnectTimedOut);
            return -1;
        }
        // A refused or failed attempt shows as readable and writable at
        // once, or as an error pending on the socket.
        bool fReadable = (pfd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        bool fWritable = (pfd.revents & POLLOUT) != 0;
        int err = -1;
        socklen_t errLen = sizeof err;
        if (n < 0 || (fReadable && fWritable) ||
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0 || err != 0) {
            close(sock);
            print_line(Line_ConnectFailed);
            return -1;
        }
    }
    // Connected, the socket blocks: the main loop reads without a poll
    // before it. A read waits at most a second (the tick's signal ends it
    // sooner), a write a second at a time before the sender's stall check.
    timeval limit = {1, 0};
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
        close(sock);
        print_line("Can't set kelmo socket options!");
        return -1;
    }
    char log[50];
    std::snprintf(log, sizeof log, "%s%s\n\n", Line_Connected, ip);
    write_out(log, std::strlen(log));
    return sock;
}
