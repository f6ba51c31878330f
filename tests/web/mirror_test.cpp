// tarvexctl mirror in-process: a second store pulled from the site's own
// answers (web/site, as tarvexctl serve gives them), with bytes changed on
// the way where a test says so. The program over HTTPS is mirror_e2e_test.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

#include "fleet/mirror.h"
#include "harness.h"
#include "serve_harness.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/status.h"
#include "store/store.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"
#include "web/site.h"
#include "web_store.h"

namespace {

// The site of a store as the mirror's source; `tamper` may change any
// answer's body on its way (path, body).
class CSiteSource : public CMirrorSource
{
  public:
    // The 26 * 3600 seconds are 93600, the same limit the tests here hand to check_status, so the
    // site and the status checks work to one age.
    explicit CSiteSource(const std::string& sRoot) : m_store(sRoot), m_site(m_store, 26 * 3600) {}

    // Plays one HTTP fetch without a network: count the request, decode the path, let m_site
    // answer, tamper with the body, then turn size and status into an EFetch. The order matters:
    // tampering comes before the size check, so a body that tamper makes longer is measured as the
    // mirror would receive it. sError is filled in on success too, from the reply as it was before
    // tampering.
    EFetch get(const std::string& sPath, size_t nLimit, std::string& body,
               std::string& sError) override
    {
        // The search for a slash starts at index 5, just past "/api/". "/api/raw/alpha/RUN/5" has
        // its next slash at 8 and counts as "/api/raw"; "/api/runs" has none, so find gives npos
        // and the whole path is the key.
        ++requests[sPath.substr(0, sPath.find('/', 5))];
        TWebReply reply = m_site.answer(decode(sPath), {}, fixed_now());
        body = reply.sBody;
        if (tamper)
            tamper(sPath, body);
        sError = sPath + ": " + std::to_string(reply.nStatus) + " " + reply.sBody;
        // Size is judged before status, so an answer over the limit is Failed even if it was a
        // 404, and the caller gets an empty body and not a cut one.
        if (body.size() > nLimit) {
            body.clear();
            return EFetch::Failed;
        }
        if (reply.nStatus == 404)
            return EFetch::NotFound;
        // A status of 500 or more becomes Unsound, apart from Failed, which takes what is neither
        // 200, 404 nor a server error.
        return reply.nStatus == 200   ? EFetch::Ok
               : reply.nStatus >= 500 ? EFetch::Unsound
                                      : EFetch::Failed;
    }

    std::function<void(const std::string&, std::string&)> tamper;
    std::map<std::string, int> requests; // by "/api/WHAT"

  private:
    // What the server does before the site sees a path.
    static std::string decode(const std::string& path)
    {
        std::string out;
        for (size_t i = 0; i < path.size(); ++i) {
            // An escape needs two characters after the '%'; with fewer left, the '%' is copied as
            // it stands. "%2F" at the very end still fits: i + 2 is the last index. Digits that
            // are no hex would make std::stoi throw, so paths given to get() must be escaped
            // properly.
            if (path[i] == '%' && i + 2 < path.size()) {
                out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += path[i];
            }
        }
        return out;
    }

