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
// opened, "Can't read '<path>': not a regular file" for anything else.
// Writes nothing.
Fd open_regular_input(const std::string& path, struct stat& info,
                      std::string& error,
                      LinkAtInput link = LinkAtInput::follow);

// The same, for callers that need only the check and the descriptor.
Fd open_regular_input(const std::string& path, std::string& error,
                      LinkAtInput link = LinkAtInput::follow);

}  // namespace quarvel
