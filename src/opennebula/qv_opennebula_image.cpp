// Image queries and edits: attributes, names, IDs, states and sources of the
// platform's images, existence by ID, name or unchanged content, the search
// by content signature, deletion, and dropping the VM list from a saved
// image document.
#include <iomanip>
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

// Fixed texts that open the Error records of the public functions below; the helpers take one of
// them as `pretty`, so a report names the function it failed in.
const char kAttributesPretty[] =
    "int qv_opennebula_common::get_image_attributes(const string&, oneimage&, "
    "bool)";
const char kNamePretty[] =
    "int qv_opennebula_common::get_image_name(const string&, "
    "std::__cxx11::string&)";
const char kIdPretty[] =
    "int qv_opennebula_common::get_image_id(const string&, "
    "std::__cxx11::string&)";
const char kStatePretty[] =
    "int qv_opennebula_common::get_image_state(const string&, int&)";
const char kSourcePretty[] =
    "int qv_opennebula_common::get_image_source(const string&, "
    "std::__cxx11::string&)";
const char kListPretty[] =
    "int qv_opennebula_common::get_image_list(std::vector<std::__cxx11::"
    "basic_string<char> >&)";
const char kNamesPretty[] =
    "int qv_opennebula_common::get_available_image_names(std::vector<std::"
    "__cxx11::basic_string<char> >&)";
const char kExistPretty[] =
    "bool qv_opennebula_common::does_image_exist(const oneimage&, bool)";
const char kNameExistPretty[] =
    "bool qv_opennebula_common::does_image_name_exist(const string&)";
const char kFindPretty[] =
    "int qv_opennebula_common::find_image_by_unique_signature(const string&, "
    "oneimage&)";
const char kDeletePretty[] =
    "void qv_opennebula_common::delete_image(const string&)";
const char kConvertPretty[] =
    "int qv_opennebula_common::convert_image_xml(const string&)";

// Runs `cmd`; a failure is reported in form A: PRETTY + ": command " + cmd,
// then the output alone.
bool run_a(const std::string& cmd, std::string& out,
           const std::string& pretty) {
  // On failure two records follow, the command and then its output through outside_tail, and `out`
  // still holds that output for the caller.
  if (qv_utils_common::execute_command(cmd, out) == 0) return true;
  error(pretty + ": command " + cmd);
  error(quarvel::outside_tail(out));
  return false;
}

// The image document of `image` ("show 'image' -x", form A failures).
xml::DocPtr image_document(const std::string& image,
                           const std::string& pretty) {
  std::string out;
  if (!run_a(tools::show_xml(tools::kOneImage, image), out, pretty)) {
    return nullptr;
  }
  // Null when the output is no document with root IMAGE; callers return at once on null without a
  // record of their own.
  return parse_output(out, "IMAGE", pretty);
}

// The texts of every direct child `name` of the root, joined in order.
std::string joined_texts(xmlDoc* doc, const char* name) {
  std::string joined;
  // Every matching child is taken, so two NAME children with texts "a" and "b" give "ab"; no child
  // gives the empty string, which get_image_id and get_image_state treat as failure.
  xml::each_child(xmlDocGetRootElement(doc), name, [&](xmlNode* node) {
    joined += xml::text(doc, node);
    return true;
  });
  return joined;
}

// The disk type of an image whose document gives none, from its datastore:
// a file datastore holds files; an image datastore's driver decides.
bool disk_type_from_datastore(const std::string& datastore_id, TM_MAD_TYPE tm,
                              const std::string& pretty, int& disk_type) {
  int type = -1;
  if (get_datastore_type(datastore_id, type) != 0) {
    error(pretty + ": unable to determine type of datastore with ID: " +
          quarvel::as_quoted(datastore_id));
    return false;
  }
  // Only datastore types 2 and 0 are handled; for 0 the transfer driver picks the disk type, e.g.
  // TM_MAD_CEPH gives DISK_TYPE_RBD.
  if (type == 2) {
    disk_type = DISK_TYPE_FILE;
    return true;
  }
  if (type != 0) {
    error(pretty + ": unsupported datastore type: " +
          quarvel::as_quoted(std::to_string(type)));
    return false;
  }
  switch (tm) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED:
      disk_type = DISK_TYPE_FILE;
      return true;
    case TM_MAD_CEPH:
      disk_type = DISK_TYPE_RBD;
      return true;
    case TM_MAD_LVM_LVM:
      disk_type = DISK_TYPE_BLOCK;
      return true;
    default:
      // `at` throws if `tm` has no entry in TM_MAD_TYPE_STR.
      error(pretty + ": unsupported TM_MAD type: " + TM_MAD_TYPE_STR.at(tm));
      return false;
  }
}

