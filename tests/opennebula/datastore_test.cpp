// Tests of the datastore queries against the stand-in tools: exact command
// lines, results and reports, choosing a datastore with room, and finding a
// VM's directory on this node and on another host.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_process.h"
#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"

namespace one = qv_opennebula_common;

namespace {

using Calls = std::vector<std::string>;
using qv_test::contains;

// Each of these strings is the function signature that begins every report the matching function
// logs, so the tests can check which function wrote a message; the last two name the datastore
// chooser and get_real_vm_path.
const char kTypePretty[] =
    "int qv_opennebula_common::get_datastore_type(const string&, int&)";
const char kTmMadPretty[] =
    "TM_MAD_TYPE qv_opennebula_common::get_datastore_tm_mad(const string&)";
const char kCapacityPretty[] =
    "int qv_opennebula_common::get_datastore_capacity_mb(const string&, int&)";
const char kSafeDirsPretty[] =
    "int qv_opennebula_common::get_safe_dirs_from_datastore(const string&, "
    "std::__cxx11::string&)";
const char kByTypePretty[] =
    "int qv_opennebula_common::get_any_datastore_by_type(int, TM_MAD_TYPE, "
    "const unsigned int&, std::__cxx11::string&)";
const char kVmPathPretty[] =
    "int qv_opennebula_common::get_real_vm_path(const string&, "
    "std::__cxx11::string&)";

// One DATASTORE of a pool as the platform writes it, with the nested
// elements of the same names that a walk must pass over.
std::string datastore(const std::string& id, const std::string& type,
                      const std::string& free_mb, const std::string& tm,
                      const std::string& base = "/var/lib/one/datastores") {
  // The TEMPLATE nested inside holds a TYPE of SYSTEM_DS, a TM_MAD of qcow2 and a FREE_MB of
  // 9999999, and CLUSTERS holds a second ID. A reader that took any element of a name from the
  // whole subtree would read those values and not the datastore's own.
  return "  <DATASTORE>\n    <ID>" + id + "</ID>\n    <NAME><![CDATA[ds-" + id +
         "]]></NAME>\n    <TM_MAD><![CDATA[" + tm +
         "]]></TM_MAD>\n    <BASE_PATH><![CDATA[" + base +
         "]]></BASE_PATH>\n    <TYPE>" + type +
         "</TYPE>\n    <CLUSTERS><ID>100</ID></CLUSTERS>\n    <FREE_MB>" +
         free_mb +
         "</FREE_MB>\n    <TEMPLATE>\n      "
         "<TYPE><![CDATA[SYSTEM_DS]]></TYPE>\n"
         "      <TM_MAD>qcow2</TM_MAD>\n      <FREE_MB>9999999</FREE_MB>\n"
         "    </TEMPLATE>\n  </DATASTORE>\n";
}

// With an empty vector the result is a DATASTORE_POOL root with no DATASTORE in it. The
// ChoosingFailures "empty pool" case writes that form by hand.
std::string pool(const std::vector<std::string>& datastores) {
  std::string text = "<DATASTORE_POOL>\n";
  for (const std::string& ds : datastores) text += ds;
  return text + "</DATASTORE_POOL>\n";
}

// The first TYPE directly under DATASTORE is taken, so "first TYPE" yields 2. A TYPE found only
// inside TEMPLATE counts as missing. A leading zero is accepted ("01" gives 1), and -1 is reported
// as a failure.
TEST(OpenNebulaDatastore, TypeAndExistence) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    int rc;
    int type;
    std::string error;
  };
  const std::string pretty = kTypePretty;
  // In "wrong root" and "failed" the type keeps the caller's 7. In the cases that get past the
  // root check but find no usable TYPE, it is set to -1.
  const Case kCases[] = {
      {"image datastore", qv_test::fixture("datastore_1.xml"), 0, 0, 0, ""},
      {"no TYPE",
       "<DATASTORE><ID>1</ID><TEMPLATE><TYPE>2</TYPE></TEMPLATE>"
       "</DATASTORE>",
       0, 1, -1, pretty + ": can't get type of datastore ID: \"1\""},
      {"first TYPE", "<DATASTORE><TYPE>2</TYPE><TYPE>1</TYPE></DATASTORE>", 0,
       0, 2, ""},
      {"TYPE -1", "<DATASTORE><TYPE>-1</TYPE></DATASTORE>", 0, 1, -1,
       ": can't get type of datastore ID: \"1\""},
      {"leading zero", "<DATASTORE><TYPE>01</TYPE></DATASTORE>", 0, 0, 1, ""},
      {"not a number", "<DATASTORE><TYPE>SYSTEM</TYPE></DATASTORE>", 0, 1, -1,
       pretty + ": TYPE is not a decimal number: \"SYSTEM\""},
      {"wrong root", "<IMAGE><TYPE>0</TYPE></IMAGE>", 0, 1, 7,
       pretty + ": document of the wrong type, root node != DATASTORE"},
      {"failed", "[onedatastore] Error getting datastore [1].", 255, 1, 7,
       pretty + ": command /usr/bin/onedatastore show '1' -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onedatastore.show.x", c.doc, c.status);
    // Both start at values no case expects on success, so a result the function never wrote shows
    // up as a mismatch.
    int type = 7;
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::get_datastore_type("1", type); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(Calls{"onedatastore <show> <1> <-x>"}, stand_ins.calls());
    if (c.error.empty()) {
      EXPECT_FALSE(contains(log, "Error")) << log;
    } else {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
    // When the tool fails, the log must also carry the tool's own output after "Error:", next to
    // the failed command line.
    if (c.status != 0) {
      EXPECT_TRUE(contains(log, "Error: [onedatastore] Error getting")) << log;
    }
  }

  qv_test::Tools stand_ins;
  // This answer is for the show form without -x, as does_datastore_exist uses it, and it is given
  // only for ID 1.
  stand_ins.answer("onedatastore.show.1", "DATASTORE 1 INFORMATION");
  const std::string log = qv_test::logged([&] {
    EXPECT_TRUE(one::does_datastore_exist("1"));
    // The second ID tries to close the quoting and run a command. The recorded call shows it
    // reached onedatastore unchanged as one argument, and the lookup gives false.
    EXPECT_FALSE(one::does_datastore_exist("x'; touch /tmp/qv-pwned; '"));
  });
  EXPECT_EQ((Calls{"onedatastore <show> <1>",
                   "onedatastore <show> <x'; touch /tmp/qv-pwned; '>"}),
            stand_ins.calls());
  // Neither the successful lookup nor the failed one writes anything to the log.
  EXPECT_EQ("", log);
}

