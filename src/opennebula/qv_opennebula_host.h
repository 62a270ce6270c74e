// Where a host-side helper runs its command: on this machine, or on a
// hypervisor host through ssh.  One rule for all of them.
#pragma once

#include <string>

namespace qv_opennebula_common {

// True when `host` means this machine: the empty name, or a name that
// quarvel::remote::names_this_host takes for this host (the rule every
// remote command of the program follows).  Everything else is reached
// through ssh.
bool is_local_host(const std::string& host);

// "ssh" + the bounded-wait options + " -q root@" + host + " " +
// remote_command (quarvel::remote::ssh_prefix).  Quiet, so a first-contact
// warning never ends up in the output that the caller reads as a path.  The
// words of remote_command are local command-line words that ssh joins into
// the remote command: each value passed through
// quarvel::remote::remote_value_word.
std::string quiet_ssh_command(const std::string& host,
                              const std::string& remote_command);
// The same without " -q", for a command whose exit status alone is read.
std::string ssh_command(const std::string& host,
                        const std::string& remote_command);

}  // namespace qv_opennebula_common
