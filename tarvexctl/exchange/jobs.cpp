#include "exchange/jobs.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tarvex_contract.h"
#include "base/text.h"
#include "exchange/probe.h"

namespace {

// How long the system is given to say why a connection cannot be made.
const double nRefusalProbeSeconds = 1;

// The lines after which tarvex would only try again: a failed connection
// attempt, and a lost connection.
const char* const sConnectFailures[] = {Line_ConnectFailedAtOnce, Line_ConnectFailed,
                                        Line_ConnectTimedOut};

bool is_connect_failure(const std::string& line)
{
    for (const char* failure : sConnectFailures)
        if (starts_with(line, failure))
            return true;
    return false;
}

bool has_line(const TRunResult& run, const char* text)
{
    for (const std::string& line : run.lines)
        if (line == text)
            return true;
    return false;
}

bool has_line_starting(const TRunResult& run, const char* prefix)
{
    for (const std::string& line : run.lines)
        if (starts_with(line, prefix))
            return true;
    return false;
}

// What tarvex said beyond its routine lines: its failure messages, joined.
std::string tarvex_messages(const TRunResult& run)
{
    std::string text;
    std::string previous;
    for (const std::string& line : run.lines) {
        if (line.empty() || line == previous)
            continue;
        if (is_routine_line(line))
            continue;
        text += (text.empty() ? "" : "; ") + line;
        previous = line;
    }
    return text;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// The job of tarvex that `access` asks for: the exchange, the password, the
// time limit, and the operation's own arguments.
TRunRequest job_request(const TExchangeAccess& access, const std::vector<std::string>& operation)
{
    TRunRequest job;
    job.sProgram = access.tarvex.sProgram;
    job.args = {"-kelmoip", access.target.sAddress, "-kelmoport",
                std::to_string(access.target.nPort)};
    job.args.insert(job.args.end(), operation.begin(), operation.end());
    job.fPassword = access.tarvex.fPassword;
    job.sPassword = access.tarvex.sPassword;
    job.nIdleTimeout = access.nTimeout;
    job.nTimeout = access.nAttemptLimit;
    job.endLines = {Line_Reconnecting};
    for (const char* failure : sConnectFailures)
        job.endLines.push_back(failure);
    return job;
}

// Runs the job and says what it came to; a run that ended on a failed
// connection attempt is followed by a connection of tarvexctl's own, for the
// system's reason.
EOutcome run_job(const TExchangeAccess& access, const TRunRequest& job, const TRunHooks& hooks,
                 bool fListing, TRunResult& run, std::string& sError)
{
    if (!run_tarvex(job, hooks, run)) {
        sError = run.sError;
        return EOutcome::LocalError;
    }
    std::string sRefusal;
    if (is_connect_failure(run.sEndLine))
        sRefusal =
            connection_refusal(access.target.sAddress, access.target.nPort, nRefusalProbeSeconds);
    return classify_run(run, access, fListing, sRefusal, sError);
}

// " after N of M bytes" as far as the last progress line tells.
std::string bytes_done(const TRunResult& run)
{
    TProgress progress;
    if (!parse_progress_line(run.sLastProgress, progress))
        return std::string();
    if (progress.nSize == 0)
        return " after " + std::to_string(progress.nOffset) + " bytes";
    return " after " + std::to_string(progress.nOffset) + " of " + std::to_string(progress.nSize) +
           " bytes";
}

EOutcome run_transfer(const TExchangeAccess& access, const char* sOperation, int nModule,
                      const std::string& file, const TProgressHook& onProgress, std::string& sError)
{
    TRunRequest job = job_request(access, {"-nummod", std::to_string(nModule), sOperation, file});
    TRunHooks hooks;
    hooks.onProgress = [&](const std::string& line) {
        TProgress progress;
        if (onProgress && parse_progress_line(line, progress))
            onProgress(progress);
    };
    TRunResult run;
    return run_job(access, job, hooks, false, run, sError);
}

} // namespace

std::string find_tarvex(const std::string& sOverride, std::string& sError)
{
    std::string path = sOverride;
    if (path.empty()) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            sError = std::string("cannot find this program's own directory: ") +
                     std::strerror(errno) + "; give --tarvex PATH";
            return std::string();
        }
        self[n] = '\0';
        std::string dir(self);
        dir.resize(dir.rfind('/') + 1);
        path = dir + "tarvex";
    }
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        sError = "tarvex " + path + ": " + std::strerror(errno);
        return std::string();
    }
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) < 0) {
        sError = "tarvex " + path + " is not an executable file";
        return std::string();
    }
    return path;
}

