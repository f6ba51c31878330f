/*
 * Converts exchange messages between objects and wire bytes, and edits their addresses and
 * destination set. A header is 7 bytes, or 15 when the destination module is 255, the extra 8
 * being the set. CNetMessageBody builds on the header codec: it handles the header first, then
 * copies the body at the position the header codec returns. The encoders take no buffer size, so
 * the caller must provide nHead() bytes, and dataSize more for a whole message.
 */
#include "netmes.h"

#include <cstring>

void CNetSetPoint::Clear() { std::memset(bitSet, 0, sizeof bitSet); }

void CNetSetPoint::Full() { std::memset(bitSet, 0xFF, sizeof bitSet); }

void CNetSetPoint::SetIndex(short nMod)
{
    // Module 13 is bit 5 of byte 1. Without the range test a number such as 64 would index a ninth
    // byte.
    if (nMod >= 0 && nMod < 64)
        bitSet[nMod / 8] = static_cast<BYTE>(bitSet[nMod / 8] | (1u << (nMod % 8)));
}

void CNetSetPoint::ResetIndex(short nMod)
{
    if (nMod >= 0 && nMod < 64)
        bitSet[nMod / 8] = static_cast<BYTE>(bitSet[nMod / 8] & ~(1u << (nMod % 8)));
}

bool CNetSetPoint::CheckIndex(short nMod) const
{
    if (nMod < 0 || nMod >= 64)
        return false;
    return (bitSet[nMod / 8] >> (nMod % 8)) & 1u;
}

CNetMessage::CNetMessage() : dst{0, 0}, src{0, 0}, nMessage(0), gate(0)
{
    std::memset(&un, 0, sizeof un);
}

uc* CNetMessage::encode(uc* p) const
{
    p[0] = dst.nMod;
    p[1] = static_cast<uc>(dst.nVir);
    p[2] = src.nMod;
    p[3] = static_cast<uc>(src.nVir);
    put_word_le(p + 4, static_cast<WORD>(nMessage));
    p[6] = static_cast<uc>(gate);
    if (dst.nMod != NetPoint_Many)
        return p + NetHead_Single;
    std::memcpy(p + NetHead_Single, un.multi.set.bitSet, sizeof un.multi.set.bitSet);
    return p + NetHead_Multi;
}

const uc* CNetMessage::decode(const uc* p, int& len)
{
    if (len < NetHead_Single)
        return nullptr;
    dst.nMod = p[0];
    dst.nVir = static_cast<char>(p[1]);
    src.nMod = p[2];
    src.nVir = static_cast<char>(p[3]);
    nMessage = static_cast<short>(get_word_le(p + 4));
    gate = static_cast<char>(p[6]);
    // From here `len` counts what follows the fixed fields: 12 bytes addressed to a set leave 5,
    // too few for the 8 set bytes, and the result is null with `len` at 5.
    len -= NetHead_Single;
    if (dst.nMod != NetPoint_Many)
        return p + NetHead_Single;
    // The fields above are already taken when the set is cut short.
    if (len < static_cast<int>(sizeof un.multi.set.bitSet))
        return nullptr;
    std::memcpy(un.multi.set.bitSet, p + NetHead_Single, sizeof un.multi.set.bitSet);
    len -= sizeof un.multi.set.bitSet;
    return p + NetHead_Multi;
}

uc* CNetMessage::decode(uc* p, int& len)
{
    // The cast to const selects the other overload; without it this one would call itself without
    // end.
    return const_cast<uc*>(decode(static_cast<const uc*>(p), len));
}

void CNetMessage::fillReply(const CNetMessage* mes, TModule srcModule)
{
    dst.nMod = mes->src.nMod;
    dst.nVir = mes->src.nVir;
    src.nMod = static_cast<BYTE>(srcModule);
    src.nVir = static_cast<char>(0xFF);
    nMessage = mes->nMessage;
}

void CNetMessage::fillWide(TModule srcModule)
{
    dst.nMod = NetPoint_Many;
    dst.nVir = static_cast<char>(0xFF);
    src.nMod = static_cast<BYTE>(srcModule);
    src.nVir = static_cast<char>(0xFF);
    un.multi.set.Full();
}

void CNetMessage::fillNear(TModule srcModule)
{
    dst.nMod = 254;
    dst.nVir = static_cast<char>(0xFF);
    src.nMod = static_cast<BYTE>(srcModule);
    src.nVir = static_cast<char>(0xFF);
}

uc* CNetMessageBody::input(uc* p, int len)
{
    // A negative length is outside the contract and refused like an
    // oversized one.
    if (p == nullptr || len < 0 || len > Max_NetMessageDataSize)
        return nullptr;
    std::memcpy(data, p, static_cast<size_t>(len));
    dataSize = len;
    return p + len;
}

uc* CNetMessageBody::encode(uc* p) const
{
    // Needs dataSize within 0 to 206, as input() and decode() leave it.
    uc* body = CNetMessage::encode(p);
    std::memcpy(body, data, static_cast<size_t>(dataSize));
    return body + dataSize;
}

uc* CNetMessageBody::decode(uc* p, int len)
{
    int bodyLen = len;
    uc* body = CNetMessage::decode(p, bodyLen);
    // When the body is too long the header fields have already been replaced, while data and
    // dataSize keep their old values.
    if (body == nullptr || bodyLen > Max_NetMessageDataSize)
        return nullptr;
    std::memcpy(data, body, static_cast<size_t>(bodyLen));
    dataSize = bodyLen;
    return body + bodyLen;
}
