// Async-signal-safe process-tree termination and line writing.
#include "common/qv_emergency.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "common/qv_layout.h"

namespace qv_utils_common::emergency {
namespace {

// Fixed room: a handler may not allocate.  A host with more processes than
// this has the rest of them left unseen.
constexpr int kMaxProcesses = 32768;
constexpr int kStopPasses = 3;

struct Process {
  pid_t pid;
  pid_t parent;
};

// table holds the processes seen in the latest /proc scan; found holds the pids collected below
// the calling process and keeps them across the passes of one call.
QV_RARELY_TOUCHED Process table[kMaxProcesses];
int table_size = 0;
QV_RARELY_TOUCHED pid_t found[kMaxProcesses];
int found_size = 0;

// Accepts only names made wholly of digits, so "self" and an empty name are rejected.
bool parse_number(const char* text, long& value) {
  value = 0;
  if (*text < '0' || *text > '9') return false;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10 + (*text - '0');
  return *text == '\0';
}

// The parent of `pid` from /proc/<pid>/stat: the field after the state, which
// follows the last ')' (the command name may hold blanks and parentheses).
pid_t parent_of(const char* pid_text) {
  // Builds the path by hand, e.g. "/proc/1234/stat"; the pid copy stops at 50 characters so the
  // path and "/stat" fit in 64 bytes.
  char path[64] = "/proc/";
  std::size_t length = 6;
  for (const char* p = pid_text; *p != '\0' && length < 50; ++p)
    path[length++] = *p;
  const char kTail[] = "/stat";
  for (const char* p = kTail; *p != '\0'; ++p) path[length++] = *p;
  path[length] = '\0';

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* close = nullptr;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p == ')') close = p;
  // The text after the last ')' must be a blank, one state character and a blank, so in "7 (a) b)
  // S 1 ..." the parent read is 1; any other shape, or a failed read, gives -1.
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' ||
      close[3] != ' ')
    return -1;
  long parent = 0;
  const char* p = close + 4;
  if (*p < '0' || *p > '9') return -1;
  for (; *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
  return static_cast<pid_t>(parent);
}

// One record returned by getdents64; length is the size of the whole record, and name runs on past
// its declared single character.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Lists /proc with the raw getdents64 call, so no directory stream is allocated; entries that are
// not pids, or whose stat cannot be read because the process is gone, are left out.
void read_table() {
  table_size = 0;
  const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      long pid = 0;
      if (!parse_number(entry->name, pid) || table_size == kMaxProcesses)
        continue;
      const pid_t parent = parent_of(entry->name);
      if (parent < 0) continue;
      table[table_size++] = {static_cast<pid_t>(pid), parent};
    }
  }
  ::close(fd);
}

bool is_found(pid_t pid) {
  for (int i = 0; i < found_size; ++i)
    if (found[i] == pid) return true;
  return false;
}

// Adds to `found` every process of the table whose parent is `top` or a
// process already found, until nothing is added.
void collect_below(pid_t top) {
  // The table is not ordered parent before child, so the scan repeats until a pass adds nothing:
  // with grandchild 300 (parent 200) listed before child 200 (parent self), the first pass adds
  // 200, the second 300, the third stops.
  for (bool added = true; added;) {
    added = false;
    for (int i = 0; i < table_size; ++i) {
      const Process& p = table[i];
      if (p.pid == top || is_found(p.pid)) continue;
      if ((p.parent == top || is_found(p.parent)) &&
          found_size < kMaxProcesses) {
        found[found_size++] = p.pid;
        added = true;
      }
    }
  }
}

}  // namespace

void kill_descendants(int extra_pidfd) {
  // errno is restored at the end so the code a handler interrupted sees it unchanged.
  const int saved_errno = errno;
  const pid_t self = ::getpid();
  found_size = 0;
  // Each pass rescans /proc and stops every process found so far, so a child forked after one scan
  // is caught by the next; from the second pass on, a pass that finds nothing new ends the loop.
  for (int pass = 0; pass < kStopPasses; ++pass) {
    read_table();
    const int before = found_size;
    collect_below(self);
    for (int i = 0; i < found_size; ++i) ::kill(found[i], SIGSTOP);
    if (pass > 0 && found_size == before) break;
  }
  // Each member is killed only after the tree has been stopped.
  for (int i = 0; i < found_size; ++i) ::kill(found[i], SIGKILL);
  if (extra_pidfd >= 0)
    ::syscall(SYS_pidfd_send_signal, extra_pidfd, SIGKILL, nullptr, 0);
  errno = saved_errno;
}

// Appends value in decimal at buffer[length] and returns the new length; when the digits would
// pass size, nothing is written and length comes back unchanged.
std::size_t append_number(long value, char* buffer, std::size_t length,
                          std::size_t size) {
  char digits[24];
  std::size_t count = 0;
  unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                 : static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) digits[count++] = '-';
  if (length + count > size) return length;
  while (count > 0) buffer[length++] = digits[--count];
  return length;
}

// Writes "[YYYY-MM-DD HH:MM:SS] " for the current time shifted by utc_offset seconds and returns
// its length, or 0 when size is below 23; no '\0' is written.
std::size_t format_timestamp(long utc_offset, char* buffer, std::size_t size) {
  const long long now = static_cast<long long>(::time(nullptr)) + utc_offset;
  long long days = now / 86400;
  long long seconds = now % 86400;
  // Division truncates toward zero, so a negative time is moved back a whole day: now = -1 gives
  // days -1 and seconds 86399.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Civil date from a count of days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // For now = 0: days 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // month_index 10, giving day 1, month 1, year 369 + 1600 + 1 = 1970.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era = (day_of_era - day_of_era / 1460 +
                                 day_of_era / 36524 - day_of_era / 146096) /
                                365;
  const long long day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March, so January and February (month_index 10 and 11) fall in the next
  // year, hence the added year for month <= 2.
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long day =
      static_cast<long>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const long month =
      static_cast<long>(month_index < 10 ? month_index + 3 : month_index - 9);
  const long year = static_cast<long>(year_of_era + era * 400 + (month <= 2));

  const long fields[] = {year,
                         month,
                         day,
                         static_cast<long>(seconds / 3600),
                         static_cast<long>(seconds / 60 % 60),
                         static_cast<long>(seconds % 60)};
  const char separators[] = {'-', '-', ' ', ':', ':', ']'};
  if (size < 23) return 0;
  std::size_t length = 0;
  buffer[length++] = '[';
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && fields[i] < 10) buffer[length++] = '0';
    length = append_number(fields[i], buffer, length, size - 2);
    buffer[length++] = separators[i];
  }
  buffer[length++] = ' ';
  return length;
}

// Sends at most PIPE_BUF bytes per write, waiting up to timeout_ms for each piece; a timeout, a
// poll failure or a write error other than EINTR or EAGAIN drops the rest.
void write_all(int fd, const char* text, std::size_t length, int timeout_ms) {
  const int saved_errno = errno;
  while (length > 0) {
    // Room for PIPE_BUF bytes is what POLLOUT promises on a pipe, so a write
    // of at most that much cannot block.
    pollfd entry = {fd, POLLOUT, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0 || (entry.revents & POLLOUT) == 0)
      break;
    const std::size_t piece = length < PIPE_BUF ? length : PIPE_BUF;
    const ssize_t written = ::write(fd, text, piece);
    if (written > 0) {
      text += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  errno = saved_errno;
}

}  // namespace qv_utils_common::emergency
