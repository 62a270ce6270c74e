// Datastore queries: existence, type, transfer driver, free space, safe
// directories, choosing a datastore with room, and where a VM keeps its files.
#include <cstdint>
#include <iomanip>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remote_shell.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_host.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_values.h"
#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

namespace {

// Answers questions about OpenNebula datastores by running the onedatastore command-line tool and
// reading child elements of the XML it prints. Each public function logs its failures under a
// fixed signature string and reports them as a return of 1, or as TM_MAD_NONE for the driver
// query, with 0 meaning success. Single-datastore queries read one DATASTORE document through
// quoted_show or bare_show, which differ in the command they build and in how a failing command is
// logged. Pool-wide queries list every datastore and walk them in pool order, and get_real_vm_path
// combines the system datastores' base paths with the VM's host to locate its directory.
const char kTypePretty[] =
    "int qv_opennebula_common::get_datastore_type(const string&, int&)";
const char kTmMadPretty[] =
    "TM_MAD_TYPE qv_opennebula_common::get_datastore_tm_mad(const string&)";
const char kCapacityPretty[] =
    "int qv_opennebula_common::get_datastore_capacity_mb(const string&, int&)";
const char kSafeDirsPretty[] =
    "int qv_opennebula_common::get_safe_dirs_from_datastore(const string&, "
    "std::__cxx11::string&)";
const char kByTypePretty[] =
    "int qv_opennebula_common::get_any_datastore_by_type(int, TM_MAD_TYPE, "
    "const unsigned int&, std::__cxx11::string&)";
const char kVmPathPretty[] =
    "int qv_opennebula_common::get_real_vm_path(const string&, "
    "std::__cxx11::string&)";

// "/usr/bin/onedatastore show " + ds + " -x" with the ID as a bare word.
std::string show_bare_xml(const std::string& ds) {
  // Built here rather than with tools::show_xml, which quoted_show uses; bare_show is its only
  // caller.
  return std::string(tools::kOneDatastore) + " show " +
         quarvel::shell_quoted(ds) + " -x";
}

// Runs `cmd`; a failure is reported as form A (PRETTY + ": command " + cmd,
// then the output alone) or, with `form_b`, form B.
bool run(const std::string& cmd, std::string& out, const char* pretty,
         bool form_b) {
  // Any nonzero status counts as failure; both forms log two lines, the command and then the
  // output, and differ only in wording.
  if (qv_utils_common::execute_command(cmd, out) == 0) return true;
  if (form_b) {
    error(std::string(pretty) + ": command was: " + cmd);
    error("Command output: " + quarvel::outside_tail(out));
  } else {
    error(std::string(pretty) + ": command " + cmd);
    error(quarvel::outside_tail(out));
  }
  return false;
}

// The DATASTORE document of `ds` read with "show 'ds' -x" (form A failures).
xml::DocPtr quoted_show(const std::string& ds, const char* pretty) {
  std::string out;
  // Null comes back both when the command fails and when parse_output rejects the output, and
  // callers treat the two alike.
  if (!run(tools::show_xml(tools::kOneDatastore, ds), out, pretty, false)) {
    return nullptr;
  }
  return parse_output(out, "DATASTORE", pretty);
}

// The DATASTORE document of `ds` read with "show ds -x" (form B failures).
xml::DocPtr bare_show(const std::string& ds, const char* pretty) {
  std::string out;
  if (!run(show_bare_xml(ds), out, pretty, true)) return nullptr;
  ParseWords words;
  // Only the not-parsed wording is overridden; the other ParseWords fields keep their defaults.
  words.not_parsed = ": Document not parsed successfully";
  return parse_output(out, "DATASTORE", pretty, words);
}

// "//" replaced by "/" in one pass from left to right.
std::string single_slashes(std::string path) {
  // The search resumes one past each replacement, so "/var//lib" becomes "/var/lib".
  for (std::size_t at = path.find("//"); at != std::string::npos;
       at = path.find("//", at + 1)) {
    path.replace(at, 2, "/");
  }
  return path;
}

// Base paths of the system datastores in pool order, an empty one included.
bool system_base_paths(std::vector<std::string>& bases) {
  const std::string cmd = tools::list_xml(tools::kOneDatastore);
  std::string out;
  if (!run(cmd, out, kVmPathPretty, false)) return false;
  const xml::DocPtr doc = parse_output(out, "DATASTORE_POOL", kVmPathPretty);
  if (!doc) return false;
  // A TYPE that decimal_int rejects throws out of the walk, and the catch turns that into a
  // failure of the whole listing rather than skipping one datastore.
  try {
    xml::each_child(
        xmlDocGetRootElement(doc.get()), "DATASTORE", [&](xmlNode* ds) {
          // A datastore with no TYPE element stays at 0 and so is never taken as a system
          // datastore.
          int type = 0;
          std::string base;
          for (xmlNode* child = ds->children; child; child = child->next) {
            if (xml::is(child, "TYPE")) {
              type = decimal_int(xml::text(doc.get(), child), "TYPE");
            } else if (xml::is(child, "BASE_PATH")) {
              base = xml::text(doc.get(), child);
            }
          }
          // Type 1 is the value the system-datastore search passes. A datastore without BASE_PATH
          // pushes an empty string, which get_real_vm_path later tries as "/" followed by the VM
          // ID.
          if (type == 1) bases.push_back(base);
          // Returning true keeps the walk going, so every DATASTORE is visited.
          return true;
        });
  } catch (const std::exception& e) {
    error(std::string(kVmPathPretty) + ": " + e.what());
    return false;
  }
  return true;
}

}  // namespace