// Driver names map only in lower case, so "QCOW2" and "vcenter" both give TM_MAD_NONE without an
// error report. As with TYPE, the first TM_MAD directly under DATASTORE wins, so ssh is chosen
// over ceph.
TEST(OpenNebulaDatastore, TransferDriver) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    TM_MAD_TYPE tm;
    std::string error;
  };
  const std::string pretty = kTmMadPretty;
  const Case kCases[] = {
      // The TM_MAD inside TEMPLATE is not the datastore's.
      {"shared", qv_test::fixture("datastore_1.xml"), 0, TM_MAD_SHARED, ""},
      {"ssh",
       "<DATASTORE><TM_MAD>ssh</TM_MAD><TM_MAD>ceph</TM_MAD></DATASTORE>", 0,
       TM_MAD_SSH, ""},
      {"unknown driver", "<DATASTORE><TM_MAD>vcenter</TM_MAD></DATASTORE>", 0,
       TM_MAD_NONE, ""},
      {"capitals", "<DATASTORE><TM_MAD>QCOW2</TM_MAD></DATASTORE>", 0,
       TM_MAD_NONE, ""},
      {"no TM_MAD", "<DATASTORE><ID>1</ID></DATASTORE>", 0, TM_MAD_NONE, ""},
      {"not xml", "<DATASTORE>", 0, TM_MAD_NONE,
       pretty + ": Document not parsed successfully"},
      {"failed", "no such datastore", 255, TM_MAD_NONE,
       pretty + ": command was: /usr/bin/onedatastore show 1 -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onedatastore.show.x", c.doc, c.status);
    // The start value is TM_MAD_QCOW2, which no case expects. A failure therefore has to return
    // TM_MAD_NONE and not leave the old value in place.
    TM_MAD_TYPE tm = TM_MAD_QCOW2;
    const std::string log =
        qv_test::logged([&] { tm = one::get_datastore_tm_mad("1"); });
    EXPECT_EQ(c.tm, tm);
    EXPECT_EQ(Calls{"onedatastore <show> <1> <-x>"}, stand_ins.calls());
    if (c.error.empty()) {
      EXPECT_FALSE(contains(log, "Error")) << log;
    } else {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
    if (c.status != 0) {
      // On a failing tool, its output is relayed in the log after "Command output:".
      EXPECT_TRUE(contains(log, "Command output: no such datastore")) << log;
    }
  }
}

