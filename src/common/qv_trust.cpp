// The rules of who may own what the run adopts, walks, follows or lets a
// program write into.
#include "common/qv_trust.h"

#include <unistd.h>

#include <string>

#include "common/qv_own_modes.h"

namespace quarvel::trust {

bool others_may_write(const struct stat& st) {
  // Only the group and other write bits count. The owner's own write bit is never judged here.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Compares against the effective uid, not the real one.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string owner_text(const struct stat& st) {
  return "owner uid " + std::to_string(st.st_uid);
}

std::string owner_and_mode(const struct stat& st) {
  return owner_text(st) + ", mode " + mode_text(st.st_mode);
}

Verdict may_adopt(const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return {"belongs to another user (" + owner_and_mode(st) + ")"};
  if (others_may_write(st))
    return {"can be written by other users (" + owner_and_mode(st) + ")"};
  return {};
}

Verdict may_keep(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return {};
  return {"is owned by user " + std::to_string(st.st_uid) + " (mode " +
          mode_text(st.st_mode) + "), not by the run's user " +
          std::to_string(::geteuid())};
}

Verdict may_read_as_input(const struct stat& st) {
  const std::string owner = "(" + owner_and_mode(st) + ")";
  // The owner and write-bit test comes first. The hard-link test applies only to non-directories,
  // so a file with nlink 2 is refused even when it is otherwise the run's.
  if (!trusted_owner(st.st_uid) || others_may_write(st))
    return {owner + " can be changed by another user"};
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
    return {owner + " has " + std::to_string(st.st_nlink) +
            " hard links, through which it can be changed"};
  return {};
}

Verdict may_take_writes_by_name(const struct stat& folder) {
  if (!trusted_owner(folder.st_uid))
    return {"belongs to another user (" + owner_and_mode(folder) + ")"};
  if (others_may_write(folder))
    return {"can be written by other users (" + owner_and_mode(folder) + ")"};
  return {};
}

Verdict may_step(const struct stat& folder, const struct stat& entry) {
  if (!trusted_owner(folder.st_uid))
    return {"belongs to another user (" + owner_and_mode(folder) + ")"};
  if (!others_may_write(folder)) return {};
  const std::string open =
      "can be written by other users (" + owner_and_mode(folder) + ")";
  // When others may write and the folder is not sticky, anyone could rename or replace the entry,
  // so it is refused whoever owns the entry.
  if ((folder.st_mode & S_ISVTX) == 0) return {open};
  // With the sticky bit set, others cannot remove or rename a trusted owner's entry, so it stands.
  if (trusted_owner(entry.st_uid)) return {};
  return {open + ", and the entry is not root's or the run's user's (" +
          owner_text(entry) + ")"};
}

Verdict may_make_in(const struct stat& folder) {
  struct stat made {};
  // Only st_uid is filled, since may_step reads nothing else of the entry.
  made.st_uid = ::geteuid();
  return may_step(folder, made);
}

Verdict may_follow_link(const struct stat& folder, const struct stat& link) {
  Verdict step = may_step(folder, link);
  // The link's owner replaces the reason only when the step itself was allowed. When the folder
  // already refuses, the folder's reason is kept.
  if (step && !trusted_owner(link.st_uid))
    step.why =
        "holds a symbolic link of another user (" + owner_text(link) + ")";
  return step;
}

}  // namespace quarvel::trust
