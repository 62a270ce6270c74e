// A subvolume with a little data on a fresh BTRFS, the secret of task 7 and
// a work directory, in a sandbox reset to a clean install root: what the
// tests of signals sent to running backups and restores work on.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"

namespace qv_test {

class BackupRunTest : public ::testing::Test {
 protected:
  explicit BackupRunTest(const std::string& label) : fs_(label) {}

  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "run through scripts/sandbox.sh";
    reset_install_root();
    BtrfsFixture::sh("rm -rf " QV_INSTALL_ROOT
                     "/var/qvfd-store " QV_INSTALL_ROOT
                     "/var/qvfd-runs.log && "
                     "mkdir -p " QV_INSTALL_ROOT "/var/tasks");
    write_private_file(QV_INSTALL_ROOT "/var/tasks//task_secret_7", "secret\n");
    top_ = fs_.mount(fs_.dir() + "/top");
    data_ = top_ + "/data";
    fs_.subvolume(data_);
    work_ = fs_.dir() + "/work";
    BtrfsFixture::sh("mkdir -p " + quarvel::shell_quoted(work_) + " && cd " +
                     quarvel::shell_quoted(data_) +
                     " && mkdir sub && printf 'alpha\\n' > a.txt"
                     " && head -c 2097152 /dev/urandom > sub/big");
  }

  // A full backup of the subvolume into record `name`, for task 7.
  std::vector<std::string> backup_args(const std::string& name) const {
    return {"-1", "-b", data_,   "-d", work_, "-n",
            name, "-m", "media", "-T", "7"};
  }

  BtrfsFixture fs_;
  std::string top_, data_, work_;
};

}  // namespace qv_test
