// The one way the program removes a directory tree: only a tree of its own,
// never across a mount or a subvolume, never through a symbolic link.
#pragma once

#include <functional>
#include <string>

#include "common/qv_held_folder.h"

namespace quarvel {

// What the caller knows of the tree it asks to remove.
enum class TreeOwner {
  // This run made the tree (a private temporary folder, a destination it
  // created, a state folder it checked before filling it): whatever is in it
  // may go.
  kThisRun,
  // The tree may hold the module's own files only: every entry must pass the
  // caller's `KnownEntry` test, or nothing is removed.
  kKnownFilesOnly,
};

// An entry as seen without following a link.  A plain file with a second
// hard link is kLinkedFile: its content is also someone else's file.
enum class EntryKind { kFile, kLinkedFile, kDirectory, kOther };

// True when the entry, named by its path below the tree's top ("leveldb",
// "leveldb/CURRENT"), is one of the module's own files.
using KnownEntry =
    std::function<bool(const std::string& relative, EntryKind kind)>;

// Why the tree held in `folder` may not be removed, removing nothing; empty
// when it may (also when nothing was there to hold).  The text is a
// predicate to follow the tree's name: "is not a directory", "holds what the
// module did not make (\"<path>/<entry>\")", "is a mount point or a
// subvolume", "holds a mount point or another subvolume (\"...\")", "is no
// longer the folder the run checked: <what stands there now>", ...
// The folder's path must still lead to it (HeldFolder::moved), not through a
// link; it must be on the same mount and device as its parent and not a
// BTRFS subvolume root; below it no entry may lie on another mount or
// device or be a subvolume root (inode 256 on BTRFS); with kKnownFilesOnly
// every entry must pass `known`.  Never throws (std::bad_alloc aside);
// nothing is written.
std::string tree_refusal(const HeldFolder& folder, TreeOwner owner,
                         const KnownEntry& known = {});

// Removes the tree held in `folder` with everything in it.  True when
// nothing is left at its path (also when nothing was held there).
// Everything is checked first (`tree_refusal`); a refusal writes one Error
// record naming the tree and why, removes nothing and returns false.  The
// removal then works through the held descriptor (openat with O_NOFOLLOW
// and O_DIRECTORY below it, each level checked again by its device, inode
// and mount), so a folder swapped for a link or a mount made meanwhile is
// not followed: the removal stops there with one Error record, keeps what
// it had not removed yet and returns false.  The emptied folder's name goes
// from its held parent only while it still names that folder.  Symbolic
// links in the tree are removed as links; their targets stay.  Never throws
// (std::bad_alloc aside).
bool remove_tree(const HeldFolder& folder, TreeOwner owner,
                 const KnownEntry& known = {});

// The same for the entry `name` of the held folder `parent`, opened without
// following a link, once the parent's path is confirmed to lead to it still.
bool remove_tree(const HeldFolder& parent, const std::string& name,
                 TreeOwner owner, const KnownEntry& known = {});

}  // namespace quarvel
