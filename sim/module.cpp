/*
 * Parses the text that describes a simulated module, builds the image it serves, and answers the
 * messages sent to it. A comma-separated setup becomes a TModuleSetup through two tables of keys,
 * and the calendar helpers turn clock records into seconds and back. OnMessage counts each
 * message, applies the silence and abort faults, then hands it to the listing, read or write
 * handler, which fills a TModuleAnswer with replies and error texts. Reads are served in blocks
 * from a shared constant image overlaid with the module's own head. A write gathers its blocks in
 * m_incoming and replaces the image only at the end message.
 */
#include "module.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cfg.h"

namespace {

// Value of a decimal number in `text` within min..max; false for anything
// else (signs, blanks, hexadecimal, overflow).
bool parse_unsigned(const std::string& text, unsigned long min, unsigned long max,
                    unsigned long& value)
{
    // Ten digits are enough for 4294967295, the largest limit in the key table. Leading zeros
    // count as digits too, so "00000000005" is refused. `value` is written only on success.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < min || n > max)
        return false;
    value = n;
    return true;
}

// Two decimal digits at `p`; -1 when they are not digits.
int two_digits(const char* p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Day of the week, 1 (Monday) to 7 (Sunday), of a Gregorian date.
BYTE day_of_week(int year, int month, int day)
{
    // Month offsets for a year that is taken to begin in March, so that the leap day falls at the
    // end of it. That is why January and February are counted with the year before.
    static const int nShift[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3)
        year -= 1;
    // For 2000-01-01 the year has become 1999: 1999 + 499 - 19 + 4 + 0 + 1 = 2484, and 2484 % 7 =
    // 6, a Saturday. A remainder of 0 is Sunday, which the record numbers 7.
    int nSunday0 = (year + year / 4 - year / 100 + year / 400 + nShift[month - 1] + day) % 7;
    return static_cast<BYTE>(nSunday0 == 0 ? 7 : nSunday0);
}

// Days from 2000-01-01 to a Gregorian date (Howard Hinnant's days_from_civil).
long days_since_2000(int year, int month, int day)
{
    // The year starts in March here too. The plain division by 400 below is right only for years
    // that are not negative, which holds for the years from 2000 on that the callers pass.
    year -= month <= 2;
    long nEra = year / 400;
    long nYoe = year - nEra * 400;
    // (153 * m + 2) / 5 gives the days before month m, counting March as 0: April gives 155 / 5 =
    // 31. For 2000-03-01 the era is 5 and the day in it 0, so the result is 730485 - 730425 = 60.
    long nDoy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long nDoe = nYoe * 365 + nYoe / 4 - nYoe / 100 + nDoy;
    return nEra * 146097 + nDoe - 730425; // 730425: days from 0000-03-01 to 2000-01-01
}

// Seconds since 2000-01-01T00:00:00 of a clock record; -1 when it is absent
// or not a date.
long long seconds_of_clock(const TClock& clock)
{
    // An all-zero record, the form of "absent", has month 0 and so ends here with -1.
    if (clock.Month < 1 || clock.Month > 12 || clock.Date < 1 || clock.Date > 31 ||
        clock.Hours > 23 || clock.Minutes > 59 || clock.Seconds > 59)
        return -1;
    long nDays = days_since_2000(2000 + clock.Year, clock.Month, clock.Date);
    // The LL makes the product 64 bits wide: 255 years are about 8 billion seconds, more than 32
    // bits hold.
    return nDays * 86400LL + clock.Hours * 3600 + clock.Minutes * 60 + clock.Seconds;
}

// The clock record of `nSeconds` since 2000-01-01, held within 2000 to 2255.
TClock clock_of_seconds(long long nSeconds)
{
    // The last second of 2255. Years outside 2000 to 2255 would not fit the record's one-byte
    // year, so the input is clamped before anything is computed.
    const long long nLast = days_since_2000(2256, 1, 1) * 86400LL - 1;
    nSeconds = std::max(0LL, std::min(nSeconds, nLast));
    long nDays = static_cast<long>(nSeconds / 86400);
    long nInDay = static_cast<long>(nSeconds % 86400);
    // Hinnant's civil_from_days, counted from 2000-03-01: 2000 begins a
    // 400-year era and 2000-03-01 is its day 60.
    long z = nDays - 60;
    // C++ division rounds towards zero, so a negative z is shifted first to round down. Day 0 has
    // z = -60, which gives era -1 and day 146037 of that era.
    long nEra = (z >= 0 ? z : z - 146096) / 146097;
    long nDoe = z - nEra * 146097;
    // Takes the leap days out before dividing by 365. For day 146037: (146037 - 100 + 3 - 0) / 365
    // = 399, the last year of the era.
    long nYoe = (nDoe - nDoe / 1460 + nDoe / 36524 - nDoe / 146096) / 365;
    long nDoy = nDoe - (365 * nYoe + nYoe / 4 - nYoe / 100);
    // Month number with March as 0. Day 306 of the year gives 1532 / 153 = 10, which is January,
    // and the year is then raised by one below because January and February close the March-based
    // year.
    long nMp = (5 * nDoy + 2) / 153;
    int nDate = static_cast<int>(nDoy - (153 * nMp + 2) / 5 + 1);
    int nMonth = static_cast<int>(nMp < 10 ? nMp + 3 : nMp - 9);
    int nYear = static_cast<int>(2000 + nYoe + nEra * 400 + (nMonth <= 2 ? 1 : 0));
    TClock clock = {};
    clock.Seconds = static_cast<BYTE>(nInDay % 60);
    clock.Minutes = static_cast<BYTE>(nInDay / 60 % 60);
    clock.Hours = static_cast<BYTE>(nInDay / 3600);
    clock.Day = day_of_week(nYear, nMonth, nDate);
    clock.Date = static_cast<BYTE>(nDate);
    clock.Month = static_cast<BYTE>(nMonth);
    clock.Year = static_cast<BYTE>(nYear - 2000);
    return clock;
}

// A key whose value is a number within nMin..nMax, and where it goes.
struct TNumberKey {
    const char* sKey;
    unsigned long nMin;
    unsigned long nMax;
    void (*set)(TModuleSetup& setup, unsigned long n);
};

// Top limit for keys stored in a DWORD: the cast then keeps the value whole.
const unsigned long nAny = 0xFFFFFFFFul;

// Each range must fit the field its setter casts to, because apply_module_key checks nothing else.
// Faults that count blocks or messages start at 1 or later, as 0 in the field means the fault is
// off.
const TNumberKey numberKeys[] = {
    {"num", 0, 254, [](TModuleSetup& s, unsigned long n) { s.nNum = static_cast<int>(n); }},
    {"exchange", 1, Sim_MaxExchanges,
     [](TModuleSetup& s, unsigned long n) { s.nExchange = static_cast<int>(n); }},
    {"type", 0, 255, [](TModuleSetup& s, unsigned long n) { s.nType = static_cast<BYTE>(n); }},
    {"version", 0, 65535,
     [](TModuleSetup& s, unsigned long n) { s.nVersion = static_cast<WORD>(n); }},
    {"status", 0, 255,
     [](TModuleSetup& s, unsigned long n) {
         // 0 is a status a module may report, so a flag of its own says whether the byte is sent.
         s.fStatus = true;
         s.nStatus = static_cast<BYTE>(n);
     }},
    {"size", Cfg_HeaderSize, Sim_MaxImageSize,
     [](TModuleSetup& s, unsigned long n) {
         s.nSize = static_cast<DWORD>(n);
         // Tells a size that was asked for from the default of 241, which --blank may replace.
         s.fSizeGiven = true;
     }},
    {"block", 1, Sim_MaxReadBlock,
     [](TModuleSetup& s, unsigned long n) { s.nBlock = static_cast<DWORD>(n); }},
    {"silent-after", 0, nAny,
     [](TModuleSetup& s, unsigned long n) { s.nSilentAfter = static_cast<long>(n); }},
    // The first block has no previous one to repeat.
    {"dup-offset", 2, nAny,
     [](TModuleSetup& s, unsigned long n) { s.nDupOffset = static_cast<DWORD>(n); }},
    {"wrong-offset", 1, nAny,
     [](TModuleSetup& s, unsigned long n) { s.nWrongOffset = static_cast<DWORD>(n); }},
    {"oversize", 1, nAny,
     [](TModuleSetup& s, unsigned long n) { s.nOversize = static_cast<DWORD>(n); }},
    {"end-offset", 0, nAny,
     [](TModuleSetup& s, unsigned long n) {
         // Offset 0 is a possible value, so nEndOffset alone could not show that the key was
         // given. The same holds for the flags of "early-end" and "alter-written".
         s.fEndOffset = true;
         s.nEndOffset = static_cast<DWORD>(n);
     }},
    {"early-end", 0, nAny,
     [](TModuleSetup& s, unsigned long n) {
         s.fEarlyEnd = true;
         s.nEarlyEnd = static_cast<DWORD>(n);
     }},
    {"extra", 0, 4 * Sim_MaxImageSize,
     [](TModuleSetup& s, unsigned long n) { s.nExtra = static_cast<DWORD>(n); }},
    {"abort", 1, nAny, [](TModuleSetup& s, unsigned long n) { s.nAbort = static_cast<DWORD>(n); }},
    {"alter-written", 0, Sim_MaxImageSize - 1,
     [](TModuleSetup& s, unsigned long n) {
         s.fAlterWritten = true;
         s.nAlterWritten = static_cast<DWORD>(n);
     }},
};

// A key that takes no value.
struct TFlagKey {
    // A pointer to a bool member of TModuleSetup, so a new flag needs only a field and a table
    // row.
    const char* sKey;
    bool TModuleSetup::*pFlag;
};

const TFlagKey flagKeys[] = {
    {"silent", &TModuleSetup::fSilent},
    {"silent-read", &TModuleSetup::fSilentRead},
    {"corrupt-sum", &TModuleSetup::fCorruptSum},
};

// One key of a module setup; false (with `sError` set) when the key is
// unknown or its value is refused.
bool apply_module_key(const std::string& key, const std::string& value, bool fHasValue,
                      TModuleSetup& setup, std::string& sError)
{
    // The tables are searched first; "time" and "image", whose values are text, are handled by
    // hand after them.
    for (const TNumberKey& entry : numberKeys) {
        if (key != entry.sKey)
            continue;
        unsigned long n = 0;
        // Both "num" without an equals sign and "num=" end here, since parse_unsigned refuses an
        // empty text.
        if (!fHasValue || !parse_unsigned(value, entry.nMin, entry.nMax, n)) {
            sError = "\"" + key + "\" wants a number from " + std::to_string(entry.nMin) + " to " +
                     std::to_string(entry.nMax);
            return false;
        }
        entry.set(setup, n);
        return true;
    }
    for (const TFlagKey& entry : flagKeys) {
        if (key != entry.sKey)
            continue;
        // Even "silent=" is refused: an equals sign counts as a value, though it is empty.
        if (fHasValue) {
            sError = "\"" + key + "\" takes no value";
            return false;
        }
        setup.*entry.pFlag = true;
        return true;
    }
    if (key == "time") {
        if (!fHasValue || !parse_clock(value, setup.time)) {
            sError = "\"time\" wants YYYY-MM-DDTHH:MM:SS (years 2000 to 2255) or absent";
            return false;
        }
        // Set for "time=absent" too. Modules that take their time from elsewhere, such as the demo
        // ones, leave it false, and --blank then clears their time.
        setup.fTimeGiven = true;
        return true;
    }
    if (key == "image") {
        if (!fHasValue || value.empty()) {
            sError = "\"image\" wants a file name";
            return false;
        }
        // Only the name is kept. The file is read later, when the modules are built.
        setup.sImage = value;
        return true;
    }
    sError = "unknown key \"" + key + "\"";
    return false;
}

} // namespace

// Accepts one fixed layout and fills in the weekday itself. `clock` keeps its old content when the
// text is refused.
bool parse_clock(const std::string& text, TClock& clock)
{
    if (text == "absent") {
        clock = TClock{};
        return true;
    }
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return false;
    // The length test above makes each fixed position below lie inside the text.
    const char* p = text.c_str();
    int nCentury = two_digits(p);
    int nYear = two_digits(p + 2);
    int nMonth = two_digits(p + 5);
    int nDate = two_digits(p + 8);
    int nHours = two_digits(p + 11);
    int nMinutes = two_digits(p + 14);
    int nSeconds = two_digits(p + 17);
    // These two are tested before they are combined, because a -1 could vanish in the sum: "21x5"
    // would become 2100 - 1 = 2099, a year in range. The other fields keep their -1 and fail the
    // range test.
    if (nCentury < 0 || nYear < 0)
        return false;
    nYear += nCentury * 100;
    // February has 29 days here; the leap year test below sorts out the rest. The month must be
    // tested before it indexes this table, so the order of the conditions matters.
    static const int nMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (nYear < 2000 || nYear > 2255 || nMonth < 1 || nMonth > 12 || nDate < 1 ||
        nDate > nMonthDays[nMonth - 1] || nHours < 0 || nHours > 23 || nMinutes < 0 ||
        nMinutes > 59 || nSeconds < 0 || nSeconds > 59)
        return false;
    // 2000 is a leap year, 2100 is not.
    bool fLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    if (nMonth == 2 && nDate == 29 && !fLeap)
        return false;
    clock.Control = 0;
    clock.Seconds = static_cast<BYTE>(nSeconds);
    clock.Minutes = static_cast<BYTE>(nMinutes);
    clock.Hours = static_cast<BYTE>(nHours);
    // The weekday is derived from the date, so it cannot contradict it.
    clock.Day = day_of_week(nYear, nMonth, nDate);
    clock.Date = static_cast<BYTE>(nDate);
    clock.Month = static_cast<BYTE>(nMonth);
    clock.Year = static_cast<BYTE>(nYear - 2000);
    return true;
}

// Splits at commas, then each item at its first equals sign, and applies the keys in the order
// given. `setup` is reset first and may be left half filled when the result is false.
bool parse_module_setup(const std::string& text, TModuleSetup& setup, std::string& sError)
{
    setup = TModuleSetup{};
    std::vector<std::string> keys;
    size_t nStart = 0;
    // The comparison includes the end of the text, so an empty text or a trailing comma yields one
    // empty item and is refused. After the last real item nStart is one past the end and the loop
    // stops.
    while (nStart <= text.size()) {
        size_t nEnd = text.find(',', nStart);
        if (nEnd == std::string::npos)
            nEnd = text.size();
        std::string item = text.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (item.empty()) {
            sError = "empty item";
            return false;
        }
        size_t nEq = item.find('=');
        bool fHasValue = nEq != std::string::npos;
        // Splitting at the first equals sign lets a file name contain further ones. It cannot
        // contain a comma.
        std::string key = fHasValue ? item.substr(0, nEq) : item;
        std::string value = fHasValue ? item.substr(nEq + 1) : std::string();
        // Checked before the value is applied, so a repeated key is refused even with the same
        // value.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            sError = "\"" + key + "\" is given twice";
            return false;
        }
        keys.push_back(key);
        if (!apply_module_key(key, value, fHasValue, setup, sError))
            return false;
    }
    // The key list is asked, not nSize, because nSize has a default and looks the same either way.
    if (std::find(keys.begin(), keys.end(), "size") != keys.end() && !setup.sImage.empty()) {
        sError = "\"size\" and \"image\" exclude each other";
        return false;
    }
    // No value of "num" can produce the default -1, so it proves that the key was not given.
    if (setup.nNum < 0) {
        sError = "\"num\" is missing";
        return false;
    }
    return true;
}

