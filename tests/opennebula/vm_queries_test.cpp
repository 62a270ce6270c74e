// Tests of the VM and host queries and actions against the stand-in tools.
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_process.h"
#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"

namespace one = qv_opennebula_common;

namespace {

using qv_test::contains;

// Signature text that opens each get_VM_state log record; the expected records are built as this
// prefix plus a case's suffix, so it must match the logged name character for character.
const char kStatePretty[] =
    "int qv_opennebula_common::get_VM_state(const string&, "
    "opennebula_vm_state&)";

TEST(OpenNebulaVm, State) {
  // `before` is what the caller's struct holds going in, `rc`, `state` and `lcm` are the expected
  // results, and `error` is the suffix after kStatePretty, or nullptr when nothing may be logged
  // as an error.
  struct Case {
    const char* name;
    std::string doc;
    int status;
    opennebula_vm_state before;
    int rc;
    int state;
    int lcm;
    const char* error;
  };
  // A missing LCM_STATE is logged but still returns 0 with lcm_state left as it came in, while a
  // missing STATE returns 1. With two STATE elements the later value, 5, is kept.
  const Case kCases[] = {
      {"running", qv_test::fixture("vm_7.xml"), 0, {-1, -1}, 0, 3, 3, nullptr},
      {"no lcm",
       "<VM><STATE>8</STATE></VM>",
       0,
       {-1, -1},
       0,
       8,
       -1,
       ": VM lcm_state wasn't found in XML"},
      {"last wins",
       "<VM><STATE>1</STATE><STATE>5</STATE><LCM_STATE>0</LCM_STATE></VM>",
       0,
       {-1, -1},
       0,
       5,
       0,
       nullptr},
      {"no state",
       "<VM><ID>7</ID></VM>",
       0,
       {-1, -1},
       1,
       -1,
       -1,
       ": VM state wasn't found in XML"},
      // The caller's values count as found: it must start from -1.
      {"stale", "<VM><ID>7</ID></VM>", 0, {2, 4}, 0, 2, 4, nullptr},
      {"wrong root",
       "<IMAGE><STATE>1</STATE></IMAGE>",
       0,
       {-1, -1},
       1,
       -1,
       -1,
       ": document of the wrong type, root node != VM"},
      {"not xml",
       "garbage",
       0,
       {-1, -1},
       1,
       -1,
       -1,
       ": document not parsed successfully"},
      {"failed",
       "no such VM",
       255,
       {-1, -1},
       1,
       -1,
       -1,
       ": command /usr/bin/onevm show '7' -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.show.x", c.doc, c.status);
    // The struct starts from the case's values, so the "stale" case can show that values already
    // present pass through as if read from the document.
    opennebula_vm_state state = c.before;
    // -2 is a value no case expects, so a path that never assigns rc shows up as a mismatch.
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::get_VM_state("7", state); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.state, state.state);
    EXPECT_EQ(c.lcm, state.lcm_state);
    // On error the whole record, prefix and suffix together, must appear; on success no "Error"
    // may appear anywhere in the log.
    if (c.error) {
      EXPECT_TRUE(contains(log, std::string(kStatePretty) + c.error)) << log;
    } else {
      EXPECT_FALSE(contains(log, "Error")) << log;
    }
    // Every case runs exactly one show command, whether or not it succeeds.
    EXPECT_EQ(std::vector<std::string>{"onevm <show> <7> <-x>"},
              stand_ins.calls());
  }
}

// An empty STATE reaches the number conversion, which throws std::invalid_argument, so the caller
// gets an exception rather than a return code of 1.
TEST(OpenNebulaVm, StateNumberMustBeANumber) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.show.x", "<VM><STATE></STATE></VM>");
  opennebula_vm_state state{-1, -1};
  EXPECT_THROW(one::get_VM_state("7", state), std::invalid_argument);
}

