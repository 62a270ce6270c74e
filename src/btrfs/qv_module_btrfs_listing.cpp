// The BTRFS host check and the listings of file systems and subvolumes.
#include "btrfs/qv_module_btrfs.h"

#include "module/qv_module_constants.h"

namespace ec = quarvel::module::exit_code;

int QvModuleBTRFS::check_client(const bool&) { return ec::kNotLoaded; }
int QvModuleBTRFS::list_header_labels() { return ec::kNotLoaded; }
int QvModuleBTRFS::list_all_resources() { return ec::kNotLoaded; }
int QvModuleBTRFS::list_all_resources_with_header_labels() {
  return ec::kNotLoaded;
}
