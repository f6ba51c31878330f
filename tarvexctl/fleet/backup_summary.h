// What a backup tells at its end: for a person, a table, one line for each
// exchange that failed saying what was lost, and a line of totals; for a
// program, the same as JSON.
#pragma once

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet/backup.h"

class CStore;

// How the summary for a person is written.
struct TSummaryStyle {
    bool fColour = false;  // coloured (base/terminal_text.h)
    size_t nWidth = 0;     // columns to wrap its lines to; 0: as long as they are
    bool fVerbose = false; // each old run removed named, not only counted
    double nSeconds = -1;  // the whole backup's time; below 0: not said
};

// For each module that failed in `reports`, by exchange and module, the run
// holding its newest image stored ok (what is left of it); a module with
// none is left out. `now`: the time the store is judged at (a run stamped
// later is not trusted).
typedef std::map<std::string, std::map<int, std::string>> TNewestGood;
TNewestGood newest_good_runs(const CStore& store, const std::vector<TExchangeReport>& reports,
                             std::time_t now);

// The summary for a person: a table (exchange, modules ok / failed /
// changed, time, run); a line for each exchange that failed or was skipped
// ("south-2: down: REASON; 5 modules not stored, newest good images from
// RUN"), a module of its own line when several failed; and the totals.
std::string backup_summary_text(const std::vector<TExchangeReport>& reports,
                                const TNewestGood& newest, const TSummaryStyle& style);
// One exchange's object in the JSON summary (what a hook reads).
nlohmann::json backup_exchange_json(const TExchangeReport& report);
// The summary as JSON: "whole", "exchanges" (each backup_exchange_json) and
// "totals".
std::string backup_summary_json(const std::vector<TExchangeReport>& reports);
