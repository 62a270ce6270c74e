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
#include "common/qv_held_folder.h"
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
  // Defaults to 1, so a Where that was never filled reads as a file with a single name.
  unsigned long long nlink = 1;
  bool mount_root = false;
};

// `name` in `dir` (or `dir` itself for ""), links not followed.  -1 with
// errno set when it can't be seen.
int look(int dir, const char* name, Where& where) {
  // statx fills only what the kernel reports, so mnt_id falls back to 0 when STATX_MNT_ID is
  // absent from stx_mask, and mount_root counts only where the attributes mask says the kernel
  // knows that attribute. AT_NO_AUTOMOUNT keeps the look from triggering an automount.
  // AT_EMPTY_PATH lets "" describe `dir` itself.
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT |
                    (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags,
              STATX_TYPE | STATX_INO | STATX_MNT_ID | STATX_NLINK, &st) != 0)
    return -1;
  where.ino = st.stx_ino;
  where.mnt_id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
  where.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  where.mode = st.stx_mode;
  where.nlink = st.stx_nlink;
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
    // All names are gathered before anything is judged or removed, so unlinking entries never
    // disturbs the directory stream being read.
    std::vector<std::string> names;
    if (!list(dir, prefix, names)) return false;
    for (const std::string& name : names) {
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      Where entry;
      if (look(dir, name.c_str(), entry) != 0) {
        // During removal, an entry that vanished between the listing and this look is already
        // gone, which is what removal wants. In the check pass the same vanishing is a refusal.
        if (remove && errno == ENOENT) continue;
        return stop("holds an entry that can't be seen (" + quoted(relative) +
                    ": " + system_error(errno) + ")");
      }
      if (!on_this_file_system(entry))
        return stop("holds a mount point or another subvolume (" +
                    quoted(relative) + ")");
      // The order of the tests matters: a regular file with nlink 2 becomes kLinkedFile, a
      // symbolic link or device becomes kOther, and only a regular file with one name is kFile.
      const EntryKind kind = S_ISDIR(entry.mode)    ? EntryKind::kDirectory
                             : !S_ISREG(entry.mode) ? EntryKind::kOther
                             : entry.nlink > 1      ? EntryKind::kLinkedFile
                                                    : EntryKind::kFile;
      // Under kKnownFilesOnly an empty `known` refuses every entry rather than allowing it, so a
      // caller that forgets the test removes nothing.
      if (owner_ == TreeOwner::kKnownFilesOnly &&
          (!known_ || !known_(relative, kind)))
        return stop("holds what the module did not make (" + quoted(relative) +
                    ")");
      if (kind == EntryKind::kDirectory) {
        // The entry is opened by name again, so O_NOFOLLOW and O_DIRECTORY make the open fail if
        // the name became a link or a non-directory after the look above.
        Fd sub(::openat(dir, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Where opened;
        if (!sub.ok() || look(sub.get(), "", opened) != 0)
          return stop("holds a folder that can't be opened (" +
                      quoted(relative) + ": " + system_error(errno) + ")");
        // The opened descriptor's inode and device must match what the name showed a moment
        // earlier. Otherwise the directory was swapped between statx and openat, and the walk must
        // not descend into the replacement.
        if (opened.ino != entry.ino || opened.dev != entry.dev ||
            !on_this_file_system(opened))
          return stop("changed while it was read (" + quoted(relative) + ")");
        // Depth first: a sub-folder is emptied before control returns here, so the AT_REMOVEDIR
        // unlink below finds it empty.
        if (!run(sub.get(), relative, remove)) return false;
      }
      if (!remove) continue;
      const int flags = kind == EntryKind::kDirectory ? AT_REMOVEDIR : 0;
      // ENOENT is tolerated because something else removed the entry first, and the goal is that
      // it be gone.
      if (::unlinkat(dir, name.c_str(), flags) != 0 && errno != ENOENT)
        return stop("holds an entry that can't be removed (" +
                    quoted(relative) + ": " + system_error(errno) + ")");
    }
    return true;
  }

  bool on_this_file_system(const Where& entry) const {
    // An entry is foreign when it has another device or is a mount root. Its mount id is compared
    // only when the top's mount id is known (non-zero). A BTRFS subvolume root shares the device
    // number, so it is caught by its directory inode instead.
    if (entry.dev != root_.dev || entry.mount_root) return false;
    if (root_.mnt_id != 0 && entry.mnt_id != root_.mnt_id) return false;
    return !(btrfs_ && S_ISDIR(entry.mode) && entry.ino == kSubvolumeRootInode);
  }

  const std::string& problem() const { return problem_; }

 private:
  bool list(int dir, const std::string& prefix,
            std::vector<std::string>& names) {
    // The descriptor is duplicated because closedir closes the descriptor fdopendir was given,
    // while the caller's `dir` must stay open for statx, openat and unlinkat.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (stream == nullptr) {
      const int error = errno;
      if (copy >= 0) ::close(copy);
      return stop("can't be read (" + quoted(prefix) + ": " +
                  system_error(error) + ")");
    }
    ::rewinddir(stream);
    // readdir returns null both at the end and on error. Only a changed errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // errno is saved before closedir, which could overwrite it.
    const int error = errno;
    ::closedir(stream);
    if (error != 0)
      return stop("can't be read (" + quoted(prefix) + ": " +
                  system_error(error) + ")");
    return true;
  }

  std::string quoted(const std::string& relative) const {
    // An empty relative path names the top itself, as when the top folder cannot be listed.
    return as_quoted(relative.empty() ? top_ : top_ + "/" + relative);
  }

  // Only the most recent problem is kept. Every caller returns at once, so that is the first
  // problem met.
  bool stop(const std::string& problem) {
    problem_ = problem;
    return false;
  }

  std::string top_;
  TreeOwner owner_;
  // Held by reference: the caller's `known` must outlive the Walk.
  const KnownEntry& known_;
  Where root_;
  bool btrfs_;
  std::string problem_;
};

