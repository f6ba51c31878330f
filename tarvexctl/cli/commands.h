// The subcommands of tarvexctl. Each file adds its subcommands to the
// program's CLI11 app with one function; a subcommand's callback stores its
// outcome in the shared TCtlOptions, and main turns that into the exit
// status (exit_status) after printing nothing itself.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "base/terminal_text.h"
#include "exchange/jobs.h"
#include "outcome.h"
#include "store/retention.h"

// Options of the program as a whole, and the outcome of the subcommand run.
struct TCtlOptions {
    std::string sTarvex;                    // --tarvex PATH; empty: the tarvex beside tarvexctl
    std::string sPasswordFile;              // --password-file FILE; empty: TARVEX_PASSWORD if set
    double nTimeout = 15;                   // --timeout SECONDS
    double nAttemptLimit = 600;             // --attempt-limit SECONDS
    EColourMode colour = EColourMode::Auto; // --color WHEN
    std::string sVersion;                   // of tarvexctl, for what it writes (metrics)
    EOutcome outcome = EOutcome::Ok;
};

void add_image_commands(CLI::App& app, TCtlOptions& ctl);
void add_list_command(CLI::App& app, TCtlOptions& ctl);
void add_restore_command(CLI::App& app, TCtlOptions& ctl);
void add_backup_command(CLI::App& app, TCtlOptions& ctl);
void add_history_command(CLI::App& app, TCtlOptions& ctl);
void add_shards_command(CLI::App& app, TCtlOptions& ctl);
void add_status_command(CLI::App& app, TCtlOptions& ctl);
void add_retire_command(CLI::App& app, TCtlOptions& ctl);
void add_verify_command(CLI::App& app, TCtlOptions& ctl);
void add_metrics_command(CLI::App& app, TCtlOptions& ctl);

// Replaces the file `sPath` by one holding `text`: written aside in the same
// directory, flushed, renamed over it. False with the reason when it cannot.
bool write_metrics_file(const std::string& sPath, const std::string& text, std::string& sError);

// Shows `prompt` on standard error and reads a line from standard input;
// true when the operator typed `expected` (trailing blanks aside).
bool ask_to_type(const std::string& prompt, const std::string& expected);

// What came of a question put by ask_to_type_within.
enum class EAnswer {
    Typed,    // the operator typed what was expected
    Other,    // anything else, the end of the input, or a signal
    TimedOut, // no line within the time given
};
// ask_to_type waiting at most `nSeconds` for the line (0: no limit).
EAnswer ask_to_type_within(const std::string& prompt, const std::string& expected, double nSeconds);

void add_serve_command(CLI::App& app, TCtlOptions& ctl);
void add_mirror_command(CLI::App& app, TCtlOptions& ctl);

// A check for a number of seconds, before its range: "nan" passes any range
// (no comparison with it is true) and would make a limit no limit; "inf"
// is refused with it.
const CLI::Validator Finite_Number(
    [](std::string& text) {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        return end != text.c_str() && !std::isfinite(value)
                   ? "Value " + text + " is not a finite number"
                   : std::string();
    },
    "");

// "tarvexctl: MESSAGE" on standard error.
void print_error(const std::string& message);

// The keep policies as given on the command line (backup, mirror).
struct TKeepArgs {
    TKeepPolicy keep;
    std::string sKeepChanges; // --keep-changes DURATION; empty: versions kept for ever
};
// Adds --keep, --keep-changes, --keep-daily, --keep-weekly, --keep-monthly.
void add_keep_options(CLI::App& command, TKeepArgs& args);
// The policy `args` give. False, the reason printed, for a --keep-changes
// that is no duration.
bool keep_policy_of(const TKeepArgs& args, TKeepPolicy& policy);

// The tarvex to run and the password to give it, from the command line and
// the environment. False, with the outcome set (usage for a refused
// password, local error for a tarvex that cannot run) and the reason
// printed, when either is refused; nothing has been started then.
bool prepare_tarvex(const TCtlOptions& ctl, TTarvexSetup& setup, EOutcome& outcome);

// Everything a command needs to reach the exchange `sTarget` ("HOST[:PORT]"):
// the target parsed and resolved, then prepare_tarvex. False, with the
// outcome set (usage, unreachable or local error) and the reason printed,
// when any of it is refused; nothing has been started then.
bool prepare_access(const TCtlOptions& ctl, const std::string& sTarget, TExchangeAccess& access,
                    EOutcome& outcome);
