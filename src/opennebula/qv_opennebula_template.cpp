// Template queries and template files: the name, existence, images and
// deletion of a platform template, and the saved template file that lets a
// template be created again, with its editors and reader.
#include <stdexcept>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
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

// Message prefixes, one per public function below: each error line those functions log starts with
// the matching text, so the log shows which entry point failed.
const char kCreatePretty[] =
    "int qv_opennebula_common::create_template_xml(const string&, const "
    "string&, const string&)";
const char kChangeNamePretty[] =
    "int qv_opennebula_common::change_name_in_template_xml(const string&, "
    "const string&)";
const char kChangeImagesPretty[] =
    "int qv_opennebula_common::change_image_name_in_template_xml(const "
    "string&, const std::vector<oneimage>&)";
const char kNameFromFilePretty[] =
    "int qv_opennebula_common::get_template_name_from_file(const string&, "
    "std::__cxx11::string&)";
const char kNamePretty[] =
    "int qv_opennebula_common::get_template_name(const string&, "
    "std::__cxx11::string&)";
// Also used by image_id_of, whose reports therefore read as coming from
// get_simple_template_image_list, the only function that calls it.
const char kSimpleListPretty[] =
    "int qv_opennebula_common::get_simple_template_image_list(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&)";
const char kImageListPretty[] =
    "int qv_opennebula_common::get_template_image_list(const string&, "
    "std::vector<oneimage>&)";
const char kDeletePretty[] =
    "int qv_opennebula_common::delete_template(const string&)";

// "/usr/bin/onetemplate show 'tmpl' -x" + `tail`.
std::string show_template(const std::string& tmpl, const char* tail = "") {
  // The tail is appended after "-x"; get_simple_template_image_list passes " ", so its command
  // ends in "-x ".
  return tools::show_xml(tools::kOneTemplate, tmpl) + tail;
}

// Parses a template document with the words of create_template_xml and
// get_simple_template_image_list: the wrong-root text ends with ": ".
xml::DocPtr parse_template(const std::string& out, const std::string& pretty,
                           const char* empty) {
  ParseWords words;
  // The two callers differ only in this text: create_template_xml's ends with ": ",
  // get_simple_template_image_list's does not.
  words.empty = empty;
  words.wrong_root_tail = ": ";
  return parse_output(out, "VMTEMPLATE", pretty, words);
}

// One disk of a template: the image by ID, or by name and owner.
struct DiskImage {
  // Holds the IMAGE_ID text when by_id is true, and is otherwise empty.
  std::string id;
  std::string name;
  // Filled from the disk's IMAGE_UNAME, or from the template's UNAME when the disk has none.
  std::string owner;
  bool by_id = false;
};

// The ID of the image that the disk names, asked of the platform by name;
// the image must belong to the disk's owner, or a disk of one user would be
// taken for another user's image of the same name.
bool image_id_of(const DiskImage& disk, std::string& id) {
  // The image is looked up by its name, so the platform's own name lookup decides which image
  // answers; the owner check below rejects an answer that belongs to someone else.
  const std::string cmd = tools::show_xml(tools::kOneImage, disk.name);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    error(std::string(kSimpleListPretty) + ": command " + cmd);
    error(quarvel::outside_tail(out));
    return false;
  }
  const xml::DocPtr doc = parse_output(out, "IMAGE", kSimpleListPretty);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* node = xml::first_child(root, "ID");
  // A missing ID element and an empty one are both treated as failure.
  const std::string found = node ? xml::text(doc.get(), node) : "";
  if (found.empty()) {
    error(std::string(kSimpleListPretty) + ": got empty ID for image " +
          disk.name);
    return false;
  }
  // An empty owner skips the check and accepts whichever image answered.
  if (!disk.owner.empty()) {
    const xmlNode* uname = xml::first_child(root, "UNAME");
    const std::string owner = uname ? xml::text(doc.get(), uname) : "";
    if (owner != disk.owner) {
      error(std::string(kSimpleListPretty) + ": the image '" + disk.name +
            "' with ID " + found + " belongs to " + quarvel::as_quoted(owner) +
            ", not to " + quarvel::as_quoted(disk.owner));
      return false;
    }
  }
  // id is written only on success, so the caller's value is left unchanged on every failure path.
  id = found;
  return true;
}

}  // namespace

