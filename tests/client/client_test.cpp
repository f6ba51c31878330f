// The server client driven in-process: a socketpair stands for the server
// socket and a recording handler stands for the application.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "client.h"
#include "stdout_capture.h"
#include "wire.h"

namespace {

// One handler call as the tests compare it. Equality includes the depth, so an event raised from
// inside the handler does not match the same event raised at top level.
struct Event {
    int mes;
    std::string data;
    int depth; // nesting level of the handler call
    bool operator==(const Event& o) const
    {
        return mes == o.mes && data == o.data && depth == o.depth;
    }
};

// Lets a failed comparison show what differs. The loop variable is unsigned so that a byte such as
// 200 prints as \xc8 and not as a sign-extended value, and std::dec undoes the sticky std::hex,
// which would otherwise also change the depth and the numbers of later events.
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    os << "{" << e.mes << ", \"";
    for (unsigned char c : e.data) {
        if (c >= 32 && c < 127)
            os << c;
        else
            os << "\\x" << std::hex << int(c) << std::dec;
    }
    return os << "\", depth " << e.depth << "}";
}

// Global because OnMessage is a free function with no access to the fixture; SetUp empties it
// between tests.
std::vector<Event> gEvents;
// Raised only around gReact, so an event recorded while a reaction runs gets depth 1 and one
// recorded outside gets 0.
int gDepth = 0;
// Runs inside the handler, after the event has been recorded.
std::function<void(int)> gReact;

// The client's text events count the terminating NUL in their length, so "Hello" is expected as
// six bytes. The NUL is appended as a one-character string because a literal "\0" would add
// nothing.
Event text(const std::string& s) { return {Event_TextLine, s + std::string(1, '\0'), 0}; }
Event packet(const std::string& s) { return {Event_Packet, s, 0}; }
// For events without data. Pass depth 1 when the event is raised by something a reaction does.
Event bare(int code, int depth = 0) { return {code, "", depth}; }

} // namespace

// The application side of the client. It owns the message it receives, so it copies what it needs,
// releases the message and then runs the reaction, which may call back into the client and
// re-enter this function.
void OnMessage(CVKDMessage* mes)
{
    // The string is built from pointer and length, so zero bytes inside a packet survive. The
    // depth is stored before it is incremented.
    gEvents.push_back(
        {mes->mes, std::string(reinterpret_cast<char*>(mes->data), mes->len), gDepth});
    // Saved because mes may no longer be read after Release, while gReact still needs the code.
    int code = mes->mes;
    CVKDMessage::Release(mes);
    ++gDepth;
    if (gReact)
        gReact(code);
    --gDepth;
}

namespace {

// sv_[0] is the end the client writes to, sv_[1] the peer's end that the tests read. Incoming
// bytes do not travel through the pair: Feed hands them to OnReceive directly, which gives a test
// exact control over where one read ends and the next begins.
class ClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Without this, a write to a closed peer could end the whole test process instead of
        // returning an error.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
        // The tests often check that nothing was sent; reading an empty blocking socket would hang
        // there.
        fcntl(sv_[1], F_SETFL, O_NONBLOCK);
        // The client sends through this global descriptor, so a test can swap the socket under it
        // by assigning a new value.
        Kelmo_fd = sv_[0];
        client_ = std::make_unique<CVKDClient>(0);
        gEvents.clear();
        gReact = nullptr;
    }
    void TearDown() override
    {
        // Reactions capture the fixture's this pointer, so none may outlive the test that set it.
        gReact = nullptr;
        close(sv_[0]);
        // Tests that close the peer themselves set this to -1. Closing the old number again could
        // hit a descriptor that has since been reused.
        if (sv_[1] >= 0)
            close(sv_[1]);
        Kelmo_fd = -1;
    }

    // One call stands for one read from the server. OnReceive takes a mutable pointer, so it gets
    // a private copy that lives just for the call.
    void Feed(const std::string& bytes)
    {
        std::string copy = bytes;
        client_->OnReceive(&copy[0], static_cast<int>(copy.size()));
    }
    // A connected client whose handler has already seen event 1.
    void Connect()
    {
        client_->OnConnect();
        gEvents.clear();
    }
    // Connected, switch line sent and binary mode accepted.
    void ConnectBinary()
    {
        // Afterwards the switch line has been taken off the socket and the acceptance event
        // cleared, so a test sees just its own traffic.
        Connect();
        client_->SwitchBinary("537264");
        Feed("BINARYMODE-OK\r\n");
        Drained();
        gEvents.clear();
    }
    // Everything the peer has received so far.
    std::string Drained() { return drain_socket(sv_[1]); }

    int sv_[2] = {-1, -1};
    std::unique_ptr<CVKDClient> client_;
};

