// Questions about OpenNebula virtual machines and hosts, and the hard
// power-off and termination of a VM.
#include <algorithm>
#include <iomanip>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_remote_shell.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

namespace {

// Message prefixes, one per public function below, written at the start of its error lines.
const char kStatePretty[] =
    "int qv_opennebula_common::get_VM_state(const string&, "
    "opennebula_vm_state&)";
const char kWorkplacePretty[] =
    "int qv_opennebula_common::get_VM_workplace(const string&, "
    "std::__cxx11::string&, std::__cxx11::string&)";
const char kIdByNamePretty[] =
    "int qv_opennebula_common::get_vm_id_by_name(const string&, "
    "std::__cxx11::string&)";
const char kDiskIdPretty[] =
    "int qv_opennebula_common::get_VM_diskID(const string&, const string&, "
    "int&)";
const char kDiskSourcePretty[] =
    "int qv_opennebula_common::get_disk_id_and_source(const string&, const "
    "string&, int&, std::__cxx11::string&)";
const char kNameListPretty[] =
    "int qv_opennebula_common::get_vm_name_list(std::vector<std::__cxx11::"
    "basic_string<char> >&)";
const char kNameExistsPretty[] =
    "bool qv_opennebula_common::does_VM_name_exist(const string&)";
const char kShutdownPretty[] =
    "int qv_opennebula_common::shutdown_hard(const string&)";
const char kHostPretty[] =
    "int qv_opennebula_common::get_VM_host(const string&, "
    "std::__cxx11::string&)";
const char kTerminatePretty[] =
    "int qv_opennebula_common::terminate_vm(const string&)";
const char kMacPretty[] =
    "int qv_opennebula_common::get_eth0_mac_addr(const string&, "
    "std::__cxx11::string&)";
const char kNodeIdPretty[] =
    "int qv_opennebula_common::get_node_id_for_current_host("
    "std::__cxx11::string&)";

// Runs `cmd`; the output lands in `out`.  True on exit status 0.
bool run(const std::string& cmd, std::string& out) {
  return qv_utils_common::execute_command(cmd, out) == 0;
}

// Two separate stream objects, so each text is logged as its own line.
void report_two(const std::string& first, const std::string& second) {
  QvLogStream(QvLogLvl::Error) << first << std::endl;
  QvLogStream(QvLogLvl::Error) << second << std::endl;
}

// The VM document of `vm`, parsed with the caller's own messages; a failed
// command is reported as PRETTY + ": command " + cmd, then `prefix` + output.
xml::DocPtr own_vm_document(const std::string& vm, const std::string& pretty,
                            const char* prefix) {
  const std::string cmd = tools::show_xml(tools::kOneVm, vm);
  std::string out;
  if (!run(cmd, out)) {
    // Callers that pass "" get the output tail on a line of its own, with no label.
    report_two(pretty + ": command " + cmd,
               prefix + quarvel::outside_tail(out));
    return nullptr;
  }
  return parse_output(out, "VM", pretty);
}

// Parses through parse_xml_document; on its failure also reports
// `parse_failure` when it is not empty.  A wrong root gives
// PRETTY + ": document of the wrong type, root node != " + root + suffix.
xml::DocPtr shared_document(const std::string& out, const char* root,
                            const std::string& pretty,
                            const std::string& parse_failure,
                            const std::string& suffix) {
  xmlDoc* raw = nullptr;
  if (parse_xml_document(out, raw) != 0) {
    // An empty parse_failure adds no line of this function's own on a parse failure.
    if (!parse_failure.empty()) {
      QvLogStream(QvLogLvl::Error) << pretty << parse_failure << std::endl;
    }
    return nullptr;
  }
  xml::DocPtr doc(raw);
  if (!xml::is(xmlDocGetRootElement(doc.get()), root)) {
    QvLogStream(QvLogLvl::Error)
        << pretty << ": document of the wrong type, root node != " << root
        << suffix << std::endl;
    return nullptr;
  }
  return doc;
}

// Calls `visit` for each TEMPLATE/DISK of the VM root, in document order,
// until it returns false.
void each_disk(const xmlNode* root,
               const std::function<bool(xmlNode*)>& visit) {
  xml::each_child(root, "TEMPLATE", [&](xmlNode* tmpl) {
    // The inner result is returned, so a false from visit also stops the walk over any later
    // TEMPLATE.
    return xml::each_child(tmpl, "DISK", visit);
  });
}

bool has_target(xmlDoc* doc, const xmlNode* disk, const std::string& target) {
  // The visitor stops at a TARGET equal to target, and each_child then reports false. The negation
  // is therefore true when some TARGET matches. For example, TARGET "vdb" against "vdb" gives
  // true.
  return !xml::each_child(disk, "TARGET", [&](xmlNode* node) {
    return xml::text(doc, node) != target;
  });
}

// The host pool document, or nullptr after the reports of `pretty`.
xml::DocPtr host_pool(const std::string& pretty,
                      const std::string& parse_failure) {
  const std::string cmd = tools::list_xml(tools::kOneHost);
  std::string out;
  if (!run(cmd, out)) {
    report_two(pretty + ": can't get pool of hosts, command was" + cmd,
               "Command output: " + quarvel::outside_tail(out));
    return nullptr;
  }
  // The wrong-root message ends with ": ".
  return shared_document(out, "HOST_POOL", pretty, parse_failure, ": ");
}

}  // namespace

