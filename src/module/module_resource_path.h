// The one spelling of a resource path, paths made absolute once, and file
// identity (device and inode) for the checks that decide what may be locked,
// emptied or read back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/qv_held_folder.h"
#include "common/qv_remove_tree.h"

namespace quarvel::module {

// The lexical normal form of a path: repeated "/" collapsed into one, "."
// components dropped, no trailing "/"; "/" itself stays "/" and an empty path
// stays empty.  ".." is kept as it is (it cannot be resolved without the file
// system).  The lock key, the restriction checks and the archiver's list
// entries all use this form, so two spellings of one path never pass as two
// resources.
std::string normal_resource_path(const std::string& path);

// `path` made absolute against the working directory of the process, which
// the archiver (started after "cd /") does not share, in its normal form.
// An empty path stays empty; an absolute one is returned unchanged.
std::string absolute_path(const std::string& path);

// True when both paths exist and name the same file (device and inode, links
// followed).  Never throws.
bool same_file(const std::string& a, const std::string& b);

// True when `directory` exists and is `path` itself or one of the directories
// above it, compared by identity: the real path of `path` (or, for a path
// that does not exist yet, of its existing part) and its own spelling are
// walked up to "/" and each step is compared with `directory` by device and
// inode.  So a bind mount or a subvol= mount of the same subvolume counts as
// the same directory.  Never throws.
bool is_or_holds(const std::string& directory, const std::string& path);
// The same for a directory known by its identity (a held folder).
bool is_or_holds(dev_t dev, ino_t ino, const std::string& path);

// `path` spelled as `resource` reaches it: `resource` + the components of
// `path` below the directory that is `resource` by identity (its own
// spelling walked up first, then its real path); empty when `path` is not
// `resource` or inside it.  So a work folder reached through a link or
// another mount is named as the archiver meets it while reading the
// resource.  Never throws.
std::string spelled_through(const std::string& resource,
                            const std::string& path);

// The key of a resource's lock: its real path (links resolved, "." and ".."
// gone, as far as it exists), so a symbolic link to the resource meets the
// same lock; an ordinary path is its own key.  A path that can't be resolved
// keeps its normal form.  Never throws.
std::string lock_key(const std::string& resource);

// What a path names, the same through every path that reaches it (links,
// bind and subvol= mounts): "identity " + device major + ":" + minor +
// " inode " + inode.  Empty when nothing exists there.  A resource's second
// lock key, and how a local restriction meets every path to its resource.
// Never throws.
std::string identity_key(const std::string& path);

// The lines of a restriction list that can exclude anything from a backup
// of `resources`: a line that names one of them, lies inside one or holds
// one, compared by spelling (normal form and real path) and by identity
// (device and inode of the line, of the resources and of the directories
// above each).  Empty lines and lines that lie outside every resource are
// left out; the order of the kept lines is theirs.  Never throws.
std::vector<std::string> restrictions_touching(
    const std::vector<std::string>& restrictions,
    const std::vector<std::string>& resources);

// The files the module and the archiver leave in a state folder
// D/<stem>.snap_dir (the state directory of a backup, or a reference
// directory a state file was unpacked into): the archiver's database folder
// "leveldb" holding plain files only, plain files with one link named
// `stem` + "." + anything, and, for a `remote_run`, the probe files of this
// host's runs that no longer run (a killed remote run's shared-folder check
// leaves them; no local run makes any).  Nothing else: no other folder, no
// link, no device, no file with a second hard link, and no stem-named file
// at all for an empty stem.
quarvel::KnownEntry state_folder_files(const std::string& stem,
                                       bool remote_run);

// The files the module leaves in its work directory D/N: the list file and,
// for a `remote_run`, the probe files as above.
quarvel::KnownEntry work_directory_files(bool remote_run);

// True when the held `folder` is the module's to fill in this run and to
// remove at its end: missing (not ok()), or a directory of this process's
// user that no other user can write (quarvel::trust::may_adopt), no mount
// point or subvolume, holds none (by device, mount and subvolume), holds
// only `known` files, and is neither one of `resources` nor above one, by
// identity.  `open_error` is why it could not be held ("is a symbolic
// link"), empty when it was held or is missing.  Otherwise one Error record:
// `prefix` + "the " + `what` + " " + quoted folder + " " + the reason ("is
// or holds the resource \"R\"", "holds what the module did not make
// (\"...\")", "holds a mount point or another subvolume (...)", ...) + ";
// nothing was removed", and false.  Never throws.
bool folder_is_the_modules(const quarvel::HeldFolder& folder,
                           const std::string& open_error,
                           const std::string& what,
                           const std::vector<std::string>& resources,
                           const quarvel::KnownEntry& known,
                           const std::string& prefix);

// Clears the way for a file the run makes as `name` in the folder open at
// `folder` (with O_CREAT | O_EXCL, never opening what stood there): empty
// when nothing is there, or when a plain file with one link of this
// process's user (an earlier run's) was there and is removed now.  Else
// why what stands there is not the run's to replace, as a predicate to
// follow its name ("is a symbolic link", "is not a regular file", "has
// another hard link", "belongs to another user (owner uid 65534, mode
// 0666)", "can't be removed (...)"), and nothing is removed.
std::string clear_own_file(int folder, const std::string& name);

// What to do about an operation directory or a restore's destination that
// another user could change, or that lies where another user laid the way
// to it: follows the Error's reason.
inline constexpr char kSafeFolderAdvice[] =
    "; give a folder that only root can change, on a path through folders no "
    "other user owns, such as one under /var/lib or /srv (to restore for a "
    "user, restore there and hand the files over afterwards)";

// kSafeFolderAdvice when `walk_error` (of HeldFolder::open_walking) is a
// refused step, else empty.
std::string unsafe_folder_advice(const std::string& walk_error);

// True when the held `folder` (or nothing held) is still what its path
// leads to; otherwise one Error record: `prefix` + "the " + `what` + " " +
// quoted folder + " is no longer the folder the run checked: " + what stands
// there now + "; nothing was removed and nothing was packed", and false.
bool folder_is_where_it_was(const quarvel::HeldFolder& folder,
                            const std::string& what, const std::string& prefix);

}  // namespace quarvel::module