// The image pool document ("list -x", form A failures); `not_parsed` is the
// helper's own words for a text that is no document.
xml::DocPtr image_pool(const std::string& pretty, const char* not_parsed) {
  const std::string cmd = tools::list_xml(tools::kOneImage);
  std::string out;
  if (!run_a(cmd, out, pretty)) return nullptr;
  // ParseWords carries the wording of the not-a-document report, so each caller keeps its own
  // message.
  ParseWords words;
  words.not_parsed = not_parsed;
  return parse_output(out, "IMAGE_POOL", pretty, words);
}

// The signature of the image's content now, by disk type, as
// does_image_exist compares it; `source` may be replaced by what it resolves
// to.  False after a report.
bool current_signature(const oneimage& image, int disk_type, int type,
                       bool allow_lv_uuid, std::string& source,
                       std::string& sig) {
  // `initial` keeps the source as the document gave it: the LVM UUID is looked up by that name,
  // not by the link target.
  const std::string initial = source;
  int result = 1;
  switch (disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
      std::string resolved;
      // The empty host means this machine, so the link is resolved locally; a failed resolution
      // has already been reported and ends the check.
      if (read_file_link(source, resolved, "", true) != 0) return false;
      if (resolved != source) source = resolved;
      if (disk_type == DISK_TYPE_FILE) {
        result = calc_md5sum(source, sig);
      } else if (type == IMAGE_TYPE_OS || type == IMAGE_TYPE_CDROM ||
                 type == IMAGE_TYPE_DATABLOCK) {
        // The stored signature decides the method: with allow_lv_uuid unset, or a stored value of
        // MD5SUM_LENGHT characters, the device content is hashed; otherwise the LVM UUID of the
        // volume is read. A block image of any other type leaves `result` at 1 and fails below.
        result = !allow_lv_uuid || image.signature.size() == MD5SUM_LENGHT
                     ? calc_md5sum_for_block_device(source, sig)
                     : get_image_uuid(initial, sig);
      }
      break;
    }
    case DISK_TYPE_RBD:
      // An RBD image stored with no signature only has to exist by ID; `sig` then stays empty and
      // matches the empty stored value in does_image_exist.
      if (image.signature.empty()) {
        result = does_image_exist_by_id(image.id) ? 0 : 1;
      } else {
        result = get_ceph_image_id(source, sig);
      }
      break;
    default: {
      auto unsupported = static_cast<opennebula_disk_type>(disk_type);
      error(std::string(kExistPretty) +
            ": unsupported disk type: " + disk_type_to_str(unsupported));
      return false;
    }
  }
  // Each method returns 0 for success, so any other value, including the untouched 1, ends in this
  // report.
  if (result != 0) {
    error(std::string(kExistPretty) +
          ": can't determine unique signature for the image source: " + source);
    return false;
  }
  return true;
}

}  // namespace

