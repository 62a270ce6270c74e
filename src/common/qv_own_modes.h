// Who may change what the program makes and keeps: the umask it runs under
// and the modes of the folders and files it keeps from run to run.
#pragma once

#include <sys/types.h>

#include <string>

namespace quarvel {

// The umask the program runs under: what it makes is its own unless the
// mode given where it is made says otherwise.
inline constexpr mode_t kOwnUmask = 077;

// Sets kOwnUmask, so the caller's umask decides nothing the program makes.
void use_own_umask();

// Makes the folder `path` with exactly `mode`, whatever the umask takes
// away.  True when it was made or something stands at `path` already;
// false, errno set, when it can't be made.
bool make_folder(const std::string& path, mode_t mode);

// A mode as its four octal digits ("0644").
std::string mode_text(mode_t mode);

// Takes the folder or file open at `fd` as one the run keeps: it must be
// owned by the run's user, and a mode with bits beyond `widest` is narrowed
// to the bits the two share (0777 with `widest` 0700 gives 0700, 0500 stays
// 0500).  Empty when it is so now; otherwise what stands against it, to
// follow its name: "is owned by user 1000 (mode 0777), not by the run's
// user 0", "can't be narrowed from mode 0777 (...)", "can't be seen (...)".
std::string keep_own(int fd, mode_t widest);

// keep_own for the folder at `path`.  A folder that is missing, can't be
// opened or is another user's is left as it is, and so is one a link at
// `path` leads to (an admin put the folder elsewhere, maybe into a folder
// others share) and a sticky one (shared by design, as /tmp is): the files
// the run keeps in it are checked on their own.
void keep_own_folder(const char* path, mode_t widest);

}  // namespace quarvel
