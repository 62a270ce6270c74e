// The BTRFS module's preparation of a resource for the archiver and its
// release afterwards.
#include "btrfs/qv_module_btrfs.h"

bool QvModuleBTRFS::prepare_resource_before_backup(const bool&) {
  return false;
}

bool QvModuleBTRFS::release_resource_after_backup() { return true; }

bool QvModuleBTRFS::create_snapshot(std::string, std::string) { return false; }

bool QvModuleBTRFS::remove_snapshot(std::string) { return false; }
