/*
 * Builds a store in a temporary directory, runs the real program on it as a server and talks to
 * that server over loopback sockets. A test makes the store first, starts the server on its root,
 * and then sends requests to the port read from the server's output. Requests travel either over a
 * blocking plain socket or through a nonblocking client, whose plain and TLS paths reduce to the
 * same return values, so its timed loops need not know which is in use. Answers stay raw text and
 * are taken apart by string search. Setup failures are recorded with gtest but do not stop the
 * test, so a server may be left with port 0.
 */
#include "serve_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "store/store.h"
#include "storeformat/run_names.h"
#include "web_store.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Finds the line that starts with the field's name and its colon, so a longer name with the same
// beginning does not match. For "VmRSS:   5120 kB", atol skips the blanks and stops before the
// unit, giving 5120. A process that is gone has no file to open, so the loop never runs and the
// result is -1.
long status_field_kib(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

} // namespace

std::time_t fixed_now()
{
    std::time_t now = 0;
    EXPECT_TRUE(parse_utc_stamp("2026-12-14T08:00:00Z", now));
    return now;
}

TWebStore::TWebStore()
{
    std::string sError;
    EXPECT_TRUE(make_web_store(root, web_store_runs(), fixed_now(), sError)) << sError;
    CStore store(root);
    // The runs are listed before the links below are planted, so alphaRuns holds what the store
    // had without them.
    EXPECT_TRUE(store.list_runs("alpha", alphaRuns, sError)) << sError;
    // A run directory, an exchange and an image that lead out of the store.
    EXPECT_EQ(symlink("/etc", (root + "/alpha/20991231T000000Z").c_str()), 0);
    EXPECT_EQ(symlink("/etc", (root + "/outside").c_str()), 0);
    TWebRun echo = {"echo", 3, {{5, 241, 7}}};
    EXPECT_TRUE(make_web_store(root, {echo}, fixed_now(), sError)) << sError;
    // The run's directory name is looked up rather than written out. The image must be unlinked
    // first, as symlink fails on a path that exists.
    std::string image = root + "/echo/" + CStore(root).latest_run("echo") + "/module-05.bin";
    EXPECT_EQ(unlink(image.c_str()), 0);
    EXPECT_EQ(symlink("/etc/passwd", image.c_str()), 0);
}

CServer::CServer(const std::string& sStore, const std::vector<std::string>& extra, bool fQuiet)
{
    std::vector<std::string> argv = {TARVEXCTL_PATH, "serve",    "--store",
                                     sStore,         "--listen", "127.0.0.1:0"};
    if (fQuiet)
        argv.push_back("--quiet");
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_process = std::make_unique<ProcessHandle>(argv);
    // With port 0 the kernel picks a free port, so the number is known only from the server's
    // output. When the text does not come, the port stays 0 and the destructor still stops the
    // process.
    if (!m_process->waitForOutput("/ (store", 30)) {
        ADD_FAILURE() << "serve did not say where it listens: " << m_process->out()
                      << m_process->err();
        return;
    }
    std::string out = m_process->out();
    size_t colon = out.find(':', out.find("127.0.0.1"));
    m_nPort = std::atoi(out.c_str() + colon + 1);
}

CServer::~CServer()
{
    if (m_process->kill(SIGTERM))
        m_process->wait(10);
}

TTlsFiles make_tls_files(const TempDir& dir, int nDays)
{
    // The lifetime is part of the names, so certificates with different lifetimes can share one
    // directory; a second call with the same nDays uses the same paths.
    TTlsFiles files = {dir.file("cert-" + std::to_string(nDays) + ".pem"),
                       dir.file("key-" + std::to_string(nDays) + ".pem")};
    // The -nodes option leaves the key unencrypted, so nothing has to supply a passphrase.
    RunResult made =
        run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days",
                     std::to_string(nDays), "-keyout", files.key, "-out", files.cert},
                    60);
    EXPECT_EQ(made.status, 0) << made.err;
    return files;
}