// Depends only on the low byte of the offset, so the pattern repeats after 256 bytes: 0xA5, 0xA4,
// 0xA7 and so on.
BYTE filler_byte(DWORD offset) { return static_cast<BYTE>(0xA5 ^ (offset & 0xFF)); }

TBytes addressed_head(const TBytes& image, DWORD nAddress)
{
    // A shorter image gives a shorter head, so nothing past its end is copied.
    TBytes head(image.begin(), image.begin() + std::min<size_t>(image.size(), Cfg_HeaderSize));
    // The order matters: the length is tested before the size field is read, and the size field
    // must match the real length before the control sum is asked for.
    if (image.size() < Cfg_HeaderSize || get_dword_le(image.data()) != image.size() ||
        !reinterpret_cast<const CAll*>(image.data())->checkControlSum())
        return head;
    // The control sum covers every byte but its own two: the new address
    // bytes take the place of the old ones in both of its sums.
    BYTE nSum = head[39];
    BYTE nXor = head[40];
    // Bytes 4 to 7 are the address field. Going from address 0 to 2 adds 2 to the sum at 39 and
    // flips one bit of the exclusive-or at 40. Both work modulo 256, so the rest of the image need
    // not be summed again.
    for (int i = 4; i < 8; ++i) {
        nSum = static_cast<BYTE>(nSum - head[i]);
        nXor = static_cast<BYTE>(nXor ^ head[i]);
    }
    put_dword_le(&head[4], nAddress);
    for (int i = 4; i < 8; ++i) {
        nSum = static_cast<BYTE>(nSum + head[i]);
        nXor = static_cast<BYTE>(nXor ^ head[i]);
    }
    head[39] = nSum;
    head[40] = nXor;
    return head;
}

