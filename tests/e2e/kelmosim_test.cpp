// kelmosim seen from a bare TCP client: the bytes it answers and the log it
// keeps of what it received.
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "exchange.h"
#include "harness.h"
#include "module.h"
#include "netmes.h"
#include "parse_kelmosim.h"
#include "version.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const double nWait = 10; // seconds any single answer may take
// Text mode ends a line at CR or LF. The number after the dash is the password that a simulator
// started without --password accepts.
const char sSwitch[] = "BINARYMODE-537264\r\n";
// An array rather than a pointer, so `sizeof sOk - 1` gives the 15 bytes of the answer without its
// terminating zero. A pointer here would turn those lengths into the size of a pointer.
const char sOk[] = "BINARYMODE-OK\r\n";

// EXPECT is used here and in the other helpers because the ASSERT macros return without a value
// and so compile only in functions returning void. After bad hex the test goes on with whatever
// was decoded, already marked as failed.
Bytes hex(const std::string& text)
{
    Bytes bytes;
    EXPECT_TRUE(bytes_of_hex(text, bytes)) << text;
    return bytes;
}

// A message as tarvex builds it: source (0, 0), gate 0, to module `dst`
// (255: the set of all 64 modules), with `body`.
Bytes message(uint8_t dst, short nMessage, const Bytes& body = {}, uint8_t nVir = 0)
{
    CNetMessage head;
    head.dst.nMod = dst;
    head.dst.nVir = static_cast<char>(nVir);
    head.nMessage = nMessage;
    // Filling the set has to come before the size is asked for and the header encoded. A header to
    // one module takes 7 bytes; one to the set takes 15, because 8 bytes with a bit per module
    // follow.
    if (dst == NetPoint_Many)
        head.un.multi.set.Full();
    Bytes out(static_cast<size_t>(head.nHead()));
    head.encode(out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Lowest byte first, as the offset and length fields travel: dword(150) gives 96 00 00 00.
Bytes dword(uint32_t v)
{
    Bytes out(4);
    put_dword_le(out.data(), v);
    return out;
}

// The first argument is taken by value, so the copy can grow and be returned while the caller's
// own bytes stay as they were. Calls nest: offset, then length, then data.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A client in binary mode with the simulator.
struct Binary {
    RawClient client;
    explicit Binary(const SimProcess& sim) : Binary(sim.port()) {}
    // Sends the default password, so it suits simulators started without --password and without
    // --noise. Reading exactly the 15 bytes of the answer leaves the stream at the start of the
    // first packet, which receivePacket relies on.
    explicit Binary(int port) : client(port)
    {
        Bytes answer;
        EXPECT_TRUE(client.send(sSwitch));
        EXPECT_TRUE(client.receive(sizeof sOk - 1, answer, nWait));
        EXPECT_EQ(std::string(answer.begin(), answer.end()), sOk);
    }
    // Sends `payload` and returns the hex of the next packet received.
    std::string ask(const Bytes& payload)
    {
        // The reply is simply the next packet in the stream, not one matched to the question. A
        // listing of the whole set brings several replies; the ones after the first must be
        // fetched with next(), or a later ask() would return them instead.
        EXPECT_TRUE(client.sendPacket(payload));
        return next();
    }
    std::string next()
    {
        Bytes reply;
        EXPECT_TRUE(client.receivePacket(reply, nWait));
        return hex_of(reply);
    }
};

// The log once the simulator has ended: complete, whatever it was doing.
std::string final_log(SimProcess& sim)
{
    // The simulator must have ended before the log is read, otherwise last lines could still be
    // missing. A client that is still connected at this point gets its "close" line from the stop
    // itself, so expected logs end with one either way.
    EXPECT_TRUE(sim.stop());
    return sim.log();
}

TEST(KelmosimText, AnswersTheSwitchLine)
{
    // One simulator run: its options, the bytes sent, the bytes expected back, and the log up to
    // but not including the final "1 close", which the loop adds for each case.
    struct Case {
        const char* sName;
        std::vector<std::string> args;
        std::string sent;
        std::string sAnswer;
        std::string sLog;
    };
    // In the case with other lines, "hello" ends with LF, the short password with CR and the odd
    // bytes with CR LF, yet no empty line is logged, so CR LF counts as one end. The backslash is
    // itself written as \x5c, which keeps a logged escape distinct from the same characters
    // received as text. Noise, splitting and delay change what is sent or when, so the log of
    // received lines stays the same.
    const Case cases[] = {
        {"right password", {}, sSwitch, sOk, "1 open\n1 text BINARYMODE-537264\n"},
        {"wrong password",
         {},
         "BINARYMODE-537265\r\n",
         "BINARYMODE-ER\r\n",
         "1 open\n1 text BINARYMODE-537265\n"},
        {"own password",
         {"--password", "ab c#9"},
         "BINARYMODE-ab c#9\r\n",
         sOk,
         "1 open\n1 text BINARYMODE-ab c#9\n"},
        {"default refused when another is set",
         {"--password", "111111"},
         sSwitch,
         "BINARYMODE-ER\r\n",
         "1 open\n1 text BINARYMODE-537264\n"},
        {"other lines ignored, any line end, odd bytes escaped",
         {},
         std::string("hello\nBINARYMODE-53726\r\x01\\\xff\r\n") + sSwitch,
         sOk,
         "1 open\n1 text hello\n1 text BINARYMODE-53726\n1 text \\x01\\x5c\\xff\n"
         "1 text BINARYMODE-537264\n"},
        {"noise before the answer",
         {"--noise", "2"},
         sSwitch,
         std::string("kelmo: noise 1\r\nkelmo: noise 2\r\n") + sOk,
         "1 open\n1 text BINARYMODE-537264\n"},
        {"LF split off, bytes one by one",
         {"--split-lf", "--split-writes"},
         sSwitch,
         sOk,
         "1 open\n1 text BINARYMODE-537264\n"},
        {"delayed answer",
         {"--delay-ms", "30"},
         sSwitch,
         sOk,
         "1 open\n1 text BINARYMODE-537264\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.started());
        {
            RawClient client(sim.port());
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(c.sent));
            Bytes answer;
            // Asks for the exact length of the answer, so pieces sent one by one are gathered
            // before the comparison. With noise the length includes the noise lines, which come
            // first.
            EXPECT_TRUE(client.receive(c.sAnswer.size(), answer, nWait));
            EXPECT_EQ(std::string(answer.begin(), answer.end()), c.sAnswer);
        }
        EXPECT_EQ(final_log(sim), c.sLog + "1 close\n");
    }
}

// The bytes 05 00 and the five bytes "abc" CR LF would form one complete packet in binary mode. A
// simulator that had switched in spite of the refusal would therefore log a "pkt" line here
// instead of a "text" line.
TEST(KelmosimText, StaysInTextModeAfterARefusal)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    RawClient client(sim.port());
    ASSERT_TRUE(client.send("BINARYMODE-000000\r\n"));
    Bytes answer;
    // The refusal is as long as the acceptance, 15 bytes. Reading it off completely keeps it from
    // being mistaken for the answer to the second switch line.
    ASSERT_TRUE(client.receive(15, answer, nWait));
    // Still text: these bytes are a line, not a packet, and a second switch
    // line is answered.
    ASSERT_TRUE(client.send(std::string("\x05\x00", 2) + "abc\r\n" + sSwitch));
    // `answer` still holds the refusal when it is passed again. The comparison below needs it to
    // contain just the new 15 bytes, so receive() must replace its contents and not append to
    // them.
    ASSERT_TRUE(client.receive(15, answer, nWait));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), sOk);
    EXPECT_EQ(final_log(sim), "1 open\n1 text BINARYMODE-000000\n1 text \\x05\\x00abc\n"
                              "1 text BINARYMODE-537264\n1 close\n");
}

