// tarvexctl serve as a running server: traversal attempts, unknown names,
// other methods, oversized requests, refusals at start, TLS with users, and
// many requests at once. The site in-process is site_test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "serve_harness.h"
#include "store/store.h"
#include "storeformat/records.h"
#include "web_store.h"

namespace {

// Drives the tarvexctl program as a running server and checks what comes back over loopback. A
// test builds a TWebStore, starts a CServer on its root with the options it needs, asserts that
// the port is above 0 before sending anything, and then asks through httplib or, for requests
// httplib would not form, through raw_request or a bare socket. One test starts no server and
// looks at exit status and error text instead. Wanted answers come from the store's own files,
// from CStore or from the same program's commands. The policy text below is compared whole, so it
// must match to the character.
const char* const sCsp = "default-src 'none'; style-src 'self'; img-src 'self'; "
                         "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// --- The program --------------------------------------------------------------

TEST(Serve, RefusesWhatIsNotTheStoresAndAllButReading)
{
    // Declared before the server, so it is destroyed after it: the store's owner outlives the
    // process that reads it.
    TWebStore fixture;
    CServer server(fixture.root, {});
    ASSERT_GT(server.port(), 0);
    const std::string& run = fixture.alphaRuns.back();
    // Ends with its own line break but not with the blank line, so each case adds "\r\n" to finish
    // its headers, or a Content-Length or Range first.
    const std::string close = "Host: localhost\r\nConnection: close\r\n";
    struct TCase {
        std::string sWhat;
        std::string request;
        std::vector<int> statuses; // any of these
        std::string sAllow;        // the Allow header wanted, when any
    };
    // The traversal cases differ in how often the path must be decoded to become harmful.
    // "%252e%252e%252f" decodes once to "%2e%2e%2f", which is just an odd name; only a second
    // decoding would make it "../", so a 404 here also shows that decoding happens once. Where the
    // HTTP layer may refuse a request before the site sees it, several statuses are accepted. The
    // two Range cases are a pair: one range gets its part (206), four overlapping ones get none
    // (416).
    const TCase cases[] = {
        {"fleet", "GET / HTTP/1.1\r\n" + close + "\r\n", {200}, ""},
        {"head", "HEAD /exchange/alpha HTTP/1.1\r\n" + close + "\r\n", {200}, ""},
        {"dot-dot", "GET /exchange/../../etc/passwd HTTP/1.1\r\n" + close + "\r\n", {404}, ""},
        {"encoded dot-dot",
         "GET /exchange/alpha/run/%2e%2e/%2e%2e/%2e%2e/etc/module/5/image HTTP/1.1\r\n" + close +
             "\r\n",
         {404},
         ""},
        {"encoded slash",
         "GET /exchange/alpha%2f..%2fbravo HTTP/1.1\r\n" + close + "\r\n",
         {404},
         ""},
        {"double-encoded",
         "GET /exchange/alpha/run/%252e%252e%252f" + run + "/module/5/image HTTP/1.1\r\n" + close +
             "\r\n",
         {404},
         ""},
        {"absolute", "GET /%2fetc%2fpasswd HTTP/1.1\r\n" + close + "\r\n", {404}, ""},
        {"absolute form",
         "GET http://localhost/../etc/passwd HTTP/1.1\r\n" + close + "\r\n",
         {400, 404},
         ""},
        {"run linked out",
         "GET /exchange/alpha/run/20991231T000000Z/module/5/image HTTP/1.1\r\n" + close + "\r\n",
         {404},
         ""},
        {"exchange linked out", "GET /exchange/outside HTTP/1.1\r\n" + close + "\r\n", {404}, ""},
        {"unknown module", "GET /exchange/alpha/module/6 HTTP/1.1\r\n" + close + "\r\n", {404}, ""},
        {"post", "POST / HTTP/1.1\r\n" + close + "Content-Length: 2\r\n\r\nab", {405}, "GET, HEAD"},
        {"put",
         "PUT /exchange/alpha HTTP/1.1\r\n" + close + "Content-Length: 0\r\n\r\n",
         {405},
         "GET, HEAD"},
        {"delete", "DELETE /exchange/alpha HTTP/1.1\r\n" + close + "\r\n", {405}, "GET, HEAD"},
        {"trace", "TRACE / HTTP/1.1\r\n" + close + "\r\n", {405}, "GET, HEAD"},
        {"options", "OPTIONS * HTTP/1.1\r\n" + close + "\r\n", {405}, "GET, HEAD"},
        {"header of 20 KiB",
         "GET / HTTP/1.1\r\n" + close + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         {0, 400, 431},
         ""},
        {"200 headers",
         "GET / HTTP/1.1\r\n" + close +
             [] {
                 // Each header is short, but together they come to 21,890 bytes: 107 fixed bytes
                 // in each of 200 lines, plus 490 digits. This loads the count and the total,
                 // where the case before it loads a single line.
                 std::string h;
                 for (int i = 0; i < 200; ++i)
                     h += "X-H" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
                 return h;
             }() +
             "\r\n",
         {0, 400, 431},
         ""},
        {"many ranges",
         "GET /style.css HTTP/1.1\r\n" + close + "Range: bytes=0-,0-,0-,0-\r\n\r\n",
         {416},
         ""},
        {"one range",
         "GET /style.css HTTP/1.1\r\n" + close + "Range: bytes=0-9\r\n\r\n",
         {206},
         ""},
        {"URI of 20 KiB",
         "GET /" + std::string(20000, 'c') + " HTTP/1.1\r\n" + close + "\r\n",
         {0, 400, 414},
         ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TRawAnswer a = raw_request(server.port(), c.request);
        // Status 0 stands for an answer with no status to read, as when the server drops an
        // oversized request; only the cases that list 0 accept it.
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), a.nStatus), c.statuses.end())
            << a.text.substr(0, 300);
        // "root:" begins the usual first line of /etc/passwd. It is looked for in the whole answer
        // whatever the status, so a leak inside an error page fails too.
        EXPECT_EQ(a.text.find("root:"), std::string::npos);
        if (!c.sAllow.empty()) {
            EXPECT_EQ(header_of(a.text, "Allow"), c.sAllow);
        }
        // Refusals must carry the same protective headers as pages, so these are checked for 4xx
        // answers as well. Without a status there are no headers to look at.
        if (a.nStatus != 0) {
            EXPECT_EQ(header_of(a.text, "Content-Security-Policy"), sCsp);
            EXPECT_EQ(header_of(a.text, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(header_of(a.text, "Referrer-Policy"), "no-referrer");
        }
    }
    // It still serves, and nothing in the store changed.
    EXPECT_EQ(
        raw_request(server.port(), "GET /exchange/alpha HTTP/1.1\r\n" + close + "\r\n").nStatus,
        200);
    // A 200 just before shows that requests are answered; this shows that the process started at
    // the top is still there.
    EXPECT_TRUE(server.process().running());
}

TEST(Serve, TheApiIsWhatTheCommandsPrint)
{
    TWebStore fixture;
    // The server's clock is pinned to the instant that the status commands below get with their
    // own --now. Otherwise ages could differ between the two sides and the bodies would not be
    // equal.
    CServer server(fixture.root, {"--now", "20261214T080000Z"});
    ASSERT_GT(server.port(), 0);
    const std::string& run = fixture.alphaRuns.back();
    struct TCase {
        std::string sPath;
        std::vector<std::string> command; // after tarvexctl, run in the store
    };
    // The commands name the store as "." and the image by a path relative to it, which works
    // because they run with the store as working directory. The URL gives the module as 5, while
    // the file name pads it to 05.
    const TCase cases[] = {
        {"/api/status", {"status", "--json", "--store", ".", "--now", "20261214T080000Z"}},
        {"/api/status/bravo",
         {"status", "--json", "--store", ".", "--now", "20261214T080000Z", "bravo"}},
        {"/api/history/alpha", {"history", "--json", "--store", ".", "alpha"}},
        {"/api/history/bravo/7", {"history", "--json", "--store", ".", "bravo", "7"}},
        {"/api/verify/alpha", {"verify", "--json", "--store", ".", "alpha"}},
        {"/api/image/alpha/" + run + "/5",
         {"image", "show", "--json", "alpha/" + run + "/module-05.bin"}},
    };
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(10, 0);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sPath);
        std::vector<std::string> argv = {TARVEXCTL_PATH};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        // The wanted text is produced afresh for each case instead of being written down here, so
        // a change of the JSON format needs no edit as long as the server and the command change
        // together.
        RunResult cli = run_program(argv, 60, fixture.root);
        auto res = client.Get(c.sPath.c_str());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // Compared byte for byte, not as parsed JSON: spacing, key order and a final line break
        // count as well.
        EXPECT_EQ(res->body, cli.out) << cli.err;
    }
}