// Here the last FREE_MB under DATASTORE wins ("last wins" gives 6), unlike TYPE and TM_MAD. A
// missing element and an empty one produce the same "empty" report. 99999999999 does not fit in an
// int and is refused.
TEST(OpenNebulaDatastore, FreeSpaceAndSafeDirs) {
  struct Case {
    const char* name;
    std::string doc;
    int rc;
    int free_mb;
    std::string error;
  };
  const std::string pretty = kCapacityPretty;
  const std::string empty =
      pretty + ": got empty FREE_MB value for datastore with ID 1";
  const Case kCases[] = {
      // Decimal with blanks around it; the TEMPLATE's FREE_MB is not read.
      {"leading zero", qv_test::fixture("datastore_1.xml"), 0, 10, ""},
      {"last wins",
       "<DATASTORE><FREE_MB>5</FREE_MB><FREE_MB>6</FREE_MB></DATASTORE>", 0, 6,
       ""},
      {"missing", "<DATASTORE><TOTAL_MB>5</TOTAL_MB></DATASTORE>", 1, -7,
       empty},
      {"empty", "<DATASTORE><FREE_MB/></DATASTORE>", 1, -7, empty},
      {"not a number", "<DATASTORE><FREE_MB>lots</FREE_MB></DATASTORE>", 1, -7,
       pretty + ": FREE_MB is not a decimal number: \"lots\""},
      {"too big", "<DATASTORE><FREE_MB>99999999999</FREE_MB></DATASTORE>", 1,
       -7, pretty + ": FREE_MB is out of range: \"99999999999\""},
      {"wrong root", "<DATASTORE_POOL/>", 1, -7,
       pretty + ": document of the wrong type, root node != DATASTORE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onedatastore.show.x", c.doc);
    // On every failing case free_mb must still read -7, so a failure never writes a partial value.
    int free_mb = -7;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::get_datastore_capacity_mb("1", free_mb); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.free_mb, free_mb);
    EXPECT_EQ(Calls{"onedatastore <show> <1> <-x>"}, stand_ins.calls());
    if (c.error.empty()) {
      EXPECT_FALSE(contains(log, "Error")) << log;
    } else {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }

  qv_test::Tools stand_ins;
  // These answers are keyed by datastore ID, so the two queries below get different documents.
  stand_ins.answer("onedatastore.show.1.x",
                   qv_test::fixture("datastore_1.xml"));
  // Datastore 2 has SAFE_DIRS only at the top level and an empty TEMPLATE. The call must fail with
  // an "empty SAFE_DIRS" report, so the top-level element is not the one read.
  stand_ins.answer(
      "onedatastore.show.2.x",
      "<DATASTORE><SAFE_DIRS>/top</SAFE_DIRS><TEMPLATE/></DATASTORE>");
  std::string dirs = "old";
  int rc1 = -2;
  int rc2 = -2;
  const std::string log = qv_test::logged([&] {
    rc1 = one::get_safe_dirs_from_datastore("1", dirs);
    rc2 = one::get_safe_dirs_from_datastore("2", dirs);
  });
  EXPECT_EQ(0, rc1);
  EXPECT_EQ(1, rc2);
  // After the second, failing call, the output string reads empty rather than keeping "old".
  EXPECT_EQ("", dirs);
  EXPECT_TRUE(contains(
      log, std::string(kSafeDirsPretty) + ": got empty SAFE_DIRS value"))
      << log;
  EXPECT_EQ(
      (Calls{"onedatastore <show> <1> <-x>", "onedatastore <show> <2> <-x>"}),
      stand_ins.calls());
}

