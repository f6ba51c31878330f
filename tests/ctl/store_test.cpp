// The store (runs, "latest", leftovers, --keep, the lock), the manifest and
// its reader, and the monitoring status, on directories made by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "harness.h"
#include "store/checker.h"
#include "store/history.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/retention.h"
#include "store/status.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/digest.h"
#include "storeformat/manifest.h"
#include "storeformat/run_names.h"

namespace fs = std::filesystem;

namespace {

// Builds a manifest with module 5 stored ok and nFailed failing modules numbered from 17 up, so
// nFailed = 2 gives modules 17 and 18. The run name sets the time, so a caller places a run in the
// past or future by its name alone. The outcome of the ok record is left at its default, which the
// counts and publish() take as EModuleOutcome::Ok.
TManifest sample_manifest(const std::string& run, unsigned nFailed = 0)
{
    TManifest m;
    m.sExchange = "north-1";
    m.sAddress = "127.0.0.1:10001";
    m.sRun = run;
    std::time_t when = 0;
    // An EXPECT and not an ASSERT: the fatal macros return from the function without a value,
    // which does not compile in one that returns a manifest. On failure the name is printed and
    // `when` may still be the epoch.
    EXPECT_TRUE(run_time(run, when)) << run;
    m.sStarted = m.sFinished = utc_stamp(when);
    TModuleRecord ok;
    ok.nModule = 5;
    ok.sType = "RQ-1";
    ok.sVersion = "1.02.03";
    ok.sConfigTime = "2009-03-14T15:26:53";
    ok.sStatus = "OK";
    ok.nAttempts = 1;
    ok.sFile = module_file_name(5);
    ok.nSize = 241;
    ok.nControlSum = 0x2443;
    // Well-formed as a digest but not that of a real image. It is enough where the manifest alone
    // is read; a test that has images checked asks publish() for real ones, which overwrites this
    // field.
    ok.sSha256 = std::string(64, 'a');
    ok.fChanged = true;
    m.modules.push_back(ok);
    for (unsigned i = 0; i < nFailed; ++i) {
        TModuleRecord bad;
        // Consecutive numbers keep the records distinct, since the reader refuses a manifest that
        // gives a module twice.
        bad.nModule = 17 + static_cast<int>(i);
        bad.sType = "T906";
        bad.sVersion = "0.00.00";
        bad.sStatus = "IGN";
        bad.outcome = EModuleOutcome::NoReply;
        bad.sReason = "no reply within 10 s";
        bad.nAttempts = 3;
        m.modules.push_back(bad);
    }
    return m;
}

// A published run of exchange `sName` in `store` with `manifest` in it,
// made through the store's door; its name. With `fImages`, each module
// stored ok gets a real image (seeded by its number), its record filled.
std::string publish(const TempDir& store, const std::string& sName, TManifest manifest,
                    bool fImages = false)
{
    // The manifest came in by value, so the records filled in and the run name settled below do
    // not reach the caller's copy.
    CStore door(store.path());
    CNewRun run(door, sName);
    std::string sError;
    EXPECT_TRUE(run.begin(sError)) << sError;
    // By reference, because add_image() writes the file name, size, control sum and digest into
    // the record, and the manifest written afterwards has to carry them.
    for (TModuleRecord& r : manifest.modules) {
        if (!fImages || r.outcome != EModuleOutcome::Ok)
            continue;
        // Seeded by the module number alone, so the same module gets the same bytes in each run
        // published. Runs made this way hold one version of the image, which the retention checks
        // depend on.
        write_file(run.image_path(r.nModule),
                   make_image(241, Image_LengthIsSize, static_cast<uint8_t>(r.nModule)));
        EXPECT_TRUE(run.add_image(r, sError)) << sError;
    }
    // The manifest goes in after the images and before publish(). The name asked for may be taken:
    // a second run at 02:00:05Z comes back as "2026-12-14T02:00:05Z.2", which is why the name
    // returned is read from the manifest after the calls and not from the argument.
    EXPECT_TRUE(run.write_manifest(manifest, manifest.sRun, sError)) << sError;
    EXPECT_TRUE(run.publish(sError)) << sError;
    return manifest.sRun;
}

TEST(Manifest, RoundTripsEveryField)
{
    // One ok and one failed record, so that both shapes of a module entry pass through the writer
    // and the reader.
    TManifest m = sample_manifest("2026-12-14T02:00:05Z", 1);
    m.sListingError = "";
    m.fChangedOnly = true;
    m.modules[0].fCarriedOver = true;
    // The codes have to agree with the text fields beside them, since the reader checks one
    // against the other. Version "1.02.03" gives the word 1 * 10000 + 2 * 100 + 3 = 10203; type
    // "RQ-1" has code 2.
    m.modules[0].nTypeCode = 2;
    m.modules[0].nVersionWord = 10203;
    m.modules[0].fRestored = true;
    TManifest back;
    std::string sError;
    ASSERT_TRUE(manifest_from_json(manifest_to_json(m), back, sError)) << sError;
    EXPECT_EQ(back.modules[0].nTypeCode, 2);
    EXPECT_EQ(back.modules[0].nVersionWord, 10203);
    EXPECT_TRUE(back.modules[0].fRestored);
    // A record of a run that had no codes reads without them.
    EXPECT_EQ(back.modules[1].nTypeCode, -1);
    // -1 stands for "not recorded". Zero would not do, as the reader accepts type codes from 0 up.
    EXPECT_EQ(back.modules[1].nVersionWord, -1);
    EXPECT_FALSE(back.modules[1].fRestored);
    // Comparing the written texts covers fields that have no line of their own here: one that the
    // writer puts out and the reader drops would differ the second time.
    EXPECT_EQ(manifest_to_json(back), manifest_to_json(m));
    // The counts overlap. Module 5 is ok, changed and carried over at once, so it adds one to
    // three of them, and module 17 adds one to the failed count.
    EXPECT_EQ(back.count_ok(), 1u);
    EXPECT_EQ(back.count_failed(), 1u);
    EXPECT_EQ(back.count_changed(), 1u);
    EXPECT_EQ(back.count_carried_over(), 1u);
    EXPECT_TRUE(back.fChangedOnly);
    EXPECT_EQ(back.modules[1].outcome, EModuleOutcome::NoReply);
    EXPECT_EQ(back.modules[1].sReason, "no reply within 10 s");
    EXPECT_EQ(back.modules[0].sConfigTime, "2009-03-14T15:26:53");
}

TEST(Manifest, RefusesWhatIsNotAManifest)
{
    // Each replacement case below starts from this valid text and changes one spot, so the message
    // it gets can come from that spot alone.
    std::string good = manifest_to_json(sample_manifest("2026-12-14T02:00:05Z"));
    TManifest doubled = sample_manifest("2026-12-14T02:00:05Z");
    // The writer does not check for duplicates, so a manifest with module 5 twice can be made here
    // and the refusal is left to the reader.
    doubled.modules.push_back(doubled.modules.front());
    const std::string twice = manifest_to_json(doubled);
    // Returns a copy of the good text with the first occurrence of `from` replaced. The EXPECT
    // names the piece that was not found, for instance after the writer's spacing changed;
    // replace() then throws std::out_of_range, so the test does not go on with an unchanged text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Pairs of input and exact message. The numbers sit just past their limits: 255 over 254 for a
    // module, 524289 over 524288 for a size, 256 over 255 for a type code. The cut-off text has 12
    // characters, so its error is at column 13, one past the end. 7e77777 is good JSON grammar but
    // overflows a double, and has no position in its message. Opening an object before the module
    // list leaves one brace unclosed, so the parser runs out of text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "not valid JSON at line 1, column 1"},
        {"[1,2]", "not a JSON object"},
        {"{\"format\": 1", "not valid JSON at line 1, column 13"},
        {"{\"format\": 7e77777}", "not valid JSON"},
        {replaced("\"format\": 1", "\"format\": 2"), "format 2, this program reads format 1"},
        {replaced("\"format\": 1", "\"format\": -1"), "\"format\" is not a number from 0 to 1000"},
        {replaced("\"exchange\"", "\"exch\""), "no \"exchange\""},
        {replaced("\"module\": 5", "\"module\": 255"),
         "module entry 0: \"module\" is not a number from 0 to 254"},
        {replaced("\"module-05.bin\"", "\"../../etc/passwd\""),
         "module entry 0: \"file\" is not \"module-05.bin\""},
        {replaced("\"outcome\": \"ok\"", "\"outcome\": \"fine\""),
         "module entry 0: \"outcome\" is not a known outcome"},
        {replaced("\"size\": 241", "\"size\": 524289"),
         "module entry 0: \"size\" is not a number from 0 to 524288"},
        {replaced(std::string(64, 'a'), "xyz"),
         "module entry 0: \"sha256\" is not 64 lower-case hex digits"},
        {replaced("\"changed\": true", "\"changed\": 1"),
         "module entry 0: \"changed\" is not true or false"},
        {replaced("\"modules\": [", "\"modules\": {\"a\":["),
         "not valid JSON at line 28, column 1"},
        {twice, "module entry 1: module 5 is given twice"},
        {replaced("\"type\": \"RQ-1\"", "\"type\": \"RQ-1\", \"type_code\": 9"),
         "module entry 0: \"type_code\" is not the code of type \"RQ-1\""},
        {replaced("\"type\": \"RQ-1\"", "\"type\": \"RQ-1\", \"type_code\": 256"),
         "module entry 0: \"type_code\" is not a number from 0 to 255"},
        {replaced("\"type\": \"RQ-1\"", "\"type\": \"RQ-1\", \"version_word\": 10204"),
         "module entry 0: \"version_word\" is not the word of version \"1.02.03\""},
        {replaced("\"type\": \"RQ-1\"", "\"type\": \"RQ-1\", \"restored\": 1"),
         "module entry 0: \"restored\" is not true or false"},
    };
    for (const auto& c : cases) {
        // The message alone does not show which input was used, so a failure prints the whole text
        // as well.
        SCOPED_TRACE(c.first);
        TManifest m;
        std::string sError;
        EXPECT_FALSE(manifest_from_json(c.first, m, sError));
        EXPECT_EQ(sError, c.second);
    }
}

