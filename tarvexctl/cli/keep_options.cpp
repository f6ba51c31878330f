// The keep policies of backup and mirror: one set of options, one reading.
#include "cli/commands.h"
#include "store/status.h"

// The options are bound to the fields of `args` by reference, so `args` must live until the
// command line has been parsed.
void add_keep_options(CLI::App& command, TKeepArgs& args)
{
    command
        .add_option("--keep", args.keep.nLast,
                    "keep the newest N runs of each exchange; never removed: latest, the run "
                    "holding the newest image of any module, and the run that first stored "
                    "each version of a module (default: keep all)")
        ->type_name("N")
        ->check(CLI::Range(1, 100000));
    // Taken as plain text here; keep_policy_of judges it after parsing, so a bad duration is
    // reported by the command and not by CLI11.
    command
        .add_option("--keep-changes", args.sKeepChanges,
                    "with --keep*: let the run that first stored a version of a module go "
                    "once that version has been superseded for longer than DURATION (such "
                    "as 400d; default: versions are kept for ever)")
        ->type_name("DURATION");
    command
        .add_option("--keep-daily", args.keep.nDaily,
                    "keep the newest run of each of the last N days with runs (UTC)")
        ->type_name("N")
        ->check(CLI::Range(1, 100000));
    command
        .add_option("--keep-weekly", args.keep.nWeekly,
                    "keep the newest run of each of the last N ISO weeks with runs")
        ->type_name("N")
        ->check(CLI::Range(1, 100000));
    command
        .add_option("--keep-monthly", args.keep.nMonthly,
                    "keep the newest run of each of the last N months with runs (UTC)")
        ->type_name("N")
        ->check(CLI::Range(1, 100000));
}

// `policy` is overwritten even when the result is false, so a caller must not use it then.
bool keep_policy_of(const TKeepArgs& args, TKeepPolicy& policy)
{
    policy = args.keep;
    // An empty text skips the parsing and leaves nKeepChanges as `args.keep` had it. A text that
    // parses to zero or less is refused like one that does not parse.
    if (args.sKeepChanges.empty() ||
        (parse_duration(args.sKeepChanges, policy.nKeepChanges) && policy.nKeepChanges > 0))
        return true;
    print_error("--keep-changes wants a duration such as 400d or 26h, not '" + args.sKeepChanges +
                "'");
    return false;
}
