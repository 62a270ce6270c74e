// The wake-up channel from signal handlers to the main flow.  A handler only
// records its signal and writes a byte to a pipe; every wait of the main flow
// watches that pipe as well, and when it wakes runs the registered function,
// which does the real work (logging, commands, clean-up) in normal context,
// where no log destination's lock, heap operation or pipe read is half done.
#pragma once

namespace qv_utils_common {

using InterruptFunction = void (*)();

// Registers the read end `fd` of the handlers' pipe and the function that
// handles what they recorded.  -1 and nullptr remove the channel; the waits
// then watch only what they wait for.
void set_interrupt_channel(int fd, InterruptFunction process);

using PauseQuery = bool (*)();

// Registers what tells whether the program is pausing itself (a pause its
// handlers are making): a command that stops meanwhile was stopped with it,
// and is not ended for stopping.  nullptr (the start) means never.
void set_pause_query(PauseQuery query);
bool pause_under_way();

// Runs the registered function, if any.  It may end the process, or keep the
// caller waiting (a pause) before it returns.  Called at the waits below and
// at cheap check points (after each log record).
void process_interrupts();

// Waits until `fd` can be read without blocking (data, end of file or an
// error on it); meanwhile runs process_interrupts() each time the channel
// wakes or a signal interrupts the wait.  Returns false only when poll itself
// fails (other than EINTR).
bool wait_readable(int fd);

// As wait_readable, but gives up after `timeout_ms` milliseconds (a wait
// the channel or a signal interrupts ends early, after process_interrupts()).
// Returns 1 when `fd` can be read, 0 when it can't yet, -1 when poll itself
// fails.  A negative `fd` is never readable: the call then only waits.
int wait_readable_for(int fd, int timeout_ms);

// Waits at most `timeout_ms` milliseconds for the channel to wake or a
// signal to arrive.  Runs nothing itself.
void wait_for_interrupt(int timeout_ms);

}  // namespace qv_utils_common
