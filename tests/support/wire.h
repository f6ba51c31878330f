// Bytes on the test side of a socketpair that stands for the server.
#pragma once

#include <string>
#include <unistd.h>

// Everything the (non-blocking) descriptor holds now.
inline std::string drain_socket(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

// A binary packet: the 2-byte little-endian length, then the payload.
inline std::string framed(const std::string& payload)
{
    std::string s;
    s += static_cast<char>(payload.size() & 0xFF);
    s += static_cast<char>(payload.size() >> 8);
    return s + payload;
}