// Fills `attributes` from the image document, derives a missing disk type from the datastore, then
// computes the signature with calculate_unique_signature, which may also rewrite `source` to a
// link target. Returns 0, or 1 after a report; `md5_mode` makes LVM images be hashed instead of
// giving their UUID.
int get_image_attributes(const std::string& image, oneimage& attributes,
                         bool md5_mode) {
  // A number that is not one must fail this image, not escape the caller.
  try {
    {
      // The inner block frees the document as soon as its fields are read, before the datastore
      // queries and signature work below.
      const xml::DocPtr doc = image_document(image, kAttributesPretty);
      if (!doc) return 1;
      xmlDoc* d = doc.get();
      const xmlNode* root = xmlDocGetRootElement(d);
      // This first pass reads TYPE children up to the first DISK_TYPE child and stops there.
      for (xmlNode* child = root->children; child; child = child->next) {
        if (xml::is(child, "DISK_TYPE")) {
          attributes.disk_type = decimal_int(xml::text(d, child), "DISK_TYPE");
          break;
        }
        if (xml::is(child, "TYPE")) {
          attributes.type = decimal_int(xml::text(d, child), "TYPE");
        }
      }
      for (xmlNode* child = root->children; child; child = child->next) {
        if (xml::is(child, "ID")) attributes.id = xml::text(d, child);
        if (xml::is(child, "NAME")) attributes.name = xml::text(d, child);
        if (xml::is(child, "SIZE")) {
          attributes.size_bytes = size_mb_in_bytes(xml::text(d, child));
        }
        if (xml::is(child, "DATASTORE_ID")) {
          attributes.datastore_id = xml::text(d, child);
        }
        if (xml::is(child, "TEMPLATE")) {
          for (xmlNode* item = child->children; item; item = item->next) {
            if (xml::is(item, "DEV_PREFIX")) {
              attributes.dev_prefix = xml::text(d, item);
            }
            if (xml::is(item, "DRIVER")) attributes.driver = xml::text(d, item);
          }
        }
        if (xml::is(child, "PERSISTENT")) {
          attributes.persistent = xml::text(d, child);
        }
        if (xml::is(child, "SOURCE")) attributes.source = xml::text(d, child);
      }
    }
    // The transfer driver is needed both for a missing disk type and for choosing between MD5 and
    // UUID for LVM images.
    const TM_MAD_TYPE tm = get_datastore_tm_mad(attributes.datastore_id);
    if (tm == TM_MAD_NONE) {
      error(std::string(kAttributesPretty) + ": wrong datastore TM_MAD");
      return 1;
    }
    // When disk_type is 255 the datastore decides it; disk_type_from_datastore has already
    // reported any failure.
    if (attributes.disk_type == 255 &&
        !disk_type_from_datastore(attributes.datastore_id, tm,
                                  kAttributesPretty, attributes.disk_type)) {
      return 1;
    }
    if (!calculate_unique_signature(attributes, tm, md5_mode)) {
      error(std::string(kAttributesPretty) +
            ": can't calculate image unique signature");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kAttributesPretty) + ": " + e.what());
    return 1;
  }
}

int get_image_name(const std::string& image, std::string& name) {
  // The image name is shell-quoted into "show ... -x" here, where the other functions build the
  // same command through tools::show_xml.
  const std::string cmd = std::string(tools::kOneImage) + " show " +
                          quarvel::shell_quoted(image) + " -x";
  std::string out;
  if (!run_a(cmd, out, kNamePretty)) return 1;
  const xml::DocPtr doc = parse_output(out, "IMAGE", kNamePretty);
  if (!doc) return 1;
  // No NAME child gives an empty name and still returns 0.
  name = joined_texts(doc.get(), "NAME");
  return 0;
}

int get_image_id(const std::string& image, std::string& id) {
  const xml::DocPtr doc = image_document(image, kIdPretty);
  if (!doc) return 1;
  id = joined_texts(doc.get(), "ID");
  // An image document without an ID text is a failure, unlike an empty NAME in get_image_name.
  if (id.empty()) {
    error(std::string(kIdPretty) + ": got empty ID for image " + image);
    return 1;
  }
  return 0;
}

int get_image_state(const std::string& image, int& state) {
  const xml::DocPtr doc = image_document(image, kStatePretty);
  if (!doc) return 1;
  const std::string text = joined_texts(doc.get(), "STATE");
  if (text.empty()) {
    error(std::string(kStatePretty) + ": Got empty STATE for image " + image);
    return 1;
  }
  // A throw from decimal_int becomes a report and 1, and `state` keeps its old value because the
  // assignment never happens.
  try {
    state = decimal_int(text, "STATE");
  } catch (const std::exception& e) {
    error(std::string(kStatePretty) + ": " + e.what());
    return 1;
  }
  return 0;
}

int get_image_source(const std::string& image, std::string& source) {
  try {
    const std::string cmd = tools::show_xml(tools::kOneImage, image);
    std::string out;
    // Failures here are worded as "command was:" and "Command output:" rather than in run_a's
    // form.
    if (qv_utils_common::execute_command(cmd, out) != 0) {
      error(std::string(kSourcePretty) + ": command was: " + cmd);
      error("Command output: " + quarvel::outside_tail(out));
      return 1;
    }
    const xml::DocPtr doc = parse_output(out, "IMAGE", kSourcePretty);
    if (!doc) return 1;
    const xmlNode* node =
        xml::first_child(xmlDocGetRootElement(doc.get()), "SOURCE");
    // A document without SOURCE returns 1 with no record, and `source` keeps its old value.
    if (node == nullptr) return 1;
    source = xml::text(doc.get(), node);
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kSourcePretty) + ": " + e.what());
    return 1;
  }
}

