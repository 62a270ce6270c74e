// Files that hold a secret the run uses or hands the archiver (the task
// secret, a -k key file, the public key a signature is checked with): who
// may read and change them, and how they are opened once and held.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/qv_fd.h"
#include "common/qv_input_file.h"

namespace quarvel::module {

enum class SecretUse {
  kPrivate,  // a secret: others must not read it, nor change it
  kPublic,   // a public key: anyone may read it, but a changed one would
             // vouch for what its owner never signed
};

// Judges the file `path` whose status is `info` (of what was opened).  True
// when it may be used.  A file another user can read gives a Warning naming
// it, its owner and mode (kPrivate only); one another user can change
// (quarvel::trust::may_read_as_input) gives an Error that says so, and
// false.  `what` names the file ("task secret file", "key file"); `prefix`
// starts each record.
bool secret_file_usable(const std::string& what, const std::string& path,
                        const struct stat& info, SecretUse use,
                        const std::string& prefix);

// Opens the secret file at `path` with quarvel::open_own_input and judges
// what was opened as secret_file_usable does.  `opened` when `fd` holds a
// file that may be used; `refused` after the Error that names the file and
// why (its owner and mode, a link at its name, a step another user laid);
// `missing` and `failed` (with `cause`) write nothing: the caller says so
// in its own words.  The caller hands the file on as the descriptor
// (quarvel::descriptor_path), never by its name again.
quarvel::OwnInput open_secret_file(const std::string& what,
                                   const std::string& path, SecretUse use,
                                   const std::string& prefix, quarvel::Fd& fd,
                                   std::string& cause);

}  // namespace quarvel::module
