#include "web/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "store/manifest_cache.h"
#include "store/store.h"
#include "web/site.h"
#include "web/users.h"

namespace {

// What a request's header lines may come to in all, and how many there may
// be (the library already refuses one line over 8 KiB).
const size_t nMaxHeaderBytes = 16 * 1024;
const size_t nMaxHeaders = 64;

const char sPolicy[] = "default-src 'none'; style-src 'self'; img-src 'self'; "
                       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

void set_once(httplib::Response& res, const char* name, const std::string& value)
{
    if (!res.has_header(name))
        res.set_header(name, value);
}

// The headers of every answer, whatever it is.
void harden(httplib::Response& res)
{
    set_once(res, "Content-Security-Policy", sPolicy);
    set_once(res, "X-Content-Type-Options", "nosniff");
    set_once(res, "Referrer-Policy", "no-referrer");
    set_once(res, "X-Frame-Options", "DENY");
    set_once(res, "Cross-Origin-Resource-Policy", "same-origin");
    set_once(res, "Cache-Control", "no-store");
}

void refuse(httplib::Response& res, int nStatus, const std::string& text)
{
    res.status = nStatus;
    res.set_content(text, "text/plain; charset=utf-8");
    harden(res);
}

bool headers_too_large(const httplib::Request& req)
{
    if (req.headers.size() > nMaxHeaders)
        return true;
    size_t n = 0;
    for (const auto& h : req.headers)
        n += h.first.size() + h.second.size() + 4;
    return n > nMaxHeaderBytes;
}

// The sockets open in this process, by descriptor.
std::set<int> open_sockets()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    int nSelf = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        struct stat info;
        if (fd != nSelf && fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// The library's thread pool, with a time limit on each connection as a
// whole: the library bounds each read and write, not a client that sends a
// header line every few seconds for ever. The pool is handed each
// connection right after it is accepted, without its descriptor: the
// socket that appeared since is it. A connection over its time is shut
// down, which ends the worker's reads and writes; the worker closes it.
class CWatchedPool : public httplib::TaskQueue
{
  public:
    CWatchedPool(size_t nThreads, double nLimitSeconds)
        : m_pool(nThreads),
          m_limit(std::chrono::milliseconds(static_cast<long>(nLimitSeconds * 1000))),
          m_known(open_sockets()), m_watcher([this] { watch(); })
    {
    }
    ~CWatchedPool() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fEnd = true;
        }
        m_wake.notify_all();
        m_watcher.join();
    }

    void enqueue(std::function<void()> fn) override
    {
        std::vector<int> fresh;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : open_sockets())
                if (m_known.count(fd) == 0 && m_waiting.count(fd) == 0 &&
                    m_started.count(fd) == 0) {
                    fresh.push_back(fd);
                    m_waiting.insert(fd);
                }
        }
        m_pool.enqueue([this, fn, fresh] {
            {
                // Its time counts from here: waiting for a worker is not its doing.
                std::lock_guard<std::mutex> lock(m_mutex);
                for (int fd : fresh) {
                    m_waiting.erase(fd);
                    m_started[fd] = {std::chrono::steady_clock::now(), false};
                }
            }
            fn();
            // The socket is closed by now, and its number may already be a
            // new connection's: that one then goes unwatched, and in this
            // short while an old entry over its time could shut it down.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : fresh)
                m_started.erase(fd);
        });
    }
    void shutdown() override { m_pool.shutdown(); }

  private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_fEnd) {
            m_wake.wait_for(lock, std::chrono::milliseconds(250));
            auto now = std::chrono::steady_clock::now();
            for (auto& c : m_started)
                if (!c.second.fShut && now - c.second.start > m_limit) {
                    ::shutdown(c.first, SHUT_RDWR);
                    c.second.fShut = true;
                }
        }
    }

    httplib::ThreadPool m_pool;
    std::chrono::steady_clock::duration m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_fEnd = false;
    std::set<int> m_known;   // sockets before the first connection: the listener's
    std::set<int> m_waiting; // accepted, waiting for a worker
    struct TWatched {
        std::chrono::steady_clock::time_point start;
        bool fShut;
    };
    std::map<int, TWatched> m_started;
    std::thread m_watcher;
};