TClock clock_of_time(time_t t)
{
    // 946684800: 2000-01-01T00:00:00 UTC in seconds since 1970.
    return clock_of_seconds(static_cast<long long>(t) - 946684800LL);
}

// With a previous stamp of 10:00:05 and `now` at 10:00:00 the result is 10:00:06. When neither is
// a date, -1 is clamped to the first second of 2000.
TClock clock_after(const TClock& previous, const TClock& now)
{
    long long nPrevious = seconds_of_clock(previous);
    long long nNow = seconds_of_clock(now);
    return clock_of_seconds(nPrevious >= 0 && nNow <= nPrevious ? nPrevious + 1 : nNow);
}

TBytes make_module_image(DWORD size, BYTE seed, const TClock& time)
{
    // At least a header long, so the writes at fixed header offsets below stay inside the buffer.
    TBytes image(std::max(size, Cfg_HeaderSize));
    // Body: records of 16 bytes, each a record number followed by values
    // that change slowly along the image, as tables of settings do.
    DWORD nState = 0x9E3779B9u ^ (static_cast<DWORD>(seed) * 0x01000193u);
    for (DWORD i = Cfg_HeaderSize; i < image.size(); ++i) {
        DWORD nRecord = (i - Cfg_HeaderSize) / 16;
        DWORD nField = (i - Cfg_HeaderSize) % 16;
        if (nField < 2) {
            // The record number, low byte first: record 300 begins with 0x2C 0x01.
            image[i] = static_cast<BYTE>(nRecord >> (8 * nField));
        } else {
            // A linear congruential generator that relies on DWORD arithmetic wrapping. Its top
            // byte is used because the low bits of such a generator repeat after short periods.
            nState = nState * 1664525u + 1013904223u;
            // Fields 2 to 7 stay within 0 to 15; fields 8 to 15 use the whole byte.
            image[i] = static_cast<BYTE>((nState >> 24) & (nField < 8 ? 0x0F : 0xFF));
        }
    }
    put_dword_le(&image[0], size);
    // Address 0 here; addressed_head puts another one in without touching the shared image.
    put_dword_le(&image[4], 0);
    image[8] = static_cast<BYTE>(Cfg_Version);
    put_word_le(&image[9], 1);
    for (int slot = 0; slot < 5; ++slot)
        put_dword_le(&image[11 + 4 * slot], slot == 0 ? Cfg_HeaderSize : 0);
    const BYTE* pClock = reinterpret_cast<const BYTE*>(&time);
    // The record takes bytes 31 to 38, right before the two sums at 39 and 40.
    std::copy(pClock, pClock + sizeof(TClock), image.begin() + 31);
    // Has to come after all fields and the body are in place, since the sums cover them.
    set_control_sum(image.data(), size);
    image.resize(size);
    return image;
}

