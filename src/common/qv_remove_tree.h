// The one way the program removes a directory tree: only a tree of its own,
// never across a mount or a subvolume, never through a symbolic link.
#pragma once

#include <functional>
#include <string>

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

// An entry as seen without following a link.
enum class EntryKind { kFile, kDirectory, kOther };

// True when the entry, named by its path below the tree's top ("leveldb",
// "leveldb/CURRENT"), is one of the module's own files.
using KnownEntry =
    std::function<bool(const std::string& relative, EntryKind kind)>;

// Why the tree at `path` may not be removed, removing nothing; empty when it
// may (nothing at the path, or a parent that is no directory: there is
// nothing to remove).  The text is a predicate to follow the tree's name:
// "is not a directory", "holds what the module did not make
// (\"<path>/<entry>\")", "is a mount point or a subvolume", "holds a mount
// point or another subvolume (\"...\")", ...
// The top must be a directory, not a link, on the same mount and device as
// its parent and not a BTRFS subvolume root; below it no entry may lie on
// another mount or device or be a subvolume root (inode 256 on BTRFS); with
// kKnownFilesOnly every entry must pass `known`.  Never throws
// (std::bad_alloc aside); nothing is written.
std::string tree_refusal(const std::string& path, TreeOwner owner,
                         const KnownEntry& known = {});

// Removes the tree at `path` with everything in it.  True when nothing is
// left at `path` (also when nothing was there).  Everything is checked first
// (`tree_refusal`); a refusal writes one Error record naming the tree and
// why, removes nothing and returns false.  The removal then works through
// descriptors (openat with O_NOFOLLOW and O_DIRECTORY, each level checked
// again by its device, inode and mount), so a folder swapped for a link or a
// mount made meanwhile is not followed: the removal stops there with one
// Error record, keeps what it had not removed yet and returns false.
// Symbolic links in the tree are removed as links; their targets stay.
// Never throws (std::bad_alloc aside).
bool remove_tree(const std::string& path, TreeOwner owner,
                 const KnownEntry& known = {});

}  // namespace quarvel
