// Exchange message header: addresses a message to one module or to a set of
// up to 64 modules. The record is packed and laid out as its wire form; the
// codec below reads and writes the wire bytes explicitly (little-endian), so
// it is right on any host.
#pragma once

#include <cstddef>

#include "type.h"

const int Max_NetMessageDataSize = 206;
// Destination module number that selects the set of modules in the header.
const BYTE NetPoint_Many = 255;
const short NetHead_Single = 7;
const short NetHead_Multi = 15;

// Message numbers of the configuration operations.
enum {
    Msg_List = 4,
    Msg_WriteStart = 6,
    Msg_WriteBlock = 7,
    Msg_WriteEnd = 8,
    Msg_WriteReady = 9,
    Msg_Abort = 10,
    Msg_ReadRequest = 27,
    Msg_ReadBlock = 28,
};

#pragma pack(push, 1)
struct TNetPoint {
    BYTE nMod;
    char nVir;
};

class CNetSetPoint
{
  public:
    BYTE bitSet[8]; // module i is bit (i % 8) of byte (i / 8)

    void Clear();
    void Full();
    // Module numbers outside 0..63 change nothing and are never set.
    void SetIndex(short nMod);
    void ResetIndex(short nMod);
    bool CheckIndex(short nMod) const;
};

class CNetMessage
{
  public:
    TNetPoint dst;
    TNetPoint src;
    short nMessage;
    char gate;
    union {
        struct {
            BYTE data;
        } single;
        struct {
            CNetSetPoint set;
            BYTE data;
        } multi;
    } un;

    CNetMessage();

    // 15 when dst.nMod is 255 (set of destinations), else 7.
    short nHead() const { return dst.nMod == NetPoint_Many ? NetHead_Multi : NetHead_Single; }
    // First body byte in the record's own storage (7 or 15 bytes in).
    BYTE* pData() { return dst.nMod == NetPoint_Many ? &un.multi.data : &un.single.data; }
    const BYTE* pData() const
    {
        return dst.nMod == NetPoint_Many ? &un.multi.data : &un.single.data;
    }

    // Writes the nHead() wire bytes of the header; returns the end.
    uc* encode(uc* p) const;
    // Reads a header from `len` available bytes. Returns the first body byte
    // and sets `len` to the body length; null when the bytes are too few.
    uc* decode(uc* p, int& len);
    const uc* decode(const uc* p, int& len);

    void fillReply(const CNetMessage* mes, TModule srcModule);
    void fillWide(TModule srcModule);
    void fillNear(TModule srcModule);
};

static_assert(sizeof(TNetPoint) == 2, "TNetPoint layout");
static_assert(sizeof(CNetSetPoint) == 8, "CNetSetPoint layout");
static_assert(sizeof(CNetMessage) == 16, "CNetMessage layout");
static_assert(offsetof(CNetMessage, dst) == 0, "CNetMessage layout");
static_assert(offsetof(CNetMessage, src) == 2, "CNetMessage layout");
static_assert(offsetof(CNetMessage, nMessage) == 4, "CNetMessage layout");
static_assert(offsetof(CNetMessage, gate) == 6, "CNetMessage layout");
static_assert(offsetof(CNetMessage, un.single.data) == 7, "CNetMessage layout");
static_assert(offsetof(CNetMessage, un.multi.set) == 7, "CNetMessage layout");
static_assert(offsetof(CNetMessage, un.multi.data) == 15, "CNetMessage layout");

// A header with its body held in an array of its own (not a wire image: the
// length sits between header and body).
class CNetMessageBody : public CNetMessage
{
  public:
    int dataSize = 0;
    uc data[Max_NetMessageDataSize] = {};

    // Takes a body of 0..206 bytes; null for a null pointer or a length
    // outside that range. Returns the position past the bytes taken.
    uc* input(uc* p, int len);
    // Writes header and body; returns the end.
    uc* encode(uc* p) const;
    // Reads a whole message of `len` bytes; null when the header is short or
    // the body is longer than 206 bytes.
    uc* decode(uc* p, int len);
};
#pragma pack(pop)

static_assert(sizeof(CNetMessageBody) == 16 + 4 + Max_NetMessageDataSize, "CNetMessageBody layout");
