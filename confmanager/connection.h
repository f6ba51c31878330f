// The TCP connection to the communication server.
#pragma once

#include <netinet/in.h>

// Closes every descriptor from 3 upwards but `keep` (-1: none).
void close_inherited_fds(int keep);
// One connection attempt with a 20-second wait (the socket non-blocking
// while it connects). Returns the connected socket, made blocking with send
// and receive time-outs of one second, or -1 after printing why the attempt
// failed, or -1 at once and silently when the progress reader goes during
// the wait (no socket of the attempt stays open then).
int Login_ethernet(const char* ip, in_addr_t port);
// Closes every descriptor from 3 upwards.
void close_inherited_fds();
// Sleeps `seconds`, going on after an interrupting signal whose handler
// returns; ends early once the progress reader has gone.
void pause_seconds(double seconds);