// Shares the image instead of copying it; the pointer must not be null. The parameter has been
// moved from when the body runs, so the body uses m_image.
CSimModule::CSimModule(const TModuleSetup& setup, std::shared_ptr<const TBytes> image, TBytes head)
    : m_setup(setup), m_image(std::move(image)), m_head(std::move(head))
{
    // Keeps the head from reaching past the image, on which image() relies when it copies the head
    // over the start.
    if (m_head.size() > m_image->size())
        m_head.resize(m_image->size());
}

// Returns a full copy with the head laid over it. Faults such as "corrupt-sum" and "extra" do not
// show here, as they act only on what a read sends.
TBytes CSimModule::image() const
{
    TBytes out(*m_image);
    std::copy(m_head.begin(), m_head.end(), out.begin());
    return out;
}

bool CSimModule::in_set(const CNetSetPoint& set) const
{
    // The number is tested first, so the set is asked only about numbers below 64.
    return m_setup.nNum >= 64 || set.CheckIndex(static_cast<short>(m_setup.nNum));
}

// m_nReceived and m_nAnswered are left alone, so "abort" and "silent-after" go on counting across
// connections. The current image stays as well.
void CSimModule::reset_transfers()
{
    m_nReadNext = 0;
    m_nReadBlocks = 0;
    m_nPrevOffset = 0;
    m_nPrevLength = 0;
    m_incoming.clear();
}

