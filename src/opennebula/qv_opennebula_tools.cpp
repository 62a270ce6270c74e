// Command lines for the OpenNebula command-line tools.
#include "opennebula/qv_opennebula_tools.h"

#include "common/qv_quoting.h"

namespace qv_opennebula_common {
namespace tools {

std::string in_apostrophes(const std::string& value) {
  // For example, a value of it's becomes 'it'\''s'.
  return "'" + quarvel::escape_for_single_quotes(value) + "'";
}

std::string show_xml(const char* tool, const std::string& v) {
  return std::string(tool) + " show " + in_apostrophes(v) + " -x";
}

// There is no -x, because callers use only the exit status.
std::string show(const char* tool, const std::string& v) {
  return std::string(tool) + " show " + in_apostrophes(v);
}

std::string list_xml(const char* tool) {
  return std::string(tool) + " list -x";
}

std::string vm_poweroff_hard(const std::string& vm) {
  return std::string(kOneVm) + " poweroff " + in_apostrophes(vm) + " --hard";
}

std::string vm_terminate(const std::string& vm) {
  return std::string(kOneVm) + " terminate " + in_apostrophes(vm);
}

std::string vm_lock(const std::string& vm) {
  return std::string(kOneVm) + " lock " + in_apostrophes(vm);
}

std::string vm_lock_manage(const std::string& vm) {
  // Built on vm_lock, so the tool path and quoting are the same; only the option is added.
  return vm_lock(vm) + " --manage";
}

std::string vm_unlock(const std::string& vm) {
  return std::string(kOneVm) + " unlock " + in_apostrophes(vm);
}

}  // namespace tools
}  // namespace qv_opennebula_common
