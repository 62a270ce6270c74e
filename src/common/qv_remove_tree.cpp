// Removal of a directory tree of the program's own, through descriptors,
// stopping at every mount point, subvolume and foreign entry.
#include "common/qv_remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/qv_fd.h"
#include "common/qv_logger.h"
#include "common/qv_quoting.h"

namespace quarvel {

namespace {

// The root directory of every BTRFS subvolume has this inode number.
constexpr unsigned long long kSubvolumeRootInode = 256;

struct Where {
  unsigned long long ino = 0;
  unsigned long long mnt_id = 0;
  dev_t dev = 0;
  mode_t mode = 0;
  bool mount_root = false;
};

// `name` in `dir` (or `dir` itself for ""), links not followed.  -1 with
// errno set when it can't be seen.
int look(int dir, const char* name, Where& where) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT |
                    (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) !=
      0)
    return -1;
  where.ino = st.stx_ino;
  where.mnt_id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
  where.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  where.mode = st.stx_mode;
  where.mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

std::string system_error(int error) { return std::strerror(error); }

// One walk over a tree, checking only or removing as it goes.
class Walk {
 public:
  Walk(std::string top, TreeOwner owner, const KnownEntry& known,
       const Where& root, bool btrfs)
      : top_(std::move(top)),
        owner_(owner),
        known_(known),
        root_(root),
        btrfs_(btrfs) {}

  // Walks the directory open at `dir`, whose entries are named `prefix` +
  // "/" + their name below the top.  False with `problem()` set at the
  // first thing that stops it.
  bool run(int dir, const std::string& prefix, bool remove) {
    std::vector<std::string> names;
    if (!list(dir, prefix, names)) return false;
    for (const std::string& name : names) {
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      Where entry;
      if (look(dir, name.c_str(), entry) != 0) {
        if (remove && errno == ENOENT) continue;
        return stop("holds an entry that can't be seen (" + quoted(relative) +
                    ": " + system_error(errno) + ")");
      }
      if (!on_this_file_system(entry))
        return stop("holds a mount point or another subvolume (" +
                    quoted(relative) + ")");
      const EntryKind kind = S_ISDIR(entry.mode)   ? EntryKind::kDirectory
                             : S_ISREG(entry.mode) ? EntryKind::kFile
                                                   : EntryKind::kOther;
      if (owner_ == TreeOwner::kKnownFilesOnly &&
          (!known_ || !known_(relative, kind)))
        return stop("holds what the module did not make (" + quoted(relative) +
                    ")");
      if (kind == EntryKind::kDirectory) {
        Fd sub(::openat(dir, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Where opened;
        if (!sub.ok() || look(sub.get(), "", opened) != 0)
          return stop("holds a folder that can't be opened (" +
                      quoted(relative) + ": " + system_error(errno) + ")");
        if (opened.ino != entry.ino || opened.dev != entry.dev ||
            !on_this_file_system(opened))
          return stop("changed while it was read (" + quoted(relative) + ")");
        if (!run(sub.get(), relative, remove)) return false;
      }
      if (!remove) continue;
      const int flags = kind == EntryKind::kDirectory ? AT_REMOVEDIR : 0;
      if (::unlinkat(dir, name.c_str(), flags) != 0 && errno != ENOENT)
        return stop("holds an entry that can't be removed (" +
                    quoted(relative) + ": " + system_error(errno) + ")");
    }
    return true;
  }

  bool on_this_file_system(const Where& entry) const {
    if (entry.dev != root_.dev || entry.mount_root) return false;
    if (root_.mnt_id != 0 && entry.mnt_id != root_.mnt_id) return false;
    return !(btrfs_ && S_ISDIR(entry.mode) && entry.ino == kSubvolumeRootInode);
  }

  const std::string& problem() const { return problem_; }

 private:
  bool list(int dir, const std::string& prefix,
            std::vector<std::string>& names) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (stream == nullptr) {
      const int error = errno;
      if (copy >= 0) ::close(copy);
      return stop("can't be read (" + quoted(prefix) + ": " +
                  system_error(error) + ")");
    }
    ::rewinddir(stream);
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0)
      return stop("can't be read (" + quoted(prefix) + ": " +
                  system_error(error) + ")");
    return true;
  }

  std::string quoted(const std::string& relative) const {
    return as_quoted(relative.empty() ? top_ : top_ + "/" + relative);
  }

  bool stop(const std::string& problem) {
    problem_ = problem;
    return false;
  }