TModuleAnswer CSimModule::OnMessage(const CNetMessage& mes, const BYTE* body, int bodyLen)
{
    TModuleAnswer answer;
    // Counted before any fault applies, so "abort=3" means the third message received, even if an
    // earlier one got no answer.
    ++m_nReceived;
    if (m_setup.fSilent)
        return answer;
    // The sign is tested before the cast, as -1 means off and would become a huge number. With 0
    // the module answers nothing from the start.
    if (m_setup.nSilentAfter >= 0 &&
        m_nAnswered >= static_cast<unsigned long>(m_setup.nSilentAfter))
        return answer;
    // The abort takes the place of the normal answer: no handler runs, so a transfer in progress
    // keeps its state.
    if (m_setup.nAbort != 0 && m_nReceived == m_setup.nAbort) {
        answer.replies.push_back(reply_head(mes, Msg_Abort));
    } else {
        switch (mes.nMessage) {
        case Msg_List:
            answer_list(mes, answer);
            break;
        case Msg_ReadRequest:
            if (!m_setup.fSilentRead)
                answer_read(mes, body, bodyLen, answer);
            break;
        default:
            answer_write(mes, body, bodyLen, answer);
            break;
        }
    }
    // Counts messages that got an answer, not replies. A message that led only to error texts does
    // not count.
    if (!answer.replies.empty())
        ++m_nAnswered;
    return answer;
}

