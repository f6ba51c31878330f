/*
 * Turns a --listen text into a numeric address, opens a listening socket on it, and works out
 * which bytes of an answer a Range header asks for. parse_listen comes first: listen_on counts on
 * a host that inet_pton has already accepted for the family in fV6. listen_on then writes the
 * bound port back, so that text() names the real one. parse_range stands apart from both, and
 * nothing here keeps state between calls.
 */
#include "web/http_parts.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

} // namespace

int listen_on(TListenAddress& address, std::string& sError)
{
    sockaddr_storage storage = {};
    socklen_t nLength = 0;
    if (address.fV6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(address.nPort));
        inet_pton(AF_INET6, address.sHost.c_str(), &a->sin6_addr);
        nLength = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(address.nPort));
        inet_pton(AF_INET, address.sHost.c_str(), &a->sin_addr);
        nLength = sizeof *a;
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int nOn = 1;
    // The tests stop at the first call that fails. getsockname comes last, as the kernel picks a
    // port for port 0 only when the socket is bound, and it overwrites `storage` with the result.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&storage), nLength) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &nLength) != 0) {
        sError = "cannot listen on " + address.text() + ": " + std::strerror(errno);
        // Closed only after the message has read errno, which close could change.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    address.nPort = ntohs(address.fV6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

namespace {

bool loopback(const std::string& host, bool fV6)
{
    if (fV6) {
        in6_addr a;
        return inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
    }
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// A decimal number of at most 18 digits (no sign, no space).
bool range_number(const std::string& text, size_t& n)
{
    // 18 digits stay below 10^18, so stoull cannot overflow and throw.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    n = static_cast<size_t>(std::stoull(text));
    return true;
}

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

std::string TListenAddress::text() const
{
    return (fV6 ? "[" + sHost + "]" : sHost) + ":" + std::to_string(nPort);
}

bool parse_listen(const std::string& text, TListenAddress& address, std::string& sError)
{
    // Filled in beside `address`, which a failed parse therefore leaves as it was.
    TListenAddress a;
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            sError = "--listen " + text + ": no ']' after the IPv6 address";
            return false;
        }
        // In "[::1]:8470" the ']' is at 4, so the host is the 3 characters from 1, and the port
        // starts at 6.
        host = text.substr(1, close - 1);
        a.fV6 = true;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                sError = "--listen " + text + ": ':PORT' wanted after ']'";
                return false;
            }
            port = text.substr(close + 2);
        }
    } else {
        // Without a colon, rfind gives npos: the host is the whole text, and the empty port keeps
        // the default. A bare "::1" splits at its last colon, and the colon left in the host
        // reveals it.
        size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos)
            port = colon + 1 < text.size() ? text.substr(colon + 1) : "-";
        if (host.find(':') != std::string::npos) {
            sError = "--listen " + text + ": write an IPv6 address in brackets, [::1]:8470";
            return false;
        }
    }
    if (host == "localhost")
        host = "127.0.0.1";
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(a.fV6 ? AF_INET6 : AF_INET, host.c_str(), buffer) != 1) {
        sError = "--listen " + text + ": '" + host + "' is no " + (a.fV6 ? "IPv6" : "IPv4") +
                 " address (give the address, not a host name)";
        return false;
    }
    if (!port.empty()) {
        // The length is tested before stoi, which so never sees more than five digits.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) > 65535) {
            sError = "--listen " + text + ": the port is a number from 0 to 65535";
            return false;
        }
        a.nPort = std::stoi(port);
    }
    a.sHost = host;
    a.fLoopback = loopback(host, a.fV6);
    address = a;
    return true;
}

ERange parse_range(const std::string& header, bool fIfRange, size_t nLength, THttpRange& range)
{
    std::string text = trimmed(header);
    size_t equals = text.find('=');
    if (text.empty() || fIfRange || equals == std::string::npos)
        return ERange::Whole;
    std::string unit = trimmed(text.substr(0, equals));
    for (char& ch : unit)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (unit != "bytes")
        return ERange::Whole;
    std::string sRange = trimmed(text.substr(equals + 1));
    size_t dash = sRange.find('-');
    // An empty answer has no byte to name, so even a well-formed range of it is refused.
    if (sRange.find(',') != std::string::npos || dash == std::string::npos || nLength == 0)
        return ERange::Refused;
    std::string first = sRange.substr(0, dash);
    std::string last = sRange.substr(dash + 1);
    size_t a = 0;
    size_t b = 0;
    if (first.empty()) {
        // The last b bytes.
        if (!range_number(last, b) || b == 0)
            return ERange::Refused;
        // Of 1000 bytes, "-300" gives 700 to 999. Asking for more than there are, as "-5000",
        // gives 0 to 999 without wrapping below zero.
        range.nFirst = b >= nLength ? 0 : nLength - b;
        range.nLast = nLength - 1;
        return ERange::Part;
    }
    if (!range_number(first, a) || a >= nLength)
        return ERange::Refused;
    if (last.empty())
        b = nLength - 1;
    else if (!range_number(last, b) || b < a)
        return ERange::Refused;
    range.nFirst = a;
    // Of 1000 bytes, "200-4999" gives 200 to 999, while "1000-" was refused above as its start is
    // past the end.
    range.nLast = std::min(b, nLength - 1);
    return ERange::Part;
}
