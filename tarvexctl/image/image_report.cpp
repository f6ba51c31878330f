/*
 * Lays out results for output: JSON for one inspected image, plain text for the difference between
 * two. Neither function judges an image: image_report_json copies a report its caller already has,
 * and image_diff_text formats what diff_images finds. The JSON object is the ordered kind, so its
 * keys appear in the order they are set here.
 */
#include "image/image_report.h"

#include <cstdio>

namespace {

// Ranges of a diff listed one by one; the rest are counted.
const size_t nListedRanges = 10;

std::string hex_text(uint64_t value, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

} // namespace

nlohmann::ordered_json image_report_json(const std::string& file, const TImageReport& r)
{
    nlohmann::ordered_json j;
    j["file"] = file;
    j["length"] = r.nLength;
    j["valid"] = r.fValid;
    j["verdict"] = verdict_text(r);
    j["faults"] = r.faults;
    // Without a header the object ends here, so control_sum_computed is absent altogether, not
    // null.
    if (!r.fHeader) {
        j["header"] = nullptr;
        return j;
    }
    const CAll& h = r.head;
    nlohmann::ordered_json head;
    // The header is packed: its fields are copied out, never referred to.
    head["size"] = static_cast<DWORD>(h.size);
    head["address"] = static_cast<DWORD>(h.address);
    head["format_version"] = h.Version;
    head["table_count"] = static_cast<short>(h.numCfg);
    head["table_slots"] = nlohmann::ordered_json::array();
    for (int i = 0; i < 5; ++i)
        head["table_slots"].push_back(static_cast<DWORD>(h.cfg[i]));
    // The year is stored as an offset, so 9 is written as 2009; the other clock fields go out as
    // stored.
    head["time_stamp"] = {{"control", h.time.Control}, {"seconds", h.time.Seconds},
                          {"minutes", h.time.Minutes}, {"hours", h.time.Hours},
                          {"day_of_week", h.time.Day}, {"day", h.time.Date},
                          {"month", h.time.Month},     {"year", h.time.Year + 2000}};
    head["control_sum_stored"] = static_cast<WORD>(h.nControlSum);
    j["header"] = head;
    // Null tells a sum that was not computed from one that came to 0.
    if (r.fSumComputed)
        j["control_sum_computed"] = r.nComputedSum;
    else
        j["control_sum_computed"] = nullptr;
    return j;
}

std::string image_diff_text(const TBytes& a, const TBytes& b)
{
    TImageDiff d = diff_images(a, b);
    // Equal bytes imply equal lengths and headers, because a difference in length counts as
    // differing bytes.
    if (d.identical())
        return "identical\n";
    std::string text;
    char line[160];
    if (a.size() != b.size()) {
        std::snprintf(line, sizeof line, "length: %zu -> %zu bytes\n", a.size(), b.size());
        text += line;
    }
    for (const std::string& field : d.headerFields)
        text += "header " + field + "\n";
    // These totals cover all the ranges, including those beyond the listing limit.
    std::snprintf(line, sizeof line, "%llu bytes differ in %zu range%s\n",
                  static_cast<unsigned long long>(d.nBytes), d.ranges.size(),
                  d.ranges.size() == 1 ? "" : "s");
    text += line;
    for (size_t i = 0; i < d.ranges.size() && i < nListedRanges; ++i) {
        const TByteRange& range = d.ranges[i];
        // Both ends belong to the range, so 0x10 to 0x13 is 4 bytes.
        uint64_t n = range.nLast - range.nFirst + 1;
        if (n == 1)
            std::snprintf(line, sizeof line, "  %s (1 byte)\n", hex_text(range.nFirst, 6).c_str());
        else
            std::snprintf(line, sizeof line, "  %s-%s (%llu bytes)\n",
                          hex_text(range.nFirst, 6).c_str(), hex_text(range.nLast, 6).c_str(),
                          static_cast<unsigned long long>(n));
        text += line;
    }
    // With 13 ranges, ten are listed and this line counts the other 3.
    if (d.ranges.size() > nListedRanges) {
        std::snprintf(line, sizeof line, "  ... and %zu more ranges\n",
                      d.ranges.size() - nListedRanges);
        text += line;
    }
    return text;
}
