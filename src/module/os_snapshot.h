// Operating-system snapshot providers of the block device under a resource.
#pragma once

#include <memory>
#include <string>

namespace quarvel::module {

// One provider (LVM, dattobd) that checks, creates and removes a snapshot.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
};

// A snapshot taken of one device among several; destroying it destroys the
// provider object but does not remove the snapshot.
struct OsSnapshot {
  std::unique_ptr<Snapshot> snapshot;
  std::string mount_dir;
  std::string block_device;
};

}  // namespace quarvel::module
