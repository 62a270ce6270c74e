// Tests of the image signatures that ask outside programs: md5sum of a
// device, the LVM volume UUID and the Ceph image id.
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"

namespace one = qv_opennebula_common;

namespace {

using qv_test::contains;

TEST(OpenNebulaSignatures, LvmUuid) {
  struct Case {
    const char* source;
    int rc;
    const char* uuid;
    const char* error;
  };
  // On every failure uuid keeps its earlier value "old". "lv-one" matches no volume exactly,
  // "lv-twin" matches two, and "lv-one-5" has no volume group.
  const Case kCases[] = {
      {"/dev/vg-one/lv-one-5", 0, "Ab1Cd2-Ef3G-h4IJ-k5LM-n6OP-q7RS-t8UVwx",
       nullptr},
      {"vg-one/lv-one-50", 0, "Zz9Yy8-Xx7W-w6VV-u5TT-s4RR-q3PP-o2NNmm",
       nullptr},
      // A part of a name is no match, and one name on two volumes is no answer.
      {"/dev/vg-one/lv-one", 1, "old",
       ": got empty uuid for: /dev/vg-one/lv-one"},
      {"/dev/vg-one/lv-twin", 1, "old",
       ": got more than one uuid for: /dev/vg-one/lv-twin"},
      {"lv-one-5", 1, "old", ": got wrong source: lv-one-5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    qv_test::Tools stand_ins;
    stand_ins.answer("lvs", qv_test::fixture("lvs_verbose.txt"));
    std::string uuid = "old";
    // rc starts at -2, which these cases never expect, so a lambda that did not run fails the
    // check.
    int rc = -2;
    // logged runs the lambda and returns the log text it produced.
    const std::string log =
        qv_test::logged([&] { rc = one::get_image_uuid(c.source, uuid); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.uuid, uuid);
    if (c.error) {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }
}

TEST(OpenNebulaSignatures, CephImageId) {
  struct Case {
    const char* source;
    std::string doc;
    int status;
    int rc;
    const char* id;
    const char* call;
    const char* error;
  };
  const std::string info = qv_test::fixture("rbd_info.xml");
  // A source without a pool is asked in the pool "one", while a source with a pool keeps its own
  // pool. Names containing spaces are still passed as one argument.
  const Case kCases[] = {
      {"one/one-5", info, 0, 0, "1f2e3d4c5b6a", "<one/one-5>", nullptr},
      {"one-5", info, 0, 0, "1f2e3d4c5b6a", "<one/one-5>", nullptr},
      // Asked in the image's own pool, not in "one".
      {"ssd-pool/one-5", info, 0, 0, "1f2e3d4c5b6a", "<ssd-pool/one-5>",
       nullptr},
      {"rbd pool/one 5", info, 0, 0, "1f2e3d4c5b6a", "<rbd pool/one 5>",
       nullptr},
      {"one/one-5", "<image><name>one-5</name></image>", 0, 1, "old",
       "<one/one-5>",
       ": unable to get id of CEPH image \"one-5\" in 'rbd info' command "
       "output: "},
      {"one/one-5", "<info/>", 0, 1, "old", "<one/one-5>",
       ": document of the wrong type, root node != image: "},
      {"one/one-5", "rbd: error opening image", 2, 1, "old", "<one/one-5>",
       ": the following command produced an error: rbd info one/one-5 --id "
       "libvirt --format xml"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    qv_test::Tools stand_ins;
    stand_ins.answer("rbd.info", c.doc, c.status);
    std::string id = "old";
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::get_ceph_image_id(c.source, id); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.id, id);
    // Each case makes exactly one rbd call, whether or not it succeeds.
    ASSERT_EQ(1u, stand_ins.calls().size());
    // Each argument of the recorded call is shown in angle brackets, so "<rbd pool/one 5>" proves
    // the spaced name arrived as a single argument.
    EXPECT_EQ(std::string("rbd <info> ") + c.call +
                  " <--id> <libvirt> <--format> <xml>",
              stand_ins.calls().front());
    if (c.error) {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }
}

TEST(OpenNebulaSignatures, BlockImageByDriverAndMode) {
  qv_test::Tools stand_ins;
  stand_ins.answer("lvs", qv_test::fixture("lvs_verbose.txt"));
  stand_ins.answer("rbd.info", qv_test::fixture("rbd_info.xml"));
  // A device stand-in: the volume's data in a file reached through a link
  // named like the volume.
  const std::string data = stand_ins.dir() + "/dm-0";
  { std::ofstream(data) << "abc"; }
  const std::string link = stand_ins.dir() + "/lv-one-5";
  ASSERT_EQ(0, ::symlink(data.c_str(), link.c_str()));
  struct Case {
    const char* name;
    int disk_type;
    int type;
    TM_MAD_TYPE tm;
    bool md5_mode;
    std::string source;
    bool ok;
    const char* signature;
    std::string after;
  };
  const char* kMd5 = "900150983cd24fb0d6963f7d28e17f72";
  const char* kUuid = "Ab1Cd2-Ef3G-h4IJ-k5LM-n6OP-q7RS-t8UVwx";
  // The LVM driver without md5 mode gives the volume UUID. md5 mode or another driver gives the
  // MD5 of the data behind the link. A kernel image on a block disk is refused, and an RBD image
  // gives the Ceph id.
  const Case kCases[] = {
      {"lvm uuid", DISK_TYPE_BLOCK, IMAGE_TYPE_OS, TM_MAD_LVM_LVM, false, link,
       true, kUuid, data},
      {"lvm md5 mode", DISK_TYPE_BLOCK, IMAGE_TYPE_DATABLOCK, TM_MAD_LVM_LVM,
       true, link, true, kMd5, data},
      {"other driver", DISK_TYPE_BLOCK, IMAGE_TYPE_CDROM, TM_MAD_FS_LVM, false,
       link, true, kMd5, data},
      {"kernel", DISK_TYPE_BLOCK, IMAGE_TYPE_KERNEL, TM_MAD_FS_LVM, false, link,
       false, "", data},
      {"rbd", DISK_TYPE_RBD, IMAGE_TYPE_OS, TM_MAD_CEPH, false, "one/one-5",
       true, "1f2e3d4c5b6a", "one/one-5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    oneimage image;
    image.disk_type = c.disk_type;
    image.type = c.type;
    image.source = c.source;
    // ok starts opposite to the expected result, so a call that never set it fails the check.
    bool ok = !c.ok;
    const std::string log = qv_test::logged(
        [&] { ok = one::calculate_unique_signature(image, c.tm, c.md5_mode); });
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.signature, image.signature);
    // For block images the source becomes the link's target, even when the call fails. The RBD
    // source stays as it was.
    EXPECT_EQ(c.after, image.source);
    // Every case logs the start message with the source as it was before the call.
    EXPECT_TRUE(contains(log,
                         ": determining unique signature for the image "
                         "source: " +
                             c.source))
        << log;
    if (!c.ok) {
      EXPECT_TRUE(contains(log,
                           ": can't determine unique signature for the "
                           "image source: " +
                               c.source))
          << log;
    }
  }
}

// On another host the link is read there through ssh; the path must reach
// the remote shell as one word.
TEST(OpenNebulaSignatures, RemoteLinks) {
  struct Case {
    const char* path;
    bool follow;
    std::string output;
    int status;
    int rc;
    const char* out;
    const char* call;
    const char* record;
  };
  // With follow, readlink gets -f and a record of the link is logged. Without it, the raw target
  // comes back with no record. Exit status 1 gives rc 1. A path with a space and a semicolon is
  // single-quoted.
  const Case kCases[] = {
      {"/var/lib/one/7/disk.0", true, "/dev/vg/lv-7\n", 0, 0, "/dev/vg/lv-7",
       "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
       "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
       "<-q> <root@kvm-b> </bin/readlink> <-f> </var/lib/one/7/disk.0>",
       "Info: The path: '/var/lib/one/7/disk.0' is a link to /dev/vg/lv-7"},
      {"/var/lib/one/7/disk.0", false, "../../x\n", 0, 0, "../../x",
       "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
       "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
       "<-q> <root@kvm-b> </bin/readlink> </var/lib/one/7/disk.0>",
       nullptr},
      {"/var/plain", false, "", 1, 1, "",
       "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
       "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
       "<-q> <root@kvm-b> </bin/readlink> </var/plain>",
       ": can't run readlink for /var/plain"},
      {"/var/a b;id", true, "/var/a b;id\n", 0, 0, "/var/a b;id",
       "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
       "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
       "<-q> <root@kvm-b> </bin/readlink> <-f> <'/var/a b;id'>",
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    qv_test::Tools stand_ins;
    stand_ins.answer("ssh.root@kvm-b", c.output, c.status);
    std::string out;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::read_file_link(c.path, out, "kvm-b", c.follow); });
    EXPECT_EQ(c.rc, rc);
    // The trailing newline of readlink's output is not part of the result.
    EXPECT_EQ(c.out, out);
    // Exactly one ssh call is made, with these options in this order.
    EXPECT_EQ(std::vector<std::string>{c.call}, stand_ins.calls());
    if (c.record) {
      EXPECT_TRUE(contains(log, c.record)) << log;
    }
  }
}

}  // namespace
