// The OpenNebula lock on one virtual machine, held for an object's lifetime.
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

namespace {
const char kManagePretty[] =
    "void qv_opennebula_common::VM_lock::lock_manage_actions(const string&)";
const char kUnlockPretty[] = "bool qv_opennebula_common::VM_lock::unlock()";
}  // namespace

VM_lock::VM_lock(const std::string& vm_id) : vm(vm_id) {
  lock_manage_actions(vm_id);
}

VM_lock::~VM_lock() { unlock(); }

bool VM_lock::lock(const std::string& vm_id) {
  // A lock this object holds would be forgotten and never given back; when
  // it cannot be given back, `vm_id` is not locked and the answer is no.
  if (locked) unlock();
  if (locked) return false;
  vm = vm_id;
  std::string out;
  locked = qv_utils_common::execute_command(tools::vm_lock(vm_id), out) == 0;
  if (locked) {
    QvLogStream(QvLogLvl::Info)
        << "VM " << vm << " has been locked" << std::endl;
  }
  return locked;
}

void VM_lock::lock_manage_actions(const std::string& vm_id) {
  // A lock this object holds would be forgotten and never given back.
  if (locked) unlock();
  if (locked) return;
  // The destructor gives back the lock of the stored VM: it must be the one
  // locked here.
  vm = vm_id;
  const std::string cmd = tools::vm_lock_manage(vm_id);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    warn(std::string(kManagePretty) + ": unable to lock VM: " + vm);
    warn("The following command failed: " + cmd);
    warn("Command output: " + quarvel::outside_tail(out));
    return;
  }
  locked = lock_confirmed(vm_id);
  if (locked) {
    QvLogStream(QvLogLvl::Info)
        << "VM '" << vm << "' has been locked" << std::endl;
    return;
  }
  // The platform took the lock but this object cannot vouch for it: left in
  // place, the VM would stay locked until someone unlocked it by hand.
  out.clear();
  if (qv_utils_common::execute_command(tools::vm_unlock(vm_id), out) != 0) {
    warn(std::string(kManagePretty) + ": can't unlock VM: " + vm +
         " after its lock was not confirmed");
    warn("Command output: " + quarvel::outside_tail(out));
  }
}

bool VM_lock::lock_confirmed(const std::string& vm_id) const {
  const std::string not_sure =
      "unable to make sure that VM '" + vm + "' is locked";
  const std::string cmd = tools::show_xml(tools::kOneVm, vm_id);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    warn(std::string(kManagePretty) + ": " + not_sure);
    warn("The following command failed: " + cmd);
    warn("Command output: " + quarvel::outside_tail(out));
    return false;
  }
  const xml::DocPtr doc = xml::read_document(out);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!doc) {
    warn(std::string(kManagePretty) +
         ": XML document not parsed successfully, " + not_sure);
    return false;
  }
  if (root == nullptr) {
    warn(std::string(kManagePretty) + ": empty XML document, " + not_sure);
    return false;
  }
  if (!xml::is(root, "VM")) {
    warn(std::string(kManagePretty) +
         ": document of the wrong type, root node != VM, " + " " + not_sure);
    return false;
  }
  const xmlNode* lock_node = xml::first_child(root, "LOCK");
  if (lock_node != nullptr &&
      xml::first_child(lock_node, "LOCKED") != nullptr) {
    return true;
  }
  warn(std::string(kManagePretty) + ": unable to lock VM: " + vm);
  return false;
}

bool VM_lock::unlock() {
  if (!locked) return false;
  std::string out;
  if (qv_utils_common::execute_command(tools::vm_unlock(vm), out) == 0) {
    QvLogStream(QvLogLvl::Info)
        << "VM '" << vm << "' has been unlocked" << std::endl;
    locked = false;
  } else {
    warn(std::string(kUnlockPretty) + ": can't unlock VM: " + vm);
  }
  return locked;
}

}  // namespace qv_opennebula_common