TEST(Store, RunNamesSortByTimeThenCount)
{
    // The first run of a second has no count and the next one is ".2". With ".1" and leading zeros
    // such as ".02" refused, a run cannot have two spellings within one form.
    EXPECT_TRUE(is_run_name("2026-12-14T02:00:05Z"));
    EXPECT_TRUE(is_run_name("2026-12-14T02:00:05Z.2"));
    for (const char* bad : {"latest", "2026-12-14T02:00:05", "2026-12-14T02:00:05Z.1",
                            "2026-12-14T02:00:05Z.02", "2026-02-30T02:00:05Z", ".staging-12"})
        EXPECT_FALSE(is_run_name(bad)) << bad;
    EXPECT_TRUE(run_before("2026-12-14T02:00:05Z", "2026-12-14T02:00:05Z.2"));
    // Counts compare as numbers: 2 comes before 10, whereas a text comparison would put ".10"
    // first because '1' sorts before '2'.
    EXPECT_TRUE(run_before("2026-12-14T02:00:05Z.2", "2026-12-14T02:00:05Z.10"));
    EXPECT_TRUE(run_before("2026-12-14T02:00:05Z.10", "2026-12-14T02:00:06Z"));
    // Both forms, ordered by time together.
    EXPECT_TRUE(is_run_name("20261214T020005Z"));
    EXPECT_TRUE(is_run_name("20261214T020005Z.2"));
    for (const char* bad : {"20261214T020005", "20261214T020005Z.1", "20261314T020005Z",
                            "2026121T4020005Z", "20261214T020005Z."})
        EXPECT_FALSE(is_run_name(bad)) << bad;
    EXPECT_TRUE(run_before("2026-12-14T02:00:05Z", "20261214T020006Z"));
    EXPECT_TRUE(run_before("20261214T020005Z", "2026-12-14T02:00:06Z"));
    // The same second in the two forms counts as the same time, so the count decides, 2 before 3.
    EXPECT_TRUE(run_before("20261214T020005Z.2", "2026-12-14T02:00:05Z.3"));
    // The later time is in the long form here. By text it would sort first, since '-' comes before
    // the digits, and the result would be wrongly true.
    EXPECT_FALSE(run_before("2026-12-15T00:00:00Z", "20261214T235959Z"));
    // Edges of what is accepted: 9999 is the highest count, with 10000 refused below, and 29
    // February passes in the leap year 2024 but not in 2023.
    for (const char* good :
         {"2026-12-14T02:00:05Z.9999", "2024-02-29T00:00:00Z", "20240229T000000Z"})
        EXPECT_TRUE(is_run_name(good)) << good;
    // Hour 24 and second 60 are refused, as are a name that mixes the two forms, a space in place
    // of the T, and the empty name.
    for (const char* bad :
         {"2023-02-29T00:00:00Z", "20261214T240005Z", "20261214T020060Z", "20261214T020005Z.10000",
          "20261214T020005Z.2x", "2026-12-14T020005Z", "2026-12-14 02:00:05Z", ""})
        EXPECT_FALSE(is_run_name(bad)) << bad;
    // Sorted by name, the two forms would interleave wrongly ('-' sorts
    // before the digits).
    const std::vector<std::string> ordered = {
        "20251231T235959Z",   "2026-01-01T00:00:00Z",   "2026-12-13T02:00:05Z",
        "20261213T020005Z.2", "2026-12-13T02:00:05Z.3", "20261214T020005Z",
    };
    std::vector<std::string> runs = ordered;
    // A fixed seed, so that an order which fails turns up again on the next run.
    std::mt19937 random(7);
    for (int i = 0; i < 20; ++i) {
        std::shuffle(runs.begin(), runs.end(), random);
        // std::sort needs a strict weak ordering. A comparison that judged mixed forms by text and
        // equal forms by time could contradict itself, and the result would then depend on the
        // order the shuffle left.
        std::sort(runs.begin(), runs.end(), run_before);
        EXPECT_EQ(runs, ordered);
    }
    std::time_t when = 0;
    // Both writers start from the same time: utc_stamp() gives the long form used inside
    // manifests, run_stamp() the compact one used as a name.
    ASSERT_TRUE(parse_utc_stamp("2026-12-14T02:00:05Z", when));
    EXPECT_EQ(utc_stamp(when), "2026-12-14T02:00:05Z");
    EXPECT_EQ(run_stamp(when), "20261214T020005Z");
}

