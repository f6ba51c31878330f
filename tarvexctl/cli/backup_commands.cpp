// tarvexctl backup, history and status: the unattended backup of a fleet
// of exchanges into a store, and what the store says afterwards.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/terminal_display.h"
#include "fleet/backup_summary.h"
#include "fleet/hooks.h"
#include "fleet/inventory.h"
#include "fleet/shards.h"
#include "store/checker.h"
#include "store/history.h"
#include "store/lock.h"
#include "store/metrics.h"
#include "store/status.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "store/verify_text.h"
#include "storeformat/run_names.h"

namespace {

// Carries out the tarvexctl commands that fill, judge and maintain a store. add_backup_commands
// declares the options, and each callback passes the parsed values to a run function, which checks
// them, prints its result and returns the outcome kept in ctl. The commands meet in the store:
// backup fills it, retire marks a module in it, verify records its findings there, and history and
// status report on it; shards needs the inventory alone. Option values live in shared objects
// because parsing happens after the registering function has returned.
struct TBackupArgs {
    std::string sInventory;
    std::string sStore;
    std::vector<std::string> names;
    std::string sShard = "1/1";
    int nJobs = 4;
    int nRetries = 2;
    TKeepPolicy keep;
    std::string sKeepChanges; // --keep-changes DURATION; empty: versions kept for ever
    std::string sNow;         // hidden: the run as at this UTC time
    bool fChangedOnly = false;
    bool fJson = false;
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
    // The names are those of the chosen entries, so the file covers this run's exchanges and not
    // everything the store holds.
    std::vector<std::string> names;
    for (const TInventoryEntry& e : chosen)
        names.push_back(e.sName);
    std::vector<TExchangeMetrics> exchanges;
    std::string sError;
    // Chosen exchanges are named: read_metrics lists nothing, so cannot fail.
    if (!names.empty())
        read_metrics(CStore(args.sStore), names, exchanges, sError);
    // With a single shard the shard text is left empty; with --shard 3/8 it is "3/8", just as the
    // user wrote it.
    std::string text = format_metrics(exchanges, ctl.sVersion, nShardCount > 1 ? args.sShard : "");
    // A failed write is reported by the return value alone, so that run_backup can weigh it
    // against the result of the backups.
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
    // Filled once and copied into the callback, which then needs nothing from args.
    THookSettings settings;
    settings.sProgram = args.sHook;
    settings.args = args.hookArgs;
    settings.nTimeout = args.nHookTimeout;
    settings.sStore = args.sStore;
    // What follow_backup installed is kept and chained. The replacement calls it before the hook,
    // so an exchange shows as done without waiting for its hook to end.
    auto shown = hooks.onExchangeDone;
    hooks.onExchangeDone = [settings, shown, &display](const TExchangeReport& report) {
        if (shown)
            shown(report);
        // No hook starts for a report without an event, nor after an interrupt, so an interrupted
        // run is not drawn out by further hooks.
        if (hook_event(report).empty() || interrupt_signal() != 0)
            return;
        const std::string prefix = "tarvexctl: hook for " + report.sName + ": ";
        // The hook's lines and its failure both go through the display, which owns the terminal
        // while the backup runs. A failing hook leaves the outcome of the backup as it is.
        std::string sProblem = run_hook(
            settings, report, [&](const std::string& line) { display.say(prefix + line); });
        if (!sProblem.empty())
            display.say(prefix + "failed: " + sProblem);
    };
}

// Settles arguments, inventory and shard first, then the tarvex program, then the store, and
// returns at the first of these that fails. Once backup_exchanges has run there are no early exits
// until the summary is printed and the metrics are tried.
EOutcome run_backup(const TCtlOptions& ctl, const TBackupArgs& args)
{
    // A copy, since args is const and --keep-changes arrives as text. Zero and negative durations
    // are refused along with unreadable ones; an absent option leaves the default in place.
    TKeepPolicy keep = args.keep;
    if (!args.sKeepChanges.empty() &&
        (!parse_duration(args.sKeepChanges, keep.nKeepChanges) || keep.nKeepChanges <= 0)) {
        print_error("--keep-changes wants a duration such as 400d or 26h, not '" +
                    args.sKeepChanges + "'");
        return EOutcome::Usage;
    }
    std::vector<TInventoryEntry> all;
    std::vector<std::string> errors;
    // An inventory with any error is refused whole, after all its errors are printed, rather than
    // backing up just the entries that could be read.
    if (!load_inventory(args.sInventory, all, errors)) {
        for (const std::string& e : errors)
            print_error(e);
        print_error("inventory refused: nothing was backed up");
        return EOutcome::InventoryInvalid;
    }
    int nIndex = 1;
    int nCount = 1;
    std::vector<TInventoryEntry> chosen;
    std::string sError;
    if (!parse_shard(args.sShard, nIndex, nCount)) {
        print_error("--shard wants I/N (or I-N) with 1 <= I <= N, not '" + args.sShard + "'");
        return EOutcome::Usage;
    }
    // The shard and the names from the command line are applied together; everything after this
    // works on chosen.
    if (!select_entries(all, nIndex, nCount, args.names, chosen, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }

    TBackupSettings settings;
    settings.keep = keep;
    settings.sStore = args.sStore;
    settings.nJobs = args.nJobs;
    settings.nRetries = args.nRetries;
    settings.fChangedOnly = args.fChangedOnly;
    settings.nTimeout = ctl.nTimeout;
    settings.nAttemptLimit = ctl.nAttemptLimit;
    settings.tStart = std::time(nullptr);
    if (!args.sNow.empty()) {
        std::time_t when = 0;
        if (!parse_any_stamp(args.sNow, when)) {
            print_error("--now wants YYYYMMDDTHHMMSSZ, not '" + args.sNow + "'");
            return EOutcome::Usage;
        }
        // tShift is the distance from the real clock to the time asked for, so it must be computed
        // while tStart still holds the real time. A clock at 5000 with --now meaning 8000 gives a
        // shift of 3000 and a start of 8000.
        settings.tShift = when - settings.tStart;
        settings.tStart = when;
    }
    settings.nWaitLock = args.nWaitLock;
    // Overwritten by prepare_tarvex when it fails; the value is then the exit outcome.
    EOutcome outcome = EOutcome::Ok;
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
    {
        // Limited to this block so that the display is gone before the summary is printed, yet
        // lives through backup_exchanges, whose callbacks use it by reference.
        CTerminalDisplay display;
        TBackupHooks hooks = display.follow_backup(chosen.size());
        // The order matters: add_hook wraps the callback that follow_backup has just set.
        add_hook(args, display, hooks);
        reports = backup_exchanges(settings, chosen, hooks);
    }
    std::cout << (args.fJson ? backup_summary_json(reports) : backup_summary_text(reports))
              << std::flush;
    // Tried whatever the backups came to, since the loop below may return early; monitoring then
    // sees a failed run as well.
    bool fMetrics = args.sMetricsFile.empty() || write_run_metrics(ctl, args, chosen, nCount);
    // A failure of this run outweighs an exchange left to another process.
    bool fSkipped = false;
    // A failure anywhere returns at once, even after skipped exchanges. Skips are only noted, and
    // one whose exchange is fresh elsewhere is not held against the run.
    for (const TExchangeReport& r : reports) {
        if (!r.whole() && !r.skipped())
            return EOutcome::BackupIncomplete;
        fSkipped = fSkipped || (r.skipped() && !r.fFreshElsewhere);
    }
    if (fSkipped)
        return EOutcome::StoreBusy;
    // The backups are whole; monitoring would miss them.
    return fMetrics ? EOutcome::Ok : EOutcome::MetricsUnwritten;
}

// Lists all runs of the exchange, or with a module only that module's changes. Bad arguments give
// Usage; a history or retirement list that cannot be read gives StoreUnreadable, and nothing goes
// to standard output in either case.
EOutcome run_history(const std::string& sStore, const std::string& sName,
                     const std::string& sModule, bool fJson)
{
    // -1 stands for no module asked for. It stays so when sModule is empty, because the parser is
    // then not called.
    int nModule = -1;
    std::string sError;
    if (!check_exchange_names({sName}, sError) ||
        (!sModule.empty() && !parse_module_number(sModule, nModule, sError))) {
        print_error(sError);
        return EOutcome::Usage;
    }
    std::vector<THistoryRun> runs;
    if (!load_history(sStore, sName, runs, sError)) {
        print_error(sError);
        return EOutcome::StoreUnreadable;
    }
    // Module number to the time it was retired. Read apart from the runs and added to both forms
    // of output.
    std::map<int, std::string> retired;
    if (!CStore(sStore).read_retired(sName, retired, sError)) {
        print_error(sError);
        return EOutcome::StoreUnreadable;
    }
    if (fJson) {
        std::cout << history_json(sName, runs, nModule, retired);
    } else {
        std::cout << (nModule < 0 ? history_text(runs) : module_history_text(runs, nModule));
        // With a module given only its own retirement is shown, otherwise all of them. Numbers
        // below 10 get a leading zero, so module 7 starts its line with "module 07 retired".
        for (const auto& r : retired)
            if (nModule < 0 || nModule == r.first)
                std::cout << "module " << (r.first < 10 ? "0" : "") << r.first << " retired "
                          << r.second << "\n";
    }
    std::cout << std::flush;
    return EOutcome::Ok;
}

// Maps each state to its exit outcome. Unknown leaves the switch and shares the last return, which
// also catches a value outside the enumeration, so a doubtful state never comes out as Ok.
EOutcome monitor_outcome(EMonitorState state)
{
    switch (state) {
    case EMonitorState::Ok:
        return EOutcome::Ok;
    case EMonitorState::Warning:
        return EOutcome::MonitorWarning;
    case EMonitorState::Critical:
        return EOutcome::MonitorCritical;
    case EMonitorState::Unknown:
        break;
    }
    return EOutcome::MonitorUnknown;
}

// Argument errors are printed here as a monitor line on standard output with MonitorUnknown, where
// the other commands use standard error and Usage: a monitoring system reads the line and the exit
// status. They stay plain lines even with --json.
EOutcome run_status(const std::string& sStore, const std::vector<std::string>& names,
                    const std::string& sMaxAge, const std::string& sNow, bool fJson,
                    const std::string& sInventory)
{
    long nMaxAge = 0;
    // The real time, unless --now below replaces it; the ages of the images are judged against
    // this value.
    std::time_t now = std::time(nullptr);
    // A monitoring plugin that cannot check says UNKNOWN, whatever the reason.
    if (!parse_duration(sMaxAge, nMaxAge)) {
        std::cout << monitor_line(EMonitorState::Unknown,
                                  "--max-age wants a duration such as 26h, 90m or 2d, not '" +
                                      sMaxAge + "'")
                  << std::endl;
        return EOutcome::MonitorUnknown;
    }
    if (!sNow.empty() && !parse_any_stamp(sNow, now)) {
        std::cout << monitor_line(EMonitorState::Unknown,
                                  "--now wants YYYYMMDDTHHMMSSZ or YYYY-MM-DDTHH:MM:SSZ, not '" +
                                      sNow + "'")
                  << std::endl;
        return EOutcome::MonitorUnknown;
    }
    std::string sError;
    if (!check_exchange_names(names, sError)) {
        std::cout << monitor_line(EMonitorState::Unknown, sError) << std::endl;
        return EOutcome::MonitorUnknown;
    }
    std::vector<std::string> inventory;
    std::vector<std::string> errors;
    if (!sInventory.empty() && !inventory_names(sInventory, inventory, errors)) {
        // The errors are joined into one text because the monitor line carries a single message:
        // errors a and b give "inventory refused: a; b".
        std::string text = "inventory refused: ";
        for (size_t i = 0; i < errors.size(); ++i)
            text += (i > 0 ? "; " : "") + errors[i];
        std::cout << monitor_line(EMonitorState::Unknown, text) << std::endl;
        return EOutcome::MonitorUnknown;
    }
    // A null pointer says that no inventory was given. An inventory that was given is passed even
    // if it holds no names, since then the store is to be compared with it.
    TStatusReport report =
        check_status(sStore, names, nMaxAge, now, sInventory.empty() ? nullptr : &inventory);
    std::cout << (fJson ? status_json(report) : status_text(report)) << std::flush;
    return monitor_outcome(report.state);
}

// Marks a module as retired and leaves its images alone. The exchange must exist, its lock must be
// taken, and the module must appear in some run before the mark is written.
EOutcome run_retire(const std::string& sStore, const std::string& sName, const std::string& sModule,
                    double nWaitLock)
{
    int nModule = -1;
    std::string sError;
    if (!check_exchange_names({sName}, sError) || !parse_module_number(sModule, nModule, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    CStore store(sStore);
    // A mistyped exchange name ends here, before any waiting for a lock.
    if (!store.has_exchange(sName)) {
        print_error("no backups of " + sName + " in " + sStore);
        return EOutcome::StoreUnreadable;
    }
    // Lives to the end of the function, so that looking at the runs and writing the mark happen
    // under one hold of the lock.
    CExchangeLock lock("retire");
    // Waits up to nWaitLock seconds; the function passed in lets an interrupt signal end the wait
    // early.
    ELockResult locked =
        lock.acquire(store, sName, nWaitLock, sError, [] { return interrupt_signal() != 0; });
    if (locked != ELockResult::Taken) {
        print_error(sName + ": nothing retired: " + sError);
        // Busy is kept apart from other failures: the first means trying again later may work, the
        // second that something on this machine has to be put right.
        return locked == ELockResult::Busy ? EOutcome::StoreBusy : EOutcome::LocalError;
    }
    // Loaded only once the lock is held, so a backup that finished during the wait is taken into
    // account.
    CStoredImages stored(store, sName, std::time(nullptr));
    // Null when the module has no good image. That does not prevent the retirement; it only
    // changes the closing message.
    const TStoredImage* newest = stored.newest_ok(nModule);
    // A module never stored can be retired too, if a run knows of it.
    bool fKnown = stored.model().modules.count(nModule) != 0;
    // Refusing an unknown module catches a mistyped number, which would otherwise leave a mark for
    // a module that no run mentions.
    if (!fKnown) {
        print_error("module " + std::to_string(nModule) + " of " + sName +
                    " is in no run of the store: nothing to retire");
        return EOutcome::StoreUnreadable;
    }
    if (!store.set_retired(sName, nModule, utc_stamp(std::time(nullptr)), sError)) {
        print_error(sError);
        return EOutcome::LocalError;
    }
    std::cout << sName << ": module " << nModule << " retired; "
              << (newest != nullptr ? "its newest image stays in run " + newest->sRun
                                    : std::string("it has no image in the store"))
              << std::endl;
    return EOutcome::Ok;
}

// Checks the stored images, records the findings with each exchange and prints them. The outcome
// comes from the report alone; a record that cannot be written is an error message and no more.
EOutcome run_verify(const std::string& sStore, const std::vector<std::string>& names, bool fAllRuns,
                    bool fJson)
{
    std::string sError;
    if (!check_exchange_names(names, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    CStore store(sStore);
    TVerifyReport report = verify_store(store, names, fAllRuns);
    // Each exchange checked keeps what was found, for its metrics; a store
    // that cannot be written (a read-only copy) is said, the result stands.
    std::string sWhen = utc_stamp(std::time(nullptr));
    // All exchanges of one verify get the same time. The inner sError is new for each of them, so
    // one exchange's reason cannot turn up in the message of the next.
    for (auto& checked : report.checked) {
        std::string sError;
        checked.second.sWhen = sWhen;
        if (!store.record_verified(checked.first, checked.second, sError))
            print_error("the result for " + checked.first + " is not recorded: " + sError);
    }
    std::cout << (fJson ? verify_json(report) : verify_text(report));
    std::cout << std::flush;
    // Not being able to read outweighs damage: a report with both gives StoreUnverifiable, as what
    // was not read may hold more. The damage that was found has been printed by then.
    if (!report.fReadable)
        return EOutcome::StoreUnverifiable;
    return report.damaged.empty() ? EOutcome::Ok : EOutcome::StoreDamaged;
}

// tarvexctl shards: which shard backs up each exchange, before a change of
// the inventory or of the number of shards. Reads the inventory's names
// only: no password file and no address is looked at.
EOutcome run_shards(const std::string& sInventory, int nCountArg, const std::string& sShard,
                    bool fJson)
{
    // 0 means no single shard was asked for, which cannot clash with a real shard as those count
    // from 1. nCountArg is likewise 0 when N was not given.
    int nIndex = 0;
    int nCount = nCountArg;
    if (!sShard.empty()) {
        if (!parse_shard(sShard, nIndex, nCount)) {
            print_error("--shard wants I/N (or I-N) with 1 <= I <= N, not '" + sShard + "'");
            return EOutcome::Usage;
        }
        // N and --shard may both be given if they agree: N of 4 with --shard 2/4 passes, with
        // --shard 2/8 it is refused. parse_shard has put its own count into nCount by now.
        if (nCountArg != 0 && nCountArg != nCount) {
            print_error("--shard " + sShard + " is not one of " + std::to_string(nCountArg) +
                        " shards");
            return EOutcome::Usage;
        }
    }
    // Reached with 0 only when neither N nor --shard was given. It has to stop here, since there
    // is no shard to work out without a count.
    if (nCount == 0) {
        print_error("shards wants the number of shards N, or --shard I/N");
        return EOutcome::Usage;
    }
    std::string text;
    std::string sError;
    if (!read_inventory_file(sInventory, text, sError)) {
        print_error(sError);
        return EOutcome::InventoryInvalid;
    }
    std::vector<TInventoryEntry> all;
    std::vector<std::string> errors;
    if (!parse_inventory(text, sInventory, all, errors)) {
        for (const std::string& e : errors)
            print_error(e);
        print_error("inventory refused");
        return EOutcome::InventoryInvalid;
    }
    // 8 is the length of the heading EXCHANGE. Starting from it keeps the column at least as wide
    // as the heading and keeps the unsigned nWidth - 8 below from wrapping round.
    size_t nWidth = 8;
    for (const TInventoryEntry& e : all)
        nWidth = std::max(nWidth, e.sName.size());
    nlohmann::json list = nlohmann::json::array();
    // Two spaces part the columns. With a longest name of 11 characters the heading gets 11 - 8 +
    // 2 = 5 spaces and a name of 6 gets 7, so the second column starts after 13 characters in
    // both.
    std::string table = "EXCHANGE" + std::string(nWidth - 8 + 2, ' ') + "SHARD\n";
    for (const TInventoryEntry& e : all) {
        int nShard = shard_of(e.sName, nCount);
        // Leaves out the other shards when one was asked for. The column width was taken from all
        // names, so it is the same for every shard's table.
        if (nIndex != 0 && nShard != nIndex)
            continue;
        // Table and JSON are filled in the same pass, so both list the same exchanges in the order
        // of the inventory.
        list.push_back({{"name", e.sName}, {"shard", nShard}});
        table += e.sName + std::string(nWidth - e.sName.size() + 2, ' ') + std::to_string(nShard) +
                 "/" + std::to_string(nCount) + "\n";
    }
    if (fJson)
        std::cout << nlohmann::json({{"shards", nCount}, {"exchanges", list}}).dump(2) << "\n";
    else
        std::cout << table;
    std::cout << std::flush;
    // Tested after the flush, when a failed write has become known: a listing cut short by a full
    // disk gives LocalError rather than Ok.
    return std::cout ? EOutcome::Ok : EOutcome::LocalError;
}

} // namespace

// Declares the subcommands and returns before anything is parsed. The callbacks hold ctl by
// reference, so it must outlive the parsing; CLI11 runs the callback of the subcommand that was
// given.
void add_backup_commands(CLI::App& app, TCtlOptions& ctl)
{
    // The options bind to fields of this object and the callback holds a share of it, so it is
    // still there when parsing fills it in.
    auto args = std::make_shared<TBackupArgs>();
    CLI::App* backup = app.add_subcommand(
        "backup", "read every module of every exchange of an inventory into a versioned store");
    backup
        ->add_option("--inventory", args->sInventory,
                     "the exchanges: one a line, 'NAME ADDRESS[:PORT] [password-file=FILE] "
                     "[modules=1-17,63] [timeout=SECONDS]', # comments")
        ->required();
    backup
        ->add_option("--store", args->sStore,
                     "the store: DIR/NAME/RUN/module-NN.bin and manifest.json, DIR/NAME/latest")
        ->required();
    backup->add_option("NAME", args->names, "back up only these exchanges of the inventory");
    backup->add_option("-j,--jobs", args->nJobs, "exchanges backed up at once (default 4)")
        ->check(CLI::Range(1, 256));
    backup
        ->add_option("--retries", args->nRetries,
                     "further reads of a module that failed, 2 s apart and doubling (default 2)")
        ->check(CLI::Range(0, 10));
    // The keep options bind straight to the policy. Their ranges start at 1, so 0 cannot be given
    // on the command line; leaving an option out keeps the policy's default.
    backup
        ->add_option("--keep", args->keep.nLast,
                     "keep the newest N runs of each exchange; never removed: latest, the run "
                     "holding the newest image of any module, and the run that first stored "
                     "each version of a module (default: keep all)")
        ->check(CLI::Range(1, 100000));
    // Taken as text because it carries a unit; run_backup parses it and reports a bad one.
    backup->add_option("--keep-changes", args->sKeepChanges,
                       "with --keep*: let the run that first stored a version of a module go "
                       "once that version has been superseded for longer than DURATION (such "
                       "as 400d; default: versions are kept for ever)");
    backup
        ->add_option("--keep-daily", args->keep.nDaily,
                     "keep the newest run of each of the last D days with runs (UTC)")
        ->check(CLI::Range(1, 100000));
    backup
        ->add_option("--keep-weekly", args->keep.nWeekly,
                     "keep the newest run of each of the last W ISO weeks with runs")
        ->check(CLI::Range(1, 100000));
    backup
        ->add_option("--keep-monthly", args->keep.nMonthly,
                     "keep the newest run of each of the last M months with runs (UTC)")
        ->check(CLI::Range(1, 100000));
    // For tests and drills: runs named and dated as at another time.
    backup->add_option("--now", args->sNow, "")->group("");
    backup->add_flag("--changed-only", args->fChangedOnly,
                     "do not read a module whose type, version and configuration time equal the "
                     "previous run's: link its previous image (a weekly full run omits this)");
    backup->add_option("--shard", args->sShard,
                       "I/N (or I-N): only the exchanges of shard I of N, as tarvexctl shards "
                       "prints them; each exchange's shard depends on its name and N alone");
    // Finite_Number refuses NaN, which a range comparison alone would let by because it is neither
    // too small nor too large.
    backup
        ->add_option("--wait-lock", args->nWaitLock,
                     "seconds to wait for an exchange that another process holds, each "
                     "exchange apart (default 0: skip it at once, naming the holder's command, "
                     "pid and host; exit status 10)")
        ->check(Finite_Number)
        ->check(CLI::Range(0.0, 86400.0));
    backup->add_flag("--json", args->fJson, "print the run's summary as JSON");
    backup->add_option("--metrics-file", args->sMetricsFile,
                       "after the run, write the Prometheus metrics of its exchanges (of the "
                       "shard, or those named) to FILE, replacing it by rename (for "
                       "node_exporter's textfile collector: FILE ending in .prom)");
    // Kept in a variable for the two options below, which are refused unless --hook is given too.
    CLI::Option* hook = backup->add_option(
        "--hook", args->sHook,
        "after each exchange that changed or failed, run PROGRAM (no shell; PATH "
        "searched) with the exchange's JSON on standard input and TARVEX_EXCHANGE, "
        "TARVEX_RUN, TARVEX_EVENT, TARVEX_STORE in its environment");
    // One value for each use of the option, so words after it remain exchange names: "--hook-arg x
    // --hook-arg y north" gives the hook x and y and selects north.
    backup
        ->add_option("--hook-arg", args->hookArgs,
                     "an argument of the hook's program, one per option, in order")
        ->allow_extra_args(false)
        ->needs(hook);
    backup
        ->add_option("--hook-timeout", args->nHookTimeout,
                     "seconds a hook may run before its process group is told to end (SIGTERM), "
                     "killed 5 s later (default 60)")
        ->check(Finite_Number)
        ->check(CLI::Range(0.1, 3600.0))
        ->needs(hook);
    backup->callback([&ctl, args] { ctl.outcome = run_backup(ctl, *args); });

    auto store = std::make_shared<std::string>();
    auto name = std::make_shared<std::string>();
    auto module = std::make_shared<std::string>();
    auto fJson = std::make_shared<bool>(false);
    CLI::App* history = app.add_subcommand(
        "history", "the backup runs of an exchange, or the runs in which a module changed");
    history->add_option("--store", *store, "the store of tarvexctl backup")->required();
    history->add_option("NAME", *name, "the exchange")->required();
    // Not required: left out, the string stays empty and run_history shows whole runs.
    history->add_option("MODULE", *module, "a module number: the runs in which it changed");
    history->add_flag("--json", *fJson, "print JSON");
    history->callback([&ctl, store, name, module, fJson] {
        ctl.outcome = run_history(*store, *name, *module, *fJson);
    });

    auto shardInventory = std::make_shared<std::string>();
    // The 0 tells run_shards that N was not given. The range check applies to a value from the
    // command line, so the default below its lower bound is accepted.
    auto shardCount = std::make_shared<int>(0);
    auto shardOne = std::make_shared<std::string>();
    auto fShardsJson = std::make_shared<bool>(false);
    CLI::App* shards = app.add_subcommand(
        "shards", "which of N shards backs up each exchange of an inventory (backup --shard I/N)");
    shards
        ->add_option("--inventory", *shardInventory,
                     "the inventory of tarvexctl backup; only its names are read")
        ->required();
    shards->add_option("N", *shardCount, "the number of shards")->check(CLI::Range(1, 100000));
    shards->add_option("--shard", *shardOne, "I/N (or I-N): only the exchanges of shard I of N");
    shards->add_flag("--json", *fShardsJson, "print JSON");
    shards->callback([&ctl, shardInventory, shardCount, shardOne, fShardsJson] {
        ctl.outcome = run_shards(*shardInventory, *shardCount, *shardOne, *fShardsJson);
    });

    auto statusStore = std::make_shared<std::string>();
    auto names = std::make_shared<std::vector<std::string>>();
    // 26h leaves a daily backup two hours of slack before its images count as too old.
    auto maxAge = std::make_shared<std::string>("26h");
    auto now = std::make_shared<std::string>();
    auto fStatusJson = std::make_shared<bool>(false);
    CLI::App* status = app.add_subcommand(
        "status", "is every exchange's backup fresh and whole? (a monitoring plugin: 0 OK, "
                  "1 WARNING, 2 CRITICAL, 3 UNKNOWN)");
    status->add_option("--store", *statusStore, "the store of tarvexctl backup")->required();
    status->add_option("NAME", *names, "the exchanges to judge (default: all in the store)");
    status->add_option("--max-age", *maxAge,
                       "a module whose newest good image is older than this is CRITICAL "
                       "(default 26h; s, m, h, d)");
    status->add_option("--now", *now,
                       "judge as at this UTC time, YYYYMMDDTHHMMSSZ or YYYY-MM-DDTHH:MM:SSZ");
    status->add_flag("--json", *fStatusJson, "print JSON");
    // Left empty it means no inventory, and run_status then judges by the store and the names
    // alone.
    auto statusInventory = std::make_shared<std::string>();
    status->add_option("--inventory", *statusInventory,
                       "the inventory: its exchanges never backed up are CRITICAL, those it no "
                       "longer names are listed as such");
    status->callback([&ctl, statusStore, names, maxAge, now, fStatusJson, statusInventory] {
        ctl.outcome =
            run_status(*statusStore, *names, *maxAge, *now, *fStatusJson, *statusInventory);
    });

    auto retireStore = std::make_shared<std::string>();
    auto retireName = std::make_shared<std::string>();
    auto retireModule = std::make_shared<std::string>();
    // With 0 a busy exchange is not waited for, and retire ends with StoreBusy.
    auto retireWait = std::make_shared<double>(0);
    CLI::App* retire = app.add_subcommand(
        "retire", "a module removed from an exchange for good: backup no longer counts it as "
                  "failed (its images stay; should it answer again it is backed up again)");
    retire->add_option("--store", *retireStore, "the store of tarvexctl backup")->required();
    retire->add_option("NAME", *retireName, "the exchange")->required();
    retire->add_option("MODULE", *retireModule, "the module number")->required();
    retire
        ->add_option("--wait-lock", *retireWait,
                     "seconds to wait for a backup of the same exchange (default 0)")
        ->check(Finite_Number)
        ->check(CLI::Range(0.0, 86400.0));
    retire->callback([&ctl, retireStore, retireName, retireModule, retireWait] {
        ctl.outcome = run_retire(*retireStore, *retireName, *retireModule, *retireWait);
    });

    auto verifyStore = std::make_shared<std::string>();
    // Stays empty when no NAME is given, which stands for all exchanges in the store.
    auto verifyNames = std::make_shared<std::vector<std::string>>();
    auto fAllRuns = std::make_shared<bool>(false);
    auto fVerifyJson = std::make_shared<bool>(false);
    CLI::App* verify = app.add_subcommand(
        "verify", "are the stored images whole? (sizes, SHA-256, control sums against the "
                  "manifests; 0 whole, 2 CRITICAL naming each damaged file, 3 UNKNOWN)");
    verify->add_option("--store", *verifyStore, "the store of tarvexctl backup")->required();
    verify->add_option("NAME", *verifyNames, "the exchanges to check (default: all in the store)");
    verify->add_flag("--all-runs", *fAllRuns,
                     "check every run (default: the runs holding the newest image of a module, "
                     "and latest)");
    verify->add_flag("--json", *fVerifyJson, "print JSON");
    // The shared pointers are copied into the callback and read only when it runs, so it sees the
    // parsed values and not the defaults of this moment.
    verify->callback([&ctl, verifyStore, verifyNames, fAllRuns, fVerifyJson] {
        ctl.outcome = run_verify(*verifyStore, *verifyNames, *fAllRuns, *fVerifyJson);
    });
}
