// The mount table as this process sees it (/proc/self/mountinfo), and the
// directories the snapshot code makes for a mount and takes away again.
// Nothing here throws; failures come back as false with the system's text.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarvel::module {

// A field of /proc/mounts or /proc/self/mountinfo as it was before the
// kernel escaped it: a backslash and three octal digits stand for one
// character (blank, tab, line feed and backslash are written that way).
std::string decoded_mount_field(const std::string& field);

// One line of /proc/self/mountinfo.
struct mount_entry {
  long id = -1;
  long parent_id = -1;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the directory of the file system mounted here
  std::string mount_point;  // where, decoded
};

// Reads /proc/self/mountinfo in order; lines without its layout are
// skipped.  False (with the reason in `error`) when it can't be read.
bool read_mount_table(std::vector<mount_entry>& entries, std::string& error);

// The mount that shows at `dir` (the last one mounted there); null when
// nothing is mounted there.  `dir` is compared as the table writes it:
// absolute, with symbolic links resolved.
const mount_entry* visible_mount(const std::vector<mount_entry>& entries,
                                 const std::string& dir);

// `path` as an absolute path, without resolving anything: a relative one
// is taken from the working directory.  False (with the reason in `error`)
// when that is gone.
bool absolute_path(const std::string& path, std::string& out,
                   std::string& error);

// A directory a call made, known by its identity, so that it is taken away
// only while it is still that directory.
struct made_directory {
  std::string path;  // absolute
  dev_t device = 0;
  ino_t inode = 0;
};

// Makes the absolute directory `dir` (mode 0777 less the umask), with its
// missing parents when `parents` is true, walking the path as written ("."
// and ".." included, as "mkdir -p" does).  `made` receives each directory
// made, outermost first; `existed` tells whether `dir` was there already.
// False (with the reason in `error`) when a step fails: what was made
// stays in `made` for remove_made_directories().
bool make_directories(const std::string& dir, bool parents,
                      std::vector<made_directory>& made, bool& existed,
                      std::string& error);

// Removes the directories of `made`, innermost first, each with rmdir and
// only while the path still names the directory that was made (same device
// and inode): one that holds something or is a mount point stays, one that
// was replaced is not touched.  `made` keeps those that stayed; true when
// none did.
bool remove_made_directories(std::vector<made_directory>& made);

}  // namespace quarvel::module
