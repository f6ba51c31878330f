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
#include "web/http_parts.h"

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
