// tarvexctl serve: the web page of web/site over HTTP (Debian's
// libmicrohttpd: event-driven, so that a slow client holds no worker),
// read-only, on this host alone unless TLS and users are given. Lower
// layer: it reports, the command prints.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "outcome.h"

// The port serve listens on unless told otherwise.
const int Serve_DefaultPort = 8470;

struct TServeSettings {
    std::string sStore;
    std::string sListen; // "ADDR:PORT", "[V6]:PORT"; empty: 127.0.0.1 and the default port
    std::string sTlsCert;
    std::string sTlsKey;
    std::string sUsers;
    long nMaxAge = 26 * 3600;           // what the pages and /api/status judge stale
    int nConnections = 8;               // requests answered at once (the threads)
    double nConnectionSeconds = 60;     // a connection's time, its requests included
    std::time_t tNow = 0;               // judge as at this time; 0: the clock's
    std::string sVersion;               // of tarvexctl, for /metrics' build info
    std::vector<std::string> inventory; // an inventory's exchanges; empty: none given
    bool fInventory = false;            // an inventory was given
};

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

// What the server says while it runs.
struct TServeEvents {
    std::function<void(const std::string&)> warning; // at start: the certificate expires...
    std::function<void(const std::string&)> ready;   // "http://127.0.0.1:8470/", once listening
    std::function<void(const std::string&)> log;     // one line per request
    std::function<bool()> stop;                      // polled: true ends the server
};

// Checks the settings and serves until events.stop() says so, then ends at
// once whatever the clients do (an answer being made is finished first;
// the reading of every manifest begun at start is not waited for).
// Refused before listening, with every reason in `errors`: a listen
// address that is not this host's loopback without TLS and users (Usage),
// TLS half given or users without TLS (Usage), a users file refused
// (Usage), a certificate or key that does not load (Usage), a store that
// cannot be read (StoreUnreadable), an address that cannot be listened on
// or a server that cannot start (LocalError). A certificate that is
// expired, not yet valid or expires within Certificate_WarnDays is served,
// and said through events.warning.
EOutcome serve_store(const TServeSettings& settings, const TServeEvents& events,
                     std::vector<std::string>& errors);