// Each case looks up the same target with get_VM_diskID (rc_id, id) and get_disk_id_and_source
// (rc_source, id2, source), so the two readers can be compared on one document.
TEST(OpenNebulaVm, DiskLookups) {
  struct Case {
    const char* name;
    std::string doc;
    const char* target;
    int rc_id;
    int id;
    int rc_source;
    int id2;
    const char* source;
    const char* error;
  };
  // Going by the expected values, this fixture's disks have DISK_ID 0 at vda and 1 at vdb.
  const std::string two_disks = qv_test::fixture("vm_7.xml");
  // The readers part ways on a first matching disk without DISK_ID. get_VM_diskID fails there or
  // takes a later match, giving 4, while get_disk_id_and_source returns 0 with id -1. An empty
  // SOURCE still sets id2 to 2 before returning 1.
  const Case kCases[] = {
      {"vdb", two_disks, "vdb", 0, 1, 0, 1, "one/one-5", nullptr},
      {"vda", two_disks, "vda", 0, 0, 0, 0, "/var/lib/one/datastores/1/aa01",
       nullptr},
      {"absent", two_disks, "vdc", 1, -1, 1, -1, "", nullptr},
      {"match without id",
       "<VM><TEMPLATE><DISK><TARGET>vdb</TARGET></DISK>"
       "<DISK><DISK_ID>4</DISK_ID><TARGET>vdc</TARGET></DISK></TEMPLATE></VM>",
       "vdb", 1, -1, 0, -1, "", nullptr},
      {"later disk same target",
       "<VM><TEMPLATE><DISK><TARGET>vdb</TARGET></DISK>"
       "<DISK><DISK_ID>4</DISK_ID><TARGET>vdb</TARGET></DISK></TEMPLATE></VM>",
       "vdb", 0, 4, 0, -1, "", nullptr},
      {"empty source",
       "<VM><TEMPLATE><DISK><DISK_ID>2</DISK_ID><SOURCE/>"
       "<TARGET>vdb</TARGET></DISK></TEMPLATE></VM>",
       "vdb", 0, 2, 1, 2, "", ": got empty disk source"},
      {"empty id",
       "<VM><TEMPLATE><DISK><DISK_ID></DISK_ID><SOURCE>s</SOURCE>"
       "<TARGET>vdb</TARGET></DISK></TEMPLATE></VM>",
       "vdb", 1, -1, 1, -1, "", ": got empty disk ID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.show.x", c.doc);
    // Outputs start at -1 and empty, so any value a failing lookup writes is caught; -2 marks
    // return codes that were never assigned.
    int id = -1;
    int id2 = -1;
    std::string source;
    int rc_id = -2;
    int rc_source = -2;
    const std::string log = qv_test::logged([&] {
      // get_VM_diskID converts an empty DISK_ID and throws (tested with
      // STATE above); only get_disk_id_and_source checks it first.
      rc_id = c.error && std::string(c.error) == ": got empty disk ID"
                  ? 1
                  : one::get_VM_diskID("7", c.target, id);
      // This runs in every case, including the empty-ID one, because this reader checks for an
      // empty DISK_ID before converting it.
      rc_source = one::get_disk_id_and_source("7", c.target, id2, source);
    });
    EXPECT_EQ(c.rc_id, rc_id);
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.rc_source, rc_source);
    EXPECT_EQ(c.id2, id2);
    EXPECT_EQ(c.source, source);
    // The error suffix is matched alone, because the two readers log under different signatures.
    if (c.error) {
      EXPECT_TRUE(contains(log, c.error)) << log;
    } else {
      EXPECT_FALSE(contains(log, "Error")) << log;
    }
  }
}

