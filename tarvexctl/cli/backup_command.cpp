// tarvexctl backup: the unattended backup of a fleet of exchanges into a
// store, its summary, its metrics file and its hooks.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "base/monotonic_clock.h"
#include "cli/commands.h"
#include "cli/terminal_display.h"
#include "fleet/backup_summary.h"
#include "fleet/hooks.h"
#include "fleet/inventory.h"
#include "fleet/shards.h"
#include "store/metrics.h"
#include "store/store.h"
#include "storeformat/run_names.h"

namespace {

// The command line's values, with the defaults that hold when an option is absent. The parser
// writes straight into these fields, so the object must stay in place until the command has run.
struct TBackupArgs {
    std::string sInventory;
    std::string sStore;
    std::vector<std::string> names;
    std::string sShard = "1/1";
    int nJobs = 4;
    int nRetries = 2;
    TKeepArgs keep;
    std::string sNow; // hidden: the run as at this UTC time
    bool fChangedOnly = false;
    bool fJson = false;
    bool fVerbose = false;
    double nWaitLock = 0;
    std::string sMetricsFile;
    std::string sHook;
    std::vector<std::string> hookArgs;
    double nHookTimeout = 60;
};

// The metrics of the exchanges of this run (those of the shard, or those
// named), read back from the store, into the metrics file. False, the
// reason printed, when the file cannot be written.
bool write_run_metrics(const TCtlOptions& ctl, const TBackupArgs& args,
                       const std::vector<TInventoryEntry>& chosen, int nShardCount)
{
    std::vector<std::string> names;
    for (const TInventoryEntry& e : chosen)
        names.push_back(e.sName);
    std::vector<TExchangeMetrics> exchanges;
    // A shard that holds no exchange still gets its file, formatted from an empty list.
    std::string sError;
    // Chosen exchanges are named: read_metrics lists nothing, so cannot fail.
    if (!names.empty())
        read_metrics(CStore(args.sStore), names, exchanges, sError);
    // The shard is passed on only when there are several: "2/3" goes through as it is, while the
    // default "1/1" becomes an empty text.
    std::string text = format_metrics(exchanges, ctl.sVersion, nShardCount > 1 ? args.sShard : "");
    if (!write_metrics_file(args.sMetricsFile, text, sError)) {
        print_error(sError);
        return false;
    }
    return true;
}

// The hook after each exchange that changed or failed, from the worker that
// backed it up (so the other workers go on); its lines and its failures on
// standard error, prefixed with the exchange's name.
void add_hook(const TBackupArgs& args, CTerminalDisplay& display, TBackupHooks& hooks)
{
    if (args.sHook.empty())
        return;
    // The settings are copied into the callback below, because this local is gone by the time an
    // exchange is done.
    THookSettings settings;
    settings.sProgram = args.sHook;
    settings.args = args.hookArgs;
    settings.nTimeout = args.nHookTimeout;
    settings.sStore = args.sStore;
    // The callback already set is kept and called first, so add_hook has to come after the display
    // has filled in `hooks`; setting it afterwards would drop the hook.
    auto shown = hooks.onExchangeDone;
    // `display` is held by reference and must outlive `hooks`. The caller declares it first in the
    // same block, so it is destroyed last.
    hooks.onExchangeDone = [settings, shown, &display](const TExchangeReport& report) {
        if (shown)
            shown(report);
        // An exchange without an event starts no hook, and once a signal has interrupted the run
        // no further hook is started.
        if (hook_event(report).empty() || interrupt_signal() != 0)
            return;
        const std::string prefix = "tarvexctl: hook for " + report.sName + ": ";
        // A failed hook is only reported: its problem text goes to the display and changes neither
        // the exchange's report nor the exit status.
        std::string sProblem = run_hook(
            settings, report, [&](const std::string& line) { display.say(prefix + line); });
        if (!sProblem.empty())
            display.say(prefix + "failed: " + sProblem);
    };
}

// Checks the keep options, inventory, shard, names and time before the store is created, so a
// mistake in any of them ends the command with the store untouched. After that it backs up, prints
// the summary, writes the metrics and picks one outcome by severity.
EOutcome run_backup(const TCtlOptions& ctl, const TBackupArgs& args)
{
    TKeepPolicy keep;
    if (!keep_policy_of(args.keep, keep))
        return EOutcome::Usage;
    std::vector<TInventoryEntry> all;
    std::vector<std::string> errors;
    if (!load_inventory(args.sInventory, all, errors)) {
        for (const std::string& e : errors)
            print_error(e);
        print_error("inventory refused: nothing was backed up");
        return EOutcome::InventoryInvalid;
    }
    // The count is needed again after the backup, when the metrics decide whether to name the
    // shard.
    int nIndex = 1;
    int nCount = 1;
    std::vector<TInventoryEntry> chosen;
    std::string sError;
    if (!parse_shard(args.sShard, nIndex, nCount)) {
        print_error("--shard wants I/N (or I-N) with 1 <= I <= N, not '" + args.sShard + "'");
        return EOutcome::Usage;
    }
    if (!select_entries(all, nIndex, nCount, args.names, chosen, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }

    TBackupSettings settings;
    settings.sStore = args.sStore;
    settings.nJobs = args.nJobs;
    settings.nRetries = args.nRetries;
    settings.fChangedOnly = args.fChangedOnly;
    settings.keep = keep;
    settings.nTimeout = ctl.nTimeout;
    settings.nAttemptLimit = ctl.nAttemptLimit;
    settings.tStart = std::time(nullptr);
    // With "--now" the run keeps a shifted clock rather than a fixed time. If the real time is
    // 02:00:00 and 02:00:05 is asked for, tShift is 5, and later readings of the clock add those 5
    // seconds. The shift must be taken before tStart is overwritten, or it would be 0.
    if (!args.sNow.empty()) {
        std::time_t when = 0;
        if (!parse_any_stamp(args.sNow, when)) {
            print_error("--now wants YYYYMMDDTHHMMSSZ, not '" + args.sNow + "'");
            return EOutcome::Usage;
        }
        settings.tShift = when - settings.tStart;
        settings.tStart = when;
    }
    settings.nWaitLock = args.nWaitLock;
    EOutcome outcome = EOutcome::Ok;
    // On failure prepare_tarvex leaves the exit status in `outcome`, which is returned as it is.
    if (!prepare_tarvex(ctl, settings.tarvex, outcome))
        return outcome;
    // Each exchange is locked while it is backed up: shards on other hosts
    // write the same store meanwhile.
    if (!CStore(args.sStore).create(sError)) {
        print_error(sError);
        return EOutcome::LocalError;
    }
    // A file-size limit (or a full quota) then fails a write with EFBIG
    // that is reported, rather than killing tarvexctl or tarvex.
    std::signal(SIGXFSZ, SIG_IGN);

    std::vector<TExchangeReport> reports;
    // Measured on the monotonic clock, so that setting the system time during a long backup does
    // not distort the duration shown.
    double nStarted = monotonic_seconds();
    {
        // The block ends the display's life before the summary goes to standard output. The hook
        // is added between follow_backup and backup_exchanges because it wraps the callback the
        // former sets and the latter uses.
        CTerminalDisplay display;
        TBackupHooks hooks = display.follow_backup(chosen.size());
        add_hook(args, display, hooks);
        reports = backup_exchanges(settings, chosen, hooks);
    }
    if (args.fJson) {
        std::cout << backup_summary_json(reports);
    } else {
        TSummaryStyle style;
        style.fColour = colour_wanted(ctl.colour, STDOUT_FILENO);
        style.nWidth = terminal_columns(STDOUT_FILENO);
        style.fVerbose = args.fVerbose;
        style.nSeconds = monotonic_seconds() - nStarted;
        // The current time is shifted as the run's start was, so that with "--now" the ages of
        // runs are judged on the same clock that named them.
        TNewestGood newest =
            newest_good_runs(CStore(args.sStore), reports, std::time(nullptr) + settings.tShift);
        std::cout << backup_summary_text(reports, newest, style);
    }
    std::cout << std::flush;
    // Written before the outcome is decided, so a run with failed exchanges updates its metrics
    // too. Without a file name the write is skipped and counts as done.
    bool fMetrics = args.sMetricsFile.empty() || write_run_metrics(ctl, args, chosen, nCount);
    // A failure of this run outweighs an exchange left to another process.
    bool fSkipped = false;
    // A failure returns at once, while a skipped exchange is only remembered, since a later one
    // may still have failed: skipped, then failed gives BackupIncomplete, not StoreBusy.
    for (const TExchangeReport& r : reports) {
        if (!r.whole() && !r.skipped())
            return EOutcome::BackupIncomplete;
        // A skipped exchange marked fFreshElsewhere does not make the run count as busy.
        fSkipped = fSkipped || (r.skipped() && !r.fFreshElsewhere);
    }
    if (fSkipped)
        return EOutcome::StoreBusy;
    // The backups are whole; monitoring would miss them.
    return fMetrics ? EOutcome::Ok : EOutcome::MetricsUnwritten;
}

} // namespace

// Declares the subcommand and binds its options to one TBackupArgs. Ranges are checked while
// parsing, so run_backup takes the numbers as they are; the shard, the keep options and "--now"
// are left for it to check.
void add_backup_command(CLI::App& app, TCtlOptions& ctl)
{
    // Shared because the options refer to its fields after this function has returned. The
    // callback's copy of the pointer keeps it alive as long as the subcommand.
    auto args = std::make_shared<TBackupArgs>();
    CLI::App* backup = app.add_subcommand(
        "backup", "read every module of every exchange of an inventory into a versioned store");
    backup
        ->add_option("--inventory", args->sInventory,
                     "the exchanges: one a line, 'NAME ADDRESS[:PORT] [password-file=FILE] "
                     "[password-cred=NAME] [modules=1-17,63] [timeout=SECONDS]', # comments "
                     "(tarvex-inventory(5))")
        ->type_name("FILE")
        ->required();
    backup
        ->add_option("--store", args->sStore,
                     "the store: DIR/NAME/RUN/module-NN.bin and manifest.json, DIR/NAME/latest")
        ->type_name("DIR")
        ->required();
    backup->add_option("NAME", args->names, "back up only these exchanges of the inventory");
    // At least one job is required, so a run cannot be set up without a worker.
    backup
        ->add_option("-j,--jobs", args->nJobs, "exchanges backed up at once, 1 to 256 (default 4)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    backup
        ->add_option("--retries", args->nRetries,
                     "further reads of a module that failed, 2 s apart and doubling, 0 to 10 "
                     "(default 2)")
        ->type_name("N")
        ->check(CLI::Range(0, 10));
    add_keep_options(*backup, args->keep);
    // For tests and drills: runs named and dated as at another time.
    backup->add_option("--now", args->sNow, "")->group("");
    backup->add_flag("--changed-only", args->fChangedOnly,
                     "do not read a module whose type, version and configuration time equal the "
                     "previous run's: link its previous image (a weekly full run omits this)");
    backup
        ->add_option("--shard", args->sShard,
                     "only the exchanges of shard I of N (I-N alike), as tarvexctl shards "
                     "prints them; each exchange's shard depends on its name and N alone")
        ->type_name("I/N");
    // The finite check stands beside the range because NaN compares false with both bounds and
    // could pass a plain range test.
    backup
        ->add_option("--wait-lock", args->nWaitLock,
                     "seconds to wait for an exchange that another process holds, each "
                     "exchange apart, 0 to 86400 (default 0: skip it at once, naming the "
                     "holder's command, pid and host; exit status 10)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(0.0, 86400.0));
    backup->add_flag("--json", args->fJson, "print the run's summary as JSON");
    backup->add_flag("-v,--verbose", args->fVerbose,
                     "name each old run removed, where the summary counts them");
    backup
        ->add_option("--metrics-file", args->sMetricsFile,
                     "after the run, write the Prometheus metrics of its exchanges (of the "
                     "shard, or those named) to FILE, replacing it by rename (for "
                     "node_exporter's textfile collector: FILE ending in .prom)")
        ->type_name("FILE");
    // The option is kept in a variable so that the two below can require it: either of them
    // without "--hook" is refused while parsing.
    CLI::Option* hook = backup
                            ->add_option("--hook", args->sHook,
                                         "after each exchange that changed or failed, run PROGRAM "
                                         "(no shell; PATH searched) with the exchange's JSON on "
                                         "standard input and TARVEX_EXCHANGE, TARVEX_RUN, "
                                         "TARVEX_EVENT, TARVEX_STORE in its environment")
                            ->type_name("PROGRAM");
    // One value per option: a vector option would otherwise go on taking words, and in "--hook-arg
    // a NAME" the exchange's name would become a second argument of the hook.
    backup
        ->add_option("--hook-arg", args->hookArgs,
                     "with --hook: an argument of its program, one per option, in order")
        ->type_name("ARG")
        ->allow_extra_args(false)
        ->needs(hook);
    backup
        ->add_option("--hook-timeout", args->nHookTimeout,
                     "with --hook: seconds it may run before its process group is told to end "
                     "(SIGTERM), killed 5 s later; 0.1 to 3600 (default 60)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(0.1, 3600.0))
        ->needs(hook);
    // A callback returns nothing, so the result travels through ctl.outcome. `ctl` is held by
    // reference and must still exist when the command line is parsed.
    backup->callback([&ctl, args] { ctl.outcome = run_backup(ctl, *args); });
}
