#include "exchange/lines.h"

#include <cstdio>
#include <cstring>

#include "base/tarvex_contract.h"
#include "storeformat/listing.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos` into `value`.
bool take_digits(const std::string& s, size_t& pos, size_t n, int& value)
{
    if (pos + n > s.size())
        return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(s[pos + i]))
            return false;
        value = value * 10 + (s[pos + i] - '0');
    }
    pos += n;
    return true;
}

// Reads a byte's value as "%02d" prints it: two digits below 100, three
// (no leading zero) from 100 to 255.
bool take_02d(const std::string& s, size_t& pos, int& value)
{
    size_t nDigits = pos + 2 < s.size() && s[pos] != '0' && is_digit(s[pos + 2]) ? 3 : 2;
    if (!take_digits(s, pos, nDigits, value))
        return false;
    return nDigits == 2 || (value >= 100 && value <= 255);
}

// Reads one or more digits (at most `maxDigits`), without leading zeros:
// tarvex prints none, and a line it could not have printed is refused.
bool take_number(const std::string& s, size_t& pos, size_t maxDigits, uint64_t& value)
{
    size_t start = pos;
    value = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < maxDigits)
        value = value * 10 + static_cast<uint64_t>(s[pos++] - '0');
    bool fLeadingZero = pos - start > 1 && s[start] == '0';
    return pos > start && !fLeadingZero && (pos == s.size() || !is_digit(s[pos]));
}

bool take_text(const std::string& s, size_t& pos, const char* text)
{
    size_t len = std::strlen(text);
    if (s.compare(pos, len, text) != 0)
        return false;
    pos += len;
    return true;
}

std::string trim_right(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

std::string TModuleEntry::iso_time() const
{
    if (!fConfigured)
        return std::string();
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", nYear, nMonth, nDay, nHour,
                  nMinute, nSecond);
    return text;
}

bool parse_listing_line(const std::string& line, TModuleEntry& entry)
{
    // "module %02d %s version %s status %s %s": the module number has two or
    // three digits, the type four characters, the status three.
    TModuleEntry e;
    size_t pos = 0;
    int num = 0;
    if (!take_text(line, pos, Listing_Prefix) || !take_02d(line, pos, num) ||
        !take_text(line, pos, " "))
        return false;
    e.nModule = num;
    if (pos + 4 > line.size())
        return false;
    e.sType = trim_right(line.substr(pos, 4));
    pos += 4;
    if (e.sType.empty() || !take_text(line, pos, " version "))
        return false;
    int major = 0, minor = 0, patch = 0;
    if (!take_digits(line, pos, 1, major) || !take_text(line, pos, ".") ||
        !take_digits(line, pos, 2, minor) || !take_text(line, pos, ".") ||
        !take_digits(line, pos, 2, patch))
        return false;
    e.sVersion = line.substr(pos - 7, 7);
    if (!take_text(line, pos, " status "))
        return false;
    if (take_text(line, pos, "OK  "))
        e.sStatus = "OK";
    else if (take_text(line, pos, "IGN "))
        e.sStatus = "IGN";
    else
        return false;
    if (line.compare(pos, std::string::npos, "absent") == 0) {
        entry = e;
        return true;
    }
    // The clock bytes are whatever the module sent: a field above 99 has
    // three digits, the year (a byte counted from 2000) four.
    if (!take_text(line, pos, "[") || !take_digits(line, pos, 4, e.nYear) || e.nYear < 2000 ||
        e.nYear > 2255 || !take_text(line, pos, "-") || !take_02d(line, pos, e.nMonth) ||
        !take_text(line, pos, "-") || !take_02d(line, pos, e.nDay) || !take_text(line, pos, " ") ||
        !take_02d(line, pos, e.nHour) || !take_text(line, pos, ":") ||
        !take_02d(line, pos, e.nMinute) || !take_text(line, pos, ":") ||
        !take_02d(line, pos, e.nSecond) || !take_text(line, pos, "]") || pos != line.size())
        return false;
    e.fConfigured = true;
    entry = e;
    return true;
}

bool parse_progress_line(const std::string& line, TProgress& progress)
{
    TProgress p;
    size_t pos = 0;
    if (take_text(line, pos, Progress_Read))
        p.fWrite = false;
    else if (take_text(line, pos, Progress_Write))
        p.fWrite = true;
    else
        return false;
    if (!take_text(line, pos, " "))
        return false;
    uint64_t offset = 0;
    uint64_t size = 0;
    if (!take_number(line, pos, 10, offset) || offset > UINT32_MAX || !take_text(line, pos, " ") ||
        !take_number(line, pos, 10, size) || size > UINT32_MAX || pos != line.size())
        return false;
    p.nOffset = static_cast<uint32_t>(offset);
    p.nSize = static_cast<uint32_t>(size);
    progress = p;
    return true;
}

bool parse_listing_codes(const std::string& line, TListingCodes& codes)
{
    size_t pos = 0;
    uint64_t nModule = 0, nType = 0, nVersion = 0;
    if (!take_text(line, pos, Progress_List) || !take_text(line, pos, " ") ||
        !take_number(line, pos, 3, nModule) || nModule > 255 || !take_text(line, pos, " ") ||
        !take_number(line, pos, 3, nType) || nType > 255 || !take_text(line, pos, " ") ||
        !take_number(line, pos, 5, nVersion) || nVersion > 65535 || pos != line.size())
        return false;
    codes.nModule = static_cast<int>(nModule);
    codes.nTypeCode = static_cast<int>(nType);
    codes.nVersionWord = static_cast<long>(nVersion);
    return true;
}

bool take_listing_codes(TModuleEntry& entry, const TListingCodes& codes)
{
    BYTE nNamed = 0;
    WORD nWord = 0;
    if (codes.nModule != entry.nModule || !listing_type_code(entry.sType, nNamed) ||
        listing_type_name(static_cast<BYTE>(codes.nTypeCode)) != entry.sType ||
        !listing_version_word(entry.sVersion, nWord) || nWord != codes.nVersionWord)
        return false;
    entry.nTypeCode = codes.nTypeCode;
    entry.nVersionWord = codes.nVersionWord;
    return true;
}
