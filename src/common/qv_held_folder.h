// A folder the run checked, made or fills, held open from that moment to its
// last use: every later act goes through the descriptor, and the path
// outside programs are given is confirmed to lead there still.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/qv_fd.h"

namespace quarvel {

enum class LinkAtFolder {
  follow,  // a folder the caller named: a link at the path's end is followed
  refuse,  // a folder the run finds or makes: never through a link
};

class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&&) = default;
  HeldFolder& operator=(HeldFolder&&) = default;

  // Opens the folder at `path` (O_DIRECTORY, and O_NOFOLLOW with
  // LinkAtFolder::refuse), with the folder that holds it.  Not ok() on
  // failure: missing() when nothing is at the path, else `error` is a
  // predicate to follow the folder's name ("is a symbolic link", "is not a
  // directory", "can't be opened (...)").
  static HeldFolder open(const std::string& path, LinkAtFolder link,
                         std::string& error);
  // `name` in the held folder `parent`, never through a link; named
  // parent.path() + "/" + name.
  static HeldFolder open_in(const HeldFolder& parent, const std::string& name,
                            std::string& error);
  // Makes `name` in `parent` with mode 0700 (only the run and the programs
  // it starts use such a folder; the umask may narrow it further) and opens
  // it.  `made` is false when something stood there already: it is then
  // opened as open_in does, for the caller to check.
  static HeldFolder make_in(const HeldFolder& parent, const std::string& name,
                            bool& made, std::string& error);
  // The folder at `path` as an outside program reaches it (links followed,
  // as the caller named it), resolved one component at a time from "/" (or
  // the working folder), each held while the next is opened below it.  A
  // step another user could change is refused (quarvel::trust::may_step,
  // the one rule): an entry of a folder of another user, or of a folder
  // others may write (unless it is sticky and the entry root's or the run's
  // user's); a link is followed only where no other user could have laid it
  // (trust::may_follow_link), every step of its target judged the same way;
  // a ".." step only where the folder left lies in its parent as such a
  // step allows.  With `make`, a missing folder on the way or at the end is
  // made with `mode` (it gets exactly `mode`, whatever the umask), but only
  // where a later walk would take it (trust::may_make_in): never where
  // another user could change it; `made` tells whether the last one was.
  // Not ok() on failure: missing() when something on the way is missing
  // (without `make`), else `error` is a predicate to follow the folder's
  // name ("can't be reached safely: ...", "is not a directory", ...).
  static HeldFolder open_walking(const std::string& path, bool make,
                                 mode_t mode, bool& made, std::string& error);

  bool ok() const { return dir_.ok(); }
  bool missing() const { return missing_; }
  int fd() const { return dir_.get(); }
  int parent_fd() const { return parent_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // True when it was opened through a link the caller named.
  bool followed() const { return followed_; }

  // Empty while path() still leads to this folder, as an outside program
  // reaches it (links followed) and, for a folder opened without following
  // a link, by its own name in its parent; otherwise what stands there now:
  // "nothing stands there now", "a symbolic link to \"...\" stands there
  // now", "another folder stands there now (device 0:45, inode 256)", "a
  // file that is not a folder stands there now".  Writes nothing.
  std::string moved() const;

  // A path that reaches this very folder for a program this process starts,
  // whatever happens meanwhile at path(): "/proc/<pid>/fd/<n>".
  std::string reach() const;
  // The entry `name` of this folder as a program this process starts
  // reaches it: reach() + "/" + name.
  std::string reach(const std::string& name) const;

  // Closes it; ok() is false from now on.
  void reset();

 private:
  // Opens `name` in `parent` with `flags` and takes both; on failure sets
  // `error` (or missing_) and leaves this not ok().
  void open_below(Fd parent, const std::string& name, int flags,
                  std::string& error);

  Fd parent_;
  Fd dir_;
  std::string path_;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool followed_ = false;
  bool missing_ = false;
};

// The path by which a program this process starts reaches what is open at
// `fd`, whatever stands at its name meanwhile: "/proc/<pid>/fd/<fd>".
std::string descriptor_path(int fd);

// What stands at `path` seen without following a link at its end, in the
// words of HeldFolder::moved() ("nothing stands there now", ...), for a
// folder that was not `dev`/`ino`.
std::string what_stands_at(const std::string& path);

}  // namespace quarvel
