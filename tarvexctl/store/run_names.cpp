/*
 * Writes, checks and orders run names. split_run_name cuts a name into stamp and count, and both
 * is_run_name and run_before go through it, so they agree on what a valid name is. parse_utc_stamp
 * checks a date by writing it back with utc_stamp, so these two must keep the same form.
 */
#include "store/run_names.h"

#include <cctype>
#include <string>

namespace {

// "2026-12-14T02:00:05Z" and the ".N" count (1 without one).
bool split_run_name(const std::string& name, std::string& stamp, long& nCount)
{
    std::time_t when = 0;
    stamp = name.substr(0, 20);
    if (!parse_utc_stamp(stamp, when))
        return false;
    nCount = 1;
    if (name.size() == 20)
        return true;
    std::string tail = name.substr(20);
    // Takes a dot and one to four digits without a leading zero, which also keeps stol in range:
    // ".2" and ".9999" pass, ".02" and ".10000" do not. ".1" has the right shape but fails the
    // count test below.
    if (tail.size() < 2 || tail.size() > 5 || tail[0] != '.' || tail[1] == '0' ||
        tail.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    nCount = std::stol(tail.substr(1));
    return nCount >= 2;
}

} // namespace

std::string utc_stamp(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool parse_utc_stamp(const std::string& text, std::time_t& when)
{
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    static const char sPattern[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof sPattern - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (sPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                               : text[i] != sPattern[i])
            return false;
    }
    std::tm parts{};
    // The pattern check has left only digits in these places, so stoi cannot throw.
    parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(text.substr(8, 2));
    parts.tm_hour = std::stoi(text.substr(11, 2));
    parts.tm_min = std::stoi(text.substr(14, 2));
    parts.tm_sec = std::stoi(text.substr(17, 2));
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60)
        return false;
    // timegm turns 2026-02-30 into March 2, and the text written back then differs. `when` is set
    // even if that check fails, so use it only on true.
    when = timegm(&parts);
    // A date such as February 30 comes back as another day.
    return utc_stamp(when) == text || parts.tm_sec == 60;
}

bool is_run_name(const std::string& name)
{
    std::string stamp;
    long nCount = 0;
    return split_run_name(name, stamp, nCount);
}

bool run_before(const std::string& a, const std::string& b)
{
    std::string stampA;
    std::string stampB;
    long nA = 0;
    long nB = 0;
    if (!split_run_name(a, stampA, nA) || !split_run_name(b, stampB, nB))
        return a < b;
    // Stamps have a fixed width with leading zeros, so text order is time order. The counts are
    // compared as numbers: ".10" comes after ".9", which text order would reverse.
    return stampA != stampB ? stampA < stampB : nA < nB;
}
