// Plain POSIX helpers on descriptors that tarvex, kelmosim and tarvexctl
// share.
#pragma once

#include <cstddef>

// Writes all `len` bytes to `fd`, continuing after a short write or an
// interruption, and waiting when a non-blocking descriptor is full.
// Async-signal-safe. Returns false when a write fails.
bool write_all(int fd, const void* data, size_t len);

// Adds O_NONBLOCK to the descriptor's status flags; false if that fails.
bool make_nonblock(int fd);

// Sets FD_CLOEXEC on the descriptor; false if that fails.
bool make_close_on_exec(int fd);
