// Tests of the OpenNebula VM lock held for an object's lifetime.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"

namespace one = qv_opennebula_common;

namespace {

using Calls = std::vector<std::string>;

const char kManagePretty[] =
    "void qv_opennebula_common::VM_lock::lock_manage_actions(const string&)";

// A "--manage" lock that the VM's document does not confirm is given back
// at once, so the VM is not left locked in the platform; the object then
// holds nothing and its destructor runs no command.
TEST(OpenNebulaVmLock, ManageLockLifetime) {
  const std::string locked_doc = qv_test::fixture("vm_7.xml");
  struct Case {
    const char* name;
    int lock_status;
    std::string doc;
    int show_status;
    int unlock_status;
    bool locked;
    std::string record;
    Calls calls;
  };
  const Calls lock_show = {"onevm <lock> <7> <--manage>",
                           "onevm <show> <7> <-x>"};
  Calls lock_show_unlock = lock_show;
  lock_show_unlock.push_back("onevm <unlock> <7>");
  const std::string pretty = kManagePretty;
  const Case kCases[] = {
      {"confirmed", 0, locked_doc, 0, 0, true, "Info: VM '7' has been locked",
       lock_show_unlock},
      {"no LOCK", 0, "<VM><ID>7</ID></VM>", 0, 0, false,
       "Warning: " + pretty + ": unable to lock VM: 7", lock_show_unlock},
      {"LOCK without LOCKED", 0, "<VM><LOCK><TIME>1</TIME></LOCK></VM>", 0, 0,
       false, ": unable to lock VM: 7", lock_show_unlock},
      {"lock refused",
       255,
       "",
       0,
       0,
       false,
       "Warning: The following command failed: /usr/bin/onevm lock '7' "
       "--manage",
       {"onevm <lock> <7> <--manage>"}},
      {"show failed", 0, "", 255, 0, false,
       ": unable to make sure that VM '7' is locked", lock_show_unlock},
      {"wrong root", 0, "<IMAGE/>", 0, 0, false,
       // The log record keeps the first of the two blanks after the comma.
       ": document of the wrong type, root node != VM, unable to make sure "
       "that VM '7' is locked",
       lock_show_unlock},
      {"not xml", 0, "<VM>", 0, 0, false,
       ": XML document not parsed successfully, unable to make sure that VM "
       "'7' is locked",
       lock_show_unlock},
      {"unconfirmed, unlock refused", 0, "<VM><ID>7</ID></VM>", 0, 255, false,
       "Warning: " + pretty +
           ": can't unlock VM: 7 after its lock was not confirmed",
       lock_show_unlock},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.lock", "", c.lock_status);
    stand_ins.answer("onevm.show.x", c.doc, c.show_status);
    stand_ins.answer("onevm.unlock", "", c.unlock_status);
    bool locked = false;
    const std::string log = qv_test::logged([&] {
      one::VM_lock lock("7");
      locked = lock.is_locked();
    });
    EXPECT_EQ(c.locked, locked);
    EXPECT_NE(std::string::npos, log.find(c.record)) << log;
    EXPECT_EQ(c.calls, stand_ins.calls());
  }
}

// While a lock cannot be given back, no other VM is reported locked.
TEST(OpenNebulaVmLock, StuckLockRefusesAnotherVm) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.lock", "");
  stand_ins.answer("onevm.unlock", "busy", 255);
  stand_ins.answer("onevm.show.x", qv_test::fixture("vm_7.xml"));
  qv_test::logged([&] {
    one::VM_lock lock;
    EXPECT_TRUE(lock.lock("7"));
    EXPECT_FALSE(lock.lock("8"));
    EXPECT_EQ("7", lock.vm);
    lock.lock_manage_actions("9");
    EXPECT_EQ("7", lock.vm);
    EXPECT_TRUE(lock.is_locked());  // VM 7 is still held
  });
  EXPECT_EQ((Calls{"onevm <lock> <7>", "onevm <unlock> <7>",
                   "onevm <unlock> <7>", "onevm <unlock> <7>"}),
            stand_ins.calls());
}

TEST(OpenNebulaVmLock, PlainLockAndUnlock) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.lock", "");
  stand_ins.answer("onevm.unlock", "");
  const std::string log = qv_test::logged([&] {
    one::VM_lock unused;  // nothing taken, nothing given back
    one::VM_lock lock;
    EXPECT_TRUE(lock.lock("7"));
    EXPECT_FALSE(lock.unlock());
    EXPECT_FALSE(lock.unlock());  // the second call runs nothing
  });
  EXPECT_EQ((Calls{"onevm <lock> <7>", "onevm <unlock> <7>"}),
            stand_ins.calls());
  EXPECT_NE(std::string::npos, log.find("Info: VM 7 has been locked")) << log;
  EXPECT_NE(std::string::npos, log.find("Info: VM '7' has been unlocked"))
      << log;
}

TEST(OpenNebulaVmLock, FailedUnlockKeepsTheLock) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.lock", "");
  stand_ins.answer("onevm.unlock", "busy", 255);
  const std::string log = qv_test::logged([&] {
    one::VM_lock lock;
    lock.lock("7");
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.is_locked());
  });  // the destructor tries once more
  EXPECT_EQ(
      (Calls{"onevm <lock> <7>", "onevm <unlock> <7>", "onevm <unlock> <7>"}),
      stand_ins.calls());
  EXPECT_NE(std::string::npos,
            log.find("Warning: bool qv_opennebula_common::VM_lock::unlock(): "
                     "can't unlock VM: 7"))
      << log;
}

// A second lock on the same object gives the first one back instead of
// forgetting it, and the destructor unlocks the VM that is locked now.
TEST(OpenNebulaVmLock, RelockGivesBackTheFirstLock) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.lock", "");
  stand_ins.answer("onevm.unlock", "");
  stand_ins.answer("onevm.show.x", qv_test::fixture("vm_7.xml"));
  qv_test::logged([&] {
    one::VM_lock lock;
    lock.lock("7");
    lock.lock_manage_actions("8");
    EXPECT_TRUE(lock.is_locked());
    EXPECT_EQ("8", lock.vm);
  });
  EXPECT_EQ((Calls{"onevm <lock> <7>", "onevm <unlock> <7>",
                   "onevm <lock> <8> <--manage>", "onevm <show> <8> <-x>",
                   "onevm <unlock> <8>"}),
            stand_ins.calls());
}

}  // namespace
