// The module parameter string of -e: "key:value" pairs separated by commas
// that set the archiver's settings, the pass-through flags and the
// operating-system snapshot settings; unknown keys are kept for the module.
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "module/qv_module_universal.h"

namespace {
// Opens the log messages of the parameter parse.
constexpr char kParamSignature[] =
    "void QvModuleUniversal::parce_param_string()";
// The snapshot size in percent that replaces a size below 1.
constexpr int kDefaultSnapshotSize = 10;

// Only the exact lowercase "t" and "true" count as true; "T", "yes" and "1" are false.
bool is_true(const std::string& value) {
  return value == "t" || value == "true";
}

// The leading whole number of an archiver setting.  One that has none, or
// one too large, ends the whole command line; the message names the pair and
// why, for the parse's Error.
int archiver_number(const std::string& key, const std::string& value) {
  const std::string pair =
      "the module parameter " + key + ":" + value + " (-e)";
  try {
    // stoi reads the leading number, so "64k" gives 64 and " 12" gives 12; "k64" throws
    // invalid_argument, and a number beyond int throws out_of_range.
    return std::stoi(value);
  } catch (const std::out_of_range&) {
    throw std::invalid_argument(pair + " is out of the range of a number (" +
                                std::to_string(INT_MIN) + " to " +
                                std::to_string(INT_MAX) + ")");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(pair + " does not begin with a whole number");
  }
}
}  // namespace

// These keys are passed through to the tool as they are; each call appends the four names again.
void QvModuleUniversal::init_qvfd_flags() {
  for (const char* name : {"worker_parallelism", "network_parallelism",
                           "enable_multithreading", "enable_flexible_dedup"})
    qvfd_flag_names.emplace_back(name);
}

void QvModuleUniversal::parce_param_string() {
  const std::string& params = options_.module_params;
  std::size_t begin = 0;
  // The `<=` lets a trailing comma yield a last empty piece, which is skipped; the loop ends once
  // `begin` passes the end.
  while (begin <= params.size()) {
    std::size_t end = params.find(',', begin);
    if (end == std::string::npos) end = params.size();
    const std::string piece = params.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty()) continue;

    const std::size_t colon = piece.find(':');
    // A pair with no colon or with an empty value, such as "last:", is skipped with a warning.
    if (colon == std::string::npos || colon + 1 == piece.size()) {
      QvLogStream(QvLogLvl::Warning)
          << kParamSignature << ": "
          << "Separator '"
          << ":"
          << "' is not found in string: " << piece << std::endl;
      continue;
    }
    // Only the first colon splits, so "tmp_catalog:/a:b" gives the value "/a:b".
    const std::string key = piece.substr(0, colon);
    const std::string value = piece.substr(colon + 1);

    // A snapshot size that cannot be read keeps the previous size; the lvm
    // form then applies nothing.
    auto read_snapshot_size = [this, &value]() {
      int size = 0;
      try {
        // "15%" reads as 15, since stoi stops at the first character that is not a digit.
        size = std::stoi(value);
      } catch (const std::exception&) {
        QvLogStream(QvLogLvl::Error) << kParamSignature << ": can't convert "
                                     << value << " to int" << std::endl;
        return false;
      }
      if (size < 1) {
        QvLogStream(QvLogLvl::Warning)
            << "Wrong OS snaphot size: " << size << ", set to default value: "
            << "10"
            << "%" << std::endl;
        size = kDefaultSnapshotSize;
      }
      os_snapshot_size = size;
      return true;
    };

    if (key == "qvd_hash_algorithm") {
      hash_algorithm = value;
    } else if (key == "qvd_hash_length") {
      hash_length = archiver_number(key, value);
    } else if (key == "qvd_block_size") {
      block_size = archiver_number(key, value);
    } else if (std::find(qvfd_flag_names.begin(), qvfd_flag_names.end(), key) !=
               qvfd_flag_names.end()) {
      qvfd_flags[key] = value;
    } else if (key == "file_list") {
      file_list = is_true(value);
    } else if (key == "numeric_owner") {
      numeric_owner = is_true(value);
    } else if (key == "last") {
      // Unlike the other switches, only "true" counts here, not "t".
      last = value == "true";
    } else if (key == "tmp_catalog") {
      tmp_catalog = value;
    } else if (key == "without_deployment_restore") {
      // Each of these settings moves in one direction only: another value leaves the earlier state
      // as it was.
      if (value == "yes") without_deployment_restore = true;
    } else if (key == "use_snapshot") {
      if (is_true(value)) use_os_snapshot = true;
    } else if (key == "ignore_errors_snapshot") {
      if (value == "f" || value == "false") ignore_errors_snapshot = false;
    } else if (key == "snapshot_type") {
      if (value == "lvm" || value == "dattobd")
        os_snapshot_type = value;
      else
        QvLogStream(QvLogLvl::Warning) << "Wrong value of "
                                       << "snapshot_type"
                                       << ", ignore..." << std::endl;
    } else if (key == "snapshot_size") {
      // A size that can't be read is logged and otherwise ignored.
      read_snapshot_size();
    } else if (key == "lvm_snapshot_size") {
      // The lvm form turns snapshots on with the lvm type only when its size was read.
      if (read_snapshot_size()) {
        use_os_snapshot = true;
        os_snapshot_type = "lvm";
      }
    } else {
      std::string* script = nullptr;
      if (key == "script_before_snapshot") script = &script_before_snapshot_;
      if (key == "script_after_snapshot") script = &script_after_snapshot_;
      if (key == "script_error_snapshot") script = &script_error_snapshot_;
      if (script) {
        boost::system::error_code ec;
        // A script path is taken only when it names an existing regular file; the pair is still
        // kept below either way.
        if (boost::filesystem::is_regular_file(value, ec) && !ec)
          *script = value;
      }
      special_params.emplace(key, value);  // the first pair of a key stays
    }
  }
  // Runs after every pair has been handled.
  load_custom_module_parameters();
}

bool QvModuleUniversal::find_special_param(const std::string& name,
                                           std::string& value) const {
  auto it = special_params.find(name);
  if (it == special_params.end()) return false;
  value = it->second;
  // A key that is present but has an empty value counts as not found.
  return !value.empty();
}

bool QvModuleUniversal::has_special_param_passed_from_client(
    const std::string& name) const {
  // True for a key that was given, even with an empty value.
  return special_params.count(name) > 0;
}