EOutcome classify_run(const TRunResult& run, const TExchangeAccess& access, bool fListing,
                      const std::string& sRefusal, std::string& sError)
{
    const std::string where = access.target.text();
    bool fBinary = has_line(run, Line_BinaryMode);
    bool fConnected = has_line_starting(run, Line_Connected);
    std::string said = tarvex_messages(run);
    std::string because = said.empty() ? std::string() : " (tarvex: " + said + ")";
    // tarvex waits for its watchdog after a failed check: however the run
    // then ended, the image was the fault.
    bool fEnded = !run.fTimedOut && !run.fSignaled && run.nStatus == 0;
    if (!fEnded && has_line(run, Line_ControlSumError)) {
        sError = "the image read failed its check" + because;
        return EOutcome::ImageInvalid;
    }
    if (run.fInterrupted) {
        sError = "interrupted";
        return EOutcome::TransferFailed;
    }
    if (is_connect_failure(run.sEndLine)) {
        sError = "no connection to " + where +
                 (sRefusal.empty() ? " (tarvex: " + run.sEndLine + ")" : ": " + sRefusal);
        return EOutcome::Unreachable;
    }
    if (!run.sEndLine.empty()) {
        // The connection was lost, and tarvex would connect again.
        if (!fBinary) {
            sError = "the connection to " + where + " closed before the exchange answered";
            return EOutcome::Unreachable;
        }
        if (fListing) {
            sError = "the connection to " + where + " was lost during the listing";
            return EOutcome::Unreachable;
        }
        std::string done = bytes_done(run);
        sError = "the connection to " + where + " was lost" +
                 (done.empty() ? std::string(" during the transfer") : done);
        return EOutcome::TransferFailed;
    }
    if (run.fTimedOut) {
        double limit = run.fIdle ? access.nTimeout : access.nAttemptLimit;
        if (!fBinary) {
            sError = (fConnected ? "connected to " + where + " but no reply within "
                                 : "no connection to " + where + " within ") +
                     seconds_text(limit) + because;
            return EOutcome::Unreachable;
        }
        if (fListing) {
            sError = "the listing of " + where + " did not end" +
                     (run.fIdle ? std::string() : " within " + seconds_text(limit)) + because;
            return EOutcome::Unreachable;
        }
        if (run.fIdle) {
            sError = "the transfer with " + where + " stalled for " + seconds_text(limit) + because;
        } else {
            std::string done = bytes_done(run);
            sError =
                "the transfer with " + where + " did not end within " + seconds_text(limit) +
                (done.empty() ? std::string() : " (" + done.substr(std::strlen(" after ")) + ")");
        }
        return EOutcome::TransferFailed;
    }
    if (run.fSignaled) {
        sError = "tarvex ended by signal " + std::to_string(run.nSignal) + because;
        return EOutcome::TransferFailed;
    }
    if (run.nStatus == 0)
        return EOutcome::Ok;
    if (has_line(run, Line_InvalidPassword)) {
        sError = where + " refused the password";
        return EOutcome::Unreachable;
    }
    if (!fBinary) {
        sError = "no connection to " + where + because;
        return EOutcome::Unreachable;
    }
    if (has_line_starting(run, Line_CannotStore)) {
        sError = "the image could not be stored" + because;
        return EOutcome::LocalError;
    }
    sError = "tarvex ended with status " + std::to_string(run.nStatus) + because;
    return EOutcome::TransferFailed;
}

EOutcome list_modules(const TExchangeAccess& access, std::vector<TModuleEntry>& modules,
                      std::string& sError)
{
    modules.clear();
    // The limit runs from the start and from every reply; after a reply it
    // leaves tarvex its quiet period, which ends a listing, and some more.
    TRunRequest job = job_request(access, {"-l"});
    job.sActivityPrefix = Listing_Prefix;
    job.nAfterActivity = Listing_QuietSeconds + 5;
    // The type codes and version words come on the progress descriptor.
    std::map<int, TListingCodes> codes;
    TRunHooks hooks;
    hooks.onProgress = [&codes](const std::string& line) {
        TListingCodes c;
        if (parse_listing_codes(line, c))
            codes[c.nModule] = c;
    };
    TRunResult run;
    std::string sRunError;
    EOutcome outcome = run_job(access, job, hooks, true, run, sRunError);
    if (!run.fStarted) {
        sError = sRunError;
        return outcome;
    }
    std::map<int, TModuleEntry> byNumber;
    for (const std::string& line : run.lines) {
        TModuleEntry entry;
        if (parse_listing_line(line, entry))
            byNumber[entry.nModule] = entry;
    }
    for (auto& item : byNumber) {
        auto c = codes.find(item.first);
        if (c != codes.end())
            take_listing_codes(item.second, c->second);
    }
    // A listing ends only by tarvex's quiet period: a listing cut off by
    // the time limit after some replies came is still refused, since more
    // were on their way.
    sError = sRunError;
    if (run.fTimedOut && run.fIdle && has_line(run, Line_BinaryMode) && byNumber.empty())
        sError = "no module of " + access.target.text() + " answered the listing within " +
                 seconds_text(access.nTimeout);
    if (outcome != EOutcome::Ok)
        return outcome;
    for (const auto& item : byNumber)
        modules.push_back(item.second);
    return EOutcome::Ok;
}

EOutcome read_module(const TExchangeAccess& access, int nModule, const std::string& file,
                     const TProgressHook& onProgress, std::string& sError)
{
    return run_transfer(access, "-r", nModule, file, onProgress, sError);
}

EOutcome write_module(const TExchangeAccess& access, int nModule, const std::string& file,
                      const TProgressHook& onProgress, std::string& sError)
{
    return run_transfer(access, "-w", nModule, file, onProgress, sError);
}