TEST(Serve, TheRunsTheirManifestsAndImagesAreServedAsStored)
{
    TWebStore fixture;
    CServer server(fixture.root, {});
    ASSERT_GT(server.port(), 0);
    const std::string& run = fixture.alphaRuns.back();
    const std::string runDir = fixture.root + "/alpha/" + run;
    // Builds the string from the byte range, so zero bytes inside an image are kept and the
    // comparison covers the whole file.
    auto file_text = [](const std::string& path) {
        std::vector<uint8_t> bytes = read_file(path);
        return std::string(bytes.begin(), bytes.end());
    };
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(10, 0);

    // The listing: every exchange the store lists, each with its runs in order
    // and its records of modules retired and restored as kept.
    auto listing = client.Get("/api/runs");
    ASSERT_TRUE(listing) << httplib::to_string(listing.error());
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->get_header_value("Content-Type"), "application/json");
    // A second reader of the same directory, in this process. The listing is held against what
    // CStore says of it, so exchanges added to the fixture need no change here.
    CStore store(fixture.root);
    std::vector<std::string> names;
    std::string sError;
    ASSERT_TRUE(store.list_exchanges(names, sError)) << sError;
    // Starts as an empty array, not null, so that it would still equal the server's "[]" if there
    // were no exchanges.
    nlohmann::ordered_json wanted = nlohmann::ordered_json::array();
    for (const std::string& sName : names) {
        std::vector<std::string> runs;
        ASSERT_TRUE(store.list_runs(sName, runs, sError)) << sError;
        std::map<int, std::string> retired, restored;
        ASSERT_TRUE(store.read_retired(sName, retired, sError)) << sError;
        ASSERT_TRUE(store.read_restored(sName, restored, sError)) << sError;
        // ordered_json keeps keys in the order they are added and compares them in that order, so
        // name, runs, retired and restored must stand here as the server writes them.
        wanted.push_back({{"name", sName},
                          {"runs", runs},
                          {"retired", stamps_to_text(retired)},
                          {"restored", stamps_to_text(restored)}});
    }
    nlohmann::ordered_json got = nlohmann::ordered_json::parse(listing->body);
    EXPECT_EQ(got["exchanges"], wanted);
    // The order of exchanges matters from here on: alpha has to come first, or the count of runs
    // below would be that of another exchange.
    ASSERT_EQ(got["exchanges"][0]["name"], "alpha");
    EXPECT_EQ(got["exchanges"][0]["runs"].size(), 3u);
    // foxtrot's module 4 is retired in the fixture.
    bool fRetiredListed = false;
    // The retired records come as text with the module number first. rfind with position 0 can
    // match only at the start, so "4 " is not found inside a later entry or in "14 ".
    for (const auto& one : got["exchanges"])
        fRetiredListed = fRetiredListed || (one["name"] == "foxtrot" &&
                                            one["retired"].get<std::string>().rfind("4 ", 0) == 0);
    EXPECT_TRUE(fRetiredListed);
    // These two names exist in the fixture but are not listed by the store. The whole body is
    // searched, so they may not show up under any key.
    EXPECT_EQ(listing->body.find("20991231T000000Z"), std::string::npos);
    EXPECT_EQ(listing->body.find("outside"), std::string::npos);

    // A manifest and an image: the stored bytes, exactly.
    auto manifest = client.Get(("/api/manifest/alpha/" + run).c_str());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->body, file_text(runDir + "/manifest.json"));
    auto image = client.Get(("/api/raw/alpha/" + run + "/5").c_str());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(image->body, file_text(runDir + "/module-05.bin"));
    // A fixed size besides the comparison with the file: two empty texts would be equal too. The
    // newest run of alpha holds module 5 at 420 bytes, where the first run has it at 300.
    EXPECT_EQ(image->body.size(), 420u);

    // Nothing the store does not list, and no image that is not what its
    // manifest says (echo's is a link to /etc/passwd).
    const std::string echoRun = store.latest_run("echo");
    struct TCase {
        std::string sPath;
        int nStatus;
    };
    // 404 is for what cannot be named: an unlisted run or exchange, a module the run lacks, a
    // padded number ("05" is not 5), or a segment too few or too many. 500 is for an image that is
    // listed but does not hold what its manifest says.
    const TCase cases[] = {
        {"/api/manifest/alpha/20991231T000000Z", 404},
        {"/api/manifest/alpha/%2e%2e", 404},
        {"/api/manifest/outside/" + run, 404},
        {"/api/manifest/nobody/" + run, 404},
        {"/api/manifest/alpha", 404},
        {"/api/raw/alpha/" + run + "/6", 404},
        {"/api/raw/alpha/" + run + "/05", 404},
        {"/api/raw/alpha/20991231T000000Z/5", 404},
        {"/api/raw/alpha/" + run + "/5/more", 404},
        {"/api/runs/alpha", 404},
        {"/api/raw/echo/" + echoRun + "/5", 500},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sPath);
        auto res = client.Get(c.sPath.c_str());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.nStatus);
        // Under /api a refusal is plain text for a program to read, not an HTML page.
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res->body.find("root:"), std::string::npos);
    }
    // Read-only: another method is refused.
    TRawAnswer post = raw_request(server.port(), "POST /api/runs HTTP/1.1\r\nHost: localhost\r\n"
                                                 "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.nStatus, 405);
    EXPECT_EQ(header_of(post.text, "Allow"), "GET, HEAD");
}

