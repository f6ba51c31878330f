// tarvexctl mirror as a program, pulling from tarvexctl serve over TLS on
// the loopback: a first mirror and what verify says of it, a second with
// nothing new, a source that prunes and changes, refusals with nothing
// written, and a mirror killed at random moments. The mirror in-process
// is mirror_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "serve_harness.h"
#include "store/store.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"
#include "web_store.h"

namespace {

const std::vector<std::string> sWhole = {"alpha", "bravo", "charlie", "delta", "kilo"};

// A certificate with its key for `sName` (its subject and only name),
// self-signed: its paths.
TTlsFiles make_certificate(const TempDir& dir, const std::string& sName)
{
    TTlsFiles files = {dir.file("cert-" + sName + ".pem"), dir.file("key-" + sName + ".pem")};
    RunResult made = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + sName,
                                  "-addext", "subjectAltName=DNS:" + sName, "-days", "2", "-keyout",
                                  files.key, "-out", files.cert},
                                 60);
    EXPECT_EQ(made.status, 0) << made.err;
    return files;
}

std::string private_file(const TempDir& dir, const std::string& sName, const std::string& text,
                         mode_t mode = 0600)
{
    std::string path = dir.file(sName);
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    chmod(path.c_str(), mode);
    return path;
}

std::vector<std::string> runs_of(const std::string& sRoot, const std::string& sName)
{
    std::vector<std::string> runs;
    std::string sError;
    EXPECT_TRUE(CStore(sRoot).list_runs(sName, runs, sError)) << sError;
    return runs;
}

// Every file of every run of the exchanges of `sRoot`, by path.
std::map<std::string, std::vector<uint8_t>> store_files(const std::string& sRoot)
{
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> names;
    std::string sError;
    CStore store(sRoot);
    if (!store.list_exchanges(names, sError))
        return files;
    for (const std::string& sName : names)
        for (const std::string& sRun : runs_of(sRoot, sName)) {
            TManifest manifest;
            EXPECT_TRUE(store.read_manifest(sName, sRun, manifest, sError)) << sError;
            std::string dir = sRoot + "/" + sName + "/" + sRun + "/";
            files[dir + Store_Manifest] = read_file(dir + Store_Manifest);
            for (const TModuleRecord& r : manifest.modules)
                if (r.outcome == EModuleOutcome::Ok)
                    files[dir + r.sFile] = read_file(dir + r.sFile);
        }
    return files;
}

// The lines of the server's log asking for images.
size_t image_requests(ProcessHandle& server)
{
    // Each line is written before its answer is sent: the log is whole in
    // the pipe once the mirror has ended.
    const std::string& log = server.err();
    size_t n = 0;
    for (size_t at = log.find("/api/raw/"); at != std::string::npos;
         at = log.find("/api/raw/", at + 1))
        ++n;
    return n;
}

// The source: the web fixture store behind serve with TLS and a user.
struct TSource {
    // `fLog`: a line per request on the server's standard error (read it,
    // or a full pipe stops the server).
    explicit TSource(bool fLog)
        : server(fixture.root, {"--tls-cert", tls.cert, "--tls-key", tls.key, "--users", users},
                 !fLog)
    {
    }
    TWebStore fixture;
    TempDir dir;
    TTlsFiles tls = make_certificate(dir, "localhost");
    std::string users = make_users_file(dir, "mirror", "s3cret:word");
    std::string credentials = private_file(dir, "credentials", "mirror:s3cret:word\n");
    CServer server;
    std::string url() const { return "https://localhost:" + std::to_string(server.port()); }
};

RunResult run_mirror(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {TARVEXCTL_PATH, "mirror"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 120);
}

