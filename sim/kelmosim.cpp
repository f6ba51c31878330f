// kelmosim: the simulated exchange that tarvex's end-to-end tests, its demo
// and operators' rehearsals run against. The socket shell: listening, one
// client connection at a time per exchange, timed sending, signals and the
// time limit. What is said on a connection is decided in exchange.cpp and
// module.cpp.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <vector>

#include "exchange.h"
#include "parse_kelmosim.h"
#include "version.h"

#include "base/descriptor.h"
#include "base/file_io.h"

namespace {

// Written by the SIGTERM and SIGINT handler to wake the poll loop.
int nWakeFd[2] = {-1, -1};
volatile sig_atomic_t fStopAsked = 0;

void on_stop_signal(int)
{
    int nSavedErrno = errno;
    fStopAsked = 1;
    char c = 1;
    ssize_t n = write(nWakeFd[1], &c, 1);
    (void)n;
    errno = nSavedErrno;
}

// Times are whole nanoseconds of the monotonic clock, so that a due time
// computed as "now + delay" is exactly the delay later.
int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

const int64_t nNsPerMs = 1000000;
// A sleeping process wakes some 60 us after its time on a virtual machine
// (the idle CPU is woken through the hypervisor): the last stretch before an
// answer is due is waited out awake, so that "--delay-ms" is the delay.
const int64_t nAwakeNs = 200000;

void set_flags(int fd)
{
    make_close_on_exec(fd);
    make_nonblock(fd);
}

void print_out(const std::string& text)
{
    ssize_t n = write(1, text.data(), text.size());
    (void)n;
}

void print_err(const std::string& text)
{
    std::string line = "kelmosim: " + text + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
}

// Writes each port and a newline to `path` through a file written aside, so
// a reader never sees a partial one. Returns false when it cannot.
bool write_port_file(const std::string& path, const std::vector<int>& ports)
{
    std::string text;
    for (int nPort : ports)
        text += std::to_string(nPort) + "\n";
    std::string sError;
    return replace_file(path, text, 0666, sError);
}

// A listening socket on 127.0.0.1:nPort; -1 on failure. `nPort` becomes the
// port actually bound. `fShare`: with SO_REUSEPORT.
int listen_on(int& nPort, bool fShare)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int nOn = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    if (fShare && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &nOn, sizeof nOn) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    socklen_t nAddr = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nAddr) != 0) {
        close(fd);
        return -1;
    }
    set_flags(fd);
    nPort = ntohs(addr.sin_port);
    return fd;
}

// Acknowledges what has been read at once. A client that sends a packet's
// length and its payload in two writes without TCP_NODELAY holds the payload
// back until the length is acknowledged; a delayed acknowledgement would
// then cost some 40 ms a packet. Needed only while a packet or a line is
// incomplete: a complete one is answered, and the answer carries the
// acknowledgement.
void ack_now(int fd)
{
#ifdef TCP_QUICKACK
    int nOn = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &nOn, sizeof nOn);
#else
    (void)fd;
#endif
}

// When the bytes just read reached the socket, on the clock of now_ns():
// the delay of an answer runs from there, as on a network, not from the
// moment this process got round to reading them. Now, when the kernel gave
// no time stamp.
int64_t arrival_ns(msghdr& msg)
{
    int64_t nNow = now_ns();
#ifdef SO_TIMESTAMPNS
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS)
            continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec real;
        clock_gettime(CLOCK_REALTIME, &real);
        // The stamp is wall-clock time: take its age, within reason.
        int64_t nAge = (real.tv_sec - stamp.tv_sec) * 1000000000 + (real.tv_nsec - stamp.tv_nsec);
        if (nAge > 0 && nAge < 1000000000)
            return nNow - nAge;
    }
#else
    (void)msg;
#endif
    return nNow;
}

// A chunk waiting to go out, with the time it is due.
struct TPending {
    TOutChunk chunk;
    size_t nSent = 0;
    int64_t nDue = 0;
};

