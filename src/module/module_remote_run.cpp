// The probe files of the shared-folder check and the record of a remote
// run's copies: what lets a later run know an interrupted run's left-overs.
#include "module/module_remote_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/qv_fd.h"
#include "common/qv_file_lock.h"
#include "common/qv_file_replace.h"
#include "common/qv_input_file.h"
#include "common/qv_outside_text.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_validators.h"
#include "crypto/sha256.h"

namespace quarvel::module::remote_run {

namespace {

constexpr char kProbePrefix[] = ".qv-remote-probe-";
// load requires this text as the first line of a record file.
constexpr char kRecordHeader[] = "qv remote run 1";

std::string to_hex(const std::string& bytes) {
  return qv_utils_common::digest_as_string(
      reinterpret_cast<const unsigned char*>(bytes.data()),
      static_cast<unsigned int>(bytes.size()));
}

// Only lowercase hex digits are accepted, two per byte. For example, "4a62" gives the bytes 0x4a
// and 0x62, and "" gives no bytes and true. Odd lengths and uppercase digits give false.
bool from_hex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<char>(value));
  }
  return true;
}

std::string sha256_hex(const std::string& data) {
  cppcrypto::sha256 hash;
  unsigned char digest[32];
  hash.hash_string(data, digest);
  return to_hex(std::string(reinterpret_cast<const char*>(digest), 32));
}

unsigned long long start_time(long pid) {
  return qv_utils_common::process_start_time(pid);
}

// This host's part of a probe token: another host's runs may share a
// folder, and only this host can tell whether its own runs still go on.
std::string host_tag() {
  // The tag is the first 8 hex characters of the SHA-256 of node name + "\n" + machine id.
  const quarvel::remote::HostIdentity self =
      quarvel::remote::this_host_identity();
  return sha256_hex(self.node_name + "\n" + self.machine_id).substr(0, 8);
}