int create_template_xml(const std::string& tmpl, const std::string& file,
                        const std::string& new_name) {
  try {
    // A name that writable_text rejects stops the call here, before any command runs.
    if (!writable_text(new_name, kCreatePretty)) return 1;
    const std::string cmd = show_template(tmpl);
    std::string out;
    if (qv_utils_common::execute_command(cmd, out) != 0) {
      error(std::string(kCreatePretty) + ": command: " + cmd);
      error(quarvel::outside_tail(out));
      return 1;
    }
    const xml::DocPtr doc =
        parse_template(out, kCreatePretty, ": empty document: ");
    if (!doc) return 1;
    xmlDoc* d = doc.get();
    std::string name;
    std::string owner;
    xmlNode* body = nullptr;
    // NAME and UNAME are read only when they come before TEMPLATE, because the loop stops there.
    // Repeated elements are joined by +=.
    for (xmlNode* child = xmlDocGetRootElement(d)->children; child != nullptr;
         child = child->next) {
      if (xml::is(child, "TEMPLATE")) {
        body = child;
        break;
      }
      if (xml::is(child, "NAME")) name += xml::text(d, child);
      if (xml::is(child, "UNAME")) owner += xml::text(d, child);
    }
    // Without a TEMPLATE there is nothing a template could be made from
    // again: no file, and the caller must know.
    if (body == nullptr) {
      error(std::string(kCreatePretty) +
            ": no TEMPLATE in the template: " + tmpl);
      return 1;
    }
    for (xmlNode* disk = body->children; disk != nullptr; disk = disk->next) {
      if (!xml::is(disk, "DISK")) continue;
      // The loop advances by hand because the current child may be freed; its successor is saved
      // before the unlink.
      for (xmlNode* child = disk->children; child != nullptr;) {
        // Scanning of this disk stops at the first IMAGE, so an IMAGE_ID that comes after it is
        // kept unchanged.
        if (xml::is(child, "IMAGE")) break;  // named already
        if (!xml::is(child, "IMAGE_ID")) {
          child = child->next;
          continue;
        }
        const std::string image_id = xml::text(d, child);
        std::string image_name;
        // A failed lookup returns 1 before anything is saved. Earlier disks are rewritten only in
        // the in-memory document.
        if (get_image_name(image_id, image_name) != 0) return 1;
        xmlNode* next = child->next;
        // The node is unlinked before it is freed, so the disk's child list never points at freed
        // memory.
        xmlUnlinkNode(child);
        xmlFreeNode(child);
        if (!writable_text(image_name, kCreatePretty)) return 1;
        if (xml::add_text_child(disk, "IMAGE", image_name) == nullptr) {
          error(std::string(kCreatePretty) +
                ": can't change image ID to image name in XML structure");
          return 1;
        }
        info("Change image ID: " + image_id + " to image name: " + image_name +
             " in XML template file");
        // The ID gave no owner, so the template's owner is recorded.
        // get_simple_template_image_list later uses IMAGE_UNAME to check that a named image
        // belongs to that user.
        if (xml::add_text_child(disk, "IMAGE_UNAME", owner) == nullptr) {
          error(std::string(kCreatePretty) +
                ": can't add IMAGE_UNAME to XML structure");
          return 1;
        }
        info("Add IMAGE_UNAME : " + owner + " to XML template file");
        child = next;
      }
    }
    // An empty new_name keeps the name read from the document. For example, new_name "" with NAME
    // "web" saves the template as "web".
    return save_with_template_root(d, body, new_name.empty() ? name : new_name,
                                   file, kCreatePretty,
                                   "Template will be restored with the name: ");
  } catch (const std::exception& e) {
    // Exceptions become the return code 1, the same convention as every other failure here.
    error(std::string(kCreatePretty) + ": " + e.what());
    return 1;
  }
}

