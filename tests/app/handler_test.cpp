// The event handler and the three operations, driven in-process through the
// real server client: packets go in as received bytes, the bytes the
// operations send are read from the other end of a socketpair, and the
// process exits are recorded instead of taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "client.h"
#include "handler.h"
#include "parse_tarvex.h"
#include "process.h"
#include "stdout_capture.h"
#include "wire.h"

namespace {

// Statuses of the exits the code under test asked for, in order. record_exit returns, unlike a
// real exit, so the code after an exit call goes on running here; an empty list means that no exit
// was asked for.
std::vector<int> gExits;
void record_exit(int status) { gExits.push_back(status); }

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string le32(DWORD v)
{
    BYTE b[4];
    put_dword_le(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

// A header from module `src` to the program, 7 bytes.
std::string header(int nMessage, int src = 5)
{
    // The sender stands at byte 2 and the message number at bytes 4 and 5, low byte first: message
    // 28 from module 5 is 00 00 05 00 1c 00 00.
    std::string h = {0,
                     0,
                     static_cast<char>(src),
                     0,
                     static_cast<char>(nMessage & 0xFF),
                     static_cast<char>(nMessage >> 8),
                     0};
    return h;
}

// A valid image of `size` bytes, followed by `extra` bytes of filler.
std::string make_image(DWORD size, size_t extra = 0)
{
    // The filler steps by 13 for each byte, so bytes 100 apart differ by 1300 mod 256 = 20, and a
    // block stored at a wrong offset shows in the comparison. The extra bytes follow the same
    // pattern but lie past the size field's count.
    std::vector<BYTE> image(size + extra);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<BYTE>(i * 13 + 7);
    put_dword_le(image.data(), size);
    // Byte 8 is the format version and bytes 9 and 10 the table count, as the refusals in
    // RefusedFileTable show. The control sum is set last, since a later write to the image could
    // make it wrong.
    image[8] = 12;
    put_word_le(image.data() + 9, 1);
    set_control_sum(image.data(), size);
    return std::string(image.begin(), image.end());
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

void set_string(char*& field, const std::string& value)
{
    // The field owns its text: it has to be null or from malloc, and strdup gives the next call
    // something it may free.
    std::free(field);
    field = strdup(value.c_str());
}

// Runs the client on one end of a socketpair while the test plays the server on the other. A test
// calls Start, feeds packets with ReceivePacket and reads the answers with SentPackets. The
// handler's state is global, so SetUp puts the exits, timers and Parser fields back to known
// values and TearDown frees the buffers; a test that left them would change the next one.
class HandlerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        pfnExitProcess = record_exit;
        pfnExitFromSignal = record_exit;
        gExits.clear();
        fRecur = 0;
        timerD = 0;
        runTimerD = 0;
        char pattern[] = "/tmp/tarvex-handler-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
        // With nothing left to read, a read of the test's end then returns at once instead of
        // waiting.
        fcntl(sv_[1], F_SETFL, O_NONBLOCK);
        Kelmo_fd = sv_[0];
        Parser.cmd = Cmd_List;
        // The same module number that header() takes as its default sender; it appears as the
        // first byte, 05, of the requests sent.
        Parser.nummod = 5;
        set_string(Parser.sPassword, "537264");
        set_string(Parser.sReadFileName, dir_ + "/out.bin");
        set_string(Parser.sWriteFileName, dir_ + "/in.bin");
    }
    void TearDown() override
    {
        // OnClose runs before the buffers are freed. The pointers are then nulled, since the next
        // test uses the same globals and its TearDown would free them again.
        vkd.OnClose();
        std::free(m_pConfBuffer);
        m_pConfBuffer = nullptr;
        std::free(m_pWriteImage);
        m_pWriteImage = nullptr;
        close(sv_[0]);
        close(sv_[1]);
        Kelmo_fd = -1;
        std::string rm = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, std::system(rm.c_str()));
    }

    // Connects and lets the server accept binary mode; returns what was
    // printed.
    std::string Start(int cmd)
    {
        // Draining the password line here keeps SentPackets from taking it for a packet. The
        // accepting reply makes the operation begin, so its first request is already in the socket
        // when Start returns, and a refusal has already been printed and recorded in gExits.
        Parser.cmd = cmd;
        StdoutCapture out;
        vkd.OnConnect();
        EXPECT_EQ("BINARYMODE-537264\r\n", Drained());
        Receive("BINARYMODE-OK\r\n");
        return out.Finish();
    }
    void Receive(const std::string& bytes)
    {
        std::string copy = bytes;
        vkd.OnReceive(&copy[0], static_cast<int>(copy.size()));
    }
    void ReceivePacket(const std::string& payload) { Receive(framed(payload)); }
    std::string Drained() { return drain_socket(sv_[1]); }
    // The payloads sent since the last call, as hex, one per element.
    std::vector<std::string> SentPackets()
    {
        std::string wire = Drained();
        std::vector<std::string> packets;
        size_t i = 0;
        // Each packet is a two-byte length, low byte first, and its payload: 0b 00 and then the 11
        // bytes of 050000001b000000000000 move i by 13. The BYTE casts keep a length byte above 7f
        // from becoming negative.
        while (i + 2 <= wire.size()) {
            size_t len = static_cast<BYTE>(wire[i]) | (static_cast<BYTE>(wire[i + 1]) << 8);
            packets.push_back(hex(wire.substr(i + 2, len)));
            i += 2 + len;
        }
        // A lone byte left over stops the loop with i short of the end, and a payload cut short
        // carries i past it, so equality holds just when the last packet is whole.
        EXPECT_EQ(i, wire.size()) << "partial packet on the wire";
        return packets;
    }

    std::string dir_;
    int sv_[2] = {-1, -1};
};

// --- listing ---------------------------------------------------------------

TEST_F(HandlerTest, ListingRequestGoesToAllModules)
{
    EXPECT_EQ("BINARYMODE_OK\n", Start(Cmd_List));
    // Destination ff stands for many modules and is followed by a set of 8 bytes, here with all
    // bits on; the 04 is the listing message.
    EXPECT_EQ(std::vector<std::string>{"ff000000040000ffffffffffffffff"}, SentPackets());
    EXPECT_EQ(0, timerD); // the start waits without a limit
}

struct ListCase {
    const char* name;
    std::string replyHeader;
    std::string body;
    const char* line; // "" when nothing is printed
};

// The body is 11 bytes: type, version with the low byte first, and the 8 clock bytes. Version
// 10203 is sent as db 27 and printed by its decimal digits as 1.02.03.
std::string list_body(int type, int version, std::string clock)
{
    return std::string(1, static_cast<char>(type)) + static_cast<char>(version & 0xFF) +
           static_cast<char>(version >> 8) + clock;
}

// Clock bytes: control, seconds, minutes, hours, day of week, date, month, year.
const std::string sClock = unhex("00351a0f060e0309");
// Hours 12 and day of week 5, but date, month and year are 0: the report prints it as absent. The
// Year2000 case has year 0 with date 1 and month 1 and is printed as a time.
const std::string sAbsent = unhex("0000000c05000000");

class ListTable : public HandlerTest, public ::testing::WithParamInterface<ListCase>
{
};

TEST_P(ListTable, ReportLine)
{
    Start(Cmd_List);
    SentPackets();
    StdoutCapture out;
    ReceivePacket(GetParam().replyHeader + GetParam().body);
    EXPECT_EQ(GetParam().line, out.Finish());
    EXPECT_EQ(std::string(GetParam().line).empty() ? 0 : Listing_Ticks, timerD);
    EXPECT_TRUE(gExits.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ListTable,
    ::testing::Values(ListCase{"Example", header(4, 5), list_body(2, 10203, sClock),
                               "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]\n"},
                      ListCase{"StatusIgnored", header(4, 7), list_body(5, 65535, sClock) + '\x01',
                               "module 07 T906 version 6.55.35 status IGN [2009-03-14 15:26:53]\n"},
                      ListCase{"StatusZero", header(4, 7), list_body(4, 0, sClock) + '\x00',
                               "module 07 DGLN version 0.00.00 status OK  [2009-03-14 15:26:53]\n"},
                      ListCase{"TypeZero", header(4, 1), list_body(0, 100, sAbsent),
                               "module 01 ???  version 0.01.00 status OK  absent\n"},
                      ListCase{"TypeSix", header(4, 1), list_body(6, 100, sAbsent),
                               "module 01 ???  version 0.01.00 status OK  absent\n"},
                      ListCase{"Year2000", header(4, 3), list_body(1, 1, unhex("0000000000010100")),
                               "module 03 KRT  version 0.00.01 status OK  [2000-01-01 00:00:00]\n"},
                      ListCase{"Module200", header(4, 200), list_body(3, 10000, sAbsent),
                               "module 200 RQ-2 version 1.00.00 status OK  absent\n"},
                      ListCase{"ManyDestinationReply", unhex("ff000900040000ffffffffffffffff"),
                               list_body(1, 10000, sAbsent),
                               "module 09 KRT  version 1.00.00 status OK  absent\n"},
                      ListCase{"ShortBodySkipped", header(4, 5),
                               list_body(2, 10203, sClock).substr(0, 10), ""}),
    [](const auto& info) { return info.param.name; });

const std::string sImage = make_image(241);

// --- dispatch --------------------------------------------------------------

TEST_F(HandlerTest, RefusedPasswordTerminatesWithStatus1)
{
    StdoutCapture out;
    vkd.OnConnect();
    Receive("BINARYMODE-ER\r\n");
    EXPECT_EQ("Invalid password!\nTerminating process...\n", out.Finish());
    EXPECT_EQ(std::vector<int>{1}, gExits);
    sv_[0] = dup(sv_[1]); // the termination routine closed the socket
}

TEST_F(HandlerTest, AbortEndsAnyOperationWith255)
{
    Start(Cmd_List);
    ReceivePacket(header(10));
    EXPECT_EQ(std::vector<int>{255}, gExits);
    EXPECT_FALSE(vkd.fOpenConnection);
}

TEST_F(HandlerTest, ShortAndUnknownPacketsChangeNothing)
{
    // A read is under way, so a wrongly accepted packet would show as output, an exit, a request
    // or a freed buffer. The first packet is message 10, the abort, with one header byte missing;
    // message 27 is the read request itself, which the program sends but does not act on.
    Start(Cmd_Read);
    SentPackets();
    StdoutCapture out;
    ReceivePacket(header(10).substr(0, 6)); // shorter than a header
    ReceivePacket(unhex("ff0000000b0000ffff"));
    ReceivePacket(header(11) + "abc");
    ReceivePacket(header(27) + le32(0));
    EXPECT_EQ("", out.Finish());
    EXPECT_TRUE(gExits.empty());
    EXPECT_TRUE(SentPackets().empty());
    EXPECT_NE(nullptr, m_pConfBuffer);
}

// A header addressed to many modules whose set is cut short (7 to 14 bytes)
// still names its message at bytes 4 and 5; a step that needs a body finds
// none there.
struct CutSetCase {
    const char* name;
    int cmd;
    std::string packet;
    const char* printed;
    std::vector<int> exits;
};

class CutSetTable : public HandlerTest, public ::testing::WithParamInterface<CutSetCase>
{
};

TEST_P(CutSetTable, DispatchedOnTheMessageNumber)
{
    Start(GetParam().cmd);
    SentPackets();
    StdoutCapture out;
    ReceivePacket(GetParam().packet);
    EXPECT_EQ(GetParam().printed, out.Finish());
    EXPECT_EQ(GetParam().exits, gExits);
    EXPECT_TRUE(SentPackets().empty());
    // ReadBlock14 has a 7-byte header and 7 of the 8 set bytes, so no offset and size can be read;
    // the read fails and gives up its buffer.
    if (GetParam().cmd == Cmd_Read) {
        EXPECT_EQ(nullptr, m_pConfBuffer); // the read's failed-block path
    }
}

// The number in a name is the packet's length. The bytes after the seventh are part of a cut set,
// not a body: ListReply14 holds what looks like a type and a version there, and must print
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Packets, CutSetTable,
    ::testing::Values(
        CutSetCase{"Abort7", Cmd_List, unhex("ff0005000a0000"), "", {255}},
        CutSetCase{"Abort14", Cmd_List, unhex("ff0005000a0000ffffffffffffff"), "", {255}},
        CutSetCase{"WriteReady8", Cmd_List, unhex("ff00050009000000"), "", {0}},
        CutSetCase{"ListReply14", Cmd_List, unhex("ff00050004000002fb27000e0309"), "", {}},
        CutSetCase{"ReadBlock14",
                   Cmd_Read,
                   unhex("ff0005001c00000000000000000a"),
                   "Error read config\n",
                   {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HandlerTest, WriteReadyDuringAListingEndsWithStatus0)
{
    Start(Cmd_List);
    ReceivePacket(header(9));
    EXPECT_EQ(std::vector<int>{0}, gExits);
}

// Ending a read with status 0 would report a backup that was never stored:
// the read goes on.
TEST_F(HandlerTest, WriteReadyDuringAReadIsIgnored)
{
    Start(Cmd_Read);
    SentPackets();
    ReceivePacket(header(28) + le32(0) + le32(100) + sImage.substr(0, 100));
    ReceivePacket(header(9));
    EXPECT_TRUE(gExits.empty());
    EXPECT_EQ(std::vector<std::string>{"050000001b0000" + hex(le32(100))}, SentPackets());
    ReceivePacket(header(28) + le32(100) + le32(141) + sImage.substr(100));
    ReceivePacket(header(28) + le32(241) + le32(0));
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(sImage, read_file(dir_ + "/out.bin"));
}

// --- read ------------------------------------------------------------------

TEST_F(HandlerTest, ReadGathersBlocksAndStoresTheImage)
{
    std::string image = make_image(241);
    EXPECT_EQ("BINARYMODE_OK\n", Start(Cmd_Read));
    EXPECT_EQ(std::vector<std::string>{"050000001b000000000000"}, SentPackets());
    EXPECT_EQ(Transfer_Ticks, timerD);
    StdoutCapture out;
    DWORD offset = 0;
    // The blocks add up to 241. Each is answered by a request for the offset after it: 100, 200,
    // then 241, where the module has nothing more and replies with size 0.
    for (DWORD size : {100u, 100u, 41u}) {
        ReceivePacket(header(28) + le32(offset) + le32(size) + image.substr(offset, size));
        offset += size;
        EXPECT_EQ(std::vector<std::string>{"050000001b0000" + hex(le32(offset))}, SentPackets());
    }
    ReceivePacket(header(28) + le32(12345) + le32(0)); // the end's offset is not compared
    EXPECT_EQ("Handle is start\n", out.Finish());
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(image, read_file(dir_ + "/out.bin"));
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/out.bin").c_str(), &st));
    // umask can be read only by setting it, so the old value is put back at once. With a mask of
    // 022 the new file has to be 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666u & ~mask, st.st_mode & 07777u);
    EXPECT_EQ(nullptr, m_pConfBuffer);
}

// A reply whose header carries a set of destinations has its body after the
// set, 15 bytes in.
TEST_F(HandlerTest, ReadReplyWithASetOfDestinationsIsReadPastTheSet)
{
    std::string image = make_image(241);
    Start(Cmd_Read);
    SentPackets();
    // Seven header bytes and the 8 of the set, so the offset starts at byte 15. Taken at byte 7 it
    // would be ffffffff and the block refused.
    std::string setHeader = unhex("ff0005001c0000ffffffffffffffff");
    StdoutCapture out;
    ReceivePacket(setHeader + le32(0) + le32(150) + image.substr(0, 150));
    EXPECT_EQ(std::vector<std::string>{"050000001b0000" + hex(le32(150))}, SentPackets());
    ReceivePacket(setHeader + le32(150) + le32(91) + image.substr(150));
    ReceivePacket(setHeader + le32(241) + le32(0));
    EXPECT_EQ("Handle is start\n", out.Finish());
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(image, read_file(dir_ + "/out.bin"));
}

// Blocks that carry more than the header's size: only `size` bytes are
// stored, and an existing file is replaced keeping its permission bits.
TEST_F(HandlerTest, ReadStoresSizeBytesOverAnExistingFile)
{
    // 300 bytes whose size field says 241, sent as two blocks of 150; the last 59 are gathered but
    // are not part of the image.
    std::string image = make_image(241, 59);
    std::string path = dir_ + "/out.bin";
    write_file(path, "old backup");
    chmod(path.c_str(), 0640);
    Start(Cmd_Read);
    ReceivePacket(header(28) + le32(0) + le32(150) + image.substr(0, 150));
    ReceivePacket(header(28) + le32(150) + le32(150) + image.substr(150, 150));
    ReceivePacket(header(28) + le32(300) + le32(0));
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(image.substr(0, 241), read_file(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777u);
}

struct BadReadCase {
    const char* name;
    std::vector<std::string> replies; // bodies of message 28
    const char* printed;
};

class BadReadTable : public HandlerTest, public ::testing::WithParamInterface<BadReadCase>
{
};

// Every bad reply leaves the existing file untouched and ends through
// timer D, which the reply has re-armed.
TEST_P(BadReadTable, FailsWithoutTouchingTheFile)
{
    std::string path = dir_ + "/out.bin";
    write_file(path, "old backup");
    Start(Cmd_Read);
    SentPackets();
    StdoutCapture out;
    timerD = 3;
    for (const std::string& body : GetParam().replies)
        ReceivePacket(header(28) + body);
    EXPECT_EQ(GetParam().printed, out.Finish());
    EXPECT_EQ(Transfer_Ticks, timerD);
    EXPECT_TRUE(gExits.empty());
    EXPECT_EQ("old backup", read_file(path));
    // No further request after the failure.
    std::vector<std::string> sent = SentPackets();
    // Each reply before the failing one is answered by a request for the next offset, so three
    // replies make two requests.
    EXPECT_EQ(GetParam().replies.size() - 1, sent.size());
}

const std::string sBadSum = [] {
    std::string s = make_image(241);
    s[39] = static_cast<char>(s[39] ^ 1);
    return s;
}();

// The text shows how far the read came. A bad block gives Error read config at once; Handle is
// start means that the end was reached and the gathered image was then refused. DataSizeHuge
// guards the bound: ffffffff plus the 8 bytes of offset and size wraps to 7 in 32 bits and would
// seem to fit. BodyTooShort has 5 of those 8 bytes. EndBeforeHeader gathers 30 bytes, fewer than
// the 41 of an image header, and SizeBeyondGathered 185 of the 300 its size field claims.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadReadTable,
    ::testing::Values(
        BadReadCase{"ControlSum",
                    {le32(0) + le32(185) + sBadSum.substr(0, 185),
                     le32(185) + le32(56) + sBadSum.substr(185), le32(241) + le32(0)},
                    "Handle is start\nError control sum\n"},
        BadReadCase{"DuplicateOffset",
                    {le32(0) + le32(100) + sImage.substr(0, 100),
                     le32(0) + le32(100) + sImage.substr(0, 100)},
                    "Error read config\n"},
        BadReadCase{
            "WrongOffset", {le32(1) + le32(100) + sImage.substr(0, 100)}, "Error read config\n"},
        BadReadCase{"DataSizeBeyondPacket",
                    {le32(0) + le32(101) + sImage.substr(0, 100)},
                    "Error read config\n"},
        BadReadCase{"DataSizeHuge",
                    {le32(0) + le32(0xFFFFFFFF) + sImage.substr(0, 100)},
                    "Error read config\n"},
        BadReadCase{"BodyTooShort", {le32(0) + "\x05"}, "Error read config\n"},
        // The size field claims more than was gathered.
        BadReadCase{"SizeBeyondGathered",
                    {le32(0) + le32(185) + make_image(300).substr(0, 185), le32(185) + le32(0)},
                    "Handle is start\nError control sum\n"},
        BadReadCase{"EndBeforeHeader",
                    {le32(0) + le32(30) + sImage.substr(0, 30), le32(30) + le32(0)},
                    "Handle is start\nError control sum\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HandlerTest, ReadIntoFullBufferFails)
{
    Start(Cmd_Read);
    std::string block(185, 'x');
    DWORD offset = 0;
    StdoutCapture out;
    // Sends whole blocks for as long as they fit. With the 381920 noted below, 2064 blocks fill
    // 381840 bytes, and one more would end at 382025.
    while (offset + 185 <= Conf_BufferSize) {
        ReceivePacket(header(28) + le32(offset) + le32(185) + block);
        offset += 185;
        // Takes out each request: some two thousand left unread could fill the socket's buffer and
        // hold up the sender.
        Drained();
    }
    EXPECT_EQ("", out.Finish());
    StdoutCapture over;
    ReceivePacket(header(28) + le32(offset) + le32(185) + block); // past 381920
    EXPECT_EQ("Error read config\n", over.Finish());
    EXPECT_EQ(nullptr, m_pConfBuffer);
}

TEST_F(HandlerTest, ReadBlockWithoutBufferIsIgnored)
{
    Start(Cmd_List);
    SentPackets();
    StdoutCapture out;
    ReceivePacket(header(28) + le32(0) + le32(0));
    EXPECT_EQ("", out.Finish());
    EXPECT_TRUE(gExits.empty());
}

TEST_F(HandlerTest, ReadThatCannotStoreReportsAndEndsWith255)
{
    set_string(Parser.sReadFileName, dir_ + "/missing/out.bin");
    Start(Cmd_Read);
    StdoutCapture out;
    ReceivePacket(header(28) + le32(0) + le32(185) + sImage.substr(0, 185));
    ReceivePacket(header(28) + le32(185) + le32(56) + sImage.substr(185));
    ReceivePacket(header(28) + le32(241) + le32(0));
    EXPECT_EQ("Handle is start\nCan't write config file " + dir_ +
                  "/missing/out.bin: No such file or directory\n",
              out.Finish());
    EXPECT_EQ(std::vector<int>{255}, gExits);
}

// A link is followed: the file it names is replaced, the link stays.
TEST_F(HandlerTest, ReadThroughSymlinkReplacesItsTarget)
{
    std::string target = dir_ + "/real.bin";
    write_file(target, "old");
    ASSERT_EQ(0, symlink("real.bin", (dir_ + "/out.bin").c_str()));
    Start(Cmd_Read);
    ReceivePacket(header(28) + le32(0) + le32(185) + sImage.substr(0, 185));
    ReceivePacket(header(28) + le32(185) + le32(56) + sImage.substr(185));
    ReceivePacket(header(28) + le32(241) + le32(0));
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(sImage, read_file(target));
    struct stat st;
    // lstat looks at the link itself; stat would follow it and could not tell whether the link is
    // still there.
    ASSERT_EQ(0, lstat((dir_ + "/out.bin").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(HandlerTest, ReadIntoDeviceWritesDirectly)
{
    // Renaming a file over /dev/null would put a plain file in the place of the device, for the
    // whole system if the test runs as root. The check at the end is that it is still a character
    // device.
    set_string(Parser.sReadFileName, "/dev/null");
    Start(Cmd_Read);
    ReceivePacket(header(28) + le32(0) + le32(185) + sImage.substr(0, 185));
    ReceivePacket(header(28) + le32(185) + le32(56) + sImage.substr(185));
    ReceivePacket(header(28) + le32(241) + le32(0));
    EXPECT_EQ(std::vector<int>{0}, gExits);
    struct stat st;
    ASSERT_EQ(0, stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// --- storing the image: by rename, or in place where a rename would change
// more than the contents --------------------------------------------------

class SaveTest : public HandlerTest
{
  protected:
    // Gathers sImage into a started read; its end stores the file.
    void ReceiveWholeImage()
    {
        ReceivePacket(header(28) + le32(0) + le32(185) + sImage.substr(0, 185));
        ReceivePacket(header(28) + le32(185) + le32(56) + sImage.substr(185));
        ReceivePacket(header(28) + le32(241) + le32(0));
    }
    static ino_t Inode(const std::string& path)
    {
        struct stat st = {};
        EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
        return st.st_ino;
    }
    // The names in `dir`, sorted.
    static std::vector<std::string> Names(const std::string& dir)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SaveTest, CommonCaseRenamesANewFile)
{
    std::string path = dir_ + "/out.bin";
    write_file(path, "old backup");
    ino_t old = Inode(path);
    Start(Cmd_Read);
    ReceiveWholeImage();
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(sImage, read_file(path));
    // The old and the new file exist side by side until the rename, so the new one cannot have
    // been given the old inode number.
    EXPECT_NE(old, Inode(path));
    EXPECT_EQ(std::vector<std::string>{"out.bin"}, Names(dir_)); // no temporary file left
}

// A new inode would part the file from its other names.
TEST_F(SaveTest, FileWithOtherNamesIsWrittenInPlace)
{
    std::string path = dir_ + "/out.bin";
    write_file(path, std::string(1000, 'o')); // longer than the image: cut to it
    ASSERT_EQ(0, link(path.c_str(), (dir_ + "/other.bin").c_str()));
    ino_t old = Inode(path);
    Start(Cmd_Read);
    ReceiveWholeImage();
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(old, Inode(path));
    EXPECT_EQ(sImage, read_file(path));
    EXPECT_EQ(sImage, read_file(dir_ + "/other.bin"));
    EXPECT_EQ((std::vector<std::string>{"other.bin", "out.bin"}), Names(dir_));
}

// An operator who may write the file but not what a rename needs: a new
// file in its directory, or a file with its owner and group.
struct InPlaceCase {
    const char* name;
    mode_t dirMode; // of the directory, owned by root
    uid_t fileUid;
    gid_t fileGid;
};

class InPlaceTable : public SaveTest, public ::testing::WithParamInterface<InPlaceCase>
{
};

const uid_t nNobody = 65534;

TEST_P(InPlaceTable, KeepsTheFileAsItIs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user than the writer";
    const InPlaceCase& c = GetParam();
    // mkdtemp makes the directory 0700; the child runs as another user and needs the search bit to
    // reach d.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0711));
    std::string sub = dir_ + "/d";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    ASSERT_EQ(0, chmod(sub.c_str(), c.dirMode));
    std::string path = sub + "/out.bin";
    write_file(path, "old backup");
    ASSERT_EQ(0, chown(path.c_str(), c.fileUid, c.fileGid));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    ino_t old = Inode(path);
    set_string(Parser.sReadFileName, path);
    Start(Cmd_Read);
    SentPackets();
    // Giving up root cannot be undone, so the store runs in a child and the parent keeps the
    // rights to check and clean up. The read was started before the fork; the child has its own
    // copy of the buffer and the connection state.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups go first and the user last: after setuid the process has no right left to change
        // its groups. Status 2 tells a failure here from status 1, a store that failed.
        if (setgroups(0, nullptr) != 0 || setgid(nNobody) != 0 || setuid(nNobody) != 0)
            _exit(2);
        ReceiveWholeImage();
        // _exit leaves out the rest of the test and the exit handlers, so the child does not run
        // TearDown and delete the directory while the parent still needs it.
        _exit(gExits == std::vector<int>{0} ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(sImage, read_file(path));
    EXPECT_EQ(old, Inode(path));
    struct stat st = {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.fileUid, st.st_uid);
    EXPECT_EQ(c.fileGid, st.st_gid);
    EXPECT_EQ(std::vector<std::string>{"out.bin"}, Names(sub));
}

// The writer is user and group 65534 without further groups. In a directory of mode 0755 owned by
// root it cannot create a file. In one of 0777 it can, but it cannot give the new file to user 0;
// in the last case, where it owns the file, it cannot give the new one to group 0.
INSTANTIATE_TEST_SUITE_P(Triggers, InPlaceTable,
                         ::testing::Values(InPlaceCase{"DirectoryTakesNoNewFile", 0755, 0, 0},
                                           InPlaceCase{"OwnerCannotBeKept", 0777, 0, 0},
                                           InPlaceCase{"GroupCannotBeKept", 0777, nNobody, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HandlerTest, RestartedReadAsksFromOffsetZeroAgain)
{
    Start(Cmd_Read);
    ReceivePacket(header(28) + le32(0) + le32(100) + sImage.substr(0, 100));
    // Empties the socket, since the next Start expects nothing but the password line in it.
    SentPackets();
    vkd.OnClose();
    Start(Cmd_Read);
    EXPECT_EQ(std::vector<std::string>{"050000001b000000000000"}, SentPackets());
    EXPECT_EQ(0u, m_BufferOffset);
}

// --- write -----------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::string file;
    std::vector<std::string> packets; // sent after each message 9, hex
    const char* printed;
};

class WriteTable : public HandlerTest, public ::testing::WithParamInterface<WriteCase>
{
};

std::string block_hex(DWORD offset, const std::string& data)
{
    // Message 7 carries offset, size and data. A block of 91 bytes at 150 has 96000000 and
    // 5b000000 after the 7 header bytes.
    return "05550000070000" + hex(le32(offset)) + hex(le32(static_cast<DWORD>(data.size()))) +
           hex(data);
}

std::string end_hex(DWORD offset) { return "05550000080000" + hex(le32(offset)) + "0000000000"; }

// The module sets the pace: each message 9 releases exactly one packet, and no block goes out
// before it. For 241 bytes that is the start, 150 bytes, 91 bytes and the end; the message 9 that
// follows the end finishes with status 0.
TEST_P(WriteTable, SendsBlocksPacedByTheModule)
{
    const WriteCase& c = GetParam();
    write_file(dir_ + "/in.bin", c.file);
    EXPECT_EQ("BINARYMODE_OK\n", Start(Cmd_Write));
    EXPECT_EQ(std::vector<std::string>{"05000000060000"}, SentPackets());
    StdoutCapture out;
    for (const std::string& expected : c.packets) {
        ReceivePacket(header(9));
        EXPECT_EQ(std::vector<std::string>{expected}, SentPackets());
        EXPECT_EQ(Transfer_Ticks, timerD);
    }
    EXPECT_TRUE(gExits.empty());
    ReceivePacket(header(9));
    EXPECT_EQ(std::vector<int>{0}, gExits);
    EXPECT_EQ(c.printed, out.Finish());
}

// Every block of `image` in order, then the end message.
std::vector<std::string> blocks_of(const std::string& image)
{
    std::vector<std::string> packets;
    // Correct for an image without extra bytes, since it runs to the string's length. For 19441
    // bytes it gives 129 blocks of 150, one of 91 and the end.
    for (size_t at = 0; at < image.size(); at += 150)
        packets.push_back(block_hex(static_cast<DWORD>(at), image.substr(at, 150)));
    packets.push_back(end_hex(static_cast<DWORD>(image.size())));
    return packets;
}

const std::string s241 = make_image(241);
const std::string s300 = make_image(300);
// Many blocks, the last one partial.
const std::string sLong = make_image(2 * 64 * 150 + 241);
const std::string s400 = make_image(241, 159);
const std::string s301 = make_image(300, 1);
const std::string sHuge = make_image(241, 600000);

// The warning comes from a step that sees bytes past the size. In File400Size241 the second block
// could take 150 bytes but only 91 are left of the image, and the end step finds bytes as well, so
// it is printed twice. In File301Size300 both blocks are full and just the end step finds the
// extra byte, so it is printed once.
INSTANTIATE_TEST_SUITE_P(
    Files, WriteTable,
    ::testing::Values(
        WriteCase{
            "Image241",
            s241,
            {block_hex(0, s241.substr(0, 150)), block_hex(150, s241.substr(150)), end_hex(241)},
            "Cfg size = 241\n"},
        WriteCase{
            "Image300",
            s300,
            {block_hex(0, s300.substr(0, 150)), block_hex(150, s300.substr(150)), end_hex(300)},
            "Cfg size = 300\n"},
        WriteCase{
            "File400Size241",
            s400,
            {block_hex(0, s400.substr(0, 150)), block_hex(150, s400.substr(150, 91)), end_hex(241)},
            "Cfg size = 241\nFile biggest realconfigs\nFile biggest realconfigs\n"},
        // The byte after the last block shows at the end step.
        WriteCase{"File301Size300",
                  s301,
                  {block_hex(0, s301.substr(0, 150)), block_hex(150, s301.substr(150, 150)),
                   end_hex(300)},
                  "Cfg size = 300\nFile biggest realconfigs\n"},
        // Far more than any image: the steps see only what they would see.
        WriteCase{"HugeFileSize241",
                  sHuge,
                  {block_hex(0, sHuge.substr(0, 150)), block_hex(150, sHuge.substr(150, 91)),
                   end_hex(241)},
                  "Cfg size = 241\nFile biggest realconfigs\nFile biggest realconfigs\n"},
        WriteCase{"ManyBlocks", sLong, blocks_of(sLong), "Cfg size = 19441\n"}),
    [](const auto& info) { return info.param.name; });

// A file that is not a whole valid image never reaches the module: not one
// message, the start included.
struct RefusedFileCase {
    const char* name;
    std::string file;
    const char* reason; // after "File NAME is not a valid configuration image: "
};

class RefusedFileTable : public HandlerTest, public ::testing::WithParamInterface<RefusedFileCase>
{
};

TEST_P(RefusedFileTable, NothingIsSent)
{
    write_file(dir_ + "/in.bin", GetParam().file);
    EXPECT_EQ("BINARYMODE_OK\nFile " + dir_ +
                  "/in.bin is not a valid configuration image: " + GetParam().reason + "\n",
              Start(Cmd_Write));
    EXPECT_TRUE(SentPackets().empty());
    EXPECT_EQ(std::vector<int>{255}, gExits);
    EXPECT_FALSE(vkd.fOpenConnection);
    EXPECT_EQ(nullptr, m_pWriteImage);
}

std::string with_byte(std::string image, size_t at, char value)
{
    image[at] = value;
    return image;
}

// A fixed seed and unsigned arithmetic, which wraps by definition, give the same 5000 bytes on
// each run, so the table can name the version found in byte 8.
const std::string sRandom = [] {
    std::string s(5000, '\0');
    unsigned n = 12345;
    for (char& c : s) {
        n = n * 1103515245u + 12345u;
        c = static_cast<char>(n >> 16);
    }
    return s;
}();

// The size field agrees with the length, so it is the minimum of 41 bytes that refuses this file.
const std::string sSize32 = [] {
    std::string s(32, '\0');
    s[0] = 32;
    return s;
}();

// Cases can break more than one rule, so the reason also fixes the order of the checks. Zeros has
// size field 0 too, yet the version is reported; NoTables and the two size cases are altered after
// the control sum was set, yet the sum is not what is named. 524289 is one above the limit, and
// ShorterThanSize loses the last 41 of 241 bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTable,
    ::testing::Values(
        RefusedFileCase{"Empty", "", "it holds 0 bytes, fewer than an image header's 41"},
        RefusedFileCase{"Size32", sSize32, "it holds 32 bytes, fewer than an image header's 41"},
        RefusedFileCase{"Zeros", std::string(50, '\0'), "format version 0, not 12"},
        RefusedFileCase{"Random", sRandom, "format version 218, not 12"},
        RefusedFileCase{"SizeZero", make_image(241).replace(0, 4, le32(0)),
                        "size field 0 outside 41..524288"},
        RefusedFileCase{"SizeTooBig", make_image(241).replace(0, 4, le32(524289)),
                        "size field 524289 outside 41..524288"},
        RefusedFileCase{"NoTables", with_byte(make_image(241), 9, 0), "table count 0 outside 1..5"},
        RefusedFileCase{"ShorterThanSize", make_image(241).substr(0, 200),
                        "it holds 200 bytes, fewer than its size field's 241"},
        RefusedFileCase{"ControlSum", with_byte(make_image(241), 100, 1),
                        "its control sum does not match"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HandlerTest, WriteOfMissingFileSendsNothing)
{
    set_string(Parser.sWriteFileName, dir_ + "/absent.bin");
    EXPECT_EQ("BINARYMODE_OK\nCan't open config file " + dir_ +
                  "/absent.bin: No such file or directory\n",
              Start(Cmd_Write));
    EXPECT_TRUE(SentPackets().empty());
    EXPECT_EQ(std::vector<int>{255}, gExits);
}

TEST_F(HandlerTest, WriteOfUnreadableFileSendsNothing)
{
    set_string(Parser.sWriteFileName, dir_); // a directory opens but cannot be read
    EXPECT_EQ("BINARYMODE_OK\nCan't read config file " + dir_ + ": Is a directory\n",
              Start(Cmd_Write));
    EXPECT_TRUE(SentPackets().empty());
    EXPECT_EQ(std::vector<int>{255}, gExits);
}

// What goes out is the image as checked, whatever happens to the file after.
TEST_F(HandlerTest, WriteSendsTheCheckedImage)
{
    write_file(dir_ + "/in.bin", s241);
    Start(Cmd_Write);
    SentPackets();
    // Same length but no valid image: were the file read again at a message 9, the x bytes would
    // show in the packets.
    write_file(dir_ + "/in.bin", std::string(241, 'x'));
    for (int i = 0; i < 3; ++i)
        ReceivePacket(header(9));
    EXPECT_EQ((std::vector<std::string>{block_hex(0, s241.substr(0, 150)),
                                        block_hex(150, s241.substr(150)), end_hex(241)}),
              SentPackets());
    EXPECT_EQ(241u, m_BufferOffset);
    EXPECT_EQ(0, realCFGLen);
}

TEST_F(HandlerTest, RestartedWriteSendsFromTheFirstByte)
{
    write_file(dir_ + "/in.bin", s300);
    Start(Cmd_Write);
    ReceivePacket(header(9));
    SentPackets();
    vkd.OnClose();
    Start(Cmd_Write);
    ReceivePacket(header(9));
    EXPECT_EQ((std::vector<std::string>{"05000000060000", block_hex(0, s300.substr(0, 150))}),
              SentPackets());
}

// A module number whose low byte is 255 would address a set nobody fills.
struct ManyCase {
    int cmd;
    int nummod;
};

class ManyModuleTable : public HandlerTest, public ::testing::WithParamInterface<ManyCase>
{
};

TEST_P(ManyModuleTable, RefusedBeforeSending)
{
    write_file(dir_ + "/in.bin", s241);
    Parser.nummod = GetParam().nummod;
    std::string printed = Start(GetParam().cmd);
    EXPECT_EQ("BINARYMODE_OK\nModule number " + std::to_string(GetParam().nummod) +
                  " does not name one module\n",
              printed);
    EXPECT_TRUE(SentPackets().empty());
    EXPECT_EQ(std::vector<int>{255}, gExits);
}

// The low byte is 255 in each case: 511 is 1ff, -1 is ffffffff and 2147483647 is 7fffffff.
INSTANTIATE_TEST_SUITE_P(Numbers, ManyModuleTable,
                         ::testing::Values(ManyCase{Cmd_Read, 255}, ManyCase{Cmd_Write, 255},
                                           ManyCase{Cmd_Read, 511}, ManyCase{Cmd_Write, -1},
                                           ManyCase{Cmd_Read, 2147483647}),
                         [](const auto& info) {
                             // The index stands in for the number, since a test name may not hold
                             // the minus sign of -1.
                             return std::string(info.param.cmd == Cmd_Read ? "Read" : "Write") +
                                    std::to_string(info.index);
                         });

} // namespace
