// tarvex: start-up, the main loop and the reconnection of the server link.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "client.h"
#include "connection.h"
#include "handler.h"
#include "output.h"
#include "parse_tarvex.h"
#include "process.h"
#include "progress.h"

#include "base/monotonic_clock.h"
#include "base/tarvex_contract.h"

// The test build of the program runs its timers this many times faster.
#ifndef TARVEX_TIME_DIVISOR
#define TARVEX_TIME_DIVISOR 1
#endif

namespace {

// The one record through which every handler is installed; its mask and
// flags carry over from one installation to the next.
struct sigaction sact;

const int nConnectAttempts = 5;
const double nRetryPauseSeconds = 5;
// A server that drops every connection at once is not hammered: no attempt
// starts sooner than this after the previous connection was made.
const double nReconnectSpacingSeconds = 5;

// When the latest connection was made.
double nLastConnected = 0;

void install_handler(int signo, void (*handler)(int))
{
    sact.sa_handler = handler;
    sigaction(signo, &sact, nullptr);
}

// Makes a relative file name absolute against the working directory `cwd`.
void resolve_name(char*& name, const std::string& cwd)
{
    if (name == nullptr || name[0] == '/')
        return;
    char* resolved = strdup((cwd + "/" + name).c_str());
    if (resolved == nullptr)
        return;
    std::free(name);
    name = resolved;
}

// Detaches as a daemon, which leaves the directory it started in: the file
// names given relative to that directory are made absolute first. Keeps the
// directory when it cannot be named.
int detach()
{
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        return daemon(1, 0);
    resolve_name(Parser.sReadFileName, cwd);
    resolve_name(Parser.sWriteFileName, cwd);
    std::free(cwd);
    return daemon(0, 0);
}

// A run whose progress reader has gone has nobody waiting for it: it ends,
// from every wait, as the termination routine ends it.
void end_if_reader_gone()
{
    if (progress_reader_gone())
        end_reader_gone();
}

// Replaces a lost connection; returns only once a new one stands.
void Reinit_connection()
{
    close(Kelmo_fd);
    Kelmo_fd = -1; // nothing open for the termination routine to close meanwhile
    // The tick stops while reconnecting: counters and flags keep their values.
    install_handler(SIGALRM, SIG_IGN);
    // Silent; SIGINT and SIGTERM still end the process during it.
    pause_seconds(nLastConnected + nReconnectSpacingSeconds / nTimeDivisor - monotonic_seconds());
    for (;;) {
        end_if_reader_gone();
        Kelmo_fd = Login_ethernet(Parser.sKelmoIp, Parser.KelmoPort);
        if (Kelmo_fd >= 0)
            break;
        pause_seconds(nRetryPauseSeconds / nTimeDivisor);
    }
    nLastConnected = monotonic_seconds();
    set_timer_b(-1);
    vkd.OnConnect();
    install_handler(SIGALRM, sig_SIGALRM_hndlr);
    start_tick();
}

// One pass: wait for data, hand it to the client, and reconnect when the
// connection has gone. The read blocks, so a block costs one system call:
// the tick's signal (every 100 ms, installed without SA_RESTART) or the
// socket's one-second receive timeout ends the wait, so the timers keep
// running, and SIGINT and SIGTERM end the process from their handler as
// before. The reader of the progress descriptor is watched by a thread,
// whose SIGURG ends the wait once the reader has gone.
void main_loop_pass()
{
    static char buffer[1024];
    if (progress_reader_gone_seen())
        end_reader_gone();
    ssize_t size = read(Kelmo_fd, buffer, sizeof buffer);
    if (size > 0) {
        vkd.OnReceive(buffer, static_cast<int>(size));
    } else if (size == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        print_line(Line_SocketClosed);
        vkd.OnClose();
    }
    if (progress_reader_gone_seen())
        end_reader_gone();
    if (runTick) {
        runTick = 0;
        progress_tick();
    }
    if (!vkd.fOpenConnection) {
        print_line(Line_Reconnecting);
        Reinit_connection();
    }
    if (runTimerA) {
        runTimerA = 0;
        timer_a();
    }
    if (runTimerB) {
        runTimerB = 0;
        timer_b();
    }
    if (runTimerC) {
        runTimerC = 0;
        timer_c();
    }
}

} // namespace

int main(int argc, char** argv)
{
    nTimeDivisor = TARVEX_TIME_DIVISOR;
    close_inherited_fds(progress_init());
    if (Parser.ParseCStringParams(argc, argv) < 0)
        return 1;
    if (Parser.TakeEnvironmentPassword(std::getenv(Env_Password)) < 0)
        return 1;
    if (Parser.FillMainParams() < 0)
        return 1;
    if (Parser.fDaemon && detach() < 0) {
        // Detaching failed: go on in the foreground.
    }
    timerA = timerB = timerC = -1;
    runTimerA = runTimerB = runTimerC = runTimerD = 0;

    for (int retrCount = 0;; ++retrCount) {
        Kelmo_fd = Login_ethernet(Parser.sKelmoIp, Parser.KelmoPort);
        if (Kelmo_fd >= 0)
            break;
        pause_seconds(nRetryPauseSeconds / nTimeDivisor);
        end_if_reader_gone();
        if (retrCount + 1 >= nConnectAttempts) {
            vkd.OnClose();
            return -1;
        }
    }
    nLastConnected = monotonic_seconds();
    vkd.OnConnect();

    sigfillset(&sact.sa_mask);
    sact.sa_flags = 0;
    install_handler(SIGINT, sig_SIGTERM_hndlr);
    install_handler(SIGTERM, sig_SIGTERM_hndlr);
    sigemptyset(&sact.sa_mask);
    install_handler(SIGPIPE, sig_SIGPIPE_hndlr);
    install_handler(SIGALRM, sig_SIGALRM_hndlr);
    install_handler(SIGURG, sig_wake_hndlr);
    if (!progress_watch_start()) {
        print_line("Can't watch the progress reader!");
        vkd.OnClose();
        return -1;
    }
    start_tick();
    realCFGLen = 0;

    while (!runTimerD)
        main_loop_pass();

    switch (Parser.cmd) {
    case Cmd_Read:
        print_format("Error read config from module %d\n", Parser.nummod);
        vkd.OnClose();
        return -1;
    case Cmd_Write:
        print_format("Error write config from module %d\n", Parser.nummod);
        vkd.OnClose();
        return -1;
    default:
        return 0;
    }
}
