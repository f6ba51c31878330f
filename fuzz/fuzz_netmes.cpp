// Fuzz target: the exchange message codec.
//  - CNetMessage::decode, CNetMessageBody::decode and CNetMessageBody::input
//    on the input bytes, held in a heap block of exactly their length (a
//    read past the length given is an AddressSanitizer report), each result
//    checked against the wire layout;
//  - a header and a body built from the input, encoded into exact-size
//    blocks, checked byte by byte and decoded back: every field, the set
//    form's set included, comes back equal;
//  - the addressing helpers and the set operations, the latter against a
//    plain 64-bit mask.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "netmes.h"

namespace {

// Filler put into the set before a decode. The constructor zeroes the set, so without a different
// pattern a decoder that wrote zeros there would go unseen.
const BYTE nUntouched = 0xA5;

bool set_is(const CNetSetPoint& set, BYTE value)
{
    for (BYTE b : set.bitSet)
        if (b != value)
            return false;
    return true;
}

// Needs at least 7 bytes at `wire`. The char fields are compared as uc, because a wire byte 0xFF
// reads back as -1 where char is signed and would then differ from 255.
void check_header_fields(const CNetMessage& m, const uc* wire)
{
    FUZZ_CHECK(m.dst.nMod == wire[0]);
    FUZZ_CHECK(static_cast<uc>(m.dst.nVir) == wire[1]);
    FUZZ_CHECK(m.src.nMod == wire[2]);
    FUZZ_CHECK(static_cast<uc>(m.src.nVir) == wire[3]);
    FUZZ_CHECK(static_cast<uint16_t>(m.nMessage) == (wire[4] | (wire[5] << 8)));
    FUZZ_CHECK(static_cast<uc>(m.gate) == wire[6]);
}

// CNetMessage::decode of `len` bytes (len may be negative: nothing is there).
void check_header_decode(const uc* wire, int len)
{
    CNetMessage m;
    std::memset(&m.un, nUntouched, sizeof m.un);
    CNetMessage fresh = m;
    int n = len;
    uc* body = m.decode(const_cast<uc*>(wire), n);

    // The const overload gives the same answer.
    CNetMessage c;
    std::memset(&c.un, nUntouched, sizeof c.un);
    int nc = len;
    const uc* cbody = c.decode(wire, nc);
    // Both objects began with the same bytes and the record is packed, so one memcmp compares
    // every field and the set.
    FUZZ_CHECK(cbody == body && nc == n && std::memcmp(&c, &m, sizeof m) == 0);

    if (len < NetHead_Single) {
        FUZZ_CHECK(body == nullptr && n == len);
        FUZZ_CHECK(std::memcmp(&m, &fresh, sizeof m) == 0);
        return;
    }
    check_header_fields(m, wire);
    if (wire[0] != NetPoint_Many) {
        FUZZ_CHECK(body == wire + NetHead_Single && n == len - NetHead_Single);
        FUZZ_CHECK(set_is(m.un.multi.set, nUntouched));
        FUZZ_CHECK(m.nHead() == NetHead_Single);
        return;
    }
    if (len < NetHead_Multi) {
        // The fixed fields are taken and the count reduced before the set
        // is found short.
        FUZZ_CHECK(body == nullptr && n == len - NetHead_Single);
        FUZZ_CHECK(set_is(m.un.multi.set, nUntouched));
        return;
    }
    FUZZ_CHECK(body == wire + NetHead_Multi && n == len - NetHead_Multi);
    FUZZ_CHECK(std::memcmp(m.un.multi.set.bitSet, wire + NetHead_Single, 8) == 0);
    FUZZ_CHECK(m.nHead() == NetHead_Multi);
}

// Works out the header length from the raw bytes, apart from the decoder, and from it which
// lengths must be accepted: 7 to 213 bytes for one destination, 15 to 221 for a set.
void check_body_decode(const uc* wire, int len)
{
    CNetMessageBody b;
    uc* end = b.decode(const_cast<uc*>(wire), len);
    // The length test comes first so that wire[0] is not read when the block may be empty.
    int nHead = len >= NetHead_Single && wire[0] == NetPoint_Many ? NetHead_Multi : NetHead_Single;
    if (len < nHead || len - nHead > Max_NetMessageDataSize) {
        FUZZ_CHECK(end == nullptr);
        return;
    }
    FUZZ_CHECK(end == wire + len);
    check_header_fields(b, wire);
    FUZZ_CHECK(b.dataSize == len - nHead);
    FUZZ_CHECK(std::memcmp(b.data, wire + nHead, static_cast<size_t>(b.dataSize)) == 0);
    if (nHead == NetHead_Multi)
        FUZZ_CHECK(std::memcmp(b.un.multi.set.bitSet, wire + NetHead_Single, 8) == 0);
}

void check_body_input(uc* bytes, int len)
{
    CNetMessageBody b;
    CNetMessage head = b;
    uc* end = b.input(bytes, len);
    FUZZ_CHECK(std::memcmp(static_cast<CNetMessage*>(&b), &head, sizeof head) == 0);
    if (len < 0 || len > Max_NetMessageDataSize) {
        FUZZ_CHECK(end == nullptr && b.dataSize == 0);
        return;
    }
    // A zero length is a valid empty body: `bytes` is then still a non-null pointer, since new[]
    // of size 0 returns one, and `end` equals it.
    FUZZ_CHECK(end == bytes + len && b.dataSize == len);
    FUZZ_CHECK(std::memcmp(b.data, bytes, static_cast<size_t>(len)) == 0);
    FUZZ_CHECK(b.input(nullptr, len) == nullptr);
}

void check_decoders(const uint8_t* data, size_t size)
{
    int len = static_cast<int>(size);
    std::unique_ptr<uc[]> wire = exact_copy(data, size);
    check_header_decode(wire.get(), len);
    check_body_decode(wire.get(), len);
    check_body_input(wire.get(), len);
    // A length below what is held: the codec must stay within it as well.
    if (size > 0) {
        // Gives 0 to len, the full length included: with 10 bytes and a first byte of 25, 25 % 11
        // is 3. The copy is cut to that size, so reading a fourth byte leaves its block.
        int nShort = data[0] % (len + 1);
        std::unique_ptr<uc[]> prefix = exact_copy(data, static_cast<size_t>(nShort));
        check_header_decode(prefix.get(), nShort);
        check_body_decode(prefix.get(), nShort);
        // Negative lengths hold nothing.
        check_header_decode(prefix.get(), -1 - data[0]);
        check_body_decode(prefix.get(), -1 - data[0]);
        check_body_input(prefix.get(), -1 - data[0]);
    }
}

// Fills a message from the input, encodes and decodes it, first the header and then the whole, and
// last tries the three addressing helpers on copies of it. `h`, the decoded header, doubles as the
// request that fillReply answers.
void check_round_trip(CFuzzInput& in)
{
    CNetMessageBody b;
    b.dst.nMod = in.byte();
    b.dst.nVir = static_cast<char>(in.byte());
    b.src.nMod = in.byte();
    b.src.nVir = static_cast<char>(in.byte());
    b.nMessage = static_cast<short>(in.word());
    b.gate = static_cast<char>(in.byte());
    bool fMulti = b.dst.nMod == NetPoint_Many;
    if (fMulti)
        for (BYTE& x : b.un.multi.set.bitSet)
            x = in.byte();
    // The remainder by 207 gives 0 to 206, so both an empty and a full body can occur.
    b.dataSize = in.byte() % (Max_NetMessageDataSize + 1);
    for (int i = 0; i < b.dataSize; ++i)
        b.data[i] = in.byte();

    size_t nHead = static_cast<size_t>(b.nHead());
    FUZZ_CHECK(nHead == (fMulti ? 15u : 7u));
    FUZZ_CHECK(b.pData() == reinterpret_cast<BYTE*>(static_cast<CNetMessage*>(&b)) + nHead);

    // Header alone.
    std::unique_ptr<uc[]> head(new uc[nHead]);
    // The base class must be named: CNetMessageBody::encode hides this one and would write the
    // body past a block that holds only the header.
    FUZZ_CHECK(b.CNetMessage::encode(head.get()) == head.get() + nHead);
    check_header_fields(b, head.get());
    if (fMulti)
        FUZZ_CHECK(std::memcmp(head.get() + 7, b.un.multi.set.bitSet, 8) == 0);
    CNetMessage h;
    int n = static_cast<int>(nHead);
    FUZZ_CHECK(h.decode(head.get(), n) == head.get() + nHead && n == 0);
    FUZZ_CHECK(h.dst.nMod == b.dst.nMod && h.dst.nVir == b.dst.nVir);
    FUZZ_CHECK(h.src.nMod == b.src.nMod && h.src.nVir == b.src.nVir);
    FUZZ_CHECK(h.nMessage == b.nMessage && h.gate == b.gate);
    if (fMulti)
        FUZZ_CHECK(std::memcmp(h.un.multi.set.bitSet, b.un.multi.set.bitSet, 8) == 0);

    // Header with its body.
    size_t nWhole = nHead + static_cast<size_t>(b.dataSize);
    std::unique_ptr<uc[]> whole(new uc[nWhole]);
    FUZZ_CHECK(b.encode(whole.get()) == whole.get() + nWhole);
    FUZZ_CHECK(std::memcmp(whole.get(), head.get(), nHead) == 0);
    FUZZ_CHECK(std::memcmp(whole.get() + nHead, b.data, static_cast<size_t>(b.dataSize)) == 0);
    CNetMessageBody d;
    FUZZ_CHECK(d.decode(whole.get(), static_cast<int>(nWhole)) == whole.get() + nWhole);
    FUZZ_CHECK(d.dst.nMod == b.dst.nMod && d.dst.nVir == b.dst.nVir);
    FUZZ_CHECK(d.src.nMod == b.src.nMod && d.src.nVir == b.src.nVir);
    FUZZ_CHECK(d.nMessage == b.nMessage && d.gate == b.gate);
    if (fMulti)
        FUZZ_CHECK(std::memcmp(d.un.multi.set.bitSet, b.un.multi.set.bitSet, 8) == 0);
    FUZZ_CHECK(d.dataSize == b.dataSize);
    FUZZ_CHECK(std::memcmp(d.data, b.data, static_cast<size_t>(b.dataSize)) == 0);

    // Addressing keeps the gate and the body; the set only where it says.
    TModule srcModule = static_cast<TModule>(in.byte());
    CNetMessageBody r = b;
    r.fillReply(&h, srcModule);
    FUZZ_CHECK(r.dst.nMod == h.src.nMod && r.dst.nVir == h.src.nVir);
    FUZZ_CHECK(r.src.nMod == static_cast<BYTE>(srcModule) && r.src.nVir == static_cast<char>(-1));
    FUZZ_CHECK(r.nMessage == h.nMessage && r.gate == b.gate);
    FUZZ_CHECK(std::memcmp(r.un.multi.set.bitSet, b.un.multi.set.bitSet, 8) == 0);
    CNetMessageBody w = b;
    w.fillWide(srcModule);
    // Holds also when `b` had one destination: fillWide sets dst to 255, and the header grows from
    // 7 to 15 bytes.
    FUZZ_CHECK(w.dst.nMod == 255 && w.dst.nVir == static_cast<char>(-1) && w.nHead() == 15);
    FUZZ_CHECK(w.src.nMod == static_cast<BYTE>(srcModule) && w.src.nVir == static_cast<char>(-1));
    FUZZ_CHECK(w.nMessage == b.nMessage && w.gate == b.gate && set_is(w.un.multi.set, 0xFF));
    CNetMessageBody nr = b;
    nr.fillNear(srcModule);
    // 254 is not NetPoint_Many, so the header is the short one even when `b` addressed a set,
    // while the set bytes stay in the object.
    FUZZ_CHECK(nr.dst.nMod == 254 && nr.dst.nVir == static_cast<char>(-1) && nr.nHead() == 7);
    FUZZ_CHECK(nr.src.nMod == static_cast<BYTE>(srcModule) && nr.src.nVir == static_cast<char>(-1));
    FUZZ_CHECK(nr.nMessage == b.nMessage && nr.gate == b.gate);
    FUZZ_CHECK(std::memcmp(nr.un.multi.set.bitSet, b.un.multi.set.bitSet, 8) == 0);
    FUZZ_CHECK(w.dataSize == b.dataSize && std::memcmp(w.data, b.data, sizeof b.data) == 0);
}

// Each step takes an operation byte and a module byte, and after it the eight set bytes must equal
// the mask. If the input ends between the two, the module byte reads as 0.
void check_set_operations(CFuzzInput& in)
{
    CNetSetPoint set;
    set.Clear();
    uint64_t mask = 0;
    while (!in.empty()) {
        BYTE op = in.byte();
        // Through int8_t the bytes 0x80 to 0xFF become -128 to -1, so numbers below 0 are tried as
        // well as those above 63.
        short nMod = static_cast<short>(static_cast<int8_t>(in.byte()));
        bool fIn = nMod >= 0 && nMod < 64;
        // Outside 0..63 the shift would be undefined. A zero `bit` leaves the mask as it is in
        // both updates and makes the expected CheckIndex answer false.
        uint64_t bit = fIn ? uint64_t(1) << nMod : 0;
        switch (op % 5) {
        case 0:
            set.Clear();
            mask = 0;
            break;
        case 1:
            set.Full();
            mask = ~uint64_t(0);
            break;
        case 2:
            set.SetIndex(nMod);
            mask |= bit;
            break;
        case 3:
            set.ResetIndex(nMod);
            mask &= ~bit;
            break;
        default:
            FUZZ_CHECK(set.CheckIndex(nMod) == ((mask & bit) != 0));
            break;
        }
        // Module 13 is bit 13 of the mask, 0x2000; shifted right by 8 that is 0x20, which is bit 5
        // of bitSet[1].
        for (int k = 0; k < 8; ++k)
            FUZZ_CHECK(set.bitSet[k] == static_cast<BYTE>(mask >> (8 * k)));
    }
}

} // namespace

// The decoders see the whole input. The other two checks share one reader, so the set operations
// get what the round trip leaves. That takes at most 223 bytes: 7 for the fixed fields, 8 for the
// set, 1 for the size, 206 of body and 1 module number.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_decoders(data, size);
    CFuzzInput in(data, size);
    check_round_trip(in);
    check_set_operations(in);
    return 0;
}
