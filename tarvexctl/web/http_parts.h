// The parts of serve's HTTP that are plain text to parse: the address it
// listens on and the Range header of a request. Pure functions, tested and
// fuzzed without a server.
#pragma once

#include <cstddef>
#include <string>

// The port serve listens on unless told otherwise.
const int Serve_DefaultPort = 8470;

struct TListenAddress {
    std::string sHost; // a numeric address
    int nPort = Serve_DefaultPort;
    bool fLoopback = true;
    bool fV6 = false;
    // "127.0.0.1:8470", "[::1]:8470"
    std::string text() const;
};

// Parses "ADDR:PORT" (a numeric IPv4 address or "localhost"), "[V6]:PORT",
// or ADDR alone (the default port). False with the reason for anything
// else, host names included (the address listened on is said, not looked up).
bool parse_listen(const std::string& text, TListenAddress& address, std::string& sError);

// What a Range header asks of an answer: all of it (no header, another
// unit, or If-Range, as no answer here has a validator), one part, or
// nothing (several ranges, which would multiply an image; a range past the
// end; a malformed one: 416).
enum class ERange { Whole, Part, Refused };
struct THttpRange {
    size_t nFirst = 0;
    size_t nLast = 0; // included
};
// Reads the Range header `header` (empty: none) for an answer of `nLength`
// bytes; for Part, the bytes in `range`, the end clamped to the answer's.
ERange parse_range(const std::string& header, bool fIfRange, size_t nLength, THttpRange& range);

// A listening socket on `address` (port 0: a free one, then written back
// into `address`). -1 with the reason.
int listen_on(TListenAddress& address, std::string& sError);
