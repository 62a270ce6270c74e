// Files that hold a secret the run uses or hands the archiver (the task
// secret, a -k key file, the public key a signature is checked with): who
// may read and change them.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quarvel::module {

enum class SecretUse {
  kPrivate,  // a secret: others must not read it, nor change it
  kPublic,   // a public key: anyone may read it, but a changed one would
             // vouch for what its owner never signed
};

// Judges the file `path` whose status is `info` (of what was, or will be,
// read: links followed).  True when it may be used.  A file another user
// can read gives a Warning naming it, its owner and mode (kPrivate only);
// one another user can write (group or others may write, or it is owned by
// a user who is neither root nor this process's user) gives an Error that
// says so, and false.  `what` names the file ("task secret file", "key
// file"); `prefix` starts each record.
bool secret_file_usable(const std::string& what, const std::string& path,
                        const struct stat& info, SecretUse use,
                        const std::string& prefix);

// The same for the file `path` names now (links followed).  True when it
// can't be looked at: whoever reads it reports what is wrong with it.
bool secret_file_usable(const std::string& what, const std::string& path,
                        SecretUse use, const std::string& prefix);

}  // namespace quarvel::module