int get_VM_state(const std::string& vm, opennebula_vm_state& state) {
  const xml::DocPtr doc = own_vm_document(vm, kStatePretty, "");
  if (!doc) return 1;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // Each STATE overwrites the last, so the last one wins. std::stoi throws on text that is not a
  // number.
  xml::each_child(root, "STATE", [&](xmlNode* node) {
    state.state = std::stoi(xml::text(doc.get(), node));
    return true;
  });
  xml::each_child(root, "LCM_STATE", [&](xmlNode* node) {
    state.lcm_state = std::stoi(xml::text(doc.get(), node));
    return true;
  });
  // This detects a missing STATE only when the caller's state arrives set to -1.
  if (state.state == -1) {
    QvLogStream(QvLogLvl::Error)
        << kStatePretty << ": VM state wasn't found in XML" << std::endl;
    return 1;
  }
  // A missing LCM_STATE is logged, but the call still returns 0.
  if (state.lcm_state == -1) {
    QvLogStream(QvLogLvl::Error)
        << kStatePretty << ": VM lcm_state wasn't found in XML" << std::endl;
  }
  return 0;
}

int get_VM_workplace(const std::string& vm, std::string& host,
                     std::string& deploy_id) {
  {
    const xml::DocPtr doc = own_vm_document(vm, kWorkplacePretty, "");
    if (!doc) return 1;
    // deploy_id is left unchanged when the VM document has no DEPLOY_ID.
    xml::each_child(xmlDocGetRootElement(doc.get()), "DEPLOY_ID",
                    [&](xmlNode* node) {
                      deploy_id = xml::text(doc.get(), node);
                      return true;
                    });
  }
  // The VM document is already freed here. The host comes from the host pool, not from the VM
  // document.
  if (get_VM_host(vm, host) != 0) {
    QvLogStream(QvLogLvl::Error)
        << kWorkplacePretty << ": can't get VM hostname" << std::endl;
    return 1;
  }
  return 0;
}

int get_vm_id_by_name(const std::string& name, std::string& id) {
  const std::string cmd = tools::show_xml(tools::kOneVm, name);
  std::string out;
  if (!run(cmd, out)) {
    report_two(
        std::string(kIdByNamePretty) + ": the following command failed: " + cmd,
        "Command output: " + quarvel::outside_tail(out));
    return 1;
  }
  const xml::DocPtr doc = parse_output(out, "VM", kIdByNamePretty);
  if (!doc) return 1;
  // Only the first ID under the root is read.
  if (const xmlNode* node =
          xml::first_child(xmlDocGetRootElement(doc.get()), "ID")) {
    id = xml::text(doc.get(), node);
    return 0;
  }
  QvLogStream(QvLogLvl::Error)
      << kIdByNamePretty << ": can't get ID for VM: " << name << std::endl;
  return 1;
}

