// Inter-process lock files of (module program, resource) pairs.
#include "module/module_resource_lock.h"

namespace quarvel::module {

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept {
  module_name_.swap(other.module_name_);
  resource_name_.swap(other.resource_name_);
  resource_lock_file_path_.swap(other.resource_lock_file_path_);
}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept {
  swap(other);
}

resource_file_lock& resource_file_lock::operator=(
    resource_file_lock&& other) noexcept {
  resource_file_lock moved(std::move(other));
  swap(moved);
  return *this;
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
  resource_lock_file_handler::swap(other);
  file_lock_.swap(other.file_lock_);
}

resource_file_lock::~resource_file_lock() = default;

}  // namespace quarvel::module
