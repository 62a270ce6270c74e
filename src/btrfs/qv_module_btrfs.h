// The BTRFS module: lists the host's BTRFS file systems and subvolumes,
// checks the host, and hands a subvolume to the archiver for a backup.  The
// archiver reads the live subvolume; restores go to the -d directory as it is.
#pragma once

#include <string>
#include <vector>

#include "common/qv_paths.h"
#include "module/qv_module_universal.h"

class QvModuleBTRFS : public QvModuleUniversal {
 public:
  // The host's list of resources this module must not back up (-j).
  static constexpr char kRestrictionList[] =
      QV_INSTALL_ROOT "/etc/quarvel_restriction.list.btrfs";

  explicit QvModuleBTRFS(QvModuleOptions options);
  ~QvModuleBTRFS() override;

  // Writes the archiver's list file naming the resource (for -B, every
  // resource of the list), each with its last path component, into the work
  // directory D/N, which is emptied first.  False (one Error record) when the
  // work directory or the list file cannot be made, and, before anything is
  // removed, when N cannot name a directory of its own or D/N is, holds or
  // lies in a resource.
  bool prepare_resource_before_backup(const bool& replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override { return true; }
  void usage_custom() override {}
  // The host check: prints "Module version: " and answers 0 or 2.
  int check_client(const bool& verbose) override;
  std::string get_full_module_version() override;
  // The listings write their rows to standard output and answer 0 or 2.
  int list_header_labels() override;
  int list_all_resources() override;
  int list_all_resources_with_header_labels() override;
  // True when the resource exists; for a backup of a list (-B), when the
  // list names resources and every one of them exists.
  bool resource_exists() override;
  bool before_restore() override { return true; }
  bool after_restore() override { return true; }
  bool after_restore_last_file() override { return true; }
  bool deployment(const bool&) override { return true; }
  void autonomous_options() override;
  void make_archiving() override;
  // The restore goes into the -d directory unchanged.
  int define_restore_directory() override;

  bool create_snapshot(std::string source, std::string snapshot);
  bool remove_snapshot(std::string snapshot);

 private:
  // Walks the way to every resource of the backup by the one rule of a safe
  // step (the resource's own folder may be any user's, no step on the way to
  // it may be another user's to change) and records what each path leads
  // to; an Error and false for the first that can't be reached so.
  bool resources_reached_safely();
  // True while every resource path still leads to what was recorded; an
  // Error naming what stands there now and false otherwise.
  bool resources_are_what_was_checked() const;

  std::string snapshot_name;
  // The resources handed to the archiver by their paths, with the device
  // and inode each led to when its way was checked.
  struct CheckedResource {
    std::string path;
    dev_t dev;
    ino_t ino;
  };
  std::vector<CheckedResource> checked_resources;
};
