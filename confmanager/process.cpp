#include "process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "client.h"
#include "output.h"
#include "parse_tarvex.h"

// Constructed in this order and destroyed in the reverse one.
CVKDClient vkd(0);
CParser Parser;

volatile sig_atomic_t timerA, timerB, timerC, timerD;
volatile sig_atomic_t runTimerA, runTimerB, runTimerC, runTimerD;
volatile sig_atomic_t runTick = 0;
volatile sig_atomic_t fRecur;
itimerval real_timer;
int nTimeDivisor = 1;

void (*pfnExitProcess)(int status) = std::exit;
void (*pfnExitFromSignal)(int status) = _exit;

namespace {

// The temporary file of a save in progress; the name is complete whenever
// the flag is set.
char sTempName[PATH_MAX];
volatile sig_atomic_t fTempName = 0;

void write_text(const char* text)
{
    size_t len = 0;
    while (text[len] != '\0')
        ++len;
    write_out(text, len);
}

void count_down(volatile sig_atomic_t& timer, volatile sig_atomic_t& expired)
{
    if (timer > 0) {
        timer = timer - 1;
        if (timer == 0)
            expired = 1;
    }
}

} // namespace

void start_tick()
{
    real_timer.it_value.tv_sec = 0;
    real_timer.it_value.tv_usec = Tick_Microseconds / nTimeDivisor;
    setitimer(ITIMER_REAL, &real_timer, nullptr);
}

void sig_SIGALRM_hndlr(int)
{
    int savedErrno = errno;
    count_down(timerA, runTimerA);
    count_down(timerB, runTimerB);
    count_down(timerC, runTimerC);
    count_down(timerD, runTimerD);
    runTick = 1;
    start_tick();
    errno = savedErrno;
}

namespace {

void terminate(int signo, const char* why)
{
    // Also called from the main flow: keep every signal out from here on,
    // so the message is printed once and nothing interrupts the end. A
    // standard output whose reader has gone fails its writes quietly then.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    if (!fRecur) {
        fRecur = 1;
        if (fTempName) {
            unlink(sTempName);
            fTempName = 0;
        }
        if (why != nullptr)
            write_text(why);
        write_text("Terminating process...\n");
        close(Kelmo_fd);
    }
    pfnExitFromSignal(signo);
    // Reached only when a test has replaced the exit.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

void sig_SIGTERM_hndlr(int signo) { terminate(signo, nullptr); }

void sig_wake_hndlr(int) {}

void end_reader_gone() { terminate(SIGPIPE, "Progress reader gone!\n"); }

sigset_t hold_termination()
{
    sigset_t held;
    sigset_t previous;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, &previous);
    return previous;
}

void release_termination(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

bool note_temp_file(const char* name)
{
    size_t len = std::strlen(name);
    if (len >= sizeof sTempName)
        return false;
    fTempName = 0;
    std::memcpy(sTempName, name, len + 1);
    fTempName = 1;
    return true;
}

void forget_temp_file() { fTempName = 0; }

void sig_SIGPIPE_hndlr(int)
{
    // When standard output itself is the broken pipe, the line would raise
    // SIGPIPE again the moment this handler returns, for ever: once the
    // line cannot be written, it is not tried again.
    static volatile sig_atomic_t fOutputBroken = 0;
    int savedErrno = errno;
    if (!fOutputBroken && !write_out("Signal SIGPIPE received!\n", 25))
        fOutputBroken = 1;
    errno = savedErrno;
}

void timer_a() { print_line("Timer A is ok"); }

void timer_b() { print_line("Timer B is ok"); }

void timer_c() { print_line("Timer C expired"); }