int get_VM_diskID(const std::string& vm, const std::string& target,
                  int& disk_id) {
  const xml::DocPtr doc =
      own_vm_document(vm, kDiskIdPretty, "Command output: ");
  if (!doc) return 1;
  bool found = false;
  each_disk(xmlDocGetRootElement(doc.get()), [&](xmlNode* disk) {
    // A disk with this target but no DISK_ID is skipped, and the search goes on to later disks.
    if (!has_target(doc.get(), disk, target)) return true;
    const xmlNode* id = xml::first_child(disk, "DISK_ID");
    if (id == nullptr) return true;
    // The first disk with both a matching TARGET and a DISK_ID ends the walk.
    disk_id = std::stoi(xml::text(doc.get(), id));
    found = true;
    return false;
  });
  return found ? 0 : 1;
}

int get_disk_id_and_source(const std::string& vm, const std::string& target,
                           int& disk_id, std::string& source) {
  const std::string cmd = tools::show_xml(tools::kOneVm, vm);
  std::string out;
  if (!run(cmd, out)) {
    report_subject_failure(kDiskSourcePretty, "can't get info for VM: " + vm,
                           cmd, out);
    return 1;
  }
  const xml::DocPtr doc = shared_document(out, "VM", kDiskSourcePretty,
                                          ": can't parse xml data", "");
  if (!doc) return 1;
  xmlNode* match = nullptr;
  each_disk(xmlDocGetRootElement(doc.get()), [&](xmlNode* disk) {
    if (!has_target(doc.get(), disk, target)) return true;
    match = disk;
    return false;
  });
  // Only the first disk with a matching TARGET is read, even when it lacks DISK_ID or SOURCE.
  if (match == nullptr) return 1;
  // A missing DISK_ID or SOURCE leaves that output unchanged and still returns 0. An empty one
  // returns 1.
  for (xmlNode* child = match->children; child != nullptr;
       child = child->next) {
    if (xml::is(child, "DISK_ID")) {
      const std::string text = xml::text(doc.get(), child);
      if (text.empty()) {
        QvLogStream(QvLogLvl::Error)
            << kDiskSourcePretty << ": got empty disk ID" << std::endl;
        return 1;
      }
      disk_id = std::stoi(text);
    } else if (xml::is(child, "SOURCE")) {
      source = xml::text(doc.get(), child);
      if (source.empty()) {
        QvLogStream(QvLogLvl::Error)
            << kDiskSourcePretty << ": got empty disk source" << std::endl;
        return 1;
      }
    }
  }
  return 0;
}

int get_vm_name_list(std::vector<std::string>& names) {
  const std::string cmd = tools::list_xml(tools::kOneVm);
  std::string out;
  if (!run(cmd, out)) {
    report_two(std::string(kNameListPretty) + ": command " + cmd +
                   " produced an error",
               "Command output: " + quarvel::outside_tail(out));
    return 1;
  }
  const xml::DocPtr doc = shared_document(out, "VM_POOL", kNameListPretty,
                                          ": can't parse xml data", "");
  if (!doc) return 1;
  // Every NAME of every VM is appended, and names is not cleared first.
  xml::each_child(xmlDocGetRootElement(doc.get()), "VM", [&](xmlNode* vm) {
    return xml::each_child(vm, "NAME", [&](xmlNode* name) {
      names.push_back(xml::text(doc.get(), name));
      return true;
    });
  });
  return 0;
}

bool does_VM_id_exist(const std::string& vm) {
  std::string out;
  return run(tools::show(tools::kOneVm, vm), out);
}

bool does_VM_name_exist(const std::string& name) {
  std::vector<std::string> names;
  // A failure to list the VMs also answers false, the same as an absent name.
  if (get_vm_name_list(names) != 0) {
    QvLogStream(QvLogLvl::Error)
        << kNameExistsPretty << ": can't get list of VMs names" << std::endl;
    return false;
  }
  // The match is an exact, whole-string comparison.
  return std::find(names.begin(), names.end(), name) != names.end();
}