TEST(KelmosimList, EachModuleInTheSetAnswersInOrder)
{
    // Given in descending order on purpose: the replies are expected in ascending order of module
    // number, 3, 5, 70, whatever the order on the command line.
    SimProcess sim({"--module", "num=70,type=4,version=65535,status=1", "--module",
                    "num=5,type=2,version=10203,time=2009-03-14T15:26:53", "--module",
                    "num=3,type=0,version=0,time=2000-01-01T00:00:00,status=0"});
    ASSERT_TRUE(sim.started());
    // Body: type, version, clock (control, s, min, h, weekday, day, month,
    // year), status when one is set.
    const std::string sBody3 = std::string("00") + "0000" + "0000000006010100" + "00";
    // Version 10203 is 0x27db, sent low byte first as db 27. The clock holds plain binary numbers:
    // 53 s is 35, 26 min is 1a, 15 h is 0f, then weekday 06 for a Saturday, day 0e, month 03 and
    // year 09, counted from 2000. Module 5 has no status, so its body ends here.
    const std::string sBody5 = std::string("02") + "db27" + "00351a0f060e0309";
    // A module given no time lists a clock of eight zero bytes, and version 65535 fills both
    // version bytes.
    const std::string sBody70 = std::string("04") + "ffff" + "0000000000000000" + "01";
    Binary bin(sim);
    EXPECT_EQ(bin.ask(message(255, 4)), "00000300040000" + sBody3);
    EXPECT_EQ(bin.next(), "00000500040000" + sBody5);
    EXPECT_EQ(bin.next(), "00004600040000" + sBody70);
    // A set with module 5 only: module 70 has no bit and answers anyway.
    EXPECT_EQ(bin.ask(hex("ff000000040000"
                          "2000000000000000")),
              "00000500040000" + sBody5);
    // In the set above, 20 in the first byte is bit 5. Eight bytes reach module 63 at most, so
    // module 70 cannot be named by a set at all.
    EXPECT_EQ(bin.next(), "00004600040000" + sBody70);
    // One module by its number; the reply goes back to the asker's address.
    EXPECT_EQ(bin.ask(hex("0309070104003f")), "07010300040000" + sBody3);
    // No module 9, and a message no module takes: logged, not answered.
    ASSERT_TRUE(bin.client.sendPacket(message(9, 4)));
    // Message 28 is the number the simulator itself uses for its block replies, so a module does
    // not accept it as a request.
    ASSERT_TRUE(bin.client.sendPacket(message(5, 28)));
    // Doubles as the proof of silence: had either of the two packets before it been answered, that
    // answer would be the next packet and the comparison would fail.
    EXPECT_EQ(bin.ask(message(5, 4)), "00000500040000" + sBody5);
    EXPECT_EQ(final_log(sim), "1 open\n1 text BINARYMODE-537264\n"
                              "1 pkt ff000000040000ffffffffffffffff\n"
                              "1 pkt ff0000000400002000000000000000\n"
                              "1 pkt 0309070104003f\n"
                              "1 pkt 09000000040000\n"
                              "1 error no module 9\n"
                              "1 pkt 050000001c0000\n"
                              "1 error unexpected message 28\n"
                              "1 pkt 05000000040000\n"
                              "1 close\n");
}

// Reads module `num` from offset 0 the way tarvex does, one request per
// reply, and returns the data gathered; the replies' hex in `replies`.
Bytes read_image(Binary& bin, uint8_t num, std::vector<std::string>& replies)
{
    // Starts empty on each call, while `replies` is only appended to, so a caller that passes the
    // same vector twice finds both reads in it.
    Bytes image;
    // The bound stops a simulator that never reports an end. At the usual 185 bytes a block, the
    // largest image of 381920 bytes needs 2065 data replies and the end, which fits; with smaller
    // blocks 3000 requests reach less far, for instance 300000 bytes at block=100.
    for (int nBlocks = 0; nBlocks < 3000; ++nBlocks) {
        // The next offset is the number of bytes gathered so far, not a sum of the offset or size
        // fields in the replies. Those fields are left for the caller to judge through `replies`.
        EXPECT_TRUE(
            bin.client.sendPacket(message(num, 27, dword(static_cast<uint32_t>(image.size())))));
        Bytes reply;
        // 15 bytes are the 7 of the header plus offset and data size of 4 bytes each. A shorter
        // reply must stop the loop here, because the lines below index up to byte 14 without a
        // further check.
        if (!bin.client.receivePacket(reply, nWait) || reply.size() < 15) {
            ADD_FAILURE() << "no block reply at offset " << image.size();
            break;
        }
        // The end reply is recorded too, before the loop leaves, so there is one entry more than
        // there are data blocks.
        replies.push_back(hex_of(Bytes(reply.begin(), reply.begin() + 15)));
        uint32_t nSize = get_dword_le(&reply[11]);
        if (nSize == 0)
            break;
        // Takes the bytes that really arrived; the size field decides only whether the image has
        // ended.
        image.insert(image.end(), reply.begin() + 15, reply.end());
    }
    return image;
}

TEST(KelmosimRead, ServesTheImageInBlocks)
{
    SimProcess sim({"--module", "num=9,block=100"});
    ASSERT_TRUE(sim.started());
    Binary bin(sim);
    std::vector<std::string> replies;
    // A module given no size serves 241 bytes, hence blocks of 100, 100 and 41 (0x29), then an end
    // reply at offset 241 (0xf1) with size 0.
    Bytes image = read_image(bin, 9, replies);
    // Header (to 0 from 9, message 28), offset, data size.
    EXPECT_EQ(replies, (std::vector<std::string>{
                           "00000900"
                           "1c0000"
                           "00000000"
                           "64000000",
                           "00000900"
                           "1c0000"
                           "64000000"
                           "64000000",
                           "00000900"
                           "1c0000"
                           "c8000000"
                           "29000000",
                           "00000900"
                           "1c0000"
                           "f1000000"
                           "00000000",
                       }));
    // The third argument is the module number: the generated contents depend on it, so an image
    // from another module would not match.
    EXPECT_EQ(image, make_image(241, Image_LengthIsSize, 9));
    // A fatal check, because the next line views the bytes as a CAll and sums over them; a short
    // image would be read past its end.
    ASSERT_EQ(image.size(), 241u);
    EXPECT_TRUE(reinterpret_cast<const CAll*>(image.data())->checkControlSum());
    // Out of order: answered, and reported.
    EXPECT_EQ(bin.ask(message(9, 27, dword(50))).substr(14, 16), "3200000064000000");
    // Offset 50 (0x32) was served with a full block of 100 (0x64), although the read before it had
    // ended at 241. The mismatch shows up in the log alone, so a client's mistake can be found
    // without changing what the client sees.
    EXPECT_EQ(final_log(sim), "1 open\n1 text BINARYMODE-537264\n"
                              "1 pkt 090000001b000000000000\n"
                              "1 pkt 090000001b000064000000\n"
                              "1 pkt 090000001b0000c8000000\n"
                              "1 pkt 090000001b0000f1000000\n"
                              "1 pkt 090000001b000032000000\n"
                              "1 error module 9 read offset 50, expected 241\n"
                              "1 close\n");
}

TEST(KelmosimRead, ServesAGivenImageFileUnchanged)
{
    TempDir dir;
    // The first number is the size the image claims, the second the length it really has: 700
    // bytes that call themselves 1000. It is also made for module 4 and served by module 2, so any
    // regeneration or repair on the way would show.
    Bytes given = make_image(1000, 700, 4); // short of its size: still served as it is
    write_file(dir.file("given.bin"), given);
    SimProcess sim({"--module", "num=2,image=" + dir.file("given.bin")});
    ASSERT_TRUE(sim.started());
    Binary bin(sim);
    std::vector<std::string> replies;
    EXPECT_EQ(read_image(bin, 2, replies), given);
    EXPECT_EQ(replies.size(), 5u); // 185 * 3 + 145, then the end
}