TEST(Serve, RefusesToStartWhatWouldBeUnsafe)
{
    TWebStore fixture;
    std::string open = fixture.dir.file("users-open");
    std::string bad = fixture.dir.file("users-bad");
    std::string good = fixture.dir.file("users");
    // The hash need not be real: this file is refused for its mode. chmod pays no heed to the
    // umask, so the others' read bit is set whatever umask the test runs under.
    write_file(open, {'a', ':', '$', '6', '$', 'x', '\n'});
    chmod(open.c_str(), 0644);
    std::string badText = "admin:plaintext\n";
    write_file(bad, std::vector<uint8_t>(badText.begin(), badText.end()));
    // Private to its owner, so that the check of the mode passes and the plain-text password is
    // what gets it refused.
    chmod(bad.c_str(), 0600);
    // Makes a crypt hash of the "$6$" kind. The line break that openssl prints after it also ends
    // the line of the users file.
    RunResult hash = run_program({"/usr/bin/openssl", "passwd", "-6", "secret"}, 30);
    std::string goodText = "admin:" + hash.out;
    write_file(good, std::vector<uint8_t>(goodText.begin(), goodText.end()));
    chmod(good.c_str(), 0600);
    struct TCase {
        std::vector<std::string> args;
        int nStatus;
        std::string sError;
    };
    // Each error text also fixes which check comes first. --users without TLS is named before the
    // address beyond this host. The users file is judged before the certificate is loaded, since
    // the open and bad files give their own errors although "good", a users file, stands in for
    // certificate and key. Only when the users file passes is "cannot be loaded" reached.
    const TCase cases[] = {
        {{"--listen", "0.0.0.0:0"}, 2, "beyond this host, wants TLS and users"},
        {{"--listen", "[::]:0"}, 2, "beyond this host, wants TLS and users"},
        {{"--listen", "0.0.0.0:0", "--users", good}, 2, "--users wants TLS"},
        {{"--listen", "0.0.0.0:0", "--tls-cert", good, "--tls-key", good},
         2,
         "beyond this host, wants TLS and users"},
        {{"--users", good}, 2, "--users wants TLS"},
        {{"--tls-cert", good}, 2, "TLS wants both --tls-cert and --tls-key"},
        {{"--tls-cert", good, "--tls-key", good, "--users", open}, 2, "is readable by others"},
        {{"--tls-cert", good, "--tls-key", good, "--users", bad}, 2, "none crypt(3) knows"},
        {{"--tls-cert", good, "--tls-key", good, "--users", good}, 2, "cannot be loaded"},
        {{"--listen", "example.org:8470"}, 2, "not a host name"},
        {{"--listen", "127.0.0.1:99999"}, 2, "from 0 to 65535"},
        {{"--listen", "::1:8470"}, 2, "in brackets"},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> argv = {TARVEXCTL_PATH, "serve", "--store", fixture.root};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The cases have no labels, so a failure is traced by the first and last argument.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        // serve has to end by itself here. If it started after all, it would run on to the time
        // limit and the status would not be 2.
        RunResult r = run_program(argv, 30);
        EXPECT_EQ(r.status, c.nStatus);
        EXPECT_NE(r.err.find(c.sError), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The other way round: the options are in order and the store does not exist. The exit status
    // is 11, apart from the 2 of the option errors above.
    RunResult missing =
        run_program({TARVEXCTL_PATH, "serve", "--store", fixture.dir.file("none")}, 30);
    EXPECT_EQ(missing.status, 11);
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
}

TEST(Serve, OverTlsOnlyKnownUsersWithTheirPasswordRead)
{
    TWebStore fixture;
    std::string cert = fixture.dir.file("cert.pem");
    std::string key = fixture.dir.file("key.pem");
    // A self-signed certificate made for this run. -nodes leaves the key unencrypted, so the
    // server can load it with no one there to type a passphrase.
    RunResult made =
        run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                     "/CN=localhost", "-days", "2", "-keyout", key, "-out", cert},
                    60);
    ASSERT_EQ(made.status, 0) << made.err;
    // The password holds a colon on purpose. Basic credentials arrive as "operator:s3cret:word"
    // and must be split at the first colon; a split at the last would look for a user
    // "operator:s3cret" and refuse the right password.
    RunResult hash = run_program({"/usr/bin/openssl", "passwd", "-6", "s3cret:word"}, 30);
    ASSERT_EQ(hash.status, 0) << hash.err;
    std::string users = fixture.dir.file("users");
    // The comment line comes first, so the test also shows that such a line does not stop the user
    // after it from being read.
    std::string text = "# who reads\noperator:" + hash.out;
    write_file(users, std::vector<uint8_t>(text.begin(), text.end()));
    chmod(users.c_str(), 0600);
    CServer server(fixture.root, {"--tls-cert", cert, "--tls-key", key, "--users", users});
    ASSERT_GT(server.port(), 0);

    struct TCase {
        std::string sWhat;
        std::string sUser; // empty: no credentials
        std::string sPassword;
        int nStatus;
    };
    // "s3cret" is the right password cut at its colon, so a comparison that stops there would let
    // it in. The unknown user comes with the right password, so the name has to count as well.
    const TCase cases[] = {
        {"none", "", "", 401},
        {"wrong password", "operator", "s3cret", 401},
        {"unknown user", "admin", "s3cret:word", 401},
        {"empty password", "operator", "", 401},
        {"right", "operator", "s3cret:word", 200},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        // A new client for each case, so neither a connection nor credentials carry over from the
        // case before.
        httplib::SSLClient client("127.0.0.1", server.port());
        // Verification would fail here: the certificate is signed by itself and names localhost,
        // while the client connects to 127.0.0.1.
        client.enable_server_certificate_verification(false);
        client.set_read_timeout(10, 0);
        client.set_connection_timeout(10, 0);
        // Decided by the user name alone, so the empty-password case still sends an Authorization
        // header, unlike "none".
        if (!c.sUser.empty())
            client.set_basic_auth(c.sUser.c_str(), c.sPassword.c_str());
        auto res = client.Get("/exchange/alpha");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.nStatus);
        if (c.nStatus == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
                      "Basic realm=\"tarvex backups\", charset=\"UTF-8\"");
            // The refusal must not repeat the name that was asked for, which would tell a stranger
            // something of the store.
            EXPECT_EQ(res->body.find("alpha"), std::string::npos);
            // A page, that asks for nothing more before sign-in.
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(res->body.find("<h1>Sign in first</h1>"), std::string::npos) << res->body;
            // A link to the style sheet would make the browser send another request before anyone
            // has signed in.
            EXPECT_EQ(res->body.find("/style.css"), std::string::npos) << res->body;
        } else {
            EXPECT_NE(res->body.find("<h1>alpha</h1>"), std::string::npos);
        }
    }
    // A header that is no Basic credential, and plain HTTP on the TLS port.
    httplib::SSLClient odd("127.0.0.1", server.port());
    odd.enable_server_certificate_verification(false);
    auto res = odd.Get("/", {{"Authorization", "Basic !!!!"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // Any outcome but a page will do, be it an error status or 0 for no readable answer; how the
    // TLS layer drops plain text is left open.
    EXPECT_NE(raw_request(server.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 5).nStatus,
              200);
}

TEST(Serve, AClientThatNeverEndsItsRequestIsCutOffAndTheNextIsServed)
{
    TWebStore fixture;
    // One request at a time, and a connection may last 2 s.
    CServer server(fixture.root, {"--connections", "1", "--connection-time", "2"});
    ASSERT_GT(server.port(), 0);
    // A bare socket, since httplib sends whole requests and this one must stay unfinished.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // One header line and no blank line after it, so the server has to go on waiting for the rest.
    std::string start = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
    // Meanwhile another client asks, and waits its turn.
    std::atomic<int> nOther{0};
    // With a single connection allowed, this request can be answered only after the slow client is
    // cut off. Its 30 s time-outs outlast the 20 s loop below. From here to join() no ASSERT may
    // be added: it would return from the test and destroy a running thread, which ends the whole
    // program.
    std::thread other([&] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_connection_timeout(30, 0);
        client.set_read_timeout(30, 0);
        auto res = client.Get("/exchange/alpha");
        nOther = res ? res->status : -1;
    });
    // A header line every 200 ms, each well within the read time-out, until
    // the server closes the connection (or 20 s, far beyond its 2 s).
    bool fClosed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fClosed && std::chrono::steady_clock::now() < deadline) {
        // poll sets the pace as well: with nothing to read it waits out its 200 ms, and then the
        // next header line is sent.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c;
            // 0 is an orderly close and a negative result a reset; both count as cut off. A byte
            // read is part of some answer sent before the close, and the loop goes on reading
            // until the end comes.
            fClosed = recv(fd, &c, 1, 0) <= 0;
            continue;
        }
        // 11 is the length of the line with its line break. MSG_NOSIGNAL turns a write to a closed
        // connection into an error; otherwise SIGPIPE would end the test program.
        fClosed = send(fd, "X-Drip: 1\r\n", 11, MSG_NOSIGNAL) < 0;
    }
    // Closed before the join: had the server not cut this client off, closing would free the one
    // place and let the other thread finish.
    close(fd);
    other.join();
    EXPECT_TRUE(fClosed);
    EXPECT_EQ(nOther.load(), 200);
}

