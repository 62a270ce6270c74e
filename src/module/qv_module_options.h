// The value that describes one module run: the parsed command line, the
// operation code and the module's capability flags.
#pragma once

#include <list>
#include <string>
#include <vector>

enum QvModuleOperations : unsigned {
  OP_NONE = 0,
  OP_CHECK_CLIENT = 1,
  OP_UPDATE_CONFIG = 2,
  OP_LIST_ALL = 3,
  OP_LIST_ALL_WITH_HEADERS = 4,
  OP_LIST_HEADERS = 5,
  OP_IS_BACKUP_TYPE_SUPPORTED = 6,
  OP_IS_DEDUP_SUPPORTED = 7,
  OP_IS_ARCHIVING_SUPPORTED = 8,
  OP_BACKUP = 9,
  OP_BACKUP_LIST = 10,
  OP_RESTORE = 11,
  OP_CREATE_REPLICA = 12,
  OP_APPLY_REPLICA = 13,
  OP_VERSION = 14,
  OP_SHOW_BACKUP_OPTIONS = 15,
  OP_IS_AUTONOMOUS_SUPPORTED = 16,
  OP_SHOW_MODULE_PROPERTIES = 17,
  OP_RESTORE_PARAMETERS = 18,
  OP_DELETE_FROM_CDS = 19,
  OP_VERIFY_IN_CDS = 20,
};

// The resources of a -B list file, in file order.
class ResourceList {
 public:
  // Replaces the list with the "path" members of the elements of a JSON
  // document.  False (with an Error record) when the file is missing or not
  // JSON; an empty list only warns.
  bool parse_json_file(const std::string& path);
  // False (with an Error record) when a restriction equals a listed resource.
  // Restrictions and resources are compared in their normal form; the
  // Error names the resource of the first restriction that matches (the
  // first such resource in list order).  Linear in the two lengths.
  bool check_local_restrictions(
      const std::vector<std::string>& restrictions) const;
  // Every listed path made absolute against the working directory and put
  // in its normal form, once, before the backup uses the list.
  void make_absolute();
  bool is_empty() const { return resources_.empty(); }
  void clear() { resources_.clear(); }
  const std::list<std::string>& resources() const { return resources_; }

 private:
  std::list<std::string> resources_;
};

class QvModuleOptions {
 public:
  std::string module_name;
  QvModuleOperations operation = OP_NONE;
  int backup_type = 1;
  std::string resource;
  ResourceList resource_list;
  std::string resource_list_file;
  std::string tmp_operation_directory;
  std::string archive_name;
  std::string reference_snapshot;
  std::string archive_to_patch;
  int compress = 1;
  bool local_restrictions = false;
  std::string module_params;
  std::string crypto_algorithm = "nocrypt";
  std::string key_file;
  std::string destination_resource;
  std::string media_server;
  std::string task_id;
  std::string record_id;
  std::string meta_file;
  std::string unpacked_meta_file;
  unsigned int parallelism = 1;
  bool archiving = false;
  bool make_signature = false;
  bool autonomous = false;
  std::string restriction_list_location;
  std::string granular_list;
  std::string granular_entities;
  std::string cds_delete_json;
  bool incremental_supported = false;
  bool differential_supported = false;
  bool dedup_supported = false;
  bool archiving_supported = false;
  bool autonomous_supported = false;
  bool single_data_source = false;
  bool restore_set_to_numeric = false;
  std::string remote_backup_host;
  std::string remote_backup_user = "root";
  unsigned int memory_threshold = 0;
  std::string configs_list;
  bool need_esign = false;
  std::string sign_hash;
  std::string esign_json;
};
