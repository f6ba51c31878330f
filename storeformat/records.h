// The small records kept beside an exchange's runs, as text: the modules
// retired or restored ("MODULE UTC-STAMP" a line), the stored images found
// damaged ("RUN MODULE UTC-STAMP WHAT" a line), and the runs a mirror's
// retention removed ("RUN" a line).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

// Reads "MODULE UTC-STAMP" lines. False, naming the line, for anything else.
bool stamps_from_text(const std::string& text, std::map<int, std::string>& stamps,
                      std::string& sError);
std::string stamps_to_text(const std::map<int, std::string>& stamps);

// A stored image found damaged: when, and what was wrong with it.
struct TDamageMark {
    std::string sWhen; // UTC, "2026-12-14T02:00:05Z"
    std::string sWhat; // "SHA-256 1f2e..., the manifest says 9a8b..."
};
// The marks by (run, module).
typedef std::map<std::pair<std::string, int>, TDamageMark> TDamageMarks;

// Reads "RUN MODULE UTC-STAMP WHAT" lines. False, naming the line, for
// anything else.
bool damage_marks_from_text(const std::string& text, TDamageMarks& marks, std::string& sError);
std::string damage_marks_to_text(const TDamageMarks& marks);

// Reads "RUN" lines, each a run's name. False, naming the line, for
// anything else.
bool run_names_from_text(const std::string& text, std::set<std::string>& runs, std::string& sError);
std::string run_names_to_text(const std::set<std::string>& runs);