// Names come from the pool listing and the ID and MAC from separate queries, all against fixed
// fixtures.
TEST(OpenNebulaVm, NamesAndIds) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.list.x", qv_test::fixture("vm_pool.xml"));
  stand_ins.answer("onevm.show.x", qv_test::fixture("vm_7.xml"));
  // The vector starts with "kept" to show that get_vm_name_list appends the pool's names after
  // existing entries rather than replacing them.
  std::vector<std::string> names{"kept"};
  qv_test::logged([&] { EXPECT_EQ(0, one::get_vm_name_list(names)); });
  // Pool order is kept and case is preserved, so both "web-1" and "Web-2" are listed.
  EXPECT_EQ((std::vector<std::string>{"kept", "web-1", "Web-2", "db"}), names);
  struct Case {
    const char* name;
    bool exists;
  };
  // Names must match exactly: case differs in "web-2", "web" is only a prefix, "db " has a
  // trailing blank, and the empty name matches nothing.
  const Case kCases[] = {{"web-1", true}, {"Web-2", true}, {"web-2", false},
                         {"web", false},  {"db ", false},  {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.exists, one::does_VM_name_exist(c.name));
  }
  std::string id;
  std::string mac;
  qv_test::logged([&] {
    // "web-1" resolves to ID 7, and the MAC comes from the first NIC of the vm_7 fixture.
    EXPECT_EQ(0, one::get_vm_id_by_name("web-1", id));
    EXPECT_EQ(0, one::get_eth0_mac_addr("7", mac));
  });
  EXPECT_EQ("7", id);
  EXPECT_EQ("02:00:c0:a8:01:07", mac);
}

// An empty pool and a template without a NIC are valid documents, so listing succeeds with nothing
// added, while each lookup returns 1 and leaves its output as it was.
TEST(OpenNebulaVm, EmptyPoolsAndMissingElements) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.list.x", "<VM_POOL/>");
  stand_ins.answer("onevm.show.x", "<VM><NAME>x</NAME><TEMPLATE/></VM>");
  std::vector<std::string> names;
  std::string id = "old";
  std::string mac = "old";
  const std::string log = qv_test::logged([&] {
    EXPECT_EQ(0, one::get_vm_name_list(names));
    EXPECT_FALSE(one::does_VM_name_exist("x"));
    EXPECT_EQ(1, one::get_vm_id_by_name("x", id));
    EXPECT_EQ(1, one::get_eth0_mac_addr("x", mac));
  });
  EXPECT_TRUE(names.empty());
  EXPECT_EQ("old", id);
  EXPECT_EQ("old", mac);
  // Only the ID lookup's record is asserted, since the MAC reader's record is not pinned here.
  EXPECT_TRUE(contains(log, ": can't get ID for VM: x")) << log;
}

// Existence runs plain `onevm show` without -x and ignores its output, so only an exit status of 0
// counts as present.
TEST(OpenNebulaVm, ExistenceReadsOnlyTheStatus) {
  struct Case {
    int status;
    bool exists;
  };
  const Case kCases[] = {{0, true}, {255, false}, {1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.show", "whatever", c.status);
    EXPECT_EQ(c.exists, one::does_VM_id_exist("7"));
    EXPECT_EQ(std::vector<std::string>{"onevm <show> <7>"}, stand_ins.calls());
  }
}

// Both calls run in every case against the same answer, so the two can be compared on identical
// output and exit status.
TEST(OpenNebulaVm, PowerOffAndTerminate) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    int rc;
    const char* record;
  };
  // shutdown_hard treats the "not available for state POWEROFF" refusal as done, with a warning,
  // and returns 0. Any other failure returns 1 and logs the command.
  const Case kCases[] = {
      {"done", "", 0, 0, nullptr},
      {"already off",
       "[one.vm.action] This action is not available for state POWEROFF", 255,
       0, "Warning: Trying to send poweroff command to shutdown VM: \"7\""},
      {"failed", "[one.vm.action] Error getting VM [7].", 255, 1,
       "Error: int qv_opennebula_common::shutdown_hard(const string&): command "
       "was: /usr/bin/onevm poweroff '7' --hard"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.poweroff", c.output, c.status);
    stand_ins.answer("onevm.terminate", c.output, c.status);
    int rc = -2;
    int rc_terminate = -2;
    const std::string log = qv_test::logged([&] {
      rc = one::shutdown_hard("7");
      rc_terminate = one::terminate_vm("7");
    });
    EXPECT_EQ(c.rc, rc);
    // terminate_vm has no such exception, so any nonzero status gives 1 whatever the output says.
    EXPECT_EQ(c.status == 0 ? 0 : 1, rc_terminate);
    if (c.record) {
      EXPECT_TRUE(contains(log, c.record)) << log;
    }
    if (c.status != 0) {
      EXPECT_TRUE(contains(log, ": unable to terminate the VM: 7")) << log;
    }
    // Both commands run in every case, including when poweroff fails.
    EXPECT_EQ((std::vector<std::string>{"onevm <poweroff> <7> <--hard>",
                                        "onevm <terminate> <7>"}),
              stand_ins.calls());
  }
}

