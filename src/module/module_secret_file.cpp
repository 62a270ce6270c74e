// The modes and owners a file holding a secret may have.
#include "module/module_secret_file.h"

#include "common/qv_logger.h"
#include "common/qv_own_modes.h"
#include "common/qv_quoting.h"
#include "common/qv_trust.h"

namespace quarvel::module {

namespace {

// Writes the one Error record of a refusal, ending in "; it is not used"; callers return false or
// refused after it.
void refuse(const std::string& what, const std::string& path,
            const std::string& why, const std::string& prefix) {
  QvLogStream(QvLogLvl::Error)
      << prefix << "the " << what << " " << as_quoted(path) << " " << why
      << "; it is not used" << std::endl;
}

}  // namespace

bool secret_file_usable(const std::string& what, const std::string& path,
                        const struct stat& info, SecretUse use,
                        const std::string& prefix) {
  // An empty reason means no other user can change the file; this check comes first, so a file
  // refused here gets no read Warning as well.
  const std::string changeable = quarvel::trust::may_read_as_input(info).why;
  if (!changeable.empty()) {
    refuse(what, path, changeable, prefix);
    return false;
  }
  // Being readable by group or others only warns: a kPrivate file with mode 0644 still returns
  // true.
  if (use == SecretUse::kPrivate && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
    QvLogStream(QvLogLvl::Warning)
        << prefix << "the " << what << " " << as_quoted(path) << " (owner uid "
        << info.st_uid << ", mode " << quarvel::mode_text(info.st_mode)
        << ") can be read by other users: make it readable by its owner alone "
           "(chmod 600)"
        << std::endl;
  return true;
}

quarvel::OwnInput open_secret_file(const std::string& what,
                                   const std::string& path, SecretUse use,
                                   const std::string& prefix, quarvel::Fd& fd,
                                   std::string& cause) {
  struct stat info {};
  const quarvel::OwnInput got = quarvel::open_own_input(path, fd, info, cause);
  // Only a refusal is logged here; missing and failed return at the next check, with `cause` left
  // for the caller.
  if (got == quarvel::OwnInput::refused) {
    refuse(what, path, cause, prefix);
    return got;
  }
  if (got != quarvel::OwnInput::opened) return got;
  if (!secret_file_usable(what, path, info, use, prefix)) {
    // Closes what was opened, so `fd` never holds a file judged unusable.
    fd.reset();
    return quarvel::OwnInput::refused;
  }
  return got;
}

}  // namespace quarvel::module
