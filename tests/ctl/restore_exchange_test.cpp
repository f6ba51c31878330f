// The drill of a whole-exchange restore, end to end: an exchange backed up
// into a store, a blank exchange of the same module types (or one with a
// fault) restored from it, and what each module, the exchange, the store
// and the audit trail show afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fleet.h"
#include "image/image.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/manifest.h"

namespace {

// The exchange of most cases: four modules of four types, small enough
// for a quick drill.
struct TDrillModule {
    int nNum;
    int nType;
    const char* sTime;
    int nSize;
};
const TDrillModule sModules[] = {{1, 1, "2009-03-14T15:26:53", 241},
                                 {2, 2, "2023-11-02T08:05:09", 5000},
                                 {5, 3, "2024-06-30T23:59:58", 3000},
                                 {17, 4, "2019-01-01T00:00:00", 1200}};

// kelmosim's options for that exchange: configured as backed up, or
// (`fBlank`) blank modules of the same types. `knobs` gives a module
// further keys, or other values for its own ("omit" leaves it out);
// `extra` adds a module.
std::vector<std::string> exchange_args(bool fBlank, const std::map<int, std::string>& knobs = {},
                                       const std::string& extra = "")
{
    std::vector<std::string> args;
    if (fBlank)
        args.push_back("--blank");
    for (const TDrillModule& m : sModules) {
        std::string knob = knobs.count(m.nNum) ? knobs.at(m.nNum) : "";
        if (knob == "omit")
            continue;
        std::vector<std::pair<std::string, std::string>> keys = {{"num", std::to_string(m.nNum)},
                                                                 {"type", std::to_string(m.nType)}};
        if (!fBlank)
            keys.insert(keys.end(), {{"time", m.sTime}, {"size", std::to_string(m.nSize)}});
        std::string rest;
        for (size_t at = 0; at < knob.size();) {
            size_t end = std::min(knob.find(',', at), knob.size());
            std::string item = knob.substr(at, end - at);
            std::string key = item.substr(0, item.find('='));
            auto own = std::find_if(keys.begin(), keys.end(),
                                    [&](const auto& k) { return k.first == key; });
            if (own != keys.end() && item.find('=') != std::string::npos)
                own->second = item.substr(key.size() + 1);
            else
                rest += "," + item;
            at = end + 1;
        }
        std::string setup;
        for (const auto& k : keys)
            setup += (setup.empty() ? "" : ",") + k.first + "=" + k.second;
        args.insert(args.end(), {"--module", setup + rest});
    }
    if (!extra.empty())
        args.insert(args.end(), {"--module", extra});
    return args;
}

// Backs up the exchange of `args` as "lab" into `sStore`; false, with a
// test failure, when the backup fails.
bool back_up_source(const std::vector<std::string>& args, const std::string& sStore)
{
    CFleet fleet({{"lab", args, ""}});
    RunResult r = run_program({tarvexctl_path(), "--tarvex", tarvex_path(), "backup", "--inventory",
                               fleet.inventory(), "--store", sStore},
                              150);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    return r.status == 0;
}

// The store of the usual exchange backed up once, for the cases to copy:
// made once per test run in the directory DRILL_SOURCE names (CTest gives
// it, and empties it before and after the run), by the first case that
// wants it while the others wait for its lock. Empty when DRILL_SOURCE is
// not set or the store could not be made: the case backs up its own.
std::string shared_source()
{
    const char* dir = std::getenv("DRILL_SOURCE");
    if (dir == nullptr || *dir == '\0')
        return std::string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string sStore = std::string(dir) + "/store";
    int lock = open((std::string(dir) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return std::string();
    // The store is made in a few seconds; a case waits at most this long.
    const double nDeadline = now_seconds() + 120;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0 && now_seconds() < nDeadline)
        usleep(20000);
    bool fMade = std::filesystem::exists(sStore + "/lab/latest");
    if (!fMade) {
        // Made aside and renamed into place: a case killed while making it
        // leaves no half store for the others.
        TempDir aside;
        fMade = back_up_source(exchange_args(false), aside.file("store")) &&
                rename(aside.file("store").c_str(), sStore.c_str()) == 0;
    }
    close(lock);
    return fMade ? sStore : std::string();
}

// An exchange "lab" backed up once into a store, and a target exchange
// "lab" (its own fleet, whose inventory gives its address) to restore it
// into.
class CDrill
{
  public:
    // The usual exchange (exchange_args(false)): its store is a copy of the
    // one made once for all cases, when there is one.
    CDrill()
    {
        std::string sShared = shared_source();
        if (sShared.empty()) {
            back_up_source(exchange_args(false), store());
        } else {
            std::error_code ec;
            std::filesystem::copy(sShared, store(),
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::copy_symlinks,
                                  ec);
            EXPECT_FALSE(ec) << "copying " << sShared << ": " << ec.message();
        }
        m_first = latest_manifest(exchange_dir());
    }
    // The exchange of `source`, backed up by its own simulator, which keeps
    // running as source().
    explicit CDrill(const std::vector<std::string>& source)
        : m_source(std::make_unique<CFleet>(std::vector<TSimSetup>{{"lab", source, ""}}))
    {
        RunResult r = m_source->backup({});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        m_first = latest_manifest(exchange_dir());
    }

    // `sOptions`: the options of its inventory line.
    void start_target(const std::vector<std::string>& args, const std::string& sOptions = "")
    {
        m_target.reset();
        m_target = std::make_unique<CFleet>(std::vector<TSimSetup>{{"lab", args, sOptions}});
    }
    CFleet& source() { return *m_source; }
    CFleet& target() { return *m_target; }
    SimProcess& sim() { return m_target->sim(0); }
    const TManifest& first() const { return m_first; }
    std::string store() const { return m_source ? m_source->store() : m_dir.file("store"); }
    std::string exchange_dir() const { return store() + "/lab"; }
    std::string audit() const { return m_dir.file("audit"); }

    // The restore from the drill's store, or from `sStore`.
    std::vector<std::string> restore_argv(const std::vector<std::string>& args,
                                          const std::string& sStore = "") const
    {
        std::vector<std::string> argv = {tarvexctl_path(), "--tarvex",
                                         tarvex_path(),    "restore",
                                         "--store",        sStore.empty() ? store() : sStore,
                                         "--inventory",    m_target->inventory(),
                                         "--audit-file",   audit()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    RunResult restore(const std::vector<std::string>& args)
    {
        return run_program(restore_argv(args), 150);
    }
    // Backs the target up into the store, as exchange "lab".
    RunResult backup_target(const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv = {tarvexctl_path(), "--tarvex",    tarvex_path(),
                                         "backup",         "--inventory", m_target->inventory(),
                                         "--store",        store()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, 150);
    }
    std::map<int, std::string> marks() const
    {
        std::map<int, std::string> marked;
        std::string sError;
        EXPECT_TRUE(CStore(store()).read_restored("lab", marked, sError)) << sError;
        return marked;
    }

  private:
    TempDir m_dir;
    std::unique_ptr<CFleet> m_source;
    std::unique_ptr<CFleet> m_target;
    TManifest m_first;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The modules the simulator saw a write begin for.
std::set<int> writes_begun(const SimProcess& sim)
{
    std::set<int> modules;
    std::string log = sim.log();
    for (int n = 0; n < 255; ++n)
        if (log.find(pkt(hex_write_start(n))) != std::string::npos)
            modules.insert(n);
    return modules;
}

// The JSON report in short: "NN ACTION -> RESULT[@STEP+OFFSET]" per module.
std::string json_summary(const std::string& out)
{
    nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("modules"))
        return "not JSON: " + out;
    std::string text;
    for (const auto& m : doc["modules"]) {
        text += two_digits(m["module"].get<int>()) + " " + m["action"].get<std::string>();
        if (m.contains("result"))
            text += " -> " + m["result"].get<std::string>();
        if (m.contains("step"))
            text += "@" + m["step"].get<std::string>();
        if (m.contains("offset"))
            text += "+" + std::to_string(m["offset"].get<long>());
        text += "; ";
    }
    return text;
}

// The drill itself, on the demo exchange (a full-size module included):
// back up, restore into a blank twin made from the store, back up again.
TEST(RestoreDrill, BlankTwinTakesTheWholeExchangeBack)
{
    CDrill drill({"--demo"});
    drill.start_target({"--from-run", drill.store() + "/lab", "--blank"});
    RunResult r = drill.restore({"--yes", "lab"});
    ASSERT_EQ(0, r.status) << r.out << r.err;

    // The report after the plan: each module written and verified, in order.
    std::string report;
    for (const TModuleRecord& m : drill.first().modules)
        report += "module " + two_digits(m.nModule) + ": written and verified (" +
                  std::to_string(m.nSize) + " bytes of run " + drill.first().sRun + ")\n";
    report += "lab: 5 written and verified, 0 skipped, 0 refused, 0 failed, 0 interrupted, 0 not "
              "started\n";
    size_t nPlanEnd = r.out.find("5 to write, 0 the same, 0 refused\n");
    ASSERT_NE(std::string::npos, nPlanEnd) << r.out;
    // The twin listens elsewhere than the exchange the run read: said.
    std::string after = r.out.substr(nPlanEnd + 34);
    std::string note = "note: run " + drill.first().sRun + " read lab at " +
                       drill.first().sAddress + "; the inventory now gives 127.0.0.1:";
    const std::string sCheck = ": make sure this is the exchange meant\n";
    ASSERT_EQ(0u, after.find(note)) << r.out;
    size_t nNoteEnd = after.find(sCheck);
    ASSERT_NE(std::string::npos, nNoteEnd) << r.out;
    EXPECT_NE(drill.first().sAddress,
              "127.0.0.1:" + after.substr(note.size(), nNoteEnd - note.size()));
    EXPECT_EQ(report, after.substr(nNoteEnd + sCheck.size())) << r.out;
    EXPECT_EQ("", r.err);

    // The twin holds the stored bytes; the audit trail says so, module by
    // module; the modules are marked for the next backup.
    std::string audit = read_text(drill.audit());
    std::set<int> marked;
    for (const auto& m : drill.marks())
        marked.insert(m.first);
    EXPECT_EQ((std::set<int>{1, 2, 5, 17, 63}), marked);
    for (const TModuleRecord& m : drill.first().modules) {
        std::vector<uint8_t> saved = read_file(drill.sim().savedPath(m.nModule));
        std::vector<uint8_t> stored =
            read_file(drill.exchange_dir() + "/" + drill.first().sRun + "/" + m.sFile);
        EXPECT_EQ(stored, saved) << m.nModule;
        std::string what = "exchange=lab address=127.0.0.1:" + std::to_string(drill.sim().port()) +
                           " module=" + std::to_string(m.nModule) + " run=" + drill.first().sRun +
                           " sha256=" + m.sSha256;
        // Before the write, then after it.
        size_t nBegin = audit.find("restore event=begin " + what +
                                   " size=" + std::to_string(m.nSize) + " user=");
        EXPECT_NE(std::string::npos, nBegin) << audit;
        size_t nEnd =
            audit.find("restore event=end " + what + " outcome=\"written and verified\" user=");
        EXPECT_NE(std::string::npos, nEnd) << audit;
        EXPECT_LT(nBegin, nEnd) << audit;
    }
    EXPECT_EQ(10, std::count(audit.begin(), audit.end(), '\n')) << audit;

    // Backed up again: every module as the first backup had it, read
    // afresh, and the marks are done with.
    r = drill.backup_target({"--changed-only"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    TManifest second = latest_manifest(drill.exchange_dir());
    ASSERT_NE(drill.first().sRun, second.sRun);
    ASSERT_EQ(drill.first().modules.size(), second.modules.size());
    for (const TModuleRecord& m : drill.first().modules) {
        EXPECT_EQ(m.sSha256, record(second, m.nModule).sSha256) << m.nModule;
        EXPECT_FALSE(record(second, m.nModule).fCarriedOver) << m.nModule;
    }
    EXPECT_TRUE(drill.marks().empty());
    check_store(drill.store());
}

struct TRestoreCase {
    const char* sName;
    bool fBlank;                      // the target's modules blank
    std::map<int, std::string> knobs; // of the target's modules
    std::string sExtra;               // a further module of the target
    std::vector<std::string> args;    // after --store, --inventory (the target's) and --json
    int nStatus;
    std::string sSummary; // json_summary of standard output
    std::set<int> written;
    std::string sErr;          // in standard error
    std::string sOptions = ""; // of the target's inventory line
};

std::ostream& operator<<(std::ostream& os, const TRestoreCase& c) { return os << c.sName; }

class RestoreCases : public ::testing::TestWithParam<TRestoreCase>
{
};

TEST_P(RestoreCases, ReportsEachModule)
{
    const TRestoreCase& c = GetParam();
    CDrill drill;
    drill.start_target(exchange_args(c.fBlank, c.knobs, c.sExtra), c.sOptions);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = drill.restore(args);
    EXPECT_EQ(c.nStatus, r.status) << r.out << r.err;
    EXPECT_EQ(c.sSummary, json_summary(r.out)) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.sErr)) << r.err;
    // Every write begun was one the plan made, and only the modules
    // verified or failed at read-back or compare hold what was written.
    EXPECT_EQ(c.written, writes_begun(drill.sim())) << drill.sim().log();
    EXPECT_TRUE(drill.target().wait_quiet(0, 10));
}

// clang-format off
const TRestoreCase sRestoreCases[] = {
    {"IntoBlankModules", true, {}, "", {"--yes", "lab"}, 0,
     "01 write -> written and verified; 02 write -> written and verified; 05 write -> written and verified; 17 write -> written and verified; ", {1, 2, 5, 17}, ""},
    {"ChosenModules", true, {}, "", {"--yes", "lab", "17", "2"}, 0,
     "02 write -> written and verified; 17 write -> written and verified; ", {2, 17}, ""},
    {"ChosenOutsideModulesRefused", true, {}, "", {"--yes", "lab", "5", "2"}, 12,
     "02 write -> written and verified; 05 refuse: outside the inventory's modules -> refused; ", {2}, "", "modules=1-2"},
    {"ModulesLimitsTheWhole", true, {}, "", {"--yes", "lab"}, 0,
     "01 write -> written and verified; 02 write -> written and verified; ", {1, 2}, "", "modules=1-2"},
    {"TypeDiffersRefused", true, {{5, "type=4"}}, "", {"--yes", "lab"}, 12,
     "01 write -> written and verified; 02 write -> written and verified; 05 refuse: type differs -> refused; 17 write -> written and verified; ", {1, 2, 17}, ""},
    {"TypeDiffersEvenWithAll", false, {{5, "type=4"}}, "", {"--yes", "--all", "lab", "5"}, 12,
     "05 refuse: type differs -> refused; ", {}, ""},
    {"NotListedRefused", true, {{17, "omit"}}, "", {"--yes", "lab"}, 12,
     "01 write -> written and verified; 02 write -> written and verified; 05 write -> written and verified; 17 refuse: not in the live listing -> refused; ", {1, 2, 5}, ""},
    {"UnknownToTheStoreRefused", true, {}, "num=9,type=2", {"--yes", "lab"}, 12,
     "01 write -> written and verified; 02 write -> written and verified; 05 write -> written and verified; 09 refuse: no good image stored -> refused; 17 write -> written and verified; ", {1, 2, 5, 17}, ""},
    {"AlteredStopsTheRestore", true, {{2, "alter-written=31"}}, "", {"--yes", "lab"}, 13,
     "01 write -> written and verified; 02 write -> failed@compare+31; 05 write -> not started; 17 write -> not started; ", {1, 2}, ""},
    {"AlteredWithKeepGoing", true, {{2, "alter-written=31"}}, "", {"--yes", "--keep-going", "lab"}, 13,
     "01 write -> written and verified; 02 write -> failed@compare+31; 05 write -> written and verified; 17 write -> written and verified; ", {1, 2, 5, 17}, ""},
    {"WriteAbortedStops", true, {{1, "abort=2"}}, "", {"--yes", "lab"}, 13,
     "01 write -> failed@write; 02 write -> not started; 05 write -> not started; 17 write -> not started; ", {1}, ""},
    {"SameIsSkipped", false, {}, "", {"--yes", "lab"}, 0,
     "01 same -> skipped; 02 same -> skipped; 05 same -> skipped; 17 same -> skipped; ", {}, ""},
    {"AllWritesTheSame", false, {}, "", {"--yes", "--all", "lab", "1", "5"}, 0,
     "01 write -> written and verified; 05 write -> written and verified; ", {1, 5}, ""},
    // Other bytes behind the same listing line (an exchange may keep its
    // time stamp across a write): read, found other, written.
    {"SameListingOtherBytesWritten", false, {{2, "size=4000"}}, "", {"--yes", "lab", "2"}, 0,
     "02 write -> written and verified; ", {2}, ""},
    {"TrustListingSkipsUnread", false, {{2, "size=4000"}}, "", {"--yes", "--trust-listing", "lab", "2"}, 0,
     "02 same -> skipped; ", {}, ""},
    {"CompareOrTrustListing", false, {}, "", {"--yes", "--compare", "--trust-listing", "lab"}, 2,
     "not JSON: ", {}, "tarvexctl: --compare reads every live image, --trust-listing none: give one of them\n"},
    {"CompareTrustsBytes", false, {{2, "size=4000"}}, "", {"--yes", "--compare", "lab"}, 0,
     "01 same -> skipped; 02 write -> written and verified; 05 same -> skipped; 17 same -> skipped; ", {2}, ""},
    {"CompareOfAnInvalidLiveImageWrites", false, {{17, "corrupt-sum"}}, "", {"--yes", "--compare", "lab", "17"}, 13,
     "17 write -> failed@read-back; ", {17}, ""},
    {"PlanWritesNothing", true, {{5, "type=4"}}, "", {"--plan", "lab"}, 12,
     "01 write; 02 write; 05 refuse: type differs; 17 write; ", {}, ""},
    {"NoConfirmationNoWrite", true, {}, "", {"lab"}, 2,
     "not JSON: ", {}, "tarvexctl: refusing to write the modules of lab unconfirmed: standard input is not a terminal; pass --yes to confirm\n"},
    {"UnknownRun", true, {}, "", {"--yes", "--run", "20200101T000000Z", "lab"}, 11,
     "not JSON: ", {}, "tarvexctl: no run 20200101T000000Z of lab in "},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ctl, RestoreCases, ::testing::ValuesIn(sRestoreCases),
                         [](const auto& info) { return std::string(info.param.sName); });

// --plan asks for the listing and nothing else.
TEST(RestoreDrill, PlanSendsNothingButTheListing)
{
    CDrill drill;
    drill.start_target(exchange_args(true));
    RunResult r = drill.restore({"--plan", "lab"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(sim_log({{pkt(hex_list_request())}}), drill.sim().log());
    EXPECT_NE(std::string::npos, r.out.find("4 to write, 0 the same, 0 refused\n")) << r.out;
    EXPECT_TRUE(drill.marks().empty());
}

// The plan says what decided "same": bytes read and compared, or (with
// --trust-listing) the listing line alone, said as such.
TEST(RestoreDrill, PlanSaysWhatWasCompared)
{
    CDrill drill;
    drill.start_target(exchange_args(false, {{2, "size=4000"}}));
    struct TCase {
        std::vector<std::string> args;
        std::string sModule1;
        std::string sModule2;
    };
    const TCase cases[] = {
        {{"--plan", "lab", "1", "2"}, "same (bytes equal)\n", "write (bytes differ)\n"},
        {{"--plan", "--trust-listing", "lab", "1", "2"},
         "same listing line (bytes not compared)\n",
         "same listing line (bytes not compared)\n"},
    };
    for (const TCase& c : cases) {
        RunResult r = drill.restore(c.args);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        for (const auto& line :
             {std::make_pair("\n01 ", c.sModule1), std::make_pair("\n02 ", c.sModule2)}) {
            size_t nAt = r.out.find(line.first);
            ASSERT_NE(std::string::npos, nAt) << r.out;
            std::string text = r.out.substr(nAt + 1, r.out.find('\n', nAt + 1) - nAt);
            EXPECT_EQ(line.second, text.substr(text.size() - line.second.size())) << text;
        }
    }
}

// tarvex lists every type code but five as "???": a module of code 9 is
// never written into one now of code 12, whatever the listing shows, while
// one of the same unnamed code is.
TEST(RestoreDrill, UnnamedTypeCodesCompared)
{
    CDrill drill({"--module", "num=3,type=9,time=2020-01-01T00:00:00,size=300", "--module",
                  "num=4,type=9,time=2020-01-01T00:00:00,size=400"});
    EXPECT_EQ(9, record(drill.first(), 3).nTypeCode);
    drill.start_target({"--blank", "--module", "num=3,type=12", "--module", "num=4,type=9"});
    RunResult r = drill.restore({"--yes", "lab"});
    EXPECT_EQ(12, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("module 03: refused: type differs (code 9, live 12)\n"
                                            "module 04: written and verified"))
        << r.out;
    EXPECT_EQ((std::set<int>{4}), writes_begun(drill.sim()));
}

// A stored image that fails its check stops the restore before a byte is
// sent to the exchange: not even the listing is asked for.
TEST(RestoreDrill, DamagedImageRefusedBeforeAnythingIsSent)
{
    CDrill drill;
    drill.start_target(exchange_args(true));
    const TModuleRecord& m = record(drill.first(), 5);
    std::string path = drill.exchange_dir() + "/" + drill.first().sRun + "/" + m.sFile;
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_GT(bytes.size(), 100u);
    bytes[100] ^= 0xFF;
    write_file(path, bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--yes", "lab"}, {"--plan", "lab"}}) {
        RunResult r = drill.restore(args);
        EXPECT_EQ(5, r.status) << r.out << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ("tarvexctl: module 05: stored image damaged: lab/" + drill.first().sRun + "/" +
                      m.sFile + ": " + verdict_text(inspect_image(bytes)) +
                      "\ntarvexctl: a damaged image is never written: nothing was sent to lab\n",
                  r.err);
    }
    EXPECT_EQ("", drill.sim().log());
    EXPECT_TRUE(drill.marks().empty());
}

// A newer run whose manifest cannot be read may hold a newer good image of
// any module: the restore does not fall back to older images without a
// word, but stops before a byte is sent, naming the run; --run takes the
// images of a run that can be read.
TEST(RestoreDrill, UnreadableNewerManifestRefusedBeforeAnythingIsSent)
{
    CDrill drill(exchange_args(false));
    RunResult second = drill.source().backup({});
    ASSERT_EQ(0, second.status) << second.out << second.err;
    std::string run2 = latest_manifest(drill.exchange_dir()).sRun;
    ASSERT_NE(run2, drill.first().sRun);
    std::string path = drill.exchange_dir() + "/" + run2 + "/manifest.json";
    ASSERT_EQ(0, unlink(path.c_str()));
    std::ofstream(path) << "{\"format\": 1,";
    TManifest unread;
    std::string sReason;
    ASSERT_FALSE(CStore(drill.store()).read_manifest("lab", run2, unread, sReason));
    drill.start_target(exchange_args(true));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--yes", "lab"}, {"--plan", "lab"}, {"--plan", "lab", "5"}}) {
        RunResult r = drill.restore(args);
        EXPECT_EQ(5, r.status) << r.out << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ("tarvexctl: stored run unreadable: " + sReason +
                      "\ntarvexctl: a newer good image may be in it: nothing was sent to lab "
                      "(--run RUN restores from one run)\n",
                  r.err);
    }
    EXPECT_EQ("", drill.sim().log());
    EXPECT_TRUE(drill.marks().empty());
    RunResult older = drill.restore({"--plan", "--run", drill.first().sRun, "lab"});
    EXPECT_EQ(0, older.status) << older.out << older.err;
    EXPECT_EQ("", older.err);
}

// Restores into a slow blank target and sends `signo` to tarvexctl once
// the write of module 2 has begun; module 2 stops answering a few packets
// into its write, so the signal finds that write under way however slowly
// the test gets to send it. Returns how tarvexctl ended.
// `meanwhile` runs while the restore is stuck in the write of module 2.
// With `fAtReadBack`, module 2 takes its whole write and never answers the
// read-back, and the signal comes once that read-back was asked for.
RunResult restore_and_signal(CDrill& drill, int signo,
                             const std::function<void(pid_t)>& meanwhile = nullptr,
                             bool fAtReadBack = false)
{
    // On real seconds: tarvex's 10 s of silence in the write of module 2
    // leave the test its time.
    RealTimers real;
    std::vector<std::string> args =
        exchange_args(true, {{2, fAtReadBack ? "silent-read" : "silent-after=3"}});
    args.insert(args.end(), {"--delay-ms", "20", "--delay-first-only"});
    drill.start_target(args);
    ProcessHandle ctl(drill.restore_argv({"--yes", "lab"}));
    EXPECT_TRUE(
        drill.sim().waitForLog(pkt(fAtReadBack ? hex_read_request(2, 0) : hex_write_start(2)), 60));
    if (meanwhile)
        meanwhile(ctl.pid());
    ctl.kill(signo);
    EXPECT_TRUE(ctl.wait(60));
    return ctl.result();
}

// SIGTERM during the write of the second module: the first is verified,
// the second interrupted, the rest not started, and tarvexctl ends by the
// signal once its tarvex has ended.
TEST(RestoreDrill, TerminatedMidRestoreSaysWhatWasWritten)
{
    CDrill drill;
    RunResult r = restore_and_signal(drill, SIGTERM);
    EXPECT_EQ(128 + SIGTERM, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("module 01: written and verified (241 bytes of run " +
                                            drill.first().sRun + ")\nmodule 02: interrupted at "))
        << r.out;
    EXPECT_NE(
        std::string::npos,
        r.out.find("module 05: not started\nmodule 17: not started\nlab: 1 written and "
                   "verified, 0 skipped, 0 refused, 0 failed, 1 interrupted, 2 not started\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.err.find("tarvexctl: interrupted by Terminated\n")) << r.err;
    EXPECT_TRUE(drill.target().wait_quiet(0, 10));
    EXPECT_EQ((std::set<int>{1, 2}), writes_begun(drill.sim()));
    // The audit trail has the module written and the one cut short.
    std::string audit = read_text(drill.audit());
    EXPECT_NE(std::string::npos, audit.find(" module=1 ")) << audit;
    EXPECT_NE(std::string::npos, audit.find(" module=2 ")) << audit;
    EXPECT_NE(std::string::npos, audit.find("outcome=\"interrupted at ")) << audit;
}

// The audit trail has each write before it begins, whatever ends the
// restore and wherever: a write killed outright is there as begun, with no
// end; one stopped by SIGTERM ends "interrupted".
TEST(RestoreDrill, AuditTrailHoldsEveryWriteBegun)
{
    struct TCase {
        const char* sPhase;
        int signo;
        bool fAtReadBack;
        std::string sEnd2; // the end record of module 2, "" for none
    };
    const TCase cases[] = {
        {"write", SIGKILL, false, ""},
        {"read-back", SIGKILL, true, ""},
        {"write", SIGTERM, false, "outcome=\"interrupted at write: "},
        {"read-back", SIGTERM, true, "outcome=\"interrupted at read-back: "},
    };
    for (const TCase& c : cases) {
        CDrill drill;
        RunResult r = restore_and_signal(drill, c.signo, nullptr, c.fAtReadBack);
        EXPECT_EQ(128 + c.signo, r.status) << r.out << r.err;
        std::vector<std::string> events;
        std::istringstream lines(read_text(drill.audit()));
        for (std::string line; std::getline(lines, line);) {
            std::string event = line.substr(0, line.find(" exchange="));
            std::string module = line.substr(line.find(" module="));
            events.push_back(event + module.substr(0, module.find(" run=")));
        }
        std::vector<std::string> expected = {"restore event=begin module=1",
                                             "restore event=end module=1",
                                             "restore event=begin module=2"};
        if (!c.sEnd2.empty())
            expected.push_back("restore event=end module=2");
        EXPECT_EQ(expected, events) << c.sPhase << " " << c.signo;
        if (!c.sEnd2.empty()) {
            EXPECT_NE(std::string::npos, read_text(drill.audit()).find(c.sEnd2))
                << read_text(drill.audit());
        }
        EXPECT_TRUE(drill.target().wait_quiet(0, 30));
    }
}

// No write without its record: where none can be kept the restore refuses
// to start, unless --no-audit.
TEST(RestoreDrill, NoAuditTrailNoWrite)
{
    CDrill drill;
    drill.start_target(exchange_args(true));
    ASSERT_EQ(0, mkdir(drill.audit().c_str(), 0700)); // not a file to append to
    RunResult r = drill.restore({"--yes", "lab"});
    EXPECT_EQ(7, r.status) << r.out << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tarvexctl: cannot open the audit file: " + drill.audit() +
                  ": Is a directory; nothing was written (--no-audit writes without a record)\n",
              r.err);
    EXPECT_EQ("", drill.sim().log());
    r = drill.restore({"--yes", "--no-audit", "lab"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ((std::set<int>{1, 2, 5, 17}), writes_begun(drill.sim()));
}

// A backup or a retire that meets the restore's lock says that a restore
// holds the exchange, and which process.
TEST(RestoreDrill, CommandsMeetingARestoreNameIt)
{
    CDrill drill;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    RunResult backup;
    RunResult retire;
    std::string by;
    RunResult r = restore_and_signal(drill, SIGTERM, [&](pid_t restorer) {
        by = "another restore holds it (pid " + std::to_string(restorer) + " on " + host + ")";
        backup = drill.backup_target();
        retire =
            run_program({tarvexctl_path(), "retire", "--store", drill.store(), "lab", "1"}, 60);
    });
    EXPECT_EQ(128 + SIGTERM, r.status) << r.out << r.err;
    EXPECT_EQ(backup.status, 10) << backup.out << backup.err;
    EXPECT_NE(backup.out.find("\nlab: skipped: " + by + "\n"), std::string::npos) << backup.out;
    EXPECT_EQ(retire.status, 10);
    EXPECT_EQ(retire.err, "tarvexctl: lab: nothing retired: " + by + "\n");
}

// A restore killed outright leaves its marks for the next backup: every
// module it was to write, including those it never reached.
TEST(RestoreDrill, KilledRestoreLeavesItsMarks)
{
    CDrill drill;
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path());
    RunResult r = restore_and_signal(drill, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, r.status) << r.out << r.err;
    std::set<int> marked;
    for (const auto& m : drill.marks())
        marked.insert(m.first);
    EXPECT_EQ((std::set<int>{1, 2, 5, 17}), marked);
    // Its tarvex ends by itself; the store holds nothing half-made.
    EXPECT_TRUE(drill.target().wait_quiet(0, 30));
    check_store(drill.store());

    // Its copy of the image it was writing is left in its scratch
    // directory, with this test's own directory beside it; the next
    // restore removes the first and leaves the second.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        left.push_back(entry.path().filename().string());
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left[0].find("tarvexctl-scratch.")) << left[0];
    EXPECT_TRUE(std::filesystem::exists(tmp.file(left[0]) + "/sent-module-02.bin"));
    const std::string sOther = tmp.file("tarvexctl-scratch.1.abcdef"); // pid 1 lives
    ASSERT_EQ(0, mkdir(sOther.c_str(), 0700));
    r = drill.restore({"--plan", "lab"});
    // Module 2 answers no longer: refused, not listed.
    EXPECT_EQ(12, r.status) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp.file(left[0])));
    EXPECT_TRUE(std::filesystem::exists(sOther));
}

// A run whose manifest cannot be read is named under the plan: what it
// holds is unknown, so "no good image stored" is not the whole truth.
TEST(RestoreDrill, UnreadableManifestNamedInThePlan)
{
    CDrill drill;
    drill.start_target(exchange_args(true));
    const std::string path = drill.exchange_dir() + "/" + drill.first().sRun + "/manifest.json";
    ASSERT_EQ(0, unlink(path.c_str()));
    std::ofstream(path) << "{\"format\": 1,";
    TManifest unread;
    std::string sReason;
    ASSERT_FALSE(CStore(drill.store()).read_manifest("lab", drill.first().sRun, unread, sReason));
    RunResult r = drill.restore({"--plan", "lab"});
    EXPECT_EQ(12, r.status) << r.out << r.err;
    const std::string sNote = "the manifest of run " + drill.first().sRun +
                              " cannot be read, so what it holds is unknown: " + sReason;
    EXPECT_NE(std::string::npos,
              r.out.find("0 to write, 0 the same, 4 refused\nnote: " + sNote + "\n"))
        << r.out;
    r = drill.restore({"--plan", "--json", "lab"});
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(nlohmann::json::array({sNote}), doc["notes"]) << r.out;
}

// An exchange that may keep a listing across a write: module 5 gets run
// 1's image back, and its listing then says what run 2 recorded. The next
// --changed-only backup reads it all the same, and the one after carries
// it over again.
TEST(RestoreDrill, ChangedOnlyReadsWhatARestoreWrote)
{
    auto source = [](const char* sTime, int nSize) {
        return std::vector<std::string>{"--module", "num=5,type=3,time=" + std::string(sTime) +
                                                        ",size=" + std::to_string(nSize)};
    };
    CDrill drill(source("2020-01-01T00:00:00", 3000));
    std::string sFirstRun = drill.first().sRun;
    drill.source().restart(0, source("2020-01-02T00:00:00", 4000));
    RunResult r = drill.source().backup({});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    TManifest second = latest_manifest(drill.exchange_dir());
    ASSERT_NE(record(second, 5).sSha256, record(drill.first(), 5).sSha256);

    // Configured after run 1, before run 2; a write stamps run 2's time.
    std::vector<std::string> target = source("2020-01-01T12:00:00", 4000);
    target.insert(target.end(), {"--write-time", "2020-01-02T00:00:00"});
    drill.start_target(target);
    r = drill.restore({"--yes", "--run", sFirstRun, "lab"});
    ASSERT_EQ(0, r.status) << r.out << r.err;

    r = drill.backup_target({"--changed-only"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    TManifest third = latest_manifest(drill.exchange_dir());
    EXPECT_EQ(record(second, 5).sConfigTime, record(third, 5).sConfigTime);
    EXPECT_FALSE(record(third, 5).fCarriedOver);
    EXPECT_EQ(record(drill.first(), 5).sSha256, record(third, 5).sSha256);
    EXPECT_TRUE(drill.marks().empty());

    r = drill.backup_target({"--changed-only"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    TManifest fourth = latest_manifest(drill.exchange_dir());
    EXPECT_TRUE(record(fourth, 5).fCarriedOver);
    EXPECT_EQ(record(drill.first(), 5).sSha256, record(fourth, 5).sSha256);
    check_store(drill.store());
}

// Every file and directory under `sDir` with its mode, size, time of last
// change and bytes: two listings are equal when nothing in it was written.
std::map<std::string, std::string> tree_listing(const std::string& sDir)
{
    std::map<std::string, std::string> listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sDir)) {
        struct stat info {
        };
        EXPECT_EQ(0, lstat(entry.path().c_str(), &info)) << entry.path();
        std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                           std::to_string(info.st_mtim.tv_sec) + "." +
                           std::to_string(info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode)) {
            std::vector<uint8_t> bytes = read_file(entry.path().string());
            text += " " + std::string(bytes.begin(), bytes.end());
        }
        listing[entry.path().string().substr(sDir.size())] = text;
    }
    return listing;
}

// How often the simulator saw a write of module `nModule` begin.
size_t writes_of(const SimProcess& sim, int nModule)
{
    std::string log = sim.log();
    std::string start = pkt(hex_write_start(nModule));
    size_t n = 0;
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
        ++n;
    return n;
}

const char sAskFour[] =
    "Type the exchange's name (lab) to write 4 modules of it, anything else to stop: ";

// The question takes no lock: the night's backup of the exchange runs
// while the operator reads the plan, and the restore then writes the
// images of the newest run, which holds the same ones.
TEST(RestoreDrill, BackupRunsWhileTheQuestionWaits)
{
    CDrill drill(exchange_args(false));
    drill.start_target(exchange_args(true));
    RunResult backup;
    bool fLocked = true;
    TerminalRun r = run_on_terminal_answering(drill.restore_argv({"lab"}), 120,
                                              {{sAskFour, "lab", [&] {
                                                    fLocked = exchange_locked(drill.exchange_dir());
                                                    backup = drill.source().backup({});
                                                }}});
    EXPECT_FALSE(fLocked);
    EXPECT_EQ(0, backup.status) << backup.out << backup.err;
    std::string sNewRun = latest_manifest(drill.exchange_dir()).sRun;
    EXPECT_NE(drill.first().sRun, sNewRun);
    EXPECT_EQ(0, r.status) << r.out << r.screen;
    EXPECT_EQ((std::set<int>{1, 2, 5, 17}), writes_begun(drill.sim()));
    EXPECT_NE(std::string::npos,
              r.out.find("module 01: written and verified (241 bytes of run " + sNewRun + ")\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.screen.find("the plan changed")) << r.screen;
}

// A plan that changed between the answer and the lock is shown again and
// asked for again, never carried out: here another process writes module 1
// while the question waits. Its listing line then gives the time of that
// write, or (a twin that stamps the image's own time) the stored line,
// and the plan left has nothing to write.
TEST(RestoreDrill, PlanChangedWhileAskingIsAskedAgain)
{
    const std::string sAskOne =
        "Type the exchange's name (lab) to write 1 module of it, anything else to stop: ";
    struct TCase {
        std::vector<std::string> twin; // kelmosim's options besides the modules
        std::vector<std::string> args;
        std::vector<TerminalAnswer> after; // the answers after the first
        std::string sChange;               // on the screen after the first answer
        std::string sEnd;                  // the last line on the screen
    };
    const TCase cases[] = {
        {{},
         {"lab"},
         {{sAskFour, "stop", nullptr}},
         "tarvexctl: module 01: live listing was KRT (code 1) version 1.00.00, configured "
         "absent, OK, is now KRT (code 1) version 1.00.00, configured 20",
         "tarvexctl: not confirmed; nothing was written"},
        {{"--write-time", "2009-03-14T15:26:53"},
         {"lab", "1"},
         {},
         "tarvexctl: module 01: action was write, is now same (bytes equal)",
         "tarvexctl: the plan as it stands now writes no module; nothing was written (--run RUN "
         "restores the images of one run)"},
    };
    for (const TCase& c : cases) {
        CDrill drill;
        std::vector<std::string> twin = exchange_args(true);
        twin.insert(twin.end(), c.twin.begin(), c.twin.end());
        drill.start_target(twin);
        const std::string sImage =
            drill.exchange_dir() + "/" + drill.first().sRun + "/" + record(drill.first(), 1).sFile;
        RunResult side;
        std::vector<TerminalAnswer> answers = {
            {c.args.size() == 1 ? sAskFour : sAskOne, "lab", [&] {
                 side =
                     run_program({tarvexctl_path(), "--tarvex", tarvex_path(), "restore", "--yes",
                                  "127.0.0.1:" + std::to_string(drill.sim().port()), "1", sImage},
                                 60);
             }}};
        answers.insert(answers.end(), c.after.begin(), c.after.end());
        TerminalRun r = run_on_terminal_answering(drill.restore_argv(c.args), 120, answers);
        ASSERT_EQ(0, side.status) << side.out << side.err;
        EXPECT_EQ(2, r.status) << r.out << r.screen;
        size_t nSaid = r.screen.find("tarvexctl: the plan changed while it waited for "
                                     "confirmation; nothing was written:\r\n");
        EXPECT_NE(std::string::npos, nSaid) << r.screen;
        EXPECT_NE(std::string::npos, r.screen.find(c.sChange, nSaid)) << r.screen;
        EXPECT_NE(std::string::npos, r.screen.find(c.sEnd + "\r\n", nSaid)) << r.screen;
        // The plan shown twice, the second with module 1's new listing line.
        auto line_at = [&](size_t nAt) {
            return r.out.substr(nAt, r.out.find('\n', nAt + 1) - nAt);
        };
        size_t nFirst = r.out.find("\n01  ");
        size_t nSecond = r.out.find("\n01  ", nFirst + 1);
        ASSERT_NE(std::string::npos, nSecond) << r.out;
        EXPECT_NE(std::string::npos, line_at(nFirst).find("  absent  ")) << r.out;
        EXPECT_EQ(std::string::npos, line_at(nSecond).find("  absent  ")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("\n01  ", nSecond + 1)) << r.out;
        // Only the other process's write reached the exchange.
        EXPECT_EQ((std::set<int>{1}), writes_begun(drill.sim()));
        EXPECT_EQ(1u, writes_of(drill.sim(), 1));
        EXPECT_TRUE(drill.marks().empty());
    }
}

// A question nobody answers ends after --confirm-timeout, nothing written.
TEST(RestoreDrill, UnansweredQuestionEnds)
{
    CDrill drill;
    drill.start_target(exchange_args(true));
    TerminalRun r =
        run_on_terminal_answering(drill.restore_argv({"--confirm-timeout", "1", "lab"}), 60, {});
    EXPECT_EQ(2, r.status) << r.out << r.screen;
    EXPECT_NE(std::string::npos,
              r.screen.find(std::string(sAskFour) +
                            "\r\ntarvexctl: no answer within 1 second (--confirm-timeout); "
                            "nothing was written\r\n"))
        << r.screen;
    EXPECT_EQ((std::set<int>{}), writes_begun(drill.sim()));
    EXPECT_TRUE(drill.marks().empty());
    EXPECT_FALSE(exchange_locked(drill.exchange_dir()));
}

// A rehearsal writes the twin and verifies it like a restore, while the
// exchange itself hears nothing and the store is left as it was: no lock
// taken (a backup may hold it), no record made.
TEST(RestoreDrill, RehearsalOnATwinLeavesExchangeAndStoreAlone)
{
    CDrill drill;
    drill.start_target(exchange_args(false)); // the exchange the inventory names
    SimProcess twin(exchange_args(true));
    ASSERT_TRUE(twin.started());
    const std::string sTwin = "127.0.0.1:" + std::to_string(twin.port());
    // Never a "rehearsal" on the exchange itself, however its address is put.
    RunResult own =
        drill.restore({"--yes", "--to", "localhost:" + std::to_string(drill.sim().port()), "lab"});
    EXPECT_EQ(2, own.status) << own.out << own.err;
    EXPECT_EQ("tarvexctl: --to localhost:" + std::to_string(drill.sim().port()) +
                  " is the address of lab itself (line 2 of " + drill.target().inventory() +
                  "): a rehearsal is for a twin; nothing was written\n",
              own.err);
    const std::string sLockFile = drill.exchange_dir() + "/.lock";
    unlink(sLockFile.c_str());
    std::map<std::string, std::string> before = tree_listing(drill.store());
    RunResult r = drill.restore({"--yes", "--to", sTwin, "lab"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("rehearsal plan of lab on the twin " + sTwin +
                             " from the newest good images:\n"))
        << r.out;
    EXPECT_EQ((std::set<int>{1, 2, 5, 17}), writes_begun(twin));
    EXPECT_EQ("", drill.sim().log());
    EXPECT_EQ(before, tree_listing(drill.store()));
    EXPECT_FALSE(std::filesystem::exists(sLockFile));
    std::string audit = read_text(drill.audit());
    EXPECT_NE(std::string::npos, audit.find(" address=" + sTwin + " target=twin module=1 "))
        << audit;

    // Again, while a backup holds the exchange.
    CExchangeLock held("backup");
    std::string sError;
    ASSERT_EQ(ELockResult::Taken, held.acquire(CStore(drill.store()), "lab", 0, sError)) << sError;
    r = drill.restore({"--yes", "--to", sTwin, "lab"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("lab: 4 written and verified, 0 skipped,")) << r.out;
}

// A copy of the store that nobody may write: the plan and a rehearsal work
// from it and leave it as it was; a restore of the exchange itself, which
// must hold the exchange and record its writes there, says why it cannot.
TEST(RestoreDrill, ReadOnlyStorePlansAndRehearses)
{
    CDrill drill;
    drill.start_target(exchange_args(true));
    TempDir copy;
    const std::string sCopy = copy.file("store");
    std::filesystem::copy(drill.store(), sCopy,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
    std::vector<std::string> paths = {sCopy};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sCopy))
        if (!entry.is_symlink())
            paths.push_back(entry.path().string());
    for (const std::string& path : paths)
        std::filesystem::permissions(path,
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
    std::map<std::string, std::string> before = tree_listing(sCopy);

    RunResult plan = run_program(drill.restore_argv({"--plan", "lab"}, sCopy), 150);
    EXPECT_EQ(0, plan.status) << plan.out << plan.err;
    EXPECT_NE(std::string::npos, plan.out.find("4 to write, 0 the same, 0 refused\n")) << plan.out;
    SimProcess twin(exchange_args(true));
    ASSERT_TRUE(twin.started());
    RunResult rehearsal = run_program(
        drill.restore_argv({"--yes", "--to", "127.0.0.1:" + std::to_string(twin.port()), "lab"},
                           sCopy),
        150);
    EXPECT_EQ(0, rehearsal.status) << rehearsal.out << rehearsal.err;
    EXPECT_EQ((std::set<int>{1, 2, 5, 17}), writes_begun(twin));
    // Root writes whatever the modes say: it gets a read-only mount of the
    // copy where the system lets it make one (else only the listing tells).
    std::vector<std::string> argv = drill.restore_argv({"--yes", "lab"}, sCopy);
    if (access(sCopy.c_str(), W_OK) == 0)
        argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" "
                                   "|| { echo no read-only mount; exit 99; }; exec \"$@\"",
                                   sCopy});
    RunResult r = run_program(argv, 150);
    if (r.out != "no read-only mount\n") {
        EXPECT_EQ(7, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(": the store cannot be written, and a restore "
                                                "holds the exchange there and records which "
                                                "modules it writes; nothing was written"))
            << r.err;
        EXPECT_EQ((std::set<int>{}), writes_begun(drill.sim()));
    }
    EXPECT_EQ(before, tree_listing(sCopy));
    for (const std::string& path : paths)
        std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
}

// On a terminal the operator types the exchange's name; anything else
// writes nothing.
TEST(RestoreDrill, TerminalConfirmationIsTheExchangeName)
{
    struct TAnswer {
        const char* sTyped;
        int nStatus;
        std::set<int> written;
    };
    for (const TAnswer& a : {TAnswer{"lab", 0, {1, 2, 5, 17}}, TAnswer{"yes", 2, {}}}) {
        CDrill drill;
        drill.start_target(exchange_args(true));
        const char sPrompt[] = "Type the exchange's name (lab) to write 4 modules of it, anything "
                               "else to stop: ";
        TerminalRun r = run_on_terminal(drill.restore_argv({"lab"}), 120, true, sPrompt, a.sTyped);
        EXPECT_EQ(a.nStatus, r.status) << r.out << r.screen;
        EXPECT_NE(std::string::npos, r.screen.find(sPrompt)) << r.screen;
        EXPECT_EQ(a.written, writes_begun(drill.sim())) << a.sTyped;
        if (a.nStatus != 0) {
            EXPECT_NE(std::string::npos,
                      r.screen.find("tarvexctl: not confirmed; nothing was written"))
                << r.screen;
        }
    }
}

} // namespace
