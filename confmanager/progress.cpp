#include "progress.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/tarvex_contract.h"

namespace {

const long nIntervalNs = 100 * 1000 * 1000;

int nProgressFd = -1;
bool fMeter = false;
// Set while a meter line stands on the terminal; cleared from signal
// handlers too, hence sig_atomic_t.
volatile sig_atomic_t fMeterShown = 0;
bool fReported = false;
timespec lastReport;
timespec meterStart;
DWORD nMeterStartOffset = 0;

long long elapsed_ns(const timespec& from, const timespec& to)
{
    return (to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

// One write; a full pipe or a gone reader loses the line, never the transfer.
void write_once(int fd, const char* text, int len)
{
    if (len <= 0)
        return;
    ssize_t n;
    do
        n = write(fd, text, static_cast<size_t>(len));
    while (n < 0 && errno == EINTR);
}

void report_line(bool fWrite, DWORD offset, DWORD size)
{
    char line[64];
    int len = std::snprintf(line, sizeof line, Progress_Format,
                            fWrite ? Progress_Write : Progress_Read, offset, size);
    write_once(nProgressFd, line, len);
}

void show_meter(bool fWrite, DWORD offset, DWORD size, const timespec& now)
{
    if (!fMeterShown) {
        meterStart = now;
        nMeterStartOffset = offset;
    }
    double seconds = elapsed_ns(meterStart, now) / 1e9;
    double rate = seconds > 0.05 ? (offset - nMeterStartOffset) / seconds / 1024 : 0;
    const char* op = fWrite ? "write" : "read";
    char line[128];
    int len;
    if (size > 0)
        len = std::snprintf(line, sizeof line, "\r%s %u/%u bytes %3u%% %.1f KiB/s\033[K", op,
                            offset, size, static_cast<unsigned>(100.0 * offset / size), rate);
    else
        len = std::snprintf(line, sizeof line, "\r%s %u bytes %.1f KiB/s\033[K", op, offset, rate);
    fMeterShown = 1;
    write_once(2, line, len);
}

void report(bool fWrite, DWORD offset, DWORD size, bool fForce)
{
    if (nProgressFd < 0 && !fMeter)
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!fForce && fReported && elapsed_ns(lastReport, now) < nIntervalNs)
        return;
    fReported = true;
    lastReport = now;
    if (nProgressFd >= 0)
        report_line(fWrite, offset, size);
    else
        show_meter(fWrite, offset, size, now);
}

} // namespace

int progress_init()
{
    const char* value = std::getenv(Env_ProgressFd);
    if (value != nullptr) {
        char* end = nullptr;
        errno = 0;
        long fd = std::strtol(value, &end, 10);
        // Never standard input or output; an unusable value is ignored.
        if (*value != '\0' && *end == '\0' && errno == 0 && fd >= 2 && fd < 1 << 20 &&
            fcntl(static_cast<int>(fd), F_GETFD) != -1) {
            nProgressFd = static_cast<int>(fd);
            fcntl(nProgressFd, F_SETFD, FD_CLOEXEC);
            // A reader that stops reading must not stall the transfer.
            struct stat st;
            if (fstat(nProgressFd, &st) == 0 && S_ISFIFO(st.st_mode)) {
                int flags = fcntl(nProgressFd, F_GETFL);
                if (flags != -1)
                    fcntl(nProgressFd, F_SETFL, flags | O_NONBLOCK);
            }
            return nProgressFd;
        }
        return -1;
    }
    fMeter = isatty(2) == 1;
    if (fMeter)
        std::atexit(progress_clear_meter);
    return -1;
}

void progress_update(bool fWrite, DWORD offset, DWORD size) { report(fWrite, offset, size, false); }

void progress_done(bool fWrite, DWORD offset, DWORD size)
{
    report(fWrite, offset, size, true);
    progress_clear_meter();
    fReported = false;
}

void progress_clear_meter()
{
    if (!fMeterShown)
        return;
    fMeterShown = 0;
    static const char sClear[] = "\r\033[K";
    ssize_t n = write(2, sClear, sizeof sClear - 1);
    (void)n;
}