// Room means FREE_MB strictly above the request. For 99 MiB, datastore 1 with 100 is chosen. For
// 100 MiB it is passed over, and image datastore 4 with 2147483647 is taken. For system ssh and
// 6000 MiB, datastore 0 (5000) and datastore 2 (0) fall short, so 5 (8000) is taken.
TEST(OpenNebulaDatastore, ChoosesTheFirstWithRoom) {
  const std::string kPool = pool({
      datastore("0", "1", "5000", "ssh"),
      datastore("1", "0", "100", "qcow2"),
      datastore("2", "1", "0", "ssh"),
      datastore("3", "1", "7000", "shared"),
      datastore("4", "0", "2147483647", "ceph"),
      datastore("5", "1", "8000", "ssh"),
  });
  struct Case {
    const char* name;
    int type;
    TM_MAD_TYPE tm;
    unsigned required;
    int rc;
    const char* id;
    std::string error;
  };
  const std::string none =
      std::string(kByTypePretty) +
      ": can't find no suitable datastore for the datastore type: ";
  // Requests of 3000000000 and 4294967295 are larger than any FREE_MB an int can hold. They must
  // find nothing, not wrap round to a negative number that every datastore would satisfy.
  const Case kCases[] = {
      {"image, FREE_MB 100 for 99", 0, TM_MAD_NONE, 99, 0, "1", ""},
      {"image, FREE_MB 100 for 100", 0, TM_MAD_NONE, 100, 0, "4", ""},
      // Above INT_MAX: no datastore has room (it must not turn negative).
      {"image, 3000000000", 0, TM_MAD_NONE, 3000000000u, 1, nullptr,
       none + "\"0\""},
      {"image, UINT_MAX", 0, TM_MAD_NONE, 4294967295u, 1, nullptr,
       none + "\"0\""},
      {"system ssh", 1, TM_MAD_SSH, 0, 0, "0", ""},
      {"system ssh, 6000", 1, TM_MAD_SSH, 6000, 0, "5", ""},
      {"system shared", 1, TM_MAD_SHARED, 0, 0, "3", ""},
      {"system without driver", 1, TM_MAD_NONE, 0, 1, nullptr, none + "\"1\""},
      {"file", 2, TM_MAD_NONE, 0, 1, nullptr, none + "\"2\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onedatastore.list.x", kPool);
    std::string id;
    int rc = -2;
    const std::string log = qv_test::logged([&] {
      // Image requests without a driver go through the image helper and system requests through
      // the system helper. Every other case calls the general chooser. The expected reports of all
      // three carry the general chooser's signature.
      rc = c.type == 0 && c.tm == TM_MAD_NONE
               ? one::get_any_image_datastore(c.required, id)
           : c.type == 1
               ? one::get_any_system_datastore_by_tm_mad(c.tm, c.required, id)
               : one::get_any_datastore_by_type(c.type, c.tm, c.required, id);
    });
    EXPECT_EQ(c.rc, rc);
    // The chosen ID is checked only for cases that name one. On failure the test does not check
    // what the output holds.
    if (c.id) {
      EXPECT_EQ(c.id, id);
    }
    // Each choice costs exactly one pool listing, whatever the type or driver.
    EXPECT_EQ(Calls{"onedatastore <list> <-x>"}, stand_ins.calls());
    if (c.error.empty()) {
      EXPECT_FALSE(contains(log, "Error")) << log;
    } else {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }
}

// A datastore with more free MiB than an int holds (2 PiB) used to end the
// search with a failure, though a later datastore had room.
TEST(OpenNebulaDatastore, FreeSpaceBeyondIntPassesOverOnlyThatDatastore) {
  // 2147483648 is one above the largest int. That datastore is skipped with an informational note
  // that is not marked Error, and the search goes on to datastore 8, whose 500 MiB exceeds the 100
  // requested.
  qv_test::Tools stand_ins;
  stand_ins.answer("onedatastore.list.x",
                   pool({datastore("7", "0", "2147483648", "qcow2"),
                         datastore("8", "0", "500", "qcow2")}));
  std::string id;
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::get_any_image_datastore(100, id); });
  EXPECT_EQ(0, rc) << log;
  EXPECT_EQ("8", id);
  EXPECT_TRUE(contains(log, std::string(kByTypePretty) +
                                ": datastore 7 passed over: FREE_MB is out "
                                "of range: \"2147483648\""))
      << log;
  EXPECT_FALSE(contains(log, "Error")) << log;
}

