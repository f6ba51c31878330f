/*
 * Judges the bytes of one image, or compares those of two, without contacting an exchange.
 * load_file reads the bytes under a size limit; inspect_image copies out the header, collects
 * faults and asks the library for its verdict, which verdict_text turns into one phrase.
 * diff_images compares the header fields as text and then the files byte by byte. The functions
 * keep no state between calls.
 */
#include "image/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"

namespace {

// The width counts the digits after "0x" and is a minimum: 0x1F at width 4 becomes "0x001F", and a
// longer value is not cut.
std::string hex(uint64_t value, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

// The header fields as (name, text) pairs, for show and diff alike.
std::vector<std::pair<std::string, std::string>> header_fields(const CAll& h)
{
    // The list has the same length and order for any header, which lets diff_images pair two lists
    // by index. For that reason all five slots are listed, whatever the table count says.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("size", std::to_string(h.size));
    fields.emplace_back("address", hex(h.address, 8));
    fields.emplace_back("format version", std::to_string(h.Version));
    fields.emplace_back("table count", std::to_string(h.numCfg));
    for (int i = 0; i < 5; ++i)
        fields.emplace_back("table slot " + std::to_string(i + 1), hex(h.cfg[i], 8));
    char clockBytes[48];
    // clock_text leaves out the day of the week and the control byte. They are added here so that
    // a difference in these alone still shows in a diff.
    std::snprintf(clockBytes, sizeof clockBytes, " (day of week %u, control 0x%02X)", h.time.Day,
                  h.time.Control);
    fields.emplace_back("time stamp", clock_text(h.time) + clockBytes);
    fields.emplace_back("control sum", hex(h.nControlSum, 4));
    return fields;
}

} // namespace

bool load_file(const std::string& path, TBytes& bytes, std::string& sError, size_t nLimit)
{
    // A regular file only, opened without waiting: a FIFO is refused, not waited on.
    if (read_file_bounded(path, nLimit, TReadRules(), bytes, sError))
        return true;
    struct stat st;
    // The reasons are recognised by their wording, so a change of text in read_file_bounded would
    // let its own message through unchanged. The size quoted comes from a second look at the path,
    // used only if it is still above nLimit.
    if (sError.rfind("more than ", 0) == 0)
        sError = stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > nLimit
                     ? "is " + std::to_string(st.st_size) + " bytes, far more than any image (" +
                           std::to_string(Cfg_MaxImageSize) + " at most)"
                     : "is more than " + std::to_string(nLimit) +
                           " bytes, far more than any image"; // grew while being read
    else if (sError.rfind("a directory", 0) == 0)
        sError = "is a directory";
    else if (sError == "not a regular file")
        sError = "is not a regular file";
    return false;
}

std::string clock_text(const TClock& clock)
{
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", clock.Year + 2000,
                  clock.Month, clock.Date, clock.Hours, clock.Minutes, clock.Seconds);
    return text;
}

