// The program's umask and the modes of what it keeps.
#include "common/qv_own_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qv_fd.h"
#include "common/qv_trust.h"

namespace quarvel {

void use_own_umask() { ::umask(kOwnUmask); }

bool make_folder(const std::string& path, mode_t mode) {
  // mkdir's mode is cut by the umask (0755 under 077 gives 0700), so chmod sets the exact mode
  // afterwards. Its result is not checked.
  if (::mkdir(path.c_str(), mode) == 0) {
    ::chmod(path.c_str(), mode);
    return true;
  }
  // On false, errno is still the one mkdir set.
  return errno == EEXIST;
}

std::string mode_text(mode_t mode) {
  std::string text;
  // Three bits per digit from shift 9 down, so 0644 gives "0644". The setuid, setgid and sticky
  // bits make up the first digit.
  for (int shift = 9; shift >= 0; shift -= 3)
    text += static_cast<char>('0' + ((mode >> shift) & 07));
  return text;
}

std::string keep_own(int fd, mode_t widest) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::string("can't be seen (") + std::strerror(errno) + ")";
  const mode_t mode = st.st_mode & 07777;
  // An object that may_keep refuses is left unchanged, and its reason is returned.
  const trust::Verdict kept = trust::may_keep(st);
  if (!kept) return kept.why;
  if ((mode & ~widest) == 0) return {};
  if (::fchmod(fd, mode & widest) != 0)
    return "can't be narrowed from mode " + mode_text(mode) + " (" +
           std::strerror(errno) + ")";
  return {};
}

void keep_own_folder(const char* path, mode_t widest) {
  const Fd folder(
      ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return;
  struct stat st {};
  // A sticky folder, or one that can't be examined, is left as it is.
  if (::fstat(folder.get(), &st) != 0 || (st.st_mode & S_ISVTX) != 0) return;
  keep_own(folder.get(), widest);
}

}  // namespace quarvel
