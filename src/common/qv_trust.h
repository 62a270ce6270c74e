// Who may own what the run adopts, walks through, follows or lets a program
// write into: each rule one function, named after what it allows, so that
// every caller (and the first run as the last) judges by the same rule.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace quarvel::trust {

// The answer of a rule: allowed, or why not.  `why` is a predicate to
// follow the name of what was judged ("belongs to another user (owner uid
// 65534, mode 0755)"); empty when allowed.
struct Verdict {
  std::string why;
  explicit operator bool() const { return why.empty(); }
};

// "owner uid 65534" for what `st` describes.
std::string owner_text(const struct stat& st);

// "owner uid 65534, mode 0755" for what `st` describes.
std::string owner_and_mode(const struct stat& st);

// A folder or file the run takes as its own to fill, keep or remove (a
// left-over work or state folder, an earlier run's file, a restriction
// list): the run's user's, and neither its group nor others may write it
// (with an access ACL the group bits are its mask, so a named user or group
// that may write shows there too).  Refused: "belongs to another user
// (owner uid 65534, mode 0755)", "can be written by other users (owner uid
// 0, mode 0777)".
Verdict may_adopt(const struct stat& st);

// What the run keeps from run to run in a folder of its own (lock files,
// log files, the lock folder itself): the run's user's, whatever its mode
// (the keeper narrows a wide one).  Refused: "is owned by user 65534 (mode
// 0777), not by the run's user 0".
Verdict may_keep(const struct stat& st);

// A folder a program the run starts writes into by name (the operation
// directory D with the archive, its signature and temporaries, a restore's
// destination): owned by the run's user or by root, with no write bit for
// its group or others, since whoever can write there can turn a write by
// name into a write of any file.  Refused: "belongs to user 65534 (mode
// 0755)", "can be written by other users (owner uid 0, mode 1777)".
Verdict may_take_writes_by_name(const struct stat& folder);

// A file the run reads as an input that decides what it does (a client's
// state or meta file, a key, a task secret), judged on what was opened:
// its owner is the run's user or root, it has one name (another hard link
// is a name someone else may hold and change it through), and neither its
// group nor others may write it.  Refused: "(owner uid 65534, mode 0644)
// can be changed by another user", "(owner uid 0, mode 0600) has 2 hard
// links, through which it can be changed".
Verdict may_read_as_input(const struct stat& st);

// A step of a walk from `from` (a folder, or a link the walk came
// through) into the entry `to`: refused when another user could have laid
// it, that is when `from` belongs to a user other than root and `to` to
// someone else.
bool may_step(const struct stat& from, const struct stat& to);

// A folder the run makes in `from` on its walk: allowed only where the
// folder, once made, is a step may_step allows, so that a later walk
// takes what this one made.
bool may_make_in(const struct stat& from);

// A link found in `folder` the walk follows: refused where the kernel's
// protection of links in sticky folders would refuse it for another user
// (the folder is sticky and others may write it, and neither root nor the
// folder's owner made the link).
bool may_follow_link(const struct stat& folder, const struct stat& link);

// A link on the way to a file the run replaces whole or reads to edit (a
// configuration or saved file): followed only when no one but root and the
// run's user could have placed it: the link is theirs and so is the folder
// `holder` holding it, which no one else may change (a sticky folder lets
// others add entries but not replace this one).
bool may_follow_link_no_other_user_placed(const struct stat& link,
                                          const struct stat& holder);

}  // namespace quarvel::trust
