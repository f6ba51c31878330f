/*
 * Turns the text operands of a command into checked values. One bounded decimal parser serves both
 * ports and module numbers, while a host is either taken as it stands or resolved to an IPv4
 * address. Results are built in locals and copied out only on success, so a failed parse leaves
 * the caller's target or module number as it was.
 */
#include "exchange/target.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "base/tarvex_contract.h"

namespace {

// Digits only, value at most `limit`; false otherwise.
bool small_number(const std::string& text, long limit, long& value)
{
    // Six digits keep the value under 1000000, so the sum below cannot overflow. Leading zeros
    // count: "000080" gives 80, "0000080" is refused.
    if (text.empty() || text.size() > 6)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= limit;
}

} // namespace

bool parse_target(const std::string& text, TTarget& target, bool& fResolve, std::string& sError)
{
    fResolve = false;
    TTarget t;
    // The last colon splits, so "a:1:80" gives host "a:1" and port 80. "host:" has an empty port,
    // which is refused, not defaulted.
    size_t colon = text.rfind(':');
    t.sHost = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) {
        long port = 0;
        std::string sPort = text.substr(colon + 1);
        if (!small_number(sPort, 65535, port) || port < 1) {
            sError = "port '" + sPort + "' in '" + text + "' is not a number from 1 to 65535";
            return false;
        }
        t.nPort = static_cast<int>(port);
    }
    if (t.sHost.empty()) {
        sError = "no host in '" + text + "'";
        return false;
    }
    // tarvex takes "localhost" and dotted addresses only (its own check).
    if (is_tarvex_address(t.sHost.c_str())) {
        t.sAddress = t.sHost;
        target = t;
        return true;
    }
    bool fName =
        t.sHost.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
    // Catches mistyped addresses: getaddrinfo would read a short form such as "10.1" as 10.0.0.1.
    bool fDigitsAndDots = t.sHost.find_first_not_of("0123456789.") == std::string::npos;
    if (!fName || fDigitsAndDots) {
        sError = "host '" + t.sHost + "' is neither an IPv4 address nor a host name";
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 answers only, which the cast to sockaddr_in below relies on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int err = getaddrinfo(t.sHost.c_str(), nullptr, &hints, &found);
    if (err != 0 || found == nullptr) {
        fResolve = true;
        sError = "cannot resolve host '" + t.sHost + "': " + gai_strerror(err);
        return false;
    }
    // The first answer is used, copied out before the list is freed.
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address,
              sizeof address);
    freeaddrinfo(found);
    t.sAddress = address;
    target = t;
    return true;
}

bool parse_module_number(const std::string& text, int& nModule, std::string& sError)
{
    long value = 0;
    if (!small_number(text, 254, value)) {
        sError = "module '" + text + "' is not a number from 0 to 254";
        return false;
    }
    nModule = static_cast<int>(value);
    return true;
}
