#include "exchange/jobs.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tarvex_contract.h"
#include "base/text.h"

namespace {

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
TRunSpec job_spec(const TExchangeAccess& access, const std::vector<std::string>& operation)
{
    TRunSpec job;
    job.sProgram = access.tarvex.sProgram;
    job.args = {"-kelmoip", access.target.sAddress, "-kelmoport",
                std::to_string(access.target.nPort)};
    job.args.insert(job.args.end(), operation.begin(), operation.end());
    job.fPassword = access.tarvex.fPassword;
    job.sPassword = access.tarvex.sPassword;
    job.nIdleTimeout = access.nTimeout;
    return job;
}

EOutcome run_transfer(const TExchangeAccess& access, const char* sOperation, int nModule,
                      const std::string& file, const TProgressHook& onProgress, std::string& sError)
{
    TRunSpec job = job_spec(access, {"-nummod", std::to_string(nModule), sOperation, file});
    job.fProgress = true;
    TRunHooks hooks;
    hooks.onProgress = [&](const std::string& line) {
        TProgress progress;
        if (onProgress && parse_progress_line(line, progress))
            onProgress(progress);
    };
    TRunResult run;
    if (!run_tarvex(job, hooks, run)) {
        sError = run.sError;
        return EOutcome::LocalError;
    }
    return classify_run(run, access, false, sError);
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
                      std::string& sError)
{
    const std::string where = access.target.text();
    bool fBinary = has_line(run, Line_BinaryMode);
    std::string said = tarvex_messages(run);
    std::string because = said.empty() ? std::string() : " (tarvex: " + said + ")";
    // tarvex waits for its watchdog after a failed check: however the run
    // then ended, the image was the fault.
    bool fEnded = !run.fTimedOut && !run.fSignaled && run.nStatus == 0;
    if (!fEnded && has_line(run, Line_ControlSumError)) {
        sError = "the image read failed its check" + because;
        return EOutcome::ImageInvalid;
    }
    if (run.fTimedOut) {
        if (!fBinary) {
            sError =
                "no connection to " + where + " within " + seconds_text(access.nTimeout) + because;
            return EOutcome::Unreachable;
        }
        if (fListing) {
            sError = "the listing of " + where + " did not end" + because;
            return EOutcome::Unreachable;
        }
        sError = "the transfer with " + where + " stalled for " + seconds_text(access.nTimeout) +
                 because;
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
    TRunSpec job = job_spec(access, {"-l"});
    job.sActivityPrefix = Listing_Prefix;
    job.nAfterActivity = Listing_QuietSeconds + 5;
    TRunResult run;
    if (!run_tarvex(job, TRunHooks(), run)) {
        sError = run.sError;
        return EOutcome::LocalError;
    }
    std::map<int, TModuleEntry> byNumber;
    for (const std::string& line : run.lines) {
        TModuleEntry entry;
        if (parse_listing_line(line, entry))
            byNumber[entry.nModule] = entry;
    }
    // A listing ends only by tarvex's quiet period: a listing cut off by
    // the time limit after some replies came is still refused, since more
    // were on their way.
    EOutcome outcome = classify_run(run, access, true, sError);
    if (run.fTimedOut && has_line(run, Line_BinaryMode) && byNumber.empty())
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