    // Declared before m_site because m_site is built from it, and members are built in the order
    // of their declaration, not of the initialiser list.
    CStore m_store;
    CSite m_site;
};

std::string file_text(const std::string& path)
{
    std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Tests index the result by age: [0] is the oldest run and back() the newest. A failed listing is
// reported with EXPECT, since ASSERT cannot leave a function that returns a value; the caller then
// goes on with whatever was listed.
std::vector<std::string> runs_of(const std::string& sRoot, const std::string& sName)
{
    std::vector<std::string> runs;
    std::string sError;
    EXPECT_TRUE(CStore(sRoot).list_runs(sName, runs, sError)) << sError;
    return runs;
}

// Every file of every run of `sName` in the mirror is the source's, byte
// for byte.
void expect_same_runs(const std::string& sSource, const std::string& sMirror,
                      const std::string& sName, const std::vector<std::string>& runs)
{
    for (const std::string& sRun : runs) {
        SCOPED_TRACE(sName + "/" + sRun);
        TManifest manifest;
        std::string sError;
        // ASSERT leaves only this function. The calling test goes on, so a missing manifest costs
        // the comparison of the remaining runs but not the caller's later checks.
        ASSERT_TRUE(CStore(sMirror).read_manifest(sName, sRun, manifest, sError)) << sError;
        EXPECT_EQ(file_text(sMirror + "/" + sName + "/" + sRun + "/" + Store_Manifest),
                  file_text(sSource + "/" + sName + "/" + sRun + "/" + Store_Manifest));
        // The list of files comes from the mirror's manifest, which was just compared with the
        // source's, so a module dropped from it would have shown there. Modules with another
        // outcome than Ok are passed over, as only Ok ones are taken to have an image.
        for (const TModuleRecord& r : manifest.modules)
            if (r.outcome == EModuleOutcome::Ok) {
                EXPECT_EQ(read_file(sMirror + "/" + sName + "/" + sRun + "/" + r.sFile),
                          read_file(sSource + "/" + sName + "/" + sRun + "/" + r.sFile));
            }
    }
}

// Does one complete mirror run at the fixed time. Nothing is carried from call to call but what
// lies in the directory sMirror and in the source, so calling it again is a second run of the
// program. With `names` empty, the exchanges in the source's listing are taken.
TMirrorReport mirror(const std::string& sMirror, CMirrorSource& source,
                     std::vector<std::string> names = {})
{
    TMirrorSettings settings;
    settings.sStore = sMirror;
    settings.names = std::move(names);
    settings.tNow = fixed_now();
    return mirror_store(settings, source);
}

// The pointer leads into the report's own vector, so the report must be kept in a variable for as
// long as the pointer is used. A name that is not there gives nullptr.
const TMirrorExchange* exchange_of(const TMirrorReport& report, const std::string& sName)
{
    for (const TMirrorExchange& x : report.exchanges)
        if (x.sName == sName)
            return &x;
    return nullptr;
}

// Mirrors five exchanges into an empty directory, compares them with the source by listing,
// "latest", reported names and bytes, and then mirrors again to show that a second run costs one
// request.
TEST(Mirror, CopiesEveryRunVerifiedAndLinksWhatItHolds)
{
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source(fixture.root);
    // foxtrot is left out on purpose: the fixture holds a damaged image in it, and the checks
    // below ask for whole().
    const std::vector<std::string> whole = {"alpha", "bravo", "charlie", "delta", "kilo"};
    TMirrorReport first = mirror(copy, source, whole);
    ASSERT_EQ(first.source, EFetch::Ok) << first.sSourceError;
    ASSERT_EQ(first.exchanges.size(), whole.size());
    unsigned nFetched = 0, nLinked = 0;
    for (const TMirrorExchange& x : first.exchanges) {
        SCOPED_TRACE(x.sName);
        // The streamed part is evaluated only when the check fails; even then failed[0] is read
        // only if there is one, as an exchange can be short of whole through sError alone.
        EXPECT_TRUE(x.whole()) << (x.failed.empty() ? x.sError : x.failed[0].second);
        std::vector<std::string> runs = runs_of(fixture.root, x.sName);
        EXPECT_EQ(x.added, runs);
        EXPECT_EQ(runs_of(copy, x.sName), runs);
        EXPECT_EQ(CStore(copy).latest_run(x.sName), CStore(fixture.root).latest_run(x.sName));
        EXPECT_EQ(x.sMirrorNewest, runs.back());
        EXPECT_EQ(x.sSourceNewest, runs.back());
        expect_same_runs(fixture.root, copy, x.sName, runs);
        nFetched += x.nFetched;
        nLinked += x.nLinked;
    }
    // alpha's module 3 is one image in its three runs, its module 5's first
    // image in two, bravo's module 9 in both: each fetched once, then linked.
    EXPECT_EQ(nFetched, 9u);
    // Counted from the sharing above: alpha's module 3 gives 2 links (three runs, one fetch), its
    // module 5 gives 1, bravo's module 9 gives 1, together 4. A change to the fixture's images
    // changes both totals.
    EXPECT_EQ(nLinked, 4u);
    struct stat a, b;
    ASSERT_EQ(stat((copy + "/alpha/" + runs_of(copy, "alpha")[0] + "/module-03.bin").c_str(), &a),
              0);
    ASSERT_EQ(stat((copy + "/alpha/" + runs_of(copy, "alpha")[2] + "/module-03.bin").c_str(), &b),
              0);
    // One inode number means one file under two names, so the link counted in the report is a real
    // hard link and not a second copy. Inode numbers compare only within one file system; both
    // paths are in the same temporary directory.
    EXPECT_EQ(a.st_ino, b.st_ino);
    TVerifyReport verified = verify_store(CStore(copy), {}, true, false);
    EXPECT_TRUE(verified.fReadable) << verified.sError;
    // damaged.front() is reached only when the list is not empty, because a message is built only
    // for a failed check.
    EXPECT_TRUE(verified.damaged.empty()) << verified.damaged.front();
    EXPECT_EQ(verified.nExchanges, whole.size());

    // Nothing new: nothing fetched but the listing, nothing written.
    source.requests.clear();
    TMirrorReport second = mirror(copy, source, whole);
    for (const TMirrorExchange& x : second.exchanges) {
        EXPECT_TRUE(x.added.empty());
        EXPECT_EQ(x.nFetched + x.nLinked, 0u);
        EXPECT_EQ(x.nBytes, 0u);
    }
    // The whole map is compared, so one request for a manifest or an image would fail this as
    // surely as a second listing. It holds only because the counts were cleared before this mirror
    // run.
    EXPECT_EQ(source.requests, (std::map<std::string, int>{{"/api/runs", 1}}));
}

// Follows one refused run through its life: left out and named, its neighbours kept, then taken by
// a later mirror run once its image comes whole.
TEST(Mirror, ADamagedImageKeepsItsRunOutNamedUntilItComesWhole)
{
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source(fixture.root);
    std::vector<std::string> runs = runs_of(fixture.root, "alpha");
    // The newest image of module 5 arrives with a bit flipped, then whole.
    const std::string flipped = "/api/raw/alpha/" + runs[2] + "/5";
    // One bit changes and the length does not, so only a check of the content can find it. The
    // image must be longer than 200 bytes. The lambda holds `flipped` by reference, and other
    // paths pass through it untouched, foxtrot's included.
    source.tamper = [&](const std::string& sPath, std::string& body) {
        if (sPath == flipped)
            body[200] ^= 0x01;
    };
    TMirrorReport first = mirror(copy, source, {"alpha"});
    ASSERT_EQ(first.exchanges.size(), 1u);
    const TMirrorExchange& x = first.exchanges[0];
    EXPECT_EQ(x.added, (std::vector<std::string>{runs[0], runs[1]}));
    ASSERT_EQ(x.failed.size(), 1u);
    EXPECT_EQ(x.failed[0].first, runs[2]);
    // The reason must name exchange, run and file, so that whoever reads the report knows which
    // image to look at.
    EXPECT_NE(x.failed[0].second.find("alpha/" + runs[2] + "/module-05.bin: "), std::string::npos)
        << x.failed[0].second;
    EXPECT_EQ(runs_of(copy, "alpha"), (std::vector<std::string>{runs[0], runs[1]}));
    // "latest" follows the runs that arrived: with runs[2] refused it stands at runs[1], although
    // the source's own points further.
    EXPECT_EQ(CStore(copy).latest_run("alpha"), runs[1]);

    // The source's own damage (foxtrot's second run, found by verify) keeps
    // that run out and lets the later ones in; "latest" names the newest.
    TMirrorReport fox = mirror(copy, source, {"foxtrot"});
    std::vector<std::string> foxRuns = runs_of(fixture.root, "foxtrot");
    ASSERT_EQ(fox.exchanges.size(), 1u);
    ASSERT_EQ(fox.exchanges[0].failed.size(), 1u);
    EXPECT_EQ(fox.exchanges[0].failed[0].first, foxRuns[1]);
    EXPECT_NE(fox.exchanges[0].failed[0].second.find("module-02.bin"), std::string::npos)
        << fox.exchanges[0].failed[0].second;
    // The second of four runs is refused and the third and fourth still arrive, so a bad run does
    // not end the work on its exchange.
    EXPECT_EQ(runs_of(copy, "foxtrot"),
              (std::vector<std::string>{foxRuns[0], foxRuns[2], foxRuns[3]}));
    EXPECT_EQ(CStore(copy).latest_run("foxtrot"), foxRuns[3]);

    // Whole again: the run comes in, and an older run leaves "latest" be.
    source.tamper = nullptr;
    TMirrorReport second = mirror(copy, source, {"alpha"});
    EXPECT_EQ(second.exchanges[0].added, (std::vector<std::string>{runs[2]}));
    // runs[2] needs two images, and only module 5's is fetched. Module 3's is the one the earlier
    // runs already hold, so it is linked.
    EXPECT_EQ(second.exchanges[0].nFetched, 1u);
    expect_same_runs(fixture.root, copy, "alpha", runs);
    // runs[2] is newer than what the mirror held, so here "latest" moves on from runs[1].
    EXPECT_EQ(CStore(copy).latest_run("alpha"), runs[2]);
}

TEST(Mirror, WhatTheSourcePrunesOrChangesStaysAsItWasHere)
{
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source(fixture.root);
    // at(0) throws on an empty list, so a report without exchanges fails the test cleanly where
    // operator[] would read past the end.
    ASSERT_TRUE(mirror(copy, source, {"alpha"}).exchanges.at(0).whole());
    std::vector<std::string> runs = runs_of(copy, "alpha");
    // Three files of each of three runs, keyed "RUN/file", read before the source is touched. They
    // are the only record of the old content once the source has changed.
    std::map<std::string, std::string> before;
    for (const std::string& sRun : runs)
        for (const char* file : {"manifest.json", "module-03.bin", "module-05.bin"})
            before[sRun + "/" + file] = file_text(copy + "/alpha/" + sRun + "/" + file);

    // The source prunes its oldest run, shows its second with other content,
    // and makes a new one.
    std::string sError;
    CStore source_store(fixture.root);
    ASSERT_TRUE(source_store.remove_run("alpha", runs[0], sError)) << sError;
    std::string changed = fixture.root + "/alpha/" + runs[1] + "/module-05.bin";
    std::vector<uint8_t> bytes = read_file(changed);
    // The name is removed first so that the new bytes go into a new file. Writing through the old
    // name would change any other run that shares the image by a hard link.
    unlink(changed.c_str());
    // Turns over all eight bits of one byte; the length stays the same, so only the content tells
    // the two images apart.
    bytes[150] ^= 0xFF;
    write_file(changed, bytes);
    ASSERT_TRUE(make_web_store(fixture.root, {{"alpha", 1, {{3, 241, 1}, {5, 500, 3}}}},
                               fixed_now(), sError))
        << sError;
    std::string newest = CStore(fixture.root).latest_run("alpha");

    TMirrorReport second = mirror(copy, source, {"alpha"});
    ASSERT_EQ(second.exchanges.size(), 1u);
    // Losing a run at the source, or finding other bytes under a run already held, does not count
    // as a failure of the mirror.
    EXPECT_TRUE(second.exchanges[0].whole());
    EXPECT_EQ(second.exchanges[0].added, (std::vector<std::string>{newest}));
    std::vector<std::string> now = runs_of(copy, "alpha");
    EXPECT_EQ(now, (std::vector<std::string>{runs[0], runs[1], runs[2], newest}));
    // This covers runs[1]'s module-05.bin, which now differs at the source: a run that the mirror
    // holds is not replaced.
    for (const auto& kept : before)
        EXPECT_EQ(file_text(copy + "/alpha/" + kept.first), kept.second) << kept.first;
    EXPECT_EQ(CStore(copy).latest_run("alpha"), newest);
}

// The mirror's records of modules retired and restored are the source's as
// they are now, so that status on the mirror judges its exchanges as the
// source does; a retirement withdrawn there is withdrawn here.
TEST(Mirror, TakesTheSourcesRecordsOfRetiredAndRestoredModules)
{
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source(fixture.root);
    CStore at_source(fixture.root);
    std::string sError;
    // alpha's module 5 fails in its newest run at the source.
    ASSERT_TRUE(
        make_web_store(fixture.root, {{"alpha", 1, {{3, 241, 1}, {5, 0, 0}}}}, fixed_now(), sError))
        << sError;
    // Computed anew at each call, with the same limit and time as the check on the source below,
    // so a difference between the two can only come from what the stores hold.
    auto state_here = [&] { return check_status(copy, {"alpha"}, 26 * 3600, fixed_now()).state; };
    auto records_here = [&](std::map<int, std::string>& retired,
                            std::map<int, std::string>& restored) {
        ASSERT_TRUE(CStore(copy).read_retired("alpha", retired, sError)) << sError;
        ASSERT_TRUE(CStore(copy).read_restored("alpha", restored, sError)) << sError;
    };
    ASSERT_TRUE(mirror(copy, source, {"alpha"}).exchanges.at(0).whole());
    // Without this the Ok asked for later would prove nothing: the state has to be seen changing
    // through the records alone.
    EXPECT_NE(state_here(), EMonitorState::Ok); // the fixture shows the alarm

    const std::string sRetired = utc_stamp(fixed_now() - 60);
    const std::string sRestored = utc_stamp(fixed_now() - 30);
    ASSERT_TRUE(at_source.set_retired("alpha", 5, sRetired, sError)) << sError;
    ASSERT_TRUE(at_source.mark_restored("alpha", {3}, sRestored, sError)) << sError;
    // Checks the source first. If the retirement did not settle the alarm there, the mirror could
    // not be expected to show Ok either.
    ASSERT_EQ(check_status(fixture.root, {"alpha"}, 26 * 3600, fixed_now()).state,
              EMonitorState::Ok);
    TMirrorReport taken = mirror(copy, source, {"alpha"});
    const TMirrorExchange* x = exchange_of(taken, "alpha");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->whole()) << x->sError << x->sRecordsError;
    // The records change with no new run to carry them, so they have to be compared on their own
    // at each mirror run.
    EXPECT_TRUE(x->added.empty());
    EXPECT_EQ(x->records, (std::vector<std::string>{"restored", "retired"}));
    std::map<int, std::string> retired, restored;
    records_here(retired, restored);
    EXPECT_EQ(retired, (std::map<int, std::string>{{5, sRetired}}));
    EXPECT_EQ(restored, (std::map<int, std::string>{{3, sRestored}}));
    EXPECT_EQ(state_here(), EMonitorState::Ok);

    // Taken once: the next mirror writes nothing.
    EXPECT_TRUE(mirror(copy, source, {"alpha"}).exchanges.at(0).records.empty());

    // The source withdraws both (module 5 back in service, module 3 backed
    // up since its restore).
    ASSERT_TRUE(at_source.set_retired("alpha", 5, "", sError)) << sError;
    ASSERT_TRUE(at_source.clear_restored("alpha", {{3, sRestored}}, sError)) << sError;
    TMirrorReport withdrawn = mirror(copy, source, {"alpha"});
    // Taking a record away counts as a change as much as taking one over, so both names are
    // reported again. The order matters, as vectors are compared.
    EXPECT_EQ(withdrawn.exchanges.at(0).records, (std::vector<std::string>{"restored", "retired"}));
    // The maps still hold the entries of the first call, so finding them empty also shows that the
    // reads replace what they are given.
    records_here(retired, restored);
    EXPECT_TRUE(retired.empty());
    EXPECT_TRUE(restored.empty());
    EXPECT_NE(state_here(), EMonitorState::Ok);
}

// Damage marks and verification records judge the source's own copies: a
// mirror checks its copies itself and takes neither. A record in the
// listing that is none is left out and named; the runs still come.
TEST(Mirror, LeavesTheSourcesJudgementOfItsCopiesAndRefusesARecordThatIsNone)
{
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source(fixture.root);
    std::string sError;
    TDamageMarks marks;
    ASSERT_TRUE(CStore(fixture.root).read_damage_marks("foxtrot", marks, sError)) << sError;
    ASSERT_FALSE(marks.empty()); // the fixture has a mark to leave
    // (Its damaged image is refused, as the source cannot give it whole.)
    TMirrorReport report = mirror(copy, source, {"foxtrot"});
    ASSERT_EQ(report.exchanges.size(), 1u);
    // A refused run is told in `failed`. sError and sRecordsError are for the exchange and its
    // records, and stay empty here although foxtrot's damaged run is left out.
    EXPECT_EQ(report.exchanges[0].sError, "");
    EXPECT_EQ(report.exchanges[0].sRecordsError, "");
    EXPECT_EQ(report.exchanges[0].records, (std::vector<std::string>{"retired"}));
    ASSERT_TRUE(CStore(copy).read_damage_marks("foxtrot", marks, sError)) << sError;
    EXPECT_TRUE(marks.empty());
    // An empty list of marks could also be read from an empty file; this asks that no file was
    // written at all.
    EXPECT_FALSE(std::ifstream(copy + "/foxtrot/" + Store_Damaged).good());
    EXPECT_FALSE(std::ifstream(copy + "/foxtrot/" + Store_Verified).good());
    std::map<int, std::string> retired;
    ASSERT_TRUE(CStore(copy).read_retired("foxtrot", retired, sError)) << sError;
    EXPECT_EQ(retired.count(4), 1u); // foxtrot's module 4 is retired at the source

    const std::string other = there.file("other");
    // Three ways to be no record: a time that is none, a module number refused although its stamp
    // is well formed, and a line with no number at all.
    const char* const bad[] = {"4 yesterday\n", "300 2026-12-14T02:00:05Z\n", "four\n"};
    for (const char* sBad : bad) {
        SCOPED_TRACE(sBad);
        source.tamper = [&](const std::string& sPath, std::string& body) {
            if (sPath != "/api/runs")
                return;
            // Goes through the JSON parser so that the newline in sBad is escaped again by dump()
            // and the listing stays valid; only the record inside it is bad.
            nlohmann::json doc = nlohmann::json::parse(body);
            for (nlohmann::json& one : doc["exchanges"])
                one["retired"] = sBad;
            body = doc.dump();
        };
        TMirrorReport refused = mirror(other, source, {"alpha"});
        ASSERT_EQ(refused.source, EFetch::Ok) << refused.sSourceError;
        const TMirrorExchange& x = refused.exchanges.at(0);
        // All of alpha's runs are in, yet the exchange is not whole: a refused record counts
        // against it as well.
        EXPECT_FALSE(x.whole());
        EXPECT_NE(x.sRecordsError.find("retired is none"), std::string::npos) << x.sRecordsError;
        EXPECT_FALSE(std::ifstream(other + "/alpha/" + Store_Retired).good());
        EXPECT_EQ(runs_of(other, "alpha"), runs_of(fixture.root, "alpha"));
    }
}

TEST(Mirror, RefusesASourceThatIsNoneAndWritesNothing)
{
    TempDir there;
    const std::string copy = there.file("mirror");
    // A source with canned answers. A path without an entry is NotFound, which is how a test
    // leaves something out. The error text is "refused" for each entry, so a test that looks for
    // other words sees the mirror's own message and not this one.
    struct TSource : CMirrorSource {
        std::map<std::string, std::pair<EFetch, std::string>> answers;
        EFetch get(const std::string& sPath, size_t, std::string& body,
                   std::string& sError) override
        {
            auto a = answers.find(sPath);
            if (a == answers.end()) {
                sError = "not found";
                return EFetch::NotFound;
            }
            body = a->second.second;
            sError = "refused";
            return a->second.first;
        }
    };
    struct TCase {
        std::string sWhat;
        EFetch fetch;
        std::string listing;
        std::string sError; // in the report's source error
    };
    const TCase cases[] = {
        {"password refused", EFetch::Refused, "", "refused"},
        {"no listing", EFetch::NotFound, "", "no listing of runs"},
        {"not JSON", EFetch::Ok, "<html>", "is not one"},
        {"no exchanges", EFetch::Ok, "{\"runs\": []}", "is not one"},
        {"a path for a name", EFetch::Ok,
         R"({"exchanges": [{"name": "../etc", "runs": ["20261214T020005Z"]}]})",
         "'../etc' is not an exchange name"},
        {"a run that is none", EFetch::Ok,
         R"({"exchanges": [{"name": "alpha", "runs": ["latest"]}]})", "that is no run's name"},
        {"a run that is a path", EFetch::Ok,
         R"({"exchanges": [{"name": "alpha", "runs": ["../../20261214T020005Z"]}]})",
         "that is no run's name"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TSource source;
        if (c.fetch != EFetch::NotFound)
            source.answers["/api/runs"] = {c.fetch, c.listing};
        TMirrorReport report = mirror(copy, source);
        // In most cases the fetch itself was Ok and the listing was bad. One bad name or run
        // rejects the whole source, not just its entry.
        EXPECT_NE(report.source, EFetch::Ok);
        EXPECT_NE(report.sSourceError.find(c.sError), std::string::npos) << report.sSourceError;
        EXPECT_TRUE(report.exchanges.empty());
        struct stat info;
        // stat must fail: the mirror's directory is not even created, so the listing is judged in
        // full before anything is written. The cases share one path, so a directory left by one
        // would fail the next.
        EXPECT_NE(stat(copy.c_str(), &info), 0);
    }

    // A manifest of another run, or one naming a file that is no module's:
    // the run is refused, named; nothing of it stays.
    const std::string sRun = "20261214T020005Z";
    const std::string listing =
        R"({"exchanges": [{"name": "alpha", "runs": [")" + sRun + R"("]}]})";
    TWebStore fixture;
    std::string real =
        file_text(fixture.root + "/alpha/" + fixture.alphaRuns[0] + "/manifest.json");
    auto swap = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // The run's name is put right first, so this manifest gets past the check of whose it is and
    // is refused for its file name, not for the reason of the first case.
    std::string own = swap(real, fixture.alphaRuns[0], sRun);
    const std::pair<std::string, std::string> manifests[] = {
        {real, "the manifest of alpha/" + fixture.alphaRuns[0]},
        {swap(own, "\"module-03.bin\"", "\"../../../etc/passwd\""),
         "\"file\" is not \"module-03.bin\""},
        {"{}", "alpha/" + sRun + "/manifest.json: "},
    };
    for (const auto& m : manifests) {
        SCOPED_TRACE(m.second);
        TSource source;
        source.answers["/api/runs"] = {EFetch::Ok, listing};
        // No images are offered. If the mirror went on to ask for one it would be told NotFound,
        // and the reason would not hold the text wanted below.
        source.answers["/api/manifest/alpha/" + sRun] = {EFetch::Ok, m.first};
        TMirrorReport report = mirror(copy, source);
        ASSERT_EQ(report.exchanges.size(), 1u);
        ASSERT_EQ(report.exchanges[0].failed.size(), 1u);
        EXPECT_NE(report.exchanges[0].failed[0].second.find(m.second), std::string::npos)
            << report.exchanges[0].failed[0].second;
        EXPECT_TRUE(runs_of(copy, "alpha").empty());
    }
}

TEST(Mirror, WhatAKilledMirrorLeftIsCleanedAndTheNextGoesOn)
{
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source(fixture.root);
    std::vector<std::string> runs = runs_of(fixture.root, "alpha");
    // A mirror killed while it staged the second run.
    ASSERT_EQ(mkdir(copy.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((copy + "/alpha").c_str(), 0777), 0);
    std::string staging = copy + "/alpha/" + Store_StagingPrefix + "999999";
    ASSERT_EQ(mkdir(staging.c_str(), 0777), 0);
    write_file(staging + "/module-05.bin", {1, 2, 3});
    TMirrorReport report = mirror(copy, source, {"alpha"});
    ASSERT_EQ(report.exchanges.size(), 1u);
    EXPECT_EQ(report.exchanges[0].added, runs);
    struct stat info;
    EXPECT_NE(stat(staging.c_str(), &info), 0);
    expect_same_runs(fixture.root, copy, "alpha", runs);

    // A mirror killed after it published the newest run and before "latest"
    // named it (none at all, or the run before): the next, with nothing new
    // to add, points it at the newest.
    const std::string latest = copy + "/alpha/" + Store_Latest;
    for (const std::string& sLeft : {std::string(), runs[1]}) {
        SCOPED_TRACE("latest left at '" + sLeft + "'");
        ASSERT_EQ(unlink(latest.c_str()), 0);
        if (!sLeft.empty()) {
            ASSERT_EQ(symlink(sLeft.c_str(), latest.c_str()), 0);
        }
        TMirrorReport mended = mirror(copy, source, {"alpha"});
        ASSERT_EQ(mended.exchanges.size(), 1u);
        EXPECT_TRUE(mended.exchanges[0].whole()) << mended.exchanges[0].sError;
        EXPECT_TRUE(mended.exchanges[0].added.empty());
        EXPECT_EQ(CStore(copy).latest_run("alpha"), runs.back());
    }

    // A mirror killed while its retention removed a run, the last it had
    // to: the next, with nothing to add or remove, takes the files away.
    const std::string removing =
        copy + "/alpha/" + Store_RemovingPrefix + "20261201T020005Z-999999";
    ASSERT_EQ(mkdir(removing.c_str(), 0777), 0);
    write_file(removing + "/module-05.bin", {1, 2, 3});
    TMirrorReport cleaned = mirror(copy, source, {"alpha"});
    ASSERT_EQ(cleaned.exchanges.size(), 1u);
    EXPECT_TRUE(cleaned.exchanges[0].whole()) << cleaned.exchanges[0].sError;
    EXPECT_TRUE(cleaned.exchanges[0].added.empty());
    EXPECT_NE(stat(removing.c_str(), &info), 0);
    EXPECT_EQ(runs_of(copy, "alpha"), runs);
}

// zulu: six nightly runs; module 3 never changes, module 5 changes once,
// in the fourth.
std::vector<TWebRun> zulu_runs()
{
    std::vector<TWebRun> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(
            {"zulu", 24 * (6 - i), {{3, 241, 1}, {5, 300, static_cast<uint8_t>(i < 3 ? 2 : 3)}}});
    return runs;
}

std::set<std::string> pruned_here(const std::string& sMirror)
{
    std::set<std::string> runs;
    std::string sError;
    EXPECT_TRUE(CStore(sMirror).read_pruned("zulu", runs, sError)) << sError;
    return runs;
}

// A source holding zulu's runs, and the settings of a mirror of zulu into
// an empty store as at the fixture's time.
class MirrorRetention : public ::testing::Test
{
  protected:
    MirrorRetention()
    {
        std::string sError;
        EXPECT_TRUE(make_web_store(fixture.root, zulu_runs(), fixed_now(), sError)) << sError;
        r = runs_of(fixture.root, "zulu");
        EXPECT_EQ(r.size(), 6u);
        settings.sStore = copy;
        settings.names = {"zulu"};
        settings.tNow = fixed_now();
    }
    TWebStore fixture;
    TempDir there;
    const std::string copy = there.file("mirror");
    CSiteSource source{fixture.root};
    std::vector<std::string> r; // zulu's runs at the source, oldest first
    TMirrorSettings settings;
};

// Retention only when asked, by backup's rules; what it lets go is never
// fetched again, whatever policy a later mirror has, and the record of it
// lasts as long as the source lists those runs.
TEST_F(MirrorRetention, KeepsWhatBackupKeepsAndWhatItLetGoIsNotFetchedAgain)
{
    std::string sError;
    settings.keep.nLast = 1;

    // Kept: the newest (latest, the newest image of both modules), the first
    // (the first version of both) and the fourth (module 5's second version).
    TMirrorReport first = mirror_store(settings, source);
    ASSERT_EQ(first.exchanges.size(), 1u);
    const TMirrorExchange& x = first.exchanges[0];
    EXPECT_TRUE(x.whole()) << x.sError << x.sRetentionError;
    EXPECT_EQ(x.added, r);
    EXPECT_EQ(x.pruned, (std::vector<std::string>{r[1], r[2], r[4]}));
    EXPECT_EQ(runs_of(copy, "zulu"), (std::vector<std::string>{r[0], r[3], r[5]}));
    EXPECT_EQ(pruned_here(copy), (std::set<std::string>{r[1], r[2], r[4]}));
    EXPECT_EQ(CStore(copy).latest_run("zulu"), r[5]);
    TVerifyReport verified = verify_store(CStore(copy), {"zulu"}, true, false);
    EXPECT_TRUE(verified.damaged.empty()) << verified.damaged.front();

    // Again, with the policy and without one: only the listing is asked for,
    // and nothing here changes.
    for (int nKeep : {1, 0}) {
        SCOPED_TRACE("--keep " + std::to_string(nKeep));
        source.requests.clear();
        settings.keep.nLast = nKeep;
        TMirrorReport again = mirror_store(settings, source);
        ASSERT_EQ(again.exchanges.size(), 1u);
        EXPECT_TRUE(again.exchanges[0].whole());
        EXPECT_TRUE(again.exchanges[0].added.empty());
        EXPECT_TRUE(again.exchanges[0].pruned.empty());
        EXPECT_EQ(source.requests, (std::map<std::string, int>{{"/api/runs", 1}}));
        EXPECT_EQ(runs_of(copy, "zulu"), (std::vector<std::string>{r[0], r[3], r[5]}));
    }

    // The source prunes the second run and makes a seventh: the seventh
    // comes and the sixth goes; the record forgets the run the source no
    // longer lists.
    ASSERT_TRUE(CStore(fixture.root).remove_run("zulu", r[1], sError)) << sError;
    ASSERT_TRUE(make_web_store(fixture.root, {{"zulu", 1, {{3, 241, 1}, {5, 300, 3}}}}, fixed_now(),
                               sError))
        << sError;
    std::string seventh = CStore(fixture.root).latest_run("zulu");
    settings.keep.nLast = 1;
    TMirrorReport later = mirror_store(settings, source);
    ASSERT_EQ(later.exchanges.size(), 1u);
    EXPECT_EQ(later.exchanges[0].added, (std::vector<std::string>{seventh}));
    EXPECT_EQ(later.exchanges[0].pruned, (std::vector<std::string>{r[5]}));
    EXPECT_EQ(runs_of(copy, "zulu"), (std::vector<std::string>{r[0], r[3], seventh}));
    EXPECT_EQ(pruned_here(copy), (std::set<std::string>{r[2], r[4], r[5]}));

    // A record that is none is named; the runs it named are fetched again,
    // let go again, and the record made whole.
    write_file(copy + "/zulu/" + Store_Pruned, {'x', '\n'});
    TMirrorReport mended = mirror_store(settings, source);
    ASSERT_EQ(mended.exchanges.size(), 1u);
    EXPECT_FALSE(mended.exchanges[0].whole());
    EXPECT_NE(mended.exchanges[0].sRetentionError.find("zulu/pruned:1: not a run's name"),
              std::string::npos)
        << mended.exchanges[0].sRetentionError;
    EXPECT_EQ(mended.exchanges[0].added, (std::vector<std::string>{r[2], r[4], r[5]}));
    EXPECT_EQ(mended.exchanges[0].pruned, (std::vector<std::string>{r[2], r[4], r[5]}));
    EXPECT_EQ(pruned_here(copy), (std::set<std::string>{r[2], r[4], r[5]}));
    EXPECT_TRUE(mirror_store(settings, source).exchanges.at(0).whole());
}

// A record that cannot be written (a disk too full even for it) does not
// keep retention from freeing room: the runs go first, and the failure to
// record them is said.
TEST_F(MirrorRetention, ThatCannotRecordWhatItRemovesStillRemovesAndSaysSo)
{
    std::string sError;
    ASSERT_TRUE(mirror_store(settings, source).exchanges.at(0).whole());
    // A directory where the record goes: it can be neither read nor replaced.
    ASSERT_EQ(mkdir((copy + "/zulu/" + Store_Pruned).c_str(), 0777), 0);
    settings.keep.nLast = 1;
    TMirrorReport report = mirror_store(settings, source);
    ASSERT_EQ(report.exchanges.size(), 1u);
    const TMirrorExchange& x = report.exchanges[0];
    EXPECT_FALSE(x.whole());
    EXPECT_TRUE(x.added.empty());
    EXPECT_EQ(x.pruned, (std::vector<std::string>{r[1], r[2], r[4]}));
    EXPECT_NE(x.sRetentionError.find("the runs removed cannot be recorded, and a later mirror "
                                     "fetches them again: "),
              std::string::npos)
        << x.sRetentionError;
    EXPECT_EQ(runs_of(copy, "zulu"), (std::vector<std::string>{r[0], r[3], r[5]}));
}

// A mirror with a policy and nothing to remove takes no lock: a restore
// from the mirror meanwhile is no reason to fail.
TEST_F(MirrorRetention, WithNothingToRemoveLeavesTheLockAlone)
{
    std::string sError;
    ASSERT_TRUE(mirror_store(settings, source).exchanges.at(0).whole());
    settings.keep.nLast = 1;
    auto while_held = [&] {
        CExchangeLock held("restore");
        EXPECT_EQ(held.acquire(CStore(copy), "zulu", 0, sError), ELockResult::Taken) << sError;
        TMirrorReport report = mirror_store(settings, source);
        EXPECT_EQ(report.exchanges.size(), 1u);
        return report.exchanges.at(0);
    };
    // Runs to remove: it waits for the lock, here not at all.
    TMirrorExchange due = while_held();
    EXPECT_TRUE(due.fBusy);
    EXPECT_EQ(runs_of(copy, "zulu").size(), 6u);
    TMirrorExchange pruned = mirror_store(settings, source).exchanges.at(0);
    EXPECT_EQ(pruned.pruned.size(), 3u);
    // Nothing to remove: the lock is left alone.
    TMirrorExchange quiet = while_held();
    EXPECT_FALSE(quiet.fBusy);
    EXPECT_TRUE(quiet.whole()) << quiet.sError;
    EXPECT_EQ(runs_of(copy, "zulu").size(), 3u);
}

TEST(Mirror, MetricsSayEachExchangesNewestRunsAndLastWholeMirror)
{
    TMirrorReport report;
    TMirrorExchange whole;
    whole.sName = "alpha";
    whole.sMirrorNewest = "20261214T020005Z";
    whole.sSourceNewest = "20261214T020005Z";
    TMirrorExchange behind;
    behind.sName = "bravo";
    behind.sMirrorNewest = "20261213T020005Z";
    behind.sSourceNewest = "20261214T020005Z";
    // A single failed run keeps bravo from being whole, and with that from getting a new time of
    // success.
    behind.failed.emplace_back("20261214T020005Z", "damaged");
    report.exchanges = {whole, behind};
    TempDir dir;
    std::string file = dir.file("mirror.prom");
    // bravo stands before alpha here, the reverse of the report, so the old values must be matched
    // by their exchange label and not by position.
    std::string old =
        "tarvex_mirror_last_success_timestamp_seconds{exchange=\"bravo\"} 1765000000\n"
        "tarvex_mirror_last_success_timestamp_seconds{exchange=\"alpha\"} 1765000000\n";
    write_file(file, std::vector<uint8_t>(old.begin(), old.end()));
    // alpha is whole and gets the time passed in, 1765700000; bravo keeps 1765000000 from the old
    // file. Run names become seconds: 20261214T020005Z is day 20801 since 1970, so 20801 * 86400 +
    // 7205 = 1797213605, and bravo's run of the day before is 86400 less.
    std::string text = format_mirror_metrics(report, 1765700000, read_previous_metrics(file));
    for (const char* line : {
             "tarvex_mirror_source_up 1\n",
             "tarvex_mirror_newest_run_timestamp_seconds{exchange=\"alpha\"} 1797213605\n",
             "tarvex_mirror_newest_run_timestamp_seconds{exchange=\"bravo\"} 1797127205\n",
             "tarvex_mirror_source_newest_run_timestamp_seconds{exchange=\"bravo\"} 1797213605\n",
             "tarvex_mirror_runs_failed{exchange=\"bravo\"} 1\n",
             "tarvex_mirror_runs_failed{exchange=\"alpha\"} 0\n",
             "tarvex_mirror_last_success_timestamp_seconds{exchange=\"alpha\"} 1765700000\n",
             "tarvex_mirror_last_success_timestamp_seconds{exchange=\"bravo\"} 1765000000\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

} // namespace
