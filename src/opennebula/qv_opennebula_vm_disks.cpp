// VM disk discovery: which files, block devices or Ceph RBD images hold the
// disks of a VM, found in the VM's directory or through its libvirt domain,
// and the platform's Ceph image names taken apart.
#include <cctype>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_values.h"
#include "opennebula/qv_opennebula_xml.h"
#include "opennebula/qv_opennebula_xml_file.h"

namespace qv_opennebula_common {

namespace {

// Each error report of load_VM_devices and of the helpers it calls starts with this text, so the
// log names the public entry point even when a helper in this file is the one that failed.
const char kLoadPretty[] =
    "int qv_opennebula_common::load_VM_devices(const string&, "
    "std::vector<opennebula_device_info>&, bool, bool, bool)";
const char kTemporaryPretty[] =
    "int qv_opennebula_common::get_temporary_disk_info(xmlDoc* const&, "
    "xmlNode* const&, opennebula_device_info&)";
const char kRbdDisksPretty[] =
    "int qv_opennebula_common::get_vm_rbd_disks(const string&, "
    "std::vector<RBD_disk>&)";
const char kRbdStructPretty[] =
    "RBD_disk qv_opennebula_common::fill_rbd_disk_struct_from_target(const "
    "string&, const string&)";

// The platform names a Ceph image "one-" + image ID, and the copy a VM
// uses "one-" + image ID + "-" + VM ID + "-" + disk ID.
const char kCephPrefix[] = "one-";

// The empty string is not a number, so names such as "one-" or "one--5" are rejected. The cast to
// unsigned char keeps isdigit defined for chars with the high bit set.
bool is_number(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The fields of "one-" + N ("-" N)... : the first `max` numbers, which must
// be numbers; what follows the last of them is not looked at.  False for a
// name of another shape.
bool ceph_name_fields(const std::string& name, std::size_t max,
                      std::vector<std::string>& fields) {
  // sizeof counts the array's terminating NUL, so the length taken is 4, the length of "one-". A
  // name shorter than that compares unequal and is rejected.
  if (name.compare(0, sizeof kCephPrefix - 1, kCephPrefix) != 0) return false;
  std::size_t start = sizeof kCephPrefix - 1;
  fields.clear();
  // With max 3, "one-12-7-0" gives {"12","7","0"}, and "one-12-7-0-x" stops after "0" without
  // checking "x". "one-12" ends at npos with the single field {"12"}, so callers must check how
  // many fields came back.
  while (fields.size() < max) {
    const std::size_t dash = name.find('-', start);
    // When no dash is left, dash - start wraps to a huge count, and substr clamps it to the end of
    // the string, so the last field is taken whole.
    fields.push_back(name.substr(start, dash - start));
    if (!is_number(fields.back())) return false;
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return true;
}

// The image part of a Ceph SOURCE POOL + "/one-" + N ("-" N)...: everything
// after "one-".  False for a SOURCE of another shape.
bool ceph_source_image(const std::string& source, std::string& image) {
  // Exactly one slash is allowed, and it may not be the first character. "pool/one-12" passes,
  // while "/one-12", "pool" and "a/b/one-12" are rejected.
  const std::size_t slash = source.find('/');
  if (slash == 0 || slash == std::string::npos ||
      source.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  const std::string name = source.substr(slash + 1);
  std::vector<std::string> fields;
  // A max of npos makes every dash-separated field count, so "pool/one-12-7-0" passes and
  // "pool/one-12-snap" fails.
  if (!ceph_name_fields(name, std::string::npos, fields)) return false;
  // For "pool/one-12-7-0" the image is "12-7-0".
  image = name.substr(sizeof kCephPrefix - 1);
  return true;
}

// What every disk of one load_VM_devices call shares.
struct Discovery {
  // This is the VM string given to load_VM_devices. It also forms the VM part of a non-persistent
  // Ceph image name.
  std::string vm;
  std::string host;    // the host that runs the VM
  std::string domain;  // its libvirt domain (DEPLOY_ID)
  // Passed unchanged to fill_backing_image_chain.
  bool force_share;
  // When set, files are found through the libvirt domain on the host in on_target. When clear,
  // they come from the VM's directory and SOURCE in on_disk_id and on_source.
  bool via_host;
  bool ceph_ok;
  // Owned by the DocPtr in load_VM_devices, which outlives every use of this struct.
  xmlDoc* doc;
};

// The transfer driver of the disk from its TM_MAD children (the last one
// counts); false after the report of a driver that cannot be handled.
bool read_driver(const Discovery& d, const xmlNode* disk,
                 opennebula_device_info& record) {
  // A false from this callback fails the disk after its report.
  return xml::each_child(disk, "TM_MAD", [&](xmlNode* node) {
    const std::string text = xml::text(d.doc, node);
    const TM_MAD_TYPE tm = tm_mad_from_str(text);
    switch (tm) {
      case TM_MAD_CEPH:
        if (!d.ceph_ok) {
          error(std::string(kLoadPretty) +
                ": module doesn't support Ceph RADOS block devices: " +
                "required qemu version at least 2.11");
          return false;
        }
        break;
      case TM_MAD_QCOW2:
      case TM_MAD_FS_LVM:
      case TM_MAD_SHARED:
      case TM_MAD_LVM_LVM:
        break;
      case TM_MAD_LVM_THIN:
      case TM_MAD_SSH:
      case TM_MAD_DEV:
      case TM_MAD_ISCSI:
        error(std::string(kLoadPretty) +
              ": qv_module_kovra_vm does not yet support TM_MAD: " + text);
        return false;
      default:
        error(std::string(kLoadPretty) + ": unsupported TM_MAD value: " + text);
        return false;
    }
    // Only an accepted driver is stored. A DISK with no TM_MAD keeps the record's initial tm_mad,
    // which the on_* handlers test against TM_MAD_NONE.
    record.tm_mad = tm;
    return true;
  });
}

// FILE, BLOCK and RBD share one kind, and CDROM and RBD_CDROM share another. "fs" gets the kind
// that load_disk treats as a temporary disk, and any other TYPE fails the disk.
bool read_device_kind(const Discovery& d, const xmlNode* disk,
                      opennebula_device_info& record) {
  return xml::each_child(disk, "TYPE", [&](xmlNode* node) {
    const std::string text = xml::text(d.doc, node);
    if (text == "FILE" || text == "BLOCK" || text == "RBD") {
      record.device_kind = 2;
    } else if (text == "CDROM" || text == "RBD_CDROM") {
      record.device_kind = 3;
    } else if (text == "fs") {
      record.device_kind = 5;
    } else {
      error(std::string(kLoadPretty) + ": unsupported type: " + text);
      return false;
    }
    return true;
  });
}

// The VM's directory + "/disk." + the disk's ID.
bool disk_in_vm_directory(const Discovery& d,
                          const opennebula_device_info& record,
                          std::string& file) {
  std::string path;
  if (get_real_vm_path(d.vm, path) != 0) {
    error(std::string(kLoadPretty) + ": can't get real VM disk path: " + d.vm);
    return false;
  }
  info("VM disk path: " + path);
  // With the VM path P and disk ID "0", this gives P + "/disk.0". The disk ID must already be set,
  // which on_disk_id ensures.
  file = path + "/disk." + record.disk_id;
  return true;
}

// The target of a link to an LVM volume, read on the VM's host.
bool append_link_target(const Discovery& d, const std::string& link,
                        opennebula_device_info& record) {
  std::string out;
  // The link is resolved on d.host. On failure nothing is appended and the disk fails. On success
  // the target is appended, not the link.
  if (read_file_link(link, out, d.host, false) != 0) return false;
  record.files.push_back(out);
  return true;
}

// Returns true, after a report, when no driver was read, and callers then stop. `shown` is only
// the text put into that message.
bool unsupported_driver(const opennebula_device_info& record,
                        const std::string& shown) {
  if (record.tm_mad != TM_MAD_NONE) return false;
  error(std::string(kLoadPretty) + ": unsupported TM_MAD type: " + shown);
  return true;
}

bool on_disk_id(const Discovery& d, opennebula_device_info& record) {
  if (unsupported_driver(record, std::to_string(TM_MAD_NONE))) return false;
  // With via_host the files are found later in on_target, from the domain.
  if (d.via_host) return true;
  const TM_MAD_TYPE tm = record.tm_mad;
  std::string file;
  if (tm == TM_MAD_QCOW2 || tm == TM_MAD_SHARED) {
    if (!disk_in_vm_directory(d, record, file)) return false;
    info("Disk found: " + file);
    // The disk file is followed by its backing chain, all appended to record.files. A Ceph disk
    // gets nothing here; it is named after the child loop in load_disk.
    return fill_backing_image_chain(file, record.files, d.force_share, "") == 0;
  }
  if (tm == TM_MAD_FS_LVM || tm == TM_MAD_LVM_LVM) {
    if (!disk_in_vm_directory(d, record, file)) return false;
    info("LVM disk found: " + file);
    return append_link_target(d, file, record);
  }
  return true;
}

bool on_source(const Discovery& d, opennebula_device_info& record) {
  if (unsupported_driver(record, std::to_string(TM_MAD_NONE))) return false;
  const TM_MAD_TYPE tm = record.tm_mad;
  if (tm == TM_MAD_QCOW2 || tm == TM_MAD_LVM_LVM || tm == TM_MAD_SHARED) {
    std::string out;
    // The SOURCE link is resolved locally (empty host), and SOURCE is replaced by its target.
    if (read_file_link(record.source, out, "", true) != 0) return false;
    record.source = out;
    if (record.persistent) {
      info("The disk is persistent, source: : " + record.source);
    }
  } else if (tm == TM_MAD_FS_LVM && !d.via_host) {
    // An fs_lvm SOURCE is used directly as the device file and the only file to read.
    record.device_file = record.source;
    record.files.push_back(record.source);
  }
  return true;
}

bool on_target(const Discovery& d, opennebula_device_info& record) {
  if (unsupported_driver(record, TM_MAD_TYPE_STR.at(TM_MAD_NONE))) {
    return false;
  }
  if (!d.via_host) return true;
  const TM_MAD_TYPE tm = record.tm_mad;
  // get_target_device_path receives the host, the domain and the record whose target was just set.
  // What follows reads the record.device_file it leaves.
  if (get_target_device_path(d.host, d.domain, record) != 0) return false;
  if (tm == TM_MAD_QCOW2 || tm == TM_MAD_SHARED) {
    return fill_backing_image_chain(record.device_file, record.files,
                                    d.force_share, d.host) == 0;
  }
  if (tm == TM_MAD_CEPH) {
    record.files.push_back(record.device_file);
    return true;
  }
  // An fs_lvm disk is an LVM volume on the host like an lvm_lvm one.
  return append_link_target(d, record.device_file, record);
}

// This kind comes from DISK_TYPE and is kept apart from device_kind, which comes from TYPE. FILE
// and CDROM share one value.
bool on_disk_type(const std::string& text, opennebula_device_info& record) {
  if (text == "FILE" || text == "CDROM") {
    record.disk_kind = 1;
  } else if (text == "BLOCK") {
    record.disk_kind = 2;
  } else if (text == "RBD") {
    record.disk_kind = 4;
  } else {
    error(std::string(kLoadPretty) + ": unsupported disk type: " + text);
    return false;
  }
  return true;
}

// Reads one DISK into a record and appends it; false after a report.
bool load_disk(const Discovery& d, xmlNode* disk,
               std::vector<opennebula_device_info>& devices) {
  opennebula_device_info record;
  if (!read_driver(d, disk, record) || !read_device_kind(d, disk, record)) {
    return false;
  }
  // A temporary disk is recorded only with via_host, with its ID, size, target and device path but
  // no files. It returns before the nothing-to-read check, so an empty file list does not fail it.
  if (record.device_kind == 5) {
    if (d.via_host) {
      if (get_temporary_disk_info(d.doc, disk, record) != 0) {
        error(std::string(kLoadPretty) + ": can't get the temporary disk info");
        return false;
      }
      if (get_target_device_path(d.host, d.domain, record) != 0) return false;
      devices.push_back(record);
    }
    info(std::string("The found disk is temporary (type: fs) - ") +
         "it won't be added to the backup");
    return true;
  }
  // PERSISTENT is read before the child loop, so on_source's log and the Ceph naming below see it
  // whatever the order of the children.
  xml::each_child(disk, "PERSISTENT", [&](xmlNode* node) {
    if (xml::text(d.doc, node) == "YES") record.persistent = true;
    return true;
  });
  // Children are handled in document order. The handlers can rely on tm_mad and device_kind
  // because read_driver and read_device_kind ran before this loop.
  for (xmlNode* child = disk->children; child != nullptr; child = child->next) {
    bool ok = true;
    if (xml::is(child, "DISK_ID")) {
      record.disk_id = xml::text(d.doc, child);
      ok = on_disk_id(d, record);
    } else if (xml::is(child, "SIZE")) {
      record.size_bytes = size_mb_in_bytes(xml::text(d.doc, child));
    } else if (xml::is(child, "SOURCE")) {
      record.source = xml::text(d.doc, child);
      ok = on_source(d, record);
    } else if (xml::is(child, "TARGET")) {
      record.target = xml::text(d.doc, child);
      ok = on_target(d, record);
    } else if (xml::is(child, "DISK_TYPE")) {
      ok = on_disk_type(xml::text(d.doc, child), record);
    } else if (xml::is(child, "IMAGE_ID")) {
      record.image_id = xml::text(d.doc, child);
    }
    if (!ok) return false;
  }
  // Ceph disks without via_host are named from SOURCE. "pool/one-12" stays as it is when
  // persistent; otherwise VM "42" with disk "0" gives "pool/one-12-42-0".
  if (record.tm_mad == TM_MAD_CEPH && !d.via_host) {
    std::string image;
    if (!ceph_source_image(record.source, image)) {
      error(std::string(kLoadPretty) +
            ": unexpected Ceph image name: " + record.source);
      return false;
    }
    record.files.push_back(record.persistent ? record.source
                                             : record.source + "-" + d.vm +
                                                   "-" + record.disk_id);
  }
  // A disk whose driver is known but that gave nothing to read would be
  // left out of the backup without anyone noticing.
  if (record.tm_mad != TM_MAD_NONE && record.files.empty()) {
    error(std::string(kLoadPretty) + ": found nothing to read for the disk " +
          record.disk_id + " (target " + record.target + ") of VM: " + d.vm);
    return false;
  }
  devices.push_back(record);
  return true;
}

}  // namespace

// Disks are appended to `devices` without clearing it. Disks read before a failing one stay in the
// vector even though 1 is returned. Exceptions are reported and turned into 1.
int load_VM_devices(const std::string& vm,
                    std::vector<opennebula_device_info>& devices,
                    bool force_share, bool via_host, bool ceph_ok) {
  try {
    std::string host;
    if (get_VM_host(vm, host) != 0) {
      error(std::string(kLoadPretty) +
            ": can't get the hostname where VM resides");
      return 1;
    }
    const xml::DocPtr doc = vm_description(vm, kLoadPretty);
    if (!doc) return 1;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // DEPLOY_ID is taken once here, because on_target and the temporary-disk path both use it for
    // every disk.
    const Discovery discovery{
        vm,          host,     first_text(doc.get(), root, "DEPLOY_ID"),
        force_share, via_host, ceph_ok,
        doc.get()};
    const bool ok = xml::each_child(root, "TEMPLATE", [&](xmlNode* tmpl) {
      return xml::each_child(tmpl, "DISK", [&](xmlNode* disk) {
        return load_disk(discovery, disk, devices);
      });
    });
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    error(std::string(kLoadPretty) + ": " + e.what());
    return 1;
  }
}

// The DISK's ID, size and target are copied into `info`, and a later duplicate child overwrites an
// earlier one. Other fields of `info` are left as they were. The return is 1 on a wrong node, an
// exception or an empty disk ID.
int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk,
                            opennebula_device_info& info) {
  if (!xml::is(disk, "DISK")) {
    error(std::string(kTemporaryPretty) +
          ": wrong XML node, expected 'DISK' info");
    return 1;
  }
  try {
    for (xmlNode* child = disk->children; child != nullptr;
         child = child->next) {
      if (xml::is(child, "DISK_ID")) info.disk_id = xml::text(doc, child);
      if (xml::is(child, "SIZE")) {
        info.size_bytes = size_mb_in_bytes(xml::text(doc, child));
      }
      if (xml::is(child, "TARGET")) info.target = xml::text(doc, child);
    }
  } catch (const std::exception& e) {
    error(std::string(kTemporaryPretty) + ": " + e.what());
    return 1;
  }
  if (info.disk_id.empty()) {
    error(std::string(kTemporaryPretty) + ": got empty disk_id string");
    return 1;
  }
  return 0;
}

int get_vm_rbd_disks(const std::string& vm, std::vector<RBD_disk>& disks) {
  // The VM is shell-quoted because the command line is run as one string.
  const std::string cmd =
      std::string(tools::kOneVm) + " show " + quarvel::shell_quoted(vm) + " -x";
  info("Run command: '" + cmd + "'");
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_command_error(kRbdDisksPretty, cmd, out);
    return 1;
  }
  xmlDoc* raw = nullptr;
  if (parse_xml_document(out, raw) != 0) return 1;
  // The raw document is handed to DocPtr right after parsing, so it is freed on every later
  // return.
  const xml::DocPtr doc(raw);
  const xmlNode* root = xmlDocGetRootElement(raw);
  if (!xml::is(root, "VM")) {
    error(std::string(kRbdDisksPretty) +
          ": document of the wrong type, root node != VM: ");
    return 1;
  }
  const bool ok = xml::each_child(root, "TEMPLATE", [&](xmlNode* tmpl) {
    return xml::each_child(tmpl, "DISK", [&](xmlNode* disk) {
      RBD_disk found;
      std::string source;
      bool ceph = false;
      bool cdrom = false;
      for (xmlNode* child = disk->children; child != nullptr;
           child = child->next) {
        if (xml::is(child, "DISK_ID")) found.disk_id = xml::text(raw, child);
        if (xml::is(child, "SOURCE")) source = xml::text(raw, child);
        if (xml::is(child, "TARGET")) found.target = xml::text(raw, child);
        // The text is compared directly with "ceph", not mapped through tm_mad_from_str as in
        // read_driver.
        if (xml::is(child, "TM_MAD")) ceph = xml::text(raw, child) == "ceph";
        if (xml::is(child, "TYPE"))
          cdrom = xml::text(raw, child) == "RBD_CDROM";
      }
      // Disks other than Ceph, and Ceph CD-ROMs, are skipped without failing.
      if (!ceph || cdrom) return true;
      // A SOURCE of "pool/one-12-42-0" gives the image "12-42-0".
      if (!ceph_source_image(source, found.image)) {
        error(std::string(kRbdDisksPretty) +
              ": unexpected Ceph image name: " + source);
        return false;
      }
      found.vm = vm;
      disks.push_back(found);
      return true;
    });
  });
  return ok ? 0 : 1;
}

// "one-12-42-0" gives image "12", vm "42" and disk_id "0", while "one-12" fills only the image. A
// name that is rejected, such as "one-12-x", returns an RBD_disk with nothing set, not even the
// target.
RBD_disk fill_rbd_disk_struct_from_target(const std::string& name,
                                          const std::string& target) {
  RBD_disk disk;
  std::vector<std::string> fields;
  if (!ceph_name_fields(name, 3, fields)) {
    error(std::string(kRbdStructPretty) +
          ": not an image name of the form one-IMAGE-VM-DISK: " + name);
    return disk;
  }
  disk.image = fields[0];
  if (fields.size() > 1) disk.vm = fields[1];
  if (fields.size() > 2) disk.disk_id = fields[2];
  disk.target = target;
  return disk;
}

int parse_rbd_disk_name(const std::string& name, std::string& out) {
  // Only the last path component is used, and everything after its first dot is kept.
  // "/dev/x/disk.3" gives "3" and returns 1, and "a.b.c" gives "b.c". Without a dot, out is the
  // whole component and 0 is returned.
  out = boost::filesystem::path(name).filename().string();
  const std::size_t dot = out.find('.');
  if (dot == std::string::npos) return 0;
  out = out.substr(dot + 1);
  return 1;
}

}  // namespace qv_opennebula_common