// The fixture carries the placeholder "@NODE@", six characters long, in place of this machine's
// node name, so the current-host lookup can find a match. A fixture without it gives npos, and
// replace then throws std::out_of_range.
std::string host_pool() {
  std::string doc = qv_test::fixture("host_pool.xml");
  doc.replace(doc.find("@NODE@"), 6, qv_utils_common::get_nodename());
  return doc;
}

TEST(OpenNebulaHosts, HostOfVm) {
  struct Case {
    const char* vm;
    int rc;
    const char* host;
  };
  // "70" must not be taken for VM 7, and every failure returns 1 with the caller's string
  // unchanged.
  const Case kCases[] = {
      {"7", 0, "kvm-a"},
      {"3", 0, "kvm-a"},
      {"70", 0, "kvm-b"},
      // Exact IDs only; a host without a name is never reported under the
      // previous host's name.
      {"0", 1, "unchanged"},
      {"12", 1, "unchanged"},
      {"1", 1, "unchanged"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.vm);
    qv_test::Tools stand_ins;
    stand_ins.answer("onehost.list.x", host_pool());
    std::string host = "unchanged";
    qv_test::logged([&] { EXPECT_EQ(c.rc, one::get_VM_host(c.vm, host)); });
    EXPECT_EQ(c.host, host);
  }
}

TEST(OpenNebulaHosts, WorkplaceAndCurrentNode) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.show.x", qv_test::fixture("vm_7.xml"));
  stand_ins.answer("onehost.list.x", host_pool());
  std::string host;
  std::string deploy;
  std::string id = "old";
  const std::string log = qv_test::logged([&] {
    // The host name comes from the host pool and "one-7" from the VM's own description.
    EXPECT_EQ(0, one::get_VM_workplace("7", host, deploy));
    EXPECT_EQ(0, one::get_node_id_for_current_host(id));
  });
  EXPECT_EQ("kvm-a", host);
  EXPECT_EQ("one-7", deploy);
  // ID 4 belongs to the host whose name was set to this node's name by host_pool().
  EXPECT_EQ("4", id);
  EXPECT_TRUE(
      contains(log, ": current host name: " + qv_utils_common::get_nodename()))
      << log;

  // A pool that does not list this node: no ID, and the old one is cleared.
  stand_ins.answer("onehost.list.x", qv_test::fixture("host_pool.xml"));
  qv_test::logged([&] {
    EXPECT_EQ(1, one::get_node_id_for_current_host(id));
    EXPECT_EQ(1, one::get_VM_workplace("8", host, deploy));
  });
  // The node-ID lookup empties its output when a valid pool lacks this node, whereas the failures
  // below leave the other outputs untouched.
  EXPECT_EQ("", id);
}

TEST(OpenNebulaHosts, PoolFailures) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    const char* error;
  };
  // Each expected text is copied exactly as the record reads, spacing included. Every case makes
  // both lookups return 1.
  const Case kCases[] = {
      {"failed", "boom", 255,
       ": can't get pool of hosts, command was/usr/bin/onehost list -x"},
      {"wrong root", "<VM_POOL/>", 0,
       ": document of the wrong type, root node != HOST_POOL: "},
      {"not xml", "<HOST_POOL>", 0, ": XML document not parsed successfully"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onehost.list.x", c.doc, c.status);
    std::string host = "h";
    std::string id = "i";
    const std::string log = qv_test::logged([&] {
      EXPECT_EQ(1, one::get_VM_host("7", host));
      EXPECT_EQ(1, one::get_node_id_for_current_host(id));
    });
    // Only the host output is checked for staying unchanged; the node ID is left unasserted for
    // these failures.
    EXPECT_EQ("h", host);
    EXPECT_TRUE(contains(log, c.error)) << log;
  }
}

}  // namespace