// The held folder's top checked against the folder that holds it.
struct Top {
  Where where;
  bool btrfs = false;
  std::string problem;
};

void check_top(const HeldFolder& folder, Top& top) {
  if (!folder.ok()) {
    top.problem = folder.moved();
    return;
  }
  // A top reached through a link, or one without a held parent to compare against, is refused
  // before anything is looked at.
  if (folder.followed() || folder.parent_fd() < 0) {
    top.problem = "is reached through a symbolic link";
    return;
  }
  const std::string moved = folder.moved();
  if (!moved.empty()) {
    top.problem = "is no longer the folder the run checked: " + moved;
    return;
  }
  Where above;
  if (look(folder.parent_fd(), "", above) != 0 ||
      look(folder.fd(), "", top.where) != 0) {
    top.problem = "can't be seen (" + system_error(errno) + ")";
    return;
  }
  struct statfs fs {};
  // A failed fstatfs counts as not BTRFS, and then the subvolume-root test cannot apply.
  top.btrfs = ::fstatfs(folder.fd(), &fs) == 0 &&
              static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
  // The top must sit on its parent's mount and device. A mount id of 0 means it is unknown, and
  // then only the device and the mount-root attribute decide.
  const bool other_mount =
      top.where.mount_root ||
      (above.mnt_id != 0 && top.where.mnt_id != above.mnt_id);
  if (other_mount || top.where.dev != above.dev ||
      (top.btrfs && top.where.ino == kSubvolumeRootInode))
    top.problem = "is a mount point or a subvolume";
}

}  // namespace

std::string tree_refusal(const HeldFolder& folder, TreeOwner owner,
                         const KnownEntry& known) {
  // Nothing held because nothing is there: there is no tree to refuse, so the answer is empty.
  if (!folder.ok() && folder.missing()) return {};
  Top top;
  check_top(folder, top);
  if (!top.problem.empty()) return top.problem;
  Walk walk(folder.path(), owner, known, top.where, top.btrfs);
  // Passing false runs the walk as a check only. The first entry that stops it becomes the refusal
  // text.
  if (!walk.run(folder.fd(), "", false)) return walk.problem();
  return {};
}

bool remove_tree(const HeldFolder& folder, TreeOwner owner,
                 const KnownEntry& known) {
  if (!folder.ok() && folder.missing()) return true;
  const std::string& path = folder.path();
  Top top;
  check_top(folder, top);
  // The Walk is built even after a top refusal, but it runs only while `problem` is still empty.
  std::string problem = top.problem;
  Walk walk(path, owner, known, top.where, top.btrfs);
  // The whole tree is checked before anything is removed, so a refusal anywhere leaves the tree as
  // it was.
  if (problem.empty() && !walk.run(folder.fd(), "", false))
    problem = walk.problem();
  if (!problem.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "Unable to remove " << as_quoted(path) << ": it " << problem
        << "; nothing was removed" << std::endl;
    return false;
  }
  // The second pass re-checks each level as it goes. A change made since the check stops the
  // removal partway, leaving the rest in place.
  if (!walk.run(folder.fd(), "", true)) {
    QvLogStream(QvLogLvl::Error)
        << "Removal of " << as_quoted(path) << " stopped: it " << walk.problem()
        << std::endl;
    return false;
  }
  // The name must still be the folder just emptied.
  Where now;
  std::string failure;
  // The top is removed through its parent by name, so the name is looked at first. ENOENT means it
  // is already gone, which counts as success.
  if (look(folder.parent_fd(), folder.name().c_str(), now) != 0) {
    if (errno == ENOENT) return true;
    failure = system_error(errno);
  } else if (now.ino != top.where.ino || now.dev != top.where.dev) {
    failure = "another entry took its name";
  } else if (::unlinkat(folder.parent_fd(), folder.name().c_str(),
                        AT_REMOVEDIR) != 0 &&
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

bool remove_tree(const HeldFolder& parent, const std::string& name,
                 TreeOwner owner, const KnownEntry& known) {
  const std::string moved = parent.moved();
  std::string error;
  const HeldFolder folder =
      moved.empty() ? HeldFolder::open_in(parent, name, error) : HeldFolder();
  // A missing entry counts as removed only when the parent still checks out. When the parent
  // moved, the default HeldFolder is never trusted and the error names the parent instead.
  if (folder.ok() || (folder.missing() && moved.empty()))
    return remove_tree(folder, owner, known);
  QvLogStream(QvLogLvl::Error)
      << "Unable to remove " << as_quoted(parent.path() + "/" + name) << ": "
      << (moved.empty() ? "it " + error
                        : "the folder that holds it is no longer the one the "
                          "run checked: " +
                              moved)
      << "; nothing was removed" << std::endl;
  return false;
}

}  // namespace quarvel
