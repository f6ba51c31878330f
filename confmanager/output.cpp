#include "output.h"
#include "progress.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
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

bool write_out(const char* text, size_t len)
{
    progress_clear_meter();
    return write_all(1, text, len);
}

void print_line(const char* text)
{
    size_t len = std::strlen(text);
    char small[256];
    if (len < sizeof small) {
        std::memcpy(small, text, len);
        small[len] = '\n';
        write_out(small, len + 1);
        return;
    }
    std::string line(text, len);
    line += '\n';
    write_out(line.data(), line.size());
}

void print_format(const char* fmt, ...)
{
    char small[512];
    va_list args;
    va_start(args, fmt);
    int len = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (len < 0)
        return;
    if (static_cast<size_t>(len) < sizeof small) {
        write_out(small, static_cast<size_t>(len));
        return;
    }
    std::string line(static_cast<size_t>(len) + 1, '\0');
    va_start(args, fmt);
    std::vsnprintf(&line[0], line.size(), fmt, args);
    va_end(args);
    write_out(line.data(), static_cast<size_t>(len));
}