// Returns only the encoded header; the callers append the body. The reply goes back to the sender
// and names this module as its source.
TBytes CSimModule::reply_head(const CNetMessage& mes, short nMessage) const
{
    CNetMessage head;
    head.dst = mes.src;
    head.src.nMod = static_cast<BYTE>(m_setup.nNum);
    head.src.nVir = 0;
    head.nMessage = nMessage;
    head.gate = 0;
    // The buffer gets its full length first because encode writes straight into it.
    TBytes out(static_cast<size_t>(head.nHead()));
    head.encode(out.data());
    return out;
}

void CSimModule::answer_list(const CNetMessage& mes, TModuleAnswer& answer) const
{
    TBytes out = reply_head(mes, Msg_List);
    out.push_back(m_setup.nType);
    // Low byte first: version 10203 is 0x27DB and goes out as 0xDB 0x27.
    out.push_back(static_cast<BYTE>(m_setup.nVersion));
    out.push_back(static_cast<BYTE>(m_setup.nVersion >> 8));
    // The clock is sent as it lies in memory, so the layout of TClock is part of the message
    // format.
    const BYTE* pClock = reinterpret_cast<const BYTE*>(&m_setup.time);
    out.insert(out.end(), pClock, pClock + sizeof(TClock));
    if (m_setup.fStatus)
        out.push_back(m_setup.nStatus);
    answer.replies.push_back(std::move(out));
}

DWORD CSimModule::served_length() const
{
    DWORD nLength = static_cast<DWORD>(m_image->size()) + m_setup.nExtra;
    // Applied after the extra bytes are added, and it can only shorten. An image of 241 with
    // "extra=100" serves 341 bytes, and "early-end=300" cuts that to 300, the last 59 being
    // filler.
    if (m_setup.fEarlyEnd)
        nLength = std::min(nLength, m_setup.nEarlyEnd);
    return nLength;
}

