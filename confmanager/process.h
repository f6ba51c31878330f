// Process-wide state: the global objects, the four tick timers, the signal
// handlers and the ways the process ends.
#pragma once

#include <csignal>
#include <sys/time.h>

// Countdown counters in 100 ms ticks (armed when above 0) and their expiry
// flags, shared between the main flow and the tick handler.
extern volatile sig_atomic_t timerA, timerB, timerC, timerD;
extern volatile sig_atomic_t runTimerA, runTimerB, runTimerC, runTimerD;
// Set by every tick, for the main loop's work that need not be done per
// packet (is a progress report due?).
extern volatile sig_atomic_t runTick;
// Re-entry guard of the termination routine.
extern volatile sig_atomic_t fRecur;
extern itimerval real_timer;

const int Tick_Microseconds = 100000;
// How many times faster than real time the tick and the pauses between
// connection attempts run: 1 in tarvex. Only the test build of the program
// (tarvex_scaled, never installed) sets it, at start, from a definition it
// is compiled with; nothing read at run time can change it.
extern int nTimeDivisor;

inline void set_timer_b(int timer) { timerB = timer; }
inline void set_timer_d(int timer) { timerD = timer; }
// Arms the one-shot 100 ms tick; the tick handler arms it again.
void start_tick();

void sig_SIGALRM_hndlr(int signo);
// Does nothing: its signal only ends a wait of the main loop.
void sig_wake_hndlr(int signo);
// Prints "Terminating process..." once, closes the server socket, removes
// the temporary file of a save in progress and ends the process with status
// `signo`. Async-signal-safe.
void sig_SIGTERM_hndlr(int signo);
// The end of a run whose progress reader has gone (the program that ran it
// has ended in any way): "Progress reader gone!", then the termination
// routine with status 13, SIGPIPE's number.
void end_reader_gone();
void sig_SIGPIPE_hndlr(int signo);

// The temporary file of a save in progress, which the termination routine
// removes. Holding off SIGINT and SIGTERM from creating such a file until
// it is noted, and from renaming it until it is forgotten, leaves no moment
// in which termination could miss it or remove a name that is no longer
// ours. note_temp_file is false when the name does not fit the record.
sigset_t hold_termination();
void release_termination(const sigset_t& previous);
bool note_temp_file(const char* name);
void forget_temp_file();

void timer_a();
void timer_b();
void timer_c();

// Ends the process with `status` by a normal exit. Tests replace it to keep
// a run going; callers therefore return after calling it.
extern void (*pfnExitProcess)(int status);
// Ends the process from the termination routine; async-signal-safe.
extern void (*pfnExitFromSignal)(int status);
