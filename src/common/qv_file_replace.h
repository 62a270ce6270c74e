// Replacing a file's whole content: never half written, never through a link
// planted where a new file goes, keeping the file's owner, group, mode and
// other hard links, and never over a file that changed since it was read.
#pragma once

#include <sys/types.h>

#include <string>

namespace quarvel {

// What a reader saw of a file: which file it was (device and inode of the
// file opened) and every byte it held.
struct FileReading {
  dev_t device = 0;
  ino_t inode = 0;
  std::string content;
};

// Reads the regular file that `path` names (symbolic links followed) whole.
// False, with `error` set ("Can't read '<path>': <reason>"), when it cannot
// be opened or read or is not a regular file; `reading` is then unchanged.
bool read_whole_file(const std::string& path, FileReading& reading,
                     std::string& error);

// What a symbolic link at the destination means.
enum class LinkAtDestination {
  // Followed: the file it names is replaced and the link stays a link (an
  // edited file, a configuration file).  A link that names nothing is
  // refused.
  follow,
  // Refused: a new file is never written through a link at its place.
  refuse,
};

struct ReplaceOptions {
  LinkAtDestination link = LinkAtDestination::follow;
  // When set, the file at the destination must still be the one that was
  // read: same device and inode, byte-identical content.  A file removed,
  // swapped or changed since is not overwritten.
  const FileReading* expected = nullptr;
};

// Replaces the content of the file at `path` with `content`, whole or not at
// all:
// - no file there: a temporary file in the same directory is written,
//   synced, and moved into place only while nothing has appeared there
//   (mode 0666 less the umask, the process's owner);
// - a regular file with no other hard link: a temporary file given its
//   owner, group and mode is written, synced and renamed over it;
// - a regular file with other hard links, or whose owner the process cannot
//   give to a new file: the file itself is rewritten and synced, after a
//   synced copy of its old content beside it, so every link sees the new
//   content and owner, group and mode stay; the copy is removed afterwards
//   (or, when the old content could not be put back after a failed write,
//   kept and named in `error`);
// - the directory is synced after the rename.
// Refused, with nothing written: anything but a regular file
// ("Can't replace '<path>': not a regular file"), a file this process may not
// write, a symbolic link under LinkAtDestination::refuse, a file that differs
// from `expected`.  True on success; false with `error` set on any failure,
// the file then as it was and no temporary file left.  Writes nothing to
// stdout or stderr.
bool replace_file(const std::string& path, const std::string& content,
                  const ReplaceOptions& options, std::string& error);

}  // namespace quarvel
