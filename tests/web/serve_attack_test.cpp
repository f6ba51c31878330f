// tarvexctl serve against hostile clients, on raw sockets, plain and TLS: a
// flood of header lines, clients that send a byte a second, many
// connections from one address, SIGTERM among slow clients, header limits
// before login, ranges; and a TLS certificate at the end of its validity,
// said at start and in /metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "serve_harness.h"
#include "storeformat/run_names.h"
#include "web/certificate.h"
#include "web/server.h"

namespace {

const size_t nMiB = 1024 * 1024;

// The steady clock does not jump when the host's time is set, so the limits tested with it hold.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "HTTP/1.1 " is 9 characters long, so the number is read from there: "HTTP/1.1 431 ..." gives
// 431. An empty answer, or one that begins otherwise, gives 0, which the tests take as no answer.
int status_of(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::vector<std::string> tls_arguments(const TTlsFiles& tls, const std::string& users)
{
    return {"--tls-cert", tls.cert, "--tls-key", tls.key, "--users", users};
}

// The fixture store with a certificate valid for 30 days and one user,
// "operator" with password "s3cret".
struct TTlsStore {
    // Must stay the first member: the certificate and users files below are made in its directory
    // while the struct is being built.
    TWebStore store;
    TTlsFiles tls = make_tls_files(store.dir, 30);
    std::string users = make_users_file(store.dir, "operator", "s3cret");

    // serve's arguments: with TLS and the user when `fTls`, else none.
    std::vector<std::string> arguments(bool fTls) const
    {
        return fTls ? tls_arguments(tls, users) : std::vector<std::string>();
    }
};

// Header lines of `nBytes` each (name, value and CRLF).
std::string header_lines(size_t nLines, size_t nBytes)
{
    std::string text;
    for (size_t i = 0; i < nLines; ++i) {
        // The value fills what name and CRLF leave: for 40 bytes, "X-H0: " takes 6 and the CRLF 2,
        // so 32 letters follow. nBytes must be at least the name's length plus 2, or the unsigned
        // subtraction wraps to a huge count.
        std::string name = "X-H" + std::to_string(i) + ": ";
        text += name + std::string(nBytes - name.size() - 2, 'h') + "\r\n";
    }
    return text;
}

// --- A flood of header lines ---------------------------------------------------

// What one connection of a flood saw: the bytes it could send before the
// server answered or closed, and the answer.
struct TFlood {
    size_t nSent = 0;
    std::string answer;
    bool fConnected = false;
};

// Sends `start`, then header lines of 4 to 8 KB without end, up to `nCap`
// bytes (then ends the header), reading all the while.
TFlood flood(int nPort, bool fTls, const std::string& start, size_t nCap)
{
    TFlood f;
    CRawClient client(nPort, fTls);
    // `start` must not end in an empty line, so that the server is still waiting for the header's
    // end when the flood begins.
    f.fConnected = client.connected() && client.send_all(start, 10);
    if (!f.fConnected)
        return f;
    std::string pending;
    // nLine counts turns of the loop, not lines sent, so numbers are skipped while a line goes out
    // in parts; the names still differ. The length is 4000 + nLine * 997 % 4000: at turn 5, 4985 %
    // 4000 = 985, so 4985 letters.
    for (size_t nLine = 0; f.nSent < nCap; ++nLine) {
        if (pending.empty())
            pending = "X-Flood-" + std::to_string(nLine) + ": " +
                      std::string(4000 + nLine * 997 % 4000, 'f') + "\r\n";
        // Looks for an answer before each send. A server that refuses early says so while the
        // client is still writing, and the flood stops once the end of the answer's header is in.
        if (!client.receive_some(f.answer) || f.answer.find("\r\n\r\n") != std::string::npos)
            break;
        long n = client.send_some(pending);
        if (n < 0)
            break;
        // Nothing could be taken just now, because the buffers are full. Waiting and then starting
        // the turn again keeps `pending` and reads once more, so a server that has stopped reading
        // but has answered is noticed.
        if (n == 0) {
            client.wait(50);
            continue;
        }
        f.nSent += static_cast<size_t>(n);
        // A send may take only part of the line. The rest stays in front and goes out next; a new
        // line is made only when nothing is left.
        pending.erase(0, static_cast<size_t>(n));
    }
    // Reached only by a server that took everything. Ending the header then lets it answer, so the
    // test sees a wrong status and not just a time limit run out.
    if (f.nSent >= nCap)
        client.send_all(pending + "\r\n", 10);
    // Appended, not assigned: the loop may already have read the beginning of the answer.
    f.answer += client.read_to_close(15);
    return f;
}

TEST(HostileClients, AHeaderFloodIsRefusedSoonAndCostsNoMemoryPlainOrTls)
{
    TTlsStore fixture;
    struct TCase {
        std::string sWhat;
        bool fTls;
        int nStatus; // wanted of each flood: refused before any login
    };
    // The second case has users and sends no credentials, and still wants 431 and not 401: the
    // flood is cut off before the login is looked at.
    const TCase cases[] = {{"plain", false, 431}, {"TLS with users, no credentials", true, 431}};
    const size_t nCap = 64 * nMiB;
    const int nFloods = 4;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        CServer server(fixture.store.root, fixture.arguments(c.fTls));
        ASSERT_GT(server.port(), 0);
        // Without its closing empty line, so the same text serves as the start of a flood and,
        // with "\r\n" added, as a whole request.
        std::string ask =
            "GET /exchange/alpha HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        // Done before memory is measured, so that what the server sets up for its first request
        // counts as "before" and not as growth.
        ASSERT_NE(raw_exchange(server.port(), c.fTls, ask + "\r\n").nStatus, 0);
        int pid = server.process().pid();
        long nBefore = rss_kib(pid);
        ASSERT_GT(nBefore, 0);
        // Forgets the peak reached during start-up; otherwise that could stand as the peak and
        // hide or swell what the floods cost.
        ASSERT_TRUE(reset_peak_rss(pid));
        // Sized before the threads start. Each thread writes its own element and the vector does
        // not grow, so no lock is needed; the results are read after the joins.
        std::vector<TFlood> floods(nFloods);
        std::vector<std::thread> threads;
        // `i` is captured by value because the loop changes it while threads start. The rest is
        // captured by reference, and the joins below keep those variables alive long enough.
        for (int i = 0; i < nFloods; ++i)
            threads.emplace_back([&, i] {
                floods[static_cast<size_t>(i)] = flood(server.port(), c.fTls, ask, nCap);
            });
        for (std::thread& t : threads)
            t.join();
        long nPeak = peak_rss_kib(pid);
        for (const TFlood& f : floods) {
            EXPECT_TRUE(f.fConnected);
            EXPECT_EQ(status_of(f.answer), c.nStatus) << f.answer.substr(0, 200);
            // The server reads 48 KiB at most; the rest is what the sockets' buffers took.
            EXPECT_LT(f.nSent, 8 * nMiB);
        }
        // Both values are in KiB, so the bound is 32 MiB. The four floods may offer 4 * 64 = 256
        // MiB between them, so a server that kept what it reads would go far past it.
        EXPECT_LT(nPeak - nBefore, 32 * 1024) << "KiB more at the peak than before";
        EXPECT_TRUE(server.process().running());
        // Any status will do: over TLS this request has no login, so a refusal also shows that the
        // server still answers.
        EXPECT_NE(raw_exchange(server.port(), c.fTls, ask + "\r\n").nStatus, 0);
    }
}

TEST(HostileClients, HeaderLimitsAreCheckedBeforeLogin)
{
    TTlsStore fixture;
    CServer server(fixture.store.root, fixture.arguments(true));
    ASSERT_GT(server.port(), 0);
    // Sent only in some cases. Among the rest a 401 means that the request passed the header
    // limits and was stopped at the login.
    const std::string login = "Authorization: " + basic_credentials("operator", "s3cret") + "\r\n";
    const std::string head = "Host: localhost\r\nConnection: close\r\n";
    struct TCase {
        std::string sWhat;
        std::string request;
        int nStatus;
    };
    // Lines are counted with head's 2 and the login's 1: 2 + 1 + 62 = 65 is refused, 2 + 1 + 61 =
    // 64 is served. The total is limited as well as the single line: 4 * 4000 = 16000 bytes pass,
    // 5 * 3500 = 17500 do not, though each of those lines is shorter.
    const TCase cases[] = {
        // Host and Connection count among the 64 lines.
        {"64 lines", "GET / HTTP/1.1\r\n" + head + header_lines(62, 40) + "\r\n", 401},
        {"65 lines", "GET / HTTP/1.1\r\n" + head + header_lines(63, 40) + "\r\n", 431},
        {"65 lines with a login",
         "GET / HTTP/1.1\r\n" + head + login + header_lines(62, 40) + "\r\n", 431},
        {"4 lines of 4000 bytes", "GET / HTTP/1.1\r\n" + head + header_lines(4, 4000) + "\r\n",
         401},
        {"17 KiB in 5 lines", "GET / HTTP/1.1\r\n" + head + header_lines(5, 3500) + "\r\n", 431},
        {"a line of 9000 bytes", "GET / HTTP/1.1\r\n" + head + header_lines(1, 9000) + "\r\n", 431},
        {"a target of 9000 bytes",
         "GET /" + std::string(9000, 't') + " HTTP/1.1\r\n" + head + "\r\n", 414},
        {"within the limits, with a login",
         "GET /exchange/alpha HTTP/1.1\r\n" + head + login + header_lines(61, 200) + "\r\n", 200},
        // A NUL in a name is not where the name ends.
        {"%00 in a name", "GET /exchange/alpha%00/module/5 HTTP/1.1\r\n" + head + login + "\r\n",
         404},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TRawAnswer a = raw_exchange(server.port(), true, c.request);
        EXPECT_EQ(a.nStatus, c.nStatus) << a.text.substr(0, 300);
        // Asked of every case, so the refusals made before the login carry the site's security
        // header too.
        EXPECT_NE(header_of(a.text, "Content-Security-Policy"), "");
    }
}

// The server's standard error is compared as a whole, in the order of the requests, so an extra or
// a split line fails the test.
TEST(HostileClients, APathCannotForgeALineOfTheLog)
{
    TWebStore fixture;
    CServer server(fixture.root, {}, false);
    ASSERT_GT(server.port(), 0);
    const std::string close = " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // "%0A" decodes to a newline. Written raw, the rest of the path would stand on a line of its
    // own and look like a served request; the log must show it as \x0A within the one line.
    EXPECT_EQ(
        raw_request(server.port(), "GET /x%0A127.0.0.1%20GET%20/forged%20200" + close).nStatus,
        404);
    // The backslash (%5C) is escaped as well as the escape character (%1B), so a path that spells
    // out "\x0A" in plain letters cannot be mistaken for an escaped newline.
    EXPECT_EQ(raw_request(server.port(), "GET /%1B[2J%1B[31mred%5C" + close).nStatus, 404);
    EXPECT_EQ(raw_request(server.port(), "GET /style.css" + close).nStatus, 200);
    // Each line is written before its answer is sent.
    EXPECT_EQ(server.process().err(), "127.0.0.1 GET /x\\x0A127.0.0.1 GET /forged 200 404\n"
                                      "127.0.0.1 GET /\\x1B[2J\\x1B[31mred\\x5C 404\n"
                                      "127.0.0.1 GET /style.css 200\n");
}

// --- Slow clients ----------------------------------------------------------------

// Clients that have begun a request and send one more header byte a second,
// never ending it: when the server closed each, in seconds since start().
class CSlowClients
{
  public:
    // `sStart` must end inside a header, as the bytes sent later go on from there. All clients are
    // connected and have sent it before the clock and the thread start, so the times are counted
    // from the moment the last one was in.
    CSlowClients(int nPort, size_t nClients, const std::string& sStart, bool fTls = false)
    {
        for (size_t i = 0; i < nClients; ++i) {
            m_clients.push_back(std::make_unique<CRawClient>(nPort, fTls));
            EXPECT_TRUE(m_clients.back()->connected() && m_clients.back()->send_all(sStart, 10));
        }
        // -1 stands for still open. The vector gets its full size before the thread starts,
        // because drip() writes into it.
        m_closedAt.assign(nClients, -1);
        m_start = std::chrono::steady_clock::now();
        m_thread = std::thread([this] { drip(); });
    }
    ~CSlowClients()
    {
        // The flag must be set before the join, or the join would last until drip() reaches its
        // own limit of 60 s. The join itself is needed: destroying a std::thread that is still
        // joinable ends the program.
        m_fEnd = true;
        m_thread.join();
    }
    // Waits up to `nSeconds` for the server to close every one.
    bool wait_all_closed(double nSeconds)
    {
        auto start = std::chrono::steady_clock::now();
        while (seconds_since(start) < nSeconds) {
            if (m_nClosed == m_clients.size())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Looks once more, since the last client may have been closed during the final sleep.
        return m_nClosed == m_clients.size();
    }
    // Written by drip() without a lock, so read it after wait_all_closed() has returned true: by
    // then every entry is set and drip() skips them all.
    const std::vector<double>& closed_at() const { return m_closedAt; }
    double since_start() const { return seconds_since(m_start); }

  private:
    // A byte a second to each, and a look every 100 ms at which the server closed.
    void drip()
    {
        // A turn takes about 100 ms, so a byte goes out on turns 0, 10, 20 and so on, about once a
        // second. The limit of 60 s ends the thread even if the server closes nobody.
        for (int nTick = 0; !m_fEnd && since_start() < 60; ++nTick) {
            for (size_t i = 0; i < m_clients.size(); ++i) {
                if (m_closedAt[i] >= 0)
                    continue;
                std::string answer;
                // Reading comes first and decides alone on nine turns of ten; on the tenth a
                // failed send also counts as closed. What the server says is read and dropped, as
                // only the closing matters here.
                bool fOpen = m_clients[i]->receive_some(answer) &&
                             (nTick % 10 != 0 || m_clients[i]->send_some("x") >= 0);
                if (!fOpen) {
                    // The time is stored before the count goes up, so whoever sees the full count
                    // in m_nClosed finds all the times in place.
                    m_closedAt[i] = since_start();
                    ++m_nClosed;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<std::unique_ptr<CRawClient>> m_clients;
    std::vector<double> m_closedAt;
    std::atomic<size_t> m_nClosed{0};
    std::chrono::steady_clock::time_point m_start;
    std::atomic<bool> m_fEnd{false};
    std::thread m_thread;
};

// Two things are shown with the same clients: while they hang on, ordinary requests are answered
// quickly, and the clients themselves are cut off although they keep sending.
TEST(HostileClients, TwentyFourSlowClientsHoldBackNoRequestAndAreCutOffSoon)
{
    TWebStore fixture;
    CServer server(fixture.root, {});
    ASSERT_GT(server.port(), 0);
    CSlowClients slow(server.port(), 24, "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    // Each request in well under a second; 5 s leaves room for a loaded
    // machine and the sanitizers (they waited a minute behind eight such).
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        TRawAnswer a = raw_request(
            server.port(),
            "GET /exchange/alpha HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 10);
        double nSeconds = seconds_since(start);
        EXPECT_EQ(a.nStatus, 200);
        EXPECT_LT(nSeconds, 5.0);
    }
    // A header must be whole within 10 s of the connection.
    EXPECT_TRUE(slow.wait_all_closed(30));
    // The bounds lie loosely around the 10 s. The lower one shows that the clients were not simply
    // turned away, and fails for -1, a client never closed; the upper one shows that a byte a
    // second does not extend the time.
    for (double nAt : slow.closed_at()) {
        EXPECT_GE(nAt, 5.0);
        EXPECT_LT(nAt, 20.0);
    }
    EXPECT_TRUE(server.process().running());
}

TEST(HostileClients, OneAddressHoldsAtMost64Connections)
{
    TWebStore fixture;
    CServer server(fixture.root, {});
    ASSERT_GT(server.port(), 0);
    // 64 connections, each answered once (so that the server holds every
    // one before the next comes) and kept open.
    std::vector<std::unique_ptr<CRawClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<CRawClient>(server.port(), false, "127.0.0.2"));
        ASSERT_TRUE(idle.back()->connected());
        // There is no "Connection: close", so under HTTP/1.1 the connection stays open after the
        // answer. HEAD brings no body, so the empty line is the end of the answer and nothing is
        // left unread.
        ASSERT_TRUE(idle.back()->send_all("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", 10));
        std::string answer;
        auto start = std::chrono::steady_clock::now();
        // Ends at the answer's empty line, after 10 s, or when the connection is gone; in the last
        // two cases the status check below fails and shows what had come.
        while (answer.find("\r\n\r\n") == std::string::npos && seconds_since(start) < 10 &&
               idle.back()->receive_some(answer))
            idle.back()->wait(50, false);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    // The 65th is closed at once, not kept waiting; the others stay open.
    CRawClient extra(server.port(), false, "127.0.0.2");
    // Connecting still succeeds, because the system completes it before the server has a say. The
    // limit shows only afterwards, as a close without a single byte of answer.
    ASSERT_TRUE(extra.connected());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(extra.read_to_close(8), "");
    EXPECT_TRUE(extra.closed());
    EXPECT_LT(seconds_since(start), 5.0);
    std::string got;
    // receive_some() is true while the connection is open. The first and the last of the 64 are
    // looked at, so neither the oldest nor the newest was given up to make room.
    EXPECT_TRUE(idle.front()->receive_some(got));
    EXPECT_TRUE(idle.back()->receive_some(got));
    // Another address is served.
    EXPECT_EQ(
        raw_request(server.port(), "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            .nStatus,
        200);
}

TEST(HostileClients, SigtermEndsServeWithinTwoSecondsAmongSlowClients)
{
    TTlsStore fixture;
    struct TCase {
        std::string sWhat;
        bool fTls;
    };
    const TCase cases[] = {{"plain", false}, {"TLS", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        CServer server(fixture.store.root, fixture.arguments(c.fTls));
        ASSERT_GT(server.port(), 0);
        // Over TLS, half of them in the middle of the handshake (a record's first byte).
        CSlowClients headers(server.port(), c.fTls ? 12 : 24,
                             "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", c.fTls);
        // Made only in the TLS case, and without TLS on the client's side, so that the bare byte
        // reaches the server as the start of a handshake that never gets on. Both groups are
        // destroyed before the server, as they are declared after it.
        std::unique_ptr<CSlowClients> handshakes;
        if (c.fTls)
            handshakes = std::make_unique<CSlowClients>(server.port(), 12, "\x16");
        // They are in: a request is answered after them.
        ASSERT_NE(raw_exchange(server.port(), c.fTls,
                               "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                      .nStatus,
                  0);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.process().kill(SIGTERM));
        EXPECT_TRUE(server.process().wait(2.0)) << seconds_since(start) << " s";
        EXPECT_LE(seconds_since(start), 2.5);
        // A second, longer wait: if the 2 s were missed, that is already reported, and the exit
        // status can still be checked. SIGTERM is 15, so 143 is wanted.
        if (server.process().wait(30)) {
            EXPECT_EQ(server.process().result().status, 128 + SIGTERM);
        }
    }
}

// --- Ranges ------------------------------------------------------------------------

TEST(Ranges, OneRangeIsAPartAnythingElseWholeOrRefused)
{
    // nFirst and nLast are compared only where `wanted` is Part; in the other rows the zeros just
    // fill the places.
    struct TCase {
        std::string header;
        bool fIfRange;
        size_t nLength;
        ERange wanted;
        size_t nFirst;
        size_t nLast;
    };
    // Both ends are inclusive. Of 10 bytes, "-3" means the last three, 10 - 3 = 7 to 9; "-30" is
    // cut to the whole, 0 to 9, and "5-100" ends at 9. A start at 10 or beyond, an end before its
    // start, or a number too large for 64 bits is refused, as is any range of an empty body.
    const TCase cases[] = {
        {"", false, 10, ERange::Whole, 0, 0},
        {"bytes=0-0", false, 10, ERange::Part, 0, 0},
        {"bytes=2-", false, 10, ERange::Part, 2, 9},
        {"bytes=-3", false, 10, ERange::Part, 7, 9},
        {"bytes=-30", false, 10, ERange::Part, 0, 9},
        {"bytes=5-100", false, 10, ERange::Part, 5, 9},
        {" BYTES = 1-2 ", false, 10, ERange::Part, 1, 2},
        // Another unit, or If-Range (no answer has a validator): all of it.
        {"items=0-1", false, 10, ERange::Whole, 0, 0},
        {"bytes=0-1", true, 10, ERange::Whole, 0, 0},
        // Several ranges would multiply an image: none.
        {"bytes=0-0,1-1", false, 10, ERange::Refused, 0, 0},
        {"bytes=0-0, 1-1", false, 10, ERange::Refused, 0, 0},
        {"bytes=0-", false, 0, ERange::Refused, 0, 0},
        {"bytes=10-", false, 10, ERange::Refused, 0, 0},
        {"bytes=5-2", false, 10, ERange::Refused, 0, 0},
        {"bytes=-0", false, 10, ERange::Refused, 0, 0},
        {"bytes=-", false, 10, ERange::Refused, 0, 0},
        {"bytes=abc", false, 10, ERange::Refused, 0, 0},
        {"bytes=1-2-3", false, 10, ERange::Refused, 0, 0},
        {"bytes=+1-2", false, 10, ERange::Refused, 0, 0},
        {"bytes=99999999999999999999-", false, 10, ERange::Refused, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("'" + c.header + "' of " + std::to_string(c.nLength));
        THttpRange range;
        EXPECT_EQ(parse_range(c.header, c.fIfRange, c.nLength, range), c.wanted);
        if (c.wanted == ERange::Part) {
            EXPECT_EQ(range.nFirst, c.nFirst);
            EXPECT_EQ(range.nLast, c.nLast);
        }
    }
}

TEST(Ranges, ARangeIsAnsweredWithItsBytesOrAnEmpty416)
{
    TWebStore fixture;
    CServer server(fixture.root, {});
    ASSERT_GT(server.port(), 0);
    const std::string close = "Host: localhost\r\nConnection: close\r\n";
    TRawAnswer whole = raw_request(server.port(), "GET /style.css HTTP/1.1\r\n" + close + "\r\n");
    ASSERT_EQ(whole.nStatus, 200);
    std::string css = body_of(whole.text);
    // The cases below cut the first 10 and the last 4 bytes out of this body, so it has to be long
    // enough for those to be real parts.
    ASSERT_GT(css.size(), 100u);
    std::string n = std::to_string(css.size());
    struct TCase {
        std::string sPath;
        std::string range;
        int nStatus;
        std::string body;
        std::string contentRange;
    };
    // The length n is itself the first position past the end, so "n-" has no byte to give. For a
    // body of 1000 bytes "-4" would be answered as "bytes 996-999/1000". The last row shows that a
    // range counts only for an answer that succeeds: the 404 keeps its status and its body.
    const TCase cases[] = {
        {"/style.css", "bytes=0-0,1-1", 416, "", "bytes */" + n},
        {"/style.css", "bytes=0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0", 416, "", "bytes */" + n},
        {"/style.css", "bytes=" + n + "-", 416, "", "bytes */" + n},
        {"/style.css", "bytes=0-9", 206, css.substr(0, 10), "bytes 0-9/" + n},
        {"/style.css", "bytes=-4", 206, css.substr(css.size() - 4),
         "bytes " + std::to_string(css.size() - 4) + "-" + std::to_string(css.size() - 1) + "/" +
             n},
        {"/api/status/zulu", "bytes=0-0,1-1", 404, "not found\n", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sPath + " " + c.range);
        TRawAnswer a = raw_request(server.port(), "GET " + c.sPath + " HTTP/1.1\r\n" + close +
                                                      "Range: " + c.range + "\r\n\r\n");
        EXPECT_EQ(a.nStatus, c.nStatus) << a.text.substr(0, 300);
        EXPECT_EQ(body_of(a.text), c.body);
        // Content-Length is that of the part sent, not of the whole file: 10 for "bytes=0-9", and
        // 0 with each 416.
        EXPECT_EQ(header_of(a.text, "Content-Length"), std::to_string(c.body.size()));
        // For the 404 the wanted text is empty, which is what header_of() gives for a header that
        // is not there.
        EXPECT_EQ(header_of(a.text, "Content-Range"), c.contentRange);
        EXPECT_NE(header_of(a.text, "Content-Security-Policy"), "");
    }
}

// --- The certificate's end ---------------------------------------------------------

TEST(ServeCertificate, ItsEndIsJudgedAgainstNow)
{
    std::time_t start = fixed_now();
    TCertificate c;
    c.tNotBefore = start;
    // 90 days after the fixed 2026-12-14T08:00:00Z is 2027-03-14T08:00:00Z (17 days left of
    // December, 31, 28 and 14), the date in the texts below.
    c.tNotAfter = start + 90 * 86400;
    c.sSubject = "CN=localhost";
    struct TCase {
        std::string sWhat;
        std::time_t now;
        std::string sSaid; // empty: nothing
    };
    // Nothing is said with 15 days left, and something is with 10. At the very second of notAfter
    // the certificate already counts as expired. The last unit is chosen by what remains: days,
    // then hours, then "less than an hour".
    const TCase cases[] = {
        {"valid for long", start + 86400, ""},
        {"15 days left", start + 75 * 86400, ""},
        {"10 days left", start + 80 * 86400,
         "the TLS certificate cert.pem (CN=localhost) expires in 10 days, at 2027-03-14T08:00:00Z: "
         "renew it"},
        {"12 hours left", start + 90 * 86400 - 12 * 3600, "expires in 12 hours"},
        {"expired", start + 93 * 86400,
         "the TLS certificate cert.pem (CN=localhost) expired 3 days ago, at "
         "2027-03-14T08:00:00Z: served all the same"},
        {"at its end", start + 90 * 86400, "expired less than an hour ago"},
        {"not yet valid", start - 2 * 86400,
         "is not valid before 2026-12-14T08:00:00Z, 2 days from now (is this host's clock right?)"},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.sWhat);
        std::string said = certificate_warning(c, "cert.pem", t.now);
        // Silence needs a check of its own, because find() of an empty text succeeds in any string
        // and would let a needless warning pass.
        if (t.sSaid.empty())
            EXPECT_EQ(said, "");
        else
            EXPECT_NE(said.find(t.sSaid), std::string::npos) << said;
    }
}

// The certificate's notAfter as openssl prints it, in seconds since the epoch.
std::time_t openssl_end_of(const std::string& cert)
{
    // openssl gives a reading independent of the program's own, so the tests do not compare
    // load_certificate() with itself.
    RunResult r = run_program(
        {"/usr/bin/openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", cert},
        30);
    EXPECT_EQ(r.status, 0) << r.err;
    // "notAfter=2027-01-13 08:00:00Z"
    std::string stamp = r.out.substr(r.out.find('=') + 1, 20);
    // The 20 characters after '=' have a space at index 10, where parse_utc_stamp() wants a 'T'.
    // The length is checked first, so an unexpected short output ends as a failed parse and not as
    // a write past the end.
    if (stamp.size() > 10)
        stamp[10] = 'T';
    std::time_t when = 0;
    EXPECT_TRUE(parse_utc_stamp(stamp, when)) << r.out;
    return when;
}

TEST(ServeCertificate, IsReadWithItsKeyOrRefused)
{
    TempDir dir;
    TTlsFiles good = make_tls_files(dir, 30);
    TTlsFiles other = make_tls_files(dir, 31);
    std::string users = make_users_file(dir, "operator", "s3cret");
    struct TCase {
        std::string sWhat;
        std::string cert;
        std::string key;
        std::string sError; // empty: read
    };
    // Files of the wrong kind are real files with other content: the users file stands in for a
    // certificate, and the certificate for a key. So the refusal has to come from reading them,
    // not from their being absent.
    const TCase cases[] = {
        {"its own key", good.cert, good.key, ""},
        {"another's key", good.cert, other.key, "is not the key of the certificate"},
        {"no certificate", users, good.key, "holds no PEM certificate"},
        {"a key that is a certificate", good.cert, good.cert, "holds no PEM private key"},
        {"missing", dir.file("none.pem"), good.key, "cannot be read: No such file"},
        {"a directory", dir.path(), good.key, "is not a regular file"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TCertificate certificate;
        std::string sError;
        bool fRead = load_certificate(c.cert, c.key, certificate, sError);
        EXPECT_EQ(fRead, c.sError.empty()) << sError;
        // Says something only for the refused rows; where sError is wanted empty, find("")
        // succeeds anyway and the check above does the work.
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError;
        if (fRead) {
            EXPECT_EQ(certificate.tNotAfter, openssl_end_of(c.cert));
            EXPECT_EQ(certificate.tNotAfter - certificate.tNotBefore, 30 * 86400);
            EXPECT_EQ(certificate.sSubject, "CN=localhost");
        }
    }
}

// Where promtool is not installed, the format check at the end of the next test is left out and
// the test does not fail.
bool have_promtool()
{
    return run_program({"/bin/sh", "-c", "command -v promtool"}, 30).status == 0;
}

TEST(ServeCertificate, AnExpiredOneIsSaidAtStartServedAndItsEndIsInTheMetrics)
{
    TWebStore fixture;
    std::string users = make_users_file(fixture.dir, "operator", "s3cret");
    TTlsFiles shortLived = make_tls_files(fixture.dir, 2);
    TTlsFiles longLived = make_tls_files(fixture.dir, 400);
    // The clock is read after the certificate was made, so at least 5 - 2 = 3 whole days lie
    // between its end and this moment, even if making the files took a while.
    std::string inFiveDays = run_stamp(std::time(nullptr) + 5 * 86400);
    // An hour on: two days less an hour is "1 day" whatever second the
    // certificate was made in.
    std::string inAnHour = run_stamp(std::time(nullptr) + 3600);
    struct TCase {
        std::string sWhat;
        TTlsFiles tls;
        std::vector<std::string> extra;
        std::string sSaid; // on standard error at start; empty: nothing
    };
    // The last row passes no --now, so the server judges by the real clock, and with 400 days left
    // it must stay silent.
    const TCase cases[] = {
        {"expired three days ago", shortLived, {"--now", inFiveDays}, "expired 3 days ago"},
        {"expires in two days", shortLived, {"--now", inAnHour}, "expires in 1 day"},
        {"valid for 400 days", longLived, {}, ""},
    };
    const std::string request = "Host: localhost\r\nConnection: close\r\nAuthorization: " +
                                basic_credentials("operator", "s3cret") + "\r\n\r\n";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        std::vector<std::string> extra = tls_arguments(c.tls, users);
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        CServer server(fixture.root, extra);
        ASSERT_GT(server.port(), 0);
        // Read once the port is known and before any request, so the warning has to be out by the
        // time the server takes connections.
        std::string err = server.process().err();
        if (c.sSaid.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind("tarvexctl: serve: warning: the TLS certificate " + c.tls.cert, 0),
                      0u)
                << err;
            EXPECT_NE(err.find(c.sSaid), std::string::npos) << err;
            // Exactly one newline: the warning is a single line, and nothing else is written at
            // start.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        // Served all the same, and /metrics says when it ends.
        EXPECT_EQ(
            raw_exchange(server.port(), true, "GET /exchange/alpha HTTP/1.1\r\n" + request).nStatus,
            200);
        TRawAnswer metrics =
            raw_exchange(server.port(), true, "GET /metrics HTTP/1.1\r\n" + request);
        ASSERT_EQ(metrics.nStatus, 200);
        std::string body = body_of(metrics.text);
        // The newline in front ties the match to the start of a line, so a comment line that
        // mentions the name does not count; the one behind makes sure the number is compared to
        // its last digit.
        std::string line = "\ntarvex_serve_certificate_expiry_timestamp_seconds " +
                           std::to_string(openssl_end_of(c.tls.cert)) + "\n";
        EXPECT_NE(body.find(line), std::string::npos) << body.substr(body.size() - 400);
        if (have_promtool()) {
            TempDir dir;
            write_file(dir.file("metrics"), std::vector<uint8_t>(body.begin(), body.end()));
            // The path is handed over as $1, with "sh" filling $0, so the shell never parses it
            // and it needs no quoting. The shell is there for the redirection, as promtool reads
            // the metrics from standard input.
            RunResult check = run_program({"/bin/sh", "-c", "exec promtool check metrics < \"$1\"",
                                           "sh", dir.file("metrics")},
                                          60);
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        }
    }
}

} // namespace
