// What a backup tells at its end: for a person, a table and one line per
// failure; for a program, the same as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet/backup.h"

// The summary for a person: a table (exchange, modules ok / failed /
// changed, time), then one line per failure.
std::string backup_summary_text(const std::vector<TExchangeReport>& reports);
// One exchange's object in the JSON summary (what a hook reads).
nlohmann::json backup_exchange_json(const TExchangeReport& report);
// The summary as JSON.
std::string backup_summary_json(const std::vector<TExchangeReport>& reports);