int shutdown_hard(const std::string& vm) {
  const std::string cmd = tools::vm_poweroff_hard(vm);
  std::string out;
  if (run(cmd, out)) return 0;
  // A VM that is already powered off counts as a success. This is recognised by the tool's message
  // text in the output.
  if (out.find(tools::kAlreadyPoweredOff) != std::string::npos) {
    QvLogStream(QvLogLvl::Warning)
        << "Trying to send poweroff command to shutdown VM: " << std::quoted(vm)
        << std::endl;
    return 0;
  }
  report_two(std::string(kShutdownPretty) + ": command was: " + cmd,
             "Command output: " + quarvel::outside_tail(out));
  return 1;
}

int get_VM_host(const std::string& vm, std::string& host) {
  const xml::DocPtr doc = host_pool(kHostPretty, "");
  if (!doc) return 1;
  bool found = false;
  xml::each_child(xmlDocGetRootElement(doc.get()), "HOST", [&](xmlNode* h) {
    // Each host starts without a name, so a host that lacks NAME can never
    // be reported under the previous host's name.
    std::string name;
    for (xmlNode* child = h->children; child != nullptr; child = child->next) {
      if (xml::is(child, "NAME")) {
        name = xml::text(doc.get(), child);
      } else if (xml::is(child, "VMS") &&
                 !xml::each_child(child, "ID", [&](xmlNode* id) {
                   return xml::text(doc.get(), id) != vm;
                 })) {
        found = !name.empty();
        if (found) host = name;
        // Returning false stops the walk over all hosts, even when the matching host had no name.
        return false;
      }
    }
    return true;
  });
  return found ? 0 : 1;
}

int terminate_vm(const std::string& vm) {
  const std::string cmd = tools::vm_terminate(vm);
  std::string out;
  if (run(cmd, out)) return 0;
  // The failure is reported by report_subject_failure with the command and its output.
  report_subject_failure(kTerminatePretty, "unable to terminate the VM: " + vm,
                         cmd, out);
  return 1;
}

int get_eth0_mac_addr(const std::string& vm, std::string& mac) {
  const std::string cmd = tools::show_xml(tools::kOneVm, vm);
  std::string out;
  if (!run(cmd, out)) {
    report_subject_failure(kMacPretty, "can't get info for VM: " + vm, cmd,
                           out);
    return 1;
  }
  const xml::DocPtr doc = shared_document(out, "VM", kMacPretty, "", ": ");
  if (!doc) return 1;
  bool found = false;
  // The first CONTEXT that has an ETH0_MAC supplies the address, and the walk stops.
  xml::each_child(xmlDocGetRootElement(doc.get()), "TEMPLATE", [&](xmlNode* t) {
    return xml::each_child(t, "CONTEXT", [&](xmlNode* context) {
      if (const xmlNode* node = xml::first_child(context, "ETH0_MAC")) {
        mac = xml::text(doc.get(), node);
        found = true;
        return false;
      }
      return true;
    });
  });
  return found ? 0 : 1;
}

int get_node_id_for_current_host(std::string& id) {
  const xml::DocPtr doc = host_pool(kNodeIdPretty, ": can't parse xml data");
  if (!doc) return 1;
  // Each host's HOSTNAME is compared with this name through names_this_host.
  const std::string node_name = qv_utils_common::get_nodename();
  QvLogStream(QvLogLvl::Info)
      << kNodeIdPretty << ": current host name: " << node_name << std::endl;
  bool found = false;
  xml::each_child(xmlDocGetRootElement(doc.get()), "HOST", [&](xmlNode* h) {
    // An ID belongs to its own host only: a host without one must not
    // answer with the previous host's ID.
    const xmlNode* host_id = xml::first_child(h, "ID");
    // id is overwritten for each host visited, so after a miss it holds the last host's ID. That
    // is why it is cleared below.
    id = host_id != nullptr ? xml::text(doc.get(), host_id) : std::string();
    // found becomes true when some HOSTNAME of this host names the current host.
    found = !xml::each_child(h, "TEMPLATE", [&](xmlNode* t) {
      return xml::each_child(t, "HOSTNAME", [&](xmlNode* name) {
        return !quarvel::remote::names_this_host(xml::text(doc.get(), name));
      });
    });
    // Stops at the first matching host, leaving id as that host's ID, or empty when it has none.
    return !found;
  });
  // On a miss, id ends empty rather than holding the last host's ID.
  if (!found) id.clear();
  return found ? 0 : 1;
}

}  // namespace qv_opennebula_common
