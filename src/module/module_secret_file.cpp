// The modes and owners a file holding a secret may have.
#include "module/module_secret_file.h"

#include <unistd.h>

#include "common/qv_logger.h"
#include "common/qv_own_modes.h"
#include "common/qv_quoting.h"

namespace quarvel::module {

namespace {

// " (owner uid 1000, mode 0644)".
std::string owner_and_mode(const struct stat& info) {
  return " (owner uid " + std::to_string(info.st_uid) + ", mode " +
         quarvel::mode_text(info.st_mode) + ")";
}

}  // namespace

bool secret_file_usable(const std::string& what, const std::string& path,
                        const struct stat& info, SecretUse use,
                        const std::string& prefix) {
  const bool owned_by_run = info.st_uid == 0 || info.st_uid == ::geteuid();
  if (!owned_by_run || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    QvLogStream(QvLogLvl::Error)
        << prefix << "the " << what << " " << as_quoted(path)
        << owner_and_mode(info)
        << " can be changed by another user; it is not used" << std::endl;
    return false;
  }
  if (use == SecretUse::kPrivate && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
    QvLogStream(QvLogLvl::Warning)
        << prefix << "the " << what << " " << as_quoted(path)
        << owner_and_mode(info)
        << " can be read by other users: make it readable by its owner alone "
           "(chmod 600)"
        << std::endl;
  return true;
}

bool secret_file_usable(const std::string& what, const std::string& path,
                        SecretUse use, const std::string& prefix) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return true;
  return secret_file_usable(what, path, info, use, prefix);
}

}  // namespace quarvel::module
