// A simulated exchange module: what it reports in a listing, the
// configuration image it serves and takes, the faults it is told to show,
// and its answers to the messages of the configuration operations.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "netmes.h"
#include "type.h"

typedef std::vector<BYTE> TBytes;

// Largest image a module holds: the gathering buffer of a reader.
const DWORD Sim_MaxImageSize = 381920;
// Largest data block of a read reply: 7 + 8 + 185 = 200, the longest packet.
const DWORD Sim_MaxReadBlock = 185;
// Largest data block a writer may send in message 7.
const DWORD Sim_MaxWriteBlock = 150;
// Most exchanges one kelmosim serves.
const int Sim_MaxExchanges = 4096;

// Everything a "--module" argument (or the demo) says about one module.
// A count of 0 (or -1 where 0 is meaningful) leaves a fault off.
struct TModuleSetup {
    int nNum = -1;
    int nExchange = 0; // the one exchange that has this module; 0: every exchange
    BYTE nType = 1;
    WORD nVersion = 10000;
    TClock time = {}; // all zero: "absent"
    bool fTimeGiven = false;
    bool fStatus = false;
    BYTE nStatus = 0;
    DWORD nSize = 241;
    bool fSizeGiven = false;
    std::string sImage; // file to load the image from; empty: generate one
    DWORD nBlock = Sim_MaxReadBlock;

    bool fSilent = false;
    bool fSilentRead = false; // lists and takes writes, never answers a read
    long nSilentAfter = -1;
    DWORD nDupOffset = 0;
    DWORD nWrongOffset = 0;
    bool fCorruptSum = false;
    DWORD nOversize = 0;
    bool fEndOffset = false;
    DWORD nEndOffset = 0;
    bool fEarlyEnd = false;
    DWORD nEarlyEnd = 0;
    DWORD nExtra = 0;
    DWORD nAbort = 0;
    // A module that changes what it stores: a written image is kept with
    // the byte at this offset plus 1 and its control sum made anew.
    bool fAlterWritten = false;
    DWORD nAlterWritten = 0;
};

// A module to start with: its setup and, when it is not generated from the
// setup, its image.
struct TBaseModule {
    TModuleSetup setup;
    std::shared_ptr<const TBytes> image;
};

// Parses "num=5,type=2,..." into `setup`. Returns false, with the reason in
// `sError`, on an unknown key, a bad value, or a missing "num".
bool parse_module_setup(const std::string& text, TModuleSetup& setup, std::string& sError);

// Parses "YYYY-MM-DDTHH:MM:SS" (years 2000 to 2255) or "absent" into a clock
// record with the year counted from 2000. Returns false on anything else.
bool parse_clock(const std::string& text, TClock& clock);

// A valid image of `size` bytes (41 to 524288): size field, version 12, one
// table, time stamp `time`, body bytes that depend only on `seed` and the
// offset, and its control sum. The same arguments give the same bytes.
TBytes make_module_image(DWORD size, BYTE seed, const TClock& time);

// Filler byte at offset `offset` past the end of an image (the "extra" bytes).
BYTE filler_byte(DWORD offset);

// The header of the valid image `image` with `nAddress` in its address field
// and its control sum made anew; the first 41 bytes unchanged when `image`
// is not a valid image.
TBytes addressed_head(const TBytes& image, DWORD nAddress);

// The clock record of `t` in UTC, years 2000 to 2255 (earlier and later
// times are held at the ends of that range).
TClock clock_of_time(time_t t);

// The time stamp a write sets: `now`, or one second after `previous` when
// `now` is not later than that, so that a module's time stamp changes with
// every write. An absent `previous` (or one that is not a date) counts as
// earlier than any time; the result stays within 2000 to 2255.
TClock clock_after(const TClock& previous, const TClock& now);

// What one message made a module do.
struct TModuleAnswer {
    std::vector<TBytes> replies;     // payloads to send, in order
    std::vector<std::string> errors; // what was not as expected
    bool fImageWritten = false;      // message 8 made the written image current
};

class CSimModule
{
  public:
    // `image` may be shared with other modules; `head`, when given, stands in
    // for its first bytes in this module only.
    CSimModule(const TModuleSetup& setup, std::shared_ptr<const TBytes> image, TBytes head = {});

    int num() const { return m_setup.nNum; }
    // True when a message to the many-module destination with this set
    // reaches the module. Modules 64 to 254 have no bit and take them all.
    bool in_set(const CNetSetPoint& set) const;
    // The image served by reads: the one given at start or the last written.
    TBytes image() const;
    // The configuration time stamp the listing reports.
    const TClock& time() const { return m_setup.time; }
    // Sets the time stamp after a write: see clock_after().
    void stamp_write(const TClock& now) { m_setup.time = clock_after(m_setup.time, now); }
    // Forgets transfers in progress (a new connection starts them afresh).
    void reset_transfers();
    // Handles one message addressed to this module; `body` holds `bodyLen`
    // bytes.
    TModuleAnswer OnMessage(const CNetMessage& mes, const BYTE* body, int bodyLen);

  private:
    void answer_list(const CNetMessage& mes, TModuleAnswer& answer) const;
    void answer_read(const CNetMessage& mes, const BYTE* body, int bodyLen, TModuleAnswer& answer);
    void answer_write(const CNetMessage& mes, const BYTE* body, int bodyLen, TModuleAnswer& answer);
    // Applies "alter-written" to the image just written.
    void alter_written_image(TBytes& image) const;
    // Header of a reply to `mes` with message number `nMessage`.
    TBytes reply_head(const CNetMessage& mes, short nMessage) const;
    // Byte `offset` of the stream a read serves: image (with the corrupted
    // control sum if asked), then the filler bytes.
    BYTE served_byte(DWORD offset) const;
    // Bytes a read serves before its end block.
    DWORD served_length() const;

    TModuleSetup m_setup;
    std::shared_ptr<const TBytes> m_image;
    TBytes m_head;                 // this module's own first bytes of m_image
    unsigned long m_nReceived = 0; // messages routed to the module, ever
    unsigned long m_nAnswered = 0; // messages it answered, ever
    // Read in progress.
    DWORD m_nReadNext = 0;   // offset the next request should ask for
    DWORD m_nReadBlocks = 0; // data blocks served since the last restart
    DWORD m_nPrevOffset = 0; // offset and length of the last data block
    DWORD m_nPrevLength = 0;
    // Write in progress.
    TBytes m_incoming;
};
