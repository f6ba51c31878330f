// What hostile clients cost the others on tarvexctl serve: starts the given
// tarvexctl serving a store on a free port of 127.0.0.1, then measures the
// latency of a normal request (GET of an exchange's page, a fresh
// connection each) alone; during 5 s of a flood of header lines on 4
// connections (each up to 64 MiB, lines of 4 to 8 KB, read all the while,
// again as soon as answered: what each could send before the answer, the
// answer, the server's peak memory); for 8 s among 24 slow clients that
// send a header byte a second (and when the server cut them off); and how
// long SIGTERM takes among 24 of them.
// Any tarvexctl can be measured, an older one included: before and after.
//
//   serve_attack_bench TARVEXCTL [DIR]   (default: a temporary store of 10
//                                          exchanges x 30 runs x 6 modules)
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_store.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using TSteady = std::chrono::steady_clock;

const size_t nMiB = 1024 * 1024;

double seconds_since(TSteady::time_point start)
{
    return std::chrono::duration<double>(TSteady::now() - start).count();
}

// A non-blocking connection to 127.0.0.1:nPort with a 64 KiB send buffer;
// -1 when it cannot be made.
int connect_to(int nPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int nBuffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what has come; false once the peer closed or the connection broke.
bool read_some(int fd, std::string& text)
{
    char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

int status_of(const std::string& answer)
{
    return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 ? std::atoi(answer.c_str() + 9)
                                                                 : 0;
}

// One normal request on a fresh connection: its status (0: none within
// `nTimeout`) and its time.
struct TTimed {
    int nStatus = 0;
    double nSeconds = 0;
};
TTimed normal_request(int nPort, const std::string& sPath, double nTimeout)
{
    TTimed t;
    auto start = TSteady::now();
    int fd = connect_to(nPort);
    if (fd < 0)
        return t;
    std::string request =
        "GET " + sPath + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    while (seconds_since(start) < nTimeout) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 50);
        if (!read_some(fd, answer))
            break;
    }
    close(fd);
    t.nStatus = status_of(answer);
    t.nSeconds = seconds_since(start);
    return t;
}

// "median 0.7 ms, max 1.2 ms, 0 of 20 unanswered"
std::string latency_text(std::vector<TTimed> times)
{
    if (times.empty())
        return "none";
    std::vector<double> answered;
    for (const TTimed& t : times)
        if (t.nStatus != 0)
            answered.push_back(t.nSeconds * 1000);
    std::sort(answered.begin(), answered.end());
    char text[160];
    if (answered.empty())
        std::snprintf(text, sizeof text, "none of %zu answered (each waited %.0f s)", times.size(),
                      times.front().nSeconds);
    else
        std::snprintf(text, sizeof text,
                      "median %.1f ms, p90 %.1f ms, max %.1f ms, %zu of %zu "
                      "unanswered",
                      answered[answered.size() / 2], answered[answered.size() * 9 / 10],
                      answered.back(), times.size() - answered.size(), times.size());
    return text;
}

long status_kib(pid_t pid, const char* sField)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(std::string(sField) + ":", 0) == 0)
            return std::atol(line.c_str() + std::strlen(sField) + 1);
    return -1;
}

// tarvexctl serve as a child, on a free port.
struct TServer {
    pid_t pid = -1;
    int nPort = 0;
};