bool digits_only(const std::string& text) {
  return !text.empty() && text.size() <= 20 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// The records' folder locked against every other run of this host while a
// record is written or read: a temporary file found there meanwhile is one
// a killed save left.
class RecordsLock {
 public:
  // O_NOFOLLOW refuses a link at the records folder. The lock is held on this descriptor and goes
  // when it closes with the object.
  RecordsLock() {
    folder_.reset(::open(quarvel::path::kRemoteRunsDirectory,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_.ok()) {
      error_ = std::string("Can't open '") +
               quarvel::path::kRemoteRunsDirectory +
               "': " + std::strerror(errno);
      return;
    }
    // A save takes milliseconds; a run that waits this long waits for a
    // process that hangs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The lock is retried every 20 ms, about a thousand tries within the 20 seconds. EINTR is
    // retried too; any other error, or the deadline, ends with ok() false and error() set.
    while (::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() > deadline) {
        error_ = std::string("Can't lock '") +
                 quarvel::path::kRemoteRunsDirectory +
                 "': " + std::strerror(errno);
        folder_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool ok() const { return folder_.ok(); }
  int fd() const { return folder_.get(); }
  const std::string& error() const { return error_; }

 private:
  quarvel::Fd folder_;
  std::string error_;
};

// A record save's temporary file: "." + the record's name (hex + ".run") +
// "." + six letters or digits.
bool is_unfinished_save(const std::string& name) {
  constexpr std::size_t kSuffix = 6;
  const std::string::size_type run = name.rfind(".run.");
  if (name.size() < 2 || name[0] != '.' || run == std::string::npos ||
      name.size() != run + 5 + kSuffix)
    return false;
  const std::string hex = name.substr(1, run - 1);
  return !hex.empty() &&
         hex.find_first_not_of("0123456789abcdef") == std::string::npos &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
             run + 5) == std::string::npos;
}

// Removes the regular files of `lock`'s folder that a save cut short left.
void remove_unfinished_saves(const RecordsLock& lock) {
  const int fd = ::fcntl(lock.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> left;
  // Names are collected first and unlinked after the listing, so the directory is not changed
  // while it is read. The unlinks use `fd`, which closedir closes, so they must come before it.
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (is_unfinished_save(entry->d_name) &&
        ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      left.emplace_back(entry->d_name);
  }
  for (const std::string& name : left) ::unlinkat(fd, name.c_str(), 0);
  ::closedir(dir);
}

}  // namespace

ProcessIdentity this_process() {
  ProcessIdentity self;
  self.pid = static_cast<long>(::getpid());
  self.start = start_time(self.pid);
  return self;
}

// A start time of 0 means it could not be read, and such a process counts as not running. A live
// pid with another start time belongs to a newer process and also counts as not running.
bool is_running(const ProcessIdentity& process) {
  return process.pid > 0 && process.start != 0 &&
         start_time(process.pid) == process.start;
}

std::string probe_token() {
  std::random_device random;
  std::ostringstream token;
  const ProcessIdentity self = this_process();
  // std::hex is set after the pid and start time, so those stay decimal while the two random
  // values are written as unpadded hex.
  token << kProbePrefix << host_tag() << "-" << self.pid << "-" << self.start
        << "-" << std::hex << random() << random();
  return token.str();
}

bool is_probe_mark(const std::string& name) {
  auto ends_with = [&name](const std::string& tail) {
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return name.compare(0, sizeof kProbePrefix - 1, kProbePrefix) == 0 &&
         name.find('/') == std::string::npos &&
         (ends_with(".here") || ends_with(".there"));
}

bool is_stale_probe_mark(const std::string& name) {
  // Only marks carrying this host's tag are judged, since a run of another host can't be looked up
  // here. Example: own prefix + "4321-777-1a2b.here" gives pid 4321, start 777 and random part
  // "1a2b".
  const std::string own = std::string(kProbePrefix) + host_tag() + "-";
  if (!is_probe_mark(name) || name.compare(0, own.size(), own) != 0)
    return false;
  // pid "-" start "-" random hex "." side
  std::istringstream parts(name.substr(own.size()));
  std::string pid;
  std::string start;
  std::string rest;
  if (!std::getline(parts, pid, '-') || !std::getline(parts, start, '-') ||
      !std::getline(parts, rest) || !digits_only(pid) || !digits_only(start))
    return false;
  const std::string random = rest.substr(0, rest.rfind('.'));
  if (random.empty() ||
      random.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  ProcessIdentity maker;
  try {
    maker.pid = std::stol(pid);
    maker.start = std::stoull(start);
  } catch (const std::exception&) {
    return false;
  }
  return !is_running(maker);
}

namespace {

// The names in the folder open at `fd` ("." and ".." left out), with their
// types as the listing gives them; empty when it can't be listed.
std::vector<std::pair<std::string, unsigned char>> entries_of(int fd) {
  // The types come from d_type and may be DT_UNKNOWN when the file system does not fill it.
  std::vector<std::pair<std::string, unsigned char>> entries;
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return entries;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return entries;
  }
  // The copy shares its offset with `fd`: an earlier listing may have left
  // it at the end.
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
  }
  ::closedir(dir);
  return entries;
}

// Removes the stale probe files at the top of the folder open at `fd`.
void remove_stale_probe_marks_at(int fd) {
  for (const auto& entry : entries_of(fd)) {
    const std::string& name = entry.first;
    struct stat info {};
    // Only regular files are unlinked; a directory or link with a mark's name stays.
    if (is_stale_probe_mark(name) &&
        ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      ::unlinkat(fd, name.c_str(), 0);
  }
}

// The mount a descriptor's file lies in, and its device; false when it
// can't be told.
bool mount_of(int fd, unsigned long long& mount, dev_t& device) {
  // AT_EMPTY_PATH makes statx look at the descriptor itself. When the result carries no mount id,
  // false is returned, and the sweep below then does nothing.
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MNT_ID, &st) != 0 ||
      (st.stx_mask & STATX_MNT_ID) == 0)
    return false;
  mount = st.stx_mnt_id;
  device = makedev(st.stx_dev_major, st.stx_dev_minor);
  return true;
}

}  // namespace

void remove_stale_probe_marks(const std::string& folder) {
  const quarvel::Fd fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) remove_stale_probe_marks_at(fd.get());
}

// Only the top folder and its direct subfolders are swept. The subfolders must belong to this user
// and lie in the same mount and device as the top.
void remove_stale_probe_marks_below(const std::string& folder) {
  const quarvel::Fd top(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  unsigned long long top_mount = 0;
  dev_t top_device = 0;
  if (!top.ok() || !mount_of(top.get(), top_mount, top_device)) return;
  remove_stale_probe_marks_at(top.get());
  std::vector<std::string> folders;
  for (const auto& [name, type] : entries_of(top.get()))
    if (type == DT_DIR || type == DT_UNKNOWN) folders.push_back(name);
  for (const std::string& name : folders) {
    // Opened first, then checked: what is checked is what is swept.
    const quarvel::Fd below(
        ::openat(top.get(), name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    unsigned long long mount = 0;
    dev_t device = 0;
    if (!below.ok() || ::fstat(below.get(), &info) != 0 ||
        info.st_uid != ::geteuid() || !mount_of(below.get(), mount, device) ||
        mount != top_mount || device != top_device)
      continue;
    remove_stale_probe_marks_at(below.get());
  }
}

// The salt is four random values in unpadded hex, so its length varies.
std::string new_salt() {
  std::random_device random;
  std::ostringstream salt;
  salt << std::hex;
  for (int i = 0; i < 4; ++i) salt << random();
  return salt.str();
}

// The result is the hex SHA-256 of salt followed by content.
std::string salted_hash(const std::string& salt, const std::string& content) {
  // Hashed in two parts: a large file's content is not copied once more.
  cppcrypto::sha256 hash;
  hash.init();
  hash.update(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  hash.update(reinterpret_cast<const unsigned char*>(content.data()),
              content.size());
  unsigned char digest[32];
  hash.final(digest);
  return qv_utils_common::digest_as_string(digest, sizeof digest);
}

std::string record_path(const std::string& task_id,
                        const quarvel::remote::HostIdentity& host) {
  // The NUL separators keep, for example, task "ab" with node "c" apart from task "a" with node
  // "bc". The name is 32 hex characters + ".run".
  return std::string(quarvel::path::kRemoteRunsDirectory) + "/" +
         sha256_hex(task_id + '\0' + host.node_name + '\0' + host.machine_id)
             .substr(0, 32) +
         ".run";
}

// Records go to a 0700 folder, and a folder that already exists is fine.
bool save(const std::string& path, const Record& record, std::string& error) {
  if (::mkdir(quarvel::path::kRemoteRunsDirectory, 0700) != 0 &&
      errno != EEXIST) {
    error = std::string("Can't make '") + quarvel::path::kRemoteRunsDirectory +
            "': " + std::strerror(errno);
    return false;
  }
  const RecordsLock lock;
  if (!lock.ok()) {
    error = lock.error();
    return false;
  }
  // Every save holds the lock, so a temporary file found now cannot belong to a save that is still
  // running.
  remove_unfinished_saves(lock);
  std::ostringstream text;
  text << kRecordHeader << "\n"
       << "owner " << record.owner.pid << " " << record.owner.start << "\n"
       << "salt " << to_hex(record.salt) << "\n";
  for (const auto& copy : record.copies)
    text << "copy " << to_hex(copy.first) << " " << copy.second << "\n";
  if (!record.meta.empty()) text << "meta " << to_hex(record.meta) << "\n";
  if (record.tool_pid > 0) text << "tool " << record.tool_pid << "\n";
  for (const std::string& directory : record.directories)
    text << "dir " << to_hex(directory) << "\n";
  // Hex of "" is "": such a line is left out, as a reader takes it for none.
  const std::pair<const char*, const std::string*> named[] = {
      {"task", &record.task},
      {"host", &record.host},
      {"node", &record.identity.node_name},
      {"machine-id", &record.identity.machine_id}};
  for (const auto& [key, value] : named)
    if (!value->empty()) text << key << " " << to_hex(*value) << "\n";
  quarvel::ReplaceOptions options;
  options.link = quarvel::LinkAtDestination::refuse;
  // umask 077 makes the new file readable by its owner only; the old mask is put back even when
  // the replace fails.
  const mode_t mask = ::umask(077);
  const bool saved = quarvel::replace_file(path, text.str(), options, error);
  ::umask(mask);
  return saved;
}

// The result is 0 when no file is at `path`, -1 with `error` set on a failure, and 1 with `record`
// filled. An lstat failure other than ENOENT falls through to the open, which then reports it.
int load(const std::string& path, Record& record, std::string& error) {
  std::string content;
  {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return 0;
    const RecordsLock lock;
    // If the lock can't be taken, the record is still read; only the sweep of cut-short saves is
    // skipped.
    if (lock.ok()) remove_unfinished_saves(lock);
    const quarvel::Fd file = quarvel::open_regular_input(
        path, info, error, quarvel::LinkAtInput::refuse);
    if (!file.ok()) return -1;
    if (!quarvel::read_all(file.get(), content)) {
      error = "Can't read '" + path + "': " + std::strerror(errno);
      return -1;
    }
  }
  std::istringstream in(content);
  std::string line;
  Record read;
  bool header = false;
  // The first line must be the header, or reading stops and the file is refused. Lines with an
  // unknown or empty key are skipped without error.
  while (std::getline(in, line)) {
    if (!header) {
      header = line == kRecordHeader;
      if (!header) break;
      continue;
    }
    std::istringstream words(line);
    std::string key;
    std::string first;
    std::string second;
    words >> key >> first >> second;
    std::string value;
    bool ok = true;
    if (key == "owner") {
      ok = digits_only(first) && digits_only(second);
      try {
        if (ok) {
          read.owner.pid = std::stol(first);
          read.owner.start = std::stoull(second);
        }
      } catch (const std::out_of_range&) {
        ok = false;  // more digits than a process id or start time holds
      }
    } else if (key == "salt") {
      ok = from_hex(first, read.salt);
    } else if (key == "copy") {
      ok = from_hex(first, value) && second.size() == 64 &&
           second.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (ok) read.copies.emplace_back(value, second);
    } else if (key == "meta") {
      ok = from_hex(first, read.meta);
    } else if (key == "tool") {
      // Nine digits always fit in a long, so the stol below cannot throw.
      ok = digits_only(first) && first.size() <= 9;
      if (ok) read.tool_pid = std::stol(first);
    } else if (key == "dir") {
      ok = from_hex(first, value);
      if (ok) read.directories.push_back(value);
    } else if (key == "task") {
      ok = from_hex(first, read.task);
    } else if (key == "host") {
      ok = from_hex(first, read.host);
    } else if (key == "node") {
      ok = from_hex(first, read.identity.node_name);
    } else if (key == "machine-id") {
      ok = from_hex(first, read.identity.machine_id);
    }
    if (!ok) {
      error = "'" + path + "': unreadable line \"" +
              quarvel::outside_text(line) + "\"";
      return -1;
    }
  }
  if (!header) {
    error = "'" + path + "': not a record of a remote run";
    return -1;
  }
  // `record` is replaced only after every line was read, so a failed load leaves it as it was.
  record = read;
  return 1;
}

std::vector<std::string> records_of_other_identities(
    const std::string& task_id, const std::string& host,
    const quarvel::remote::HostIdentity& identity) {
  std::vector<std::string> names;
  {
    // The names are gathered under the lock, and the lock is released before load takes it again
    // on its own descriptor. A second flock on the same folder would otherwise wait for this one
    // until the deadline.
    const RecordsLock lock;
    if (!lock.ok()) return {};
    for (const auto& entry : entries_of(lock.fd())) {
      const std::string& name = entry.first;
      if (name.size() > 4 && name[0] != '.' &&
          name.compare(name.size() - 4, 4, ".run") == 0)
        names.push_back(name);
    }
  }
  const std::string own = record_path(task_id, identity);
  std::vector<std::string> found;
  for (const std::string& name : names) {
    const std::string path =
        std::string(quarvel::path::kRemoteRunsDirectory) + "/" + name;
    Record record;
    std::string error;
    // A record counts only when its name matches the one its own identity gives, besides matching
    // the task and host. This run's own record is left out.
    if (path != own && load(path, record, error) == 1 &&
        record.task == task_id && record.host == host &&
        record_path(task_id, record.identity) == path)
      found.push_back(path);
  }
  return found;
}

// The unlink's result is ignored, so a record already gone is no failure.
void forget(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace quarvel::module::remote_run