// Appends the ID of each IMAGE in the pool to `ids` in document order, without clearing what `ids`
// already held; an empty pool still returns 0.
int get_image_list(std::vector<std::string>& ids) {
  const xml::DocPtr doc =
      image_pool(kListPretty, ": Document not parsed successfully");
  if (!doc) return 1;
  xml::each_child(xmlDocGetRootElement(doc.get()), "IMAGE", [&](xmlNode* img) {
    return xml::each_child(img, "ID", [&](xmlNode* node) {
      ids.push_back(xml::text(doc.get(), node));
      return true;
    });
  });
  return 0;
}

// Appends each image NAME from the pool to `names`; emptiness is checked on the whole vector
// afterwards and is only a warning, still returning 0.
int get_available_image_names(std::vector<std::string>& names) {
  const std::string cmd = tools::list_xml(tools::kOneImage);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    error(std::string(kNamesPretty) + ": command " + cmd +
          " produced an error");
    error("Command output: " + quarvel::outside_tail(out));
    return 1;
  }
  // This one parses by hand with parse_xml_document and wraps the result in DocPtr, which then
  // owns and frees it.
  xmlDoc* raw = nullptr;
  if (parse_xml_document(out, raw) != 0) {
    error(std::string(kNamesPretty) + ": can't parse xml data");
    return 1;
  }
  const xml::DocPtr doc(raw);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!xml::is(root, "IMAGE_POOL")) {
    error(std::string(kNamesPretty) +
          ": document of the wrong type, root node != IMAGE_POOL");
    return 1;
  }
  xml::each_child(root, "IMAGE", [&](xmlNode* img) {
    return xml::each_child(img, "NAME", [&](xmlNode* node) {
      names.push_back(xml::text(doc.get(), node));
      return true;
    });
  });
  if (names.empty()) {
    QvLogStream(QvLogLvl::Warning)
        << kNamesPretty << ": got empty list of image names" << std::endl;
  }
  return 0;
}

// Answers whether the image with `image.id` still holds the content its stored signature
// describes: it reads SOURCE, DISK_TYPE and TYPE from the platform, computes the current signature
// with current_signature and compares. Any failure on the way is reported and gives false.
bool does_image_exist(const oneimage& image, bool allow_lv_uuid) {
  std::string source;
  bool has_source = false;
  // 255 stays when the document has no DISK_TYPE child; the disk type then comes from the
  // datastore, as in get_image_attributes.
  int disk_type = 255;
  int type = 0;
  // The try covers the decimal_int calls; a throw there is reported and gives false.
  try {
    const std::string cmd = tools::show_xml(tools::kOneImage, image.id);
    std::string out;
    if (!run_a(cmd, out, kExistPretty)) return false;
    xmlDoc* raw = nullptr;
    if (parse_xml_document(out, raw) != 0) {
      error(std::string(kExistPretty) + ": failed to parse xml doc");
      return false;
    }
    const xml::DocPtr doc(raw);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!xml::is(root, "IMAGE")) {
      error(std::string(kExistPretty) +
            ": document of the wrong type, root node != IMAGE");
      return false;
    }
    for (xmlNode* child = root->children; child; child = child->next) {
      if (xml::is(child, "SOURCE")) {
        source = xml::text(doc.get(), child);
        has_source = true;
      }
      if (xml::is(child, "DISK_TYPE")) {
        disk_type = decimal_int(xml::text(doc.get(), child), "DISK_TYPE");
      }
      if (xml::is(child, "TYPE")) {
        type = decimal_int(xml::text(doc.get(), child), "TYPE");
      }
    }
  } catch (const std::exception& e) {
    error(std::string(kExistPretty) + ": " + e.what());
    return false;
  }
  // An image whose document has no SOURCE child cannot be checked; an empty SOURCE text still
  // passes this test.
  if (!has_source) {
    error(std::string(kExistPretty) +
          ": can't get source of image ID: " + image.id);
    return false;
  }
  // The datastore ID comes from the caller's `image`, not from the freshly read document.
  const TM_MAD_TYPE tm = get_datastore_tm_mad(image.datastore_id);
  if (tm == TM_MAD_NONE) {
    error(std::string(kExistPretty) + ": wrong datastore TM_MAD");
    return false;
  }
  if (disk_type == 255 && !disk_type_from_datastore(image.datastore_id, tm,
                                                    kExistPretty, disk_type)) {
    return false;
  }
  info(std::string(kExistPretty) +
       ": determining unique signature for image source: " + source);
  std::string sig;
  // `source` may come back as the link target; the Info record above shows the source before
  // resolution.
  if (!current_signature(image, disk_type, type, allow_lv_uuid, source, sig)) {
    return false;
  }
  // Exact string comparison against the stored signature, whatever method produced it.
  if (sig != image.signature) {
    error(std::string(kExistPretty) +
          ": unique signature is wrong, Image ID: " + image.id);
    return false;
  }
  return true;
}