std::string make_users_file(const TempDir& dir, const std::string& sUser,
                            const std::string& sPassword)
{
    RunResult hash = run_program({"/usr/bin/openssl", "passwd", "-6", sPassword}, 30);
    EXPECT_EQ(hash.status, 0) << hash.err;
    std::string users = dir.file("users-" + sUser);
    // The hash is used as openssl printed it, with the newline that ends the user's line.
    std::string text = "# who reads\n" + sUser + ":" + hash.out;
    write_file(users, std::vector<uint8_t>(text.begin(), text.end()));
    chmod(users.c_str(), 0600);
    return users;
}

std::string basic_credentials(const std::string& sUser, const std::string& sPassword)
{
    std::string plain = sUser + ":" + sPassword;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL. "user:password" has 13 bytes: 5 groups, 20 characters, 21 with the NUL. The count
    // returned leaves the NUL out, so the resize below drops it.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                            reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    encoded.resize(static_cast<size_t>(n));
    return "Basic " + encoded;
}

TRawAnswer raw_request(int nPort, const std::string& request, double nTimeout)
{
    TRawAnswer answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to port " << nPort;
        if (fd >= 0)
            close(fd);
        return answer;
    }
    // The server may answer and close before all is sent: that is an answer too.
    size_t nSent = 0;
    while (nSent < request.size()) {
        ssize_t n = send(fd, request.data() + nSent, request.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        nSent += static_cast<size_t>(n);
    }
    // The time limit starts only after sending. Polling in steps of 100 ms keeps a silent server
    // from holding the test much past it, and whatever came by then is returned.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(nTimeout * 1000));
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" gives 404. Any other beginning
    // leaves the status at 0.
    if (answer.text.rfind("HTTP/1.1 ", 0) == 0)
        answer.nStatus = std::atoi(answer.text.c_str() + 9);
    return answer;
}

TRawAnswer raw_exchange(int nPort, bool fTls, const std::string& request, double nTimeout)
{
    TRawAnswer answer;
    CRawClient client(nPort, fTls);
    if (!client.connected()) {
        ADD_FAILURE() << "cannot connect to port " << nPort << (fTls ? " over TLS" : "");
        return answer;
    }
    // The server may answer and close before all is sent: that is an answer too.
    client.send_all(request, nTimeout);
    // Reading gets its own nTimeout, so sending and reading together may take about twice that.
    answer.text = client.read_to_close(nTimeout);
    if (answer.text.rfind("HTTP/1.1 ", 0) == 0)
        answer.nStatus = std::atoi(answer.text.c_str() + 9);
    return answer;
}

std::string header_of(const std::string& answer, const std::string& name)
{
    size_t end = answer.find("\r\n\r\n");
    std::string head = answer.substr(0, end);
    // The leading line break ties the match to the start of a header line; the case of the name
    // must match too. The 4 added below are that line break plus the colon and space. The last
    // header has no line break left in head, so find returns npos and substr runs to the end.
    size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos)
        return "";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
}

std::string body_of(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// m_fd is set only in the last step. Each earlier failure closes the local descriptor and leaves
// m_fd at -1, so connected() is false and the destructor does not close it again.
CRawClient::CRawClient(int nPort, bool fTls, const std::string& sSource)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // A small send buffer: what was sent is close to what the server took.
    int nBuffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
    if (!sSource.empty()) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, sSource.c_str(), &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return;
        }
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect still blocks; only afterwards does the socket become nonblocking, which the send
    // and read methods rely on.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    if (fTls) {
        // OpenSSL writes with write(2): a server that closed must not end the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
        // Both pointers are stored before any early return, so the destructor frees them even when
        // the handshake fails.
        m_ctx = ctx;
        m_ssl = ssl;
        if (ssl == nullptr) {
            close(fd);
            return;
        }
        // send_all passes a fresh copy of the rest on each try, so a repeated write comes from
        // another address; without the moving buffer mode OpenSSL would refuse it. Partial writes
        // let SSL_write report progress before all the data is taken.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            // On a nonblocking socket the handshake takes several calls. Each one says whether it
            // needs to read or write next, and the poll waits for just that, in steps of 100 ms up
            // to the limit of 10 s.
            int r = SSL_connect(ssl);
            if (r == 1)
                break;
            int e = SSL_get_error(ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                seconds_since(start) > 10) {
                ERR_clear_error();
                close(fd);
                return;
            }
            pollfd p = {fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 100);
        }
    }
    m_fd = fd;
}

