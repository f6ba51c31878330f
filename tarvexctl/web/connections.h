// The connections serve has open, and a watch that shuts down any whose
// request header is not whole in time, or that lasts longer than its time:
// the library's own time-out counts silence only, not a client that sends a
// byte a second. The library tells of each connection's end (closed())
// before it closes the socket, so a descriptor shut down here is always the
// connection's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// One connection, from its start to its end: what the watch needs.
struct TConnection {
    using TSteady = std::chrono::steady_clock;
    int fd = -1;
    std::string sAddress;
    TSteady::time_point opened;
    TSteady::time_point waiting; // since when a request's header is awaited
    bool fAwaiting = true;       // false while a request is answered
    bool fShut = false;
    size_t nTargetBytes = 0; // of the request line's target, as sent
    int nRequests = 0;
};

class CConnections
{
  public:
    // A header must be whole `nHeaderLimit` seconds after the connection
    // opened or its previous answer went; a connection lasts at most
    // `nConnectionLimit` seconds.
    CConnections(double nHeaderLimit, double nConnectionLimit);
    ~CConnections();
    CConnections(const CConnections&) = delete;
    CConnections& operator=(const CConnections&) = delete;

    TConnection* opened(int fd, std::string sAddress);
    void closed(TConnection* c);
    void target(TConnection* c, size_t nBytes);
    // The header is whole: its request's number on the connection.
    int header_whole(TConnection* c);
    void answered(TConnection* c);
    size_t target_bytes(TConnection* c);

  private:
    void watch();

    TConnection::TSteady::duration m_header;
    TConnection::TSteady::duration m_whole;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_fEnd = false;
    std::set<TConnection*> m_open;
    std::thread m_watcher;
};
