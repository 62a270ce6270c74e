// Tests of the command lines given to the OpenNebula tools: their exact text
// for ordinary values, and that no value can split a command or run another.
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_tools.h"
#include "support/capture_output.h"
#include "support/one_stand_ins.h"

namespace one = qv_opennebula_common;
namespace tools = qv_opennebula_common::tools;

namespace {

TEST(OpenNebulaCommands, ExactTextForOrdinaryValues) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case kCases[] = {
      {tools::show_xml(tools::kOneVm, "7"), "/usr/bin/onevm show '7' -x"},
      {tools::show(tools::kOneImage, "img-1"),
       "/usr/bin/oneimage show 'img-1'"},
      {tools::list_xml(tools::kOneHost), "/usr/bin/onehost list -x"},
      {tools::vm_poweroff_hard("7"), "/usr/bin/onevm poweroff '7' --hard"},
      {tools::vm_terminate("7"), "/usr/bin/onevm terminate '7'"},
      {tools::vm_lock("7"), "/usr/bin/onevm lock '7'"},
      {tools::vm_lock_manage("7"), "/usr/bin/onevm lock '7' --manage"},
      {tools::vm_unlock("7"), "/usr/bin/onevm unlock '7'"},
      {tools::show_xml(tools::kOneVm, "it's"),
       "/usr/bin/onevm show 'it'\\''s' -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.got);
  }
}

// Each helper is handed a value that tries to end its quoting and run a
// command; the tool must receive it as one unchanged argument.
TEST(OpenNebulaCommands, ValuesStayOneArgument) {
  const std::string evil = "7' ; touch /opt/quarvel/pwned ; echo '";
  const std::string evil_bare = "x; touch /opt/quarvel/pwned";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  };
  const Case kCases[] = {
      {"show",
       [&] {
         opennebula_vm_state s{-1, -1};
         one::get_VM_state(evil, s);
       },
       "onevm <show> <" + evil + "> <-x>"},
      {"exists", [&] { one::does_VM_id_exist(evil); },
       "onevm <show> <" + evil + ">"},
      {"poweroff", [&] { one::shutdown_hard(evil); },
       "onevm <poweroff> <" + evil + "> <--hard>"},
      {"terminate", [&] { one::terminate_vm(evil); },
       "onevm <terminate> <" + evil + ">"},
      {"lock",
       [&] {
         one::VM_lock lock;
         lock.lock(evil);
       },
       "onevm <lock> <" + evil + ">"},
      {"rbd",
       [&] {
         std::string id;
         one::get_ceph_image_id("one/" + evil_bare, id);
       },
       "rbd <info> <one/" + evil_bare + "> <--id> <libvirt> <--format> <xml>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    qv_test::logged(c.call);
    const auto calls = stand_ins.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(c.want, calls.front());
    EXPECT_NE(0, ::access("/opt/quarvel/pwned", F_OK));
  }
}

TEST(OpenNebulaCommands, BareValuesAreQuoted) {
  qv_test::Tools stand_ins;
  stand_ins.answer("lvs", qv_test::fixture("lvs_verbose.txt"));
  // A device name with a blank and a command in it reaches md5sum as one
  // argument: the file of exactly that name is hashed and nothing else runs.
  const std::string device = stand_ins.dir() + "/dev x; touch pwned";
  { std::ofstream(device) << "abc"; }
  std::string md5;
  qv_test::logged(
      [&] { EXPECT_EQ(0, one::calc_md5sum_for_block_device(device, md5)); });
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5);
  EXPECT_NE(0, ::access("pwned", F_OK));
  // Were the volume name spliced into the line, the echo would run and its
  // text would be taken for the UUID.
  std::string uuid = "old";
  qv_test::logged([&] {
    EXPECT_EQ(1, one::get_image_uuid("/dev/vg/lv-one-5;echo INJECTED", uuid));
  });
  EXPECT_EQ("old", uuid);
}

// md5sum took "--help" for its option and its help text became the
// signature; "-" would have hashed standard input.
TEST(OpenNebulaCommands, DeviceNamesStartingWithADashAreRefused) {
  for (const char* device : {"--help", "-", "-b"}) {
    SCOPED_TRACE(device);
    std::string md5 = "old";
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::calc_md5sum_for_block_device(device, md5); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ("old", md5);
    EXPECT_TRUE(qv_test::contains(log,
                                  ": refused a device name that starts with "
                                  "'-': " +
                                      std::string(device)))
        << log;
  }
}

}  // namespace