BYTE CSimModule::served_byte(DWORD offset) const
{
    if (offset >= m_image->size())
        return filler_byte(offset - static_cast<DWORD>(m_image->size()));
    // The head wins over the shared image for the bytes it covers.
    BYTE b = offset < m_head.size() ? m_head[offset] : (*m_image)[offset];
    // Inverting all bits makes this byte of the control sum differ from the stored one. The stored
    // image is not changed.
    if (m_setup.fCorruptSum && offset == 39)
        return static_cast<BYTE>(b ^ 0xFF);
    return b;
}

// Each request names an offset and gets one block. When nothing is left at that offset, it gets an
// end block of length 0. Departures from the expected order are reported but still answered.
void CSimModule::answer_read(const CNetMessage& mes, const BYTE* body, int bodyLen,
                             TModuleAnswer& answer)
{
    std::string sWho = "module " + std::to_string(m_setup.nNum) + " ";
    if (bodyLen != 4)
        answer.errors.push_back(sWho + "read request body of " + std::to_string(bodyLen) +
                                " bytes, expected 4");
    // A body that is too long is reported and served by its first four bytes. One that is too
    // short has no offset to read and gets no reply.
    if (bodyLen < 4)
        return;
    DWORD nOffset = get_dword_le(body);
    // Offset 0 starts a new read at any time, which makes the block numbers of the faults begin
    // again.
    if (nOffset == 0) {
        m_nReadBlocks = 0;
        m_nPrevOffset = 0;
        m_nPrevLength = 0;
    } else if (nOffset != m_nReadNext) {
        answer.errors.push_back(sWho + "read offset " + std::to_string(nOffset) + ", expected " +
                                std::to_string(m_nReadNext));
    }
    DWORD nEnd = served_length();
    // With 241 bytes and blocks of 185, offset 0 gives 185, offset 185 gives 56 and offset 241
    // gives 0. The comparison keeps the unsigned subtraction from wrapping.
    DWORD nLength = nOffset < nEnd ? std::min(m_setup.nBlock, nEnd - nOffset) : 0;
    // Follows the request and the true length, not what a fault sends below, so a faulty block
    // does not shift the offset expected next.
    m_nReadNext = nOffset + nLength;

    TBytes out = reply_head(mes, Msg_ReadBlock);
    size_t nFields = out.size();
    out.resize(nFields + 8);
    if (nLength == 0) {
        put_dword_le(&out[nFields], m_setup.fEndOffset ? m_setup.nEndOffset : nOffset);
        put_dword_le(&out[nFields + 4], 0);
        answer.replies.push_back(std::move(out));
        return;
    }
    // The end block has returned above and is not counted. The count is at least 1 here, so a
    // fault setting of 0 matches no block.
    DWORD nBlock = ++m_nReadBlocks;
    DWORD nFieldOffset = nOffset;
    DWORD nDataOffset = nOffset;
    DWORD nDataLength = nLength;
    // The previous block is sent again whole, with its own offset, length and data.
    if (nBlock == m_setup.nDupOffset) {
        nFieldOffset = m_nPrevOffset;
        nDataOffset = m_nPrevOffset;
        nDataLength = m_nPrevLength;
    }
    // Only the offset field is wrong; the data still comes from the right place.
    if (nBlock == m_setup.nWrongOffset)
        nFieldOffset += 1;
    // Only the length field grows. The data sent keeps its true length.
    DWORD nSizeField = nDataLength + (nBlock == m_setup.nOversize ? 100 : 0);
    put_dword_le(&out[nFields], nFieldOffset);
    put_dword_le(&out[nFields + 4], nSizeField);
    out.resize(nFields + 8 + nDataLength);
    for (DWORD i = 0; i < nDataLength; ++i)
        out[nFields + 8 + i] = served_byte(nDataOffset + i);
    // Stores the position asked for, even when a repeated block was sent instead.
    m_nPrevOffset = nOffset;
    m_nPrevLength = nLength;
    answer.replies.push_back(std::move(out));
}

