// Image signatures: the content MD5 of file and block images, the LVM UUID
// and the Ceph image id, chosen by the image's disk type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "crypto/md5.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

namespace {

const char kSignaturePretty[] =
    "bool qv_opennebula_common::calculate_unique_signature(oneimage&, "
    "TM_MAD_TYPE, bool)";
const char kMd5Pretty[] =
    "int qv_opennebula_common::calc_md5sum(const string&, "
    "std::__cxx11::string&)";
const char kBlockMd5Pretty[] =
    "int qv_opennebula_common::calc_md5sum_for_block_device(const string&, "
    "std::__cxx11::string&)";
const char kUuidPretty[] =
    "int qv_opennebula_common::get_image_uuid(const string&, "
    "std::__cxx11::string&)";
const char kCephPretty[] =
    "int qv_opennebula_common::get_ceph_image_id(const string&, "
    "std::__cxx11::string&)";

// Bytes hashed per read in calc_md5sum.
constexpr std::size_t kBlockSize = 4096;

// Reads exactly `size` bytes into `buffer`; false on a short read or error.
bool read_exactly(int fd, unsigned char* buffer, std::size_t size) {
  // One read call only: a read that returns fewer bytes than asked counts as failure.
  const ssize_t got = ::read(fd, buffer, size);
  return got >= 0 && static_cast<std::size_t>(got) == size;
}

}  // namespace

// Hashes the file in kBlockSize chunks and writes the digest as 32 lower-case hex characters into
// `md5`; returns 1 after a record when the file can't be opened or read, or is empty.
int calc_md5sum(const std::string& path, std::string& md5) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QvLogStream(QvLogLvl::Error)
        << kMd5Pretty << ": can't open file: " << path << std::endl;
    return 1;
  }
  struct stat info {};
  // A failed fstat counts as size 0 and so ends in the empty-md5 report.
  const off_t size = ::fstat(fd, &info) == 0 ? info.st_size : 0;
  // An empty file has no content to identify; leaving an old value in `md5`
  // and calling it success would give it another image's signature.
  if (size > 0) {
    cppcrypto::md5 hash;
    hash.init();
    std::array<unsigned char, kBlockSize> buffer{};
    const auto total = static_cast<std::size_t>(size);
    for (std::size_t done = 0; done < total;) {
      // For a 10000-byte file the chunks are 4096, 4096 and 1808 bytes.
      const std::size_t chunk = std::min(kBlockSize, total - done);
      if (!read_exactly(fd, buffer.data(), chunk)) {
        QvLogStream(QvLogLvl::Error)
            << kMd5Pretty << ": read error. File: " << path << std::endl;
        ::close(fd);
        return 1;
      }
      hash.update(buffer.data(), chunk);
      done += chunk;
    }
    std::array<unsigned char, 16> digest{};
    hash.final(digest.data());
    std::ostringstream hex;
    hex << std::hex << std::setfill('0');
    // setw(2) with fill '0' keeps a byte such as 0x0a two characters wide, and unsigned{byte}
    // makes the stream print a number rather than a character.
    for (unsigned char byte : digest) hex << std::setw(2) << unsigned{byte};
    md5 = hex.str();
  }
  ::close(fd);
  if (size <= 0 || md5.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kMd5Pretty << ": got empty md5sum for the file: " << path
        << std::endl;
    return 1;
  }
  return 0;
}

int calc_md5sum_for_block_device(const std::string& device, std::string& md5) {
  // md5sum would take such a value for an option ("--help" answers with its
  // help text, "-" reads standard input): it names no device.
  if (!device.empty() && device[0] == '-') {
    QvLogStream(QvLogLvl::Error)
        << kBlockMd5Pretty
        << ": refused a device name that starts with '-': " << device
        << std::endl;
    return 1;
  }
  // Only the hash, the first field of md5sum's line, is kept. The shell reports the pipeline's
  // status as awk's, so a failing md5sum shows up as empty output, caught by the empty check
  // below.
  const std::string cmd = std::string(tools::kMd5sum) + " " +
                          quarvel::shell_quoted(device) + " | " + tools::kAwk +
                          " '{print $1}'";
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_command_error(kBlockMd5Pretty, cmd, out);
    return 1;
  }
  md5 = without_newlines(out);
  if (md5.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kBlockMd5Pretty << ": got empty md5sum for: " << device << std::endl;
    return 1;
  }
  return 0;
}

