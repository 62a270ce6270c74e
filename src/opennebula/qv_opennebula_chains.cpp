// Which host file backs a guest disk, the backing chain of a qcow2 image and
// an image's virtual size, on this machine or on a hypervisor host.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remote_shell.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_host.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

namespace {

const char kTargetPretty[] =
    "int qv_opennebula_common::get_target_device_path(const string&, const "
    "string&, opennebula_device_info&)";
const char kChainPretty[] =
    "int qv_opennebula_common::fill_backing_image_chain(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&, bool, const string&)";
const char kSizePretty[] =
    "int qv_opennebula_common::get_image_virtual_size(const string&, bool, "
    "const string&, long long unsigned int&)";

// The Source column of the domblklist row whose Target column is exactly
// `target`; "" when there is no such row or it shows no source ("-").  A
// source may hold blanks: it is the rest of the row.
std::string source_of_target(const std::string& listing,
                             const std::string& target) {
  std::istringstream rows(listing);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream columns(row);
    std::string first;
    if (!(columns >> first) || first != target) continue;
    std::string source;
    std::getline(columns >> std::ws, source);
    source.erase(source.find_last_not_of(" \t\r") + 1);
    return source == "-" ? std::string() : source;
  }
  return std::string();
}

// "qemu-img info" of `image` as a JSON object.  Runs on `host` unless it is
// this machine; qemu-img's own exit status decides, so an image it cannot
// open (a missing file, a write lock held by a running VM) is a failure, not
// an image without backing file.
bool qemu_img_info(const std::string& image, bool force_share,
                   const std::string& host, const char* pretty,
                   boost::json::object& info) {
  const std::string options = force_share ? "--force-share " : "";
  const std::string cmd =
      is_local_host(host)
          ? std::string(tools::kQemuImg) + " info " + options +
                tools::in_apostrophes(image) + " --output=json"
          : quiet_ssh_command(
                host, std::string(tools::kQemuImg) + " info " + options +
                          quarvel::remote::remote_shell_word(
                              quarvel::shell_quoted(image),
                              quarvel::remote::Wrap::kApostrophes) +
                          " --output=json");
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_command_error(pretty, cmd, out);
    return false;
  }
  // Standard error is joined to the output: a warning line may come before
  // the object, which starts a line of its own.
  std::size_t start = out.rfind('{', 0) == 0 ? 0 : out.find("\n{");
  boost::json::error_code ec;
  boost::json::value value;
  if (start != std::string::npos) {
    if (start != 0) ++start;
    value = boost::json::parse(boost::json::string_view(out).substr(start), ec);
  }
  if (start == std::string::npos || ec || !value.is_object()) {
    report_subject_failure(
        pretty, "can't read the output of qemu-img for " + image, cmd, out);
    return false;
  }
  info = std::move(value.as_object());
  return true;
}

// The string member `name`, or "" when it is missing or not a string.
std::string string_member(const boost::json::object& info, const char* name) {
  const boost::json::value* value = info.if_contains(name);
  return value != nullptr && value->is_string()
             ? std::string(value->as_string().c_str(),
                           value->as_string().size())
             : std::string();
}

// What tells two spellings of one file apart from two files: the device and
// inode of a local file.  A remote path is already canonical (readlink -f).
std::string file_identity(const std::string& path, const std::string& host) {
  struct stat st {};
  if (is_local_host(host) && ::stat(path.c_str(), &st) == 0) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  return path;
}

}  // namespace

int get_target_device_path(const std::string& host, const std::string& domain,
                           opennebula_device_info& info) {
  const std::string remote =
      is_local_host(host)
          ? std::string()
          : " -q -c " +
                quarvel::shell_quoted("qemu+ssh://root@" + host + "/system") +
                " -q";
  const std::string cmd = std::string("LANG=C ") + tools::kVirsh + remote +
                          " domblklist " + quarvel::shell_quoted(domain);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_subject_failure(kTargetPretty,
                           "can't get domblklist for " + info.target, cmd, out);
    return 1;
  }
  const std::string device = source_of_target(out, info.target);
  if (device.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kTargetPretty
        << ": unable to get source path for device: " << info.target
        << std::endl;
    QvLogStream(QvLogLvl::Error)
        << "Probably the following command failed: " << cmd << std::endl;
    QvLogStream(QvLogLvl::Error)
        << "Please make sure that all configurations settings "
        << "from Quarvel module instruction have been performed" << std::endl;
    return 1;
  }
  info.device_file = device;
  const auto tm = TM_MAD_TYPE_STR.find(info.tm_mad);
  QvLogStream(QvLogLvl::Info)
      << "A VM device found, TM_MAD: "
      << (tm != TM_MAD_TYPE_STR.end() ? tm->second : std::string())
      << ", target: " << info.target << ", device file: " << info.device_file
      << std::endl;
  return 0;
}

int fill_backing_image_chain(const std::string& file,
                             std::vector<std::string>& chain, bool force_share,
                             const std::string& host) {
  std::vector<std::string> seen;
  std::string current = file;
  for (;;) {
    std::string resolved;
    if (read_file_link(current, resolved, host, true) != 0) {
      QvLogStream(QvLogLvl::Error)
          << kChainPretty << ": can't read link for file" << current
          << std::endl;
      return 1;
    }
    current = resolved;
    if (is_local_host(host)) {
      boost::system::error_code ec;
      const boost::filesystem::path absolute =
          boost::filesystem::absolute(current, ec);
      if (!ec) current = absolute.string();
    }
    const std::string identity = file_identity(current, host);
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
      QvLogStream(QvLogLvl::Error)
          << kChainPretty << ": the backing image chain leads back to "
          << current << std::endl;
      return 1;
    }
    seen.push_back(identity);
    QvLogStream(QvLogLvl::Info)
        << "Adding to backing image chain: " << current << std::endl;
    chain.push_back(current);

    boost::json::object info;
    if (!qemu_img_info(current, force_share, host, kChainPretty, info)) {
      return 1;
    }
    std::string backing = string_member(info, "full-backing-filename");
    if (backing.empty()) backing = string_member(info, "backing-filename");
    if (backing.empty()) return 0;
    // qemu takes a relative backing name from the directory of the image
    // that names it, not from the working directory.
    if (boost::filesystem::path(backing).is_relative()) {
      backing =
          (boost::filesystem::path(current).parent_path() / backing).string();
    }
    current = backing;
  }
}

int get_image_virtual_size(const std::string& image, bool force_share,
                           const std::string& host, unsigned long long& size) {
  boost::json::object info;
  if (!qemu_img_info(image, force_share, host, kSizePretty, info)) return 1;
  const boost::json::value* value = info.if_contains("virtual-size");
  if (value != nullptr && value->is_uint64()) {
    size = value->as_uint64();
    return 0;
  }
  if (value != nullptr && value->is_int64() && value->as_int64() >= 0) {
    size = static_cast<unsigned long long>(value->as_int64());
    return 0;
  }
  QvLogStream(QvLogLvl::Error)
      << kSizePretty << ": got empty virtual size for image: " << image
      << std::endl;
  return 1;
}

}  // namespace qv_opennebula_common