CRawClient::~CRawClient()
{
    // SSL_free sends no closing alert and does not close a descriptor given with SSL_set_fd, so
    // the socket is closed separately.
    if (m_ssl != nullptr)
        SSL_free(static_cast<SSL*>(m_ssl));
    if (m_ctx != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
    if (m_fd >= 0)
        close(m_fd);
}

long CRawClient::send_some(const std::string& data)
{
    if (m_fd < 0)
        return -1;
    if (m_ssl == nullptr) {
        ssize_t n = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        return n;
    }
    auto* ssl = static_cast<SSL*>(m_ssl);
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n > 0)
        return n;
    // SSL_get_error looks at the error queue, so it must run before the queue is cleared. Clearing
    // it keeps old entries from spoiling the verdict on the next call. Either WANT result means
    // "try later", since TLS may need to read before it can write.
    int e = SSL_get_error(ssl, n);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
}

bool CRawClient::receive_some(std::string& text)
{
    if (m_fd < 0)
        return false;
    // Without a connection the method returns before this line, so closed() stays false for a
    // client that never connected.
    m_fClosed = !read_available(text);
    return !m_fClosed;
}

// Reads until nothing more is ready. Over TLS this matters because OpenSSL may hold decrypted
// bytes that a poll on the socket cannot see. True means the connection is still open, even if
// nothing came; an orderly close and an error both give false.
bool CRawClient::read_available(std::string& text)
{
    char buffer[16384];
    for (;;) {
        if (m_ssl == nullptr) {
            ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        auto* ssl = static_cast<SSL*>(m_ssl);
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        int e = SSL_get_error(ssl, n);
        ERR_clear_error();
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
}

void CRawClient::wait(int nMilliseconds, bool fWrite)
{
    if (m_fd < 0)
        return;
    // Input is watched even when waiting for room, so an early answer or a close also ends the
    // wait.
    pollfd p = {m_fd, static_cast<short>(fWrite ? POLLIN | POLLOUT : POLLIN), 0};
    poll(&p, 1, nMilliseconds);
}

bool CRawClient::send_all(const std::string& data, double nSeconds)
{
    auto start = std::chrono::steady_clock::now();
    size_t nSent = 0;
    while (nSent < data.size() && seconds_since(start) < nSeconds) {
        // send_some may take only part, so the rest is offered again at once; the loop waits only
        // when nothing was taken. Running out of time ends the loop with nSent short of the size,
        // hence false.
        long n = send_some(data.substr(nSent));
        if (n < 0)
            return false;
        nSent += static_cast<size_t>(n);
        if (n == 0)
            wait(50);
    }
    return nSent == data.size();
}

std::string CRawClient::read_to_close(double nSeconds)
{
    std::string text;
    auto start = std::chrono::steady_clock::now();
    while (receive_some(text) && seconds_since(start) < nSeconds) {
        // Polls for input only: wait(50) would also ask for room to write, which an idle
        // connection nearly always has, and the loop would spin. The text is returned on a timeout
        // too; closed() tells the two endings apart.
        pollfd p = {m_fd, POLLIN, 0};
        poll(&p, 1, 50);
    }
    return text;
}

long rss_kib(int pid) { return status_field_kib(pid, "VmRSS"); }

long peak_rss_kib(int pid) { return status_field_kib(pid, "VmHWM"); }

bool reset_peak_rss(int pid)
{
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    // On Linux, writing 5 to clear_refs sets the peak back to the present resident size. The flush
    // makes the write happen now, so that its failure shows in the returned state.
    refs << "5\n";
    refs.flush();
    return static_cast<bool>(refs);
}
