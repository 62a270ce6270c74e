// What another user could have left in one of the program's lock folders
// while it was open to others.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/qv_held_folder.h"

namespace quarvel {

// An entry that was removed: what it was ("a symbolic link to \"...\"",
// "a file", "a folder", "a special file", "a file with 2 hard links") and
// its owner.
struct ForeignEntry {
  std::string what;
  uid_t owner = 0;
};

// What the entry `name` of `folder` (a descriptor, or AT_FDCWD with a
// path), seen as `st` without following a link, is when another user could
// have left it there: "a symbolic link to \"...\"", another user's "a
// file", "a folder" or "a special file", or "a file with 2 hard links";
// empty for an entry of this process's user with one name.
std::string foreign_entry_kind(int folder, const std::string& name,
                               const struct stat& st);

// Called once the held folder `folder` is this process's user's alone:
// removes the entry `name` there when another user could have left it while the
// folder was open to others (a symbolic link, an entry another user owns, a
// second name of some other file; a folder with all it holds), while it is
// still what was seen, so the caller's file is made anew.  True, with `found`
// saying what stood there, when it was removed; false when nothing of that kind
// was there or it could not be removed (the caller's open then refuses it).
bool remove_foreign_entry(const HeldFolder& folder, const std::string& name,
                          ForeignEntry& found);

}  // namespace quarvel
