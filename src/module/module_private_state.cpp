// The private folders in which a run unpacks a client's state file, and the
// removal of those that ended runs left.
#include "module/module_private_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_own_modes.h"
#include "common/qv_paths.h"
#include "common/qv_remove_tree.h"
#include "common/qv_trust.h"
#include "module/module_remote_run.h"

namespace quarvel::module::private_state {

namespace {

// Folder names are kPrefix + pid + "-" + start time + "-" + kRandomLetters letters from kLetters.
// make() gives up after kNameTries names that already exist.
constexpr char kPrefix[] = "qv-state.";
constexpr std::size_t kRandomLetters = 6;
constexpr int kNameTries = 100;
// The letters of the random end of a private folder's name.
constexpr char kLetters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

[[noreturn]] void fail(const std::string& what, const std::string& path,
                       int error) {
  throw boost::filesystem::filesystem_error(
      what, path,
      boost::system::error_code(error, boost::system::generic_category()));
}

// The length cap bounds the text. A value too large for long or unsigned long long can still pass
// here, and it is caught where the number is converted.
bool digits(const std::string& text) {
  return !text.empty() && text.size() <= 20 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// sizeof kLetters counts the terminating NUL, so it is 63. The highest index picked is 61, the
// last of the 62 letters and digits.
std::string random_letters() {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string letters;
  for (std::size_t i = 0; i < kRandomLetters; ++i)
    letters += kLetters[pick(random)];
  return letters;
}

// The folder of the private folders, made root's alone when missing (with
// the install root's folders on the way), held, and only while no other
// user can change it.
quarvel::HeldFolder hold_states_folder() {
  // The install root and its "var" are made 0755 before the states folder, which is made 0700.
  const std::string states = quarvel::path::kPrivateStatesDirectory;
  const std::string var = std::string(quarvel::path::kInstallRoot) + "/var";
  for (const std::string& folder :
       {std::string(quarvel::path::kInstallRoot), var}) {
    if (!quarvel::make_folder(folder, 0755))
      fail("can't make the folder of the run's private folders", folder, errno);
  }
  if (!quarvel::make_folder(states, 0700))
    fail("can't make the folder of the run's private folders", states, errno);
  std::string error;
  quarvel::HeldFolder held =
      quarvel::HeldFolder::open(states, quarvel::LinkAtFolder::refuse, error);
  if (!held.ok()) {
    const int reason = errno;
    // ENOTDIR stands in when the failed open left errno at 0, so the thrown error always carries a
    // reason.
    fail("the folder of the run's private folders " + error, states,
         reason != 0 ? reason : ENOTDIR);
  }
  struct stat st {};
  if (::fstat(held.fd(), &st) != 0)
    fail("can't see the folder of the run's private folders", states, errno);
  // The trust check looks at the stat of the held descriptor, so the folder checked is the one
  // returned, not whatever the path names later.
  if (!quarvel::trust::may_adopt(st))
    fail("the folder of the run's private folders is not this user's alone",
         states, EPERM);
  return held;
}

}  // namespace

// Example: "qv-state.1234-98765-aB3xY9" splits into pid "1234", start "98765" and letters
// "aB3xY9". It is true when process 1234 is not running with start time 98765, which includes a
// pid that was reused by a later process.
bool names_an_ended_run(const std::string& name) {
  const std::size_t prefix = sizeof kPrefix - 1;
  if (name.compare(0, prefix, kPrefix) != 0) return false;
  const std::string rest = name.substr(prefix);
  const std::string::size_type first = rest.find('-');
  const std::string::size_type second =
      first == std::string::npos ? first : rest.find('-', first + 1);
  if (second == std::string::npos) return false;
  const std::string pid = rest.substr(0, first);
  const std::string start = rest.substr(first + 1, second - first - 1);
  const std::string letters = rest.substr(second + 1);
  if (!digits(pid) || !digits(start) || letters.size() != kRandomLetters ||
      letters.find_first_not_of(kLetters) != std::string::npos)
    return false;
  // A pid or start time with too many digits makes stol or stoull throw; the name then counts as
  // not ended, so its folder stays.
  remote_run::ProcessIdentity run;
  try {
    run.pid = std::stol(pid);
    run.start = std::stoull(start);
  } catch (const std::exception&) {
    return false;
  }
  return !remote_run::is_running(run);
}

void remove_ended(const quarvel::HeldFolder& states) {
  if (!states.ok()) return;
  // One sweeper at a time; the lock goes with the descriptor's last close.
  const Fd lock(::openat(states.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // LOCK_NB makes a second sweeper return at once instead of waiting for the first.
  if (!lock.ok() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::vector<std::string> ended;
  std::vector<std::pair<std::string, struct stat>> foreign;
  {
    // The duplicate shares its offset with states.fd(), so rewinddir starts the listing from the
    // top. closedir closes only the duplicate.
    const int copy = ::fcntl(states.fd(), F_DUPFD_CLOEXEC, 0);
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (stream == nullptr) {
      if (copy >= 0) ::close(copy);
      return;
    }
    ::rewinddir(stream);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW makes a link at such a name show as a link, not as what it points to.
      if (!names_an_ended_run(name) ||
          ::fstatat(states.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      // A directory of this user that may be adopted is swept. A link, or a non-directory of
      // another user, is removed below. Anything else, such as a directory that may not be adopted
      // or this user's own file, stays.
      if (S_ISDIR(st.st_mode) && quarvel::trust::may_adopt(st))
        ended.push_back(name);
      else if (S_ISLNK(st.st_mode) ||
               (!S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()))
        foreign.emplace_back(name, st);
    }
    ::closedir(stream);
  }
  // A link or another user's file at a private folder's name was laid
  // while the folder was open to others: it goes, while it is still what
  // was seen.
  for (const auto& [name, seen] : foreign) {
    struct stat now {};
    // Device and inode are compared again right before the unlink, so an entry replaced since the
    // listing stays. Flag 0 makes unlinkat refuse directories.
    if (::fstatat(states.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != seen.st_dev || now.st_ino != seen.st_ino ||
        ::unlinkat(states.fd(), name.c_str(), 0) != 0)
      continue;
    QvLogStream(QvLogLvl::Warning)
        << "Removed " << (S_ISLNK(seen.st_mode) ? "a symbolic link" : "a file")
        << " of user " << seen.st_uid
        << " at the name of a private folder: " << states.path() << "/" << name
        << std::endl;
  }
  for (const std::string& name : ended) {
    QvLogStream(QvLogLvl::Info)
        << "Remove the private folder of an ended run: " << states.path() << "/"
        << name << std::endl;
    // The tree is removed relative to the held descriptor, not by a path that could be switched.
    quarvel::remove_tree(states, name, quarvel::TreeOwner::kThisRun);
  }
}

quarvel::HeldFolder make() {
  const quarvel::HeldFolder states = hold_states_folder();
  remove_ended(states);
  // Without its start time the folder could be taken for an ended run's.
  errno = 0;
  const remote_run::ProcessIdentity self = remote_run::this_process();
  if (self.start == 0)
    fail("can't make the run's private folder: its start time can't be read",
         states.path(), errno != 0 ? errno : ENOENT);
  const std::string stem = std::string(kPrefix) + std::to_string(self.pid) +
                           "-" + std::to_string(self.start) + "-";
  // A name already taken by mkdirat just draws new letters. After kNameTries clashes the make
  // fails with EEXIST.
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = stem + random_letters();
    const std::string path = states.path() + "/" + name;
    if (::mkdirat(states.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      fail("can't make the run's private folder", path, errno);
    }
    std::string error;
    quarvel::HeldFolder held =
        quarvel::HeldFolder::open_in(states, name, error);
    if (held.ok()) return held;
    // errno is saved before unlinkat can overwrite it. The empty folder is then removed, so no
    // folder of this run is left behind when the error is thrown.
    const int reason = errno;
    ::unlinkat(states.fd(), name.c_str(), AT_REMOVEDIR);
    fail("can't open the run's private folder", path,
         reason != 0 ? reason : EIO);
  }
  fail("can't make the run's private folder", states.path() + "/" + stem,
       EEXIST);
}

}  // namespace quarvel::module::private_state