int change_name_in_template_xml(const std::string& file,
                                const std::string& name) {
  try {
    // All of the editing, saving and reporting is done by change_first_name_in_file; this wrapper
    // only adds the message texts and the exception handling.
    return change_first_name_in_file(
        file, name, kChangeNamePretty,
        ": can't change template name in the file: ");
  } catch (const std::exception& e) {
    error(std::string(kChangeNamePretty) + ": " + e.what());
    return 1;
  }
}

int change_image_name_in_template_xml(const std::string& file,
                                      const std::vector<oneimage>& images) {
  try {
    // Every new name is checked before the file is opened, so a bad name leaves the file
    // untouched.
    for (const oneimage& record : images) {
      if (!writable_text(record.new_name, kChangeImagesPretty)) return 1;
    }
    DocumentFile doc = open_document_for_edit(file, kChangeImagesPretty);
    if (!doc) return 1;
    xmlDoc* d = doc.get();
    // The disks sit directly under the file's root here, not under a TEMPLATE element as in the
    // platform's document. The walk stops at the first visitor that returns false.
    const bool all_found =
        xml::each_child(xmlDocGetRootElement(d), "DISK", [&](xmlNode* disk) {
          return xml::each_child(disk, "IMAGE", [&](xmlNode* image) {
            const std::string current = xml::text(d, image);
            const oneimage* match = nullptr;
            // There is no break, so when several records share a name, the last one wins. For
            // example, records ("a"→"x") and ("a"→"y") rename "a" to "y".
            for (const oneimage& record : images) {
              if (record.name == current) match = &record;
            }
            if (match == nullptr) {
              error(std::string(kChangeImagesPretty) +
                    ": can't find an image in the archive that corresponds "
                    "to: " +
                    current);
              return false;
            }
            // A failed set_text also stops the walk and ends in 1.
            return set_text(image, match->new_name, kChangeImagesPretty);
          });
        });
    // Any unmatched or unset image returns before saving, so the file on disk is left unchanged.
    if (!all_found) return 1;
    return save_reporting(doc, file, kChangeImagesPretty) ? 0 : 1;
  } catch (const std::exception& e) {
    error(std::string(kChangeImagesPretty) + ": " + e.what());
    return 1;
  }
}

int get_template_name_from_file(const std::string& file, std::string& name) {
  try {
    const DocumentFile doc = open_document_file(file, kNameFromFilePretty);
    if (!doc) return 1;
    // Only the first NAME under the root is read.
    const xmlNode* node =
        xml::first_child(xmlDocGetRootElement(doc.get()), "NAME");
    if (node == nullptr) {
      error(std::string(kNameFromFilePretty) +
            ": can't get template name from the file: " + file);
      return 1;
    }
    name = xml::text(doc.get(), node);
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kNameFromFilePretty) + ": " + e.what());
    return 1;
  }
}

int get_template_name(const std::string& tmpl, std::string& name) {
  try {
    const std::string cmd = std::string(tools::kOneTemplate) + " show " +
                            quarvel::shell_quoted(tmpl) + " -x ";
    std::string out;
    if (qv_utils_common::execute_command(cmd, out) != 0) {
      error(std::string(kNamePretty) + ": command was: " + cmd);
      error("Command output: " + quarvel::outside_tail(out));
      return 1;
    }
    // The document must have VMTEMPLATE as its root.
    const xml::DocPtr doc = parse_output(out, "VMTEMPLATE", kNamePretty);
    if (!doc) return 1;
    const xmlNode* node =
        xml::first_child(xmlDocGetRootElement(doc.get()), "NAME");
    if (node == nullptr) {
      error(std::string(kNamePretty) + ": can't find template name");
      return 1;
    }
    name = xml::text(doc.get(), node);
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kNamePretty) + ": " + e.what());
    return 1;
  }
}

bool does_template_name_exist(const std::string& tmpl) {
  std::string out;
  // Any failure of the show command, not only an unknown template, reads as "does not exist". The
  // output is discarded.
  return qv_utils_common::execute_command(
             tools::show(tools::kOneTemplate, tmpl), out) == 0;
}

