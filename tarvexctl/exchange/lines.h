// The lines tarvexctl reads from tarvex: the report line of a module
// listing on standard output, and on TARVEX_PROGRESS_FD the progress line
// and the raw codes of each listing reply.
#pragma once

#include <cstdint>
#include <string>

// One module of a listing, as tarvex reports it.
struct TModuleEntry {
    int nModule = -1;
    std::string sType;        // "KRT", "RQ-1", ... or "???" (trailing blanks removed)
    std::string sVersion;     // "1.02.03"
    std::string sStatus;      // "OK" or "IGN"
    bool fConfigured = false; // false: the module reports no time stamp ("absent")
    int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    // As the module sent them (tarvex's "list" line on the progress
    // descriptor); -1 when that line did not come or disagreed with the
    // printed one.
    int nTypeCode = -1;
    long nVersionWord = -1;

    // "2009-03-14T15:26:53" (the exchange's own clock, no zone), or "" when
    // absent.
    std::string iso_time() const;
};

// Parses "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]"
// (or "... absent"). False for any other line.
bool parse_listing_line(const std::string& line, TModuleEntry& entry);

// The raw codes of one listing reply: "list MODULE TYPE VERSION".
struct TListingCodes {
    int nModule = -1;
    int nTypeCode = 0;
    long nVersionWord = 0;
};

// Parses "list MODULE TYPE VERSION" (module and type 0 to 255, version 0 to
// 65535). False for any other line.
bool parse_listing_codes(const std::string& line, TListingCodes& codes);

// Gives `entry` the codes of `codes` when they name its module and say what
// its printed line says (the type's name and the version's text): a line
// lost or from another reply of the same module then leaves the codes
// unknown rather than wrong. True when they were taken.
bool take_listing_codes(TModuleEntry& entry, const TListingCodes& codes);

struct TProgress {
    bool fWrite = false; // "write", else "read"
    uint32_t nOffset = 0;
    uint32_t nSize = 0; // 0 until the image's size is known
};

// Parses "read|write OFFSET SIZE". False for any other line.
bool parse_progress_line(const std::string& line, TProgress& progress);
