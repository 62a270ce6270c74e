// Last-resort helpers for ending the process from inside a signal handler,
// when the main flow cannot be trusted to do it (a fault, or a flow stuck in
// a call that does not return).  Every function here is async-signal-safe:
// no allocation, no lock, no stdio, only system calls on fixed buffers.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qv_utils_common::emergency {

// Ends every process below the calling one, found by reading /proc: each
// found process is stopped first (so it can neither fork nor leave the tree
// when its parent dies), the tree is read again to catch late children, and
// then every process found, and the process of the descriptor `extra_pidfd`
// when it is not negative (a process that may have left the tree), gets
// SIGKILL.
void kill_descendants(int extra_pidfd);

// Writes "[YYYY-MM-DD HH:MM:SS] " for the current time shifted by
// `utc_offset` seconds (the local offset noted while that was still safe to
// ask) into `buffer`; returns the length written, 0 when it does not fit.
std::size_t format_timestamp(long utc_offset, char* buffer, std::size_t size);

// Appends the decimal digits of `value` at `buffer + length`; returns the new
// length (unchanged when it does not fit).
std::size_t append_number(long value, char* buffer, std::size_t length,
                          std::size_t size);

// Writes `text` to `fd`, waiting at most `timeout_ms` for room each time the
// descriptor is full, so that a reader that stopped reading cannot hold the
// caller; what does not fit in time is dropped.
void write_all(int fd, const char* text, std::size_t length, int timeout_ms);

}  // namespace qv_utils_common::emergency
