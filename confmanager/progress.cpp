#include "progress.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "base/tarvex_contract.h"

std::atomic<bool> fReaderGoneSeen(false);
bool fProgressDue = false;

namespace {

const long nIntervalNs = 100 * 1000 * 1000;

int nProgressFd = -1;
// Once every reader of the progress descriptor has gone, for good.
bool fReaderGone = false;
bool fMeter = false;
pthread_t mainThread;
// Set while a meter line stands on the terminal; cleared from signal
// handlers too, hence sig_atomic_t.
volatile sig_atomic_t fMeterShown = 0;
bool fReported = false;
// A tick has come since the last report (progress_tick).
bool fTickSince = false;
timespec lastReport;
timespec meterStart;
DWORD nMeterStartOffset = 0;

// Keeps fProgressDue in step with the state it sums up.
void refresh_due() { fProgressDue = (nProgressFd >= 0 || fMeter) && (!fReported || fTickSince); }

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

bool reader_gone(short revents) { return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

// One line to the progress descriptor, never waiting for its reader. The
// descriptor's open file may be shared with the program that runs tarvex, so
// its flags stay as they are (no O_NONBLOCK): the line is written only when
// poll says there is room, and a pipe then takes a line (far below PIPE_BUF)
// whole at once. Should another writer of the same pipe fill it in between,
// the write waits until the 100 ms tick interrupts it, and the line is lost.
// A reader that has gone ends the reports; SIGPIPE is kept from the write,
// so nothing reaches standard output.
void report_text(const char* line, int len)
{
    if (fReaderGone || len <= 0)
        return;
    pollfd pfd = {nProgressFd, POLLOUT, 0};
    if (poll(&pfd, 1, 0) < 0)
        return;
    if (reader_gone(pfd.revents)) {
        fReaderGone = true;
        return;
    }
    if ((pfd.revents & POLLOUT) == 0)
        return;
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t n = write(nProgressFd, line, static_cast<size_t>(len));
    if (n < 0 && errno == EPIPE) {
        fReaderGone = true;
        // Take the SIGPIPE this write raised, unless one was held off
        // already before (then it is not ours to take).
        sigset_t pending;
        if (!sigismember(&previous, SIGPIPE) && sigpending(&pending) == 0 &&
            sigismember(&pending, SIGPIPE)) {
            timespec none = {0, 0};
            sigtimedwait(&pipeOnly, nullptr, &none);
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void report_line(bool fWrite, DWORD offset, DWORD size)
{
    char line[64];
    int len = std::snprintf(line, sizeof line, Progress_Format,
                            fWrite ? Progress_Write : Progress_Read, offset, size);
    report_text(line, len);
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
    // Within a tick of the last report nothing is looked at: no clock read
    // per block.
    if (!fForce && fReported && !fTickSince)
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!fForce && fReported && elapsed_ns(lastReport, now) < nIntervalNs) {
        fTickSince = false; // a tick came early: wait for the next
        refresh_due();
        return;
    }
    fTickSince = false;
    fReported = true;
    refresh_due();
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
            refresh_due();
            return nProgressFd;
        }
        return -1;
    }
    fMeter = isatty(2) == 1;
    refresh_due();
    if (fMeter)
        std::atexit(progress_clear_meter);
    return -1;
}

int progress_watch_fd() { return nProgressFd; }

namespace {

// The watching thread: waits for the reader to go, then says so and
// interrupts the main thread's wait (SIGURG, ignored unless handled).
void* watch_reader(void*)
{
    pollfd pfd = {nProgressFd, 0, 0};
    for (;;) {
        int n = poll(&pfd, 1, -1);
        if (n > 0 && reader_gone(pfd.revents))
            break;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return nullptr;
    }
    fReaderGoneSeen = true;
    pthread_kill(mainThread, SIGURG);
    return nullptr;
}

} // namespace

bool progress_watch_start()
{
    if (nProgressFd < 0)
        return true;
    mainThread = pthread_self();
    // Every signal stays with the main thread.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t thread;
    int nError = pthread_create(&thread, nullptr, watch_reader, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (nError != 0)
        return false;
    pthread_detach(thread);
    return true;
}

void progress_tick()
{
    fTickSince = true;
    refresh_due();
}

bool progress_reader_gone()
{
    if (nProgressFd < 0 || fReaderGone)
        return fReaderGone;
    pollfd pfd = {nProgressFd, 0, 0};
    if (poll(&pfd, 1, 0) > 0 && reader_gone(pfd.revents))
        fReaderGone = true;
    return fReaderGone;
}

void progress_update(bool fWrite, DWORD offset, DWORD size)
{
    // The common case, a block within a tick of the last report, in a few
    // instructions.
    if (!fProgressDue)
        return;
    report(fWrite, offset, size, false);
}

void progress_done(bool fWrite, DWORD offset, DWORD size)
{
    report(fWrite, offset, size, true);
    progress_clear_meter();
    fReported = false;
    refresh_due();
}

void progress_listing(unsigned nModule, BYTE nType, WORD nVersion)
{
    if (nProgressFd < 0)
        return;
    char line[64];
    int len = std::snprintf(line, sizeof line, Progress_ListFormat, Progress_List, nModule,
                            static_cast<unsigned>(nType), static_cast<unsigned>(nVersion));
    report_text(line, len);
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
