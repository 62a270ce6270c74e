// Opening a file the program takes as input (a client's state file, a task
// secret, a configuration file, a list): a FIFO, a device or a socket at its
// path never holds the run, and what was checked is the file that is read.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/qv_fd.h"

namespace quarvel {

enum class LinkAtInput {
  follow,  // a symbolic link at the path is followed to its target
  refuse,  // a symbolic link at the path itself is refused
};

// Opens `path` for reading without blocking (O_NONBLOCK|O_NOCTTY|O_CLOEXEC,
// so a FIFO without a writer or a device answers at once), checks that what
// was opened is a regular file, and gives back the descriptor in blocking
// mode with its status in `info`.  On failure the descriptor is not ok() and
// `error` says why: "Can't read '<path>': <strerror>" when it can't be
// opened, "Can't read '<path>': not a regular file" for anything else; errno
// is then the failed call's, or 0 when what was opened is not a regular
// file (`info` then holds its status).  Writes nothing.
Fd open_regular_input(const std::string& path, struct stat& info,
                      std::string& error,
                      LinkAtInput link = LinkAtInput::follow);

// The same, for callers that need only the check and the descriptor.
Fd open_regular_input(const std::string& path, std::string& error,
                      LinkAtInput link = LinkAtInput::follow);

// What came of opening an input file as the run's own.
enum class OwnInput {
  opened,   // `fd` holds it
  missing,  // nothing at the path, nor a folder on its way
  failed,   // it, or a folder on its way, can't be opened or is no file
  refused,  // it, or the way to it, is another user's to change
};

// Opens the input file at `path` as the run's own: its folder reached by
// HeldFolder::open_walking (the caller's links followed, no step another
// user could have laid), the file itself from that folder without
// following a link and without blocking, and judged on what was opened: a
// regular file that trust::may_read_as_input accepts, in a place in its
// folder that no other user could change (trust::may_step, the walk's rule
// for its last step: a folder of root's others may write is refused unless
// it is sticky).  `fd` and `info` get the file and its status.
// Otherwise `cause` says why, to follow the file's name: for `failed` the
// system's words or what stands there ("a FIFO", "a directory", "a
// symbolic link (owner uid 0), which an input is never read through"), for
// `refused` a predicate ("(owner uid 65534, mode 0644) can be changed by
// another user", "can't be reached safely: ...");
// empty for `missing`.  Writes nothing.
OwnInput open_own_input(const std::string& path, Fd& fd, struct stat& info,
                        std::string& cause);

// Reads the file open at `fd` whole, from its start (the descriptor's
// offset is left as it was), into `content`.  False with the cause in
// words (as read_regular_input gives it) when a read fails.  The read
// buffer is wiped, as the file may hold a secret.
bool read_input_descriptor(int fd, std::string& content, std::string& cause);

// What came of reading an input file whole.
enum class InputRead {
  read,     // the file's bytes are in `content`
  missing,  // no entry at the path, and no link on its way that names nothing
  failed,   // something stands there that can't be read as a regular file
};

// Reads the regular file at `path` whole, links followed, opened as
// open_regular_input opens it; `info` gets the status of the file read (its
// owner and mode, for the caller's checks).  A dangling link at the path or
// on its way is no missing file: it fails.  On failure `cause` is the reason
// alone, to follow the file's name in an Error record: the system's words
// ("Permission denied", "Input/output error"), the descriptor limit
// ("too many open files (the limit is N)"), "a symbolic link to "T", which
// names nothing", or what stands there ("a directory", "a FIFO", ...).
// Writes nothing; the read buffer is wiped, as the file may hold a secret.
InputRead read_regular_input(const std::string& path, std::string& content,
                             struct stat& info, std::string& cause);

// True only when nothing at all stands at `path`: no entry there, and no
// symbolic link at it or on its way that names nothing.  What stands there
// but can't be read is never "nothing".
bool nothing_at(const std::string& path);

// Nothing was found at `path`: the symbolic link at it or on its way that
// names nothing, in words ("a symbolic link to \"...\", which names
// nothing"); empty when the path is simply missing.
std::string dangling_link_on_the_way(const std::string& path);

}  // namespace quarvel