// Retention: a table of runs (name, modules stored ok; -1: unreadable) and
// policies, and which runs go.
TEST(Retention, KeepsTheNewestGoodImagesAndWhatEachPolicyKeeps)
{
    // Each run is a name and the modules it stored ok. An empty list is a readable run that stored
    // nothing, and {-1} one whose manifest cannot be read. The policy's four numbers are keep,
    // daily, weekly and monthly, in that order.
    struct TCase {
        const char* sWhat;
        std::vector<std::pair<std::string, std::vector<int>>> runs;
        std::string sLatest;
        TKeepPolicy policy;
        std::vector<std::string> removed;
    };
    // A week of outage after two good nights: empty runs never push good ones out.
    const std::vector<std::pair<std::string, std::vector<int>>> outage = {
        {"20261201T020000Z", {1, 2}}, {"20261202T020000Z", {1, 2}}, {"20261203T020000Z", {}},
        {"20261204T020000Z", {}},     {"20261205T020000Z", {}},     {"20261206T020000Z", {}}};
    // "Keep N" holds the N newest runs and also the N newest images of each module. Keep 2 in the
    // outage keeps the 5th and 6th as the newest runs and the 1st and 2nd for their images, so the
    // 3rd and 4th go. Weekly 2 keeps 3 January for week 53 and 27 December for the week before.
    // Monthly 2 with keep 1 keeps 2 December and 30 November. An unreadable run stays because what
    // it holds is unknown.
    const TCase cases[] = {
        {"no policy keeps all", outage, "20261206T020000Z", {}, {}},
        {"keep 1 during an outage",
         outage,
         "20261206T020000Z",
         {1, 0, 0, 0},
         {"20261201T020000Z", "20261203T020000Z", "20261204T020000Z", "20261205T020000Z"}},
        {"keep 2 during an outage",
         outage,
         "20261206T020000Z",
         {2, 0, 0, 0},
         {"20261203T020000Z", "20261204T020000Z"}},
        {"a module that failed since keeps its newest image",
         {{"20261201T020000Z", {1, 2}}, {"20261202T020000Z", {1}}, {"20261203T020000Z", {1}}},
         "20261203T020000Z",
         {1, 0, 0, 0},
         {"20261202T020000Z"}},
        {"daily: the newest run of each day, old and new names",
         {{"2026-12-01T02:00:00Z", {1}},
          {"2026-12-01T14:00:00Z", {1}},
          {"20261202T020000Z", {1}},
          {"20261202T140000Z", {1}},
          {"20261202T140000Z.2", {1}}},
         "20261202T140000Z.2",
         {0, 2, 0, 0},
         {"2026-12-01T02:00:00Z", "20261202T020000Z", "20261202T140000Z"}},
        {"weekly: ISO weeks (2026-12-28 and 2027-01-03 are both in 2026-W53)",
         {{"20261221T020000Z", {1}},
          {"20261227T020000Z", {1}},
          {"20261228T020000Z", {1}},
          {"20270103T020000Z", {1}}},
         "20270103T020000Z",
         {0, 0, 2, 0},
         {"20261221T020000Z", "20261228T020000Z"}},
        {"monthly and keep combined",
         {{"20261015T020000Z", {1}},
          {"20261130T020000Z", {1}},
          {"20261201T020000Z", {1}},
          {"20261202T020000Z", {1}}},
         "20261202T020000Z",
         {1, 0, 0, 2},
         {"20261015T020000Z", "20261201T020000Z"}},
        {"an unreadable manifest and latest set back stay",
         {{"20261201T020000Z", {-1}}, {"20261202T020000Z", {1}}, {"20261203T020000Z", {1}}},
         "20261202T020000Z",
         {1, 0, 0, 0},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        std::vector<TRunFacts> facts;
        for (const auto& r : c.runs) {
            TRunFacts f;
            f.sRun = r.first;
            // Compares the whole list with {-1}, so an empty list still counts as readable.
            f.fReadable = r.second != std::vector<int>{-1};
            if (f.fReadable)
                f.stored = r.second;
            facts.push_back(f);
        }
        std::vector<std::string> removed;
        // The present time can be passed because these facts carry no versions with a date of
        // being superseded, so the outcome is the same whenever the test runs.
        for (const TRunVerdict& v :
             apply_retention(facts, c.sLatest, c.policy, std::time(nullptr))) {
            if (!v.fKeep)
                removed.push_back(v.sRun);
            // Verdict and reasons must agree: a run is kept exactly when at least one reason is
            // given, so nothing stays without an explanation.
            EXPECT_EQ(v.fKeep, !v.reasons.empty()) << v.sRun;
        }
        // Compares the order too: the runs to remove come out oldest first, as the facts went in.
        EXPECT_EQ(removed, c.removed);
    }
    // The reasons say why a run stays.
    std::vector<TRunFacts> facts = {{"20261201T020000Z", true, {1, 2}},
                                    {"20261202T020000Z", true, {1}}};
    std::vector<TRunVerdict> v =
        apply_retention(facts, "20261202T020000Z", {1, 0, 0, 0}, std::time(nullptr));
    // The older run stores modules 1 and 2, but module 1 has a newer image in the second run, so
    // module 2 is the sole reason to keep it.
    EXPECT_EQ(v[0].reasons, (std::vector<std::string>{"newest image of module 2"}));
    // One run can have several reasons, and they are listed in a fixed order.
    EXPECT_EQ(v[1].reasons,
              (std::vector<std::string>{"latest", "newest image of module 1", "newest runs"}));
}

// Every version's first run stays, however the policies thin out the rest;
// --keep-changes lets it go once the version has been superseded longer.
TEST(Store, RetentionKeepsEveryVersion)
{
    const std::string r1 = "20251201T020000Z", r2 = "20251202T020000Z", r3 = "20251203T020000Z";
    std::time_t t3 = 0;
    // The "now" of each case is counted from the third run's time, so the result does not depend
    // on the day the test runs.
    ASSERT_TRUE(run_time(r3, t3));
    // The fourth field lists the versions first stored by this run, as module number and the time
    // a newer version replaced it.
    TRunFacts first = {r1, true, {1}, {{1, t3}}}; // A, superseded by r3's B
    TRunFacts same = {r2, true, {1}};             // A again
    // A time of 0 means that the version has not been superseded. This run stays in each case
    // anyway, being the latest and the newest.
    TRunFacts changed = {r3, true, {1}, {{1, 0}}};
    const std::vector<TRunFacts> facts = {first, same, changed};
    struct TCase {
        long nKeepChanges;
        long nDaysAfter; // now, after r3
        std::vector<std::string> removed;
    };
    // The second run goes in each case: it repeats a version first stored by the run before it and
    // is not the newest. With a limit of 400 days the first run stays at 10 days superseded and
    // goes at 401; with a limit of 0 it stays even after 5000.
    const TCase cases[] = {
        {0, 5000, {r2}},         // for ever by default
        {400 * 86400, 10, {r2}}, // superseded 10 days: kept
        {400 * 86400, 401, {r1, r2}},
    };
    for (const TCase& c : cases) {
        // The braces set the four counts and leave nKeepChanges to its default, which the next
        // line replaces by the value of the case.
        TKeepPolicy policy{1, 0, 0, 0};
        policy.nKeepChanges = c.nKeepChanges;
        std::vector<std::string> removed;
        for (const TRunVerdict& v : apply_retention(facts, r3, policy, t3 + c.nDaysAfter * 86400))
            if (!v.fKeep)
                removed.push_back(v.sRun);
        EXPECT_EQ(c.removed, removed) << c.nKeepChanges << " " << c.nDaysAfter;
    }
    // The default nKeepChanges applies here. No other rule holds the first run, since both its
    // image and its place among the newest runs are overtaken by later ones, so one reason is
    // given.
    std::vector<TRunVerdict> v = apply_retention(facts, r3, {1, 0, 0, 0}, t3);
    EXPECT_EQ(v[0].reasons, (std::vector<std::string>{"first run of a version of module 1"}));
}

TEST(Store, PublishesRunsAndMovesLatest)
{
    TempDir store;
    CStore door(store.path());
    std::string dir = store.file("north-1");
    // Asked for and given the same name, as no run of that second exists yet.
    EXPECT_EQ(publish(store, "north-1", sample_manifest("2026-12-14T02:00:05Z")),
              "2026-12-14T02:00:05Z");
    EXPECT_EQ(door.latest_run("north-1"), "2026-12-14T02:00:05Z");
    // A second run in the same second gets the next count.
    EXPECT_EQ(publish(store, "north-1", sample_manifest("2026-12-14T02:00:05Z")),
              "2026-12-14T02:00:05Z.2");
    EXPECT_EQ(door.latest_run("north-1"), "2026-12-14T02:00:05Z.2");
    // No staging directory remains after publishing. There is no ".lock" either: a run takes no
    // exchange lock of its own, so holding one is up to its caller.
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"2026-12-14T02:00:05Z",
                                                        "2026-12-14T02:00:05Z.2", "latest"}));
    TManifest back;
    std::string sError;
    ASSERT_TRUE(door.read_manifest("north-1", "2026-12-14T02:00:05Z.2", back, sError)) << sError;
    // The manifest has to carry the name the run was given and not the one asked for, or the
    // directory and its content would disagree.
    EXPECT_EQ(back.sRun, "2026-12-14T02:00:05Z.2");
    std::vector<std::string> names;
    ASSERT_TRUE(door.list_exchanges(names, sError)) << sError;
    EXPECT_EQ(names, std::vector<std::string>{"north-1"});
}

