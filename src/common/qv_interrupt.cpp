// The wake-up channel from signal handlers to the main flow.
#include "common/qv_interrupt.h"

#include <poll.h>

#include <cerrno>

namespace qv_utils_common {
namespace {

// Main-flow state only: the handlers never read or write it.
int channel_fd = -1;
InterruptFunction channel_function = nullptr;
PauseQuery pause_query = nullptr;

// Hang-up, error and an invalid descriptor count as woken as well as readable data, so a wait ends
// and the caller finds out on its next read instead of sleeping on an entry that will never turn
// readable.
bool woke(const pollfd& entry) {
  return (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

void set_interrupt_channel(int fd, InterruptFunction process) {
  channel_fd = fd;
  channel_function = process;
}

void set_pause_query(PauseQuery query) { pause_query = query; }

bool pause_under_way() { return pause_query != nullptr && pause_query(); }

void process_interrupts() {
  if (channel_function != nullptr) channel_function();
}

int wait_readable_for(int fd, int timeout_ms) {
  // With no channel registered (channel_fd negative), count is 1 and poll sees only the first
  // entry.
  pollfd entries[2] = {{fd, POLLIN, 0}, {channel_fd, POLLIN, 0}};
  const nfds_t count = channel_fd >= 0 ? 2 : 1;
  const int ready = ::poll(entries, count, timeout_ms);
  if (ready < 0) {
    // EINTR means a signal cut the wait short: its recorded work runs here, and 0 tells the caller
    // to wait again.
    if (errno != EINTR) return -1;
    process_interrupts();
    return 0;
  }
  // The channel's work runs before fd is judged; a negative fd is never reported readable.
  if (count == 2 && woke(entries[1])) process_interrupts();
  return fd >= 0 && woke(entries[0]) ? 1 : 0;
}

bool wait_readable(int fd) {
  for (;;) {
    // Only 0 (an interrupt or nothing ready) goes round again; 1 gives true and -1 gives false.
    const int ready = wait_readable_for(fd, -1);
    if (ready != 0) return ready > 0;
  }
}

void wait_for_interrupt(int timeout_ms) {
  pollfd entry = {channel_fd, POLLIN, 0};
  ::poll(&entry, channel_fd >= 0 ? 1 : 0, timeout_ms);
}

}  // namespace qv_utils_common
