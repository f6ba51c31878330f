/*
 * Turns one report into a state word, a summary line, and plain text or JSON. Both outputs take
 * the summary from verify_line and the state from verify_state, so they cannot disagree about the
 * result.
 */
#include "store/verify_text.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace {

std::string verify_line(const TVerifyReport& report)
{
    char sizes[160];
    std::snprintf(sizes, sizeof sizes,
                  "%u exchange%s, %u run%s, %u image%s (%u file%s, %llu bytes)", report.nExchanges,
                  report.nExchanges == 1 ? "" : "s", report.nRuns, report.nRuns == 1 ? "" : "s",
                  report.nImages, report.nImages == 1 ? "" : "s", report.nFiles,
                  report.nFiles == 1 ? "" : "s", report.nBytes);
    std::string line = "VERIFY " + verify_state(report) + " - ";
    // An unreadable report is settled before damage is looked at, in the same order as in
    // verify_state: its error then stands in for the counts.
    if (!report.fReadable)
        line += report.sError;
    else if (report.damaged.empty())
        line += std::string(sizes) + " whole";
    else
        line += std::to_string(report.damaged.size()) + " damaged or missing in " + sizes;
    return line;
}

} // namespace

std::string verify_state(const TVerifyReport& report)
{
    return !report.fReadable ? "UNKNOWN" : report.damaged.empty() ? "OK" : "CRITICAL";
}

std::string verify_text(const TVerifyReport& report)
{
    std::string text = verify_line(report) + "\n";
    for (const std::string& d : report.damaged)
        text += d + "\n";
    return text;
}

std::string verify_json(const TVerifyReport& report)
{
    nlohmann::json doc = {{"status", verify_state(report)}, {"summary", verify_line(report)},
                          {"exchanges", report.nExchanges}, {"runs", report.nRuns},
                          {"images", report.nImages},       {"files", report.nFiles},
                          {"bytes", report.nBytes},         {"damaged", report.damaged}};
    // The replace handler turns invalid UTF-8 into U+FFFD. The library's default handler would
    // throw, and one odd byte in a damaged entry would cost the whole report.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