TEST(Serve, AnswersHundredsOfRequestsAtOnceAndEndsOnSigterm)
{
    TWebStore fixture;
    CServer server(fixture.root, {"--connections", "4"});
    ASSERT_GT(server.port(), 0);
    const std::string& run = fixture.alphaRuns.front();
    std::vector<uint8_t> image = read_file(fixture.root + "/alpha/" + run + "/module-05.bin");
    // Each path comes with a text its body must hold. For the image that is the whole file, zero
    // bytes included, so answers mixed up between connections would show.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"/", "charlie"},
        {"/exchange/bravo", "no reply within 10 s"},
        {"/exchange/alpha/module/5", run},
        {"/api/history/alpha", "\"exchange\": \"alpha\""},
        {"/exchange/alpha/run/" + run + "/module/5/image", std::string(image.begin(), image.end())},
    };
    const int nThreads = 24;
    const int nEach = 15;
    std::atomic<int> nGood{0};
    // One list for each thread, written by that thread alone and read only after the joins, so no
    // lock is needed.
    std::vector<std::string> failures[nThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < nEach; ++i) {
                // Threads start at different paths and move on by one: thread 3 at its request 4
                // takes 7 % 5 = 2, the module page. In 15 requests a thread asks for each of the 5
                // paths three times.
                const auto& want = paths[static_cast<size_t>(t + i) % paths.size()];
                // A new client for each request makes 360 connections compete for the 4 places,
                // and the time-outs have to cover the wait for one.
                httplib::Client client("127.0.0.1", server.port());
                client.set_connection_timeout(20, 0);
                client.set_read_timeout(20, 0);
                auto res = client.Get(want.first.c_str());
                if (res && res->status == 200 && res->body.find(want.second) != std::string::npos)
                    ++nGood;
                else
                    failures[t].push_back(
                        want.first + ": " +
                        (res ? std::to_string(res->status) : httplib::to_string(res.error())));
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nGood.load(), nThreads * nEach);
    for (const auto& f : failures)
        for (const std::string& line : f)
            ADD_FAILURE() << line;
    ASSERT_TRUE(server.process().kill(SIGTERM));
    ASSERT_TRUE(server.process().wait(15));
    // 143, the shell's way of writing an end by SIGTERM (128 + 15). The wait before it has to
    // succeed first, or there would be no result to read.
    EXPECT_EQ(server.process().result().status, 128 + SIGTERM);
}

} // namespace
