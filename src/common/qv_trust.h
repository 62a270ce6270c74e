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

// Root or the run's user: the only owners a root run's ways and inputs may
// depend on.
bool trusted_owner(uid_t uid);

// True when the group or others may write what `st` describes (with an
// access ACL the group bits are its mask).
bool others_may_write(const struct stat& st);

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

// The one rule of a safe step: the entry `entry` of the folder `folder` (a
// folder a walk enters, a link it follows, a file it opens, a folder it
// makes; for a ".." step the folder left, as an entry of its parent) can be
// changed by nobody but root and the run's user.  That holds where the
// folder is theirs and neither its group nor others may write it, or where
// it is theirs and sticky and the entry is theirs too (root's or the run's
// user's): a sticky folder lets others add names, never rename or remove
// those.  A folder of root's that others may write (0777, a 2775 group
// folder) is as good as another user's.  `why` is a predicate to follow the
// folder's name: "belongs to another user (owner uid 65534, mode 0755)",
// "can be written by other users (owner uid 0, mode 0777)", "can be written
// by other users (owner uid 0, mode 1775), and the entry is not root's or
// the run's user's (owner uid 65534)".
Verdict may_step(const struct stat& folder, const struct stat& entry);

// A folder the run makes in `folder` on a walk: allowed where the folder,
// once made (the run's user's), is a step may_step allows, so that a later
// walk takes what this one made.
Verdict may_make_in(const struct stat& folder);

// A symbolic link found in `folder` that a walk follows: only one no other
// user could have laid, the step onto it allowed by may_step and the link
// itself root's or the run's user's.  Every step its target takes is judged
// by may_step in turn, so a trusted link never vouches for a way another
// user could change.  `why` follows the folder's name, as may_step's; for a
// link of another user "holds a symbolic link of another user (owner uid
// 65534)".
Verdict may_follow_link(const struct stat& folder, const struct stat& link);

}  // namespace quarvel::trust
