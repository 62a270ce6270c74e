// Pieces of the archiver's backup command line that more than one command
// shares, and what the archiver's lists can carry.  Every value is quoted
// for the shell (quarvel::shell_quoted).
#pragma once

#include <cstddef>
#include <string>

#include "common/qv_fd.h"
#include "common/qv_held_folder.h"
#include "module/qv_module_options.h"

namespace quarvel::module {

// The target of a backup to the media server: " -M " + server + " -N " +
// archive name + " -T " + task id + " -s " + the task secret file + " -m " +
// the meta file.
std::string media_server_target(const QvModuleOptions& options,
                                const std::string& secret_file,
                                const std::string& meta_file);

// " -g " + the signature file + the master key passphrase and the signing
// key options.
std::string signature_options(const std::string& sign_file);
// The same with the passphrase file and the signing key as the archiver
// reaches them.
std::string signature_options(const std::string& sign_file,
                              const std::string& passphrase,
                              const std::string& key);

// With a crypto algorithm other than "nocrypt", appends " -C " + algorithm +
// " -k " + the key: its path as given, or with `for_child` the path of the
// descriptor `key` holds.  The key file is opened once, into `key`, as the
// run's own (module_secret_file.h).  False, after an Error record (`prefix`
// first), when it is not given, does not exist, can't be read or another
// user can change it.
bool add_crypto_options(const QvModuleOptions& options, std::string& cmd,
                        quarvel::Fd& key, bool for_child,
                        const std::string& prefix = std::string());

// True when `path` can stand in the archiver's -x list, whose items are
// separated by ",": a path holding a comma would be read as two paths.
bool fits_exclusion_list(const std::string& path);

// The longest text the kernel takes as one argument of a program, its
// terminating zero included: the archiver's command line reaches /bin/sh -c
// as one argument.
constexpr std::size_t kLongestArgument = 131072;

// True when the archiver's command line `cmd` can be given to /bin/sh -c as
// one argument in the form the runner gives it (qvfd_shell_line).
bool fits_one_argument(const std::string& cmd);

// True when the list-file line "   " + key + " : " + value can be read
// back as this key and value: neither holds a line break, and " : " occurs
// in the line only once (a name "p : q", or a key ending in " :", would let
// a reader take another path or name).
bool fits_list_file_entry(const std::string& key, const std::string& value);

// What a state folder holds under the name of the archiver's meta file.
// What the archiver wrote is believed only when it is there as a regular
// file (not a link) with content: an exit status alone is no evidence, and
// neither is an empty file, from which no later run can read a state.
enum class MetaFile { kHeld, kMissing, kEmpty };
MetaFile meta_file_in(int folder, const std::string& name);
// The same for the held state folder `held` when the run holds it, else for
// the folder at `folder` (not reached through a link at its own name).
MetaFile meta_file_in(const quarvel::HeldFolder& held,
                      const std::string& folder, const std::string& name);
// How an Error record says what is wrong with a meta file that is not
// kHeld: "is not" or "is empty" (the record goes on with where).
const char* meta_file_fault(MetaFile state);

}  // namespace quarvel::module