TEST(Store, BeginCleansLeftoversOfAKilledRunAndADroppedRunLeavesNothing)
{
    TempDir store;
    CStore door(store.path());
    std::string dir = store.file("lab");
    publish(store, "lab", sample_manifest("2026-12-13T02:00:00Z"));
    // The number in the name is a process id other than this one. The directory gets a file
    // inside, so a plain rmdir() would not be enough to clear it.
    ASSERT_EQ(mkdir((dir + "/.staging-99999").c_str(), 0777), 0);
    write_file(dir + "/.staging-99999/module-05.bin", {1, 2, 3});
    // A link to a name that does not exist: the cleaning has to work on the link itself, as a
    // check that follows it would find nothing there.
    ASSERT_EQ(symlink("nowhere", (dir + "/.latest-99999").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/.removing-2026-12-12T02:00:00Z-99999").c_str(), 0777), 0);
    // Records written aside by a retire, a restore and a verify that were
    // killed before their rename. A verify takes no lock: its record is
    // left while it may be one being written now.
    for (const char* name : {"retired.tmp-99999-0-0badf00d", "restored.tmp-99999-1-0badf00d",
                             "verified.tmp-99999-2-0badf00d", "verified.tmp-99998-0-0badf00d"})
        write_file(dir + "/" + name, {'5'});
    // 3700 seconds is a little over an hour. One of the two verify records is given this age and
    // is cleaned away, while the other, written just now, is left alone.
    const std::time_t tHourAgo = std::time(nullptr) - 3700;
    const struct timeval old[2] = {{tHourAgo, 0}, {tHourAgo, 0}};
    ASSERT_EQ(utimes((dir + "/verified.tmp-99999-2-0badf00d").c_str(), old), 0);
    {
        // The inner scope ends the run before publish() is called, so its destructor has to remove
        // the staging directory together with the image in it.
        CNewRun run(door, "lab");
        std::string sError;
        ASSERT_TRUE(run.begin(sError)) << sError;
        write_file(run.image_path(5), {1, 2, 3});
        const std::string staging = ".staging-" + std::to_string(getpid());
        // Checked while the run is still open: the other process's staging directory is gone and
        // the one named by this process id has taken its place.
        EXPECT_EQ(dir_names(dir),
                  (std::vector<std::string>{staging, "2026-12-13T02:00:00Z", "latest",
                                            "verified.tmp-99998-0-0badf00d"}));
    }
    // The young verify record was left on purpose, so the test removes it by hand before checking
    // that the dropped run left nothing of its own.
    unlink((dir + "/verified.tmp-99998-0-0badf00d").c_str());
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"2026-12-13T02:00:00Z", "latest"}));
    EXPECT_EQ(door.latest_run("lab"), "2026-12-13T02:00:00Z");
}

// The marks a restore leaves for the next backup: added to, read, and
// cleared only as read (a mark made since stays); the record is replaced
// whole and goes when empty.
TEST(Store, RestoredMarksAreClearedOnlyAsRead)
{
    TempDir store;
    CStore door(store.path());
    std::string dir = store.file("lab");
    publish(store, "lab", sample_manifest("2026-12-13T02:00:00Z"));
    std::string sError;
    std::map<int, std::string> marks;
    // An exchange without a record reads as no marks and succeeds, unlike one with a damaged
    // record, which fails at the end of this test.
    ASSERT_TRUE(door.read_restored("lab", marks, sError)) << sError;
    EXPECT_TRUE(marks.empty());
    ASSERT_TRUE(door.mark_restored("lab", {2, 5}, "2026-12-14T10:00:00Z", sError)) << sError;
    ASSERT_TRUE(door.read_restored("lab", marks, sError)) << sError;
    // What a backup would have in hand from its start. A copy is needed since `marks` is read into
    // again further down.
    std::map<int, std::string> seen = marks;
    // Module 5 is marked a second time and takes the later time, module 2 keeps its own, and 17 is
    // new. The lines are in order of module number, 5 before 17, not in order of text.
    ASSERT_TRUE(door.mark_restored("lab", {5, 17}, "2026-12-14T11:00:00Z", sError)) << sError;
    EXPECT_EQ(read_text(dir + "/restored"),
              "2 2026-12-14T10:00:00Z\n5 2026-12-14T11:00:00Z\n17 2026-12-14T11:00:00Z\n");
    // A backup that read the first marks clears 2; 5 was marked again since.
    ASSERT_TRUE(door.clear_restored("lab", seen, sError)) << sError;
    ASSERT_TRUE(door.read_restored("lab", marks, sError)) << sError;
    EXPECT_EQ(marks, (std::map<int, std::string>{{5, "2026-12-14T11:00:00Z"},
                                                 {17, "2026-12-14T11:00:00Z"}}));
    // Clearing the last marks removes the file rather than leaving an empty one, as the listing
    // below shows.
    ASSERT_TRUE(door.clear_restored("lab", marks, sError)) << sError;
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"2026-12-13T02:00:00Z", "latest"}));
    // A record that is not one is said, not taken as empty.
    write_file(dir + "/restored", {'x', '\n'});
    // Taking a damaged record as empty would lose the marks without a word, so reading fails and
    // names the file and its line.
    EXPECT_FALSE(door.read_restored("lab", marks, sError));
    EXPECT_EQ(sError, dir + "/restored:1: not 'MODULE UTC-TIME'");
}

// Anyone who can write an exchange's directory can guess the names of
// its temporary files and its lock file: a link planted there beforehand
// is never written through (it could point at a password file).
TEST(Store, NothingIsWrittenThroughALinkPlantedAtTheStoresNames)
{
    TempDir store;
    CStore door(store.path());
    std::string dir = store.file("lab");
    publish(store, "lab", sample_manifest("2026-12-13T02:00:00Z"));
    std::string victim = store.file("victim");
    // Known content, compared again at the end: a write through one of the links would change it.
    write_file(victim, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> planted;
    for (const char* record : {"retired", "restored", "verified"}) {
        // The record's name and this process's id, which is how a temporary name begins. The links
        // stay in the directory while the three records are written.
        planted.push_back(std::string(record) + ".tmp-" + pid);
        ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + planted.back()).c_str()), 0);
    }
    std::string sError;
    // The three records are written by different calls, so each is tried with a link in place
    // under its own name.
    ASSERT_TRUE(door.set_retired("lab", 5, "2026-12-14T10:00:00Z", sError)) << sError;
    ASSERT_TRUE(door.mark_restored("lab", {2}, "2026-12-14T10:00:00Z", sError)) << sError;
    TVerifiedRecord verified;
    verified.sWhen = "2026-12-14T10:00:00Z";
    ASSERT_TRUE(door.record_verified("lab", verified, sError)) << sError;
    EXPECT_EQ(read_text(dir + "/retired"), "5 2026-12-14T10:00:00Z\n");
    EXPECT_EQ(read_text(dir + "/restored"), "2 2026-12-14T10:00:00Z\n");
    TVerifiedRecord back;
    bool fFound = false;
    // Success and presence are reported apart: the call can succeed with fFound false when there
    // has been no verify yet.
    ASSERT_TRUE(door.read_verified("lab", back, fFound, sError)) << sError;
    EXPECT_TRUE(fFound);
    // The lock file too: a link, or anything else but a file, is refused.
    const std::pair<std::function<int()>, std::string> locks[] = {
        {[&] { return symlink(victim.c_str(), (dir + "/.lock").c_str()); },
         "Too many levels of symbolic links"},
        {[&] { return mkfifo((dir + "/.lock").c_str(), 0600); }, "not a regular file"},
    };
    for (const auto& planted : locks) {
        // Clears what the round before put there, as symlink() and mkfifo() both fail on a name in
        // use. In the first round there is nothing to remove and the error is ignored.
        unlink((dir + "/.lock").c_str());
        ASSERT_EQ(planted.first(), 0);
        CExchangeLock lock("backup");
        // Failed and not Busy: nobody holds the lock, it cannot be opened at all, so waiting for
        // it would be of no use.
        EXPECT_EQ(lock.acquire(door, "lab", 0, sError), ELockResult::Failed);
        EXPECT_EQ(sError, "cannot open the lock file " + dir + "/.lock: " + planted.second);
    }
    // Read after both the records and the lock attempts, so it covers the two together.
    EXPECT_EQ(read_text(victim), "precious");
    // The links planted are left as they are; nothing else is left behind.
    std::vector<std::string> expected = {
        ".lock", "2026-12-13T02:00:00Z", "latest", "restored", "retired", "verified"};
    // The planted links are added by name and the list is sorted, because dir_names() returns its
    // names in order. The ".lock" entry is the pipe made in the last round.
    expected.insert(expected.end(), planted.begin(), planted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_names(dir), expected);
}

