// One table of store histories (runs, outcomes, damage, clock, retirement,
// today's listing) with the judgement expected, checked against every
// reader of the store's model: backup's account of the modules, status,
// metrics, the restore's choice of images, the web page, and retention's keep set. A
// disagreement between two readers shows as a row that cannot pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "fleet/restore_exchange.h"
#include "harness.h"
#include "store/checker.h"
#include "store/metrics.h"
#include "store/model.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/status.h"
#include "store/store.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"
#include "web/site.h"

namespace {

const long nDay = 86400;

// One module of a run: 'A'..'Z' an image stored ok (the letter seeds its
// bytes), 'x' a read that failed, '-' missing from the listing.
struct TRunCase {
    long nDaysAgo; // negative: named in the future (a clock set wrong)
    std::map<int, char> modules;
    bool fBrokenManifest = false;
    bool fListingFailed = false;
};

struct TCase {
    const char* sName;
    std::vector<TRunCase> runs; // oldest first
    // Images whose bytes rot after they were stored: (run index, module).
    std::vector<std::pair<int, int>> rot;
    bool fVerifyFirst = false; // verify runs (and marks what it finds) before the readers
    std::vector<int> retired;
    std::vector<int> listed; // today's listing, for backup's account

    // The judgement expected.
    EMonitorState status;
    const char* sProblem;              // in status's line for the exchange
    std::vector<int> backupFails;      // modules today's backup must count as failed
    std::map<int, int> restoreFrom;    // module -> run index of the image a restore takes
    bool fRestoreRefused = false;      // the restore refuses (a newer manifest unreadable)
    std::map<int, int> metricsGoodRun; // module -> run index whose end the metrics give; -1: 0
    std::vector<int> keptByKeep1;      // run indexes left after retention --keep 1
    bool fRetentionStopped = false;
    // Down: the newest runs that could not list the exchange, and the
    // index of the oldest of them (-1: none), as the page says.
    unsigned nDownRuns = 0;
    int nDownSince = -1;
};

// Builds exchange "lab" in `store` from `c`; the names of its runs.
std::vector<std::string> build(const CStore& store, const TCase& c, std::time_t now)
{
    std::vector<std::string> names;
    for (const TRunCase& want : c.runs) {
        TManifest manifest;
        manifest.sExchange = "lab";
        manifest.sAddress = "127.0.0.1:10001";
        std::time_t when = now - want.nDaysAgo * nDay - 3600;
        manifest.sStarted = utc_stamp(when);
        manifest.sFinished = utc_stamp(when + 60);
        if (want.fListingFailed)
            manifest.sListingError = "connection refused";
        CNewRun run(store, "lab");
        std::string sError;
        EXPECT_TRUE(run.begin(sError)) << sError;
        for (const auto& m : want.modules) {
            TModuleRecord r;
            r.nModule = m.first;
            if (m.second != '-') {
                r.sType = "RQ-1";
                r.sVersion = "1.02.03";
                r.sStatus = "OK";
            }
            if (m.second == 'x') {
                r.outcome = EModuleOutcome::NoReply;
                r.sReason = "no reply";
                r.nAttempts = 3;
            } else if (m.second == '-') {
                r.outcome = EModuleOutcome::NotListed;
                r.sReason = "missing from the listing";
            } else {
                write_file(run.image_path(m.first), make_image(241 + m.first, Image_LengthIsSize,
                                                               static_cast<uint8_t>(m.second)));
                EXPECT_TRUE(run.add_image(r, sError)) << sError;
                r.nAttempts = 1;
            }
            manifest.modules.push_back(r);
        }
        EXPECT_TRUE(run.write_manifest(manifest, run_stamp(when), sError)) << sError;
        EXPECT_TRUE(run.publish(sError)) << sError;
        names.push_back(manifest.sRun);
    }
    for (const auto& r : c.rot) {
        std::string path =
            store.dir("lab") + "/" + names[r.first] + "/" + module_file_name(r.second);
        std::vector<uint8_t> bytes = read_file(path);
        bytes[100] ^= 0x5A; // the control sum breaks too: as a rotten sector would
        write_file(path, bytes);
    }
    for (size_t i = 0; i < c.runs.size(); ++i)
        if (c.runs[i].fBrokenManifest)
            write_file(store.dir("lab") + "/" + names[i] + "/" + Store_Manifest, {'{'});
    std::string sError;
    for (int nModule : c.retired)
        EXPECT_TRUE(store.set_retired("lab", nModule, utc_stamp(now), sError)) << sError;
    return names;
}

const TCase cases[] = {
    {"every module whole in every run",
     {{3, {{1, 'A'}, {2, 'B'}}}, {2, {{1, 'A'}, {2, 'C'}}}},
     {},
     false,
     {},
     {1, 2},
     EMonitorState::Ok,
     "",
     {},
     {{1, 1}, {2, 1}},
     false,
     {{1, 1}, {2, 1}},
     {0, 1}, // run 0 first stored A of module 1 and B of module 2
     false},
    // A module changed and backed up again the same day: the image from
    // before the change stays.
    {"changed and backed up again the same day",
     {{1, {{1, 'A'}}}, {1, {{1, 'B'}}}},
     {},
     false,
     {},
     {1},
     EMonitorState::Ok,
     "",
     {},
     {{1, 1}},
     false,
     {{1, 1}},
     {0, 1},
     false},
    // The newest copy of module 5 rots and tonight it cannot be read: the
    // intact older version is the one relied on and kept.
    {"newest copy damaged, found by verify",
     {{3, {{5, 'A'}}}, {2, {{5, 'B'}}}, {1, {{5, 'x'}}}},
     {{1, 5}},
     true,
     {},
     {5},
     EMonitorState::Warning,
     "1 module failed",
     {},
     {},
     true, // never quietly from the older version: the operator names its run
     {{5, 0}},
     {0, 2},
     false},
    // The same, found by retention's own check before it removes a run.
    {"newest copy damaged, found by retention",
     {{3, {{5, 'A'}}}, {2, {{5, 'B'}}}, {1, {{5, 'x'}}}},
     {{1, 5}},
     false,
     {},
     {5},
     EMonitorState::Warning,
     "1 module failed",
     {},
     {},
     true, // the unmarked damaged copy is found and refused
     {{5, 1}},
     {0, 2},
     false},
    // A clock set to the future, then corrected: the run of the wrong clock
    // stops retention and is never the image a restore takes.
    {"run stamped in the future",
     {{3, {{1, 'A'}}}, {-400, {{1, 'B'}}}, {1, {{1, 'C'}}}},
     {},
     false,
     {},
     {1},
     EMonitorState::Critical,
     "is stamped in the future",
     {},
     {{1, 2}},
     false,
     {{1, 2}},
     {0, 1, 2},
     true},
    // Module 17 never had a good image and then dropped out of the listing.
    {"vanished module that never had a good image",
     {{2, {{1, 'A'}, {17, 'x'}}}, {1, {{1, 'A'}, {17, 'x'}}}},
     {},
     false,
     {},
     {1},
     EMonitorState::Critical,
     "module 17 has no good image",
     {17},
     {{1, 1}},
     false,
     {{1, 1}, {17, -1}},
     {0, 1}, // run 0 first stored module 1's image
     false},
    // A vanished module that is retired is no failure of anyone.
    {"vanished module retired",
     {{2, {{1, 'A'}, {9, 'B'}}}, {1, {{1, 'A'}, {9, '-'}}}},
     {},
     false,
     {9},
     {1},
     EMonitorState::Ok,
     "",
     {},
     {{1, 1}, {9, 0}}, // the plan leaves out a retired module that is not live
     false,
     {{1, 1}},
     {0, 1}, // run 0 holds module 9's last image
     false},
    // An older run's manifest cannot be read: said, never passed over.
    {"older manifest unreadable",
     {{3, {{1, 'A'}}, true}, {2, {{1, 'B'}}}},
     {},
     false,
     {},
     {1},
     EMonitorState::Unknown,
     "cannot be read",
     {},
     {{1, 1}},
     false,
     {{1, 1}},
     {0, 1},
     false},
    // A newer run's manifest cannot be read: a newer image may be in it.
    {"newer manifest unreadable",
     {{3, {{1, 'A'}}}, {2, {{1, 'B'}}, true}},
     {},
     false,
     {},
     {1},
     EMonitorState::Unknown,
     "",
     {},
     {},
     true,
     {{1, 0}},
     {0, 1},
     false},
    // The listing failed tonight: every module fails, the images stay.
    {"exchange down tonight",
     {{2, {{1, 'A'}, {2, 'B'}}}, {1, {{1, '-'}, {2, '-'}}, false, true}},
     {},
     false,
     {},
     {},
     EMonitorState::Warning,
     "listing failed",
     {1, 2},
     {{1, 0}, {2, 0}},
     false,
     {{1, 0}, {2, 0}},
     {0, 1},
     false,
     1,
     1},
    // Down three nights after a good one: one line "down since" the first.
    {"exchange down for three runs",
     {{4, {{1, 'A'}}},
      {3, {{1, '-'}}, false, true},
      {2, {{1, '-'}}, false, true},
      {1, {{1, '-'}}, false, true}},
     {},
     false,
     {},
     {},
     EMonitorState::Warning,
     "listing failed",
     {1},
     {{1, 0}},
     false,
     {{1, 0}},
     {0, 3},
     false,
     3,
     1},
};

void PrintTo(const TCase& c, std::ostream* out) { *out << c.sName; }

class StoreHistory : public ::testing::TestWithParam<TCase>
{
};

TEST_P(StoreHistory, EveryReaderJudgesAlike)
{
    const TCase& c = GetParam();
    const std::time_t now = std::time(nullptr);
    TempDir dir;
    CStore store(dir.path());
    std::vector<std::string> runs = build(store, c, now);
    if (c.fVerifyFirst)
        verify_store(store, {"lab"}, true);
    auto run_index = [&](const std::string& sRun) {
        return static_cast<int>(std::find(runs.begin(), runs.end(), sRun) - runs.begin());
    };

    // Backup: the modules it must count as failed today, reads aside.
    TExchangeModel model = model_exchange(store, "lab", now);
    std::vector<int> failing;
    for (int nModule : expected_modules(model, {}, {}))
        if (!std::count(c.listed.begin(), c.listed.end(), nModule))
            failing.push_back(nModule);
    EXPECT_EQ(failing, c.backupFails) << "backup";
    auto ended = [&](const std::string& sRun) {
        return model.runs[model.find_run(sRun)].tFinished;
    };

    // Status.
    TStatusReport status = check_status(store, {"lab"}, 7 * nDay, now);
    ASSERT_EQ(status.exchanges.size(), 1u);
    EXPECT_EQ(status.state, c.status) << status_text(status);
    EXPECT_NE(status.exchanges[0].sProblem.find(c.sProblem), std::string::npos)
        << status_text(status);
    if (c.status == EMonitorState::Ok) {
        EXPECT_EQ(status.exchanges[0].sProblem, "");
    }
    // Status and backup agree: a module without any good image that is not
    // listed today is a failure of the backup.
    for (const TModuleState& m : status.exchanges[0].modules) {
        if (m.sGoodRun.empty() && !std::count(c.listed.begin(), c.listed.end(), m.nModule)) {
            EXPECT_TRUE(std::count(c.backupFails.begin(), c.backupFails.end(), m.nModule))
                << "module " << m.nModule;
        }
    }

    // Metrics: when each module's newest good image was stored.
    std::vector<TExchangeMetrics> metrics;
    std::string sError;
    ASSERT_TRUE(read_metrics(store, {"lab"}, metrics, sError)) << sError;
    ASSERT_EQ(metrics.size(), 1u);
    if (!c.metricsGoodRun.empty() && metrics[0].fReadable) {
        std::map<int, int> good;
        for (const TModuleMetrics& m : metrics[0].modules) {
            good[m.nModule] = -1;
            for (size_t i = 0; i < runs.size(); ++i)
                if (m.tGoodImage == ended(runs[i]) && m.tGoodImage != 0)
                    good[m.nModule] = static_cast<int>(i);
        }
        EXPECT_EQ(good, c.metricsGoodRun) << "metrics";
    }
    EXPECT_EQ(metrics[0].nFutureRuns, c.fRetentionStopped ? 1u : 0u);

    // The restore: the image each module would be restored from.
    TStoredSide side;
    std::vector<std::string> errors;
    EOutcome restore = read_stored_side(
        store, "lab", "", [](int) { return true; }, now, side, errors);
    std::string sErrors;
    for (const std::string& e : errors)
        sErrors += e + "\n";
    EXPECT_EQ(restore != EOutcome::Ok, c.fRestoreRefused) << sErrors;
    if (!c.fRestoreRefused) {
        std::map<int, int> from;
        for (const auto& i : side.images)
            from[i.first] = run_index(i.second.sRun);
        EXPECT_EQ(from, c.restoreFrom) << "restore";
    }

    // The page: its judgement, down since when the model says so, damaged
    // copies flagged as the model has them.
    EXPECT_EQ(model.nDownRuns, c.nDownRuns);
    EXPECT_EQ(model.sDownSince, c.nDownSince < 0 ? "" : runs[c.nDownSince]);
    std::string page = CSite(store, 7 * nDay).answer("/exchange/lab", {}, now).sBody;
    EXPECT_NE(page.find(std::string(">") + monitor_state_name(c.status) + "</span>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<strong>Down</strong> since") != std::string::npos, c.nDownRuns > 0)
        << page;
    if (c.nDownSince >= 0) {
        EXPECT_NE(page.find("since <a class=\"run\" href=\"/exchange/lab/run/" +
                            runs[c.nDownSince] + "\""),
                  std::string::npos)
            << page;
    }
    // (The restore may have marked what it found since the model above.)
    TExchangeModel marked = model_exchange(store, "lab", now);
    bool fDamaged = std::any_of(marked.modules.begin(), marked.modules.end(),
                                [](const auto& m) { return !m.second.damaged.empty(); });
    EXPECT_EQ(page.find("damage-word") != std::string::npos, fDamaged) << page;

    // Retention: what --keep 1 leaves.
    TPruneReport pruned;
    ASSERT_TRUE(prune_exchange(store, "lab", TKeepPolicy{1, 0, 0, 0}, now, pruned, sError))
        << sError;
    EXPECT_EQ(!pruned.sStopped.empty(), c.fRetentionStopped) << pruned.sStopped;
    std::vector<std::string> left;
    store.list_runs("lab", left, sError);
    std::vector<int> kept;
    for (const std::string& run : left)
        kept.push_back(run_index(run));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.keptByKeep1) << "retention";
    // Whatever retention kept, each module's newest good image is still whole.
    TExchangeModel after = model_exchange(store, "lab", now);
    for (const auto& m : after.modules) {
        if (!m.second.has_good())
            continue;
        std::vector<uint8_t> bytes;
        std::string sSha256, sDamage;
        EXPECT_TRUE(load_stored_image(store.dir("lab") + "/" + after.runs[m.second.nGoodRun].sRun,
                                      m.second.good, bytes, sSha256, sDamage))
            << "module " << m.first << ": " << sDamage;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StoreHistory, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             std::string name;
                             for (const char* p = info.param.sName; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

// An exchange the inventory names but the store has never seen is CRITICAL
// "never backed up"; one the store holds that the inventory no longer names
// is shown as such, not as a failure.
TEST(StoreHistory, TheInventoryIsHeldAgainstTheStore)
{
    const std::time_t now = std::time(nullptr);
    TempDir dir;
    CStore store(dir.path());
    TCase retired{
        "old", {{1, {{1, 'A'}}}}, {}, false, {}, {}, EMonitorState::Ok, "", {}, {}, false, {}, {},
        false};
    build(store, retired, now);
    const std::vector<std::string> inventory = {"new-1"};
    TStatusReport status = check_status(store, {}, 30 * nDay, now, &inventory);
    ASSERT_EQ(status.exchanges.size(), 2u) << status_text(status);
    EXPECT_EQ(status.state, EMonitorState::Critical);
    EXPECT_EQ(status.exchanges[0].sName, "lab");
    EXPECT_EQ(status.exchanges[0].state, EMonitorState::Ok);
    EXPECT_TRUE(status.exchanges[0].fOutsideInventory);
    EXPECT_EQ(status.exchanges[1].sName, "new-1");
    EXPECT_EQ(status.exchanges[1].sProblem, "never backed up");
    EXPECT_NE(status_text(status).find("lab: OK"), std::string::npos) << status_text(status);

    std::vector<TExchangeMetrics> metrics;
    std::string sError;
    ASSERT_TRUE(read_metrics(store, {}, metrics, sError, &inventory)) << sError;
    std::string text = format_metrics(metrics, "1.0");
    EXPECT_NE(text.find("tarvex_backup_in_inventory{exchange=\"lab\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("tarvex_backup_in_inventory{exchange=\"new-1\"} 1\n"), std::string::npos);
    EXPECT_NE(
        text.find("tarvex_backup_oldest_good_image_timestamp_seconds{exchange=\"new-1\"} 0\n"),
        std::string::npos)
        << text;
}

} // namespace