  std::string top_;
  TreeOwner owner_;
  const KnownEntry& known_;
  Where root_;
  bool btrfs_;
  std::string problem_;
};

// The tree's top opened below its parent, both checked.  `missing` is set
// when nothing is at the path.
struct Top {
  Fd parent;
  Fd dir;
  std::string name;
  Where where;
  bool btrfs = false;
  bool missing = false;
  std::string problem;
};

void open_top(const std::string& path, Top& top) {
  std::string spelled = path;
  while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
  const std::string::size_type slash = spelled.rfind('/');
  const std::string parent = slash == std::string::npos
                                 ? "."
                                 : spelled.substr(0, slash == 0 ? 1 : slash);
  top.name = slash == std::string::npos ? spelled : spelled.substr(slash + 1);
  if (top.name.empty() || top.name == "." || top.name == "..") {
    top.problem = "names no tree of its own";
    return;
  }
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Where above;
  // A parent that is missing or not a directory holds nothing either.
  if (!parent_fd.ok() || look(parent_fd.get(), "", above) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      top.missing = true;
    } else {
      top.problem =
          "lies in a folder that can't be opened (" + system_error(errno) + ")";
    }
    return;
  }
  if (look(parent_fd.get(), top.name.c_str(), top.where) != 0) {
    if (errno == ENOENT)
      top.missing = true;
    else
      top.problem = "can't be seen (" + system_error(errno) + ")";
    return;
  }
  if (S_ISLNK(top.where.mode)) {
    top.problem = "is a symbolic link";
    return;
  }
  if (!S_ISDIR(top.where.mode)) {
    top.problem = "is not a directory";
    return;
  }
  Fd dir(::openat(parent_fd.get(), top.name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Where opened;
  if (!dir.ok() || look(dir.get(), "", opened) != 0) {
    top.problem = "can't be opened (" + system_error(errno) + ")";
    return;
  }
  struct statfs fs {};
  top.btrfs = ::fstatfs(dir.get(), &fs) == 0 &&
              static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
  const bool other_mount =
      opened.mount_root || (above.mnt_id != 0 && opened.mnt_id != above.mnt_id);
  if (opened.ino != top.where.ino || opened.dev != top.where.dev) {
    top.problem = "changed while it was opened";
  } else if (other_mount || opened.dev != above.dev ||
             (top.btrfs && opened.ino == kSubvolumeRootInode)) {
    top.problem = "is a mount point or a subvolume";
  }
  top.where = opened;
  top.parent.reset(parent_fd.release());
  top.dir.reset(dir.release());
}

}  // namespace

std::string tree_refusal(const std::string& path, TreeOwner owner,
                         const KnownEntry& known) {
  Top top;
  open_top(path, top);
  if (top.missing || !top.problem.empty()) return top.problem;
  Walk walk(path, owner, known, top.where, top.btrfs);
  if (!walk.run(top.dir.get(), "", false)) return walk.problem();
  return {};
}

bool remove_tree(const std::string& path, TreeOwner owner,
                 const KnownEntry& known) {
  Top top;
  open_top(path, top);
  if (top.missing) return true;
  std::string problem = top.problem;
  Walk walk(path, owner, known, top.where, top.btrfs);
  if (problem.empty() && !walk.run(top.dir.get(), "", false))
    problem = walk.problem();
  if (!problem.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "Unable to remove " << as_quoted(path) << ": it " << problem
        << "; nothing was removed" << std::endl;
    return false;
  }
  if (!walk.run(top.dir.get(), "", true)) {
    QvLogStream(QvLogLvl::Error)
        << "Removal of " << as_quoted(path) << " stopped: it " << walk.problem()
        << std::endl;
    return false;
  }
  // The name must still be the folder just emptied.
  Where now;
  std::string failure;
  if (look(top.parent.get(), top.name.c_str(), now) != 0) {
    if (errno == ENOENT) return true;
    failure = system_error(errno);
  } else if (now.ino != top.where.ino || now.dev != top.where.dev) {
    failure = "another entry took its name";
  } else if (::unlinkat(top.parent.get(), top.name.c_str(), AT_REMOVEDIR) !=
                 0 &&
             errno != ENOENT) {
    failure = system_error(errno);
  }
  if (failure.empty()) return true;
  QvLogStream(QvLogLvl::Error)
      << "Removal of " << as_quoted(path)
      << " stopped: the emptied folder can't be removed (" << failure << ")"
      << std::endl;
  return false;
}

}  // namespace quarvel