// Offsets are spelled out for each request instead of using read_image, because that helper
// follows the data received and could not show a wrong field beside correct data.
TEST(KelmosimRead, ShowsItsBlockFaults)
{
    // The two fields as sent are kept apart from the data that follows, since most of these faults
    // make the two disagree.
    struct Reply {
        uint32_t nOffsetField;
        uint32_t nSizeField;
        uint32_t nDataFrom; // where in the served stream the data comes from
        uint32_t nDataLength;
    };
    struct Case {
        const char* sFaults;
        std::vector<uint32_t> offsets; // requested in turn
        std::vector<Reply> replies;
    };
    // The default image of 241 bytes in blocks of 100; the request at 241 fetches the end reply.
    const std::vector<uint32_t> nUsual = {0, 100, 200, 241};
    // With dup-offset=2 the second reply repeats the first, offset and data. wrong-offset=3 sends
    // 201 in place of 200 with the right data. oversize=1 claims 200 bytes while 100 follow.
    // early-end=150 cuts the second block to 50 bytes and ends there. extra=70 lengthens the
    // stream to 241 + 70 = 311, so the block at 200 is full, 41 bytes of image and 59 of filler,
    // and the one at 300 has 11. corrupt-sum leaves the fields alone and shows only in the data.
    const Case cases[] = {
        {"", nUsual, {{0, 100, 0, 100}, {100, 100, 100, 100}, {200, 41, 200, 41}, {241, 0, 0, 0}}},
        {",dup-offset=2",
         nUsual,
         {{0, 100, 0, 100}, {0, 100, 0, 100}, {200, 41, 200, 41}, {241, 0, 0, 0}}},
        {",wrong-offset=3",
         nUsual,
         {{0, 100, 0, 100}, {100, 100, 100, 100}, {201, 41, 200, 41}, {241, 0, 0, 0}}},
        {",oversize=1",
         nUsual,
         {{0, 200, 0, 100}, {100, 100, 100, 100}, {200, 41, 200, 41}, {241, 0, 0, 0}}},
        {",end-offset=7",
         nUsual,
         {{0, 100, 0, 100}, {100, 100, 100, 100}, {200, 41, 200, 41}, {7, 0, 0, 0}}},
        {",early-end=150", {0, 100, 150}, {{0, 100, 0, 100}, {100, 50, 100, 50}, {150, 0, 0, 0}}},
        {",extra=70",
         {0, 100, 200, 300, 311},
         {{0, 100, 0, 100},
          {100, 100, 100, 100},
          {200, 100, 200, 100},
          {300, 11, 300, 11},
          {311, 0, 0, 0}}},
        // Counting restarts with every read from offset 0.
        {",wrong-offset=1",
         {0, 100, 0},
         {{1, 100, 0, 100}, {100, 100, 100, 100}, {1, 100, 0, 100}}},
        {",corrupt-sum",
         nUsual,
         {{0, 100, 0, 100}, {100, 100, 100, 100}, {200, 41, 200, 41}, {241, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        std::string setup = std::string("num=6,block=100") + c.sFaults;
        SCOPED_TRACE(setup);
        // The stream a read serves: the image, then the filler of "extra".
        Bytes stream = make_image(241, 400, 6);
        // This fault inverts one byte of the header, at index 39. XOR with 0xFF is sure to change
        // it, whatever value the image has there.
        if (std::string(c.sFaults) == ",corrupt-sum")
            stream[39] ^= 0xFF;
        SimProcess sim({"--module", setup});
        ASSERT_TRUE(sim.started());
        Binary bin(sim);
        // Guards the table itself: the loop indexes both lists with one counter, so a case with
        // fewer replies than offsets would read past the end.
        ASSERT_EQ(c.offsets.size(), c.replies.size());
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            const Reply& r = c.replies[i];
            Bytes expected = concat(concat(hex("00000600"
                                               "1c0000"),
                                           dword(r.nOffsetField)),
                                    dword(r.nSizeField));
            // The data range is counted in the served stream, not from the requested offset: the
            // repeated block of dup-offset was asked for at 100 and still takes its bytes from 0.
            // For an end reply the length is 0 and nothing is added.
            expected.insert(expected.end(), stream.begin() + r.nDataFrom,
                            stream.begin() + r.nDataFrom + r.nDataLength);
            EXPECT_EQ(bin.ask(message(6, 27, dword(c.offsets[i]))), hex_of(expected))
                << "request " << i;
        }
    }
}

// A write runs as message 6 to begin, message 7 for each block with its offset, length and data,
// and message 8 to end. The module acknowledges each of them with message 9, and the client waits
// for that before it goes on.
TEST(KelmosimWrite, StoresSavesAndServesTheWrittenImage)
{
    SimProcess sim({"--module", "num=3"});
    ASSERT_TRUE(sim.started());
    // Made for 77 while it is written to module 3, so it differs from the image module 3 starts
    // with and the final read cannot pass on the old contents.
    const Bytes image = make_image(241, Image_LengthIsSize, 77);
    const std::string sReady = "00000300090000";
    Binary bin(sim);
    EXPECT_EQ(bin.ask(message(3, 6)), sReady);
    // 150 bytes is the most a write block may carry, less than the 185 of a read block. The 241
    // bytes therefore go out as 150 and 91.
    Bytes first(image.begin(), image.begin() + 150);
    Bytes second(image.begin() + 150, image.end());
    EXPECT_EQ(bin.ask(message(3, 7, concat(concat(dword(0), dword(150)), first), 85)), sReady);
    // Checked between the blocks: a half-written image must not appear as a file. It is saved when
    // the end message arrives.
    EXPECT_FALSE(file_exists(sim.savedPath(3)));
    EXPECT_EQ(bin.ask(message(3, 7, concat(concat(dword(150), dword(91)), second), 85)), sReady);
    // The end names the total size as its offset, then length 0 and a single data byte 0. Anything
    // else in these places is logged as an error.
    EXPECT_EQ(bin.ask(message(3, 8, concat(concat(dword(241), dword(0)), {0}), 85)), sReady);
    EXPECT_EQ(read_file(sim.savedPath(3)), image);
    std::vector<std::string> replies;
    EXPECT_EQ(read_image(bin, 3, replies), image);
    // A log without the word "error" confirms that this is the sequence the simulator regards as
    // correct, beyond having acknowledged it.
    std::string sLog = final_log(sim);
    EXPECT_EQ(sLog.find("error"), std::string::npos) << sLog;
}

// Mistakes are acknowledged exactly like correct blocks and reported in the log only, so a client
// cannot learn of them from the replies.
TEST(KelmosimWrite, ReportsBlocksOutOfStep)
{
    SimProcess sim({"--module", "num=3"});
    ASSERT_TRUE(sim.started());
    Binary bin(sim);
    const std::string sReady = "00000300090000";
    EXPECT_EQ(bin.ask(message(3, 6)), sReady);
    EXPECT_EQ(bin.ask(message(3, 7, concat(concat(dword(0), dword(3)), {1, 2, 3}))), sReady);
    // A repeated block, a length that is not the data's, an empty block, and
    // an end at the wrong offset with a wrong length and no data byte.
    EXPECT_EQ(bin.ask(message(3, 7, concat(concat(dword(0), dword(3)), {1, 2, 3}))), sReady);
    // Claims 4 bytes and carries 2. The two that arrived are stored and the expected offset moves
    // from 3 to 5, which is why the next block below starts at 5.
    EXPECT_EQ(bin.ask(message(3, 7, concat(concat(dword(3), dword(4)), {4, 5}))), sReady);
    EXPECT_EQ(bin.ask(message(3, 7, concat(dword(5), dword(0)))), sReady);
    // One packet with three faults, each with its own log line: offset 9 instead of 5, length 1
    // instead of 0, and no closing data byte.
    EXPECT_EQ(bin.ask(message(3, 8, concat(dword(9), dword(1)))), sReady);
    // What was stored is what the module holds now.
    EXPECT_EQ(read_file(sim.savedPath(3)), (Bytes{1, 2, 3, 4, 5}));
    // The repeated block was reported with "expected 3" and not stored again, otherwise the saved
    // file would hold 1, 2, 3 twice. Error lines follow directly after the packet that caused
    // them.
    EXPECT_EQ(final_log(sim), "1 open\n1 text BINARYMODE-537264\n"
                              "1 pkt 03000000060000\n"
                              "1 pkt 0300000007000000000000030000000102"
                              "03\n"
                              "1 pkt 0300000007000000000000030000000102"
                              "03\n"
                              "1 error module 3 write offset 0, expected 3\n"
                              "1 pkt 030000000700000300000004000000"
                              "0405\n"
                              "1 error module 3 write length 4, data 2\n"
                              "1 pkt 03000000070000"
                              "05000000"
                              "00000000\n"
                              "1 error module 3 write length 0 out of 1..150\n"
                              "1 pkt 03000000080000"
                              "09000000"
                              "01000000\n"
                              "1 error module 3 write end offset 9, expected 5\n"
                              "1 error module 3 write end length 1, expected 0\n"
                              "1 error module 3 write end data of 0 bytes, expected one byte 0\n"
                              "1 close\n");
}

TEST(KelmosimModule, AnswerFaults)
{
    // Module 1 is faulty; module 2 answers every listing, so its reply shows
    // where module 1 kept silent.
    struct Case {
        const char* sFaults;
        std::vector<bool> answers; // per listing sent to module 1, then 2
        std::vector<std::string> fromModule1;
    };
    // What a module given nothing but a number lists: type 1, version 10000 (0x2710, low byte
    // first), no time and no status.
    const std::string sList1 = "00000100040000"
                               "01"
                               "1027"
                               "0000000000000000";
    // An abort is a bare header with message 10 and stands in place of the listing reply.
    const std::string sAbort1 = "000001000a0000";
    // silent-after=2 answers two requests and none after them, while abort=2 strikes the second
    // request alone and the third gets a normal listing again.
    const Case cases[] = {
        {"", {true, true, true}, {sList1, sList1, sList1}},
        {",silent", {false, false, false}, {}},
        {",silent-after=2", {true, true, false}, {sList1, sList1}},
        {",abort=2", {true, true, true}, {sList1, sAbort1, sList1}},
    };
    for (const Case& c : cases) {
        std::string setup = std::string("num=1") + c.sFaults;
        SCOPED_TRACE(setup);
        SimProcess sim({"--module", setup, "--module", "num=2"});
        ASSERT_TRUE(sim.started());
        Binary bin(sim);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            // Nothing is awaited here, because module 1 may stay silent and waiting would cost the
            // whole time limit. The reply from module 2 marks the point by which an answer from
            // module 1 would have come.
            ASSERT_TRUE(bin.client.sendPacket(message(1, 4)));
            std::string sReply = bin.ask(message(2, 4));
            // The first 8 hex digits are destination and source. If the source is not module 2,
            // the packet is module 1's listing or abort, and the reply from module 2 has yet to be
            // read.
            if (sReply.compare(0, 8, "00000200") != 0) {
                got.push_back(sReply);
                sReply = bin.next();
            }
            EXPECT_EQ(sReply.substr(0, 8), "00000200") << "listing " << i;
        }
        EXPECT_EQ(got, c.fromModule1);
    }
}

TEST(KelmosimConnection, DropsAfterAPacketOnTheFirstConnectionOnly)
{
    struct Case {
        std::vector<std::string> args;
        bool fSecondDropped;
    };
    const Case cases[] = {
        {{"--drop-after", "2"}, false},
        {{"--drop-after", "2", "--faults-every-connection"}, true},
    };
    const std::string sOpen = " open\n";
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--module", "num=1"});
        SimProcess sim(args);
        ASSERT_TRUE(sim.started());
        std::string sExpected;
        for (int nConn = 1; nConn <= 2; ++nConn) {
            SCOPED_TRACE("connection " + std::to_string(nConn));
            // Connection faults strike the first connection by default; --faults-every-connection
            // extends them to later ones.
            bool fDropped = nConn == 1 || c.fSecondDropped;
            std::string n = std::to_string(nConn);
            Binary bin(sim);
            EXPECT_EQ(bin.ask(message(1, 4)).substr(0, 14), "00000100040000");
            ASSERT_TRUE(bin.client.sendPacket(message(1, 4)));
            // The packet that triggers the drop is logged like the one before it, so both appear
            // whether or not the connection survives.
            sExpected += n + " open\n" + n + " text BINARYMODE-537264\n" + n +
                         " pkt 01000000040000\n" + n + " pkt 01000000040000\n";
            if (fDropped) {
                EXPECT_TRUE(bin.client.waitClosed(nWait));
            } else {
                EXPECT_EQ(bin.next().substr(0, 14), "00000100040000");
            }
            sExpected += n + " close\n";
            // A connection that was not dropped is closed by `bin` going out of scope at the end
            // of the round. Waiting for its "close" line inside the round would wait for something
            // that cannot have happened yet.
            if (!fDropped)
                continue;
            // The simulator has closed: its log says so before the next
            // connection is taken.
            EXPECT_TRUE(sim.waitForLog(n + " close\n", nWait));
        }
        EXPECT_EQ(final_log(sim), sExpected);
    }
}