TEST(MirrorProgram, CopiesOverTlsKeepsWhatTheSourceDropsAndFetchesNothingTwice)
{
    TSource source(true);
    ASSERT_GT(source.server.port(), 0);
    TempDir there;
    const std::string copy = there.file("mirror");
    const std::vector<std::string> common = {
        "--from",   source.url(),    "--store",       copy,
        "--cacert", source.tls.cert, "--credentials", source.credentials};
    // Everything: foxtrot's second run holds an image the source found
    // damaged, echo's only run a link out of the store; both are named.
    std::vector<std::string> withMetrics = common;
    const std::string prom = there.file("mirror.prom");
    withMetrics.insert(withMetrics.end(), {"--metrics-file", prom});
    RunResult first = run_mirror(withMetrics);
    EXPECT_EQ(first.status, 8) << first.err;
    std::vector<std::string> fox = runs_of(source.fixture.root, "foxtrot");
    EXPECT_NE(first.err.find("tarvexctl: foxtrot: run " + fox[1] + " not mirrored: foxtrot/" +
                             fox[1] + "/module-02.bin"),
              std::string::npos)
        << first.err;
    std::string echo = CStore(source.fixture.root).latest_run("echo");
    EXPECT_NE(first.err.find("tarvexctl: echo: run " + echo + " not mirrored: echo/" + echo +
                             "/module-05.bin"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(first.err.find("s3cret"), std::string::npos);
    EXPECT_EQ(first.out.find("s3cret"), std::string::npos);
    for (const std::string& sName : sWhole)
        EXPECT_EQ(runs_of(copy, sName), runs_of(source.fixture.root, sName)) << sName;
    EXPECT_EQ(runs_of(copy, "foxtrot"), (std::vector<std::string>{fox[0], fox[2], fox[3]}));
    EXPECT_TRUE(runs_of(copy, "echo").empty());
    std::map<std::string, std::vector<uint8_t>> mirrored = store_files(copy);
    for (const auto& f : mirrored) {
        std::string there_ = source.fixture.root + f.first.substr(copy.size());
        EXPECT_EQ(f.second, read_file(there_)) << f.first;
    }
    RunResult verify = run_program({TARVEXCTL_PATH, "verify", "--store", copy, "--all-runs"}, 120);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    RunResult status = run_program({TARVEXCTL_PATH, "history", "--store", copy, "alpha"}, 60);
    EXPECT_EQ(status.status, 0) << status.err;

    // Nothing new for the whole exchanges: not one image asked for.
    size_t nImagesBefore = image_requests(source.server.process());
    EXPECT_GT(nImagesBefore, 0u);
    std::vector<std::string> again = common;
    again.push_back("--json");
    again.insert(again.end(), sWhole.begin(), sWhole.end());
    RunResult second = run_mirror(again);
    EXPECT_EQ(second.status, 0) << second.err;
    nlohmann::json summary = nlohmann::json::parse(second.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << second.out;
    EXPECT_EQ(summary["bytes_fetched"], 0);
    EXPECT_EQ(summary["images_fetched"], 0);
    EXPECT_EQ(summary["exchanges"].size(), sWhole.size());
    EXPECT_EQ(image_requests(source.server.process()), nImagesBefore);
    EXPECT_EQ(store_files(copy), mirrored);

    // The source prunes alpha's oldest run, shows its second with other
    // bytes, and makes a new one: every earlier run stays here as it was.
    std::vector<std::string> alpha = runs_of(source.fixture.root, "alpha");
    std::string sError;
    ASSERT_TRUE(CStore(source.fixture.root).remove_run("alpha", alpha[0], sError)) << sError;
    std::string changed = source.fixture.root + "/alpha/" + alpha[1] + "/manifest.json";
    std::vector<uint8_t> text = read_file(changed);
    unlink(changed.c_str());
    std::string edited(text.begin(), text.end());
    edited.replace(edited.find("127.0.0.1:10001"), 15, "127.0.0.9:10001");
    write_file(changed, std::vector<uint8_t>(edited.begin(), edited.end()));
    ASSERT_TRUE(make_web_store(source.fixture.root, {{"alpha", 1, {{3, 241, 1}, {5, 600, 4}}}},
                               fixed_now(), sError))
        << sError;
    std::string newest = CStore(source.fixture.root).latest_run("alpha");
    RunResult third = run_mirror(again);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(runs_of(copy, "alpha"),
              (std::vector<std::string>{alpha[0], alpha[1], alpha[2], newest}));
    std::map<std::string, std::vector<uint8_t>> after = store_files(copy);
    for (const auto& f : mirrored)
        EXPECT_EQ(after[f.first], f.second) << f.first;
    EXPECT_EQ(CStore(copy).latest_run("alpha"), newest);

    // alpha's module 5 fails at the source, which then retires it: once
    // mirrored, status on the mirror, the second site's check, says so too.
    ASSERT_TRUE(make_web_store(source.fixture.root, {{"alpha", 0, {{3, 241, 1}, {5, 0, 0}}}},
                               fixed_now(), sError))
        << sError;
    // Judged as at the fixture's time: the runs' age must not depend on the
    // day the test runs.
    const std::vector<std::string> check = {
        TARVEXCTL_PATH, "status", "--store", copy,
        "--max-age",    "26h",    "--now",   utc_stamp(fixed_now() + 120),
        "alpha"};
    EXPECT_EQ(run_mirror(again).status, 0);
    EXPECT_NE(run_program(check, 60).status, 0);
    ASSERT_TRUE(
        CStore(source.fixture.root).set_retired("alpha", 5, utc_stamp(fixed_now() + 60), sError))
        << sError;
    RunResult retired = run_mirror(again);
    EXPECT_EQ(retired.status, 0) << retired.err;
    RunResult quiet = run_program(check, 60);
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
}

// A retention of the mirror's own, given on the command line: the runs it
// removes are named with -v, and not one of them is fetched again by a
// mirror without it.
TEST(MirrorProgram, KeepsWhatItsPolicyKeepsAndFetchesNoRunItLetGo)
{
    TSource source(true);
    ASSERT_GT(source.server.port(), 0);
    // Six nightly runs; module 5 changes in the fourth.
    std::vector<TWebRun> nights;
    for (int i = 0; i < 6; ++i)
        nights.push_back(
            {"zulu", 24 * (6 - i), {{3, 241, 1}, {5, 300, static_cast<uint8_t>(i < 3 ? 2 : 3)}}});
    std::string sError;
    ASSERT_TRUE(make_web_store(source.fixture.root, nights, fixed_now(), sError)) << sError;
    std::vector<std::string> r = runs_of(source.fixture.root, "zulu");
    ASSERT_EQ(r.size(), 6u);
    TempDir there;
    const std::string copy = there.file("mirror");
    const std::vector<std::string> common = {
        "--from",        source.url(),    "--store",          copy,  "--cacert",
        source.tls.cert, "--credentials", source.credentials, "zulu"};
    std::vector<std::string> refused = common;
    refused.insert(refused.end(), {"--keep", "1", "--keep-changes", "soon"});
    RunResult usage = run_mirror(refused);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err,
              "tarvexctl: --keep-changes wants a duration such as 400d or 26h, not 'soon'\n");
    struct stat info;
    EXPECT_NE(stat(copy.c_str(), &info), 0);

    std::vector<std::string> kept = common;
    kept.insert(kept.end(), {"--keep", "1", "-v"});
    RunResult first = run_mirror(kept);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    std::string expected = "zulu: 6 runs added, newest " + r[5];
    EXPECT_EQ(first.out.rfind(expected, 0), 0u) << first.out;
    EXPECT_NE(first.out.find("\nzulu: removed old run " + r[1] + "\nzulu: removed old run " + r[2] +
                             "\nzulu: removed old run " + r[4] +
                             "\nmirrored 1 exchange, 6 new runs; 3 old runs removed\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(runs_of(copy, "zulu"), (std::vector<std::string>{r[0], r[3], r[5]}));
    RunResult verify = run_program({TARVEXCTL_PATH, "verify", "--store", copy, "--all-runs"}, 120);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    // Without the policy: nothing asked for but the listing, nothing added.
    size_t nImages = image_requests(source.server.process());
    std::vector<std::string> plain = common;
    plain.push_back("--json");
    RunResult second = run_mirror(plain);
    EXPECT_EQ(second.status, 0) << second.err;
    nlohmann::json summary = nlohmann::json::parse(second.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << second.out;
    EXPECT_EQ(summary["bytes_fetched"], 0);
    EXPECT_EQ(summary["exchanges"][0]["added"].size(), 0u);
    EXPECT_EQ(summary["exchanges"][0]["pruned"].size(), 0u);
    EXPECT_EQ(image_requests(source.server.process()), nImages);
    EXPECT_EQ(runs_of(copy, "zulu"), (std::vector<std::string>{r[0], r[3], r[5]}));
}

TEST(MirrorProgram, RefusesWhatItCannotTrustAndWritesNothing)
{
    TSource source(false);
    ASSERT_GT(source.server.port(), 0);
    TempDir dir;
    TTlsFiles other = make_certificate(dir, "localhost");
    TTlsFiles elsewhere = make_certificate(dir, "elsewhere.example");
    CServer misnamed(source.fixture.root, {"--tls-cert", elsewhere.cert, "--tls-key", elsewhere.key,
                                           "--users", source.users});
    ASSERT_GT(misnamed.port(), 0);
    std::string wrong = private_file(dir, "wrong", "mirror:s3cret\n");
    std::string open = private_file(dir, "open", "mirror:s3cret:word\n", 0644);
    std::string noColon = private_file(dir, "no-colon", "mirror\n");
    const std::string port = std::to_string(source.server.port());
    struct TCase {
        std::string sWhat;
        std::vector<std::string> args;
        int nStatus;
        std::string sError;
    };
    const TCase cases[] = {
        {"wrong password",
         {"--from", source.url(), "--cacert", source.tls.cert, "--credentials", wrong},
         3,
         "refused user mirror or its password"},
        {"untrusted certificate",
         {"--from", source.url(), "--cacert", other.cert, "--credentials", source.credentials},
         3,
         "nothing mirrored: https://localhost:" + port + "/api/runs: "},
        {"the system's trust",
         {"--from", source.url(), "--credentials", source.credentials},
         3,
         "nothing mirrored: "},
        {"certificate for another name",
         {"--from", "https://localhost:" + std::to_string(misnamed.port()), "--cacert",
          elsewhere.cert, "--credentials", source.credentials},
         3,
         "nothing mirrored: "},
        {"certificate for a name, reached by address",
         {"--from", "https://127.0.0.1:" + port, "--cacert", source.tls.cert, "--credentials",
          source.credentials},
         3,
         "nothing mirrored: "},
        {"plain http beyond this host",
         {"--from", "http://192.0.2.1:8470", "--no-credentials"},
         2,
         "plain http:// only to a loopback address"},
        {"a password over plain http",
         {"--from", "http://127.0.0.1:" + port, "--credentials", source.credentials},
         2,
         "a password is sent over https:// only"},
        {"another scheme", {"--from", "ftp://127.0.0.1/", "--no-credentials"}, 2, "https://"},
        {"credentials others read",
         {"--from", source.url(), "--credentials", open},
         2,
         "is readable by others"},
        {"credentials that are none",
         {"--from", source.url(), "--credentials", noColon},
         2,
         "is not USER:PASSWORD"},
        {"no credentials at all", {"--from", source.url()}, 2, "CREDENTIALS_DIRECTORY"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        std::string copy = dir.file("mirror");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--store", copy});
        RunResult r = run_mirror(args);
        EXPECT_EQ(r.status, c.nStatus) << r.err;
        EXPECT_NE(r.err.find(c.sError), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        struct stat info;
        EXPECT_NE(stat(copy.c_str(), &info), 0) << "written: " << copy;
    }
}

// The source gains runs of zulu while a mirror with `policy` (options) is
// killed at a random moment 12 times, each time of the time an unbroken
// mirror of the same runs takes; then a mirror runs to its end. Every run
// published stays whole, and the store ends as the unbroken mirror left its
// own. zulu has 8 modules; `fChange(i)` tells whether run i changes every
// image.
void mirror_killed_at_random(const std::vector<std::string>& policy,
                             const std::function<bool(int)>& fChange)
{
    TSource source(false);
    ASSERT_GT(source.server.port(), 0);
    const int nFirst = 10, nEach = 4, nKills = 12;
    const int nRuns = nFirst + nEach * nKills;
    std::vector<TWebRun> runs;
    int nVersion = 0;
    for (int i = 0; i < nRuns; ++i) {
        nVersion += fChange(i) ? 1 : 0;
        TWebRun run = {"zulu", nRuns - i, {}};
        for (int m = 1; m <= 8; ++m)
            run.modules.push_back({m, static_cast<uint32_t>(2000 + 40 * m + nVersion),
                                   static_cast<uint8_t>(nVersion)});
        runs.push_back(run);
    }
    TempDir there;
    const std::string whole = there.file("whole");
    const std::string copy = there.file("mirror");
    auto argv_for = [&](const std::string& sCopy) {
        std::vector<std::string> argv = {
            TARVEXCTL_PATH, "mirror",        "--from",        source.url(),       "--store", sCopy,
            "--cacert",     source.tls.cert, "--credentials", source.credentials, "zulu"};
        argv.insert(argv.end(), policy.begin(), policy.end());
        return argv;
    };
    unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int nMade = 0;
    for (int i = 0; i < nKills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        int nUpTo = i == 0 ? nFirst : nMade + nEach;
        std::string sError;
        ASSERT_TRUE(make_web_store(source.fixture.root,
                                   std::vector<TWebRun>(runs.begin() + nMade, runs.begin() + nUpTo),
                                   fixed_now(), sError))
            << sError;
        nMade = nUpTo;
        auto started = std::chrono::steady_clock::now();
        RunResult unbroken = run_program(argv_for(whole), 120);
        ASSERT_EQ(unbroken.status, 0) << unbroken.err;
        long nTook = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
        {
            ProcessHandle mirror(argv_for(copy));
            ASSERT_TRUE(mirror.started());
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<long>(0, nTook)(random)));
            mirror.kill(SIGKILL);
            ASSERT_TRUE(mirror.wait(30));
        }
        // Every run published is whole: verify finds nothing wrong with any,
        // and at most that "latest" names none yet, when the kill fell
        // between publishing the first run and pointing "latest" at it (the
        // next mirror points it).
        struct stat info;
        if (stat((copy + "/zulu").c_str(), &info) == 0 && !runs_of(copy, "zulu").empty()) {
            RunResult verify =
                run_program({TARVEXCTL_PATH, "verify", "--store", copy, "--all-runs", "zulu"}, 120);
            if (verify.status != 0) {
                std::istringstream lines(verify.out);
                std::string line;
                std::getline(lines, line); // the summary
                EXPECT_NE(line.find("1 damaged or missing"), std::string::npos) << verify.out;
                while (std::getline(lines, line))
                    EXPECT_TRUE(line.empty() || line == "zulu/latest: names no run")
                        << verify.out << verify.err;
            }
        }
    }
    RunResult last = run_program(argv_for(copy), 120);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(runs_of(copy, "zulu"), runs_of(whole, "zulu"));
    EXPECT_EQ(CStore(copy).latest_run("zulu"), CStore(source.fixture.root).latest_run("zulu"));
    RunResult verify =
        run_program({TARVEXCTL_PATH, "verify", "--store", copy, "--all-runs", "zulu"}, 120);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // Nothing staged or half removed stays beside the runs.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(copy + "/zulu")) {
        std::string name = entry.path().filename().string();
        if (name[0] == '.' && name != Store_LockFile)
            left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(MirrorProgram, KilledAtRandomMomentsLeavesNoHalfMadeRunAndTheNextCompletes)
{
    // Every run changes every image: each is fetched whole.
    mirror_killed_at_random({}, [](int) { return true; });
}

// The same with a retention of the mirror's own, which removes most runs
// once they are added: a kill while it removes them leaves every run whole
// or gone, and the store ends as an unbroken mirror leaves its own.
TEST(MirrorProgram, KilledAtRandomMomentsWhileItsRetentionRemovesRunsEndsAsAnUnbrokenMirror)
{
    // The images change every fourth run.
    mirror_killed_at_random({"--keep", "2"}, [](int i) { return i % 4 == 0; });
}

} // namespace
