// tarvexctl as an operator runs it: a real program running the real tarvex
// against the simulated exchange. Each test compares the whole standard
// output and error, the exit status, and what the simulator received.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// Drives tarvexctl from outside and checks what an operator and the exchange would each see of a
// run. Most tests start a SimProcess, build the program's arguments from its port, run tarvexctl
// to its end, and compare the result with text built from the same address. Where the simulator's
// log is compared whole, it is read after the simulator has stopped, against packets listed
// connection by connection. Tests that must act during a run hold a ProcessHandle instead and poll
// /proc and the log until the moment they need. Parameterized suites carry the cases that differ
// only in arguments and expected text.
typedef std::vector<uint8_t> Bytes;

// In seconds. It ends a run or a wait that hangs and is no expected duration: a test that cares
// how quickly something happens compares with a tighter bound of its own.
const double nRunLimit = 90;

// The --tarvex option goes in front of the test's own arguments. The case NoTarvex passes a second
// --tarvex later on the line and expects the error to name that later path, so this order matters
// to it.
std::vector<std::string> ctl_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {TARVEXCTL_PATH, "--tarvex", tarvex_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult run_ctl(const std::vector<std::string>& args)
{
    return run_program(ctl_argv(args), nRunLimit);
}

// The port is known only once the simulator object exists, so arguments and expected messages that
// name the exchange are put together at run time.
std::string target(const SimProcess& sim) { return "127.0.0.1:" + std::to_string(sim.port()); }

// `text` with every "@" replaced by `value`.
std::string expand_at(std::string text, const std::string& value)
{
    for (size_t at = text.find('@'); at != std::string::npos;
         at = text.find('@', at + value.size()))
        text.replace(at, 1, value);
    return text;
}

// Returns void because ASSERT_EQ needs that. A failure leaves only this helper; the calling test
// records it and goes on.
void write_private(const std::string& path, const std::string& text, mode_t mode)
{
    // The mode is set by a separate chmod, which the umask does not touch, so the file has exactly
    // the bits asked for. One caller wants 0600, another wants 0644 to provoke a refusal.
    write_file(path, Bytes(text.begin(), text.end()));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// --- list -------------------------------------------------------------------

// One listing of a simulated exchange. "@" in tarvexctl's arguments and in
// the expected error stands for the exchange's address.
struct ListCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique within the suite and hold only letters, digits and underscores.
    const char* sName;
    std::vector<std::string> sim;
    const char* sPassword; // TARVEX_PASSWORD of the run, or nullptr for none
    std::vector<std::string> args;
    // The tests in this program expect these statuses: 0 for success, 1 for images that differ, 2
    // for bad usage or a write not confirmed, 3 when the exchange or module gives no usable
    // answer, 4 for a failed write, 5 for an unreadable or invalid image, 6 for a verification
    // mismatch, 7 when tarvex cannot be started.
    int nStatus;
    std::string sOut;
    std::string sErr;
    enum { Out_Text, Out_Json } out;                // how sOut is compared
    // Log_ListingAlone asks for exactly one connection carrying exactly one listing request. The
    // other value leaves the log unread.
    enum { Log_NotCompared, Log_ListingAlone } log; // what the simulator received
    bool fRealTimers = false;                       // tarvex on real seconds (RealTimers)
};

// Lets GoogleTest print a failing parameter by its name instead of dumping the bytes of the
// structure.
std::ostream& operator<<(std::ostream& os, const ListCase& c) { return os << c.sName; }

class List : public ::testing::TestWithParam<ListCase>
{
};

TEST_P(List, StatusAndWholeOutput)
{
    const ListCase& c = GetParam();
    // Held by pointer because it is wanted in some cases only and yet has to last until the test
    // ends; a local inside the if would be gone before the programs start. The same holds for the
    // password below.
    std::unique_ptr<RealTimers> real;
    if (c.fRealTimers)
        real = std::make_unique<RealTimers>();
    SimProcess sim(c.sim);
    ASSERT_TRUE(sim.started());
    std::unique_ptr<ScopedEnv> password;
    if (c.sPassword != nullptr)
        password.reset(new ScopedEnv("TARVEX_PASSWORD", c.sPassword));
    std::vector<std::string> args;
    // Expanded here and not in the table of cases, since the simulator's port does not exist when
    // the table is built.
    for (const std::string& a : c.args)
        args.push_back(expand_at(a, target(sim)));
    RunResult r = run_ctl(args);
    EXPECT_EQ(c.nStatus, r.status);
    EXPECT_EQ(expand_at(c.sErr, target(sim)), r.err);
    // Compared as parsed values, so spacing and the order of keys within an object do not count,
    // while the order of modules in the array does. Output that is not JSON makes parse throw,
    // which fails the test.
    if (c.out == ListCase::Out_Json)
        EXPECT_EQ(nlohmann::json::parse(c.sOut), nlohmann::json::parse(r.out)) << r.out;
    else
        EXPECT_EQ(c.sOut, r.out);
    // The simulator is stopped before its log is read, so that a late packet or a second
    // connection cannot slip in after the comparison.
    if (c.log == ListCase::Log_ListingAlone) {
        ASSERT_TRUE(sim.stop());
        EXPECT_EQ(sim_log({{pkt(hex_list_request())}}), sim.log());
    }
}

const std::string sDemoJson = R"([
  {"module": 1, "type": "KRT", "version": "1.02.03", "status": "OK", "configured": "2009-03-14T15:26:53"},
  {"module": 2, "type": "RQ-1", "version": "2.04.17", "status": "OK", "configured": "2023-11-02T08:05:09"},
  {"module": 5, "type": "RQ-2", "version": "3.15.00", "status": "OK", "configured": "2024-06-30T23:59:58"},
  {"module": 17, "type": "DGLN", "version": "1.00.00", "status": "IGN", "configured": "2019-01-01T00:00:00"},
  {"module": 63, "type": "T906", "version": "6.55.35", "status": "OK", "configured": null}
])";
// In the simulator's notation, the counterpart of sRow5. The version is a decimal number read in
// pairs from the right: 10203 gives 1, 02 and 03, shown as 1.02.03. Type 2 is shown as RQ-1.
// Change both strings together.
const std::string sModule5 = "num=5,type=2,version=10203,time=2009-03-14T15:26:53";
const std::string sHeading = "MODULE  TYPE  VERSION  STATUS  CONFIGURED\n";
const std::string sRow5 = "5       RQ-1  1.02.03  OK      2009-03-14T15:26:53\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ctl, List, ::testing::Values(
    ListCase{"JsonOfTheDemoExchangeWhole", {"--demo"}, nullptr, {"list", "--json", "@"}, 0, sDemoJson, "", ListCase::Out_Json, ListCase::Log_ListingAlone},
    ListCase{"TableForAPerson", {"--module", sModule5, "--module", "num=200,type=9,status=1"}, nullptr, {"list", "@"}, 0, sHeading + sRow5 + "200     ???   1.00.00  IGN     absent\n", "", ListCase::Out_Text, ListCase::Log_NotCompared},
    ListCase{"NoReplyEndsAfterTheTimeout", {"--module", "num=5,silent"}, nullptr, {"--timeout", "1", "list", "@"}, 3, "", "tarvexctl: no module of @ answered the listing within 1 s\n", ListCase::Out_Text, ListCase::Log_NotCompared},
    // The limit counts to the first reply and from each reply, and a reply
    // leaves tarvex its 5-second quiet period, longer than this limit: on
    // real seconds.
    ListCase{"TimeoutShorterThanTheQuietPeriod", {"--module", sModule5}, nullptr, {"--timeout", "1", "list", "@"}, 0, sHeading + sRow5, "", ListCase::Out_Text, ListCase::Log_NotCompared, true},
    ListCase{"RefusedPassword", {"--demo", "--password", "111111"}, "222222", {"list", "@"}, 3, "", "tarvexctl: @ refused the password\n", ListCase::Out_Text, ListCase::Log_NotCompared}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

