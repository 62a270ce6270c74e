// Operating-system snapshot providers (LVM, dattobd) of the block device that
// holds a resource, the factory that chooses one, and the entry that keeps a
// snapshot of one device among several.
//
// A provider makes and later removes one point-in-time snapshot.  The calling
// order is check(), create(), and later remove().  Destroying a provider
// frees the object only: a snapshot it made stays on the host until remove()
// took it away, so the owner asks made() before letting a provider go.
// Every outside command runs through qv_utils_common::execute_command with
// each value quoted for the shell; failures are Error records and false,
// nothing here throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/module_mount_table.h"

namespace quarvel::module {

class Snapshot {
 public:
  virtual ~Snapshot() = default;

  // Whether a snapshot of `block_device` can be made now; prepares the
  // provider for create().
  virtual bool check(const std::string& block_device) = 0;
  // Makes the snapshot.  `device_name` is lsblk's "name" of the device,
  // `mountpoint` where it is mounted, `task_id` the task's id, `size` the
  // snapshot size in bytes.  On success `snapshot_device` receives the path
  // of the snapshot device.
  virtual bool create(const std::string& block_device,
                      const std::string& device_name,
                      const std::string& mountpoint, const std::string& task_id,
                      std::uintmax_t size, std::string& snapshot_device) = 0;
  // Removes the snapshot this provider made; true when nothing of it is left
  // (also when it removed it already).  `block_device` is the device the
  // snapshot was taken of.
  virtual bool remove(const std::string& block_device) = 0;
  // True while a snapshot this provider made is still on the host.
  virtual bool made() const = 0;
};

// An LVM snapshot volume of a logical volume.
class SnapshotLVM : public Snapshot {
 public:
  // Every device can have one.
  bool check(const std::string& block_device) override;
  // "/sbin/lvcreate" of a volume named "/dev/mapper/" + device_name +
  // "--qv--snap--" + the task id with each "-" doubled (the node
  // device-mapper makes for that name), then a read test of the new node; a
  // node that cannot be read is removed again at once.  A task id with
  // characters an LVM name cannot hold is refused.
  bool create(const std::string& block_device, const std::string& device_name,
              const std::string& mountpoint, const std::string& task_id,
              std::uintmax_t size, std::string& snapshot_device) override;
  // "/sbin/lvremove -y" of the volume; the argument is not used.  With no
  // volume made, or one removed already, true without a command.
  bool remove(const std::string& block_device) override;
  bool made() const override { return !snapshot_path.empty() && !removed_; }

  // The device path of the snapshot volume; empty until create() succeeded,
  // kept after remove().
  std::string snapshot_path;

 private:
  bool removed_ = false;
};

// A dattobd snapshot device of any block device.
class SnapshotDattobd : public Snapshot {
 public:
  // False when the kernel module is not loaded, when the device already has
  // a snapshot (the Warning names it) or when the status text cannot be
  // read; otherwise fills `minor` with the minor the snapshot will use.
  bool check(const std::string& block_device) override;
  // "dbdctl setup-snapshot" with a cache of size / 1 MiB, the device, the
  // copy-on-write file mountpoint + "/.quarvel_dattobd_" + task_id and
  // `minor`; the snapshot device is "/dev/datto" + minor.  A cache larger
  // than an int holds, or a device or file that starts with "-", is
  // refused with an Error.
  bool create(const std::string& block_device, const std::string& device_name,
              const std::string& mountpoint, const std::string& task_id,
              std::uintmax_t size, std::string& snapshot_device) override;
  // Destroys the snapshot this provider made: only when the status text
  // shows the device it was made of with the minor it was made with.  A
  // status text that cannot be read, or a device other than the one the
  // snapshot was made of, is a failure; a snapshot already gone is success.
  bool remove(const std::string& block_device) override;
  bool made() const override { return !origin_.empty(); }

  // True when "/sbin/lsmod | grep ^dattobd" finds the kernel module.
  bool is_dattobd_ready() const;
  // Reads the status text: `exists` tells whether `block_device` has a
  // snapshot, `minor` its minor then.  False (with an Error) when the text
  // cannot be read or has the wrong shape.
  bool is_dattobd_snapshot_exists(const std::string& block_device, bool& exists,
                                  std::string& minor) const;
  // The minor above every minor in use ("0" with none).  False (with an
  // Error) when the status text cannot be read or has the wrong shape.
  bool get_dattobd_free_minor(std::string& minor);

  // Decimal minor: the one the next snapshot will use after check(), the one
  // in use after create().
  std::string minor;

 private:
  // The device the snapshot was made of; empty while none is on the host.
  std::string origin_;
};

class SnapshotFactory {
 public:
  // A provider for a device of lsblk type `block_device_type` and the
  // configured `snapshot_type` ("lvm" or "dattobd"); empty (after a Warning
  // or an Error) when none fits.
  std::unique_ptr<Snapshot> createSnapshot(const std::string& block_device_type,
                                           const std::string& snapshot_type);
};

// A snapshot taken of one device among several.  Movable, not copyable;
// destroying it destroys the provider object but does not remove the
// snapshot.
struct OsSnapshot {
  std::unique_ptr<Snapshot> snapshot;
  std::string mount_dir;     // where it was mounted (may be empty)
  std::string block_device;  // the device it is a snapshot of
};

// A mount the snapshot code made: the unmount takes away this mount and
// the directories made for it, nothing else.
struct SnapshotMount {
  bool several = false;     // made by mount_OS_snapshot_multiple
  std::string given;        // the mount directory, absolute as given
  std::string dir;          // the mount point as the mount table writes it
  std::string device;       // the device as given to mount
  dev_t device_number = 0;  // its st_rdev
  long mount_id = -1;       // the mount table's id of the mount
  std::vector<made_directory> made;  // outermost first
  bool dir_made = false;  // the mount directory itself is made.back()
};

// `percent` of `device_size` bytes in whole 512-byte sectors: the share
// rounded to the byte, then to the sector, in double precision; 0 for a
// share below half a sector.  False when the size can't be held in 64
// bits.
bool snapshot_share(std::uint64_t device_size, int percent,
                    std::uint64_t& size);

// What goes before an outside tool's operand: "-- " when the operand starts
// with "-", so the tool can't take it for an option; nothing otherwise, so
// the command line of every other operand stays as it was.
std::string operand_marker(const std::string& value);

}  // namespace quarvel::module