int get_simple_template_image_list(const std::string& tmpl,
                                   std::vector<std::string>& ids) {
  try {
    // Disks are gathered inside this block, so the template document is freed before the one
    // command per named disk that follows.
    std::vector<DiskImage> disks;
    {
      const std::string cmd = show_template(tmpl, " ");
      std::string out;
      if (qv_utils_common::execute_command(cmd, out) != 0) {
        error(std::string(kSimpleListPretty) + ": command was: " + cmd);
        error("Command output: " + quarvel::outside_tail(out));
        return 1;
      }
      const xml::DocPtr doc =
          parse_template(out, kSimpleListPretty, ": empty document");
      if (!doc) return 1;
      xmlDoc* d = doc.get();
      const xmlNode* root = xmlDocGetRootElement(d);
      std::string template_owner;
      if (const xmlNode* uname = xml::first_child(root, "UNAME")) {
        template_owner = xml::text(d, uname);
      }
      // Each disk by its own reference, in order: an IMAGE_ID when it has
      // one, else its IMAGE with the image's owner (the template's owner
      // unless the disk names another).
      xml::each_child(root, "TEMPLATE", [&](xmlNode* body) {
        return xml::each_child(body, "DISK", [&](xmlNode* disk) {
          DiskImage entry;
          // Only the first IMAGE_ID and the first IMAGE of a disk count, while the last
          // IMAGE_UNAME wins.
          bool named = false;
          std::string owner;
          for (xmlNode* c = disk->children; c != nullptr; c = c->next) {
            if (xml::is(c, "IMAGE_ID") && !entry.by_id) {
              entry.id = xml::text(d, c);
              entry.by_id = true;
            } else if (xml::is(c, "IMAGE") && !named) {
              entry.name = xml::text(d, c);
              named = true;
            } else if (xml::is(c, "IMAGE_UNAME")) {
              owner = xml::text(d, c);
            }
          }
          // For example, a disk with IMAGE "base" and no IMAGE_UNAME, in a template whose UNAME is
          // "alice", gets the owner "alice".
          entry.owner = owner.empty() ? template_owner : owner;
          // A disk with neither IMAGE_ID nor IMAGE is skipped, so there can be fewer IDs than
          // disks.
          if (entry.by_id || named) disks.push_back(entry);
          return true;
        });
      });
    }
    // IDs are collected apart from the output and added only when every disk resolves, so a
    // failure leaves ids unchanged.
    std::vector<std::string> found;
    for (const DiskImage& disk : disks) {
      std::string id = disk.id;
      // A disk given by ID is taken as it is, with no call to the platform. Only disks given by
      // name are looked up and checked for their owner.
      if (!disk.by_id && !image_id_of(disk, id)) {
        error(std::string(kSimpleListPretty) + ": can't get ID of the image '" +
              disk.name + "'");
        return 1;
      }
      found.push_back(id);
    }
    // ids is appended to, not cleared, so anything the caller put in it stays in front.
    ids.insert(ids.end(), found.begin(), found.end());
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kSimpleListPretty) + ": " + e.what());
    return 1;
  }
}

int get_template_image_list(const std::string& tmpl,
                            std::vector<oneimage>& images) {
  try {
    std::vector<std::string> ids;
    // The IDs come in disk order, and the records below keep that order.
    if (get_simple_template_image_list(tmpl, ids) != 0) {
      error(std::string(kImageListPretty) +
            ": can't get simple template image list of: " + tmpl);
      return 1;
    }
    for (const std::string& id : ids) {
      oneimage record;
      // Records are appended one at a time, so a failure partway leaves the earlier records in
      // images.
      if (get_image_attributes(id, record, false) != 0) return 1;
      images.push_back(record);
    }
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kImageListPretty) + ": exception: " + e.what());
    return 1;
  }
}

int delete_template(const std::string& tmpl) {
  // Unlike get_template_name, the value is quoted with in_apostrophes. Only the exit status
  // decides success.
  const std::string cmd = std::string(tools::kOneTemplate) + " delete " +
                          tools::in_apostrophes(tmpl) + " --recursive";
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    error(std::string(kDeletePretty) +
          ": unable to delete template clone: " + tmpl);
    error(std::string(kDeletePretty) + ": command: " + cmd);
    error("Command output: " + quarvel::outside_tail(out));
    return 1;
  }
  info("Delete template clone: " + tmpl);
  return 0;
}

}  // namespace qv_opennebula_common
