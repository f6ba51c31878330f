#include "fleet/hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "exchange/runner.h"
#include "fleet/backup_summary.h"

namespace {

// A descriptor holding `text`, read from its start: the hook's standard
// input. A file rather than a pipe, so that a hook that never reads it
// blocks nothing. -1 with the reason when it cannot be made.
int input_of(const std::string& text, std::string& sError)
{
    int fd = memfd_create("tarvex-hook-input", MFD_CLOEXEC);
    // Above the standard descriptors, even when one of tarvexctl's is closed.
    if (fd >= 0 && fd < 3) {
        int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = lifted;
    }
    if (fd < 0 || !write_all(fd, text.data(), text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        sError = std::string("cannot make the hook's input: ") + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace

std::string hook_event(const TExchangeReport& report)
{
    // The process that holds a skipped exchange runs its hook.
    if (report.skipped())
        return "";
    bool fChanged = report.fPublished && report.manifest.count_changed() > 0;
    bool fFailed = !report.whole();
    if (fChanged && fFailed)
        return "changed,failed";
    return fChanged ? "changed" : fFailed ? "failed" : "";
}

std::string run_hook(const THookSettings& settings, const TExchangeReport& report,
                     const std::function<void(const std::string&)>& onLine)
{
    std::string sError;
    int input = input_of(
        backup_exchange_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n",
        sError);
    if (input < 0)
        return sError;
    TRunRequest job;
    job.sProgram = settings.sProgram;
    job.args = settings.args;
    job.fSearchPath = true;
    job.env = {"TARVEX_EXCHANGE=" + report.sName, "TARVEX_RUN=" + report.sRun,
               "TARVEX_EVENT=" + hook_event(report), "TARVEX_STORE=" + settings.sStore};
    job.nInputFd = input;
    job.fErrorToOutput = true;
    job.fProgressPipe = false;
    job.fOwnGroup = true;
    job.fKeepLines = false;
    job.nTimeout = settings.nTimeout;
    job.nTermGrace = settings.nGrace;
    TRunHooks hooks;
    hooks.onLine = onLine;
    TRunResult result;
    bool fStarted = run_tarvex(job, hooks, result);
    close(input);
    if (!fStarted)
        return result.sError;
    if (result.fInterrupted)
        return "interrupted, ended";
    if (result.fTimedOut)
        return "timed out after " + seconds_text(settings.nTimeout) + " s, ended";
    if (result.fSignaled)
        return std::string("killed by signal ") + std::to_string(result.nSignal) + " (" +
               strsignal(result.nSignal) + ")";
    // posix_spawnp reports a missing or unrunnable program as the child's
    // status 127 on some systems; the status is said as it is.
    if (result.nStatus != 0)
        return "exited with status " + std::to_string(result.nStatus);
    return "";
}
