// The one spelling of a resource path, paths made absolute once, and file
// identity (device and inode) for the checks that decide what may be locked,
// emptied or read back.
#pragma once

#include <string>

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

}  // namespace quarvel::module
