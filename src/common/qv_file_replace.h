// Replacing a file's whole content: one writer at a time, never half written,
// never through a link planted where a new file goes, keeping everything of
// the file (owner, group, mode, other hard links, extended attributes and
// ACLs), and never over a file that changed since it was read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/qv_fd.h"
#include "common/qv_file_lock.h"

namespace quarvel {

// The lock a read takes on the file it reads (this program's own lock on the
// file's identity, FileLock in common/qv_file_lock.h: every name of the
// file, hard links and symbolic links alike, shares it, and no other user
// can take it).  A locked read that finds the copy of a save killed halfway
// puts the file's former content back first (under the exclusive lock).
enum class ReadLock {
  none,
  // Shared: the read never sees a save of another process half done.
  shared,
  // Exclusive, held as long as the FileReading lives: from the read of an
  // edit to its save, no other editor of this program reads or writes the
  // file.  Programs that ignore the lock are still caught by the comparison
  // replace_file makes just before it writes.
  exclusive,
};

struct ReadOptions {
  ReadLock lock = ReadLock::none;
  // A larger file is refused unread ("Can't read '<path>': larger than N
  // bytes").
  std::size_t max_size = SIZE_MAX;
  // When set, the path is taken only where no other user could change a
  // step of it (quarvel::trust::may_step, see LinkAtDestination::refuse): a
  // symbolic link at the path or in its folder path is followed only when
  // no other user could have placed it ("Can't read '<path>': a symbolic
  // link another user could have placed is there; ..."), and a folder on
  // the way that others may write is refused.
  bool others_links_refused = false;
};

// What a reader saw of a file: which file it was (device and inode of the
// file opened), every byte it held and, when the read took a lock, the
// descriptor that holds it (released when the reading goes).
struct FileReading {
  dev_t device = 0;
  ino_t inode = 0;
  std::string content;
  FileLock lock;
};

// Reads the regular file that `path` names (symbolic links followed) whole,
// opened with open_regular_input (common/qv_input_file.h), so a FIFO or a
// device there fails at once.  With a lock, it waits for the lock at most
// kFileLockWaitSeconds, and reads only once the path still names the file
// it locked (a writer may have renamed a new file into place meanwhile).
// False, with `error` set ("Can't read '<path>': <reason>", "Can't lock
// '<path>': <reason>"), when it cannot be opened, locked or read, is not a
// regular file or is larger than allowed; `reading` is then unchanged.
bool read_whole_file(const std::string& path, FileReading& reading,
                     std::string& error, const ReadOptions& options = {});

// What a symbolic link at the destination means.
enum class LinkAtDestination {
  // Followed: the file it names is replaced and the link stays a link (an
  // edited file, a configuration file).  A link that names nothing is
  // refused.
  follow,
  // Refused: a new file is never written through a link at its place, and
  // its folder is reached only by steps no other user could change
  // (quarvel::trust::may_step; links by trust::may_follow_link: owned by
  // root or this process's user, in a folder that only they may change);
  // anything else in the folder's path is refused ("Can't write '<path>':
  // ... a symbolic link ...", "... its folder path leads through ...").
  refuse,
};

struct ReplaceOptions {
  LinkAtDestination link = LinkAtDestination::follow;
  // When set, the file at the destination must still be the one that was
  // read: same device and inode, byte-identical content, checked when the
  // save begins and again right before the write.  A file removed, swapped
  // or changed since is not overwritten.  When the reading holds a lock,
  // replace_file works under it; otherwise it takes the exclusive lock on
  // the file at the destination itself for the save (without `expected`, a
  // file another writer renamed into place while the save waited is the one
  // locked and replaced).
  const FileReading* expected = nullptr;
};

// Replaces the content of the file at `path` with `content`, whole or not at
// all:
// - no file there: a temporary file in the same directory, made as any new
//   file is (mode 0666 less the umask, or the folder's default ACL; the
//   process's owner), is written, synced, and moved into place only while
//   nothing has appeared there;
// - a regular file with no other hard link: a temporary file given its
//   owner, group, mode and every extended attribute (ACLs included; none it
//   did not have) is written, synced and renamed over it;
// - a regular file with other hard links, a mount point (a file bound over
//   another), or a file whose owner or extended attributes the process
//   cannot give to a new file: the file itself is rewritten and synced,
//   after a synced copy of its old content (SaveCopy in the lock folder, or
//   beside the file when that folder can't be used), so every link sees the
//   new content and everything else of the file stays; the copy is removed
//   afterwards (or, when the old content could not be put back after a
//   failed write, kept and named in `error`);
// - the directory is synced after the rename.
// Refused, with nothing written: anything but a regular file
// ("Can't replace '<path>': not a regular file"), a file this process may not
// write, a symbolic link under LinkAtDestination::refuse, a file that differs
// from `expected`, a lock not had within kFileLockWaitSeconds.  True on
// success; false with `error` set on any failure, the file then as it was
// and no temporary file left.  Writes nothing to stdout or stderr.
bool replace_file(const std::string& path, const std::string& content,
                  const ReplaceOptions& options, std::string& error);

}  // namespace quarvel