TEST(Store, KeepRemovesTheOldestButNeverLatest)
{
    TempDir store;
    CStore door(store.path());
    std::string dir = store.file("lab");
    // Published with real images, as prune_exchange() reports damage and the lambda below expects
    // none. Module 5 has the same bytes in the four runs, so they hold a single version of it.
    const char* runs[] = {"2026-12-10T02:00:00Z", "2026-12-11T02:00:00Z", "2026-12-12T02:00:00Z",
                          "2026-12-13T02:00:00Z"};
    for (const char* run : runs)
        publish(store, "lab", sample_manifest(run), true);
    std::vector<std::string> removed;
    std::string sError;
    // Adds what was removed to the outer list and returns the result, which leaves the ASSERT to
    // the test body, where it can end the test.
    auto prune = [&](const TKeepPolicy& policy) {
        TPruneReport report;
        bool fOk = prune_exchange(door, "lab", policy, std::time(nullptr), report, sError);
        removed.insert(removed.end(), report.removed.begin(), report.removed.end());
        EXPECT_TRUE(report.damaged.empty());
        return fOk;
    };
    // Keep 2 holds the two newest runs. The first stays for its version, which leaves the second
    // as the one to go.
    ASSERT_TRUE(prune(TKeepPolicy{2, 0, 0, 0})) << sError;
    // The first run stored the one version of the image: it stays.
    EXPECT_EQ(removed, (std::vector<std::string>{runs[1]}));
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{runs[0], runs[2], runs[3], "latest"}));

    // "latest" pointing at an older run (set by hand) keeps that run too.
    ASSERT_EQ(unlink((dir + "/latest").c_str()), 0);
    // The target is a bare run name, relative to the exchange's directory. The old link had to go
    // first, as symlink() does not replace one.
    ASSERT_EQ(symlink(runs[2], (dir + "/latest").c_str()), 0);
    removed.clear();
    // Keep 1 holds the newest run, "latest" the one before it, and the version rule the first, so
    // nothing is left to remove.
    ASSERT_TRUE(prune(TKeepPolicy{1, 0, 0, 0})) << sError;
    EXPECT_TRUE(removed.empty());
}

// An exchange's lock: a second holder of the same exchange is told who has
// it, the other exchanges of the store are free meanwhile, a wait ends when
// told to, and the lock goes with its holder; the lock file stays.
TEST(Store, AnExchangesLockSaysWhatHappened)
{
    TempDir dir;
    // The directory "store" does not exist yet; acquire() makes it together with the exchange's
    // own directory before it opens the lock file.
    CStore store(dir.file("store"));
    char host[256] = {};
    // One byte less than the buffer, which is zeroed: gethostname() need not end a name it had to
    // cut, and this keeps the terminator.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string sError;
    // On the heap so that the holder can be ended at a chosen point further down, while the rest
    // of the test goes on.
    auto first = std::make_unique<CExchangeLock>("restore");
    ASSERT_EQ(first->acquire(store, "north", 0, sError), ELockResult::Taken) << sError;
    std::string lockFile = dir.file("store/north/.lock");
    // The line holds process id, host and command, and is what a refused second holder gets its
    // message from.
    EXPECT_EQ(read_text(lockFile), std::to_string(getpid()) + " " + host + " restore\n");
    {
        CExchangeLock other("backup");
        EXPECT_EQ(other.acquire(store, "south", 0, sError), ELockResult::Taken) << sError;
        CExchangeLock second("backup");
        // Both holders live in this process, so the lock must conflict between two objects of one
        // process. Classic fcntl() record locks would not, as they belong to the process as a
        // whole.
        EXPECT_EQ(second.acquire(store, "north", 0.3, sError), ELockResult::Busy);
        EXPECT_EQ(sError, "another restore holds it (pid " + std::to_string(getpid()) + " on " +
                              host + ")");
        // The callback is asked between attempts and ends the wait when it returns true, here the
        // third time. The limit of an hour is not reached, and the result is Busy just as after a
        // timeout.
        int nAsked = 0;
        EXPECT_EQ(second.acquire(store, "north", 3600, sError, [&] { return ++nAsked == 3; }),
                  ELockResult::Busy);
        EXPECT_EQ(nAsked, 3);
        // What a holder wrote, as a second process reads it: the two fields
        // of an older tarvexctl, a holder that wrote nothing yet, and bytes
        // that a terminal would take for commands.
        const std::pair<std::string, std::string> holders[] = {
            {"12 host-b retire\n", "another retire holds it (pid 12 on host-b)"},
            {"12 host-b\n", "another command holds it (pid 12 on host-b)"},
            {"12\n", "another command holds it (pid 12)"},
            {"", "another command holds it"},
            {"12 host-b \x1b]0;owned\x07 more\n", "another ?]0;owned? holds it (pid 12 on host-b)"},
        };
        for (const auto& h : holders) {
            // Overwrites the text while the first holder still has the lock. The text only feeds
            // the message: with an empty file the lock is still Busy.
            write_file(lockFile, std::vector<uint8_t>(h.first.begin(), h.first.end()));
            EXPECT_EQ(second.acquire(store, "north", 0, sError), ELockResult::Busy) << h.first;
            // The command is the third word alone, so "more" is dropped, and the escape and bell
            // bytes are each shown as a question mark.
            EXPECT_EQ(sError, h.second);
        }
    }
    // Destroying the holder releases the lock; there is no separate call for it here.
    first.reset();
    // Were the file removed on release, a waiter that had the old file open could lock it while a
    // newcomer locked a new file of the same name, and both would go ahead.
    EXPECT_TRUE(file_exists(lockFile));
    CExchangeLock third("backup");
    // Taken although the file was there before: having a lock file does not mean that the lock is
    // held.
    EXPECT_EQ(third.acquire(store, "north", 0, sError), ELockResult::Taken) << sError;
    // An exchange that cannot be made is no busy exchange.
    write_file(dir.file("plain"), {1});
    // A plain file stands where the store should be, so making "north" beneath it fails. The
    // caller gets Failed and the system's reason, where Busy would invite it to try again.
    CExchangeLock fourth("backup");
    EXPECT_EQ(fourth.acquire(CStore(dir.file("plain")), "north", 0, sError), ELockResult::Failed);
    EXPECT_EQ(sError, "cannot create " + dir.file("plain") + "/north: Not a directory");
    EXPECT_FALSE(CStore(dir.file("plain")).create(sError));
    EXPECT_EQ(sError, "cannot create the store " + dir.file("plain") + ": Not a directory");
}