TServer start_server(const std::string& sTarvexctl, const std::string& sStore)
{
    TServer s;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {sTarvexctl, "serve",       "--store", sStore,
                                     "--listen", "127.0.0.1:0", "--quiet"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&s.pid, sTarvexctl.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    auto start = TSteady::now();
    while (s.pid > 0 && text.find('\n') == std::string::npos && seconds_since(start) < 30) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[512];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    size_t at = text.find("127.0.0.1:");
    if (at != std::string::npos)
        s.nPort = std::atoi(text.c_str() + at + 10);
    return s;
}

// Waits up to `nSeconds` for the child to end; true when it has.
bool reap(pid_t pid, double nSeconds)
{
    auto start = TSteady::now();
    while (seconds_since(start) < nSeconds) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// One connection of the flood: the bytes it could send before the server
// answered or closed, what it answered, and when.
struct TFlood {
    size_t nSent = 0;
    int nStatus = 0;
    double nSeconds = 0;
};

TFlood flood(int nPort, size_t nCap)
{
    TFlood f;
    auto start = TSteady::now();
    int fd = connect_to(nPort);
    if (fd < 0)
        return f;
    std::string pending = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    std::string answer;
    for (size_t nLine = 0; f.nSent < nCap;) {
        if (!read_some(fd, answer) || answer.find("\r\n\r\n") != std::string::npos)
            break;
        if (pending.empty()) {
            pending = "X-Flood-" + std::to_string(nLine) + ": " +
                      std::string(4000 + nLine * 997 % 4000, 'f') + "\r\n";
            ++nLine;
        }
        ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (n <= 0) {
            pollfd p = {fd, POLLIN | POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        f.nSent += static_cast<size_t>(n);
        pending.erase(0, static_cast<size_t>(n));
    }
    if (f.nSent >= nCap)
        send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL);
    while (status_of(answer) == 0 && seconds_since(start) < 120) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 50);
        if (!read_some(fd, answer))
            break;
    }
    f.nStatus = status_of(answer);
    f.nSeconds = seconds_since(start);
    close(fd);
    return f;
}

// Clients that began a request and send a header byte a second; when the
// server cut each off.
class CSlowClients
{
  public:
    CSlowClients(int nPort, int nClients)
    {
        std::string start = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
        for (int i = 0; i < nClients; ++i) {
            int fd = connect_to(nPort);
            if (fd >= 0)
                send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            m_fds.push_back(fd);
            m_cutAt.push_back(fd < 0 ? 0 : -1);
        }
        m_start = TSteady::now();
        m_thread = std::thread([this] { drip(); });
    }
    ~CSlowClients()
    {
        m_fEnd = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    // "24 of 24 cut off, after median 10.1 s (9.9 to 10.3)"
    std::string cut_text()
    {
        std::vector<double> cut;
        for (double nAt : m_cutAt)
            if (nAt > 0)
                cut.push_back(nAt);
        std::sort(cut.begin(), cut.end());
        char text[160];
        if (cut.empty())
            std::snprintf(text, sizeof text, "none of %zu cut off after %.0f s", m_fds.size(),
                          seconds_since(m_start));
        else
            std::snprintf(text, sizeof text,
                          "%zu of %zu cut off, after median %.1f s (%.1f to %.1f)", cut.size(),
                          m_fds.size(), cut[cut.size() / 2], cut.front(), cut.back());
        return text;
    }
    bool all_cut() const { return m_nCut == m_fds.size(); }

  private:
    void drip()
    {
        for (int nTick = 0; !m_fEnd; ++nTick) {
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (m_cutAt[i] >= 0)
                    continue;
                std::string answer;
                bool fOpen = read_some(m_fds[i], answer) &&
                             (nTick % 10 != 0 || send(m_fds[i], "x", 1, MSG_NOSIGNAL) >= 0 ||
                              errno == EAGAIN);
                if (!fOpen) {
                    m_cutAt[i] = seconds_since(m_start);
                    ++m_nCut;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<int> m_fds;
    std::vector<double> m_cutAt;
    std::atomic<size_t> m_nCut{0};
    TSteady::time_point m_start;
    std::atomic<bool> m_fEnd{false};
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: serve_attack_bench TARVEXCTL [DIR]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string sTarvexctl = argv[1];
    std::string root = argc > 2 ? argv[2] : "";
    bool fTemporary = root.empty();
    if (fTemporary) {
        char dir[] = "/tmp/serve-attack-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = dir;
    }
    if (!fs::exists(root + "/exchange-000"))
        build_store(root, 10, 30, 6);
    const std::string sPage = "/exchange/exchange-000";
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0)
        load[0] = -1;
    std::printf("serve_attack_bench: %s, store %s, load average %.2f\n", sTarvexctl.c_str(),
                root.c_str(), load[0]);

    TServer server = start_server(sTarvexctl, root);
    if (server.nPort == 0) {
        std::fprintf(stderr, "serve_attack_bench: %s serve did not say where it listens\n",
                     sTarvexctl.c_str());
        return 1;
    }
    int nPort = server.nPort;

    std::vector<TTimed> alone;
    for (int i = 0; i < 50; ++i)
        alone.push_back(normal_request(nPort, sPage, 10));
    std::printf("normal request alone: %s\n", latency_text(alone).c_str());

    // The flood: 4 connections at once, each flooding again as soon as it
    // is refused, for 5 s (a flood under way then is let finish); a normal
    // request every 100 ms meanwhile.
    long nBefore = status_kib(server.pid, "VmRSS");
    {
        std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5\n";
    }
    const double nWindow = 5;
    auto floodStart = TSteady::now();
    std::atomic<bool> fFlooding{true};
    std::vector<TTimed> during;
    std::thread asker([&] {
        while (fFlooding) {
            during.push_back(normal_request(nPort, sPage, 75));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<std::vector<TFlood>> floods(4);
    std::vector<std::thread> flooders;
    for (size_t i = 0; i < floods.size(); ++i)
        flooders.emplace_back([&, i] {
            while (seconds_since(floodStart) < nWindow)
                floods[i].push_back(flood(nPort, 64 * nMiB));
        });
    for (std::thread& t : flooders)
        t.join();
    double nFlooded = seconds_since(floodStart);
    fFlooding = false;
    asker.join();
    long nPeak = status_kib(server.pid, "VmHWM");
    long nAfter = status_kib(server.pid, "VmRSS");
    std::vector<double> sent;
    std::vector<double> refusedIn;
    std::map<int, int> statuses;
    for (const auto& each : floods)
        for (const TFlood& f : each) {
            sent.push_back(static_cast<double>(f.nSent) / nMiB);
            refusedIn.push_back(f.nSeconds * 1000);
            ++statuses[f.nStatus];
        }
    std::sort(sent.begin(), sent.end());
    std::sort(refusedIn.begin(), refusedIn.end());
    std::string statusText;
    for (const auto& st : statuses)
        statusText += (statusText.empty() ? "" : ", ") + std::to_string(st.second) + " x " +
                      (st.first == 0 ? std::string("none") : std::to_string(st.first));
    std::printf("header flood, 4 connections for %.1f s, each up to 64 MiB of 4-8 KB lines: %zu "
                "floods, answered %s; sent before the answer median %.2f MiB, max %.2f MiB; "
                "answered after median %.1f ms, max %.1f ms\n",
                nFlooded, sent.size(), statusText.c_str(), sent[sent.size() / 2], sent.back(),
                refusedIn[refusedIn.size() / 2], refusedIn.back());
    std::printf("server memory: %.1f MiB before, peak %.1f MiB during the flood, %.1f MiB after\n",
                nBefore / 1024.0, nPeak / 1024.0, nAfter / 1024.0);
    std::printf("normal request during the flood: %s\n", latency_text(during).c_str());

    {
        // Requests every 100 ms for 8 s, before the first slow client could be cut off.
        CSlowClients slow(nPort, 24);
        auto start = TSteady::now();
        std::vector<TTimed> among;
        while (seconds_since(start) < 8) {
            among.push_back(normal_request(nPort, sPage, 75));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("normal request among 24 slow clients: %s\n", latency_text(among).c_str());
        while (!slow.all_cut() && seconds_since(start) < 75)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("slow clients: %s\n", slow.cut_text().c_str());
    }

    CSlowClients slow(nPort, 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto start = TSteady::now();
    kill(server.pid, SIGTERM);
    bool fEnded = reap(server.pid, 120);
    std::printf("SIGTERM among 24 slow clients: %s %.2f s\n",
                fEnded ? "ended in" : "still running after", seconds_since(start));
    if (!fEnded) {
        kill(server.pid, SIGKILL);
        reap(server.pid, 10);
    }
    if (fTemporary)
        fs::remove_all(root);
    return 0;
}
