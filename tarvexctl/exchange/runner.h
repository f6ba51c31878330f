// Runs tarvex as a child process: posix_spawn with an explicit argv (no
// shell), the password in the environment (TARVEX_PASSWORD), standard output
// read line by line, progress lines read from a pipe that tarvex knows as
// TARVEX_PROGRESS_FD, and time limits after which the child is killed and
// reaped. Every descriptor of tarvexctl is closed on exec. Every child gets
// the progress pipe, whose read end only tarvexctl holds: tarvex ends by
// itself once tarvexctl has gone, however it went. Every running child is in
// one table, so that SIGINT, SIGTERM and SIGHUP reach all of them at once.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct TRunRequest {
    std::string sProgram;          // path of tarvex
    std::vector<std::string> args; // arguments after argv[0]
    bool fPassword = false;        // set TARVEX_PASSWORD to sPassword
    std::string sPassword;         // (otherwise the variable is removed)
    double nTimeout = 0;           // seconds for the whole run; 0: none
    double nIdleTimeout = 0;       // seconds without a progress line; 0: none
    // Standard output lines that begin so count as progress lines too; once
    // one has come, the idle limit is at least nAfterActivity.
    std::string sActivityPrefix;
    double nAfterActivity = 0;
    // Standard output lines that begin so end the run at once (the child is
    // told to end): tarvex said something after which waiting is useless.
    std::vector<std::string> endLines;

    // For a child that is not tarvex (a hook):
    bool fSearchPath = false;     // sProgram without a slash is looked up in PATH
    std::vector<std::string> env; // "NAME=value" added to the environment
    int nInputFd = -1;            // standard input (-1: /dev/null)
    bool fErrorToOutput = false;  // standard error into the output pipe (else /dev/null)
    bool fProgressPipe = true;    // the progress pipe and TARVEX_PROGRESS_FD
    bool fOwnGroup = false;       // its own process group, signalled as a whole
    bool fKeepLines = true;       // keep the output lines in TRunResult::lines
    double nTermGrace = 0;        // seconds between SIGTERM and SIGKILL (0: 1 s)
};

// Called on the caller's thread while the child runs.
struct TRunHooks {
    std::function<void(pid_t)> onStart;                 // child started
    std::function<void(const std::string&)> onLine;     // one stdout line, no newline
    std::function<void(const std::string&)> onProgress; // one progress line, no newline
};

struct TRunResult {
    bool fStarted = false; // false: not started, reason in sError
    std::string sError;
    int nStatus = -1;       // exit status (when not signaled)
    bool fSignaled = false; // ended by a signal (nSignal)
    int nSignal = 0;
    bool fTimedOut = false;         // killed by tarvexctl: a time limit ran out
    bool fIdle = false;             // ... the idle limit (else the whole-run one)
    bool fInterrupted = false;      // ended because tarvexctl was told to end
    std::string sEndLine;           // the line of endLines that ended it, if one did
    std::string sLastProgress;      // the last progress line, if one came
    std::vector<std::string> lines; // every stdout line, in order
};

// Runs the child to its end. Returns result.fStarted.
bool run_tarvex(const TRunRequest& job, const TRunHooks& hooks, TRunResult& result);

// SIGINT, SIGTERM and SIGHUP no longer end tarvexctl at once: every running
// tarvex is told to end (SIGTERM, from the handler itself), no further one is
// started, every wait of the runner returns, and the command unwinds,
// removing what it made. main then ends tarvexctl by the same signal
// (interrupt_signal() says which; 0: none came).
void install_interrupt_handlers();
int interrupt_signal();

// Waits `seconds`, or less when an interrupt comes. False when interrupted.
bool pause_unless_interrupted(double seconds);
