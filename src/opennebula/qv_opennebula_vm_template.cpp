// VM template files: the TEMPLATE of a VM's description kept in a file of
// its own so the VM can be created again, with its editors and readers.
#include <climits>
#include <functional>
#include <stdexcept>

#include "common/qv_logger.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_values.h"
#include "opennebula/qv_opennebula_xml.h"
#include "opennebula/qv_opennebula_xml_file.h"

namespace qv_opennebula_common {

namespace {

// Each error report of the matching function starts with this text, so the log names the function
// that failed.
const char kCreatePretty[] =
    "int qv_opennebula_common::create_vm_xml(const string&, const string&, "
    "const string&)";
const char kChangeNamePretty[] =
    "int qv_opennebula_common::change_name_in_VM_xml(const string&, const "
    "string&)";
const char kRemoveCdromPretty[] =
    "int qv_opennebula_common::remove_cdrom_from_VM_xml(const string&)";
const char kChangeImagePretty[] =
    "int qv_opennebula_common::change_image_in_VM_xml(const string&, const "
    "string&, const string&, const string&, const string&)";
const char kIdListPretty[] =
    "int qv_opennebula_common::get_VM_image_ID_list_from_xml(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&)";
const char kImageListPretty[] =
    "int qv_opennebula_common::get_VM_image_list_from_xml(const string&, "
    "std::vector<oneimage>&)";
const char kNamePretty[] =
    "int qv_opennebula_common::get_VM_name_from_file(const string&, "
    "std::__cxx11::string&)";
const char kSizePretty[] =
    "int qv_opennebula_common::get_total_vm_disks_size_mb(const string&, "
    "unsigned int&)";
const char kTmMadPretty[] =
    "TM_MAD_TYPE qv_opennebula_common::get_vm_tm_mad_type(const string&)";

// The words of the two readers that name no file after a document without
// a root or with another root.
DocumentFileWords without_path() {
  DocumentFileWords words;
  words.empty = ": document of the wrong type, root node != TEMPLATE ";
  words.wrong_root = words.empty;
  words.root_problems_with_path = false;
  return words;
}

// Takes out of a VM's TEMPLATE what belonged to the running instance: the
// volatile disks (first TYPE "fs"), the graphics port, boot entries other
// than "disk0" and the network cards' addresses.
void strip_instance(xmlDoc* doc, xmlNode* body) {
  // Only the first TYPE of a DISK decides. A disk whose first TYPE is something else is kept, even
  // if a later TYPE is "fs".
  xml::remove_children(body, "DISK", [&](xmlNode* disk) {
    return first_text(doc, disk, "TYPE") == "fs";
  });
  xml::each_child(body, "GRAPHICS", [&](xmlNode* graphics) {
    xml::remove_children(graphics, "PORT");
    return true;
  });
  xml::each_child(body, "OS", [&](xmlNode* os) {
    // A BOOT whose whole text is "disk0" is kept. Any other is removed, including a list such as
    // "disk0,nic0".
    xml::remove_children(os, "BOOT", [&](xmlNode* boot) {
      return xml::text(doc, boot) != "disk0";
    });
    return true;
  });
  xml::each_child(body, "NIC", [&](xmlNode* nic) {
    for (const char* address : {"MAC", "IP", "IP6_GLOBAL", "IP6_LINK"}) {
      xml::remove_children(nic, address);
    }
    return true;
  });
}

// The IMAGE_ID texts of every DISK, in order.
std::vector<std::string> image_ids(xmlDoc* doc) {
  std::vector<std::string> ids;
  // Only DISK children of the root are read. A disk without IMAGE_ID adds nothing, and one with
  // two adds both.
  xml::each_child(xmlDocGetRootElement(doc), "DISK", [&](xmlNode* disk) {
    return xml::each_child(disk, "IMAGE_ID", [&](xmlNode* id) {
      ids.push_back(xml::text(doc, id));
      return true;
    });
  });
  return ids;
}

}  // namespace

int create_vm_xml(const std::string& vm, const std::string& file,
                  const std::string& new_name) {
  try {
    // The new name is checked before the VM description is fetched, so a name that cannot be
    // written fails without running anything.
    if (!writable_text(new_name, kCreatePretty)) return 1;
    const xml::DocPtr doc = vm_description(vm, kCreatePretty);
    if (!doc) return 1;
    xmlDoc* d = doc.get();
    std::string vm_name;
    xmlNode* body = nullptr;
    // The walk stops at the first TEMPLATE, so ID and NAME children that come after it are not
    // read. Every NAME before it is concatenated into vm_name.
    for (xmlNode* child = xmlDocGetRootElement(d)->children; child != nullptr;
         child = child->next) {
      if (xml::is(child, "TEMPLATE")) {
        body = child;
        break;
      }
      if (xml::is(child, "ID"))
        info("Virtual machine ID: " + xml::text(d, child));
      if (xml::is(child, "NAME")) vm_name += xml::text(d, child);
    }
    // Without a TEMPLATE there is nothing to create the VM from again: the
    // caller must not take the missing file for a backed-up template.
    if (body == nullptr) {
      error(std::string(kCreatePretty) +
            ": no TEMPLATE in the description of VM: " + vm);
      return 1;
    }
    strip_instance(d, body);
    // An empty new_name keeps the VM's own name.
    return save_with_template_root(
        d, body, new_name.empty() ? vm_name : new_name, file, kCreatePretty,
        "VM will be restored with the name: ");
  } catch (const std::exception& e) {
    error(std::string(kCreatePretty) + ": " + e.what());
    return 1;
  }
}

int change_name_in_VM_xml(const std::string& file, const std::string& name) {
  return change_first_name_in_file(file, name, kChangeNamePretty,
                                   ": can't change VM name in XML file ");
}

int remove_cdrom_from_VM_xml(const std::string& file) {
  DocumentFile doc = open_document_for_edit(file, kRemoveCdromPretty);
  if (!doc) return 1;
  xmlDoc* d = doc.get();
  // A disk is removed as soon as any TYPE is CDROM or RBD_CDROM, because the inner walk then
  // returns false. A disk with no TYPE is kept.
  xml::remove_children(xmlDocGetRootElement(d), "DISK", [&](xmlNode* disk) {
    return !xml::each_child(disk, "TYPE", [&](xmlNode* type) {
      const std::string text = xml::text(d, type);
      return text != "CDROM" && text != "RBD_CDROM";
    });
  });
  return save_reporting(doc, file, kRemoveCdromPretty) ? 0 : 1;
}

int change_image_in_VM_xml(const std::string& file,
                           const std::string& old_image,
                           const std::string& new_image,
                           const std::string& old_image_id,
                           const std::string& new_image_id) {
  // Both new values are checked before the file is opened, so a rejected value leaves the file
  // untouched.
  if (!writable_text(new_image, kChangeImagePretty) ||
      !writable_text(new_image_id, kChangeImagePretty)) {
    return 1;
  }
  DocumentFileWords words;
  words.not_parsed = ": Document not parsed successfully: ";
  DocumentFile doc = open_document_for_edit(file, kChangeImagePretty, words);
  if (!doc) return 1;
  xmlDoc* d = doc.get();
  bool changed = false;
  const auto replace = [&](xmlNode* disk, const char* name,
                           const std::string& from, const std::string& to) {
    // Only nodes whose text equals `from` exactly are changed. `changed` is set before set_text,
    // but a failed set_text still makes the result 1 through all_set.
    return xml::each_child(disk, name, [&](xmlNode* node) {
      if (xml::text(d, node) != from) return true;
      changed = true;
      return set_text(node, to, kChangeImagePretty);
    });
  };
  const bool all_set =
      xml::each_child(xmlDocGetRootElement(d), "DISK", [&](xmlNode* disk) {
        // IMAGE and IMAGE_ID are matched independently, so a disk matching only the old ID still
        // counts as changed. The IMAGE_ID pass runs only if the IMAGE pass succeeded.
        return replace(disk, "IMAGE", old_image, new_image) &&
               replace(disk, "IMAGE_ID", old_image_id, new_image_id);
      });
  if (!all_set) return 1;
  if (!changed) {
    error(std::string(kChangeImagePretty) +
          ": can't find records to change: " + file);
    return 1;
  }
  return save_reporting(doc, file, kChangeImagePretty) ? 0 : 1;
}

int get_VM_image_ID_list_from_xml(const std::string& file,
                                  std::vector<std::string>& ids) {
  // Cleared first, so a file that cannot be opened leaves the list empty.
  ids.clear();
  const DocumentFile doc = open_document_file(file, kIdListPretty);
  if (!doc) return 1;
  ids = image_ids(doc.get());
  return 0;
}

int get_VM_image_list_from_xml(const std::string& file,
                               std::vector<oneimage>& images) {
  images.clear();
  try {
    const DocumentFile doc = open_document_file(file, kImageListPretty);
    if (!doc) return 1;
    for (const std::string& id : image_ids(doc.get())) {
      oneimage image;
      // The first image that cannot be read returns 1, and the images gathered before it stay in
      // the vector.
      if (get_image_attributes(id, image, false) != 0) return 1;
      images.push_back(image);
    }
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kImageListPretty) + ": " + e.what());
    return 1;
  }
}

