/*
 * Tracks open connections in a set under one mutex, while a thread wakes about every 100 ms and
 * shuts down those past a limit. An entry is made by opened(), switches between awaiting a header
 * and being answered, and is freed by closed(), after which its pointer must not be used.
 */
#include "web/connections.h"

#include <sys/socket.h>

namespace {

using TSteady = TConnection::TSteady;

TSteady::duration seconds(double n)
{
    return std::chrono::duration_cast<TSteady::duration>(std::chrono::duration<double>(n));
}

} // namespace

// The thread starts inside the initializer list and uses the mutex, the flag and the set at once,
// so m_watcher must stay the last member declared.
CConnections::CConnections(double nHeaderLimit, double nConnectionLimit)
    : m_header(seconds(nHeaderLimit)), m_whole(seconds(nConnectionLimit)),
      m_watcher([this] { watch(); })
{
}

CConnections::~CConnections()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fEnd = true;
    }
    m_wake.notify_all();
    m_watcher.join();
}

TConnection* CConnections::opened(int fd, std::string sAddress)
{
    auto* c = new TConnection;
    c->fd = fd;
    c->sAddress = std::move(sAddress);
    c->opened = c->waiting = TSteady::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(c);
    return c;
}

void CConnections::closed(TConnection* c)
{
    if (c == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removed under the lock before it is freed, so the watch never meets a dangling pointer.
        m_open.erase(c);
    }
    delete c;
}

void CConnections::target(TConnection* c, size_t nBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    c->nTargetBytes = nBytes;
}

int CConnections::header_whole(TConnection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    c->fAwaiting = false;
    return ++c->nRequests;
}

void CConnections::answered(TConnection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    c->fAwaiting = true;
    // The header limit starts afresh here, so it also bounds how long a kept-alive connection may
    // sit idle.
    c->waiting = TSteady::now();
}

size_t CConnections::target_bytes(TConnection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return c->nTargetBytes;
}

void CConnections::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_fEnd) {
        m_wake.wait_for(lock, std::chrono::milliseconds(100));
        auto now = TSteady::now();
        for (TConnection* c : m_open)
            if (!c->fShut &&
                ((c->fAwaiting && now - c->waiting > m_header) || now - c->opened > m_whole)) {
                // The library's next read or write fails, and it closes the connection.
                ::shutdown(c->fd, SHUT_RDWR);
                c->fShut = true;
            }
    }
}
