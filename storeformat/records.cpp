/*
 * Converts three line-based records between text and ordered containers, without touching a file.
 * Each reader clears its output, goes through the text line by line and stops at the first line it
 * refuses, putting that line's number at the head of the error. What was read before that line
 * stays in the output, so a caller must heed the false. The writers walk a map or set, so equal
 * contents give the same text.
 */
#include "storeformat/records.h"

#include <sstream>

#include "storeformat/run_names.h"

namespace {

// One line, its control characters made blanks: a reason is one line of text.
std::string one_line(const std::string& text)
{
    std::string line = text;
    // The cast matters where char is signed: a UTF-8 byte would be negative there, count as below
    // 0x20 and be blanked.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return line;
}

} // namespace

bool stamps_from_text(const std::string& text, std::map<int, std::string>& stamps,
                      std::string& sError)
{
    stamps.clear();
    std::istringstream in(text);
    std::string line;
    // An empty line is refused like a malformed one, while an empty text gives an empty map and
    // true.
    for (int nLine = 1; std::getline(in, line); ++nLine) {
        std::istringstream fields(line);
        int nModule = -1;
        std::string when;
        if (!(fields >> nModule >> when) || nModule < 0) {
            sError = std::to_string(nLine) + ": not 'MODULE UTC-TIME'";
            return false;
        }
        // A module named twice keeps the stamp of its later line.
        stamps[nModule] = when;
    }
    return true;
}

std::string stamps_to_text(const std::map<int, std::string>& stamps)
{
    std::string text;
    for (const auto& r : stamps)
        text += std::to_string(r.first) + " " + r.second + "\n";
    return text;
}

bool damage_marks_from_text(const std::string& text, TDamageMarks& marks, std::string& sError)
{
    marks.clear();
    std::istringstream in(text);
    std::string line;
    for (int nLine = 1; std::getline(in, line); ++nLine) {
        std::istringstream fields(line);
        std::string sRun, sWhen;
        int nModule = -1;
        std::time_t when = 0;
        // The stamp is parsed only to check its form; the mark keeps its text.
        if (!(fields >> sRun >> nModule >> sWhen) || !is_run_name(sRun) || nModule < 0 ||
            nModule > 254 || !parse_utc_stamp(sWhen, when)) {
            sError = std::to_string(nLine) + ": not 'RUN MODULE UTC-TIME WHAT'";
            return false;
        }
        TDamageMark& mark = marks[{sRun, nModule}];
        mark.sWhen = sWhen;
        // The rest of the line is free text, its inner blanks kept: "20261214T020005Z 5
        // 2026-12-14T02:00:05Z not whole" gives the key (20261214T020005Z, 5) and "not whole".
        std::getline(fields >> std::ws, mark.sWhat);
    }
    return true;
}

std::string damage_marks_to_text(const TDamageMarks& marks)
{
    std::string text;
    for (const auto& m : marks)
        text += m.first.first + " " + std::to_string(m.first.second) + " " + m.second.sWhen + " " +
                one_line(m.second.sWhat) + "\n";
    return text;
}

bool run_names_from_text(const std::string& text, std::set<std::string>& runs, std::string& sError)
{
    runs.clear();
    std::istringstream in(text);
    std::string line;
    for (int nLine = 1; std::getline(in, line); ++nLine) {
        if (!is_run_name(line)) {
            sError = std::to_string(nLine) + ": not a run's name";
            return false;
        }
        runs.insert(line);
    }
    return true;
}

std::string run_names_to_text(const std::set<std::string>& runs)
{
    std::string text;
    // The order is that of the strings, not that of run_before.
    for (const std::string& sRun : runs)
        text += sRun + "\n";
    return text;
}
