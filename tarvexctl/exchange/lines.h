// The lines tarvexctl reads from tarvex: the report line of a module
// listing on standard output, and the progress line on TARVEX_PROGRESS_FD.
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

    // "2009-03-14T15:26:53" (the exchange's own clock, no zone), or "" when
    // absent.
    std::string iso_time() const;
};

// Parses "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]"
// (or "... absent"). False for any other line.
bool parse_listing_line(const std::string& line, TModuleEntry& entry);

struct TProgress {
    bool fWrite = false; // "write", else "read"
    uint32_t nOffset = 0;
    uint32_t nSize = 0; // 0 until the image's size is known
};

// Parses "read|write OFFSET SIZE". False for any other line.
bool parse_progress_line(const std::string& line, TProgress& progress);
