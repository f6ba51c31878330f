// Fuzz target: what tarvexctl parses from tarvex, whose output it cannot
// trust to be well formed (another build, a wrapper, a broken pipe).
//  - the first byte chooses the parser: even for a listing report line,
//    odd for the lines of the progress descriptor (a progress line, the
//    raw codes of a listing reply); the rest is the line;
//  - an accepted line is exactly the line tarvex prints for the parsed
//    fields (printed again here with tarvex's formats): nothing is accepted
//    that tarvex could not have printed, and no field is lost.
#include <cstdint>
#include <cstdio>
#include <string>

#include "exchange/lines.h"
#include "fuzz_check.h"

namespace {

std::string listing_text(const TModuleEntry& e)
{
    std::string type = e.sType;
    type.resize(4, ' ');
    char head[64];
    std::snprintf(head, sizeof head, "module %02d ", e.nModule);
    std::string line = head + type + " version " + e.sVersion + " status " +
                       (e.sStatus == "OK" ? "OK " : e.sStatus) + " ";
    if (!e.fConfigured)
        return line + "absent";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%4d-%02d-%02d %02d:%02d:%02d]", e.nYear, e.nMonth, e.nDay,
                  e.nHour, e.nMinute, e.nSecond);
    return line + stamp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        TModuleEntry e;
        if (parse_listing_line(line, e)) {
            FUZZ_CHECK(e.nModule >= 0 && e.nModule <= 255);
            FUZZ_CHECK(e.sStatus == "OK" || e.sStatus == "IGN");
            FUZZ_CHECK(e.sVersion.size() == 7);
            FUZZ_CHECK(e.iso_time().empty() == !e.fConfigured);
            FUZZ_CHECK(listing_text(e) == line);
        }
    } else {
        TProgress p;
        if (parse_progress_line(line, p)) {
            char text[64];
            std::snprintf(text, sizeof text, "%s %u %u", p.fWrite ? "write" : "read", p.nOffset,
                          p.nSize);
            FUZZ_CHECK(line == text);
        }
        TListingCodes c;
        if (parse_listing_codes(line, c)) {
            FUZZ_CHECK(c.nModule >= 0 && c.nModule <= 255 && c.nTypeCode >= 0 &&
                       c.nTypeCode <= 255 && c.nVersionWord >= 0 && c.nVersionWord <= 65535);
            char text[64];
            std::snprintf(text, sizeof text, "list %d %d %ld", c.nModule, c.nTypeCode,
                          c.nVersionWord);
            FUZZ_CHECK(line == text);
        }
    }
    return 0;
}
