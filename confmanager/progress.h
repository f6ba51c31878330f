// Progress of a read or a write, reported away from standard output (whose
// lines stay exactly as they are): as lines "read|write OFFSET SIZE" on the
// descriptor that TARVEX_PROGRESS_FD names, for a program that runs tarvex
// (which also gets there the raw codes of each listing reply);
// or, without that variable and with standard error a terminal, as a
// one-line meter on standard error, overwritten in place and cleared at the
// end. Everything is written from the main flow, never from a signal handler.
#pragma once

#include <atomic>

#include "type.h"

// Set by the watching thread once the reader of the progress descriptor has
// gone; read through progress_reader_gone_seen.
extern std::atomic<bool> fReaderGoneSeen;
// Whether progress_update would look at anything: there is somewhere to
// report to, and no report has been made yet or a tick has come since the
// last. Changed only by the functions below; read once a block.
extern bool fProgressDue;

// Takes TARVEX_PROGRESS_FD (a descriptor other than 0 and 1 that is open) or
// looks whether standard error is a terminal. Called first thing in main;
// returns the descriptor that the closing of inherited descriptors must
// keep, or -1.
int progress_init();

// The progress descriptor, for a wait to watch with poll (events 0: it
// reports POLLERR once every reader of a pipe has gone); -1 when there is
// none.
int progress_watch_fd();
// Starts a thread that waits for the reader of the progress descriptor to
// go (nothing without the descriptor); when it goes, the thread sets the
// flag that progress_reader_gone_seen returns and sends SIGURG to the
// calling thread, whose handler must be installed (without SA_RESTART) so
// that a blocking read ends. False when the thread cannot be started.
bool progress_watch_start();
// True once the watching thread has seen the reader go; no system call.
inline bool progress_reader_gone_seen() { return fReaderGoneSeen.load(std::memory_order_relaxed); }
// True, for good, once the reader of the progress descriptor is known to
// have gone: a report found it so, or a look at the descriptor now does.
// False without the descriptor.
bool progress_reader_gone();

// Called from the main flow once per 100 ms tick: a report is due again.
void progress_tick();
// Reports `offset` bytes of `size` transferred (size 0: not known yet). At
// most one report every 100 ms (looked at once a tick); the first one at once.
// A caller may skip it, and the work of its arguments, while progress_due()
// is false.
void progress_update(bool fWrite, DWORD offset, DWORD size);
inline bool progress_due() { return fProgressDue; }
// The last report of a transfer that completed; clears the meter.
void progress_done(bool fWrite, DWORD offset, DWORD size);
// Reports the raw type code and version word of one listing reply on the
// progress descriptor ("list MODULE TYPE VERSION"); nothing without it (the
// meter shows no listing).
void progress_listing(unsigned nModule, BYTE nType, WORD nVersion);
// Removes the meter line from the terminal if one is shown, so that a line
// printed on standard output starts at the left margin. Async-signal-safe.
void progress_clear_meter();