// Builds strings from numeric byte values, zeros included, which a plain string literal would cut
// short. Used for hand-made length heads: {201, 0} is 201 and {0, 1} is 256, low byte first.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// Each chunk becomes one OnReceive call, so the split between chunks is part of the case. The
// events are those expected after the last chunk, in order.
struct ReceiveCase {
    const char* name;
    bool binary; // start after binary mode was accepted
    std::vector<std::string> chunks;
    std::vector<Event> events;
};

class ReceiveTable : public ClientTest, public ::testing::WithParamInterface<ReceiveCase>
{
};

TEST_P(ReceiveTable, ChunksInEventsOut)
{
    const ReceiveCase& c = GetParam();
    if (c.binary)
        ConnectBinary();
    else
        Connect();
    for (const std::string& chunk : c.chunks)
        Feed(chunk);
    EXPECT_EQ(c.events, gEvents);
}

// 200 bytes is the longest payload the receiving side accepts; the sending side already refuses
// that length.
const std::string s200(200, 'q');

// In text mode a CR ends the line and an LF is dropped wherever it stands. Mode answers are
// recognised by their first 13 characters, so "BINARYMODE-OKAY" accepts while the 12 characters of
// "BINARYMODE-O" are plain text. A refusal also leaves text mode: the framed "x" after it arrives
// as a packet. Once binary, a late LF counts as data: {10, 0} announces ten bytes, {10, 1}
// announces 266 and is a framing error.
INSTANTIATE_TEST_SUITE_P(
    Text, ReceiveTable,
    ::testing::Values(
        ReceiveCase{"LineWithCrLf", false, {"Hello\r\n"}, {text("Hello")}},
        ReceiveCase{"LfInsideLineDropped", false, {"ab\ncd\r"}, {text("abcd")}},
        ReceiveCase{"LineCompletedLater", false, {"abc", "def\r\n"}, {text("abcdef")}},
        ReceiveCase{"EmptyLine", false, {"a\r\r"}, {text("a"), text("")}},
        ReceiveCase{"LfInNextReadDropped", false, {"ab\r", "\ncd\r"}, {text("ab"), text("cd")}},
        ReceiveCase{"NoCrNoEvent", false, {"abc", "def"}, {}},
        // The empty buffer after acceptance shows in the packet that follows.
        ReceiveCase{"Accepted",
                    false,
                    {"BINARYMODE-OK\r\n", framed("abc")},
                    {bare(Event_BinaryAccepted), packet("abc")}},
        ReceiveCase{"AcceptedThenPacketsSameRead",
                    false,
                    {"BINARYMODE-OK\r\n" + framed("hi") + framed("z")},
                    {bare(Event_BinaryAccepted), packet("hi"), packet("z")}},
        ReceiveCase{
            "AcceptedWithTrailingText", false, {"BINARYMODE-OKAY\r"}, {bare(Event_BinaryAccepted)}},
        ReceiveCase{"LowerCaseIsText", false, {"binarymode-ok\r"}, {text("binarymode-ok")}},
        ReceiveCase{"TwelveCharactersIsText", false, {"BINARYMODE-O\r"}, {text("BINARYMODE-O")}},
        ReceiveCase{"Refused",
                    false,
                    {"BINARYMODE-ER\r\n", framed("x")},
                    {bare(Event_BinaryRefused), packet("x")}},
        ReceiveCase{"NoiseBeforeAcceptance",
                    false,
                    {"kelmo: hello\r\nBINARYMODE-OK\r\n"},
                    {text("kelmo: hello"), bare(Event_BinaryAccepted)}},
        // An LF that misses the acceptance line's read is a length byte.
        ReceiveCase{"LateLfIsLengthLowByte",
                    false,
                    {"BINARYMODE-OK\r", bytes({10, 0}) + "0123456789"},
                    {bare(Event_BinaryAccepted), packet("0123456789")}},
        ReceiveCase{"LateLfThenNonZeroIsFramingError",
                    false,
                    {"BINARYMODE-OK\r", bytes({10, 1}) + framed("a")},
                    {bare(Event_BinaryAccepted), bare(Event_FramingError)}}),
    [](const auto& info) { return info.param.name; });