// The one client connection being served.
class CConnection
{
  public:
    CConnection(int fd, std::unique_ptr<CExchange> exchange, bool fSplitWrites)
        : m_fd(fd), m_exchange(std::move(exchange)), m_fSplitWrites(fSplitWrites)
    {
        m_exchange->OnOpen();
    }
    ~CConnection() { end(); }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    bool open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Reads what the client sent and hands it on; ends the connection on end
    // of stream or an error.
    void receive()
    {
        BYTE buffer[65536];
        iovec iov = {buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(m_fd, &msg, 0);
        if (n > 0) {
            int64_t nArrived = arrival_ns(msg);
            m_exchange->OnReceive(buffer, static_cast<size_t>(n));
            take_output(nArrived);
            if (m_exchange->holds_partial())
                ack_now(m_fd);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            end();
        }
    }

    // Takes what the exchange queued and sends what is due. Returns true
    // when a due chunk waits for the socket to take more.
    bool send_due(int64_t nNow)
    {
        take_output(nNow);
        while (open() && !m_pending.empty() && m_pending.front().nDue <= nNow) {
            TPending& front = m_pending.front();
            if (front.chunk.fClose) {
                end();
                return false;
            }
            if (!write_some(front))
                return open();
            m_pending.pop_front();
        }
        return false;
    }

    // Nanoseconds until the next chunk is due; negative when none waits.
    int64_t next_due(int64_t nNow) const
    {
        if (m_pending.empty())
            return -1;
        return std::max<int64_t>(0, m_pending.front().nDue - nNow);
    }

    // Hands on whatever the client has sent and the kernel holds, without
    // waiting, then ends the connection: the log is complete at exit.
    void drain_and_end()
    {
        while (open()) {
            BYTE buffer[65536];
            ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n > 0)
                m_exchange->OnReceive(buffer, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        end();
    }

  private:
    // Moves what the exchange queued to the chunks waiting to go out: each
    // is due its delay after the previous one, or after `nBase` if later.
    void take_output(int64_t nBase)
    {
        std::deque<TOutChunk>& output = m_exchange->output();
        while (!output.empty()) {
            TPending pending;
            pending.nDue = std::max(m_nLastDue, nBase) + output.front().nDelayMs * nNsPerMs;
            pending.chunk = std::move(output.front());
            output.pop_front();
            m_nLastDue = pending.nDue;
            m_pending.push_back(std::move(pending));
        }
    }

    // Writes what the socket takes of `pending`; true when all of it went.
    bool write_some(TPending& pending)
    {
        const TBytes& bytes = pending.chunk.bytes;
        while (pending.nSent < bytes.size()) {
            bool fSplit = m_fSplitWrites && !pending.chunk.fWhole;
            size_t nWant = fSplit ? 1 : bytes.size() - pending.nSent;
            ssize_t n = send(m_fd, bytes.data() + pending.nSent, nWant, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            if (n <= 0) {
                end();
                return false;
            }
            pending.nSent += static_cast<size_t>(n);
        }
        return true;
    }

    void end()
    {
        if (m_fd < 0)
            return;
        // Unread input would turn the close into a reset that could destroy
        // replies still on their way; take it first.
        BYTE buffer[4096];
        while (read(m_fd, buffer, sizeof buffer) > 0) {
        }
        close(m_fd);
        m_fd = -1;
        m_pending.clear();
        m_exchange->OnClose();
    }

    int m_fd;
    std::unique_ptr<CExchange> m_exchange;
    bool m_fSplitWrites;
    std::deque<TPending> m_pending;
    int64_t m_nLastDue = 0;
};

// Accepts a waiting connection; -1 when none waits.
int accept_client(int nListenFd)
{
    int fd = accept(nListenFd, nullptr, nullptr);
    if (fd < 0)
        return -1;
    set_flags(fd);
    int nOn = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
#ifdef SO_TIMESTAMPNS
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &nOn, sizeof nOn);
#endif
    return fd;
}

// One simulated exchange: its port, its modules and the one client
// connection it serves at a time.
struct TServed {
    std::string sLabel; // "K:" with --exchanges, else empty: prefix of the log's connection numbers
    TServerSettings server;
    std::vector<CSimModule> modules;
    int nListenFd = -1;
    int nPort = 0;
    unsigned long nConnections = 0;
    std::unique_ptr<CConnection> connection;
};

// Makes sure the process may hold `nNeeded` descriptors, raising its soft
// limit if need be. Returns false, with the reason in `sError`, when the hard
// limit is lower or the limit cannot be raised.
bool allow_descriptors(rlim_t nNeeded, std::string& sError)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        sError = std::string("the limit cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= nNeeded)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < nNeeded) {
        sError = "the limit is " + std::to_string(limit.rlim_max);
        return false;
    }
    limit.rlim_cur = nNeeded;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        sError = std::string("the limit cannot be raised: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The numbers of the modules that "--module" gives for every exchange: they
// replace the recorded ones.
std::vector<int> replaced_modules(const TSimSettings& settings)
{
    std::vector<int> numbers;
    for (const TModuleSetup& setup : settings.modules)
        numbers.push_back(setup.nNum);
    return numbers;
}

// Refuses a file or directory kelmosim writes that lies in the store it
// serves from: a rehearsal never writes into a backup. False with the
// reason.
bool refuse_writes_into(const std::string& sStore, const TSimSettings& settings,
                        std::string& sError)
{
    struct TWritten {
        const char* sOption;
        const std::string& path;
        bool fFile;
    };
    const TWritten written[] = {
        {"--save-dir", settings.server.sSaveDir, false},
        {"--log", settings.sLog, true},
        {"--port-file", settings.sPortFile, true},
    };
    for (const TWritten& entry : written) {
        if (!entry.path.empty() && path_within(entry.path, entry.fFile, sStore)) {
            sError = std::string(entry.sOption) + " " + entry.path + " lies in the store " +
                     sStore + ": kelmosim never writes into a backup";
            return false;
        }
    }
    return true;
}

void install_signals()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    TSimSettings settings;
    std::string sError;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!parse_kelmosim_args(args, settings, sError)) {
        print_err(sError + " (see --help)");
        return 2;
    }
    if (settings.fHelp) {
        print_out(kelmosim_help());
        return 0;
    }
    if (settings.fVersion) {
        print_out("kelmosim " TARVEX_PACKAGE_VERSION "\n");
        return 0;
    }
    std::vector<TBaseModule> base;
    std::vector<std::string> notes;
    if (settings.fFromRun) {
        if (!refuse_writes_into(settings.fromRun.sStore, settings, sError)) {
            print_err(sError + " (see --help)");
            return 2;
        }
        TRunExchange recorded;
        if (!load_run_exchange(settings.fromRun, settings.fBlank, replaced_modules(settings),
                               recorded, sError)) {
            print_err("cannot start as the recorded exchange: " + sError);
            return 1;
        }
        base = std::move(recorded.modules);
        notes.push_back("kelmosim: " + settings.fromRun.sExchangeDir + " as run " + recorded.sRun +
                        " recorded it, " + std::to_string(base.size()) + " modules" +
                        (settings.fBlank ? ", all blank" : ""));
        for (const std::string& note : recorded.notes)
            notes.push_back("kelmosim: " + note);
    }
    std::vector<std::vector<CSimModule>> moduleSets;
    if (!build_exchanges(settings, base, moduleSets, sError)) {
        print_err(sError);
        return 2;
    }
    base.clear();
    const bool fNumbered = settings.nExchanges > 0;
    // Every exchange holds a listening socket and, while a client is served,
    // its connection; a few more for the log, the wake pipe and accept().
    rlim_t nNeeded = 2 * moduleSets.size() + 16;
    if (fNumbered && !allow_descriptors(nNeeded, sError)) {
        print_err(std::to_string(settings.nExchanges) + " exchanges need " +
                  std::to_string(nNeeded) + " descriptors; " + sError);
        return 1;
    }
    CSimLog log;
    if (!settings.sLog.empty() && !log.open(settings.sLog)) {
        print_err("cannot create the log " + settings.sLog);
        return 1;
    }
    // The served exchanges stay where they are from here on: each connection
    // refers to its exchange's settings and modules.
    std::vector<TServed> served(moduleSets.size());
    for (size_t i = 0; i < served.size(); ++i) {
        TServed& exchange = served[i];
        exchange.server = settings.server;
        exchange.modules = std::move(moduleSets[i]);
        if (!fNumbered)
            continue;
        std::string sNumber = std::to_string(i + 1);
        exchange.sLabel = sNumber + ":";
        if (settings.server.sSaveDir.empty())
            continue;
        exchange.server.sSaveDir += "/" + sNumber;
        if (mkdir(exchange.server.sSaveDir.c_str(), 0777) != 0 && errno != EEXIST) {
            print_err("cannot create " + exchange.server.sSaveDir + ": " + std::strerror(errno));
            return 1;
        }
    }
    moduleSets.clear();
    if (pipe(nWakeFd) != 0) {
        print_err("cannot create a pipe");
        return 1;
    }
    set_flags(nWakeFd[0]);
    set_flags(nWakeFd[1]);
    install_signals();

    std::vector<int> ports;
    for (size_t i = 0; i < served.size(); ++i) {
        TServed& exchange = served[i];
        int nPort = settings.nPort == 0 ? 0 : settings.nPort + static_cast<int>(i);
        exchange.nPort = nPort;
        exchange.nListenFd = listen_on(exchange.nPort, settings.fSharePort);
        if (exchange.nListenFd < 0) {
            print_err("cannot listen on 127.0.0.1:" + std::to_string(nPort) + ": " +
                      std::strerror(errno));
            return 1;
        }
        ports.push_back(exchange.nPort);
    }
    if (!settings.sPortFile.empty() && !write_port_file(settings.sPortFile, ports)) {
        print_err("cannot write the port file " + settings.sPortFile);
        return 1;
    }
    for (const std::string& note : notes)
        print_out(note + "\n");
    if (fNumbered) {
        std::string text = "kelmosim listening on 127.0.0.1 as " + std::to_string(served.size()) +
                           " exchanges, ports";
        for (int nPort : ports)
            text += " " + std::to_string(nPort);
        print_out(text + "\n");
    } else {
        print_out("kelmosim listening on 127.0.0.1:" + std::to_string(ports[0]) + "\n");
    }

#ifdef PR_SET_TIMERSLACK
    // "--delay-ms" is a network's round trip: a wait must end when it is
    // due, not up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    const int64_t nDeadline = now_ns() + static_cast<int64_t>(settings.nTimeLimit * 1e9);
    auto start_connection = [&](TServed& exchange, int fd) {
        unsigned long nConn = ++exchange.nConnections;
        bool fFaults = nConn == 1 || settings.fFaultsEveryConnection;
        TConnFaults faults = fFaults ? settings.faults : TConnFaults();
        auto conversation =
            std::make_unique<CExchange>(exchange.sLabel + std::to_string(nConn), exchange.server,
                                        faults, exchange.modules, log);
        exchange.connection =
            std::make_unique<CConnection>(fd, std::move(conversation), faults.fSplitWrites);
    };

    // fds[0] is the wake pipe; fds[1 + i] belongs to served[i]: its
    // connection while it has one, else its listening socket.
    std::vector<pollfd> fds(served.size() + 1);
    bool fTimeUp = false;
    while (!fStopAsked) {
        int64_t nNow = now_ns();
        if (nNow >= nDeadline) {
            fTimeUp = true;
            break;
        }
        int64_t nWait = nDeadline - nNow;
        fds[0] = {nWakeFd[0], POLLIN, 0};
        for (size_t i = 0; i < served.size(); ++i) {
            TServed& exchange = served[i];
            bool fWantWrite = exchange.connection && exchange.connection->send_due(nNow);
            if (exchange.connection && !exchange.connection->open())
                exchange.connection.reset();
            if (!exchange.connection) {
                fds[i + 1] = {exchange.nListenFd, POLLIN, 0};
                continue;
            }
            fds[i + 1] = {exchange.connection->fd(),
                          static_cast<short>(POLLIN | (fWantWrite ? POLLOUT : 0)), 0};
            int64_t nDue = fWantWrite ? -1 : exchange.connection->next_due(nNow);
            if (nDue >= 0 && nDue < nWait)
                nWait = nDue > nAwakeNs ? nDue - nAwakeNs : 0;
        }
        timespec timeout = {static_cast<time_t>(nWait / 1000000000),
                            static_cast<long>(nWait % 1000000000)};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            print_err(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < served.size(); ++i) {
            TServed& exchange = served[i];
            short nEvents = fds[i + 1].revents;
            if (nEvents == 0)
                continue;
            if (!exchange.connection) {
                int fd = accept_client(exchange.nListenFd);
                if (fd >= 0)
                    start_connection(exchange, fd);
            } else if (nEvents & (POLLIN | POLLHUP | POLLERR)) {
                exchange.connection->receive();
            }
        }
    }

    // Log everything that has reached us, waiting connections included. The
    // ports stop listening before any connection is closed: a client that
    // reconnects as soon as it sees the close is refused, not accepted by a
    // simulator on its way out.
    std::vector<std::vector<int>> waiting(served.size());
    for (size_t i = 0; i < served.size(); ++i) {
        for (int fd; (fd = accept_client(served[i].nListenFd)) >= 0;)
            waiting[i].push_back(fd);
    }
    for (TServed& exchange : served)
        close(exchange.nListenFd);
    for (size_t i = 0; i < served.size(); ++i) {
        TServed& exchange = served[i];
        if (exchange.connection)
            exchange.connection->drain_and_end();
        for (int fd : waiting[i]) {
            start_connection(exchange, fd);
            exchange.connection->drain_and_end();
        }
    }
    if (fTimeUp)
        print_out("kelmosim: time limit reached\n");
    return 0;
}