bool does_datastore_exist(const std::string& ds) {
  // Only the exit status is used, so any failure of the show command, not just an unknown ID,
  // reads as false.
  std::string out;
  return qv_utils_common::execute_command(tools::show(tools::kOneDatastore, ds),
                                          out) == 0;
}

int get_datastore_type(const std::string& ds, int& type) {
  const xml::DocPtr doc = quoted_show(ds, kTypePretty);
  if (!doc) return 1;
  // Set only after the document was read, so a failed command leaves the caller's value untouched,
  // while a missing TYPE returns 1 with type left at -1.
  type = -1;
  try {
    if (const xmlNode* node =
            xml::first_child(xmlDocGetRootElement(doc.get()), "TYPE")) {
      type = decimal_int(xml::text(doc.get(), node), "TYPE");
    }
  } catch (const std::exception& e) {
    error(std::string(kTypePretty) + ": " + e.what());
    return 1;
  }
  if (type == -1) {
    error(std::string(kTypePretty) +
          ": can't get type of datastore ID: " + quarvel::as_quoted(ds));
    return 1;
  }
  return 0;
}

TM_MAD_TYPE get_datastore_tm_mad(const std::string& ds) {
  try {
    const xml::DocPtr doc = bare_show(ds, kTmMadPretty);
    // A missing TM_MAD element and a failed command both give TM_MAD_NONE, so callers cannot tell
    // these cases apart.
    if (!doc) return TM_MAD_NONE;
    const xmlNode* node =
        xml::first_child(xmlDocGetRootElement(doc.get()), "TM_MAD");
    return node ? tm_mad_from_str(xml::text(doc.get(), node)) : TM_MAD_NONE;
  } catch (const std::exception& e) {
    error(std::string(kTmMadPretty) + ": " + e.what());
    return TM_MAD_NONE;
  }
}

int get_datastore_capacity_mb(const std::string& ds, int& free_mb) {
  const std::string missing =
      std::string(kCapacityPretty) +
      ": got empty FREE_MB value for datastore with ID " + ds;
  try {
    const xml::DocPtr doc = bare_show(ds, kCapacityPretty);
    if (!doc) return 1;
    bool found = false;
    bool empty = false;
    xml::each_child(xmlDocGetRootElement(doc.get()), "FREE_MB",
                    [&](xmlNode* node) {
                      const std::string text = xml::text(doc.get(), node);
                      // True keeps the walk going, so with several FREE_MB elements the last
                      // non-empty one wins, and an empty one stops the walk and fails even after
                      // an earlier value was read.
                      empty = text.empty();
                      if (!empty) {
                        // Written before the final check, so a failing return can still leave an
                        // earlier FREE_MB value in free_mb; text decimal_int rejects throws to the
                        // catch below.
                        free_mb = decimal_int(text, "FREE_MB");
                        found = true;
                      }
                      return !empty;
                    });
    // Without a FREE_MB the free space is unknown: answering success would
    // hand the caller whatever it had in free_mb.
    if (empty || !found) {
      error(missing);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kCapacityPretty) + ": " + e.what());
    return 1;
  }
}

int get_safe_dirs_from_datastore(const std::string& ds,
                                 std::string& safe_dirs) {
  const xml::DocPtr doc = quoted_show(ds, kSafeDirsPretty);
  if (!doc) return 1;
  std::string joined;
  // Every SAFE_DIRS under every TEMPLATE is appended with no separator, so "/a" and "/b" give
  // "/a/b".
  xml::each_child(xmlDocGetRootElement(doc.get()), "TEMPLATE",
                  [&](xmlNode* tmpl) {
                    return xml::each_child(tmpl, "SAFE_DIRS", [&](xmlNode* n) {
                      joined += xml::text(doc.get(), n);
                      return true;
                    });
                  });
  // Assigned before the emptiness check, so the empty-value failure also clears the caller's
  // string.
  safe_dirs = joined;
  if (safe_dirs.empty()) {
    error(std::string(kSafeDirsPretty) + ": got empty SAFE_DIRS value");
    return 1;
  }
  return 0;
}