// A port that takes connections and never answers: bound and listening,
// never accepting (the system completes the connection).
class CSilentListener
{
  public:
    // A constructor cannot return a failure, so every step hangs on the one before and the port is
    // set only when all have succeeded. A port of 0 therefore tells the test that the listener is
    // not usable.
    CSilentListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname then
        // reads back which. A fixed number could collide with another program on the machine.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            listen(m_fd, 4) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_nPort = ntohs(addr.sin_port);
    }
    ~CSilentListener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int port() const { return m_nPort; }

  private:
    // Owned by this object and closed by its destructor; -1 means that no socket was made. Do not
    // copy the object: both copies would close the same descriptor.
    int m_fd = -1;
    int m_nPort = 0;
};

// On a terminal the listing's quiet period is no blank screen: the wait is
// shown, counting seconds, and erased before the table; in a pipe standard
// error stays empty (the cases above).
TEST(List, OnATerminalShowsTheListingUnderWay)
{
    RealTimers real; // the quiet period of 5 s that the line announces
    SimProcess sim({"--module", sModule5});
    ASSERT_TRUE(sim.started());
    TerminalRun r = run_on_terminal(ctl_argv({"list", target(sim)}), nRunLimit);
    EXPECT_EQ(0, r.status) << r.screen;
    // The table is looked for in r.out and the waiting line in r.screen, so progress text that
    // leaked into the table would fail this comparison.
    EXPECT_EQ(sHeading + sRow5, r.out);
    // Carriage return and "erase to end of line" come first, so each redraw replaces the previous
    // line instead of adding one. The count has to be seen at 0s, which means the line appears at
    // once and not after the first second.
    const std::string sShown =
        "\r\033[Klisting " + target(sim) + " - 0s (a listing ends 5 s after the last reply)";
    EXPECT_NE(r.screen.find(sShown), std::string::npos) << r.screen;
    // The seconds count on (the quiet period alone is 5 s); the line is gone
    // at the end.
    EXPECT_TRUE(std::regex_search(r.screen, std::regex(" [1-9]s \\(a listing ends"))) << r.screen;
    // Keeps the subtraction on the next line from wrapping round for a shorter screen. Four is the
    // length of the erase sequence: carriage return, escape, "[" and "K".
    ASSERT_GE(r.screen.size(), 4u);
    EXPECT_EQ(r.screen.substr(r.screen.size() - 4), "\r\033[K") << r.screen;
}