void CSimModule::alter_written_image(TBytes& image) const
{
    DWORD n = m_setup.nAlterWritten;
    if (!m_setup.fAlterWritten || n >= image.size())
        return;
    // The byte wraps from 255 to 0.
    ++image[n];
    // The control sum is made anew, so the changed image is still a valid
    // one (at offsets 39 and 40 the change is to the sum itself).
    DWORD size = image.size() >= Cfg_HeaderSize ? get_dword_le(image.data()) : 0;
    // The size field may be the changed byte or may come from a writer's invalid image, so it is
    // checked before it bounds the sum. With n = 0, a size of 241 becomes 242, more than the 241
    // bytes held, and the sum is left as it was.
    if (n != 39 && n != 40 && size >= Cfg_HeaderSize && size <= image.size())
        set_control_sum(image.data(), size);
}

// Expects a start, then blocks in order, then an end. Unexpected values are reported in `errors`,
// and the writer still gets its reply unless the body is too short to hold the two fields.
void CSimModule::answer_write(const CNetMessage& mes, const BYTE* body, int bodyLen,
                              TModuleAnswer& answer)
{
    std::string sWho = "module " + std::to_string(m_setup.nNum) + " ";
    if (mes.nMessage == Msg_WriteStart) {
        if (bodyLen != 0)
            answer.errors.push_back(sWho + "write start body of " + std::to_string(bodyLen) +
                                    " bytes, expected 0");
        // A new start drops whatever an unfinished write had gathered.
        m_incoming.clear();
        answer.replies.push_back(reply_head(mes, Msg_WriteReady));
        return;
    }
    bool fEnd = mes.nMessage == Msg_WriteEnd;
    if (bodyLen < 8) {
        answer.errors.push_back(sWho + (fEnd ? "write end" : "write block") + " body of " +
                                std::to_string(bodyLen) + " bytes, expected at least 8");
        return;
    }
    DWORD nOffset = get_dword_le(body);
    DWORD nLength = get_dword_le(body + 4);
    DWORD nPresent = static_cast<DWORD>(bodyLen - 8);
    DWORD nStored = static_cast<DWORD>(m_incoming.size());
    if (nOffset != nStored)
        answer.errors.push_back(sWho + (fEnd ? "write end" : "write") + " offset " +
                                std::to_string(nOffset) + ", expected " + std::to_string(nStored));
    if (fEnd) {
        if (nLength != 0)
            answer.errors.push_back(sWho + "write end length " + std::to_string(nLength) +
                                    ", expected 0");
        // body[8] is read only when exactly one data byte is present.
        if (nPresent != 1 || body[8] != 0)
            answer.errors.push_back(sWho + "write end data of " + std::to_string(nPresent) +
                                    " bytes, expected one byte 0");
        TBytes written;
        // Takes the gathered bytes without copying and leaves m_incoming empty for the next write.
        written.swap(m_incoming);
        alter_written_image(written);
        // A new image object is made, so other modules that share the old one keep it.
        m_image = std::make_shared<const TBytes>(std::move(written));
        // The head belongs to the old image; left in place, it would cover the first bytes of the
        // written one.
        m_head.clear();
        answer.fImageWritten = true;
        answer.replies.push_back(reply_head(mes, Msg_WriteReady));
        return;
    }
    if (nLength != nPresent)
        answer.errors.push_back(sWho + "write length " + std::to_string(nLength) + ", data " +
                                std::to_string(nPresent));
    if (nLength < 1 || nLength > Sim_MaxWriteBlock)
        answer.errors.push_back(sWho + "write length " + std::to_string(nLength) + " out of 1.." +
                                std::to_string(Sim_MaxWriteBlock));
    // The smaller of the claimed and the real length, so the copy does not read past the body.
    DWORD nTake = std::min(nLength, nPresent);
    // Written as a subtraction because nOffset + nTake could wrap. At offset 381900 there is room
    // for 20 bytes, so 21 are refused.
    if (nOffset > Sim_MaxImageSize || nTake > Sim_MaxImageSize - nOffset) {
        answer.errors.push_back(sWho + "write past " + std::to_string(Sim_MaxImageSize) + " bytes");
    } else {
        // The buffer only grows here. A gap before nOffset is filled with zeros, and a block sent
        // again overwrites the earlier one.
        if (m_incoming.size() < nOffset + nTake)
            m_incoming.resize(nOffset + nTake);
        std::copy(body + 8, body + 8 + nTake, m_incoming.begin() + nOffset);
    }
    answer.replies.push_back(reply_head(mes, Msg_WriteReady));
}
