// The names of backup runs: the UTC time the run's command started in the
// ISO 8601 basic form, "20261214T020005Z", with ".N" (N >= 2) for a second
// run in the same second; and their order. Stores made before the basic
// form hold runs named "2026-12-14T02:00:05Z": both forms are read and
// ordered by time together, nothing is renamed.
#pragma once

#include <ctime>
#include <string>

// `when` in UTC, formatted by strftime with `format` (at most 31 characters out).
std::string utc_format(std::time_t when, const char* format);

// "2026-12-14T02:00:05Z" for `when` (manifests and command lines).
std::string utc_stamp(std::time_t when);
// Parses utc_stamp's form; false for anything else.
bool parse_utc_stamp(const std::string& text, std::time_t& when);

// "20261214T020005Z" for `when`: the name of a new run, free of ':' so that
// rsync, scp and tar do not take it for host:path.
std::string run_stamp(std::time_t when);
// Parses either form ("20261214T020005Z" or "2026-12-14T02:00:05Z"); false
// for anything else.
bool parse_any_stamp(const std::string& text, std::time_t& when);

// True for a run directory's name: a stamp of either form, optionally ".N"
// (N >= 2) for a second run in the same second.
bool is_run_name(const std::string& name);
// The time a run was named after; false when `name` is no run name.
bool run_time(const std::string& name, std::time_t& when);
// Order of runs: by time, then by the ".N" count, then by name (the same
// second in both forms).
bool run_before(const std::string& a, const std::string& b);