// A refused connection is said at once with the system's reason, well
// before the limit (15 s) and before tarvex's own attempts would end (25 s);
// a connection that stands without a reply is not "no connection", and ends
// at its limit of 1 s, well before the 15 s of the default. The bounds
// leave a loaded machine its time to start the programs.
TEST(List, ConnectionFailuresSayWhichAndARefusalComesAtOnce)
{
    RealTimers real;
    // Both this holder and the listener below live until the end of the test, because each case
    // counts on its port behaving the same way for the whole run.
    PortHold held;
    ASSERT_TRUE(held.held());
    CSilentListener silent;
    ASSERT_GT(silent.port(), 0);
    const std::string refused = "127.0.0.1:" + std::to_string(held.port());
    const std::string mute = "127.0.0.1:" + std::to_string(silent.port());
    struct TCase {
        std::vector<std::string> args;
        std::string err;
        // An exclusive upper bound on the run's duration in seconds. With 10, a run that waited
        // out the default limit of 15 s fails even if its message is right.
        double nMaxSeconds;
    };
    const TCase cases[] = {
        {{"list", refused},
         "tarvexctl: no connection to " + refused + ": Connection refused\n",
         10},
        {{"--timeout", "1", "list", mute},
         "tarvexctl: connected to " + mute + " but no reply within 1 s\n",
         10},
    };
    for (const TCase& c : cases) {
        // The address is the last argument in both cases, so a failure inside the loop says which
        // case it belongs to.
        SCOPED_TRACE(c.args.back());
        RunResult r = run_ctl(c.args);
        EXPECT_EQ(3, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_LT(r.seconds, c.nMaxSeconds);
    }
}

// --- restore ----------------------------------------------------------------

// Packets of a restore of `image` into module 17 with a read-back: the
// listing, the write in blocks of 150 bytes, the read in blocks of 185.
std::vector<std::vector<std::string>> restore_log(const Bytes& image, bool fReadBack)
{
    // The list of blocks depends on the image's length alone. For 700 bytes the offsets are 0,
    // 150, 300, 450 and 600, the last block holding 100 bytes; with the start and end packets that
    // makes 7. For 241 bytes there are two blocks, of 150 and 91 bytes.
    std::vector<std::string> write = {pkt(hex_write_start(17))};
    uint32_t offset = 0;
    for (; offset < image.size(); offset += 150)
        write.push_back(pkt(hex_write_block(
            17, image, offset,
            std::min<uint32_t>(150, static_cast<uint32_t>(image.size()) - offset))));
    write.push_back(pkt(hex_write_end(17, static_cast<uint32_t>(image.size()))));
    // Each inner vector is one connection, in the order they are made: the listing has its own,
    // then the write, then the read-back if there is one. Packets moved from one inner vector to
    // another would describe a different run.
    std::vector<std::vector<std::string>> log = {{pkt(hex_list_request())}, write};
    if (fReadBack) {
        std::vector<std::string> read;
        for (offset = 0; offset < image.size(); offset += 185)
            read.push_back(pkt(hex_read_request(17, offset)));
        // One more request is expected at the offset equal to the image's size, after the loop has
        // covered the contents. For 700 bytes the requests are at 0, 185, 370, 555 and then 700.
        // As the loop stops below the size, this offset does not appear twice even when the size
        // is a multiple of 185.
        read.push_back(pkt(hex_read_request(17, static_cast<uint32_t>(image.size()))));
        log.push_back(read);
    }
    return log;
}

// The program's own word "verified" is not enough here: the log must show that a read-back really
// took place, and the bytes the simulator saved must equal the image.
TEST(Restore, WritesAndVerifies)
{
    TempDir dir;
    const Bytes image = make_image(700, Image_LengthIsSize, 9);
    write_file(dir.file("backup.bin"), image);
    SimProcess sim({"--module", "num=17,size=300"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", "--yes", target(sim), "17", dir.file("backup.bin")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("verified: module 17 of " + target(sim) + " holds the 700 bytes of " +
                  dir.file("backup.bin") + "\n",
              r.out);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log(restore_log(image, true)), sim.log());
    EXPECT_EQ(image, read_file(sim.savedPath(17)));
}

TEST(Restore, NoVerifySkipsTheReadBack)
{
    TempDir dir;
    // Not a multiple of 150, so the log also shows a short last block, 91 bytes at offset 150.
    const Bytes image = make_image(241, Image_LengthIsSize, 3);
    write_file(dir.file("b.bin"), image);
    SimProcess sim({"--module", "num=17"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", "-y", "--no-verify", target(sim), "17", dir.file("b.bin")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("written: module 17 of " + target(sim) + " took the 241 bytes of " +
                  dir.file("b.bin") + " (not verified)\n",
              r.out);
    ASSERT_TRUE(sim.stop());
    // With false the expected log has two connections. A read-back made in spite of --no-verify
    // would appear as a third and fail the comparison.
    EXPECT_EQ(sim_log(restore_log(image, false)), sim.log());
}

TEST(Restore, ModuleThatChangesWhatItStoresIsAMismatch)
{
    TempDir dir;
    const Bytes image = make_image(700, Image_LengthIsSize, 9);
    write_file(dir.file("backup.bin"), image);
    // The module stamps byte 31 (and so its control sum, bytes 39 and 40).
    SimProcess sim({"--module", "num=17,alter-written=31"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", "--yes", target(sim), "17", dir.file("backup.bin")});
    // The mismatch has a status of its own, apart from a failed write. The message follows from
    // the altered bytes: offsets 31, 39 and 40 differ, which makes three, and the first is 0x1F.
    // "700 of 700" says the read-back was complete, so contents differ and not length.
    EXPECT_EQ(6, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tarvexctl: verification failed: module 17 holds other bytes than " +
                  dir.file("backup.bin") +
                  " from offset 0x00001F (31) on (3 bytes differ; read back 700 of 700)\n",
              r.err);
}

struct RefusedImage {
    const char* sName;
    // Used only when nKind is 0. Where make_image gets two numbers, the first is the size field
    // and the second the real length of the file: make_image(241, 200) claims 241 bytes in a file
    // of 200, hence the "41 bytes beyond the file's end" in the expected message.
    Bytes bytes;      // the file's bytes
    // For kind 1 the test creates nothing, so the path it passes does not exist.
    int nKind;        // 0: a file of `bytes`, 1: missing, 2: a directory
    std::string sWhy; // after "tarvexctl: FILE: "
};

std::ostream& operator<<(std::ostream& os, const RefusedImage& c) { return os << c.sName; }

class RestoreRefuses : public ::testing::TestWithParam<RefusedImage>
{
};

// Takes its own copy, so the caller's image stays as it was; the offset is not checked and must
// lie inside it. CorruptSum uses it to zero byte 39, the low half of the stored control sum. That
// case works only while make_image(241) has another value there.
Bytes with_byte(Bytes b, size_t offset, uint8_t value)
{
    b[offset] = value;
    return b;
}

TEST_P(RestoreRefuses, AnInvalidImageWithNothingSent)
{
    const RefusedImage& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("image.bin");
    if (c.nKind == 0) {
        write_file(path, c.bytes);
    } else if (c.nKind == 2) {
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    }
    // The exchange is running and has module 17, and --yes is given, so the image is the only
    // thing left that can stop the restore.
    SimProcess sim({"--module", "num=17"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", "--yes", target(sim), "17", path});
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tarvexctl: " + path + ": " + c.sWhy + "; nothing was sent\n", r.err);
    ASSERT_TRUE(sim.stop());
    // An empty log means not even a listing was requested: the image has to be judged before the
    // exchange is contacted.
    EXPECT_EQ("", sim.log());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ctl, RestoreRefuses, ::testing::Values(
    RefusedImage{"Missing", {}, 1, "No such file or directory"},
    RefusedImage{"Directory", {}, 2, "is a directory"},
    RefusedImage{"Empty", {}, 0, "not a valid image: empty file"},
    RefusedImage{"ThreeBytes", {1, 2, 3}, 0, "not a valid image: file is 3 bytes, shorter than the 41-byte header"},
    RefusedImage{"SizeAllOnes", make_image(0xFFFFFFFFu, 300), 0,
                 "not a valid image: format version 0 where 12 is required; size field 4294967295 "
                 "(0xFFFFFFFF) outside 41..524288; table count 0 outside 1..5"},
    RefusedImage{"Truncated", make_image(241, 200), 0,
                 "not a valid image: size field 41 bytes beyond the file's end (size 241, file 200 bytes)"},
    RefusedImage{"CorruptSum", with_byte(make_image(241), 39, 0), 0, "not a valid image: control sum stored 0x"
                 + [] { char t[64]; Bytes b = make_image(241); std::snprintf(t, sizeof t, "%02X00, computed 0x%02X%02X", b[40], b[40], b[39]); return std::string(t); }()}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

TEST(Restore, WithoutATerminalNeedsYes)
{
    TempDir dir;
    write_file(dir.file("b.bin"), make_image(241));
    SimProcess sim({"--module", "num=17"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", target(sim), "17", dir.file("b.bin")});
    // The same status as for bad usage: confirmation can be supplied on the command line, and the
    // message says how.
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tarvexctl: refusing to write module 17 unconfirmed: standard input is not a "
              "terminal; pass --yes to confirm\n",
              r.err);
    ASSERT_TRUE(sim.stop());
    // The refusal comes before any connection. On a terminal the listing is made first, because
    // the question quotes the module's type and version.
    EXPECT_EQ("", sim.log());
}

TEST(Restore, ModuleMissingFromTheListingIsNotWritten)
{
    TempDir dir;
    write_file(dir.file("b.bin"), make_image(241));
    SimProcess sim({"--module", "num=5"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", "--yes", target(sim), "17", dir.file("b.bin")});
    // Here --yes is given and the image is valid, so this shows that confirmation does not replace
    // the check that the module answered. The log has to end with the listing.
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("tarvexctl: module 17 did not answer the listing of " + target(sim) +
                  "; nothing was written\n",
              r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({{pkt(hex_list_request())}}), sim.log());
}

// The children of `pid`, from the kernel's list; none once it has gone.
std::vector<pid_t> children_of(pid_t pid)
{
    // The kernel keeps this list per thread, and the path names the main thread, whose id equals
    // the process id. A child started from another thread of the process would not be listed here.
    std::istringstream in(
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> pids;
    // Reading stops at the first extraction that fails, so empty text gives an empty vector.
    for (pid_t child; in >> child;)
        pids.push_back(child);
    return pids;
}

// Empty once the process has gone, also when it goes while being read.
std::string command_line(pid_t pid)
{
    std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel ends every argument with a NUL byte. As spaces they leave a space after each
    // argument, the last included: "tarvex", "-w", "17" becomes "tarvex -w 17 ". The callers rely
    // on this when they search for " -w " or for the program's path followed by a space.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

TEST(Restore, PasswordReachesTheServerAndNoCommandLine)
{
    TempDir dir;
    // The line ends in a newline that must not become part of the password: the log is later
    // searched for the six digits directly followed by the end of the line. Mode 0600 is needed
    // because a file readable by others is refused.
    write_private(dir.file("pw"), "246810\n", 0600);
    // 20000 bytes make 134 write blocks and 110 read requests. That many delayed answers keep each
    // transfer going far longer than the 2 ms between two looks at the process list.
    write_file(dir.file("b.bin"), make_image(20000, Image_LengthIsSize, 4));
    // Slow answers: each transfer lasts long enough to be seen.
    SimProcess sim({"--module", "num=17", "--password", "246810", "--delay-ms", "3",
                    "--faults-every-connection"});
    ASSERT_TRUE(sim.started());
    // Started without waiting for its end, because the command lines can be read only while the
    // processes run.
    ProcessHandle ctl(ctl_argv({"--password-file", dir.file("pw"), "restore", "--yes", target(sim),
                                "17", dir.file("b.bin")}));
    ASSERT_TRUE(ctl.started());
    // Each child's command line as last seen: right after the spawn it is
    // still tarvexctl's own.
    std::map<pid_t, std::string> seen;
    // The map is sorted by process id, which need not follow the order of starting, so that order
    // is kept separately. The checks on lines[0] to lines[2] depend on it.
    std::vector<pid_t> order; // first seen first
    const double nDeadline = now_seconds() + nRunLimit;
    while (ctl.running() && now_seconds() < nDeadline) {
        for (pid_t child : children_of(ctl.pid())) {
            std::string line = command_line(child);
            // A child that has ended reads as empty. Skipping it keeps the last command line seen
            // instead of overwriting it with nothing.
            if (line.empty())
                continue;
            // Must come before the assignment below, which creates the map entry; the other way
            // round no child would be recorded as new.
            if (seen.count(child) == 0)
                order.push_back(child);
            seen[child] = line;
        }
        // Also sets the pace of the loop. A much longer pause could miss a short-lived child, and
        // the count of three below would fail.
        ctl.wait(0.002);
    }
    // Only the tarvex children: under LeakSanitizer tarvexctl has a tracer
    // child of its own at its end.
    const std::string tarvex = std::string(tarvex_path()) + " ";
    std::vector<std::string> lines;
    // The space at the end of the prefix matters: without it, a program whose path merely begins
    // with tarvex's path, such as a tarvexctl beside it, would match as well.
    for (pid_t child : order)
        if (seen[child].compare(0, tarvex.size(), tarvex) == 0)
            lines.push_back(seen[child]);
    ASSERT_TRUE(ctl.wait(nRunLimit));
    EXPECT_EQ(0, ctl.result().status) << ctl.result().err;
    // The listing, the write and the read-back: three children, each seen.
    ASSERT_EQ(3u, lines.size()) << ::testing::PrintToString(lines);
    // Listing, write and read-back are told apart by their option, so this also pins their order.
    // The check of the count above is an ASSERT because these indexes need three entries.
    EXPECT_NE(std::string::npos, lines[0].find(" -l")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(" -w ")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find(" -r ")) << lines[2];
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("246810")) << line;
        // Finds an option ending in "-password" and one that continues, such as "--password-file",
        // so neither the secret nor a pointer to it may be on tarvex's command line.
        EXPECT_EQ(std::string::npos, line.find("-password")) << line;
    }
    ASSERT_TRUE(sim.stop());
    const std::string log = sim.log();
    // The log numbers connections from 1. Every tarvex process makes its own connection and has to
    // present the password again, so one that reached only the listing would not do.
    for (int connection = 1; connection <= 3; ++connection)
        EXPECT_NE(std::string::npos,
                  log.find(std::to_string(connection) + " text BINARYMODE-246810\n"))
            << log;
}

TEST(Restore, InterruptedMidTransferEndsTheChildAndLeavesNothing)
{
    // On real seconds: the write's 10 s of silence leave the test its time
    // to interrupt it.
    RealTimers real;
    TempDir dir;
    // Separate from the directory of the image, so that whatever is left in it after the run was
    // put there by the programs under test.
    TempDir scratch;
    // 400 blocks of 150 bytes, so a write waiting at its second block is nowhere near its end.
    const Bytes image = make_image(60000, Image_LengthIsSize, 4);
    write_file(dir.file("b.bin"), image);
    // The module answers the listing, the start of the write and its first
    // block, and then nothing: the write waits at its second block.
    SimProcess sim({"--module", "num=17,silent-after=3"});
    ASSERT_TRUE(sim.started());
    ScopedEnv tmp("TMPDIR", scratch.path());
    ProcessHandle ctl(ctl_argv({"restore", "--yes", target(sim), "17", dir.file("b.bin")}));
    ASSERT_TRUE(ctl.started());
    // The second block in the log proves that the write is under way. A signal sent at a guessed
    // time could arrive during the listing and test something else.
    ASSERT_TRUE(sim.waitForLog(pkt(hex_write_block(17, image, 150, 150)), nRunLimit));
    ASSERT_TRUE(ctl.kill(SIGTERM));
    ASSERT_TRUE(ctl.wait(nRunLimit));
    // The program is expected to die of the signal after its cleanup, not to exit normally. The
    // status follows the shell's convention: 128 + 15 = 143.
    EXPECT_TRUE(ctl.result().signaled);
    EXPECT_EQ(128 + SIGTERM, ctl.result().status);
    const std::string& err = ctl.result().err;
    const std::string last = "tarvexctl: interrupted by Terminated\n";
    // Only the end of standard error is compared, so other text may precede the message. This
    // check keeps the subtraction below from wrapping round when the output is shorter.
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(last, err.substr(err.size() - last.size())) << err;
    // Its scratch directory is gone, and so is tarvex (reaped before the end).
    EXPECT_EQ(std::vector<std::string>{}, dir_names(scratch.path()));
    ASSERT_TRUE(sim.stop());
    const std::string log = sim.log();
    // The write went no further, and no read-back started.
    EXPECT_EQ(sim_log({{pkt(hex_list_request())},
                       {pkt(hex_write_start(17)), pkt(hex_write_block(17, image, 0, 150)),
                        pkt(hex_write_block(17, image, 150, 150))}}),
              log);
}

// The number of times `part` occurs in `text`.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search continues behind each hit, so overlapping occurrences count once: "aa" is found
    // twice in "aaaa". The part must not be empty, since the position would then never advance.
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// Waits until the simulator has seen every connection closed.
bool wait_all_closed(const SimProcess& sim, double nTimeout)
{
    const double nDeadline = now_seconds() + nTimeout;
    // The log is examined at least once, even with a timeout of 0.
    do {
        std::string log = sim.log();
        // Also true when nothing has connected yet, as 0 equals 0. Call this only after a
        // connection is known to have been made, as the caller does by waiting for a packet first.
        if (count_of(log, " open\n") == count_of(log, " close\n"))
            return true;
        usleep(20000);
    } while (now_seconds() < nDeadline);
    return false;
}

// An exchange that drops every connection after a few blocks: the write is
// one attempt, failed with how far it came, and the module is written once.
TEST(Restore, DroppedConnectionIsOneFailedAttempt)
{
    TempDir dir;
    const Bytes image = make_image(20000, Image_LengthIsSize, 4);
    write_file(dir.file("b.bin"), image);
    SimProcess sim({"--module", "num=17", "--drop-after", "6", "--faults-every-connection",
                    "--delay-ms", "40"});
    ASSERT_TRUE(sim.started());
    RunResult r = run_ctl({"restore", "--yes", target(sim), "17", dir.file("b.bin")});
    // A status apart from 3, because here the module had answered and the write had begun.
    EXPECT_EQ(4, r.status);
    EXPECT_EQ("", r.out);
    const std::string start =
        "tarvexctl: writing module 17 failed: the connection to " + target(sim) + " was lost";
    EXPECT_EQ(start, r.err.substr(0, start.size())) << r.err;
    // The min keeps substr from throwing when the output is shorter than the expected start, so
    // the failure is reported with the text received.
    const std::string rest = r.err.substr(std::min(start.size(), r.err.size()));
    // How far the write came may be known or not when the connection goes, so two endings are
    // accepted. The numbers 7 and 16 are the lengths of the two literals and have to change with
    // them.
    EXPECT_TRUE(rest == " during the transfer\n" ||
                (rest.compare(0, 7, " after ") == 0 &&
                 rest.compare(rest.size() - 16, 16, " of 20000 bytes\n") == 0))
        << r.err;
    ASSERT_TRUE(sim.stop());
    const std::string log = sim.log();
    // The listing and one write, cut off at its sixth packet: no second try.
    EXPECT_EQ(2u, count_of(log, " open\n")) << log;
    EXPECT_EQ(1u, count_of(log, pkt(hex_write_start(17)))) << log;
    // Six packets on the write's connection are the start and the blocks at 0, 150, 300, 450 and
    // 600. The next block would be at 750 and must not turn up.
    EXPECT_EQ(0u, count_of(log, hex_write_block(17, image, 750, 150))) << log;
}

// tarvexctl killed with SIGKILL in a listing, a write and a read: the tarvex
// it started ends within a few seconds and leaves no file of its own.
TEST(Ctl, KilledByTheSystemLeavesNoTarvexBehind)
{
    const Bytes image = make_image(3000, Image_LengthIsSize, 4);
    struct TCase {
        const char* sName;
        std::vector<std::string> simArgs;
        std::vector<std::string> args; // FILE is the image
        // Each trigger lies early in its transfer. The 3000 bytes make 20 write blocks, and the
        // write is killed at the third, offset 300; they make 18 read requests, and the read is
        // killed at the fourth, offset 555.
        std::string trigger;           // in the simulator's log
        // Picks the right child. In the read case, the tarvex processes of the listing and the
        // write come first and must be passed over until one with " -r " appears.
        std::string flag;              // in tarvex's command line
        // Empty means that not even the directory may exist; otherwise exactly one directory is
        // expected with these names in it.
        std::vector<std::string> left; // in tarvexctl's own scratch directory
    };
    const TCase cases[] = {
        {"listing", {"--module", "num=5,silent"}, {"list"}, pkt(hex_list_request()), " -l", {}},
        {"write",
         {"--module", "num=17", "--delay-ms", "100", "--faults-every-connection"},
         {"restore", "--yes", "--no-verify"},
         pkt(hex_write_block(17, image, 300, 150)),
         " -w ",
         {"image.bin"}},
        {"read",
         {"--module", "num=17", "--delay-ms", "20", "--faults-every-connection"},
         {"restore", "--yes"},
         pkt(hex_read_request(17, 185 * 3)),
         " -r ",
         {"image.bin"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sName);
        TempDir dir;
        TempDir scratch;
        write_file(dir.file("b.bin"), image);
        SimProcess sim(c.simArgs);
        ASSERT_TRUE(sim.started());
        ScopedEnv tmp("TMPDIR", scratch.path());
        std::vector<std::string> args = c.args;
        args.push_back(target(sim));
        // The subcommand stands first in every case, and a restore needs the module and the file
        // after the address, while a listing takes the address alone.
        if (args.front() == "restore") {
            args.push_back("17");
            args.push_back(dir.file("b.bin"));
        }
        ProcessHandle ctl(ctl_argv(args));
        ASSERT_TRUE(ctl.started());
        const std::string tarvex = std::string(tarvex_path()) + " ";
        pid_t child = -1;
        const double nDeadline = now_seconds() + nRunLimit;
        // The child's id has to be found while tarvexctl lives. Once its parent is killed, tarvex
        // is handed to another process and can no longer be found among tarvexctl's children.
        while (child < 0 && ctl.running() && now_seconds() < nDeadline) {
            for (pid_t pid : children_of(ctl.pid())) {
                std::string line = command_line(pid);
                if (line.compare(0, tarvex.size(), tarvex) == 0 &&
                    line.find(c.flag) != std::string::npos)
                    child = pid;
            }
            ctl.wait(0.002);
        }
        ASSERT_GT(child, 0) << ctl.err();
        ASSERT_TRUE(sim.waitForLog(c.trigger, nRunLimit));
        // SIGKILL cannot be caught, so tarvexctl gets no chance to end its child. Whatever ends
        // tarvex has to work without its help.
        ASSERT_TRUE(ctl.kill(SIGKILL));
        ASSERT_TRUE(ctl.wait(10));
        // Gone, or a zombie of whoever adopted it: its command line is
        // empty then, as it is once the pid has no process.
        bool fGone = false;
        const double nGoneBy = now_seconds() + 5;
        do {
            // Compares the program's path and not just whether the id exists, so an id that the
            // system has meanwhile given to another program also counts as gone.
            fGone = command_line(child).compare(0, tarvex.size(), tarvex) != 0;
            if (!fGone)
                usleep(20000);
        } while (!fGone && now_seconds() < nGoneBy);
        EXPECT_TRUE(fGone) << "tarvex " << child << " still runs";
        // Looks at the same ending from the exchange's side: the connection has to be closed as
        // well, or the exchange would still be serving a program that is no longer there.
        EXPECT_TRUE(wait_all_closed(sim, 5)) << sim.log();
        // Only what tarvexctl itself made, which SIGKILL gave it no chance
        // to remove; no temporary file of tarvex's.
        std::vector<std::string> dirs = dir_names(scratch.path());
        ASSERT_EQ(c.left.empty() ? 0u : 1u, dirs.size()) << ::testing::PrintToString(dirs);
        // In the listing case there is no directory, and dirs[0] would not exist.
        if (!dirs.empty()) {
            EXPECT_EQ(c.left, dir_names(scratch.file(dirs[0])));
        }
    }
}

// The last words of the confirmation question, given to run_on_terminal together with the answer
// to type. It has to match the end of the program's prompt.
const char sQuestionEnd[] = "anything else to stop: ";

TEST(Restore, OnATerminalAsksNamingModuleAndImage)
{
    TempDir dir;
    const Bytes image = make_image(700, Image_LengthIsSize, 9);
    write_file(dir.file("b.bin"), image);
    SimProcess sim({"--module", "num=17,type=4,version=10203,time=2019-01-01T00:00:00"});
    ASSERT_TRUE(sim.started());
    // The answer is the module's number, so the operator repeats what is about to be overwritten.
    // The question shows the simulator's values in readable form: type 4 as DGLN and version 10203
    // as 1.02.03.
    TerminalRun r = run_on_terminal(ctl_argv({"restore", target(sim), "17", dir.file("b.bin")}),
                                    nRunLimit, true, sQuestionEnd, "17");
    EXPECT_EQ(0, r.status) << r.screen;
    EXPECT_NE(std::string::npos,
              r.screen.find("Write " + dir.file("b.bin") +
                            " (700 bytes, time stamp 2000-00-00T00:00:00) into module 17 (DGLN "
                            "version 1.02.03, configured 2019-01-01T00:00:00) of " +
                            target(sim) + "?"))
        << r.screen;
    // The listing the question needs showed its wait; both transfers their
    // meter.
    EXPECT_NE(std::string::npos, r.screen.find("listing " + target(sim) + " - 0s")) << r.screen;
    // Both meters must reach the full size; the write and the read-back each have their own.
    EXPECT_NE(std::string::npos, r.screen.find("write 700 / 700 bytes 100%")) << r.screen;
    EXPECT_NE(std::string::npos, r.screen.find("verify 700 / 700 bytes 100%")) << r.screen;
    EXPECT_EQ("verified: module 17 of " + target(sim) + " holds the 700 bytes of " +
                  dir.file("b.bin") + "\n",
              r.out);
    ASSERT_TRUE(sim.stop());
    // The answer typed on the terminal has to lead to the same result as --yes, so the stored
    // bytes are compared here too.
    EXPECT_EQ(image, read_file(sim.savedPath(17)));
}

TEST(Restore, OnATerminalAnythingElseStops)
{
    TempDir dir;
    write_file(dir.file("b.bin"), make_image(700));
    SimProcess sim({"--module", "num=17"});
    ASSERT_TRUE(sim.started());
    // A plain "y" is deliberately among the answers that stop: only the module's number confirms,
    // as the test above shows.
    TerminalRun r = run_on_terminal(ctl_argv({"restore", target(sim), "17", dir.file("b.bin")}),
                                    nRunLimit, true, sQuestionEnd, "y");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.screen.find("tarvexctl: not confirmed; nothing was written"))
        << r.screen;
    ASSERT_TRUE(sim.stop());
    // Only the listing that the question names.
    EXPECT_EQ(sim_log({{pkt(hex_list_request())}}), sim.log());
}

// --- bad input ----------------------------------------------------------------

struct BadInput {
    // Used as the end of the test's name, with the same limits on its characters as in the other
    // tables of cases.
    const char* sName;
    std::vector<std::string> args; // "@" stands for the test's directory
    int nStatus;
    std::string sErr; // "@" likewise
};

std::ostream& operator<<(std::ostream& os, const BadInput& c) { return os << c.sName; }

class Refused : public ::testing::TestWithParam<BadInput>
{
};

// No simulator is started. Each of these runs has to end on its arguments or local files alone;
// one that went on to connect would report status 3 and a different message.
TEST_P(Refused, WithOneLineAndItsStatus)
{
    const BadInput& c = GetParam();
    TempDir dir;
    // Group and others may read this file, which is what the case OpenPasswordFile needs. The
    // expected message quotes the mode, so the two change together.
    write_private(dir.file("open.pw"), "246810\n", 0644);
    // A valid image, so that in the cases with a bad module number that number is the only thing
    // to complain about.
    write_file(dir.file("ok.bin"), make_image(241));
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(expand_at(a, dir.path()));
    RunResult r = run_ctl(args);
    EXPECT_EQ(c.nStatus, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(expand_at(c.sErr, dir.path()), r.err);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ctl, Refused, ::testing::Values(
    BadInput{"UnknownSubcommand", {"bogus"}, 2, "tarvexctl: unknown subcommand or option 'bogus' (tarvexctl --help shows the usage)\n"},
    BadInput{"NoSubcommand", {}, 2, "tarvexctl: a subcommand is required (tarvexctl --help shows the usage)\n"},
    BadInput{"Port0", {"list", "127.0.0.1:0"}, 2, "tarvexctl: port '0' in '127.0.0.1:0' is not a number from 1 to 65535\n"},
    BadInput{"Port65536", {"list", "127.0.0.1:65536"}, 2, "tarvexctl: port '65536' in '127.0.0.1:65536' is not a number from 1 to 65535\n"},
    BadInput{"BadAddress", {"list", "10.0.0.256"}, 2, "tarvexctl: host '10.0.0.256' is neither an IPv4 address nor a host name\n"},
    BadInput{"Module255", {"restore", "--yes", "127.0.0.1", "255", "@/ok.bin"}, 2, "tarvexctl: module '255' is not a number from 0 to 254\n"},
    BadInput{"ModuleNegative", {"restore", "--yes", "127.0.0.1", "-1", "@/ok.bin"}, 2, "tarvexctl: module '-1' is not a number from 0 to 254\n"},
    BadInput{"OpenPasswordFile", {"--password-file", "@/open.pw", "list", "127.0.0.1"}, 2,
             "tarvexctl: password file @/open.pw is readable by others (mode 0644); refusing it: make it private with chmod 600 @/open.pw\n"},
    BadInput{"NoTarvex", {"--tarvex", "@/none", "list", "127.0.0.1"}, 7, "tarvexctl: tarvex @/none: No such file or directory\n"},
    BadInput{"DiffOneFile", {"image", "diff", "@/ok.bin"}, 2, "tarvexctl: FILES: At least 2 required but received 1 (tarvexctl --help shows the usage)\n"},
    BadInput{"DiffMissing", {"image", "diff", "@/ok.bin", "@/none"}, 5, "tarvexctl: @/none: No such file or directory\n"},
    // A limit of "nan" passes any range (no comparison with it is true) and would be no limit.
    BadInput{"TimeoutNan", {"--timeout", "nan", "list", "127.0.0.1"}, 2, "tarvexctl: --timeout: Value nan is not a finite number (tarvexctl --help shows the usage)\n"},
    BadInput{"AttemptLimitNan", {"--attempt-limit", "NAN", "list", "127.0.0.1"}, 2, "tarvexctl: --attempt-limit: Value NAN is not a finite number (tarvexctl --help shows the usage)\n"},
    BadInput{"HookTimeoutNan", {"backup", "--inventory", "@/inv", "--store", "@/store", "--hook", "/bin/true", "--hook-timeout", "nan"}, 2, "tarvexctl: --hook-timeout: Value nan is not a finite number (tarvexctl --help shows the usage)\n"},
    BadInput{"KeepChangesNotADuration", {"backup", "--inventory", "@/inv", "--store", "@/store", "--keep", "3", "--keep-changes", "soon"}, 2, "tarvexctl: --keep-changes wants a duration such as 400d or 26h, not 'soon'\n"},
    BadInput{"BackupWaitLockNan", {"backup", "--inventory", "@/inv", "--store", "@/store", "--wait-lock", "-nan"}, 2, "tarvexctl: --wait-lock: Value -nan is not a finite number (tarvexctl --help shows the usage)\n"},
    BadInput{"RestoreWaitLockNan", {"restore", "--store", "@/store", "--inventory", "@/inv", "--wait-lock", "nan", "lab"}, 2, "tarvexctl: --wait-lock: Value nan is not a finite number (tarvexctl --help shows the usage)\n"},
    BadInput{"RetireWaitLockNan", {"retire", "--store", "@/store", "--wait-lock", "nan", "lab", "1"}, 2, "tarvexctl: --wait-lock: Value nan is not a finite number (tarvexctl --help shows the usage)\n"}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

// --- image --------------------------------------------------------------------

TEST(Image, CheckOneLinePerFile)
{
    TempDir dir;
    write_file(dir.file("ok.bin"), make_image(241));
    // A size field of 341 in a file of 241 bytes: the expected message reports the difference, 341
    // - 241 = 100.
    write_file(dir.file("short.bin"), make_image(341, 241));
    write_file(dir.file("empty.bin"), {});
    // The same file given twice must give two lines: arguments are neither merged nor sorted.
    RunResult all = run_ctl({"image", "check", dir.file("ok.bin"), dir.file("ok.bin")});
    EXPECT_EQ(0, all.status);
    EXPECT_EQ(dir.file("ok.bin") + ": ok\n" + dir.file("ok.bin") + ": ok\n", all.out);
    RunResult r = run_ctl({"image", "check", dir.file("ok.bin"), dir.file("short.bin"),
                           dir.file("empty.bin"), dir.path(), dir.file("none")});
    // One bad file decides the status, yet every file still gets its line, in the order given. The
    // verdicts are the command's result and go to standard output, even for files that cannot be
    // read, so standard error stays empty.
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(dir.file("ok.bin") + ": ok\n" + dir.file("short.bin") +
                  ": size field 100 bytes beyond the file's end (size 341, file 241 bytes)\n" +
                  dir.file("empty.bin") + ": empty file\n" + dir.path() +
                  ": cannot read: is a directory\n" + dir.file("none") +
                  ": cannot read: No such file or directory\n",
              r.out);
}

TEST(Image, ShowJson)
{
    TempDir dir;
    Bytes image = make_image(241);
    write_file(dir.file("a.bin"), image);
    // Too short to have a header, which exercises an entry without one beside a complete entry.
    write_file(dir.file("b.bin"), {1, 2, 3});
    RunResult r = run_ctl({"image", "show", "--json", dir.file("a.bin"), dir.file("b.bin")});
    EXPECT_EQ(5, r.status);
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(2u, j.size());
    // The control sum is stored with its low byte first, at offset 39. Bytes 0x34 and 0x12 would
    // give 0x1234. It is taken from the image instead of being written out, so the test does not
    // depend on the sum's value.
    const uint16_t sum = static_cast<uint16_t>(image[39] | image[40] << 8);
    // The JSON library turns a braced list into an object when every element is a pair starting
    // with a string, and otherwise into an array, as for table_slots. An empty pair of braces
    // would be null, so the empty list of faults is spelled out as an array.
    const nlohmann::json first = {
        {"file", dir.file("a.bin")},
        {"length", 241},
        {"valid", true},
        {"verdict", "ok"},
        {"faults", nlohmann::json::array()},
        {"header",
         {{"size", 241},
          {"address", 0},
          {"format_version", 12},
          {"table_count", 1},
          {"table_slots", {41, 0, 0, 0, 0}},
          {"time_stamp",
           {{"control", 0},
            {"seconds", 0},
            {"minutes", 0},
            {"hours", 0},
            {"day_of_week", 0},
            {"day", 0},
            {"month", 0},
            {"year", 2000}}},
          {"control_sum_stored", sum}}},
        {"control_sum_computed", sum},
    };
    EXPECT_EQ(first, j[0]);
    // An invalid file keeps its place in the array, with a null header and the reason as its
    // verdict, so a reader can still match entries to arguments.
    EXPECT_EQ(false, j[1]["valid"]);
    EXPECT_EQ(nullptr, j[1]["header"]);
    EXPECT_EQ("file is 3 bytes, shorter than the 41-byte header", j[1]["verdict"]);
}

TEST(Image, ShowText)
{
    TempDir dir;
    Bytes image = make_image(241);
    write_file(dir.file("a.bin"), image);
    RunResult r = run_ctl({"image", "show", dir.file("a.bin")});
    EXPECT_EQ(0, r.status);
    char sum[8];
    // The high byte is printed first, the reverse of the order in the file. The text takes 6
    // characters and the terminating NUL, which fits the 8 bytes.
    std::snprintf(sum, sizeof sum, "0x%02X%02X", image[40], image[39]);
    // The whole text is compared, so column widths count too. Slot 1 shows 0x29, which is 41, the
    // value that the JSON form lists as the first table slot.
    EXPECT_EQ(dir.file("a.bin") +
                  ":\n"
                  "  size                 241\n"
                  "  address              0x00000000\n"
                  "  format version       12\n"
                  "  table count          1\n"
                  "  table slot 1         0x00000029\n"
                  "  table slot 2         0x00000000\n"
                  "  table slot 3         0x00000000\n"
                  "  table slot 4         0x00000000\n"
                  "  table slot 5         0x00000000\n"
                  "  time stamp           2000-00-00T00:00:00 (day of week 0, control 0x00)\n"
                  "  control sum stored   " +
                  std::string(sum) +
                  "\n"
                  "  control sum computed " +
                  std::string(sum) +
                  "\n"
                  "  file length          241 bytes, size field 241\n"
                  "  verdict              ok\n",
              r.out);
}

TEST(Image, DiffLikeCmp)
{
    TempDir dir;
    Bytes a = make_image(241, Image_LengthIsSize, 1);
    Bytes b = a;
    // Flipping one bit is certain to change the byte, whatever it held. Offsets 100 and 101 are
    // neighbours and must be reported as one range, 0x64-0x65; offset 200 stands alone as 0xC8,
    // with "byte" in the singular.
    b[100] ^= 1;
    b[101] ^= 1;
    b[200] ^= 1;
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("a2.bin"), a);
    write_file(dir.file("b.bin"), b);
    RunResult same = run_ctl({"image", "diff", dir.file("a.bin"), dir.file("a2.bin")});
    // Status 0 means equal and 1 means different, as with cmp. A file that cannot be read gives 5,
    // so a script can tell a difference from a failure.
    EXPECT_EQ(0, same.status);
    EXPECT_EQ("identical\n", same.out);
    RunResult r = run_ctl({"image", "diff", dir.file("a.bin"), dir.file("b.bin")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("3 bytes differ in 2 ranges\n"
              "  0x000064-0x000065 (2 bytes)\n"
              "  0x0000C8 (1 byte)\n",
              r.out);
}

TEST(Ctl, VersionAndHelp)
{
    RunResult v = run_ctl({"--version"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ("tarvexctl 1.0.0\n", v.out);
    RunResult h = run_ctl({"--help"});
    EXPECT_EQ(0, h.status);
    // Only the start of the table of statuses is looked for, so the rest of the help may be
    // reworded without touching this test.
    EXPECT_NE(std::string::npos, h.out.find("Exit status:\n   0  the help or the version"))
        << h.out;
    // The help of a subcommand needs none of the arguments that the subcommand otherwise requires.
    // It has to list status 6, which a restore gives when the read-back differs.
    RunResult r = run_ctl({"restore", "--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\n   6  verification mismatch")) << r.out;
}

} // namespace
