// A file a program the run starts reads by its name in a folder the run
// holds (a meta file the client named, with the state the archiver keeps
// beside it): handed over only where no other user could put another file
// at that name or beside it, and confirmed to be the file checked once the
// program has ended.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/qv_held_folder.h"

namespace quarvel::module {

class HandedFile {
 public:
  // Takes `name` in the held `folder`, which the run opened and checked as
  // the file `checked` describes, or which was missing (`checked` null;
  // `name` may then go on below a missing folder).  Empty when no other
  // user could change what a program reads at that name or beside it;
  // otherwise a predicate to follow the file's path ("is in the folder ...
  // where another user can put their own file at its name") and nothing is
  // kept.
  std::string take(HeldFolder folder, const std::string& name,
                   const struct stat* checked);

  // The same for the file at `path`: its folder reached as the caller
  // named it (HeldFolder::open_walking), or, when the file was missing, its
  // nearest folder that is there.  Refused too when the name no longer
  // leads to `checked`.
  std::string take_path(const std::string& path, const struct stat* checked);

  bool ok() const { return folder_.ok(); }
  // Its path as the folder was named.
  std::string path() const { return folder_.path() + "/" + name_; }
  // How a program reaches it: "/proc/<pid>/fd/<n>/<name>".
  std::string reach() const { return folder_.reach(name_); }
  // Empty while the name still leads to the file checked and nothing
  // another user could have put is beside it; otherwise what stands there
  // now ("another file (owner uid 65534, mode 0644) stands at \"...\"
  // now").
  std::string changed() const;
  void reset();

 private:
  HeldFolder folder_;
  std::string name_;
  dev_t dev_ = 0;  // the file checked
  ino_t ino_ = 0;
  bool missing_ = false;  // nothing stood there when it was checked
  bool open_to_others_ = false;
};

}  // namespace quarvel::module
