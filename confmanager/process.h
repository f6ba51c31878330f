// Process-wide state: the global objects, the four tick timers, the signal
// handlers and the ways the process ends.
#pragma once

#include <csignal>
#include <sys/time.h>

// Countdown counters in 100 ms ticks (armed when above 0) and their expiry
// flags, shared between the main flow and the tick handler.
extern volatile sig_atomic_t timerA, timerB, timerC, timerD;
extern volatile sig_atomic_t runTimerA, runTimerB, runTimerC, runTimerD;
// Re-entry guard of the termination routine.
extern volatile sig_atomic_t fRecur;
extern itimerval real_timer;

const int Tick_Microseconds = 100000;

void set_timer_b(int timer);
void set_timer_d(int timer);
// Arms the one-shot 100 ms tick; the tick handler arms it again.
void start_tick();

void sig_SIGALRM_hndlr(int signo);
// Prints "Terminating process..." once, closes the server socket and ends
// the process with status `signo`. Async-signal-safe.
void sig_SIGTERM_hndlr(int signo);
void sig_SIGPIPE_hndlr(int signo);

void timer_a();
void timer_b();
void timer_c();

// Ends the process with `status` by a normal exit. Tests replace it to keep
// a run going; callers therefore return after calling it.
extern void (*pfnExitProcess)(int status);
// Ends the process from the termination routine; async-signal-safe.
extern void (*pfnExitFromSignal)(int status);