// The delay is the line's, on every connection (a rehearsal's slow line
// stays slow after the listing); --delay-first-only keeps it to the first.
// Only what the delay guarantees is judged: no answer before it.
TEST(KelmosimConnection, DelaysEveryConnectionUnlessFirstOnly)
{
    struct Case {
        std::vector<std::string> args;
        bool fSecondDelayed;
    };
    const Case cases[] = {
        {{"--delay-ms", "3000"}, true},
        {{"--delay-ms", "3000", "--delay-first-only"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.started());
        for (int nConn = 1; nConn <= 2; ++nConn) {
            SCOPED_TRACE("connection " + std::to_string(nConn));
            RawClient client(sim.port());
            ASSERT_TRUE(client.send(sSwitch));
            Bytes answer;
            // Half a second is well inside the delay of 3 s. A slow machine can only make the
            // answer later, so this check does not fail from load.
            if (nConn == 1 || c.fSecondDelayed) {
                EXPECT_FALSE(client.receive(1, answer, 0.5)) << "answered before the delay";
            }
            // Nothing has been received so far, so this asks for the full 15 bytes. The delay is
            // added to the usual limit because it is part of the expected time.
            ASSERT_TRUE(client.receive(sizeof sOk - 1 - answer.size(), answer, nWait + 3));
            EXPECT_EQ(std::string(answer.begin(), answer.end()), sOk);
        }
    }
}

// Without --time-limit it runs until told to end: a rehearsal's fleet does
// not vanish after some minutes; SIGTERM still ends it at once.
TEST(KelmosimLifecycle, HasNoTimeLimitUnlessGivenOne)
{
    TSimSettings settings;
    std::string sError;
    ASSERT_TRUE(parse_kelmosim_args({"--demo"}, settings, sError)) << sError;
    // Zero stands for no limit inside the settings. On the command line "--time-limit 0" is
    // refused, so it cannot be given as a value.
    EXPECT_EQ(settings.nTimeLimit, 0);
    ASSERT_TRUE(parse_kelmosim_args({"--time-limit", "2.5"}, settings, sError)) << sError;
    EXPECT_EQ(settings.nTimeLimit, 2.5);
    EXPECT_NE(std::string(kelmosim_help())
                  .find("--time-limit S      exit by itself after S "
                        "seconds (default: no limit;"),
              std::string::npos);

    TempDir dir;
    // Started directly with just these options, so no time limit can come from the test's own
    // helper. Port 0 lets the system choose a free port.
    ProcessHandle sim({kelmosim_path(), "--port", "0", "--port-file", dir.file("port")});
    ASSERT_TRUE(sim.started());
    // The listening line shows that the start is over, so the signal below meets a simulator at
    // work and not one still setting up.
    ASSERT_TRUE(sim.waitForOutput("kelmosim listening on 127.0.0.1:", nWait)) << sim.result().err;
    EXPECT_TRUE(sim.running());
    ASSERT_TRUE(sim.kill(SIGTERM));
    ASSERT_TRUE(sim.wait(nWait));
    EXPECT_EQ(sim.result().status, 0);
    // Status 0 is also how a time limit ends the run; the missing message tells the two apart.
    EXPECT_EQ(sim.result().out.find("time limit"), std::string::npos) << sim.result().out;
}

TEST(KelmosimConnection, ServesOneConnectionAtATime)
{
    SimProcess sim({"--module", "num=1"});
    ASSERT_TRUE(sim.started());
    auto first = std::make_unique<Binary>(sim);
    // The system completes this connection while the simulator is busy with the first client, so
    // both connecting and sending succeed although nobody has accepted it yet.
    RawClient second(sim.port());
    ASSERT_TRUE(second.send(sSwitch));
    EXPECT_EQ(first->ask(message(1, 4)).substr(0, 14), "00000100040000");
    // Destroying the first client closes its connection, and only then does the second get its
    // answer. In the log "2 open" accordingly follows "1 close", even though the switch line had
    // been sent much earlier.
    first.reset();
    Bytes answer;
    ASSERT_TRUE(second.receive(sizeof sOk - 1, answer, nWait));
    EXPECT_EQ(final_log(sim), "1 open\n1 text BINARYMODE-537264\n1 pkt 01000000040000\n"
                              "1 close\n2 open\n2 text BINARYMODE-537264\n2 close\n");
}

TEST(KelmosimConnection, IsStrictAboutFraming)
{
    struct Case {
        const char* sName;
        std::string sSent; // hex, after the switch
        std::string sLog;  // what follows the switch line in the log
        bool fClosed;
    };
    const std::string sPad = std::string(193 * 2, '0'); // 7 + 193 = 200 bytes
    // The length is two bytes, low byte first, and 1 to 200 is accepted. 00 01 is 256: a reader of
    // the low byte alone would report 0. A bad length closes the connection, since there is no
    // telling where the next packet starts. A packet too short for its header is logged as an
    // error and the connection goes on, because its end is known.
    const Case cases[] = {
        {"length 0", "0000", "1 error bad packet length 0\n", true},
        {"length 201",
         "c900"
         "01000000040000",
         "1 error bad packet length 201\n", true},
        {"length 256", "0001", "1 error bad packet length 256\n", true},
        {"length 200 is taken",
         "c800"
         "01000000040000" +
             sPad,
         "1 pkt 01000000040000" + sPad + "\n", false},
        {"short single header",
         "0500"
         "0100000004",
         "1 pkt 0100000004\n1 error packet of 5 bytes is shorter than its header of 7\n", false},
        {"short set header",
         "0e00"
         "ff000000040000ffffffffffffff",
         "1 pkt ff000000040000ffffffffffffff\n"
         "1 error packet of 14 bytes is shorter than its header of 15\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        SimProcess sim({"--module", "num=1"});
        ASSERT_TRUE(sim.started());
        std::string sLog = "1 open\n1 text BINARYMODE-537264\n" + c.sLog;
        {
            Binary bin(sim);
            ASSERT_TRUE(bin.client.send(hex(c.sSent)));
            if (c.fClosed) {
                // Closed by the simulator: the client has sent its bytes and keeps its own end
                // open.
                EXPECT_TRUE(bin.client.waitClosed(nWait));
            } else {
                // Still framing: a question after it is answered.
                if (c.sSent.size() > 100) {
                    // Applies to the 200-byte case, the one whose hex exceeds 100 digits. Its
                    // first bytes are a proper listing request and the padding is ignored, so it
                    // has a reply of its own that must be read before the next question.
                    EXPECT_EQ(bin.next().substr(0, 14), "00000100040000");
                }
                EXPECT_EQ(bin.ask(message(1, 4)).substr(0, 14), "00000100040000");
                sLog += "1 pkt 01000000040000\n";
            }
        }
        EXPECT_EQ(final_log(sim), sLog + "1 close\n");
    }
}

TEST(KelmosimConnection, SendsWhatItIsToldToWhenItIsTold)
{
    // The number before the colon counts packets received, so 0 means straight after the switch is
    // answered. The plain form is framed, giving 02 00 01 02 for "0102" and 00 00 for empty data;
    // the raw form sends c9 without a length. Split writes and a delay are added to show that they
    // leave bytes and order alone.
    SimProcess sim({"--module", "num=1", "--send-after", "0:0102", "--send-raw-after", "1:c9",
                    "--send-after", "1:", "--split-writes", "--delay-ms", "2"});
    ASSERT_TRUE(sim.started());
    RawClient client(sim.port());
    ASSERT_TRUE(client.send(sSwitch));
    Bytes got;
    EXPECT_TRUE(client.receive(sizeof sOk - 1 + 4, got, nWait));
    EXPECT_EQ(hex_of(got), hex_of(concat(Bytes(sOk, sOk + sizeof sOk - 1), hex("02000102"))));
    // Read back as a plain stream and not with receivePacket, because the raw byte c9 between the
    // packets would be taken for part of a length.
    ASSERT_TRUE(client.sendPacket(message(1, 4)));
    // The answer, then the raw byte and the empty packet, in that order.
    EXPECT_TRUE(client.receive(2 + 18 + 1 + 2, got, nWait));
    // 0x12 is 18, the 7 bytes of header and the 11 of type, version and clock.
    EXPECT_EQ(hex_of(got), "1200"
                           "00000100040000"
                           "01"
                           "1027"
                           "0000000000000000"
                           "c9"
                           "0000");
}

TEST(KelmosimCommandLine, RefusesBadArguments)
{
    struct Case {
        std::vector<std::string> args;
        std::string sReason;
    };
    // Numeric cases sit just outside their range: 65536, 40, 186, 255 and 4097. 255 is refused as
    // a module number because it addresses the set. dup-offset starts at 2, since the first block
    // has none before it to repeat. 2023 has no 29 February. "absent" is a value for a module's
    // time but not for --write-time. Exchanges use consecutive ports, so 65535 leaves no room for
    // a second one.
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port"}, "--port wants a value"},
        {{"--port", "65536"}, "--port wants a number from 0 to 65535"},
        {{"--password", "12345"}, "--password wants exactly six characters"},
        {{"--time-limit", "0"}, "--time-limit wants"},
        {{"--send-after", "1:abc"}, "--send-after wants N:HEX"},
        {{"--send-raw-after", "1:"}, "--send-raw-after wants N:HEX"},
        {{"--module", "type=2"}, "\"num\" is missing"},
        {{"--module", "num=255"}, "\"num\" wants a number from 0 to 254"},
        {{"--module", "num=1,size=40"}, "\"size\" wants a number from 41 to 381920"},
        {{"--module", "num=1,block=186"}, "\"block\" wants a number from 1 to 185"},
        {{"--module", "num=1,size=300,image=x"}, "\"size\" and \"image\" exclude each other"},
        {{"--module", "num=1,num=2"}, "\"num\" is given twice"},
        {{"--module", "num=1,colour=red"}, "unknown key \"colour\""},
        {{"--module", "num=1,silent=1"}, "\"silent\" takes no value"},
        {{"--module", "num=1,dup-offset=1"}, "\"dup-offset\" wants a number from 2"},
        {{"--module", "num=1,time=2023-02-29T00:00:00"}, "\"time\" wants"},
        {{"--module", "num=1", "--module", "num=1,type=2"}, "module 1 is given twice"},
        {{"--module", "num=1,image=/nonexistent/image.bin"}, "cannot open image"},
        {{"--exchanges", "0"}, "--exchanges wants a number from 1 to 4096"},
        {{"--exchanges", "4097"}, "--exchanges wants a number from 1 to 4096"},
        {{"--port", "65535", "--exchanges", "2"}, "--port 65535 with --exchanges 2 goes past"},
        {{"--module", "num=1,exchange=0"}, "\"exchange\" wants a number from 1 to 4096"},
        {{"--module", "num=1,exchange=2"},
         "module 1 of exchange 2: \"exchange\" wants --exchanges"},
        {{"--module", "num=1,exchange=3", "--exchanges", "2"},
         "module 1 of exchange 3: there are only 2 exchanges"},
        {{"--exchanges", "2", "--module", "num=1,exchange=2", "--module", "num=1,exchange=2"},
         "module 1 is given twice for exchange 2"},
        {{"--write-time", "2030-02-30T00:00:00"}, "--write-time wants YYYY-MM-DDTHH:MM:SS"},
        {{"--write-time", "absent"}, "--write-time wants YYYY-MM-DDTHH:MM:SS"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kelmosim_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult result = run_program(argv, nWait);
        EXPECT_EQ(result.status, 2) << c.sReason;
        // The reason is searched for within the message, so the wording around it is free. Status
        // 2 marks a refused command line, and nothing may reach standard output.
        EXPECT_NE(result.err.find(c.sReason), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(KelmosimCommandLine, RefusesAnImageFileThatIsNotARegularFileAtOnce)
{
    // A FIFO with no writer would hold the start for ever if it were read.
    TempDir dir;
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    RunResult result =
        run_program({kelmosim_path(), "--module", "num=1,image=" + dir.file("fifo")}, nWait);
    // An unusable image counts as a bad argument and gives status 2, unlike a log or port file
    // that cannot be created, which gives 1.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "kelmosim: cannot open image " + dir.file("fifo") + ": not a regular file\n");
    EXPECT_EQ(result.out, "");
}

// A file it cannot make is said with the system's reason, and it does not
// start (status 1).
TEST(KelmosimCommandLine, FilesItCannotMakeAreSaidWithTheirReason)
{
    TempDir dir;
    // This directory is never created. The missing parent makes the system answer "No such file or
    // directory" for either file, whatever rights the tests run with.
    const std::string sNone = dir.file("none") + "/";
    struct TCase {
        std::vector<std::string> args;
        std::string sErr;
    };
    const TCase cases[] = {
        {{"--log", sNone + "log"},
         "kelmosim: cannot create the log " + sNone + "log: No such file or directory\n"},
        {{"--port-file", sNone + "port"},
         "kelmosim: cannot write the port file " + sNone + "port: No such file or directory\n"},
    };
    for (const TCase& c : cases) {
        // Should the simulator start after all, the time limit ends it after 5 s, within nWait,
        // and its status 0 fails the check below. The case's own options come last.
        std::vector<std::string> argv = {kelmosim_path(), "--port", "0", "--time-limit", "5"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult result = run_program(argv, nWait);
        EXPECT_EQ(result.status, 1) << c.sErr;
        EXPECT_EQ(result.err, c.sErr);
    }
}

TEST(KelmosimCommandLine, HelpNamesEveryOption)
{
    RunResult result = run_program({kelmosim_path(), "--help"}, nWait);
    EXPECT_EQ(result.status, 0);
    // The blank after "--port " and "silent " is part of the search, so that --port-file and
    // silent-after= alone do not satisfy it.
    for (const char* sName : {"--port ",
                              "--port-file",
                              "--password",
                              "--time-limit",
                              "--log",
                              "--save-dir",
                              "--demo",
                              "--module",
                              "num=",
                              "type=",
                              "version=",
                              "time=",
                              "status=",
                              "size=",
                              "image=",
                              "block=",
                              "silent ",
                              "silent-after=",
                              "dup-offset=",
                              "wrong-offset=",
                              "corrupt-sum",
                              "oversize=",
                              "end-offset=",
                              "early-end=",
                              "extra=",
                              "abort=",
                              "--drop-after",
                              "--send-after",
                              "--send-raw-after",
                              "--noise",
                              "--split-lf",
                              "--split-writes",
                              "--delay-ms",
                              "--faults-every-connection",
                              "--delay-first-only",
                              "--share-port",
                              "--exchanges",
                              "--write-time",
                              "--blank",
                              "exchange=",
                              "--silent",
                              "--from-run",
                              "--help",
                              "--version"})
        EXPECT_NE(result.out.find(sName), std::string::npos) << sName;
}

TEST(KelmosimCommandLine, VersionIsThePackageVersion)
{
    RunResult result = run_program({kelmosim_path(), "--version"}, nWait);
    EXPECT_EQ(result.status, 0);
    // The version macro has to be a string literal, as it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(result.out, "kelmosim " TARVEX_PACKAGE_VERSION "\n");
    EXPECT_EQ(result.err, "");
}

// Both signals and the time limit must lead to the same orderly end: status 0, a closed log and
// the exact output. Only the time limit adds a line of its own.
TEST(KelmosimLifecycle, ReportsItsPortAndEndsCleanly)
{
    struct Case {
        std::vector<std::string> args;
        int nSignal; // 0: let the time limit end it
        std::string sLastLine;
    };
    const Case cases[] = {
        {{}, SIGTERM, ""},
        {{}, SIGINT, ""},
        {{"--time-limit", "0.3"}, 0, "kelmosim: time limit reached\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nSignal);
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.started());
        {
            RawClient client(sim.port());
            EXPECT_TRUE(client.connected());
            // The client stays until its connection is in the log. If it left earlier, the signal
            // could arrive before the simulator had accepted it, and the expected "1 open" would
            // be missing.
            EXPECT_TRUE(sim.waitForLog("1 open\n", nWait));
        }
        if (c.nSignal != 0) {
            EXPECT_TRUE(sim.process().kill(c.nSignal));
        }
        ASSERT_TRUE(sim.process().wait(nWait));
        EXPECT_EQ(sim.process().result().status, 0);
        // Separates a handled signal, after which the program exits by itself, from being killed
        // by it.
        EXPECT_FALSE(sim.process().result().signaled);
        EXPECT_EQ(sim.process().out(), "kelmosim listening on 127.0.0.1:" +
                                           std::to_string(sim.port()) + "\n" + c.sLastLine);
        EXPECT_EQ(sim.log(), "1 open\n1 close\n");
    }
}

TEST(KelmosimDemo, ListsFiveModulesWithValidImages)
{
    SimProcess sim({"--demo"});
    ASSERT_TRUE(sim.started());
    Binary bin(sim);
    // Source module, then the body's type byte, and the status byte if any.
    std::vector<std::string> replies = {bin.ask(message(255, 4))};
    for (int i = 1; i < 5; ++i)
        replies.push_back(bin.next());
    // Module numbers are in hex as in the reply: 11 is module 17 and 3f is module 63.
    const char* sExpected[][3] = {{"01", "01", ""},
                                  {"02", "02", ""},
                                  {"05", "03", "00"},
                                  {"11", "04", "01"},
                                  {"3f", "05", ""}};
    for (int i = 0; i < 5; ++i) {
        // Two hex digits to a byte: digit 4 is the source module in the header, 14 the type that
        // opens the body, and 36 the place after the 11 bytes of type, version and clock. A reply
        // without a status is exactly 36 digits long, for which substr(36) gives an empty string;
        // a shorter one would throw.
        EXPECT_EQ(replies[i].substr(4, 2), sExpected[i][0]);
        EXPECT_EQ(replies[i].substr(14, 2), sExpected[i][1]);
        EXPECT_EQ(replies[i].substr(36), sExpected[i][2]);
    }
    EXPECT_EQ(replies[4].substr(20, 16), "0000000000000000") << "module 63: time absent";
    for (uint8_t num : {1, 2, 5, 17, 63}) {
        SCOPED_TRACE(num);
        std::vector<std::string> blocks;
        Bytes image = read_image(bin, num, blocks);
        ASSERT_GE(image.size(), Cfg_HeaderSize);
        // The first four bytes of an image state its size, so this catches a read that stopped
        // early or ran on.
        EXPECT_EQ(get_dword_le(image.data()), image.size());
        EXPECT_TRUE(reinterpret_cast<const CAll*>(image.data())->checkControlSum());
    }
}

// The ports in the simulator's port file, one a line.
std::vector<int> port_lines(const SimProcess& sim)
{
    // The first line belongs to exchange 1, so the port of exchange k is at index k - 1. A line
    // that is not a number becomes 0.
    std::vector<int> ports;
    std::istringstream lines(read_text(sim.dir() + "/port"));
    for (std::string line; std::getline(lines, line);)
        ports.push_back(std::atoi(line.c_str()));
    return ports;
}

// The image module `num` serves for "size=<size>" and "time=<sTime>"; in
// exchange `nExchange` of "--exchanges", with the exchange's number in its
// address field.
Bytes served_image(uint32_t size, uint8_t num, const std::string& sTime = "absent",
                   uint32_t nExchange = 0)
{
    // Builds the expected image from the generator and then sets what the simulator fills in. With
    // `nExchange` left at 0 it matches a simulator started without --exchanges.
    Bytes image = make_image(size, Image_LengthIsSize, num);
    TClock clock;
    EXPECT_TRUE(parse_clock(sTime, clock));
    // The clock takes the 8 bytes from 31 to 38. The offset is odd, so the record is copied
    // bytewise instead of being assigned through a pointer.
    std::memcpy(&image[31], &clock, sizeof clock);
    put_dword_le(&image[4], nExchange);
    // Has to come last: the clock and address were changed after make_image, and a sum taken
    // before that would no longer fit.
    set_control_sum(image.data(), size);
    return image;
}

// Writes `image` into module `num` as tarvex does; true when every block
// was acknowledged.
bool write_image(Binary& bin, uint8_t num, const Bytes& image)
{
    const std::string sReady = "0000" + hex_of({num}) + "00090000";
    bool fOk = bin.ask(message(num, 6)) == sReady;
    uint32_t nOffset = 0;
    while (nOffset < image.size()) {
        // Blocks of at most 150 bytes: an image of 241 goes out as 150 and 91, one of 300 as two
        // full blocks.
        uint32_t nLength = std::min<uint32_t>(150, static_cast<uint32_t>(image.size()) - nOffset);
        Bytes block(image.begin() + nOffset, image.begin() + nOffset + nLength);
        // The request stands before `&& fOk` so that it is sent even after an earlier failure. The
        // other way round, the blocks that follow a failure would be skipped and the rest of the
        // sequence would no longer match.
        fOk = bin.ask(message(num, 7, concat(concat(dword(nOffset), dword(nLength)), block))) ==
                  sReady &&
              fOk;
        nOffset += nLength;
    }
    return bin.ask(message(num, 8, concat(concat(dword(nOffset), dword(0)), {0}))) == sReady && fOk;
}

TEST(KelmosimExchanges, EachServesItsOwnModulesOnItsOwnPort)
{
    // A module without "exchange=" belongs to all three exchanges. Module 2 exists in exchange 2
    // alone, and the third option replaces the common module 1 in exchange 3, where it lists type
    // 4 instead of 1.
    SimProcess sim({"--exchanges", "3", "--module", "num=1", "--module", "num=2,type=3,exchange=2",
                    "--module", "num=1,type=4,exchange=3"});
    ASSERT_TRUE(sim.started());
    std::vector<int> ports = port_lines(sim);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0], sim.port());
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    EXPECT_NE(ports[0], ports[2]);
    // The line is compared as a whole, so it must have been written to its end first.
    EXPECT_TRUE(sim.process().waitForOutput("\n", nWait));
    EXPECT_EQ(sim.process().out(), "kelmosim listening on 127.0.0.1 as 3 exchanges, ports " +
                                       std::to_string(ports[0]) + " " + std::to_string(ports[1]) +
                                       " " + std::to_string(ports[2]) + "\n");

    // Per exchange, the source module and type of each listing reply.
    const std::vector<std::string> listings[] = {{"0101"}, {"0101", "0203"}, {"0104"}};
    // One client on each exchange, all connected at once.
    std::vector<std::unique_ptr<Binary>> clients;
    for (int port : ports)
        clients.push_back(std::make_unique<Binary>(port));
    std::string sLog;
    for (size_t k = 0; k < 3; ++k) {
        // With --exchanges a connection is logged as exchange:connection. The lines come in this
        // order because each client's constructor waits for its answer before the next client
        // connects.
        std::string c = std::to_string(k + 1) + ":1 ";
        sLog += c + "open\n" + c + "text BINARYMODE-537264\n";
    }
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("exchange " + std::to_string(k + 1));
        std::string c = std::to_string(k + 1) + ":1 ";
        Binary& bin = *clients[k];
        std::vector<std::string> listing = {bin.ask(message(255, 4))};
        for (size_t i = 1; i < listings[k].size(); ++i)
            listing.push_back(bin.next());
        // Reduces a reply to four digits, source module and type: module 2 of type 3 becomes
        // "0203".
        for (std::string& reply : listing)
            reply = reply.substr(4, 2) + reply.substr(14, 2);
        EXPECT_EQ(listing, listings[k]);
        std::vector<std::string> replies;
        // The exchange's number in the address field makes the image of the shared module 1
        // different on every port, so an answer from the wrong exchange is noticed.
        EXPECT_EQ(read_image(bin, 1, replies), served_image(241, 1, "absent", k + 1));
        sLog += c + "pkt ff000000040000ffffffffffffffff\n";
        for (uint32_t nOffset : {0, 185, 241})
            sLog += c + "pkt " + hex_of(message(1, 27, dword(nOffset))) + "\n";
    }
    // A write into one exchange's module leaves the same module of the
    // others as it was.
    const Bytes written = make_image(300, Image_LengthIsSize, 77);
    ASSERT_TRUE(write_image(*clients[1], 1, written));
    // With several exchanges, saved images go into a directory for each. The path without an
    // exchange number must stay unused.
    EXPECT_EQ(read_file(sim.dir() + "/saved/2/module1.bin"), written);
    EXPECT_FALSE(file_exists(sim.savedPath(1)));
    std::vector<std::string> replies;
    EXPECT_EQ(read_image(*clients[1], 1, replies), written);
    EXPECT_EQ(read_image(*clients[0], 1, replies), served_image(241, 1, "absent", 1));
    for (size_t k = 0; k < 3; ++k) {
        clients[k].reset();
        // Waiting after each close fixes the order of the three "close" lines; closed together,
        // the clients could be noticed in another order.
        EXPECT_TRUE(sim.waitForLog(std::to_string(k + 1) + ":1 close\n", nWait));
    }
    auto pkt_line = [](const char* c, const Bytes& payload) {
        return std::string(c) + " pkt " + hex_of(payload) + "\n";
    };
    sLog += pkt_line("2:1", message(1, 6));
    // 300 bytes make exactly two blocks of 150, which is why the length is the same constant for
    // both.
    for (uint32_t nOffset : {0, 150})
        sLog += pkt_line("2:1", message(1, 7,
                                        concat(concat(dword(nOffset), dword(150)),
                                               Bytes(written.begin() + nOffset,
                                                     written.begin() + nOffset + 150))));
    sLog += pkt_line("2:1", message(1, 8, concat(concat(dword(300), dword(0)), {0})));
    for (uint32_t nOffset : {0, 185, 300})
        sLog += pkt_line("2:1", message(1, 27, dword(nOffset)));
    for (uint32_t nOffset : {0, 185, 241})
        sLog += pkt_line("1:1", message(1, 27, dword(nOffset)));
    sLog += "1:1 close\n2:1 close\n3:1 close\n";
    EXPECT_EQ(final_log(sim), sLog);
}

TEST(KelmosimExchanges, ConnectionFaultsCountTheConnectionsOfEachExchange)
{
    struct Case {
        std::vector<std::string> args;
        // Per connection, in this order: exchange, and whether it is dropped.
        std::vector<std::pair<int, bool>> connections;
    };
    // The exchanges take turns. If connections were counted over the whole simulator, the first
    // one of exchange 2 would be its second and would be spared; here it is dropped as well.
    const Case cases[] = {
        {{"--drop-after", "1"}, {{1, true}, {2, true}, {1, false}, {2, false}}},
        {{"--drop-after", "1", "--faults-every-connection"},
         {{1, true}, {2, true}, {1, true}, {2, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--exchanges", "2", "--module", "num=1"});
        SimProcess sim(args);
        ASSERT_TRUE(sim.started());
        std::vector<int> ports = port_lines(sim);
        ASSERT_EQ(ports.size(), 2u);
        std::string sExpected;
        // Indexed by the exchange's number, which starts at 1.
        int nConnections[3] = {0, 0, 0};
        for (const auto& connection : c.connections) {
            int k = connection.first;
            std::string sConn = std::to_string(k) + ":" + std::to_string(++nConnections[k]) + " ";
            sExpected += sConn + "open\n" + sConn + "text BINARYMODE-537264\n" + sConn +
                         "pkt 01000000040000\n" + sConn + "close\n";
            {
                Binary bin(ports[static_cast<size_t>(k - 1)]);
                ASSERT_TRUE(bin.client.sendPacket(message(1, 4)));
                if (connection.second) {
                    EXPECT_TRUE(bin.client.waitClosed(nWait)) << sConn;
                } else {
                    EXPECT_EQ(bin.next().substr(0, 14), "00000100040000") << sConn;
                }
            }
            // Closed, by either side, before the next connection.
            EXPECT_TRUE(sim.waitForLog(sConn + "close\n", nWait));
        }
        EXPECT_EQ(final_log(sim), sExpected);
    }
}

// What a running simulator holds: resident memory in kB, and its open descriptors counted
// apart as sockets and everything else (a sanitizer's runtime may hold a file for a moment).
struct Holding {
    // Stays at -1 when no VmRSS line is found, for instance after the process has ended; the test
    // requires values above 0 before it compares.
    long nRssKb = -1;
    size_t nSockets = 0;
    size_t nOthers = 0;
};

Holding holding_of(SimProcess& sim)
{
    std::string sProc = "/proc/" + std::to_string(sim.process().pid());
    Holding holding;
    std::istringstream status(read_text(sProc + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:     1234 kB". atol skips the blanks and stops at the unit.
        if (line.compare(0, 6, "VmRSS:") == 0)
            holding.nRssKb = std::atol(line.c_str() + 6);
    }
    for (const std::string& sFd : dir_names(sProc + "/fd")) {
        char target[256];
        // readlink does not add a terminating zero, so the text is built from the returned length.
        ssize_t n = readlink((sProc + "/fd/" + sFd).c_str(), target, sizeof target - 1);
        if (n < 0)
            continue; // closed since the listing
        // Linux names a socket descriptor "socket:[number]", while files and devices show a path.
        if (std::string(target, static_cast<size_t>(n)).compare(0, 7, "socket:") == 0)
            ++holding.nSockets;
        else
            ++holding.nOthers;
    }
    return holding;
}

// Two simulators differ in the number of exchanges alone, so subtracting their figures leaves the
// cost of 200 exchanges and cancels what the program needs anyway. Memory may grow by 64 kB for
// each, 12800 kB in all, far below what copies of the images would take.
TEST(KelmosimExchanges, EachCostsOneDescriptorAndLittleMemory)
{
    SimProcess one({"--exchanges", "1", "--demo"});
    SimProcess many({"--exchanges", "201", "--demo"});
    ASSERT_TRUE(one.started());
    ASSERT_TRUE(many.started());
    Holding nOne = holding_of(one);
    Holding nMany = holding_of(many);
    // Files held for a moment are let go: look again until both hold the same (at most 2 s).
    for (int nTry = 0; nTry < 40 && nMany.nOthers != nOne.nOthers; ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        nOne = holding_of(one);
        nMany = holding_of(many);
    }
    ASSERT_GT(nOne.nRssKb, 0);
    ASSERT_GT(nMany.nRssKb, 0);
    // A listening socket each, nothing else.
    EXPECT_EQ(nMany.nSockets - nOne.nSockets, 200u);
    EXPECT_EQ(nMany.nOthers, nOne.nOthers);
    // The demo's images take 426 kB: 200 copies would be 85 MB.
    EXPECT_LT(nMany.nRssKb - nOne.nRssKb, 200 * 64)
        << nOne.nRssKb << " kB against " << nMany.nRssKb;
    // Every exchange answers, the last as the first.
    std::vector<int> ports = port_lines(many);
    ASSERT_EQ(ports.size(), 201u);
    // Exchange 201 is the last. Its image carries 201 in the address field, so shared images must
    // still be given their own address and sum when served.
    Binary bin(ports.back());
    std::vector<std::string> replies;
    EXPECT_EQ(read_image(bin, 2, replies), served_image(5000, 2, "2023-11-02T08:05:09", 201));
}

TEST(KelmosimExchanges, RaisesItsDescriptorLimitOrSaysWhyItCannot)
{
    // The shell and the simulator inherit this process's limits. The first case needs a hard limit
    // high enough to raise the soft one to, hence the skip when it is low.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1000)
        GTEST_SKIP() << "the hard limit of descriptors is " << limit.rlim_max;
    struct Case {
        const char* sLimit; // the shell's command that lowers the limit
        int nStatus;
        std::string sOut;
        std::string sErr;
    };
    // "-S" lowers the soft limit only, which a process may raise again up to the hard one. Without
    // it both are lowered, the way up is closed, and the simulator must say so and exit with
    // status 1.
    const Case cases[] = {
        {"ulimit -S -n 64", 0, "kelmosim: time limit reached\n", ""},
        {"ulimit -n 64", 1, "", "kelmosim: 200 exchanges need 416 descriptors; the limit is 64\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sLimit);
        // With sh -c the first word after the script becomes $0, here the simulator's path, and
        // the others become "$@". exec replaces the shell, so the status and output are the
        // simulator's own, and && keeps it from running if the limit could not be set.
        RunResult result = run_program(
            {"/bin/sh", "-c", std::string(c.sLimit) + R"( && exec "$0" "$@")", kelmosim_path(),
             "--exchanges", "200", "--port", "0", "--time-limit", "0.5"},
            nWait);
        EXPECT_EQ(result.status, c.nStatus);
        EXPECT_EQ(result.err, c.sErr);
        // The listening line (ports vary), then the end.
        size_t nFirst = result.out.find('\n');
        // Drops the listening line, whose ports differ from run to run. A refused start prints
        // nothing, so there is no line end to cut at and the empty text is compared as it is.
        EXPECT_EQ(nFirst == std::string::npos ? result.out : result.out.substr(nFirst + 1), c.sOut);
    }
}

// The 8 bytes of a clock record in hex, as a listing reply carries them;
// `sTime` as the "time=" key takes it.
std::string clock_hex(const std::string& sTime)
{
    TClock clock;
    EXPECT_TRUE(parse_clock(sTime, clock)) << sTime;
    const BYTE* p = reinterpret_cast<const BYTE*>(&clock);
    return hex_of(Bytes(p, p + sizeof clock));
}

// "YYYY-MM-DDThh:mm:ss" of `t` in UTC, by the C library.
std::string utc_text(time_t t)
{
    // gmtime_r fills the caller's own record, not a static one shared with other calls. The text
    // needs 19 characters and a zero, well within the buffer.
    tm fields;
    gmtime_r(&t, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    return text;
}

// Comparing clocks as hex makes a failed expectation print the bytes of both.
std::string clock_hex(const TClock& clock)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&clock);
    return hex_of(Bytes(p, p + sizeof clock));
}

TEST(KelmosimClock, AWriteStepsPastThePreviousStamp)
{
    struct Case {
        const char* sPrevious;
        const char* sNow;
        const char* sStamped;
    };
    // The stamp is the present time if that is later than the previous stamp, otherwise the
    // previous stamp plus one second: 03:04:06 against a present of 03:04:05 gives 03:04:07. The
    // step carries through minutes, days and years by the calendar, so 2024 has a 29 February and
    // 2100 has none. The last second of 2255 cannot be passed, since the year is one byte counted
    // from 2000, and there the stamp stays as it is.
    const Case cases[] = {
        {"absent", "2030-01-02T03:04:05", "2030-01-02T03:04:05"},
        {"2009-03-14T15:26:53", "2030-01-02T03:04:05", "2030-01-02T03:04:05"},
        {"2030-01-02T03:04:05", "2030-01-02T03:04:05", "2030-01-02T03:04:06"},
        {"2030-01-02T03:04:06", "2030-01-02T03:04:05", "2030-01-02T03:04:07"},
        {"2024-02-28T23:59:59", "2001-01-01T00:00:00", "2024-02-29T00:00:00"},
        {"2023-02-28T23:59:59", "2001-01-01T00:00:00", "2023-03-01T00:00:00"},
        {"2099-12-31T23:59:59", "2001-01-01T00:00:00", "2100-01-01T00:00:00"},
        {"2100-02-28T23:59:59", "2001-01-01T00:00:00", "2100-03-01T00:00:00"},
        {"2255-12-31T23:59:59", "2001-01-01T00:00:00", "2255-12-31T23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sPrevious) + " " + c.sNow);
        TClock previous;
        TClock now;
        ASSERT_TRUE(parse_clock(c.sPrevious, previous));
        ASSERT_TRUE(parse_clock(c.sNow, now));
        EXPECT_EQ(clock_hex(clock_after(previous, now)), clock_hex(c.sStamped));
    }
    // A previous stamp that is not a date counts as absent.
    TClock odd = {};
    // The day is a possible one, so the month alone makes this record invalid.
    odd.Month = 13;
    odd.Date = 1;
    TClock now;
    ASSERT_TRUE(parse_clock("2030-01-02T03:04:05", now));
    EXPECT_EQ(clock_hex(clock_after(odd, now)), clock_hex("2030-01-02T03:04:05"));
}

TEST(KelmosimClock, TheTimeOfDayIsTheCLibrarysUtc)
{
    // Times of 2000 to 2255 agree with gmtime, weekday included; the ends
    // of that range hold what lies beyond.
    for (time_t t = 946684800; t < 9025257600; t += 86400 * 29 + 3599 * 7 + 13) {
        // The loop runs from the start of 2000 to the start of 2256 in steps of 2530806 s, about
        // 29.3 days. As a step is no whole number of days, the time of day shifts along with the
        // date over some 3190 samples.
        SCOPED_TRACE(t);
        ASSERT_EQ(clock_hex(clock_of_time(t)), clock_hex(utc_text(t)));
    }
    // One second before the range is raised to its first second, and the first second after it is
    // lowered to its last. 2000 is divisible by 400 and so keeps its 29 February, unlike 2100.
    EXPECT_EQ(clock_hex(clock_of_time(946684799)), clock_hex("2000-01-01T00:00:00"));
    EXPECT_EQ(clock_hex(clock_of_time(9025257600)), clock_hex("2255-12-31T23:59:59"));
    EXPECT_EQ(clock_hex(clock_of_time(951782400)), clock_hex("2000-02-29T00:00:00"));
}

// The clock bytes of module `num`'s listing reply.
std::string listed_clock(Binary& bin, uint8_t num)
{
    // Ten bytes precede the clock: 7 of header, 1 of type and 2 of version, so it starts at digit
    // 20 and takes 16.
    return bin.ask(message(num, 4)).substr(20, 16);
}

TEST(KelmosimWrite, StampsTheModuleAtEveryWrite)
{
    struct Case {
        const char* sModuleTime;
        const char* sWriteTime;
        std::vector<std::string> stamps; // after each write
    };
    // --write-time holds the present still, so a second write finds the previous stamp equal to it
    // and moves one second on. In the last case the module's own time is ahead of the present, and
    // the first write goes one second past 2031-12-31T23:59:59, into 2032.
    const Case cases[] = {
        {"2009-03-14T15:26:53",
         "2030-01-02T03:04:05",
         {"2030-01-02T03:04:05", "2030-01-02T03:04:06"}},
        {"absent", "2030-01-02T03:04:05", {"2030-01-02T03:04:05", "2030-01-02T03:04:06"}},
        {"2031-12-31T23:59:59",
         "2030-01-02T03:04:05",
         {"2032-01-01T00:00:00", "2032-01-01T00:00:01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sModuleTime);
        SimProcess sim({"--module", std::string("num=3,time=") + c.sModuleTime, "--module",
                        "num=4,time=2001-01-01T00:00:00", "--write-time", c.sWriteTime});
        ASSERT_TRUE(sim.started());
        Binary bin(sim);
        EXPECT_EQ(listed_clock(bin, 3), clock_hex(c.sModuleTime));
        for (size_t i = 0; i < c.stamps.size(); ++i) {
            // The image is kept as written, its own time stamp included.
            const Bytes image = make_image(241 + static_cast<uint32_t>(i), Image_LengthIsSize, 77);
            // The image grows by one byte each round, 241 and then 242, so reading it back shows
            // that the second write replaced the first. The listed stamp is kept apart from the
            // one inside the image, which the write leaves alone.
            ASSERT_TRUE(write_image(bin, 3, image));
            EXPECT_EQ(listed_clock(bin, 3), clock_hex(c.stamps[i])) << "write " << i;
            std::vector<std::string> replies;
            EXPECT_EQ(read_image(bin, 3, replies), image);
        }
        // The other module keeps its stamp.
        EXPECT_EQ(listed_clock(bin, 4), clock_hex("2001-01-01T00:00:00"));
    }
}

TEST(KelmosimWrite, StampsTheTimeOfDayInUtc)
{
    SimProcess sim({"--module", "num=3,time=2009-03-14T15:26:53"});
    ASSERT_TRUE(sim.started());
    Binary bin(sim);
    // Taken before the first write and again after the last listing, these two times enclose both
    // stamps, whatever the machine's speed.
    time_t nBefore = std::time(nullptr);
    ASSERT_TRUE(write_image(bin, 3, make_image(241, Image_LengthIsSize, 77)));
    std::string sFirst = listed_clock(bin, 3);
    ASSERT_TRUE(write_image(bin, 3, make_image(242, Image_LengthIsSize, 77)));
    std::string sSecond = listed_clock(bin, 3);
    time_t nAfter = std::time(nullptr);
    // Each stamp is a second of the writes' time, the second one later than
    // the first (a second ahead of the clock if both fell in one second).
    time_t nFirst = 0;
    time_t nSecond = 0;
    // Searches by text, as a clock record has no direct way back to a time_t here. It looks one
    // second beyond nAfter, because two writes within one second put the second stamp ahead of the
    // clock. Zero remains if no second matches.
    for (time_t t = nBefore; t <= nAfter + 1; ++t) {
        if (clock_hex(utc_text(t)) == sFirst)
            nFirst = t;
        if (clock_hex(utc_text(t)) == sSecond)
            nSecond = t;
    }
    EXPECT_NE(nFirst, 0) << sFirst << " is not between " << utc_text(nBefore) << " and "
                         << utc_text(nAfter);
    EXPECT_LE(nFirst, nAfter);
    EXPECT_GT(nSecond, nFirst) << sSecond;
    // If both writes fall in the same second T, the stamps are T and T + 1, so nFirst + 1 may
    // exceed nAfter by one. In other cases nAfter is the limit.
    EXPECT_LE(nSecond, std::max(nAfter, nFirst + 1));
}

TEST(KelmosimModule, BlankModulesKeepTheirTypeAndHoldTheHeaderAlone)
{
    // The two --module options replace the demo's modules 5 and 17; the others come from the demo.
    // --blank shrinks an image to its header of 41 bytes and clears the demo's times, but a size
    // or time given with --module is kept.
    SimProcess sim({"--demo", "--blank", "--module", "num=5,type=3,version=31500,size=1000",
                    "--module", "num=17,type=4,time=2020-01-01T00:00:00,status=1"});
    ASSERT_TRUE(sim.started());
    struct Case {
        uint8_t num;
        std::string sListed; // type and version
        const char* sTime;
        uint32_t nSize;
    };
    // Type and version as listed, low byte first: 0c 7b is 31500, the version given for module 5,
    // and 10 27 is 10000, the default for module 17, which was given none.
    const Case cases[] = {
        {1, "01db27", "absent", 41},
        {2, "02c14f", "absent", 41},
        {5, "030c7b", "absent", 1000}, // its size given: not blank
        {17, "041027", "2020-01-01T00:00:00", 41},
        {63, "05ffff", "absent", 41},
    };
    Binary bin(sim);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.num));
        std::string sReply = bin.ask(message(c.num, 4));
        EXPECT_EQ(sReply.substr(14, 6), c.sListed);
        EXPECT_EQ(sReply.substr(20, 16), clock_hex(c.sTime));
        std::vector<std::string> replies;
        Bytes image = read_image(bin, c.num, replies);
        // Compares the whole image, so the clock inside it must agree with the listed time and the
        // sum must fit a header without data.
        EXPECT_EQ(image, served_image(c.nSize, c.num, c.sTime));
        ASSERT_GE(image.size(), Cfg_HeaderSize);
        EXPECT_TRUE(reinterpret_cast<const CAll*>(image.data())->checkControlSum());
    }
}

TEST(KelmosimConnection, SilentAcceptsReadsAndNeverAnswers)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<bool> silent; // per connection
    };
    // --silent is a connection fault like --drop-after: it strikes the first connection unless
    // --faults-every-connection is given.
    const Case cases[] = {
        {{"--silent"}, {true, false}},
        {{"--silent", "--faults-every-connection"}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.started());
        std::string sExpected;
        for (size_t i = 0; i < c.silent.size(); ++i) {
            std::string n = std::to_string(i + 1);
            // The log is the same for a silent connection and an answering one, since the switch
            // line is read and recorded in both.
            sExpected += n + " open\n" + n + " text BINARYMODE-537264\n" + n + " close\n";
            {
                RawClient client(sim.port());
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(client.send(sSwitch));
                Bytes answer;
                if (c.silent[i]) {
                    // The line has been read; an answer would follow at once.
                    EXPECT_TRUE(sim.waitForLog(n + " text BINARYMODE-537264\n", nWait));
                    // With the line known to have been read, half a second of silence means that
                    // no answer is coming, not that the simulator was slow to read.
                    EXPECT_FALSE(client.receive(1, answer, 0.5));
                    EXPECT_EQ(hex_of(answer), "");
                } else {
                    EXPECT_TRUE(client.receive(sizeof sOk - 1, answer, nWait));
                    EXPECT_EQ(std::string(answer.begin(), answer.end()), sOk);
                }
            }
            // The simulator serves one connection at a time and numbers them in order, so the
            // close is awaited before the next client connects.
            EXPECT_TRUE(sim.waitForLog(n + " close\n", nWait));
        }
        EXPECT_EQ(final_log(sim), sExpected);
    }
}

} // namespace