TEST(Store, ARunTakesImagesAndLinksUnchangedOnesToEarlierRuns)
{
    TempDir store;
    CStore door(store.path());
    std::string sError;
    const std::vector<uint8_t> image = make_image(241);
    // The record starts with no more than its module number; add_image() checks the file in
    // staging and fills in the rest.
    TModuleRecord taken;
    taken.nModule = 5;
    {
        CNewRun first(door, "lab");
        ASSERT_TRUE(first.begin(sError)) << sError;
        write_file(first.image_path(5), image);
        ASSERT_TRUE(first.add_image(taken, sError)) << sError;
        EXPECT_EQ(taken.sFile, "module-05.bin");
        EXPECT_EQ(taken.nSize, 241u);
        // The control sum is stored low byte first in bytes 39 and 40, the last two of the 41-byte
        // header. Bytes 0x43 and 0x24, for example, give 0x2443.
        EXPECT_EQ(taken.nControlSum, static_cast<unsigned>(image[39] | image[40] << 8));
        EXPECT_EQ(taken.sSha256, sha256_hex(image.data(), image.size()));
        // What is no valid image is refused, with the reason.
        TModuleRecord bad;
        bad.nModule = 6;
        write_file(first.image_path(6), {1, 2, 3});
        EXPECT_FALSE(first.add_image(bad, sError));
        EXPECT_EQ(sError, "file is 3 bytes, shorter than the 41-byte header");
        // The refused file is still in the staging directory. Without this it would be published
        // with the run, and the listing below would show a second image.
        first.drop_image(6);
        TManifest manifest = sample_manifest("2026-12-13T02:00:00Z");
        // Replaces the sample's made-up record by the real one, so that the digest in the manifest
        // is that of the stored file.
        manifest.modules = {taken};
        ASSERT_TRUE(first.write_manifest(manifest, manifest.sRun, sError)) << sError;
        ASSERT_TRUE(first.publish(sError)) << sError;
    }
    EXPECT_EQ(dir_names(store.file("lab/2026-12-13T02:00:00Z")),
              (std::vector<std::string>{"manifest.json", "module-05.bin"}));

    CStoredImages previous(door, "lab", std::time(nullptr));
    const TStoredImage* prev = previous.newest_ok(5);
    // An ASSERT because the pointer is followed from here on; null is the normal answer for a
    // module without a good image, as for module 6 below.
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(prev->sRun, "2026-12-13T02:00:00Z");
    std::string sDamage;
    // Tells whether the file still matches its record, and sets the text to the reason when it
    // does not.
    EXPECT_TRUE(CStoredImages::intact(*prev, sDamage)) << sDamage;
    EXPECT_EQ(previous.newest_ok(6), nullptr);

    CNewRun second(door, "lab");
    ASSERT_TRUE(second.begin(sError)) << sError;
    TModuleRecord linked;
    linked.nModule = 5;
    // Takes the place of add_image() for an unchanged module: the image becomes a further name of
    // the earlier file, and the record gets its values from the stored one.
    ASSERT_TRUE(second.add_link(linked, *prev));
    EXPECT_EQ(linked.sFile, taken.sFile);
    EXPECT_EQ(linked.nSize, taken.nSize);
    EXPECT_EQ(linked.nControlSum, taken.nControlSum);
    EXPECT_EQ(linked.sSha256, taken.sSha256);
    struct stat a;
    struct stat b;
    ASSERT_EQ(stat(prev->sPath.c_str(), &a), 0);
    ASSERT_EQ(stat(second.image_path(5).c_str(), &b), 0);
    // The same inode and a link count of 2 show one file under two names and not a copy, so an
    // unchanged image takes no further space.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // A link the file system refuses leaves the image and its record as they were.
    TStoredImage missing = *prev;
    // A good record with a path that leads nowhere, which makes the link call itself fail.
    missing.sPath = store.file("missing");
    TModuleRecord kept;
    kept.nModule = 7;
    // An image is already in staging when the link is tried. It has to survive the failure, so it
    // must not be removed before the link is known to work.
    write_file(second.image_path(7), {1, 2, 3});
    EXPECT_FALSE(second.add_link(kept, missing));
    EXPECT_EQ(read_file(second.image_path(7)), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(kept.sFile, "");
    EXPECT_FALSE(CStoredImages::intact(missing, sDamage));
    EXPECT_EQ(sDamage, "missing");

    // A stored image whose bytes changed is no longer what its manifest says.
    std::vector<uint8_t> damaged = image;
    // Flips one bit beyond the header and leaves the length alone, so the size cannot give it away
    // and the content has to be summed.
    damaged[100] ^= 1;
    write_file(prev->sPath, damaged);
    EXPECT_FALSE(CStoredImages::intact(*prev, sDamage));
    // The first 21 characters end with "0x". What follows are values that depend on the image, so
    // they are left out of the comparison.
    EXPECT_EQ(sDamage.substr(0, 21), "control sum stored 0x") << sDamage;
}

TEST(Store, Sha256OfKnownInput)
{
    // The standard test vector for SHA-256, so the digest is checked against a value from outside
    // the program. The length 3 leaves out the string's terminating zero.
    EXPECT_EQ(sha256_hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Status: one store, each case a set of exchanges and the state expected.
TEST(Status, EachCaseGivesItsStateAndLine)
{
    TempDir store;
    std::time_t now = 0;
    // A fixed clock, so the ages in the expected texts stay the same. A run at 02:00:05 is 5 h 59
    // min 55 s old, which is 21595 seconds.
    ASSERT_TRUE(parse_utc_stamp("2026-12-14T08:00:00Z", now));
    publish(store, "fresh", sample_manifest("2026-12-14T02:00:05Z"));
    // Modules 17 and 18 stored an hour before they failed.
    TManifest before = sample_manifest("20261214T010005Z", 2);
    // Turns the failing records into good ones under their own numbers. With an image from
    // 01:00:05 behind them, modules 17 and 18 make "failing" a WARNING, while "newfail" has no
    // good image of 17 at all and is CRITICAL.
    for (TModuleRecord& m : before.modules) {
        TModuleRecord ok = before.modules.front();
        ok.nModule = m.nModule;
        ok.sFile = module_file_name(m.nModule);
        m = ok;
    }
    publish(store, "failing", before);
    publish(store, "failing", sample_manifest("2026-12-14T02:00:05Z", 2));
    // 2 days and almost 6 hours old at the fixed time, well past the limit of 26 hours.
    publish(store, "stale", sample_manifest("2026-12-12T02:00:05Z"));
    publish(store, "newfail", sample_manifest("20261214T020005Z", 1));
    // A reason with a bar, which a monitoring system would take for the
    // start of performance data.
    TManifest barred = sample_manifest("20261214T020005Z", 1);
    barred.modules.back().sReason = "tarvex: a|b";
    publish(store, "barred", barred);
    // Module 17 fails in two runs in a row, so the text has to name the first of them as the start
    // and count both.
    publish(store, "twice", sample_manifest("20261213T020005Z", 1));
    publish(store, "twice", sample_manifest("20261214T020005Z", 1));
    // Holds no run. It is CRITICAL when asked for by name and passed over when the whole store is
    // checked.
    ASSERT_EQ(mkdir(store.file("never").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(store.file("lost+found").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(store.file(".snapshots").c_str(), 0700), 0);
    TManifest listing = sample_manifest("2026-12-14T02:00:05Z");
    // The exchange could not be asked what modules it has, so the run has no module records and
    // the listing error stands in their place.
    listing.modules.clear();
    listing.sListingError = "exchange unreachable";
    publish(store, "down", listing);
    // Runs of another host whose clock is ahead: a little, and far (set wrong).
    publish(store, "skewed", sample_manifest("2026-12-14T08:02:00Z"));
    publish(store, "ahead", sample_manifest("2099-12-14T02:00:05Z"));
    std::string broken = publish(store, "broken", sample_manifest("2026-12-14T02:00:05Z"));
    // A single brace, so the JSON error is at column 2, just past the end. The run is there but
    // cannot be judged, which gives UNKNOWN and not CRITICAL.
    write_file(store.file("broken") + "/" + broken + "/manifest.json", {'{'});
    // "latest" naming a run that is gone, and "latest" made a directory by
    // a copy that does not keep links: neither is a latest run.
    std::string gone = publish(store, "dangling", sample_manifest("2026-12-14T02:00:05Z"));
    publish(store, "dangling", sample_manifest("2026-12-14T03:00:05Z"));
    // Removes the run that "latest" names and leaves the older one. The status reports the broken
    // link and does not fall back to the run that remains.
    fs::remove_all(store.file("dangling") + "/2026-12-14T03:00:05Z");
    publish(store, "copied", sample_manifest("2026-12-14T02:00:05Z"));
    // fs::remove() deletes the link and not the run it names; the copy then puts a real directory
    // in its place.
    fs::remove(store.file("copied") + "/latest");
    fs::copy(store.file("copied") + "/2026-12-14T02:00:05Z", store.file("copied") + "/latest");

    struct TCase {
        std::vector<std::string> names;
        EMonitorState state;
        std::string sText; // the performance data left out
    };
    // 26 hours, shown as "1d02h" in the texts: a nightly backup may come up to two hours later
    // than the day before.
    const long nDay = 26 * 3600;
    // Ages are cut and not rounded: 5 h 59 min 55 s reads "5h59m". A clock two minutes ahead is
    // let pass and shown as an age of 0s, while a stamp in 2099 is CRITICAL, since it would
    // otherwise look fresh for years.
    const TCase cases[] = {
        {{"fresh"},
         EMonitorState::Ok,
         "BACKUP OK - 1 exchange backed up, fresh and whole\n"
         "fresh: OK, latest run 2026-12-14T02:00:05Z (5h59m ago), 1 ok, 0 failed\n"},
        // The worst first: the failing modules named beneath their exchange,
        // alike ones on one line, with why and since when.
        {{"fresh", "failing"},
         EMonitorState::Warning,
         "BACKUP WARNING - incomplete: failing (of 2 exchanges)\n"
         "failing: WARNING, latest run 2026-12-14T02:00:05Z (5h59m ago), 1 ok, 2 failed: 2 "
         "modules failed\n"
         "  modules 17, 18: no reply: no reply within 10 s; failing since 2026-12-14T02:00:05Z "
         "(1 run)\n"
         "fresh: OK, latest run 2026-12-14T02:00:05Z (5h59m ago), 1 ok, 0 failed\n"},
        {{"newfail"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: newfail (of 1 exchange)\n"
         "newfail: CRITICAL, latest run 20261214T020005Z (5h59m ago), 1 ok, 1 failed: module 17 "
         "has no good image\n"
         "  module 17: no reply: no reply within 10 s; failing since 20261214T020005Z (1 run)\n"},
        // CRITICAL, UNKNOWN, WARNING, OK; by name within one.
        {{"fresh", "failing", "broken", "stale", "newfail"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: stale, newfail; unreadable: broken; incomplete: "
         "failing (of 5 exchanges)\n"
         "newfail: CRITICAL, latest run 20261214T020005Z (5h59m ago), 1 ok, 1 failed: module 17 "
         "has no good image\n"
         "  module 17: no reply: no reply within 10 s; failing since 20261214T020005Z (1 run)\n"
         "stale: CRITICAL, latest run 2026-12-12T02:00:05Z (2d05h ago), 1 ok, 0 failed: newest "
         "good image of module 05 is 2d05h old (2026-12-12T02:00:05Z), more than 1d02h\n"
         "broken: UNKNOWN, latest run 2026-12-14T02:00:05Z: " +
             store.file("broken") + "/" + broken +
             "/manifest.json: not valid JSON at line 1, column 2\n"
             "failing: WARNING, latest run 2026-12-14T02:00:05Z (5h59m ago), 1 ok, 2 failed: 2 "
             "modules failed\n"
             "  modules 17, 18: no reply: no reply within 10 s; failing since "
             "2026-12-14T02:00:05Z (1 run)\n"
             "fresh: OK, latest run 2026-12-14T02:00:05Z (5h59m ago), 1 ok, 0 failed\n"},
        // Since when: the first of the runs that did not store it.
        {{"twice"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: twice (of 1 exchange)\n"
         "twice: CRITICAL, latest run 20261214T020005Z (5h59m ago), 1 ok, 1 failed: module 17 "
         "has no good image\n"
         "  module 17: no reply: no reply within 10 s; failing since 20261213T020005Z (2 runs)\n"},
        // Only the first line carries performance data: a bar in a reason
        // is not passed on.
        {{"barred"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: barred (of 1 exchange)\n"
         "barred: CRITICAL, latest run 20261214T020005Z (5h59m ago), 1 ok, 1 failed: module 17 "
         "has no good image\n"
         "  module 17: no reply: tarvex: a/b; failing since 20261214T020005Z (1 run)\n"},
        {{"down"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: down (of 1 exchange)\n"
         "down: CRITICAL, latest run 2026-12-14T02:00:05Z (5h59m ago), 0 ok, 0 failed: no good "
         "image of any module; listing failed: exchange unreachable\n"},
        {{"stale", "failing"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: stale; incomplete: failing (of 2 exchanges)\n"
         "stale: CRITICAL, latest run 2026-12-12T02:00:05Z (2d05h ago), 1 ok, 0 failed: newest "
         "good image of module 05 is 2d05h old (2026-12-12T02:00:05Z), more than 1d02h\n"
         "failing: WARNING, latest run 2026-12-14T02:00:05Z (5h59m ago), 1 ok, 2 failed: 2 "
         "modules failed\n"
         "  modules 17, 18: no reply: no reply within 10 s; failing since 2026-12-14T02:00:05Z "
         "(1 run)\n"},
        {{"skewed"},
         EMonitorState::Ok,
         "BACKUP OK - 1 exchange backed up, fresh and whole\n"
         "skewed: OK, latest run 2026-12-14T08:02:00Z (0s ago), 1 ok, 0 failed\n"},
        {{"ahead"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: ahead (of 1 exchange)\n"
         "ahead: CRITICAL, latest run 2099-12-14T02:00:05Z: newest good image of module 05 is "
         "stamped in the future (2099-12-14T02:00:05Z): check the clock of the host that made "
         "it\n"},
        {{"never"},
         EMonitorState::Critical,
         "BACKUP CRITICAL - stale or missing: never (of 1 exchange)\n"
         "never: CRITICAL: no backup run\n"},
        {{"broken"},
         EMonitorState::Unknown,
         "BACKUP UNKNOWN - unreadable: broken (of 1 exchange)\n"
         "broken: UNKNOWN, latest run 2026-12-14T02:00:05Z: " +
             store.file("broken") + "/" + broken +
             "/manifest.json: not valid JSON at line 1, column 2\n"},
        {{"dangling"},
         EMonitorState::Unknown,
         "BACKUP UNKNOWN - unreadable: dangling (of 1 exchange)\n"
         "dangling: UNKNOWN: " +
             store.file("dangling") + "/latest: names no run\n"},
        {{"copied"},
         EMonitorState::Unknown,
         "BACKUP UNKNOWN - unreadable: copied (of 1 exchange)\n"
         "copied: UNKNOWN: " +
             store.file("copied") + "/latest: a directory, not a link to a run\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.names.front());
        TStatusReport report = check_status(store.path(), c.names, nDay, now);
        EXPECT_EQ(report.state, c.state);
        std::string text = status_text(report);
        size_t bar = text.find(" | ");
        // Requires the bar in the first line. A missing bar fails here too, as find() then returns
        // npos, the largest value there is.
        ASSERT_LT(bar, text.find('\n'));
        // Joins the first line up to its bar with the rest from the line end, which leaves the
        // performance data out of the comparison.
        EXPECT_EQ(text.substr(0, bar) + text.substr(text.find('\n')), c.sText);
        // Searches on from behind the first bar, so a bar passed through from a reason is found in
        // any of the lines.
        EXPECT_EQ(text.find('|', bar + 2), std::string::npos) << text;
    }
    // The JSON keeps the order in which the exchanges were asked for, unlike the text, which puts
    // the worst first. Index 1 is therefore "failing" and index 2 "never".
    nlohmann::json doc = nlohmann::json::parse(
        status_json(check_status(store.path(), {"fresh", "failing", "never"}, nDay, now)));
    EXPECT_EQ(doc["status"], "CRITICAL");
    EXPECT_EQ(doc["code"], 2);
    ASSERT_EQ(doc["exchanges"].size(), 3u);
    EXPECT_EQ(doc["exchanges"][1]["exchange"], "failing");
    EXPECT_EQ(doc["exchanges"][1]["status"], "WARNING");
    EXPECT_EQ(doc["exchanges"][1]["failed"], 2);
    EXPECT_EQ(doc["exchanges"][1]["age_seconds"], 21595);
    EXPECT_TRUE(doc["exchanges"][2]["latest_run"].is_null());
    // The age of the oldest among the modules' newest good images. Module 5 was stored at
    // 02:00:05, 17 and 18 an hour earlier, so it is 21595 + 3600 = 25195.
    EXPECT_EQ(doc["exchanges"][1]["oldest_good_image_age_seconds"], 25195);
    // Compares the complete object, so an added or renamed key shows up here. Index 1 is module
    // 17, after module 5.
    EXPECT_EQ(doc["exchanges"][1]["modules"][1],
              nlohmann::json::parse(R"({"module": 17, "newest_good_run": "20261214T010005Z",
                  "age_seconds": 25195, "failed_in_latest_run": true,
                  "failure": "no reply: no reply within 10 s",
                  "failing_since": "2026-12-14T02:00:05Z", "failed_runs": 1})"));
    EXPECT_EQ(doc["exchanges"][0]["modules"][0]["failure"], nullptr);
    EXPECT_EQ(doc["exchanges"][0]["modules"][0]["failing_since"], nullptr);
    // All exchanges of the store when none is named (not "never", which
    // holds no run, nor lost+found or a dot directory): the worst wins.
    std::vector<std::string> judged;
    // The loop binds to a data member of the temporary report, which keeps the whole report alive
    // until the loop ends. Through an accessor returning a reference that would not hold before
    // C++23.
    for (const TExchangeState& e : check_status(store.path(), {}, nDay, now).exchanges)
        judged.push_back(e.sName);
    EXPECT_EQ(judged, (std::vector<std::string>{"ahead", "barred", "broken", "copied", "dangling",
                                                "down", "failing", "fresh", "newfail", "skewed",
                                                "stale", "twice"}));
    EXPECT_EQ(check_status(store.path(), {}, nDay, now).state, EMonitorState::Critical);
    // A store that cannot be read says nothing about its backups, so the state is UNKNOWN, and the
    // text is one line without performance data.
    TStatusReport missing = check_status(store.file("nothing"), {}, nDay, now);
    EXPECT_EQ(missing.state, EMonitorState::Unknown);
    EXPECT_EQ(status_text(missing), "BACKUP UNKNOWN - cannot read the store " +
                                        store.file("nothing") + ": No such file or directory\n");
}

TEST(Status, DurationsAndAges)
{
    long n = 0;
    // The units are s, m, h and d, and a bare number is in seconds: 26h is 26 * 3600 = 93600.
    const std::pair<const char*, long> good[] = {
        {"26h", 93600}, {"90m", 5400}, {"2d", 172800}, {"3600s", 3600}, {"3600", 3600}};
    for (const auto& c : good) {
        EXPECT_TRUE(parse_duration(c.first, n)) << c.first;
        EXPECT_EQ(n, c.second) << c.first;
    }
    // Zero and negative durations are refused, as are weeks, fractions, a unit without a number
    // and a space before the unit.
    for (const char* bad : {"", "h", "0", "-1h", "1w", "1.5h", "26 h"})
        EXPECT_FALSE(parse_duration(bad, n)) << bad;
    EXPECT_EQ(age_text(42), "42s");
    // The two largest units are shown and the rest is dropped: 3725 is 1 h, 2 min and 5 s and
    // reads "1h02m". The second number is padded to two digits.
    EXPECT_EQ(age_text(3725), "1h02m");
    EXPECT_EQ(age_text(93600), "1d02h");
}

TEST(History, RunsAndTheVersionsOfAModule)
{
    TempDir store;
    TManifest first = sample_manifest("2026-12-12T02:00:00Z");
    TManifest second = sample_manifest("2026-12-13T02:00:00Z", 1);
    // The second run found module 5 as it was, so for the history it extends the first run's
    // version and does not start a new one.
    second.modules[0].fChanged = false;
    TManifest third = sample_manifest("2026-12-14T02:00:00Z");
    // A new configuration time and the restored mark make the third run's entry a version of its
    // own, although the sample's digest is the same in all three.
    third.modules[0].sConfigTime = "2026-12-13T10:00:00";
    third.modules[0].fRestored = true;
    publish(store, "lab", first);
    publish(store, "lab", second);
    publish(store, "lab", third);
    std::vector<THistoryRun> runs;
    std::string sError;
    // The runs were published without image files, so the history has to come from the manifests
    // alone.
    ASSERT_TRUE(load_history(store.path(), "lab", runs, sError)) << sError;
    EXPECT_EQ(history_text(runs),
              "2026-12-12T02:00:00Z     1 ok   0 failed   1 changed   0 carried over\n"
              "2026-12-13T02:00:00Z     1 ok   1 failed   0 changed   0 carried over\n"
              "2026-12-14T02:00:00Z     1 ok   0 failed   1 changed   0 carried over  (latest)\n");
    // The text shows the first 16 of the digest's 64 digits.
    std::string sha = std::string(16, 'a');
    // Two lines for three runs. The first version was still there in the second run, hence "held
    // until"; the third was seen in one run alone and has no such note, but says that a restore
    // wrote it.
    EXPECT_EQ(
        module_history_text(runs, 5),
        "2026-12-12T02:00:00Z   module 05 RQ-1 1.02.03 configured 2009-03-14T15:26:53  241 "
        "bytes  sha256 " +
            sha +
            "  held until 2026-12-13T02:00:00Z\n"
            "2026-12-14T02:00:00Z   module 05 RQ-1 1.02.03 configured 2026-12-13T10:00:00  241 "
            "bytes  sha256 " +
            sha + "  written by a restore\n");
    // Newest first, as the command prints it: the same lines.
    std::vector<THistoryRun> newest(runs.rbegin(), runs.rend());
    // How long a version was held must come from the runs' times and not from their place in the
    // list, so the reversed list gives the same note.
    EXPECT_NE(module_history_text(newest, 5).find("  held until 2026-12-13T02:00:00Z\n"),
              std::string::npos);
    // Module 17 has a record in the second run only. The runs without one add no line, so its
    // absence is not taken for a failure.
    EXPECT_EQ(module_history_text(runs, 17),
              "2026-12-13T02:00:00Z   module 17 no reply: no reply within 10 s\n");
    // With a module number the JSON has one entry per version of that module, two here. The last
    // argument holds the retired modules, none in this call.
    nlohmann::json doc = nlohmann::json::parse(history_json("lab", runs, 5, {}));
    ASSERT_EQ(doc["runs"].size(), 2u);
    EXPECT_EQ(doc["runs"][1]["run"], "2026-12-14T02:00:00Z");
    EXPECT_EQ(doc["runs"][1]["config_time"], "2026-12-13T10:00:00");
    EXPECT_EQ(doc["runs"][0]["last_run"], "2026-12-13T02:00:00Z");
    EXPECT_EQ(doc["runs"][0]["restored"], false);
    // A version seen in a single run has that run as both its first and its last.
    EXPECT_EQ(doc["runs"][1]["last_run"], "2026-12-14T02:00:00Z");
    EXPECT_EQ(doc["runs"][1]["restored"], true);
    // -1 asks for the whole exchange, so there is one entry per run, three here, with counts in
    // place of versions.
    doc = nlohmann::json::parse(history_json("lab", runs, -1, {{5, "2026-12-14T08:00:00Z"}}));
    ASSERT_EQ(doc["runs"].size(), 3u);
    EXPECT_EQ(doc["runs"][1]["failed"], 1);
    EXPECT_EQ(doc["runs"][2]["latest"], true);
    EXPECT_EQ(doc["retired"],
              nlohmann::json::parse(R"([{"module": 5, "retired": "2026-12-14T08:00:00Z"}])"));
    // An exchange that is not in the store is an error with its own message and not an empty
    // history.
    EXPECT_FALSE(load_history(store.path(), "nobody", runs, sError));
    EXPECT_EQ(sError, "no backups of nobody in " + store.path());
}

} // namespace