int get_VM_name_from_file(const std::string& file, std::string& name) {
  const DocumentFile doc = open_document_file(file, kNamePretty);
  if (!doc) return 1;
  // Only the root's first NAME child is read.
  const xmlNode* node =
      xml::first_child(xmlDocGetRootElement(doc.get()), "NAME");
  if (node == nullptr) {
    error(std::string(kNamePretty) + ": can't get VM name from file: " + file);
    return 1;
  }
  name = xml::text(doc.get(), node);
  return 0;
}

int get_total_vm_disks_size_mb(const std::string& file, unsigned int& total) {
  try {
    const DocumentFile doc =
        open_document_file(file, kSizePretty, without_path());
    if (!doc) return 1;
    xmlDoc* d = doc.get();
    // Summed wide: a total that does not fit is a failure, not a small
    // number that would make a too small datastore look big enough.
    unsigned long long sum = 0;
    xml::each_child(xmlDocGetRootElement(d), "DISK", [&](xmlNode* disk) {
      const std::string type = first_text(d, disk, "TYPE");
      // Only the first TYPE decides, so an RBD_CDROM disk is still counted.
      if (type == "fs" || type == "CDROM") return true;
      return xml::each_child(disk, "SIZE", [&](xmlNode* size) {
        // Shifting by 20 turns bytes into whole MiB, rounding down, so 1572864 bytes adds 1.
        sum += size_mb_in_bytes(xml::text(d, size)) >> 20;
        // Returning false stops the walk at the first overflow, and the check below then reports
        // it.
        return sum <= UINT_MAX;
      });
    });
    if (sum > UINT_MAX) {
      error(std::string(kSizePretty) +
            ": the disks' total size is too large: " + file);
      return 1;
    }
    total = static_cast<unsigned int>(sum);
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kSizePretty) + ": " + e.what());
    return 1;
  }
}

TM_MAD_TYPE get_vm_tm_mad_type(const std::string& file) {
  const DocumentFile doc =
      open_document_file(file, kTmMadPretty, without_path());
  if (!doc) return TM_MAD_NONE;
  TM_MAD_TYPE found = TM_MAD_NONE;
  xml::each_child(xmlDocGetRootElement(doc.get()), "TM_MAD_SYSTEM",
                  [&](xmlNode* node) {
                    const std::string text = xml::text(doc.get(), node);
                    // The empty text is the table's own text for "none".
                    if (text.empty()) return false;
                    // An unknown text maps to TM_MAD_NONE, and the walk goes on to the next
                    // TM_MAD_SYSTEM. The first known driver ends it. An empty text ends it with
                    // TM_MAD_NONE, since no known driver came before.
                    found = tm_mad_from_str(text);
                    return found == TM_MAD_NONE;
                  });
  return found;
}

}  // namespace qv_opennebula_common
