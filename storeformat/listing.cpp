/*
 * Turns the text fields of a module listing into type codes, version words and clock values, and
 * type codes back into names. The version and clock parsers pass one position through small
 * readers, which move it only on success, and then require that the text is used up. Results are
 * stored only after the whole text is accepted, so a refused text leaves the caller's value as it
 * was.
 */
#include "storeformat/listing.h"

#include <ctime>

namespace {

struct TTypeName {
    const char* sName;
    BYTE nType;
};

// The names tarvex lists; a type it does not know is listed as "???".
const TTypeName typeNames[] = {
    {"???", 0}, {"KRT", 1}, {"RQ-1", 2}, {"RQ-2", 3}, {"DGLN", 4}, {"T906", 5},
};

// `nDigits` decimal digits of `text` at `pos`, which moves past them; false
// when they are not all there.
bool take_digits(const std::string& text, size_t& pos, size_t nDigits, int& value)
{
    if (pos + nDigits > text.size())
        return false;
    int n = 0;
    for (size_t i = 0; i < nDigits; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    pos += nDigits;
    value = n;
    return true;
}

bool take_char(const std::string& text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// A clock field as tarvex lists it: two digits, or three above 99; at most 255.
bool take_clock_field(const std::string& text, size_t& pos, BYTE& field)
{
    int n = 0;
    if (!take_digits(text, pos, 2, n))
        return false;
    int nThird = 0;
    // The third digit is optional: without one, take_digits fails, pos stays put and the two-digit
    // value stands. "07" gives 7 and "165" gives 165, but "007" and "256" are refused.
    if (take_digits(text, pos, 1, nThird)) {
        n = n * 10 + nThird;
        if (n < 100 || n > 255)
            return false;
    }
    field = static_cast<BYTE>(n);
    return true;
}

} // namespace

bool listing_type_code(const std::string& sName, BYTE& nType)
{
    for (const TTypeName& entry : typeNames) {
        if (sName == entry.sName) {
            nType = entry.nType;
            return true;
        }
    }
    return false;
}

std::string listing_type_name(BYTE nType)
{
    for (const TTypeName& entry : typeNames)
        if (entry.nType == nType)
            return entry.sName;
    return typeNames[0].sName;
}

bool listing_version_word(const std::string& sText, WORD& nVersion)
{
    size_t pos = 0;
    int nMajor = 0, nMinor = 0, nPatch = 0;
    if (!take_digits(sText, pos, 1, nMajor) || !take_char(sText, pos, '.') ||
        !take_digits(sText, pos, 2, nMinor) || !take_char(sText, pos, '.') ||
        !take_digits(sText, pos, 2, nPatch) || pos != sText.size())
        return false;
    // "2.05.13" gives 20513. The highest version that fits a WORD is "6.55.35", 65535.
    long n = nMajor * 10000L + nMinor * 100L + nPatch;
    if (n > 0xFFFF)
        return false;
    nVersion = static_cast<WORD>(n);
    return true;
}

bool listing_clock(const std::string& sText, TClock& clock)
{
    size_t pos = 0;
    int nYear = 0;
    TClock c = {};
    // The year is stored as a byte counted from 2000, hence the upper bound of 2255.
    if (!take_digits(sText, pos, 4, nYear) || nYear < 2000 || nYear > 2255 ||
        !take_char(sText, pos, '-') || !take_clock_field(sText, pos, c.Month) ||
        !take_char(sText, pos, '-') || !take_clock_field(sText, pos, c.Date) ||
        !take_char(sText, pos, 'T') || !take_clock_field(sText, pos, c.Hours) ||
        !take_char(sText, pos, ':') || !take_clock_field(sText, pos, c.Minutes) ||
        !take_char(sText, pos, ':') || !take_clock_field(sText, pos, c.Seconds) ||
        pos != sText.size())
        return false;
    c.Year = static_cast<BYTE>(nYear - 2000);
    // Fields outside the calendar, such as month 0 or hour 165, are kept as read; only the weekday
    // is then left at 0.
    if (c.Month >= 1 && c.Month <= 12 && c.Date >= 1 && c.Date <= 31 && c.Hours <= 23 &&
        c.Minutes <= 59 && c.Seconds <= 59) {
        std::tm parts{};
        parts.tm_year = nYear - 1900;
        parts.tm_mon = c.Month - 1;
        parts.tm_mday = c.Date;
        parts.tm_hour = 12;
        // timegm carries an impossible day into the next month: 30 February 2023 becomes 2 March,
        // so the day read back differs and Day stays 0.
        std::time_t when = timegm(&parts);
        std::tm back{};
        gmtime_r(&when, &back);
        // 1 Monday .. 7 Sunday, as the modules count.
        if (back.tm_mday == c.Date)
            c.Day = static_cast<BYTE>(back.tm_wday == 0 ? 7 : back.tm_wday);
    }
    clock = c;
    return true;
}