// Lengths from 1 to 200 yield a packet and zero consumes its two bytes without an event. A larger
// length raises the framing error and discards the rest of that read, which is why "lost" is not
// delivered, but binary mode stays on and the next read starts at a fresh length. Cuts may fall
// anywhere, even between the two length bytes.
INSTANTIATE_TEST_SUITE_P(
    Binary, ReceiveTable,
    ::testing::Values(
        ReceiveCase{"OnePacket", true, {framed("abcde")}, {packet("abcde")}},
        ReceiveCase{"Length200Accepted", true, {framed(s200)}, {packet(s200)}},
        ReceiveCase{"Length201IsFramingErrorAndEmptiesBuffer",
                    true,
                    {bytes({201, 0}) + framed("lost"), framed("a")},
                    {bare(Event_FramingError), packet("a")}},
        ReceiveCase{"Length256IsFramingError", true, {bytes({0, 1})}, {bare(Event_FramingError)}},
        ReceiveCase{
            "LengthZeroConsumedSilently", true, {bytes({0, 0}) + framed("q")}, {packet("q")}},
        ReceiveCase{"OneByteAtATime", true, {bytes({3}), bytes({0}), "ab", "c"}, {packet("abc")}},
        ReceiveCase{"ThreeReads", true, {bytes({4, 0}) + "a", "bc", "d"}, {packet("abcd")}},
        ReceiveCase{"ThreePacketsOneRead",
                    true,
                    {framed("a") + framed("bb") + framed("ccc")},
                    {packet("a"), packet("bb"), packet("ccc")}},
        // Whole packets are taken where they lie and the cut one is kept.
        ReceiveCase{"WholePacketsThenACutOne",
                    true,
                    {framed("a") + framed("bb") + bytes({3, 0}) + "c", "dd" + framed("e")},
                    {packet("a"), packet("bb"), packet("cdd"), packet("e")}},
        ReceiveCase{"WholePacketThenABadLength",
                    true,
                    {framed("a") + bytes({201, 0}) + framed("lost"), framed("b")},
                    {packet("a"), bare(Event_FramingError), packet("b")}},
        ReceiveCase{"CutPacketThenBadLengthInItsLastRead",
                    true,
                    {bytes({2, 0}) + "x", "y" + bytes({0, 1}) + framed("lost"), framed("b")},
                    {packet("xy"), bare(Event_FramingError), packet("b")}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, ReadLargerThanTheBufferIsParsedWhole)
{
    ConnectBinary();
    std::string stream;
    std::vector<Event> expected;
    // 120 frames of 2 + 150 bytes. The letter changes from packet to packet, so a lost, repeated
    // or swapped packet shows up in the comparison.
    for (int i = 0; i < 120; ++i) {
        std::string payload(150, static_cast<char>('a' + i % 26));
        stream += framed(payload);
        expected.push_back(packet(payload));
    }
    Feed(stream); // 18240 bytes in one call
    EXPECT_EQ(expected, gEvents);
}

// A text line longer than the receive buffer keeps its beginning, drops the
// rest until its CR, and the stream goes on in step after it.
TEST_F(ClientTest, OverlongLineKeepsItsBeginning)
{
    Connect();
    std::string longLine(25000, 'a');
    // Fed in reads of 1024 bytes, the last one 424, so the line outgrows the buffer across several
    // calls and not in a single one.
    for (size_t i = 0; i < longLine.size(); i += 1024)
        Feed(longLine.substr(i, 1024));
    Feed("\r\nnext\r");
    ASSERT_EQ(2u, gEvents.size());
    // The kept characters and the NUL together fill exactly VKD_RecvBufSize bytes.
    EXPECT_EQ(std::string(VKD_RecvBufSize - 1, 'a') + std::string(1, '\0'), gEvents[0].data);
    EXPECT_EQ(text("next"), gEvents[1]);
}

// The kept beginning of a line is enough to recognise the answer, even when 15000 more characters
// follow it.
TEST_F(ClientTest, OverlongAcceptanceLineStillAccepts)
{
    Connect();
    Feed("BINARYMODE-OK" + std::string(12000, '!'));
    // The LF arrives in the same read as its CR and must be dropped before binary parsing starts.
    // Taken as a length byte, 10 followed by the 5 of the next head would give 1290, a framing
    // error.
    Feed(std::string(3000, '!') + "\r\n" + framed("after"));
    EXPECT_EQ((std::vector<Event>{bare(Event_BinaryAccepted), packet("after")}), gEvents);
}

// If the second OnConnect kept the buffer, the line would come out as "abcd". Event 1 is raised on
// each call, even without a close in between.
TEST_F(ClientTest, ConnectDropsPartialLineAndRaisesEvent1)
{
    client_->OnConnect();
    Feed("abc");
    client_->OnConnect();
    Feed("d\r");
    EXPECT_EQ((std::vector<Event>{bare(Event_Connected), bare(Event_Connected), text("d")}),
              gEvents);
    EXPECT_TRUE(client_->fOpenConnection);
}

// The first OnClose clears fOpenConnection, and the second finds it cleared and stays silent. An
// owner may therefore report the same loss twice.
TEST_F(ClientTest, CloseRaisesOneEvent3)
{
    Connect();
    client_->OnClose();
    client_->OnClose();
    EXPECT_EQ((std::vector<Event>{bare(Event_Closed)}), gEvents);
    EXPECT_FALSE(client_->fOpenConnection);
}

// SetUp creates the client without calling OnConnect, so it is still closed here.
TEST_F(ClientTest, CloseOnNeverOpenedConnectionRaisesNothing)
{
    client_->OnClose();
    EXPECT_TRUE(gEvents.empty());
}

// The password handed to SwitchBinary and the exact line, CR LF included, expected on the wire.
struct SwitchCase {
    const char* password;
    const char* line;
};

class SwitchTable : public ClientTest, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(SwitchTable, SendsTheSwitchLine)
{
    Connect();
    client_->SwitchBinary(GetParam().password);
    EXPECT_EQ(GetParam().line, Drained());
}

// A password of six characters goes out as given, letters as well as digits. With another length,
// such as five or seven characters, 537264 is sent in its place; nothing is cut or padded.
INSTANTIATE_TEST_SUITE_P(Passwords, SwitchTable,
                         ::testing::Values(SwitchCase{"123456", "BINARYMODE-123456\r\n"},
                                           SwitchCase{"abcdef", "BINARYMODE-abcdef\r\n"},
                                           SwitchCase{"12345", "BINARYMODE-537264\r\n"},
                                           SwitchCase{"1234567", "BINARYMODE-537264\r\n"},
                                           SwitchCase{"default", "BINARYMODE-537264\r\n"},
                                           SwitchCase{"", "BINARYMODE-537264\r\n"}));

// The second call is ignored, even with a different password. OnConnect alone re-arms the switch,
// with no OnClose needed first.
TEST_F(ClientTest, SwitchLineGoesOutOncePerConnection)
{
    Connect();
    client_->SwitchBinary("111111");
    client_->SwitchBinary("222222");
    EXPECT_EQ("BINARYMODE-111111\r\n", Drained());
    client_->OnConnect();
    client_->SwitchBinary("333333");
    EXPECT_EQ("BINARYMODE-333333\r\n", Drained());
}

// While closed, neither the switch line nor the packet may reach the socket. OnConnect then has to
// restore text mode, because SendString sends nothing once the client has switched.
TEST_F(ClientTest, SwitchOnClosedConnectionSendsNothingButLeavesTextMode)
{
    client_->SwitchBinary("111111");
    char packetBytes[] = "abc";
    client_->SendPacket(reinterpret_cast<BYTE*>(packetBytes), 3);
    EXPECT_EQ("", Drained());
    client_->OnConnect(); // text mode again
    std::string line = "hello\r\n";
    client_->SendString(&line[0]);
    EXPECT_EQ("hello\r\n", Drained());
}

// 199 characters are the limit. A longer string is dropped whole, not truncated, and nothing is
// appended to one that is sent. Text is refused from the moment the switch line goes out, before
// the server has answered.
TEST_F(ClientTest, SendStringLimitsAndModes)
{
    Connect();
    std::string s199(199, 's');
    std::string s200(200, 't');
    client_->SendString(&s200[0]);
    EXPECT_EQ("", Drained());
    client_->SendString(&s199[0]);
    EXPECT_EQ(s199, Drained());
    client_->SwitchBinary("123456");
    Drained();
    std::string after = "late\r\n";
    client_->SendString(&after[0]);
    EXPECT_EQ("", Drained());
}

// For a packet that is sent, wireBytes is len plus the two length bytes: 150 gives 152.
struct SendPacketCase {
    const char* name;
    bool switched;
    bool open;
    short len;
    size_t wireBytes; // 0: nothing sent
};

class SendPacketTable : public ClientTest, public ::testing::WithParamInterface<SendPacketCase>
{
};

// SendPacket, and SendFramedPacket on the same payload built behind two free
// bytes: the same rules and the same bytes on the wire.
TEST_P(SendPacketTable, FramesOrRefuses)
{
    const SendPacketCase& c = GetParam();
    // Longer than the largest length in the table, so no case reads past the end of the payload.
    std::vector<BYTE> payload(300);
    // A step of 7 repeats only after 256 bytes, so a payload sent from a shifted position would
    // not compare equal.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<BYTE>(i * 7);
    for (bool fInPlace : {false, true}) {
        SCOPED_TRACE(fInPlace ? "SendFramedPacket" : "SendPacket");
        // Both passes share one client and socket. Reconnecting reopens the connection after the
        // AfterClose case and resets the mode, so the second pass starts like the first.
        Connect();
        if (c.switched)
            client_->SwitchBinary("123456");
        // Closing comes after the switch, so in AfterClose the closed connection is the reason for
        // refusal and not text mode.
        if (!c.open)
            client_->OnClose();
        Drained();
        // The two head bytes start as 0xEE, which no sent case has in its length, so a head left
        // unwritten by SendFramedPacket would be noticed.
        std::vector<BYTE> frame(VKD_PacketHead + payload.size(), 0xEE);
        std::memcpy(frame.data() + VKD_PacketHead, payload.data(), payload.size());
        StdoutCapture out;
        if (fInPlace)
            client_->SendFramedPacket(frame.data(), c.len);
        else
            client_->SendPacket(payload.data(), c.len);
        EXPECT_EQ("", out.Finish());
        std::string wire = Drained();
        // Must be an ASSERT: the checks below index into wire and need its size confirmed first.
        ASSERT_EQ(c.wireBytes, wire.size());
        if (c.wireBytes > 0) {
            // The length goes low byte first: 199 is sent as 199, 0.
            EXPECT_EQ(c.len & 0xFF, static_cast<BYTE>(wire[0]));
            EXPECT_EQ(c.len >> 8, static_cast<BYTE>(wire[1]));
            EXPECT_EQ(0, std::memcmp(payload.data(), wire.data() + 2, wire.size() - 2));
        }
    }
}

// Sendable lengths run from 1 to 199. Zero, negative and longer ones are refused silently, as are
// packets before the switch or after a close.
INSTANTIATE_TEST_SUITE_P(Rules, SendPacketTable,
                         ::testing::Values(SendPacketCase{"Len1", true, true, 1, 3},
                                           SendPacketCase{"Len150", true, true, 150, 152},
                                           SendPacketCase{"Len199", true, true, 199, 201},
                                           SendPacketCase{"Len0", true, true, 0, 0},
                                           SendPacketCase{"LenMinus1", true, true, -1, 0},
                                           SendPacketCase{"Len200", true, true, 200, 0},
                                           SendPacketCase{"BeforeSwitch", false, true, 10, 0},
                                           SendPacketCase{"AfterClose", true, false, 10, 0}),
                         [](const auto& info) { return info.param.name; });

// After the switch line and before the server's answer packets may go out.
TEST_F(ClientTest, SendPacketBeforeTheAnswer)
{
    // No answer is fed here, so sending the switch line is by itself enough to allow packets, and
    // they must follow that line on the wire.
    Connect();
    client_->SwitchBinary("123456");
    BYTE payload[] = {1, 2, 3};
    client_->SendPacket(payload, 3);
    EXPECT_EQ(std::string("BINARYMODE-123456\r\n") + bytes({3, 0, 1, 2, 3}), Drained());
}

// A packet larger than what the socket takes at once still leaves whole.
TEST_F(ClientTest, ShortWritesDoNotLosePacketBytes)
{
    ConnectBinary();
    int small = 1;
    // The kernel raises so small a value to its own minimum, which is still a tight buffer. With
    // the non-blocking flag set below, a full socket shows up as a short or refused write that the
    // client has to carry on from.
    setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(sv_[0], F_SETFL, O_NONBLOCK);
    std::vector<BYTE> payload(199, 0x5A);
    std::string wire;
    for (int i = 0; i < 200; ++i) {
        client_->SendPacket(payload.data(), 199);
        // Reading after each packet makes room again; otherwise the 40200 bytes would pile up and
        // a send would wait for a peer that does not read.
        wire += Drained();
    }
    wire += Drained();
    ASSERT_EQ(200u * 201u, wire.size());
    // Each frame takes 2 + 199 bytes, so a single lost or doubled byte would move a later head off
    // its multiple of 201.
    for (size_t i = 0; i < wire.size(); i += 201)
        ASSERT_EQ(bytes({199, 0}), wire.substr(i, 2)) << "at " << i;
    EXPECT_TRUE(gEvents.empty());
}

// A send that fails inside the handler raises event 3 nested in that
// handler call, and a second OnClose from the nested call does nothing.
TEST_F(ClientTest, FailedSendInsideHandlerClosesNested)
{
    Connect();
    client_->SwitchBinary("123456");
    Drained();
    // From here on the client's writes fail, and SetUp's ignored SIGPIPE leaves that failure to be
    // reported as an error. The -1 keeps TearDown from closing the descriptor twice.
    close(sv_[1]);
    sv_[1] = -1;
    // Feed raises the acceptance at depth 0, the reaction sends, the send fails and event 3
    // arrives at depth 1. OnClose is then called once more from there, so the connection must be
    // marked closed before event 3 is raised, or the calls would recurse without end.
    gReact = [this](int code) {
        if (code == Event_BinaryAccepted) {
            BYTE payload[] = {9, 9, 9, 9, 9, 9, 9};
            client_->SendPacket(payload, 7);
        }
        if (code == Event_Closed)
            client_->OnClose();
    };
    StdoutCapture out;
    Feed("BINARYMODE-OK\r\n");
    EXPECT_EQ("Kelmo socket error!\n", out.Finish());
    EXPECT_EQ((std::vector<Event>{bare(Event_BinaryAccepted), bare(Event_Closed, 1)}), gEvents);
    EXPECT_FALSE(client_->fOpenConnection);
}

TEST_F(ClientTest, SendOnInvalidSocketReportsErrorAndCloses)
{
    ConnectBinary();
    // The descriptor is looked up at send time, so the change takes effect on the connected
    // client. TearDown closes sv_[0] itself and does not depend on this value.
    Kelmo_fd = -1;
    BYTE payload[] = {1};
    StdoutCapture out;
    client_->SendPacket(payload, 1);
    EXPECT_EQ("Kelmo socket error!\n", out.Finish());
    EXPECT_EQ((std::vector<Event>{bare(Event_Closed)}), gEvents);
}

// A send to a peer that has gone reads as a socket error, like an error
// found pending before the write, and raises no SIGPIPE.
struct GonePeerCase {
    const char* name;
    bool fTcp; // a TCP peer that closed, then reset what came after
};

class GonePeerTable : public ClientTest, public ::testing::WithParamInterface<GonePeerCase>
{
  protected:
    // A socket whose peer has gone; -1 when one cannot be made.
    int BrokenSocket()
    {
        if (!GetParam().fTcp) {
            close(sv_[1]);
            sv_[1] = -1;
            // A duplicate, because the test closes the descriptor it gets while TearDown still
            // closes sv_[0].
            return dup(sv_[0]);
        }
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port was left at zero, so bind picks a free one and getsockname writes it back into
        // addr for the connect below.
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return -1;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Works on a single thread because the kernel completes the handshake through the listen
        // backlog before accept is called.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return -1;
        close(accept(listener, nullptr, nullptr)); // the peer closes
        close(listener);
        // What reaches the closed peer is answered with a reset.
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1)
            return -1;
        // POLLHUP is reported without being requested, so no events are asked for. The peer's
        // close alone ends just one direction; the hang-up appears once the reset has arrived. The
        // loop allows about five seconds for that.
        pollfd pfd = {fd, 0, 0};
        for (int i = 0; i < 500 && !(pfd.revents & POLLHUP); ++i)
            poll(&pfd, 1, 10);
        return pfd.revents & POLLHUP ? fd : -1;
    }
};

TEST_P(GonePeerTable, SendReportsSocketErrorWithoutSigpipe)
{
    ConnectBinary();
    int fd = BrokenSocket();
    ASSERT_GE(fd, 0);
    Kelmo_fd = fd;
    // An ignored signal would be discarded unseen. With the default action restored and the signal
    // blocked, a SIGPIPE raised by the send stays pending, where it can be detected without ending
    // the process.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, &previous);
    BYTE payload[] = {1, 2, 3};
    StdoutCapture out;
    client_->SendPacket(payload, 3);
    std::string printed = out.Finish();
    sigset_t pending;
    sigpending(&pending);
    bool fRaised = sigismember(&pending, SIGPIPE) == 1;
    if (fRaised) {
        // Takes the pending signal off the queue without waiting. Left there, it would end the
        // process as soon as the old mask is restored, since the default action is still in force.
        timespec none = {0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    // The mask and the ignored SIGPIPE are restored before the checks below, so later tests are
    // unaffected by the outcome.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    close(fd);
    EXPECT_FALSE(fRaised);
    EXPECT_EQ("Kelmo socket error!\n", printed);
    EXPECT_EQ((std::vector<Event>{bare(Event_Closed)}), gEvents);
}

INSTANTIATE_TEST_SUITE_P(Peers, GonePeerTable,
                         ::testing::Values(GonePeerCase{"LocalPeerClosed", false},
                                           GonePeerCase{"TcpPeerReset", true}),
                         [](const auto& info) { return info.param.name; });

// Packets already buffered are delivered after the handler closed the
// connection; the parser does not look at the connection state.
TEST_F(ClientTest, BufferedPacketsDeliveredAfterClose)
{
    ConnectBinary();
    // The size check limits the close to the first packet. The second lies in the same read and is
    // still delivered, at depth 0 because the reaction has returned by then.
    gReact = [this](int code) {
        if (code == Event_Packet && gEvents.size() == 1)
            client_->OnClose();
    };
    Feed(framed("one") + framed("two"));
    EXPECT_EQ((std::vector<Event>{packet("one"), bare(Event_Closed, 1), packet("two")}), gEvents);
}

} // namespace

namespace {

// A peer that stops reading cannot hold a send for ever: after ten seconds
// without progress the connection is given up (and reconnected by the
// owner).
TEST_F(ClientTest, StalledSendGivesUpTheConnection)
{
    ConnectBinary();
    // Makes the filling loop end with a failed write when the socket is full, instead of blocking
    // there.
    fcntl(sv_[0], F_SETFL, O_NONBLOCK);
    std::vector<BYTE> payload(199, 1);
    // Fill the socket until it takes no more.
    while (write(sv_[0], payload.data(), payload.size()) > 0) {
    }
    StdoutCapture out;
    // Nobody reads the peer's end, so this call lasts until the client's time limit runs out. The
    // message differs from the one for a socket error, but the connection is closed with the same
    // single event 3.
    client_->SendPacket(payload.data(), 199);
    EXPECT_EQ("Kelmo socket write timeout!\n", out.Finish());
    EXPECT_EQ((std::vector<Event>{bare(Event_Closed)}), gEvents);
}

} // namespace
