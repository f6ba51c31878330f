// What the tests of tarvexctl serve share: the fixture store, the program
// as a running server, TLS files and users, and clients on raw sockets,
// plain or TLS, that send what a browser never would.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

// 2026-12-14T08:00:00Z: the time the fixture store is made as at.
std::time_t fixed_now();

// The fixture store, with the symbolic links an intruder might plant.
struct TWebStore {
    TempDir dir;
    std::string root = dir.file("store");
    std::vector<std::string> alphaRuns;

    TWebStore();
};

// tarvexctl serve on a free port of 127.0.0.1 with `extra` arguments (and
// --quiet when `fQuiet`), stopped with the test.
class CServer
{
  public:
    CServer(const std::string& sStore, const std::vector<std::string>& extra, bool fQuiet = true);
    ~CServer();
    int port() const { return m_nPort; }
    ProcessHandle& process() { return *m_process; }

  private:
    std::unique_ptr<ProcessHandle> m_process;
    int m_nPort = 0;
};

// A self-signed certificate for localhost valid for `nDays` from now, with
// its key, made in `dir`: their paths.
struct TTlsFiles {
    std::string cert;
    std::string key;
};
TTlsFiles make_tls_files(const TempDir& dir, int nDays);
// A users file in `dir` with one user and the crypt(3) hash of its password.
std::string make_users_file(const TempDir& dir, const std::string& sUser,
                            const std::string& sPassword);
// "user:password" in Base64, for an Authorization header.
std::string basic_credentials(const std::string& sUser, const std::string& sPassword);

// What came back for bytes sent on a fresh connection: the status (0 when
// the server closed without one) and the whole answer.
struct TRawAnswer {
    int nStatus = 0;
    std::string text;
};
TRawAnswer raw_request(int nPort, const std::string& request, double nTimeout = 10);
// The same over a CRawClient, plain or TLS: the whole answer, until the
// server closes the connection (the request should ask it to).
TRawAnswer raw_exchange(int nPort, bool fTls, const std::string& request, double nTimeout = 10);
// The value of header `name` in an answer, empty when it has none.
std::string header_of(const std::string& answer, const std::string& name);
// The body of an answer (what follows the blank line).
std::string body_of(const std::string& answer);

// A connection to 127.0.0.1:`nPort`, over TLS when `fTls` (no certificate
// check), from source address `sSource` when given. Its sends and reads
// never wait, so that a test can send for ever and still see an answer.
class CRawClient
{
  public:
    CRawClient(int nPort, bool fTls, const std::string& sSource = "");
    ~CRawClient();
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    // Connected (and the handshake done, over TLS) within 10 s.
    bool connected() const { return m_fd >= 0; }
    // Sends what can go at once of `data`: the bytes taken, 0 when none
    // could, -1 once the connection is closed or broken.
    long send_some(const std::string& data);
    // Appends what has come to `text`; false once the connection is closed
    // or broken (what came before is kept).
    bool receive_some(std::string& text);
    // Waits at most `nMilliseconds` for something to read, or room to write
    // when `fWrite`.
    void wait(int nMilliseconds, bool fWrite = true);
    // Sends all of `data` within `nSeconds`; false when it could not.
    bool send_all(const std::string& data, double nSeconds);
    // Everything that comes until the connection closes, within `nSeconds`.
    std::string read_to_close(double nSeconds);
    // The server has closed the connection (or it broke), as a read saw.
    bool closed() const { return m_fClosed; }

  private:
    bool read_available(std::string& text);

    int m_fd = -1;
    bool m_fClosed = false;
    void* m_ctx = nullptr; // SSL_CTX
    void* m_ssl = nullptr; // SSL
};

// The resident memory of process `pid` in KiB (/proc/PID/status): now, and
// at its peak since the last reset_peak_rss (which sets it to now's); -1
// when it cannot be read.
long rss_kib(int pid);
long peak_rss_kib(int pid);
bool reset_peak_rss(int pid);