int get_image_uuid(const std::string& source, std::string& uuid) {
  // The part after the last slash is the volume name, e.g. "/dev/vg-one-0/lv-one-5" gives
  // "lv-one-5"; a source with no slash is refused.
  const std::size_t slash = source.rfind('/');
  if (slash == std::string::npos) {
    QvLogStream(QvLogLvl::Error)
        << kUuidPretty << ": got wrong source: " << source << std::endl;
    return 1;
  }
  const std::string name = source.substr(slash + 1);
  // Only the volume whose name (first column) is exactly `name` counts: a
  // match anywhere in a line would also take lv-one-50 for lv-one-5 and run
  // both UUIDs together.
  const std::string cmd =
      std::string(tools::kLvs) + " --verbose | " + tools::kAwk +
      " -v lv=" + quarvel::shell_quoted(name) + " '$1 == lv {print $10}'";
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_command_error(kUuidPretty, cmd, out);
    return 1;
  }
  std::string found = out;
  while (!found.empty() && found.back() == '\n') found.pop_back();
  // After trailing newlines go, any newline left means awk printed more than one line, so several
  // volumes share the name.
  if (found.find('\n') != std::string::npos) {
    QvLogStream(QvLogLvl::Error)
        << kUuidPretty << ": got more than one uuid for: " << source
        << std::endl;
    return 1;
  }
  if (found.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kUuidPretty << ": got empty uuid for: " << source << std::endl;
    return 1;
  }
  uuid = found;
  return 0;
}

// Asks rbd for the image's info as XML and returns the text of the first "id" element under the
// "image" root.
int get_ceph_image_id(const std::string& source, std::string& id) {
  // A source with no slash is taken as an image of the "one" pool: "img" is asked as "one/img",
  // while "pool/img" is asked as it stands. `name` is used only in the error record.
  const std::size_t slash = source.find('/');
  const std::string name =
      slash == std::string::npos ? source : source.substr(slash + 1);
  // The image is asked for in its own pool: an image of the same name in
  // another pool is another image, with another id.
  const std::string cmd =
      "rbd info " +
      quarvel::shell_quoted(slash == std::string::npos ? "one/" + source
                                                       : source) +
      " --id libvirt --format xml";
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_command_error(kCephPretty, cmd, out);
    return 1;
  }
  xmlDoc* raw = nullptr;
  // parse_xml_document logs its own failure, so none is added here.
  if (parse_xml_document(out, raw) != 0) return 1;
  const xml::DocPtr doc(raw);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!xml::is(root, "image")) {
    QvLogStream(QvLogLvl::Error)
        << kCephPretty
        << ": document of the wrong type, root node != image: " << std::endl;
    return 1;
  }
  if (const xmlNode* node = xml::first_child(root, "id")) {
    id = xml::text(doc.get(), node);
    return 0;
  }
  QvLogStream(QvLogLvl::Error)
      << kCephPretty << ": unable to get id of CEPH image "
      << quarvel::as_quoted(name)
      << " in 'rbd info' command output: " << quarvel::outside_tail(out)
      << std::endl;
  return 1;
}

// Writes the signature into image.signature by disk type and may replace image.source by its link
// target; returns false after an Error record. LVM volumes under TM_MAD_LVM_LVM give their UUID
// unless `md5_mode` is set; other block drivers hash the device.
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm,
                                bool md5_mode) {
  // The UUID and Ceph lookups use the source as the document gave it, before link resolution.
  const std::string initial_source = image.source;
  QvLogStream(QvLogLvl::Info)
      << kSignaturePretty
      << ": determining unique signature for the image source: "
      << initial_source << std::endl;
  int result = 1;
  switch (image.disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
      std::string resolved;
      if (read_file_link(image.source, resolved, "", true) != 0) return false;
      if (resolved != image.source) image.source = resolved;
      if (image.disk_type == DISK_TYPE_FILE) {
        result = calc_md5sum(image.source, image.signature);
      } else if (image.type == IMAGE_TYPE_OS ||
                 image.type == IMAGE_TYPE_CDROM ||
                 image.type == IMAGE_TYPE_DATABLOCK) {
        // A block image of any other type leaves `result` at 1 and so fails.
        result =
            tm != TM_MAD_LVM_LVM || md5_mode
                ? calc_md5sum_for_block_device(image.source, image.signature)
                : get_image_uuid(initial_source, image.signature);
      }
      break;
    }
    case DISK_TYPE_RBD:
      result = get_ceph_image_id(initial_source, image.signature);
      break;
    default: {
      auto type = static_cast<opennebula_disk_type>(image.disk_type);
      QvLogStream(QvLogLvl::Error)
          << kSignaturePretty
          << ": unsupported disk type: " << disk_type_to_str(type) << std::endl;
      return false;
    }
  }
  if (result == 0) return true;
  QvLogStream(QvLogLvl::Error)
      << kSignaturePretty
      << ": can't determine unique signature for the image source: "
      << initial_source << std::endl;
  return false;
}

}  // namespace qv_opennebula_common