bool loopback(const std::string& host, bool fV6)
{
    if (fV6) {
        in6_addr a;
        return inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
    }
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace

std::string TListenAddress::text() const
{
    return (fV6 ? "[" + sHost + "]" : sHost) + ":" + std::to_string(nPort);
}

bool parse_listen(const std::string& text, TListenAddress& address, std::string& sError)
{
    TListenAddress a;
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            sError = "--listen " + text + ": no ']' after the IPv6 address";
            return false;
        }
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

EOutcome serve_store(const TServeSettings& settings, const TServeEvents& events,
                     std::vector<std::string>& errors)
{
    TListenAddress address;
    std::string sError;
    if (!parse_listen(settings.sListen.empty() ? "127.0.0.1" : settings.sListen, address, sError)) {
        errors.push_back(sError);
        return EOutcome::Usage;
    }
    bool fTls = !settings.sTlsCert.empty() || !settings.sTlsKey.empty();
    if (fTls && (settings.sTlsCert.empty() || settings.sTlsKey.empty()))
        errors.push_back("TLS wants both --tls-cert and --tls-key");
    if (!settings.sUsers.empty() && !fTls)
        errors.push_back("--users wants TLS (--tls-cert, --tls-key): passwords are not sent in "
                         "the clear");
    if (!address.fLoopback && (!fTls || settings.sUsers.empty()))
        errors.push_back("listening on " + address.text() +
                         ", beyond this host, wants TLS and users: --tls-cert, --tls-key and "
                         "--users");
    CUsers users;
    if (!settings.sUsers.empty())
        users.load(settings.sUsers, errors);
    if (!errors.empty())
        return EOutcome::Usage;

    std::unique_ptr<httplib::Server> server;
    if (fTls)
        server = std::make_unique<httplib::SSLServer>(settings.sTlsCert.c_str(),
                                                      settings.sTlsKey.c_str());
    else
        server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) {
        errors.push_back("the TLS certificate " + settings.sTlsCert + " or its key " +
                         settings.sTlsKey + " cannot be loaded");
        return EOutcome::Usage;
    }
    struct stat info;
    if (stat(settings.sStore.c_str(), &info) != 0) {
        errors.push_back("the store " + settings.sStore +
                         " cannot be read: " + std::strerror(errno));
        return EOutcome::StoreUnreadable;
    }
    if (!S_ISDIR(info.st_mode)) {
        errors.push_back("the store " + settings.sStore + " is not a directory");
        return EOutcome::StoreUnreadable;
    }

    CStore store(settings.sStore, std::make_shared<CManifestCache>());
    CSite site(store, settings.nMaxAge, settings.sVersion);
    if (settings.fInventory)
        site.set_inventory(settings.inventory);
    bool fUsers = !settings.sUsers.empty();
    size_t nThreads = static_cast<size_t>(settings.nConnections);
    double nLimit = settings.nConnectionSeconds;
    server->new_task_queue = [nThreads, nLimit] { return new CWatchedPool(nThreads, nLimit); };
    server->set_read_timeout(5, 0);
    server->set_write_timeout(10, 0);
    server->set_keep_alive_timeout(5);
    server->set_keep_alive_max_count(20);
    server->set_payload_max_length(8192);
    server->set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (headers_too_large(req)) {
            refuse(res, 431, "request header fields too large\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string sUser;
        if (fUsers && !users.check(req.get_header_value("Authorization"), sUser)) {
            res.set_header("WWW-Authenticate", "Basic realm=\"tarvex backups\", charset=\"UTF-8\"");
            refuse(res, 401, "a user name and password are wanted\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        // One range at most: many ranges of one image would multiply it.
        if (req.get_header_value("Range").find(',') != std::string::npos) {
            refuse(res, 416, "one range at most\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            refuse(res, 405, "read-only: GET and HEAD only\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::time_t now = settings.tNow != 0 ? settings.tNow : std::time(nullptr);
        TWebReply reply = site.answer(req.path, req.params, now);
        // 200 is left to the library, which makes it 206 for a range.
        if (reply.nStatus != 200)
            res.status = reply.nStatus;
        if (!reply.sDownloadName.empty())
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + reply.sDownloadName + "\"");
        res.set_content(reply.sBody, reply.sType.c_str());
        harden(res);
    });
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        harden(res);
    });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                     std::exception_ptr) { refuse(res, 500, "internal error\n"); });
    if (events.log)
        server->set_logger([&](const httplib::Request& req, const httplib::Response& res) {
            events.log(req.remote_addr + " " + req.method + " " + req.path + " " +
                       std::to_string(res.status));
        });

    int nPort = address.nPort;
    errno = 0;
    bool fBound = address.nPort == 0 ? (nPort = server->bind_to_any_port(address.sHost)) > 0
                                     : server->bind_to_port(address.sHost, address.nPort);
    if (!fBound) {
        errors.push_back("cannot listen on " + address.text() + ": " +
                         (errno != 0 ? std::strerror(errno) : "refused"));
        return EOutcome::LocalError;
    }
    address.nPort = nPort;
    if (events.ready)
        events.ready(std::string(fTls ? "https" : "http") + "://" + address.text() + "/");
    // The first page reads every manifest; read them now, not on a person's time.
    std::thread warm([&] { site.answer("/", {}, std::time(nullptr)); });
    std::atomic<bool> fStopped{false};
    std::atomic<bool> fDone{false};
    std::thread watcher([&] {
        while (!fDone) {
            if (events.stop && events.stop()) {
                fStopped = true;
                server->stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    bool fServed = server->listen_after_bind();
    fDone = true;
    watcher.join();
    warm.join();
    if (!fServed && !fStopped) {
        errors.push_back("the listener on " + address.text() + " failed");
        return EOutcome::LocalError;
    }
    return EOutcome::Ok;
}
