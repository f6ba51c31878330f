/*
 * Pins down the byte layout of network messages and the rules for building and reading them. A
 * header has 7 bytes (destination, source, message number, gate) and grows to 15 when the
 * destination module is 255, with 8 bytes of module bitmap behind the gate. The tests encode a
 * filled message or decode prepared bytes, then compare fields, the returned end pointer and the
 * remaining count. Further tests cover the bitmap, the fill methods that set addresses, and the
 * message type that carries up to 206 bytes of data.
 */
#include "netmes.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

// Multi-byte fields of the packed records are compared through a copy (unary
// plus): a gtest check binds its arguments by reference.

namespace {

typedef std::vector<uc> Bytes;

Bytes encoded(const CNetMessage& mes)
{
    // 32 bytes leave room for the longest header, 15. The pointer that encode returns marks the
    // end of what it wrote and the vector is cut there, so a comparison covers the length as well
    // as the bytes.
    Bytes out(32, 0xAA);
    uc* end = mes.encode(out.data());
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

CNetMessage header(BYTE dstMod, char dstVir, BYTE srcMod, char srcVir, short nMessage, char gate)
{
    // Fields not given here, the union included, keep the zeros of a fresh message.
    CNetMessage mes;
    mes.dst = {dstMod, dstVir};
    mes.src = {srcMod, srcVir};
    mes.nMessage = nMessage;
    mes.gate = gate;
    return mes;
}

// The union is not compared; callers check the bitmap or data bytes themselves where they matter.
void expect_same_header(const CNetMessage& got, const CNetMessage& want)
{
    EXPECT_EQ(got.dst.nMod, want.dst.nMod);
    EXPECT_EQ(got.dst.nVir, want.dst.nVir);
    EXPECT_EQ(got.src.nMod, want.src.nMod);
    EXPECT_EQ(got.src.nVir, want.src.nVir);
    EXPECT_EQ(+got.nMessage, +want.nMessage);
    EXPECT_EQ(got.gate, want.gate);
}

} // namespace

// ---------------------------------------------------------------- layout

TEST(NetMessageTest, FreshHeaderIsAllZeroAndSingle)
{
    CNetMessage mes;
    const uc* p = reinterpret_cast<const uc*>(&mes);
    for (size_t i = 0; i < sizeof mes; ++i)
        EXPECT_EQ(p[i], 0) << "byte " << i;
    EXPECT_EQ(mes.nHead(), 7);
    EXPECT_EQ(mes.pData() - reinterpret_cast<BYTE*>(&mes), 7);
}

TEST(NetMessageTest, DestinationAloneChoosesTheForm)
{
    // 255 switches to the form with the bitmap, 7 + 8 = 15 bytes; 254 still uses the short one.
    struct {
        BYTE dstMod;
        short nHead;
    } cases[] = {{0, 7}, {63, 7}, {254, 7}, {255, 15}};
    for (const auto& c : cases) {
        CNetMessage mes;
        mes.dst.nMod = c.dstMod;
        const CNetMessage& constMes = mes;
        EXPECT_EQ(mes.nHead(), c.nHead) << int(c.dstMod);
        EXPECT_EQ(mes.pData() - reinterpret_cast<BYTE*>(&mes), c.nHead) << int(c.dstMod);
        EXPECT_EQ(constMes.pData() - reinterpret_cast<const BYTE*>(&mes), c.nHead) << int(c.dstMod);
    }
}

// ---------------------------------------------------------------- encode

TEST(NetMessageTest, EncodesSingleHeaderLittleEndian)
{
    // 258 is 0x0102, so the low byte 02 comes first.
    CNetMessage mes = header(3, 0, 0, 0, 258, 0);
    EXPECT_EQ(encoded(mes), (Bytes{0x03, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00}));

    // Distinct bytes with the high bit set would expose swapped fields and sign extension.
    mes = header(0x81, char(0x92), 0xA3, char(0xB4), short(0xC5D6), char(0xE7));
    EXPECT_EQ(encoded(mes), (Bytes{0x81, 0x92, 0xA3, 0xB4, 0xD6, 0xC5, 0xE7}));
}

TEST(NetMessageTest, MessageNumberMinusOneIsFFFF)
{
    CNetMessage mes = header(1, 2, 3, 4, -1, 5);
    Bytes wire = encoded(mes);
    ASSERT_EQ(wire.size(), 7u);
    EXPECT_EQ(wire[4], 0xFF);
    EXPECT_EQ(wire[5], 0xFF);

    CNetMessage back;
    // decode takes the count by reference and lowers it by the bytes consumed, so it needs a
    // variable.
    int len = static_cast<int>(wire.size());
    ASSERT_EQ(back.decode(wire.data(), len), wire.data() + 7);
    EXPECT_EQ(+back.nMessage, -1);
}

TEST(NetMessageTest, SetHeaderCarriesTheBitmap)
{
    CNetMessage mes = header(255, 1, 2, 3, 0x0405, 6);
    // The bitmap follows the gate byte, at offsets 7 to 14, in index order.
    for (int i = 0; i < 8; ++i)
        mes.un.multi.set.bitSet[i] = static_cast<BYTE>(0x10 + i);
    EXPECT_EQ(encoded(mes), (Bytes{0xFF, 0x01, 0x02, 0x03, 0x05, 0x04, 0x06, 0x10, 0x11, 0x12, 0x13,
                                   0x14, 0x15, 0x16, 0x17}));
}

TEST(NetMessageTest, WideHeaderEncodesFifteenBytesWithFullSet)
{
    CNetMessage mes;
    mes.nMessage = 4;
    // The module is stored as its low byte, 0xFE; message number 4 and gate 0 are not touched.
    mes.fillWide(static_cast<TModule>(-2));
    EXPECT_EQ(encoded(mes), (Bytes{0xFF, 0xFF, 0xFE, 0xFF, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---------------------------------------------------------------- decode

struct DecodeCase {
    const char* sName;
    Bytes wire;
    int nLen;      // bytes offered
    int nEnd;      // expected offset of the result, -1 for null
    int nLenAfter; // expected count afterwards
};

TEST(NetMessageTest, DecodeTable)
{
    Bytes single(40, 0x07);
    single[0] = 9;
    Bytes multi(40, 0x07);
    multi[0] = 255;
    // A set header is consumed in two steps. Of 14 bytes the first 7 are taken and the count drops
    // to 7; the 8 bytes of bitmap then do not fit, so the result is null and the count stays at 7.
    // After a null result the count is therefore not reliably the number of bytes offered,
    // although fewer than 7 bytes leave it as it was.
    const DecodeCase cases[] = {
        {"empty", single, 0, -1, 0},
        {"six bytes", single, 6, -1, 6},
        {"negative count", single, -3, -1, -3},
        {"seven single", single, 7, 7, 0},
        {"single with body", single, 30, 7, 23},
        {"seven of a set", multi, 7, -1, 0},
        {"fourteen of a set", multi, 14, -1, 7},
        {"fifteen of a set", multi, 15, 15, 0},
        {"set with body", multi, 40, 15, 25},
    };
    for (const DecodeCase& c : cases) {
        CNetMessage mes;
        int len = c.nLen;
        // The table is const, and the cast is needed to reach the overload that returns a writable
        // pointer.
        uc* p = const_cast<uc*>(c.wire.data());
        uc* got = mes.decode(p, len);
        if (c.nEnd < 0) {
            EXPECT_EQ(got, nullptr) << c.sName;
        } else {
            EXPECT_EQ(got, p + c.nEnd) << c.sName;
        }
        EXPECT_EQ(len, c.nLenAfter) << c.sName;

        // The const overload agrees.
        CNetMessage constMes;
        int constLen = c.nLen;
        const uc* constGot = constMes.decode(static_cast<const uc*>(p), constLen);
        EXPECT_EQ(constGot, got) << c.sName;
        EXPECT_EQ(constLen, len) << c.sName;
    }
}

TEST(NetMessageTest, ShortDecodeChangesNothing)
{
    CNetMessage mes = header(1, 2, 3, 4, 5, 6);
    Bytes wire{9, 9, 9, 9, 9, 9};
    int len = 6;
    EXPECT_EQ(mes.decode(wire.data(), len), nullptr);
    expect_same_header(mes, header(1, 2, 3, 4, 5, 6));
}

TEST(NetMessageTest, SingleDecodeLeavesTheSetAlone)
{
    CNetMessage mes;
    // Filled beforehand so that a write to the bitmap would show. Bytes 7 to 14 of the wire are
    // body here, which leaves 15 - 7 = 8.
    mes.un.multi.set.Full();
    Bytes wire{1, 2, 3, 4, 5, 6, 7, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    int len = static_cast<int>(wire.size());
    ASSERT_EQ(mes.decode(wire.data(), len), wire.data() + 7);
    EXPECT_EQ(len, 8);
    expect_same_header(mes, header(1, 2, 3, 4, 0x0605, 7));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(mes.un.multi.set.bitSet[i], 0xFF) << i;
}

struct RoundTripCase {
    CNetMessage mes;
    // Kept apart from `mes` because header() has no argument for the bitmap; used for destination
    // 255 alone.
    BYTE set[8];
};

TEST(NetMessageTest, EncodeThenDecodeGivesEveryField)
{
    const RoundTripCase cases[] = {
        {header(0, 0, 0, 0, 0, 0), {}},
        {header(3, 0, 0, 0, 258, 0), {}},
        {header(254, char(0xFF), 7, 1, -1, char(0x80)), {}},
        {header(200, char(-128), 255, 127, -32768, 127), {}},
        {header(255, 0, 0, 0, 32767, 0), {0, 0, 0, 0, 0, 0, 0, 0}},
        {header(255, char(0xFF), 63, char(0xFF), 27, 1), {1, 2, 4, 8, 16, 32, 64, 128}},
        {header(255, 5, 6, 7, -2, char(0xFE)), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const RoundTripCase& c : cases) {
        CNetMessage mes = c.mes;
        if (mes.dst.nMod == NetPoint_Many)
            std::memcpy(mes.un.multi.set.bitSet, c.set, 8);
        Bytes wire = encoded(mes);
        ASSERT_EQ(static_cast<int>(wire.size()), mes.nHead());
        wire.push_back(0x5A); // one body byte

        CNetMessage back;
        // 0x33 replaces the zeros of a fresh message, so a bitmap that decode failed to write
        // could not match the all-zero case by chance.
        std::memset(&back.un, 0x33, sizeof back.un);
        int len = static_cast<int>(wire.size());
        uc* body = back.decode(wire.data(), len);
        ASSERT_EQ(body, wire.data() + mes.nHead());
        EXPECT_EQ(len, 1);
        EXPECT_EQ(*body, 0x5A);
        expect_same_header(back, mes);
        if (mes.dst.nMod == NetPoint_Many) {
            EXPECT_EQ(std::memcmp(back.un.multi.set.bitSet, c.set, 8), 0);
        }
    }
}

// On a little-endian host the record is its own wire image.
TEST(NetMessageTest, RecordImageIsTheWireHeader)
{
    CNetMessage mes = header(255, 1, 2, 3, 0x0405, 6);
    // Module 9 is bit 1 of byte 1, so the 15 compared bytes include a nonzero bitmap.
    mes.un.multi.set.SetIndex(9);
    Bytes wire = encoded(mes);
    EXPECT_EQ(std::memcmp(&mes, wire.data(), wire.size()), 0);
}

// ---------------------------------------------------------------- set operations

TEST(NetSetPointTest, IndexOperations)
{
    CNetSetPoint set;
    set.Clear();
    // Module n is bit n % 8, counted from the lowest, of byte n / 8: 10 is byte 1, bit 2, value
    // 0x04, and 63 is byte 7, bit 7, value 0x80.
    set.SetIndex(0);
    EXPECT_EQ(set.bitSet[0], 0x01);
    set.SetIndex(63);
    EXPECT_EQ(set.bitSet[7], 0x80);
    set.SetIndex(10);
    EXPECT_EQ(set.bitSet[1], 0x04);
    EXPECT_TRUE(set.CheckIndex(0));
    EXPECT_TRUE(set.CheckIndex(10));
    EXPECT_TRUE(set.CheckIndex(63));
    EXPECT_FALSE(set.CheckIndex(1));
    EXPECT_FALSE(set.CheckIndex(62));
    set.ResetIndex(10);
    EXPECT_EQ(set.bitSet[1], 0x00);
    EXPECT_FALSE(set.CheckIndex(10));

    set.Full();
    for (BYTE b : set.bitSet)
        EXPECT_EQ(b, 0xFF);
    set.ResetIndex(0);
    EXPECT_EQ(set.bitSet[0], 0xFE);
    EXPECT_FALSE(set.CheckIndex(0));
    EXPECT_TRUE(set.CheckIndex(1));

    set.Clear();
    for (BYTE b : set.bitSet)
        EXPECT_EQ(b, 0x00);
}

TEST(NetSetPointTest, EveryModuleHasItsOwnBit)
{
    for (short n = 0; n < 64; ++n) {
        CNetSetPoint set;
        set.Clear();
        set.SetIndex(n);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(set.bitSet[i], i == n / 8 ? 1 << (n % 8) : 0) << n;
        for (short k = 0; k < 64; ++k)
            EXPECT_EQ(set.CheckIndex(k), k == n) << n << " " << k;
    }
}

TEST(NetSetPointTest, OutOfRangeModulesChangeNothing)
{
    // 64 would be the first bit past the 8 bytes, and 256 would turn into 0 if it were cut to a
    // byte.
    const short outside[] = {-32768, -1, 64, 65, 255, 256, 32767};
    for (short n : outside) {
        CNetSetPoint set;
        set.Clear();
        set.SetIndex(n);
        for (BYTE b : set.bitSet)
            EXPECT_EQ(b, 0x00) << n;
        EXPECT_FALSE(set.CheckIndex(n)) << n;
        // With the full set, CheckIndex has to answer false because of the range, as no bit inside
        // the set is clear.
        set.Full();
        set.ResetIndex(n);
        for (BYTE b : set.bitSet)
            EXPECT_EQ(b, 0xFF) << n;
        EXPECT_FALSE(set.CheckIndex(n)) << n;
    }
}

// ---------------------------------------------------------------- addressing

TEST(NetMessageTest, FillReplyAnswersTheSender)
{
    CNetMessage request = header(9, 8, 5, 2, 27, 3);
    CNetMessage reply = header(1, 1, 1, 1, 1, char(0x44));
    reply.un.single.data = 0x55;
    // The reply goes to the request's source {5, 2} and takes its number 27. Its own source
    // becomes module 63 with nVir 0xFF, while gate and data keep the reply's values 0x44 and 0x55.
    reply.fillReply(&request, 63);
    expect_same_header(reply, header(5, 2, 63, char(0xFF), 27, char(0x44)));
    EXPECT_EQ(reply.un.single.data, 0x55);

    // A source module given as a negative TModule keeps its bit pattern.
    reply.fillReply(&request, static_cast<TModule>(-1));
    EXPECT_EQ(reply.src.nMod, 0xFF);
}

TEST(NetMessageTest, FillReplyLeavesTheSetAlone)
{
    CNetMessage request = header(255, 0, 7, 1, 4, 0);
    CNetMessage reply;
    // The reply begins as a set message. fillReply changes its destination to 7, which makes it
    // single, but the bitmap bytes stay in the union.
    reply.dst.nMod = 255;
    reply.un.multi.set.SetIndex(5);
    reply.un.multi.data = 0x66;
    reply.fillReply(&request, 0);
    expect_same_header(reply, header(7, 1, 0, char(0xFF), 4, 0));
    EXPECT_EQ(reply.un.multi.set.bitSet[0], 0x20);
    EXPECT_EQ(reply.un.multi.data, 0x66);
}

TEST(NetMessageTest, FillWideAddressesEveryModule)
{
    CNetMessage mes = header(3, 4, 5, 6, 777, char(0x12));
    // This byte lies behind the bitmap in the union, so filling the 8 bytes must stop short of it.
    mes.un.multi.data = 0x77;
    mes.fillWide(60);
    expect_same_header(mes, header(255, char(0xFF), 60, char(0xFF), 777, char(0x12)));
    for (BYTE b : mes.un.multi.set.bitSet)
        EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(mes.un.multi.data, 0x77);
    EXPECT_EQ(mes.nHead(), 15);
}

TEST(NetMessageTest, FillNearIsASingleDestination)
{
    CNetMessage mes = header(3, 4, 5, 6, 777, char(0x12));
    // single.data shares its byte with bitSet[0]. Module 20 sets bit 4 of bitSet[2], value 0x10,
    // and the data write puts 0x99 into bitSet[0]; fillNear must leave both as they are.
    mes.un.multi.set.SetIndex(20);
    mes.un.single.data = 0x99;
    mes.fillNear(61);
    expect_same_header(mes, header(254, char(0xFF), 61, char(0xFF), 777, char(0x12)));
    EXPECT_EQ(mes.un.single.data, 0x99);
    EXPECT_EQ(mes.un.multi.set.bitSet[0], 0x99);
    EXPECT_EQ(mes.un.multi.set.bitSet[2], 0x10);
    EXPECT_EQ(mes.nHead(), 7);
    EXPECT_EQ(encoded(mes).size(), 7u);
}

// ---------------------------------------------------------------- CNetMessageBody

TEST(NetMessageBodyTest, FreshBodyIsEmpty)
{
    CNetMessageBody mes;
    EXPECT_EQ(+mes.dataSize, 0);
    EXPECT_EQ(mes.nHead(), 7);
    for (uc b : mes.data)
        EXPECT_EQ(b, 0);
}

TEST(NetMessageBodyTest, InputTakesUpTo206Bytes)
{
    Bytes src(300);
    // The step of 7 makes neighbouring bytes differ, so data copied from a shifted position fails
    // the comparison.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uc>(i * 7 + 1);
    // 206 is the longest length that fits. The lowest int is written as -2147483647 - 1 because
    // 2147483648 does not fit an int.
    struct {
        int nLen;
        bool fTaken;
    } cases[] = {{0, true},    {1, true},    {150, true}, {206, true},
                 {207, false}, {300, false}, {-1, false}, {-2147483647 - 1, false}};
    for (const auto& c : cases) {
        CNetMessageBody mes;
        // A refused input must leave the message as it was, so number, size and first byte get
        // known values beforehand.
        mes.nMessage = 12;
        mes.dataSize = 3;
        mes.data[0] = 0xEE;
        uc* got = mes.input(src.data(), c.nLen);
        if (c.fTaken) {
            EXPECT_EQ(got, src.data() + c.nLen) << c.nLen;
            EXPECT_EQ(+mes.dataSize, c.nLen);
            EXPECT_EQ(std::memcmp(mes.data, src.data(), static_cast<size_t>(c.nLen)), 0);
        } else {
            EXPECT_EQ(got, nullptr) << c.nLen;
            EXPECT_EQ(+mes.dataSize, 3) << c.nLen;
            EXPECT_EQ(mes.data[0], 0xEE) << c.nLen;
        }
        EXPECT_EQ(+mes.nMessage, 12);
    }
    CNetMessageBody mes;
    // A null source is refused even with length 0, where nothing would be copied.
    EXPECT_EQ(mes.input(nullptr, 0), nullptr);
    EXPECT_EQ(mes.input(nullptr, 5), nullptr);
    EXPECT_EQ(+mes.dataSize, 0);
}

TEST(NetMessageBodyTest, DecodeTable)
{
    // Unlike the header's decode, this one does not lower the count: whatever follows the header
    // is the body. 213 - 7 and 221 - 15 both give 206, the longest accepted, and one byte more is
    // refused.
    struct {
        BYTE dstMod;
        int nLen;
        int nBody; // -1: refused
    } cases[] = {{3, 6, -1},      {3, 7, 0},       {3, 8, 1},     {3, 213, 206},
                 {3, 214, -1},    {254, 213, 206}, {255, 14, -1}, {255, 15, 0},
                 {255, 221, 206}, {255, 222, -1},  {3, -1, -1}};
    Bytes wire(300);
    for (size_t i = 0; i < wire.size(); ++i)
        wire[i] = static_cast<uc>(i + 100);
    for (const auto& c : cases) {
        wire[0] = c.dstMod;
        CNetMessageBody mes;
        uc* got = mes.decode(wire.data(), c.nLen);
        if (c.nBody < 0) {
            EXPECT_EQ(got, nullptr) << int(c.dstMod) << " " << c.nLen;
            EXPECT_EQ(+mes.dataSize, 0);
            continue;
        }
        EXPECT_EQ(got, wire.data() + c.nLen) << int(c.dstMod) << " " << c.nLen;
        EXPECT_EQ(+mes.dataSize, c.nBody);
        size_t nHead = c.dstMod == 255 ? 15 : 7;
        EXPECT_EQ(std::memcmp(mes.data, wire.data() + nHead, static_cast<size_t>(c.nBody)), 0);
        EXPECT_EQ(mes.dst.nMod, c.dstMod);
        EXPECT_EQ(mes.src.nMod, wire[2]);
    }
}

TEST(NetMessageBodyTest, EncodeThenDecodeGivesHeaderAndBody)
{
    const int bodyLens[] = {0, 1, 57, 206};
    for (BYTE dstMod : {BYTE(17), BYTE(255)}) {
        for (int nBody : bodyLens) {
            CNetMessageBody mes;
            mes.dst = {dstMod, 3};
            mes.src = {4, char(0xFF)};
            mes.nMessage = 28;
            mes.gate = 9;
            if (dstMod == 255)
                mes.un.multi.set.SetIndex(33);
            // One byte longer than the body, so data() is not null when the body is empty; input
            // would refuse a null source.
            Bytes body(static_cast<size_t>(nBody) + 1);
            for (int i = 0; i < nBody; ++i)
                body[static_cast<size_t>(i)] = static_cast<uc>(255 - i);
            ASSERT_NE(mes.input(body.data(), nBody), nullptr);

            // 16 spare bytes follow the longest message, 15 + 206, and the first one after the end
            // shows an overrun.
            Bytes wire(15 + 206 + 16, 0xCC);
            uc* end = mes.encode(wire.data());
            int nLen = static_cast<int>(end - wire.data());
            ASSERT_EQ(nLen, mes.nHead() + nBody);
            EXPECT_EQ(wire[static_cast<size_t>(nLen)], 0xCC) << "wrote past the message";
            EXPECT_EQ(
                std::memcmp(wire.data() + mes.nHead(), body.data(), static_cast<size_t>(nBody)), 0);

            CNetMessageBody back;
            ASSERT_EQ(back.decode(wire.data(), nLen), end);
            expect_same_header(back, mes);
            EXPECT_EQ(+back.dataSize, nBody);
            EXPECT_EQ(std::memcmp(back.data, body.data(), static_cast<size_t>(nBody)), 0);
            if (dstMod == 255) {
                EXPECT_TRUE(back.un.multi.set.CheckIndex(33));
                EXPECT_EQ(std::memcmp(back.un.multi.set.bitSet, mes.un.multi.set.bitSet, 8), 0);
            }
        }
    }
}
