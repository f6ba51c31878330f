/*
 * Formats UTC times as stamps, parses both stamp forms, and recognises and orders run names.
 * Parsing checks the shape of the text first and only then converts its digits, after which the
 * date is checked against the calendar. The functions on run names share split_run_name, so they
 * agree on what a run name is.
 */
#include "storeformat/run_names.h"

#include <cctype>
#include <string>

namespace {

// True when `text` has the digits and separators of `pattern` ('d': digit).
bool matches(const std::string& text, const char* pattern)
{
    // The length is tested before each character is read, and the last test refuses text longer
    // than the pattern.
    size_t i = 0;
    for (; pattern[i] != '\0'; ++i) {
        if (i >= text.size() ||
            (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                               : text[i] != pattern[i]))
            return false;
    }
    return i == text.size();
}

// Turns the fields into a time; false for a date such as February 30.
bool to_time(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond,
             std::time_t& when)
{
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 || nHour > 23 || nMinute > 59 ||
        nSecond > 59)
        return false;
    std::tm parts{};
    parts.tm_year = nYear - 1900;
    parts.tm_mon = nMonth - 1;
    parts.tm_mday = nDay;
    parts.tm_hour = nHour;
    parts.tm_min = nMinute;
    parts.tm_sec = nSecond;
    // timegm reads the fields as UTC and carries excess days over: February 30, 2026 becomes March
    // 2. Converting back and comparing day and month exposes that. `when` is set even then, so it
    // counts only when true is returned.
    when = timegm(&parts);
    std::tm back{};
    gmtime_r(&when, &back);
    return back.tm_mday == nDay && back.tm_mon == nMonth - 1;
}

// Call it only after matches has proved the digits; std::stoi throws on text without any.
int field(const std::string& text, size_t at, size_t n) { return std::stoi(text.substr(at, n)); }

// The stamp of a run name, its time and the ".N" count (1 without one).
bool split_run_name(const std::string& name, std::time_t& when, long& nCount)
{
    // A dash at index 4 marks the longer form of 20 characters; the basic form has 16. What
    // follows is the count.
    size_t nStamp = name.size() >= 20 && name[4] == '-' ? 20 : 16;
    if (name.size() < nStamp || !parse_any_stamp(name.substr(0, nStamp), when))
        return false;
    nCount = 1;
    if (name.size() == nStamp)
        return true;
    std::string tail = name.substr(nStamp);
    // Accepts ".2" to ".9999". A leading zero is refused, so each count has one spelling, and ".1"
    // falls to the last test because the first run carries no count.
    if (tail.size() < 2 || tail.size() > 5 || tail[0] != '.' || tail[1] == '0' ||
        tail.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    nCount = std::stol(tail.substr(1));
    return nCount >= 2;
}

} // namespace

std::string utc_format(std::time_t when, const char* format)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

std::string utc_stamp(std::time_t when) { return utc_format(when, "%Y-%m-%dT%H:%M:%SZ"); }

std::string run_stamp(std::time_t when) { return utc_format(when, "%Y%m%dT%H%M%SZ"); }

bool parse_utc_stamp(const std::string& text, std::time_t& when)
{
    if (!matches(text, "dddd-dd-ddTdd:dd:ddZ"))
        return false;
    return to_time(field(text, 0, 4), field(text, 5, 2), field(text, 8, 2), field(text, 11, 2),
                   field(text, 14, 2), field(text, 17, 2), when);
}

bool parse_any_stamp(const std::string& text, std::time_t& when)
{
    if (!matches(text, "ddddddddTddddddZ"))
        return parse_utc_stamp(text, when);
    return to_time(field(text, 0, 4), field(text, 4, 2), field(text, 6, 2), field(text, 9, 2),
                   field(text, 11, 2), field(text, 13, 2), when);
}

bool is_run_name(const std::string& name)
{
    std::time_t when = 0;
    return run_time(name, when);
}

bool run_time(const std::string& name, std::time_t& when)
{
    long nCount = 0;
    return split_run_name(name, when, nCount);
}

bool run_before(const std::string& a, const std::string& b)
{
    std::time_t whenA = 0;
    std::time_t whenB = 0;
    long nA = 0;
    long nB = 0;
    if (!split_run_name(a, whenA, nA) || !split_run_name(b, whenB, nB))
        return a < b;
    if (whenA != whenB)
        return whenA < whenB;
    // Counts compare as numbers, so ".10" comes after ".2", which plain text order would reverse.
    // Names in different forms with equal time and count fall back to text, where the dashed one
    // comes first.
    return nA != nB ? nA < nB : a < b;
}