// Faults are gathered rather than stopping at the first, so one report can name several. Only an
// empty file or one shorter than the header ends the inspection early.
TImageReport inspect_image(const TBytes& bytes)
{
    TImageReport r;
    r.nLength = bytes.size();
    if (bytes.empty()) {
        r.faults.push_back("empty file");
        return r;
    }
    if (bytes.size() < Cfg_HeaderSize) {
        r.faults.push_back("file is " + std::to_string(bytes.size()) +
                           " bytes, shorter than the 41-byte header");
        return r;
    }
    r.fHeader = true;
    std::memcpy(&r.head, bytes.data(), sizeof r.head);
    const CAll& h = r.head;
    if (h.Version != Cfg_Version)
        r.faults.push_back("format version " + std::to_string(h.Version) + " where " +
                           std::to_string(Cfg_Version) + " is required");
    // The later length and sum steps depend on this flag: a size field out of range gives its own
    // fault and no second one about the file's length.
    bool fSizeInRange = h.size >= Cfg_HeaderSize && h.size <= Cfg_MaxImageSize;
    if (!fSizeInRange)
        r.faults.push_back("size field " + std::to_string(h.size) + " (" + hex(h.size, 8) +
                           ") outside 41.." + std::to_string(Cfg_MaxImageSize));
    if (h.numCfg <= 0 || h.numCfg > 5)
        r.faults.push_back("table count " + std::to_string(h.numCfg) + " outside 1..5");
    // The order of the test keeps the unsigned subtraction from wrapping: size 300 in a file of
    // 241 bytes reports 59 bytes beyond the end.
    if (fSizeInRange && h.size > bytes.size())
        r.faults.push_back("size field " + std::to_string(h.size - bytes.size()) +
                           " bytes beyond the file's end (size " + std::to_string(h.size) +
                           ", file " + std::to_string(bytes.size()) + " bytes)");
    if (fSizeInRange && h.size < bytes.size())
        r.faults.push_back("file " + std::to_string(bytes.size() - h.size) +
                           " bytes longer than its size field " + std::to_string(h.size));
    if (fSizeInRange && h.size <= bytes.size()) {
        // The sum the library would store, computed by the library on a copy.
        TBytes copy(bytes.begin(), bytes.begin() + h.size);
        set_control_sum(copy.data(), h.size);
        r.fSumComputed = true;
        // The low byte comes first: 0x34 at 39 and 0x12 at 40 make 0x1234.
        r.nComputedSum = static_cast<uint16_t>(copy[39] | copy[40] << 8);
        bool fValidHeaderAndSum = reinterpret_cast<const CAll*>(bytes.data())->checkControlSum();
        if (r.nComputedSum != h.nControlSum)
            r.faults.push_back("control sum stored " + hex(h.nControlSum, 4) + ", computed " +
                               hex(r.nComputedSum, 4));
        // The verdict comes from the library and the exact length, not from the fault list. A file
        // with extra bytes at its end can have a matching sum and still not be valid.
        r.fValid = fValidHeaderAndSum && h.size == bytes.size();
    }
    return r;
}

std::string verdict_text(const TImageReport& report)
{
    if (report.fValid)
        return "ok";
    std::string text;
    for (const std::string& fault : report.faults)
        text += (text.empty() ? "" : "; ") + fault;
    // The library can refuse an image for which no fault was listed; the fallback keeps the
    // verdict from being empty.
    return text.empty() ? "not a valid image" : text;
}

TImageDiff diff_images(const TBytes& a, const TBytes& b)
{
    TImageDiff d;
    if (a.size() >= Cfg_HeaderSize && b.size() >= Cfg_HeaderSize) {
        CAll ha;
        CAll hb;
        std::memcpy(&ha, a.data(), sizeof ha);
        std::memcpy(&hb, b.data(), sizeof hb);
        auto fa = header_fields(ha);
        auto fb = header_fields(hb);
        for (size_t i = 0; i < fa.size(); ++i)
            if (fa[i].second != fb[i].second)
                d.headerFields.push_back(fa[i].first + ": " + fa[i].second + " -> " + fb[i].second);
    }
    size_t longer = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < longer; ++i) {
        // The two length tests come first, so neither vector is read past its end.
        bool fDiffer = i >= a.size() || i >= b.size() || a[i] != b[i];
        if (!fDiffer)
            continue;
        ++d.nBytes;
        // A byte next to the last range extends it, any other starts a new one: differences at 4,
        // 5 and 9 give 4-5 and 9-9, with nBytes 3.
        if (!d.ranges.empty() && d.ranges.back().nLast + 1 == i)
            d.ranges.back().nLast = i;
        else
            d.ranges.push_back({i, i});
    }
    return d;
}

std::vector<std::pair<std::string, std::string>> image_header_fields(const CAll& head)
{
    return header_fields(head);
}
