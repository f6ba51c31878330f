// The names of backup runs: the UTC time the run's command started,
// "2026-12-14T02:00:05Z", with ".N" (N >= 2) for a second run in the same
// second; and their order.
#pragma once

#include <ctime>
#include <string>

// "2026-12-14T02:00:05Z" for `when`.
std::string utc_stamp(std::time_t when);
// Parses utc_stamp's form; false for anything else.
bool parse_utc_stamp(const std::string& text, std::time_t& when);

// True for a run directory's name: a UTC stamp, optionally ".N" (N >= 2)
// for a second run in the same second.
bool is_run_name(const std::string& name);
// Order of runs: by time, then by the ".N" count.
bool run_before(const std::string& a, const std::string& b);