// Every case must end in rc 1 with its own report. An empty ID or a FREE_MB that is not a number
// ("1O" holds a letter) fails the whole search, unlike the out-of-range value above, which only
// skips one datastore.
TEST(OpenNebulaDatastore, ChoosingFailures) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    std::string error;
  };
  const std::string pretty = kByTypePretty;
  const Case kCases[] = {
      {"empty pool", "<DATASTORE_POOL/>", 0,
       pretty +
           ": can't find no suitable datastore for the datastore type: \"0\""},
      {"empty ID", pool({datastore("", "0", "10", "qcow2")}), 0,
       pretty + ": got empty datastore ID"},
      {"bad FREE_MB", pool({datastore("1", "0", "1O", "qcow2")}), 0,
       pretty + ": FREE_MB is not a decimal number: \"1O\""},
      {"wrong root", "<DATASTORE/>", 0,
       pretty + ": document of the wrong type, root node != DATASTORE_POOL"},
      {"not xml", "", 0, pretty + ": document not parsed successfully"},
      {"failed", "denied", 255,
       pretty + ": command was: /usr/bin/onedatastore list -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onedatastore.list.x", c.doc, c.status);
    std::string id;
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::get_any_image_datastore(0, id); });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(contains(log, c.error)) << log;
  }
}

// The hosts with VM 7 on `host` (NAME), as the pool lists them.
std::string host_pool(const std::string& host) {
  // The host lists VMs 3 and 7. Its TEMPLATE carries a second NAME, "other", which must not be
  // taken for the host's name.
  return "<HOST_POOL>\n  <HOST>\n    <ID>0</ID>\n    <NAME>" + host +
         "</NAME>\n    <TEMPLATE><NAME>other</NAME></TEMPLATE>\n"
         "    <VMS>\n      <ID>3</ID>\n      <ID>7</ID>\n    </VMS>\n"
         "  </HOST>\n</HOST_POOL>\n";
}

class VmPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stand_ins_.dir() + "/hosts";
    ASSERT_EQ(0, ::mkdir(root_.c_str(), 0755));
    stand_ins_.answer("onevm.show.x", qv_test::fixture("vm_7.xml"));
  }
  void make_dir(const std::string& path) {
    // mkdir -p creates the missing parents. The single quotes keep the blank and ";" of the odd
    // path in OnAnotherHostThroughSsh inside one argument.
    ASSERT_EQ(0, std::system(("mkdir -p '" + path + "'").c_str()));
  }

  qv_test::Tools stand_ins_;
  std::string root_;
};

// This node hosts VM 7, so candidates are probed locally in pool order. System datastore 0, with
// its path reduced to root_/one/datastores/0/7, has no such directory and logs "not found".
// Datastore 100 has it and is returned. Datastore 1 also has a "7" directory, but it is an image
// datastore and is never probed.
TEST_F(VmPath, OnThisNodeWithDoubleSlashes) {
  // Only system datastores count; "//" in a base path is made "/".
  const std::string first = root_ + "/one//datastores/0";
  const std::string second = root_ + "//one/datastores//100";
  make_dir(root_ + "/one/datastores/0");
  make_dir(root_ + "/one/datastores/100/7");
  make_dir(root_ + "/one/datastores/1/7");
  stand_ins_.answer(
      "onedatastore.list.x",
      pool({datastore("0", "1", "10", "ssh", first),
            datastore("1", "0", "10", "qcow2", root_ + "/one/datastores/1"),
            datastore("100", "1", "10", "shared", second)}));
  stand_ins_.answer("onehost.list.x",
                    host_pool(qv_utils_common::get_nodename()));
  std::string path;
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::get_real_vm_path("7", path); });
  EXPECT_EQ(0, rc) << log;
  EXPECT_EQ(root_ + "/one/datastores/100/7", path);
  EXPECT_TRUE(contains(log, "Info: Trying to find path for VM '7' here: " +
                                root_ + "/one/datastores/0/7 ... "))
      << log;
  EXPECT_TRUE(contains(log, "Info: not found")) << log;
  EXPECT_TRUE(contains(log, "Info: Success")) << log;
  EXPECT_FALSE(contains(log, "/datastores/1/7")) << log;
  EXPECT_EQ((Calls{"onedatastore <list> <-x>", "onevm <show> <7> <-x>",
                   "onehost <list> <-x>"}),
            stand_ins_.calls());
}