// Only the exit status of "show" counts; the output is dropped and nothing is logged.
bool does_image_exist_by_id(const std::string& image) {
  std::string out;
  return qv_utils_common::execute_command(tools::show(tools::kOneImage, image),
                                          out) == 0;
}

// True when some IMAGE in the pool has a NAME equal to `name`; a failed listing gives false, the
// same as no match.
bool does_image_name_exist(const std::string& name) {
  const xml::DocPtr doc =
      image_pool(kNameExistPretty, ": document not parsed successfully");
  if (!doc) return false;
  // The inner callback answers false on the first match, which stops the walk; that false reaches
  // the outside through both each_child calls and is negated into true.
  return !xml::each_child(
      xmlDocGetRootElement(doc.get()), "IMAGE", [&](xmlNode* img) {
        return xml::each_child(img, "NAME", [&](xmlNode* node) {
          return xml::text(doc.get(), node) != name;
        });
      });
}

// Computes the signature of every listed image, in pool order, and copies the first whose
// signature equals `signature` into `image`; returns 1 when none matches, with no record for that
// case.
int find_image_by_unique_signature(const std::string& signature,
                                   oneimage& image) {
  std::vector<std::string> ids;
  if (get_image_list(ids) != 0) {
    error(std::string(kFindPretty) + ": can't get list of image IDs");
    return 1;
  }
  // A signature of MD5SUM_LENGHT characters is an MD5, so LVM images are then hashed too, to be
  // comparable; any other length lets them answer with their UUID.
  const bool md5_mode = signature.size() == MD5SUM_LENGHT;
  for (const std::string& id : ids) {
    oneimage fresh;
    // One image whose attributes can't be read ends the whole search with 1, even if a later image
    // would match.
    if (get_image_attributes(id, fresh, md5_mode) != 0) {
      error(std::string(kFindPretty) +
            ": can't get attributes for image: " + id);
      return 1;
    }
    if (fresh.signature != signature) {
      info(" skip");
      continue;
    }
    info(" correct image was found");
    image = fresh;
    return 0;
  }
  return 1;
}

// A failed delete is only reported through report_subject_failure; the caller is not told.
void delete_image(const std::string& image) {
  const std::string cmd =
      std::string(tools::kOneImage) + " delete " + tools::in_apostrophes(image);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_subject_failure(kDeletePretty, "unable to delete image: " + image,
                           cmd, out);
  }
}

// Opens the saved image document at `path`, drops every VMS child of its root and writes it back;
// returns 0, or 1 after a report.
int convert_image_xml(const std::string& path) {
  try {
    DocumentFileWords words;
    words.root = "IMAGE";
    words.empty = ": empty document:";
    words.wrong_root = ": document of the wrong type, root node != IMAGE: ";
    DocumentFile doc = open_document_for_edit(path, kConvertPretty, words);
    // open_document_for_edit gives an empty DocumentFile on failure; its root check uses the words
    // set above.
    if (!doc) return 1;
    xml::remove_children(xmlDocGetRootElement(doc.get()), "VMS");
    return save_reporting(doc, path, kConvertPretty) ? 0 : 1;
  } catch (const std::exception& e) {
    error(std::string(kConvertPretty) + ": " + e.what());
    return 1;
  }
}

}  // namespace qv_opennebula_common
