// The rules of who may own what the run adopts, walks, follows or lets a
// program write into.
#include "common/qv_trust.h"

#include <unistd.h>

#include <string>

#include "common/qv_own_modes.h"

namespace quarvel::trust {

namespace {

bool others_may_write(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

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
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {owner + " can be changed by another user"};
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
    return {owner + " has " + std::to_string(st.st_nlink) +
            " hard links, through which it can be changed"};
  return {};
}

Verdict may_take_writes_by_name(const struct stat& folder) {
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0)
    return {"belongs to another user (" + owner_and_mode(folder) + ")"};
  if (others_may_write(folder))
    return {"can be written by other users (" + owner_and_mode(folder) + ")"};
  return {};
}

bool may_step(const struct stat& from, const struct stat& to) {
  return from.st_uid == 0 || from.st_uid == to.st_uid;
}

bool may_make_in(const struct stat& from) {
  struct stat made {};
  made.st_uid = ::geteuid();
  return may_step(from, made);
}

bool may_follow_link(const struct stat& folder, const struct stat& link) {
  const bool open_sticky =
      (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !open_sticky || link.st_uid == 0 || link.st_uid == folder.st_uid;
}

bool may_follow_link_no_other_user_placed(const struct stat& link,
                                          const struct stat& holder) {
  const uid_t me = ::geteuid();
  const auto trusted = [me](uid_t uid) { return uid == 0 || uid == me; };
  return trusted(link.st_uid) && trusted(holder.st_uid) &&
         (!others_may_write(holder) || (holder.st_mode & S_ISVTX) != 0);
}

}  // namespace quarvel::trust