// The VM is on kvm-b, not this node, so each candidate is probed with "test -d" over ssh as
// root@kvm-b. The plain path is passed as it stands. The odd path is wrapped in single quotes, so
// the shell at the far end sees one word, and no "pwned" file appears. The path returned is the
// unquoted one.
TEST_F(VmPath, OnAnotherHostThroughSsh) {
  // The ssh stand-in runs the command in a shell of this machine, as the
  // remote shell would: a base path with blanks and a ";" must stay a path.
  stand_ins_.answer("ssh.run-locally", "");
  const std::string odd = root_ + "/a b;touch " + root_ + "/pwned";
  make_dir(root_ + "/var/lib/one/datastores/0");
  make_dir(odd + "/7");
  stand_ins_.answer("onedatastore.list.x",
                    pool({datastore("0", "1", "10", "ssh",
                                    root_ + "/var//lib/one//datastores/0"),
                          datastore("100", "1", "10", "ssh", odd)}));
  stand_ins_.answer("onehost.list.x", host_pool("kvm-b"));
  std::string path;
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::get_real_vm_path("7", path); });
  EXPECT_EQ(0, rc) << log;
  EXPECT_EQ(odd + "/7", path);
  struct stat info {};
  EXPECT_NE(0, ::stat((root_ + "/pwned").c_str(), &info));
  EXPECT_EQ((Calls{"onedatastore <list> <-x>", "onevm <show> <7> <-x>",
                   "onehost <list> <-x>",
                   "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
                   "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
                   "<root@kvm-b> <test> <-d> <" +
                       root_ + "/var/lib/one/datastores/0/7>",
                   "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
                   "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
                   "<root@kvm-b> <test> <-d> <'" +
                       odd + "/7'>"}),
            stand_ins_.calls());
}

// Every failure returns 1 and leaves the path as "old". A failed listing or a TYPE that is not a
// number ends the work after the first call, before the VM and host queries. An empty host pool
// means the VM's host can't be found.
TEST_F(VmPath, Failures) {
  struct Case {
    const char* name;
    std::string pool;
    int status;
    std::string hosts;
    std::string error;
    Calls calls;
  };
  const std::string pretty = kVmPathPretty;
  const std::string not_found =
      pretty +
      ": couldn't find real path to VM: 7. "
      "Please check VM configuration and VM's files placement";
  const Calls all = {"onedatastore <list> <-x>", "onevm <show> <7> <-x>",
                     "onehost <list> <-x>"};
  const Case kCases[] = {
      {"no system datastore", pool({datastore("1", "0", "10", "qcow2", "/")}),
       0, host_pool(qv_utils_common::get_nodename()), not_found, all},
      {"not there", pool({datastore("0", "1", "10", "ssh", "/nonexistent/ds")}),
       0, host_pool(qv_utils_common::get_nodename()), not_found, all},
      {"VM on no host", pool({datastore("0", "1", "10", "ssh", "/")}), 0,
       "<HOST_POOL/>", pretty + ": can't get workplace for VM: 7", all},
      {"failed list",
       "denied",
       255,
       "",
       pretty + ": command /usr/bin/onedatastore list -x",
       {"onedatastore <list> <-x>"}},
      {"bad TYPE",
       pool({datastore("0", "one", "10", "ssh", "/")}),
       0,
       "",
       pretty + ": TYPE is not a decimal number: \"one\"",
       {"onedatastore <list> <-x>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onedatastore.list.x", c.pool, c.status);
    stand_ins.answer("onevm.show.x", qv_test::fixture("vm_7.xml"));
    stand_ins.answer("onehost.list.x", c.hosts);
    std::string path = "old";
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::get_real_vm_path("7", path); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ("old", path);
    EXPECT_TRUE(contains(log, c.error)) << log;
    EXPECT_EQ(c.calls, stand_ins.calls());
  }
}

}  // namespace
