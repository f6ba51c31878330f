// tarvexctl mirror: pulls the runs a tarvexctl serve holds and this store
// lacks; append only.
#include <csignal>
#include <iostream>

#include "cli/commands.h"
#include "exchange/password.h"
#include "exchange/runner.h"
#include "fleet/inventory.h"
#include "fleet/mirror.h"
#include "fleet/mirror_source.h"
#include "store/metrics.h"

namespace {

// The systemd credential read when --credentials is not given.
const char sCredentialName[] = "tarvex-mirror";

// What the command line gave, with the defaults for options left out. The parser writes into it
// and run_mirror only reads it.
struct TMirrorArgs {
    std::string sFrom;
    std::string sStore;
    std::vector<std::string> names;
    std::string sCaFile;
    std::string sCredentials;
    bool fNoCredentials = false;
    bool fJson = false;
    bool fVerbose = false;
    TKeepArgs keep;
    double nWaitLock = 0;
    // Set by --request-timeout; the program-wide --timeout is a separate value that run_mirror
    // does not use.
    double nTimeout = 300;
    std::string sMetricsFile;
};

// What a person reads of the report, on standard output; `fVerbose` names
// each old run removed.
void print_report(const TMirrorReport& report, bool fVerbose)
{
    // Totals for the closing line, gathered while the lines of each exchange are printed.
    unsigned nRuns = 0;
    size_t nPruned = 0;
    for (const TMirrorExchange& x : report.exchanges) {
        nRuns += static_cast<unsigned>(x.added.size());
        nPruned += x.pruned.size();
        // An exchange without new runs gets no such line but still counts in the summary: three
        // exchanges, one of them with two new runs, end as "mirrored 3 exchanges, 2 new runs".
        if (!x.added.empty())
            std::cout << x.sName << ": " << x.added.size() << " run"
                      << (x.added.size() == 1 ? "" : "s") << " added, newest " << x.sMirrorNewest
                      << " (" << x.nFetched << " images fetched, " << x.nLinked << " linked, "
                      << x.nBytes << " bytes)\n";
        for (const std::string& sRecord : x.records)
            std::cout << x.sName << ": the record of modules " << sRecord
                      << " is now the source's\n";
        if (!x.sRetentionStopped.empty())
            std::cout << x.sName << ": retention stopped: " << x.sRetentionStopped << "\n";
        for (const std::string& d : x.retentionDamaged)
            std::cout << x.sName << ": stored image damaged, kept the next good one: " << d << "\n";
        if (fVerbose)
            for (const std::string& sRun : x.pruned)
                std::cout << x.sName << ": removed old run " << sRun << "\n";
    }
    std::cout << "mirrored " << report.exchanges.size() << " exchange"
              << (report.exchanges.size() == 1 ? "" : "s") << ", " << nRuns << " new run"
              << (nRuns == 1 ? "" : "s");
    // Left out when nothing was removed. Three removals without -v add "; 3 old runs removed (-v
    // names them)".
    if (nPruned > 0)
        std::cout << "; " << nPruned << " old run" << (nPruned == 1 ? "" : "s") << " removed"
                  << (fVerbose ? "" : " (-v names them)");
    std::cout << "\n";
}

// Every failure on standard error, one line each.
void print_failures(const TMirrorReport& report)
{
    // These go to standard error so that the JSON of --json stays alone on standard output.
    for (const std::string& sName : report.unknown)
        print_error("the source lists no exchange " + sName);
    for (const TMirrorExchange& x : report.exchanges) {
        for (const auto& f : x.failed)
            print_error(x.sName + ": run " + f.first + " not mirrored: " + f.second);
        if (!x.sError.empty())
            print_error(x.sName + ": " + x.sError);
        if (!x.sRecordsError.empty())
            print_error(x.sName + ": records not mirrored: " + x.sRecordsError);
        if (!x.sRetentionError.empty())
            print_error(x.sName + ": " + x.sRetentionError);
    }
    if (report.fCutShort)
        print_error("the source failed: the exchanges after it were not tried");
}

// Runs one mirror and picks a single outcome. Refused arguments return Usage before mirror_store
// is called. Afterwards the checks go from the gravest result down: source, store, failed
// exchanges, busy exchanges, metrics file. Reordering them changes which exit status a mixed
// result gives.
EOutcome run_mirror(const TMirrorArgs& args)
{
    std::string sError;
    if (!check_exchange_names(args.names, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    TMirrorSettings settings;
    if (!keep_policy_of(args.keep, settings.keep))
        return EOutcome::Usage;
    TSourceSettings source;
    source.sUrl = args.sFrom;
    source.sCaFile = args.sCaFile;
    source.nRequestSeconds = args.nTimeout;
    bool fCredentials = !args.fNoCredentials;
    // With --no-credentials the reading is skipped altogether, and the user and password in
    // `source` stay as they were constructed.
    if (fCredentials && !read_user_password(args.sCredentials, sCredentialName, source.sUser,
                                            source.sPassword, sError)) {
        print_error(sError + " (or --no-credentials)");
        return EOutcome::Usage;
    }
    std::string sProblem = source_url_problem(args.sFrom, fCredentials);
    if (!sProblem.empty()) {
        print_error(sProblem);
        return EOutcome::Usage;
    }
    // A file-size limit (or a full quota) fails a write that is reported.
    std::signal(SIGXFSZ, SIG_IGN);
    // Built only now, when the URL, the certificate file, the time limit and the credentials in
    // `source` are all filled in.
    CHttpSource http(source);
    settings.sStore = args.sStore;
    settings.names = args.names;
    settings.nWaitLock = args.nWaitLock;
    // The callback lets mirror_store ask whether a signal has arrived. After an interrupt main
    // ends the process by that signal, so the outcome returned from here does not decide the
    // status.
    TMirrorReport report = mirror_store(settings, http, [] { return interrupt_signal() != 0; });
    // The metrics are written whatever came of it: a mirror that falls
    // behind is an alert.
    bool fMetrics = true;
    if (!args.sMetricsFile.empty()) {
        // The previous metrics are read while the old file is still there; write_metrics_file then
        // replaces it.
        std::string text = format_mirror_metrics(report, std::time(nullptr),
                                                 read_previous_metrics(args.sMetricsFile));
        std::string sMetricsError;
        // A failure is printed at once but only remembered for the outcome, so that it cannot hide
        // a worse result of the mirror itself.
        fMetrics = write_metrics_file(args.sMetricsFile, text, sMetricsError);
        if (!fMetrics)
            print_error(sMetricsError);
    }
    // Returns before any report is printed, so standard output stays empty here, with --json too,
    // as it does for a store error below.
    if (report.source != EFetch::Ok) {
        print_error("nothing mirrored: " + report.sSourceError);
        return EOutcome::Unreachable;
    }
    if (!report.sStoreError.empty()) {
        print_error(report.sStoreError);
        return EOutcome::LocalError;
    }
    if (args.fJson)
        std::cout << mirror_report_json(report);
    else
        print_report(report, args.fVerbose);
    // Flushed before the failures are printed, so that the report comes first where both streams
    // go to the same place.
    std::cout << std::flush;
    print_failures(report);
    bool fBusy = false;
    // An exchange asked for but not listed, or a source lost midway, is a failure whatever the
    // exchanges in the report say.
    if (!report.unknown.empty() || report.fCutShort)
        return EOutcome::BackupIncomplete;
    for (const TMirrorExchange& x : report.exchanges) {
        // A busy exchange was skipped, not failed, so it does not return here. One busy and one
        // failed exchange give BackupIncomplete (8), in whichever order they stand; a busy one
        // alone gives StoreBusy (10).
        if (!x.whole() && !x.fBusy)
            return EOutcome::BackupIncomplete;
        fBusy = fBusy || x.fBusy;
    }
    if (fBusy)
        return EOutcome::StoreBusy;
    // MetricsUnwritten (16) is reached only when everything else went well; with a busy exchange
    // the status is 10, and the metrics error shows only as its printed line.
    return fMetrics ? EOutcome::Ok : EOutcome::MetricsUnwritten;
}

} // namespace

void add_mirror_command(CLI::App& app, TCtlOptions& ctl)
{
    // Shared because the options refer to its fields and the callback reads them after this
    // function has returned; the callback's copy of the pointer keeps it alive.
    auto args = std::make_shared<TMirrorArgs>();
    CLI::App* mirror = app.add_subcommand(
        "mirror", "pull into a second store every run a tarvexctl serve holds and it lacks "
                  "(append only: no run here is changed, and none removed but by its own "
                  "--keep*), and the source's records of modules retired and restored");
    mirror
        ->add_option("--from", args->sFrom,
                     "the source: the root of a tarvexctl serve, https://HOST[:PORT] (http:// "
                     "only to a loopback address)")
        ->type_name("URL")
        ->required();
    mirror->add_option("--store", args->sStore, "the store that receives the runs")
        ->type_name("DIR")
        ->required();
    mirror->add_option("NAME", args->names, "mirror only these exchanges");
    mirror
        ->add_option("--cacert", args->sCaFile,
                     "trust the certificates of FILE (PEM) for the source, instead of the "
                     "system's; its host name is checked all the same")
        ->type_name("FILE");
    // The option is kept in a variable so that --no-credentials can exclude it: CLI11 refuses a
    // command line with both, and run_mirror never has to choose.
    CLI::Option* credentials =
        mirror
            ->add_option("--credentials", args->sCredentials,
                         "a private file whose first line is USER:PASSWORD for the source "
                         "(default: the systemd credential tarvex-mirror, "
                         "$CREDENTIALS_DIRECTORY/tarvex-mirror)")
            ->type_name("FILE");
    mirror
        ->add_flag("--no-credentials", args->fNoCredentials,
                   "send no user and password (a source on this host without users)")
        ->excludes(credentials);
    mirror
        ->add_option("--wait-lock", args->nWaitLock,
                     "seconds to wait for an exchange that another process holds, 0 to 86400 "
                     "(default 0: skip it; exit status 10)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(0.0, 86400.0));
    mirror
        ->add_option("--request-timeout", args->nTimeout,
                     "seconds a request to the source may take, 1 to 3600 (default 300)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(1.0, 3600.0));
    add_keep_options(*mirror, args->keep);
    mirror->add_flag("--json", args->fJson, "print what was mirrored as JSON");
    mirror->add_flag("-v,--verbose", args->fVerbose,
                     "name each old run removed, where the summary counts them");
    mirror
        ->add_option("--metrics-file", args->sMetricsFile,
                     "write the Prometheus metrics of the mirror (each exchange's newest run "
                     "here and at the source, the last successful mirror) to FILE, replacing "
                     "it by rename")
        ->type_name("FILE");
    // Runs during app.parse in main. `ctl` is held by reference and must outlive the parsing; main
    // reads the outcome from it afterwards.
    mirror->callback([&ctl, args] { ctl.outcome = run_mirror(*args); });
}
