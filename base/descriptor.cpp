/*
 * Works on raw descriptors; each function answers true or false, and on false errno still holds
 * the reason from the system call that failed.
 */
#include "base/descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

bool write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd pfd = {fd, POLLOUT, 0};
                // The result is not looked at: on room, a signal or one second gone, the write is
                // just tried again, so there is no overall time limit.
                poll(&pfd, 1, 1000);
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool make_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool make_close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1)
        return false;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}