int get_any_datastore_by_type(int ds_type, TM_MAD_TYPE tm,
                              const unsigned int& required_mb,
                              std::string& id) {
  try {
    const std::string cmd = tools::list_xml(tools::kOneDatastore);
    std::string out;
    if (!run(cmd, out, kByTypePretty, true)) return 1;
    const xml::DocPtr doc = parse_output(out, "DATASTORE_POOL", kByTypePretty);
    if (!doc) return 1;
    // Compared in 64 bits: a required size above INT_MAX must not turn
    // negative and fit everywhere.
    const auto required = static_cast<int64_t>(required_mb);
    const bool found = !xml::each_child(
        xmlDocGetRootElement(doc.get()), "DATASTORE", [&](xmlNode* ds) {
          // Free space defaults to 0, and since required is never negative, a datastore without
          // FREE_MB is always skipped.
          int64_t free = 0;
          int type = -1;
          bool driver_match = false;
          std::string unusable_free;
          for (xmlNode* child = ds->children; child; child = child->next) {
            if (xml::is(child, "ID")) {
              // Overwritten for each datastore walked, so after a failed search id holds a value
              // from the last datastore visited.
              id = xml::text(doc.get(), child);
            } else if (xml::is(child, "TYPE")) {
              type = decimal_int(xml::text(doc.get(), child), "TYPE");
            } else if (xml::is(child, "FREE_MB")) {
              // Free space the int of the callers can't hold (2 PiB and
              // more) puts this datastore out of the choice, not the
              // datastores after it.
              try {
                free = decimal_int(xml::text(doc.get(), child), "FREE_MB");
                unusable_free.clear();
              } catch (const std::out_of_range& e) {
                unusable_free = e.what();
              }
            } else if (tm != TM_MAD_NONE && xml::is(child, "TM_MAD")) {
              driver_match =
                  xml::text(doc.get(), child) == TM_MAD_TYPE_STR.at(tm);
            }
          }
          if (!unusable_free.empty()) {
            // The warning is logged only for datastores of the requested type; others are passed
            // over silently.
            if (type == ds_type) {
              warn(std::string(kByTypePretty) + ": datastore " + id +
                   " passed over: " + unusable_free);
            }
            return true;
          }
          // Free space must exceed the requirement strictly: with 100 required, 100 free is
          // skipped and 101 is kept.
          const bool skip = type != ds_type || required >= free ||
                            (ds_type == 1 && !driver_match);
          return skip;  // the first one kept ends the walk
        });
    // Also reached for an empty pool, since no datastore is then kept.
    if (!found) {
      error(std::string(kByTypePretty) +
            ": can't find no suitable datastore for the datastore type: " +
            quarvel::as_quoted(std::to_string(ds_type)));
      return 1;
    }
    // Reached when the kept datastore's ID text is empty.
    if (id.empty()) {
      error(std::string(kByTypePretty) + ": got empty datastore ID");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    error(std::string(kByTypePretty) + ": " + e.what());
    return 1;
  }
}

int get_any_image_datastore(const unsigned int& required_mb, std::string& id) {
  // The TM_MAD test applies only when the type is 1, so image datastores are matched on type and
  // space alone.
  return get_any_datastore_by_type(0, TM_MAD_NONE, required_mb, id);
}

int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm,
                                       const unsigned int& required_mb,
                                       std::string& id) {
  return get_any_datastore_by_type(1, tm, required_mb, id);
}

int get_real_vm_path(const std::string& vm, std::string& path) {
  std::vector<std::string> bases;
  // The base paths are read before the workplace, and a failure of either ends the lookup.
  if (!system_base_paths(bases)) return 1;
  std::string host;
  std::string deploy_id;
  if (get_VM_workplace(vm, host, deploy_id) != 0) {
    error(std::string(kVmPathPretty) + ": can't get workplace for VM: " + vm);
    return 1;
  }
  // Decides between a local filesystem check and a test -d run on the host over ssh.
  const bool remote = !is_local_host(host);
  for (const std::string& base : bases) {
    const std::string candidate = single_slashes(base) + "/" + vm;
    info("Trying to find path for VM '" + vm + "' here: " + candidate +
         " ... ");
    bool found = false;
    if (remote) {
      std::string out;
      found =
          qv_utils_common::execute_command(
              ssh_command(host, "test -d " + quarvel::remote::remote_value_word(
                                                 candidate)),
              out) == 0;
    } else {
      try {
        // A plain file at the candidate path does not count; it must be a directory.
        found = boost::filesystem::exists(candidate) &&
                boost::filesystem::is_directory(candidate);
      } catch (const boost::filesystem::filesystem_error& e) {
        error(std::string(kVmPathPretty) + ": boost::filesystem: " + e.what());
        // A filesystem error ends the whole search instead of moving on to the next base.
        return 1;
      }
    }
    // The first matching base in pool order wins.
    if (found) {
      path = candidate;
      info("Success");
      return 0;
    }
    info("not found");
  }
  error(std::string(kVmPathPretty) + ": couldn't find real path to VM: " + vm +
        ". Please check VM configuration and VM's files placement");
  return 1;
}

}  // namespace qv_opennebula_common
