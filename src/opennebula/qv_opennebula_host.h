// Where a host-side helper runs its command: on this machine, or on a
// hypervisor host through ssh.  One rule for all of them.
#pragma once

#include <string>

namespace qv_opennebula_common {

// True when `host` means this machine: the empty name or this node's own
// name.  Everything else is reached through ssh.
bool is_local_host(const std::string& host);

// "ssh -q root@" + host + " " + remote_command.  Quiet, so a first-contact
// warning never ends up in the output that the caller reads as a path.  The
// words of remote_command must already be quoted for the remote shell and
// then for the local one (remote_word,
// qv_opennebula_values.h).
std::string quiet_ssh_command(const std::string& host,
                              const std::string& remote_command);

}  // namespace qv_opennebula_common
