/*
 * Puts finished text on standard output. Both print functions build the whole text first, in a
 * stack buffer or, when it is too long, in a string, and write_out clears the progress meter
 * before writing it.
 */
#include "output.h"
#include "progress.h"

#include "base/descriptor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

bool write_out(const char* text, size_t len)
{
    progress_clear_meter();
    return write_all(1, text, len);
}

void print_line(const char* text)
{
    size_t len = std::strlen(text);
    char small[256];
    // 255 characters and the newline just fill the 256 bytes; longer text takes the string.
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
    // The first vsnprintf used up the argument list, so it is started afresh.
    va_start(args, fmt);
    std::vsnprintf(&line[0], line.size(), fmt, args);
    va_end(args);
    write_out(line.data(), static_cast<size_t>(len));
}
