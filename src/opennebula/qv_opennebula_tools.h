// The OpenNebula command-line tools and the host tools the helpers run, at
// their fixed paths, and the command lines the helpers give them.  A value goes
// in between apostrophes with any apostrophe inside escaped, so an ordinary ID
// or name gives exactly
// "/usr/bin/onevm show '7' -x" and no value can split the command.
#pragma once

#include <string>

namespace qv_opennebula_common {
namespace tools {

constexpr const char kOneImage[] = "/usr/bin/oneimage";
constexpr const char kOneDatastore[] = "/usr/bin/onedatastore";
constexpr const char kOneVm[] = "/usr/bin/onevm";
constexpr const char kOneHost[] = "/usr/bin/onehost";
constexpr const char kOneTemplate[] = "/usr/bin/onetemplate";

// Tools on the hypervisor hosts: libvirt's shell and the qemu image tool.
constexpr const char kVirsh[] = "/usr/bin/virsh";
constexpr const char kQemuImg[] = "/usr/bin/qemu-img";

// Host tools the helpers run by path: a block device's checksum, the LVM
// volume list, the field picker and, on a remote host, the link reader.
constexpr const char kMd5sum[] = "/usr/bin/md5sum";
constexpr const char kAwk[] = "/usr/bin/awk";
constexpr const char kLvs[] = "/usr/sbin/lvs";
constexpr const char kReadlink[] = "/bin/readlink";

// The text that a failed power-off of a VM that is already off prints.
constexpr const char kAlreadyPoweredOff[] =
    "This action is not available for state POWEROFF";

// "'" + value + "'", an apostrophe inside written as '\''.
std::string in_apostrophes(const std::string& value);

// "<tool> show 'v' -x": one document describing v.
std::string show_xml(const char* tool, const std::string& v);
// "<tool> show 'v'": exit status 0 only when v exists.
std::string show(const char* tool, const std::string& v);
// "<tool> list -x": the pool document.
std::string list_xml(const char* tool);

std::string vm_poweroff_hard(const std::string& vm);
std::string vm_terminate(const std::string& vm);
std::string vm_lock(const std::string& vm);
std::string vm_lock_manage(const std::string& vm);
std::string vm_unlock(const std::string& vm);

}  // namespace tools
}  // namespace qv_opennebula_common
