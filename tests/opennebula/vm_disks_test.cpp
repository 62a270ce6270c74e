// Tests of VM disk discovery against the stand-in tools and a VM directory on
// disk: a real qcow2 chain, LVM disks as links to a loop device, a Ceph
// disk, a volatile disk, a CD-ROM and a shared-driver disk.  The VM's host
// is this machine, by its own name or as "kvm-b" reached through the ssh
// stand-in, which runs the remote words here.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_process.h"
#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"

namespace one = qv_opennebula_common;

namespace {

using Files = std::vector<std::string>;

const char kLoadPretty[] =
    "int qv_opennebula_common::load_VM_devices(const string&, "
    "std::vector<opennebula_device_info>&, bool, bool, bool)";
const char kRbdPretty[] =
    "int qv_opennebula_common::get_vm_rbd_disks(const string&, "
    "std::vector<RBD_disk>&)";
const char kTemporaryPretty[] =
    "int qv_opennebula_common::get_temporary_disk_info(xmlDoc* const&, "
    "xmlNode* const&, opennebula_device_info&)";

using qv_test::contains;
using qv_test::run;

// Each replacement resumes the search just past the inserted text, so text that `to` brings in is
// never searched again. For example, "@DIR@" turned into the test directory is not rescanned.
void replace_all(std::string& text, const std::string& from,
                 const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One DISK element from its children, written as OpenNebula writes them.
std::string disk(
    const std::vector<std::pair<const char*, std::string>>& values) {
  // Each value goes inside a CDATA section, so paths and other text reach the parser unchanged.
  // The children keep the order they are given in.
  std::string xml = "    <DISK>\n";
  for (const auto& v : values) {
    xml += std::string("      <") + v.first + "><![CDATA[" + v.second +
           "]]></" + v.first + ">\n";
  }
  return xml + "    </DISK>\n";
}

// The VM's ID 12 and DEPLOY_ID one-12 are fixed: every test asks for VM "12", and the virsh calls
// name the domain one-12.
std::string vm_document(const std::string& disks) {
  return "<VM>\n  <ID>12</ID>\n  <NAME>db</NAME>\n"
         "  <DEPLOY_ID>one-12</DEPLOY_ID>\n  <TEMPLATE>\n" +
         disks + "  </TEMPLATE>\n</VM>\n";
}

// Seven disks of one VM, one of each kind; @DIR@ is the test's directory.
const std::vector<std::vector<std::pair<const char*, std::string>>> kDisks = {
    {{"DISK_ID", "0"},
     {"DISK_TYPE", "RBD"},
     {"IMAGE_ID", "7"},
     {"SIZE", "2048"},
     {"SOURCE", "one/one-7"},
     {"TARGET", "vda"},
     {"TM_MAD", "ceph"},
     {"TYPE", "RBD"}},
    {{"DISK_ID", "1"},
     {"DISK_TYPE", "FILE"},
     {"IMAGE_ID", "5"},
     {"SIZE", "10"},
     {"SOURCE", "@DIR@/images/aa"},
     {"TARGET", "vdb"},
     {"TM_MAD", "qcow2"},
     {"TYPE", "FILE"}},
    {{"DISK_ID", "2"},
     {"DISK_TYPE", "BLOCK"},
     {"IMAGE_ID", "6"},
     {"PERSISTENT", "YES"},
     {"SIZE", "1"},
     {"SOURCE", "@DIR@/vg/lv-one-6"},
     {"TARGET", "vdc"},
     {"TM_MAD", "lvm_lvm"},
     {"TYPE", "BLOCK"}},
    {{"DISK_ID", "3"},
     {"DISK_TYPE", "BLOCK"},
     {"IMAGE_ID", "8"},
     {"SIZE", "1"},
     {"SOURCE", "@DIR@/vg/lv-one-8"},
     {"TARGET", "vdd"},
     {"TM_MAD", "lvm_lvm"},
     {"TYPE", "BLOCK"}},
    {{"DISK_ID", "4"}, {"SIZE", "1024"}, {"TARGET", "vde"}, {"TYPE", "fs"}},
    {{"DISK_ID", "5"},
     {"DISK_TYPE", "CDROM"},
     {"IMAGE_ID", "9"},
     {"SIZE", "20"},
     {"SOURCE", "@DIR@/images/iso"},
     {"TARGET", "hda"},
     {"TM_MAD", "shared"},
     {"TYPE", "CDROM"}},
    {{"DISK_ID", "6"},
     {"DISK_TYPE", "FILE"},
     {"IMAGE_ID", "10"},
     {"PERSISTENT", "YES"},
     {"SIZE", "5"},
     {"SOURCE", "@DIR@/images/shared"},
     {"TARGET", "vdf"},
     {"TM_MAD", "shared"},
     {"TYPE", "FILE"}},
};

// Sizes are given in MiB and shifted into bytes, so 2048 becomes 2048 << 20 = 2147483648. The
// arguments follow the order the fields are compared in expect_same.
opennebula_device_info record(int disk_kind, int device_kind,
                              const std::string& target,
                              const std::string& source, const Files& files,
                              bool persistent, TM_MAD_TYPE tm, uint64_t size_mb,
                              const std::string& image_id,
                              const std::string& device_file,
                              const std::string& disk_id) {
  opennebula_device_info r;
  r.disk_kind = disk_kind;
  r.device_kind = device_kind;
  r.target = target;
  r.source = source;
  r.files = files;
  r.persistent = persistent;
  r.tm_mad = tm;
  r.size_bytes = size_mb << 20;
  r.image_id = image_id;
  r.device_file = device_file;
  r.disk_id = disk_id;
  return r;
}

void expect_same(const opennebula_device_info& want,
                 const opennebula_device_info& got) {
  // Tags every failure with the disk's id, so a mismatch in a seven-disk result points at the
  // disk.
  SCOPED_TRACE("disk " + want.disk_id);
  EXPECT_EQ(want.disk_kind, got.disk_kind);
  EXPECT_EQ(want.device_kind, got.device_kind);
  EXPECT_EQ(want.target, got.target);
  EXPECT_EQ(want.source, got.source);
  EXPECT_EQ(want.files, got.files);
  EXPECT_EQ(want.persistent, got.persistent);
  EXPECT_EQ(want.tm_mad, got.tm_mad);
  EXPECT_EQ(want.size_bytes, got.size_bytes);
  EXPECT_EQ(want.image_id, got.image_id);
  EXPECT_EQ(want.device_file, got.device_file);
  EXPECT_EQ(want.disk_id, got.disk_id);
  // reserved_kind is not set by record(), yet every discovered disk must carry 1 there.
  EXPECT_EQ(1, got.reserved_kind);
}

// A system datastore whose VM directory 12 holds the disks as OpenNebula
// leaves them: qcow2 files on top of their images, links to LVM volumes
// (here links to one loop device) and to a persistent image.
class VmDisks : public ::testing::Test {
 protected:
  // Builds the VM directory: a 1 MiB LVM volume file, a three-step qcow2 chain, raw images, and
  // links into the volume from vg/ and from the VM directory. disk.4, the volatile disk, is never
  // created.
  void SetUp() override {
    dir_ = stand_ins_.dir() + "/d";
    vm_dir_ = dir_ + "/datastores/0/12";
    // mkdir -p also creates datastores/0 and every other missing parent of the VM directory.
    run("mkdir -p '" + vm_dir_ + "' '" + dir_ + "/images' '" + dir_ + "/vg'");
    run("truncate -s 1M '" + dir_ + "/lv-data'");
    lv_ = dir_ + "/lv-data";
    // Only VmBlockDisks sets block_device_. There the file is attached as a loop device, and from
    // then on lv_ names the device.
    if (block_device_) {
      loop_ = std::make_unique<qv_test::LoopDevice>(lv_);
      // An empty device name means no loop device could be attached; the rest of SetUp is skipped.
      ASSERT_FALSE(loop_->device().empty());
      lv_ = loop_->device();
    }
    base_ = dir_ + "/images/base";
    // Each layer must exist before the next names it with -b. The result is base <- images/aa <-
    // disk.1, the chain the tests expect back top first.
    qemu_img("create -f qcow2 '" + base_ + "' 1M");
    qemu_img("create -f qcow2 -b '" + base_ + "' -F qcow2 '" + dir_ +
             "/images/aa' 1M");
    qemu_img("create -f qcow2 -b '" + dir_ + "/images/aa' -F qcow2 '" +
             vm_dir_ + "/disk.1' 1M");
    // The ISO stays in images/, while its copy disk.5 sits in the VM directory. The CD-ROM's files
    // therefore differ from its SOURCE.
    qemu_img("create -f raw '" + dir_ + "/images/iso' 1M");
    qemu_img("create -f raw '" + vm_dir_ + "/disk.5' 1M");
    qemu_img("create -f raw '" + dir_ + "/images/shared' 1M");
    // Both LVM names lead to lv_. lv-one-8 reaches it in two hops through the relative link
    // lv-one-8-12-3, and disk.3 points there with a path relative to datastores/0/12.
    link(lv_, dir_ + "/vg/lv-one-6");
    link(lv_, dir_ + "/vg/lv-one-8-12-3");
    link("lv-one-8-12-3", dir_ + "/vg/lv-one-8");
    link(dir_ + "/vg/lv-one-6", vm_dir_ + "/disk.2");
    link("../../../vg/lv-one-8-12-3", vm_dir_ + "/disk.3");
    // disk.6 links the persistent shared image into the VM directory, so its files resolve to
    // images/shared itself.
    link(dir_ + "/images/shared", vm_dir_ + "/disk.6");
  }

  static void qemu_img(const std::string& args) {
    // The tool's normal output is discarded so it does not fill the test log.
    run("/usr/bin/qemu-img " + args + " >/dev/null");
  }
  static void link(const std::string& target, const std::string& path) {
    // ASSERT only leaves this helper, so SetUp goes on after a failed link; the message names the
    // link that could not be made.
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())) << path;
  }

  // The tools' answers for VM 12 on `host`, whose disks are `disks`.
  void answer(const std::string& host, const std::string& disks) {
    // Every @DIR@ in the disks becomes this test's directory, so SOURCE paths point at the files
    // made in SetUp.
    std::string doc = vm_document(disks);
    replace_all(doc, "@DIR@", dir_);
    stand_ins_.answer("onevm.show.x", doc);
    // Host `host` lists VM 12 among its VMS, which makes it the host where the VM resides. With
    // this machine's own name the VM is local; with "kvm-b" it is reached through ssh.
    stand_ins_.answer("onehost.list.x",
                      "<HOST_POOL><HOST><ID>0</ID><NAME>" + host +
                          "</NAME><VMS><ID>12</ID></VMS></HOST></HOST_POOL>");
    // Datastore 0, whose directory holds VM 12, is listed second, and its BASE_PATH has a doubled
    // slash. The expected paths in the tests use vm_dir_ with one slash.
    stand_ins_.answer(
        "onedatastore.list.x",
        "<DATASTORE_POOL>"
        "<DATASTORE><ID>1</ID><TYPE>0</TYPE><BASE_PATH>" +
            dir_ +
            "/datastores/1</BASE_PATH></DATASTORE>"
            "<DATASTORE><ID>0</ID><TYPE>1</TYPE><BASE_PATH>" +
            dir_ + "//datastores/0</BASE_PATH></DATASTORE></DATASTORE_POOL>");
    stand_ins_.answer("ssh.run-locally", "");
    // libvirt names the disks by their place in the VM's directory, the
    // Ceph disk by its RBD name.
    stand_ins_.answer("virsh.domblklist",
                      " Target   Source\n"
                      "----------------------------------------\n"
                      " vda      one/one-7-12-0\n"
                      " vdb      " +
                          vm_dir_ +
                          "/disk.1\n"
                          " vdc      " +
                          vm_dir_ +
                          "/disk.2\n"
                          " vdd      " +
                          vm_dir_ +
                          "/disk.3\n"
                          " vde      " +
                          vm_dir_ +
                          "/disk.4\n"
                          " hda      " +
                          vm_dir_ +
                          "/disk.5\n"
                          " vdf      " +
                          vm_dir_ + "/disk.6\n");
  }

  // Concatenates the seven DISK elements in kDisks order, so results come back in DISK_ID order 0
  // to 6.
  std::string all_disks() const {
    std::string xml;
    for (const auto& d : kDisks) xml += disk(d);
    return xml;
  }

  // Holds the answers each tool gives and records every call made to them; the
  // ThroughTheRunningDomain test counts those calls.
  qv_test::Tools stand_ins_;
  std::string dir_;
  std::string vm_dir_;
  std::string base_;
  // The LVM volume the links lead to: a loop device where the test looks
  // at the block disks, a plain file elsewhere.
  bool block_device_ = false;
  std::string lv_;
  std::unique_ptr<qv_test::LoopDevice> loop_;
};

// block_device_ must be set before the base SetUp runs, because SetUp reads it to decide whether
// to attach the loop device.
class VmBlockDisks : public VmDisks {
 protected:
  void SetUp() override {
    block_device_ = true;
    VmDisks::SetUp();
  }
};

TEST_F(VmBlockDisks, FromTheVmDirectory) {
  // This machine's own name as the host keeps every lookup local.
  answer(qv_utils_common::get_nodename(), all_disks());
  // After SetUp, lv_ names the loop device, which every LVM link resolves to.
  const std::string loop = lv_;
  // The vector starts with one record, which is kept at index 0. Six disks are appended after it:
  // the volatile disk is only logged as temporary.
  std::vector<opennebula_device_info> devices(1);
  // -2 is neither 0 nor 1, so a call that never sets rc shows up as a failure.
  int rc = -2;
  const std::string log = qv_test::logged(
      [&] { rc = one::load_VM_devices("12", devices, false, false, true); });
  ASSERT_EQ(0, rc) << log;
  ASSERT_EQ(7u, devices.size()) << log;  // the caller's record, then six
  const std::string images = dir_ + "/images/";
  // The Ceph disk keeps the template SOURCE one/one-7 but lists the RBD name virsh reports as its
  // file. device_file stays empty when disks are read from the directory.
  expect_same(record(4, 2, "vda", "one/one-7", {"one/one-7-12-0"}, false,
                     TM_MAD_CEPH, 2048, "7", "", "0"),
              devices[1]);
  // The files are the backing chain read from disk.1: the VM's layer, then images/aa, then base.
  expect_same(record(1, 2, "vdb", images + "aa",
                     {vm_dir_ + "/disk.1", images + "aa", base_}, false,
                     TM_MAD_QCOW2, 10, "5", "", "1"),
              devices[2]);
  // Both LVM disks resolve to the loop device, in source as well as in files. They differ only in
  // PERSISTENT, which is set on vdc alone.
  expect_same(
      record(2, 2, "vdc", loop, {loop}, true, TM_MAD_LVM_LVM, 1, "6", "", "2"),
      devices[3]);
  expect_same(
      record(2, 2, "vdd", loop, {loop}, false, TM_MAD_LVM_LVM, 1, "8", "", "3"),
      devices[4]);
  // The CD-ROM has device_kind 3, and its file is the VM directory's copy rather than the image
  // named in SOURCE.
  expect_same(record(1, 3, "hda", images + "iso", {vm_dir_ + "/disk.5"}, false,
                     TM_MAD_SHARED, 20, "9", "", "5"),
              devices[5]);
  expect_same(record(1, 2, "vdf", images + "shared", {images + "shared"}, true,
                     TM_MAD_SHARED, 5, "10", "", "6"),
              devices[6]);
  EXPECT_TRUE(contains(log,
                       "Info: The found disk is temporary (type: fs) - "
                       "it won't be added to the backup\n"))
      << log;
  // Matched literally, including the doubled colon in the message.
  EXPECT_TRUE(contains(log, "Info: The disk is persistent, source: : " + loop))
      << log;
  // The LVM message names the link in the VM directory, not the volume it leads to.
  EXPECT_TRUE(contains(log, "Info: LVM disk found: " + vm_dir_ + "/disk.3\n"))
      << log;
  EXPECT_FALSE(contains(log, "Error")) << log;
}

TEST_F(VmBlockDisks, ThroughTheRunningDomain) {
  const std::string node = qv_utils_common::get_nodename();
  const std::string loop = lv_;
  const std::string images = dir_ + "/images/";
  // On this node everything is read here; on kvm-b the links are read there
  // through ssh one level deep, and virsh reaches libvirt by its URI.
  for (const std::string& host : {node, std::string("kvm-b")}) {
    SCOPED_TRACE(host);
    answer(host, all_disks());
    const bool remote = host == "kvm-b";
    // Empty here, so the first disk lands at index 0.
    std::vector<opennebula_device_info> devices;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::load_VM_devices("12", devices, true, true, true); });
    ASSERT_EQ(0, rc) << log;
    ASSERT_EQ(7u, devices.size()) << log;
    // With all three flags set, device_file takes each target's source from virsh's domblklist.
    // For the Ceph disk that source is its RBD name.
    expect_same(record(4, 2, "vda", "one/one-7", {"one/one-7-12-0"}, false,
                       TM_MAD_CEPH, 2048, "7", "one/one-7-12-0", "0"),
                devices[0]);
    expect_same(record(1, 2, "vdb", images + "aa",
                       {vm_dir_ + "/disk.1", images + "aa", base_}, false,
                       TM_MAD_QCOW2, 10, "5", vm_dir_ + "/disk.1", "1"),
                devices[1]);
    // Remotely, the LVM links are read only one level. disk.2 yields the absolute vg/lv-one-6, and
    // disk.3 yields its relative text unresolved. Locally, both resolve to the loop device; source
    // is the loop device in both cases.
    expect_same(
        record(2, 2, "vdc", loop, {remote ? dir_ + "/vg/lv-one-6" : loop}, true,
               TM_MAD_LVM_LVM, 1, "6", vm_dir_ + "/disk.2", "2"),
        devices[2]);
    expect_same(
        record(2, 2, "vdd", loop, {remote ? "../../../vg/lv-one-8-12-3" : loop},
               false, TM_MAD_LVM_LVM, 1, "8", vm_dir_ + "/disk.3", "3"),
        devices[3]);
    // The volatile disk is listed with what the host shows of it.
    expect_same(record(1, 5, "vde", "", {}, false, TM_MAD_NONE, 1024, "",
                       vm_dir_ + "/disk.4", "4"),
                devices[4]);
    expect_same(record(1, 3, "hda", images + "iso", {vm_dir_ + "/disk.5"},
                       false, TM_MAD_SHARED, 20, "9", vm_dir_ + "/disk.5", "5"),
                devices[5]);
    expect_same(record(1, 2, "vdf", images + "shared", {images + "shared"},
                       true, TM_MAD_SHARED, 5, "10", vm_dir_ + "/disk.6", "6"),
                devices[6]);
    const std::vector<std::string> calls = stand_ins_.calls();
    // Arguments are recorded each in angle brackets. The remote form reaches libvirt on kvm-b
    // through a qemu+ssh URI as root.
    const std::string virsh =
        remote ? "virsh <-q> <-c> <qemu+ssh://root@kvm-b/system> <-q> "
                 "<domblklist> <one-12>"
               : "virsh <domblklist> <one-12>";
    // Exactly seven domblklist calls of the host's form are expected, the same count as the VM's
    // disks.
    EXPECT_EQ(7, std::count(calls.begin(), calls.end(), virsh));
    // Every ssh call to kvm-b carries the batch, timeout and keep-alive options shown. None is
    // made when the VM is on this machine.
    EXPECT_EQ(
        remote ? 12 : 0,
        std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
          return c.rfind(
                     "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
                     "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
                     "<-q> <root@kvm-b> ",
                     0) == 0;
        }));
    // Clears the recorded calls, so kvm-b's counts don't include this node's pass.
    run("rm -f '" + stand_ins_.dir() + "/calls'");
  }
}

// fs_lvm: the data is an LVM volume, in the VM's directory as a link.
// Through the host it is resolved like an lvm_lvm disk instead of being
// reported as found with nothing to read.
TEST_F(VmBlockDisks, FsLvmDisk) {
  const std::string loop = lv_;
  // No IMAGE_ID and no PERSISTENT, so image_id stays empty and persistent is false in both
  // results.
  const std::string fs_lvm = disk({{"DISK_ID", "2"},
                                   {"DISK_TYPE", "BLOCK"},
                                   {"SIZE", "1"},
                                   {"SOURCE", "@DIR@/vg/lv-one-6"},
                                   {"TARGET", "vdc"},
                                   {"TM_MAD", "fs_lvm"},
                                   {"TYPE", "BLOCK"}});
  answer(qv_utils_common::get_nodename(), fs_lvm);
  // The second flag chooses between resolving through the host and reading the template's SOURCE
  // directly.
  for (const bool via_host : {false, true}) {
    SCOPED_TRACE(via_host);
    std::vector<opennebula_device_info> devices;
    int rc = -2;
    const std::string log = qv_test::logged([&] {
      rc = one::load_VM_devices("12", devices, false, via_host, false);
    });
    ASSERT_EQ(0, rc) << log;
    ASSERT_EQ(1u, devices.size());
    const std::string source = dir_ + "/vg/lv-one-6";
    // Through the host, the file is the loop device the VM-directory link disk.2 resolves to, and
    // device_file is that link. From SOURCE, the files are the loop device then the SOURCE link,
    // and device_file is SOURCE.
    expect_same(via_host
                    ? record(2, 2, "vdc", source, {loop}, false, TM_MAD_FS_LVM,
                             1, "", vm_dir_ + "/disk.2", "2")
                    : record(2, 2, "vdc", source, {loop, source}, false,
                             TM_MAD_FS_LVM, 1, "", source, "2"),
                devices[0]);
  }
  // A host whose libvirt shows no source for the disk: an Error, not a disk
  // with nothing to read.
  stand_ins_.answer("virsh.domblklist", " vdc  -\n");
  // After libvirt shows "-" as vdc's source, the call fails with 1 and adds nothing.
  std::vector<opennebula_device_info> devices;
  int rc = -2;
  const std::string log = qv_test::logged(
      [&] { rc = one::load_VM_devices("12", devices, false, true, false); });
  EXPECT_EQ(1, rc);
  EXPECT_TRUE(devices.empty());
  EXPECT_TRUE(contains(log, ": unable to get source path for device: vdc"))
      << log;
}

TEST_F(VmDisks, Failures) {
  const std::string pretty = kLoadPretty;
  const std::string qcow2 = disk(kDisks[1]);
  const std::string ceph = disk(kDisks[0]);
  // kept is how many records remain in the vector after the failure. ceph_ok is passed as the last
  // argument; only the Ceph case clears it.
  struct Case {
    const char* name;
    std::string disks;
    std::size_t kept;
    std::string error;
    bool ceph_ok = true;
  };
  // Where a qcow2 disk comes before the failing one, it is already appended and stays, so kept is
  // 1. A failing first disk leaves the vector empty.
  const Case kCases[] = {
      {"Ceph refused", qcow2 + ceph, 1,
       pretty + ": module doesn't support Ceph RADOS block devices: required "
                "qemu version at least 2.11",
       false},
      {"driver not yet supported", disk({{"DISK_ID", "0"}, {"TM_MAD", "ssh"}}),
       0, pretty + ": qv_module_kovra_vm does not yet support TM_MAD: ssh"},
      {"unknown driver",
       qcow2 + disk({{"DISK_ID", "0"}, {"TM_MAD", "vcenter"}}), 1,
       pretty + ": unsupported TM_MAD value: vcenter"},
      {"no driver", disk({{"DISK_ID", "0"}}), 0,
       pretty + ": unsupported TM_MAD type: -1"},
      {"unknown type", disk({{"TM_MAD", "qcow2"}, {"TYPE", "NBD"}}), 0,
       pretty + ": unsupported type: NBD"},
      {"unknown disk type",
       disk({{"TM_MAD", "qcow2"}, {"DISK_TYPE", "GLUSTER"}}), 0,
       pretty + ": unsupported disk type: GLUSTER"},
      {"SIZE no number", disk({{"TM_MAD", "qcow2"}, {"SIZE", "0x10"}}), 0,
       pretty + ": SIZE is not a decimal number: \"0x10\""},
      {"short Ceph SOURCE",
       disk({{"DISK_ID", "0"}, {"SOURCE", "one"}, {"TM_MAD", "ceph"}}), 0,
       pretty + ": unexpected Ceph image name: one"},
      {"Ceph SOURCE of another shape",
       disk({{"DISK_ID", "0"}, {"SOURCE", "one/vm-7"}, {"TM_MAD", "ceph"}}), 0,
       pretty + ": unexpected Ceph image name: one/vm-7"},
      {"missing disk file",
       disk({{"DISK_ID", "9"}, {"TARGET", "vdz"}, {"TM_MAD", "qcow2"}}), 0,
       "int qv_opennebula_common::fill_backing_image_chain("},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Resets every tool answer for each case. The files from SetUp are shared by all cases.
    answer(qv_utils_common::get_nodename(), c.disks);
    std::vector<opennebula_device_info> devices;
    int rc = -2;
    const std::string log = qv_test::logged([&] {
      rc = one::load_VM_devices("12", devices, false, false, c.ceph_ok);
    });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(c.kept, devices.size());
    // Each error line starts with "Error: " and the function's signature. The missing-file case
    // checks only the signature of the chain reader, since disk.9 does not exist.
    EXPECT_TRUE(contains(log, "Error: " + c.error)) << log;
  }
}

TEST_F(VmDisks, DescriptionAndHostFailures) {
  const std::string pretty = kLoadPretty;
  // One tool's answer is replaced per case, with its exit status, after answer() has set all the
  // others to succeed.
  struct Case {
    const char* name;
    const char* key;
    std::string output;
    int status;
    std::vector<std::string> errors;
  };
  const Case kCases[] = {
      {"VM on no host",
       "onehost.list.x",
       "<HOST_POOL/>",
       0,
       {pretty + ": can't get the hostname where VM resides"}},
      {"onevm fails",
       "onevm.show.x",
       "[onevm] denied",
       255,
       {pretty + ": can't get info for VM: 12",
        "Error: Command was: /usr/bin/onevm show '12' -x",
        "Error: Command output: [onevm] denied"}},
      {"empty document",
       "onevm.show.x",
       "<?xml version=\"1.0\"?>",
       0,
       {pretty + ": document not parsed successfully"}},
      {"wrong root",
       "onevm.show.x",
       "<IMAGE/>",
       0,
       {pretty + ": document of the wrong type, root node != VM: "}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A single qcow2 disk, so each failure comes from the VM description or the host lookup.
    answer(qv_utils_common::get_nodename(), disk(kDisks[1]));
    stand_ins_.answer(c.key, c.output, c.status);
    std::vector<opennebula_device_info> devices;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::load_VM_devices("12", devices, false, false, true); });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(devices.empty());
    // A failing onevm also logs the full command and its output on separate Error lines.
    for (const std::string& line : c.errors) {
      EXPECT_TRUE(contains(log, line)) << log;
    }
  }
}

TEST_F(VmDisks, EveryTemplateInOrder) {
  // A second TEMPLATE with disk 2 is inserted just before </VM>. The 5 is the length of "</VM>".
  std::string doc = vm_document(disk(kDisks[0]));
  doc.replace(doc.find("</VM>"), 5,
              "  <TEMPLATE>\n" + disk(kDisks[2]) + "  </TEMPLATE>\n</VM>");
  replace_all(doc, "@DIR@", dir_);
  // Sets the host, datastore and virsh answers. The next line then replaces the VM document with
  // the two-template one, which already has @DIR@ filled in.
  answer(qv_utils_common::get_nodename(), "");
  stand_ins_.answer("onevm.show.x", doc);
  std::vector<opennebula_device_info> devices;
  int rc = -2;
  const std::string log = qv_test::logged(
      [&] { rc = one::load_VM_devices("12", devices, false, false, true); });
  EXPECT_EQ(0, rc) << log;
  // Disks from both TEMPLATE elements are read, in document order.
  ASSERT_EQ(2u, devices.size());
  EXPECT_EQ("0", devices[0].disk_id);
  EXPECT_EQ("2", devices[1].disk_id);
}

// Of the four disks, the Ceph CD-ROM and the qcow2 disk are left out. The RBD name after the pool
// is taken apart: one/one-7 gives image "7", and rbd-ssd/one-9-12-3 gives everything after "one-".
TEST(OpenNebulaRbdDisks, CephDisksOfAVm) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.show.x",
                   vm_document(disk({{"DISK_ID", "0"},
                                     {"SOURCE", "one/one-7"},
                                     {"TARGET", "vda"},
                                     {"TM_MAD", "ceph"},
                                     {"TYPE", "RBD"}}) +
                               disk({{"DISK_ID", "1"},
                                     {"SOURCE", "one/one-8"},
                                     {"TARGET", "hda"},
                                     {"TM_MAD", "ceph"},
                                     {"TYPE", "RBD_CDROM"}}) +
                               disk({{"DISK_ID", "2"},
                                     {"SOURCE", "/var/x"},
                                     {"TARGET", "vdb"},
                                     {"TM_MAD", "qcow2"}}) +
                               disk({{"DISK_ID", "3"},
                                     {"SOURCE", "rbd-ssd/one-9-12-3"},
                                     {"TARGET", "vdc"},
                                     {"TM_MAD", "ceph"}})));
  std::vector<RBD_disk> disks;
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::get_vm_rbd_disks("12", disks); });
  EXPECT_EQ(0, rc) << log;
  ASSERT_EQ(2u, disks.size());
  EXPECT_EQ("7", disks[0].image);
  EXPECT_EQ("12", disks[0].vm);
  EXPECT_EQ("0", disks[0].disk_id);
  EXPECT_EQ("vda", disks[0].target);
  EXPECT_EQ("9-12-3", disks[1].image);
  EXPECT_EQ("vdc", disks[1].target);
  // Only the VM description is asked for, by one onevm call; no virsh or ssh call is made.
  EXPECT_EQ(std::vector<std::string>{"onevm <show> <12> <-x>"},
            stand_ins.calls());
  EXPECT_TRUE(contains(log, "Info: Run command: '/usr/bin/onevm show 12 -x'"))
      << log;
}

// SOURCE values the platform does not write: an Error and 1, never an
// exception.
TEST(OpenNebulaRbdDisks, SourceOfAnotherShape) {
  // Each source fails with rc 1 and no disk. The log echoes the source exactly, including the
  // empty one.
  for (const char* source : {"", "one", "one/", "one/one-", "one/one-x",
                             "/one-7", "a/b/one-7", "one/img-7"}) {
    SCOPED_TRACE(source);
    qv_test::Tools stand_ins;
    stand_ins.answer(
        "onevm.show.x",
        vm_document(
            disk({{"DISK_ID", "0"}, {"SOURCE", source}, {"TM_MAD", "ceph"}})));
    std::vector<RBD_disk> disks;
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::get_vm_rbd_disks("12", disks); });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(disks.empty());
    EXPECT_TRUE(contains(log, std::string(kRbdPretty) +
                                  ": unexpected Ceph image name: " + source))
        << log;
  }
  // When onevm exits with 255, the error names the command that failed.
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.show.x", "[onevm] not found", 255);
  std::vector<RBD_disk> disks;
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::get_vm_rbd_disks("12", disks); });
  EXPECT_EQ(1, rc);
  EXPECT_TRUE(contains(log, std::string(kRbdPretty) +
                                ": the following command produced an error: "
                                "/usr/bin/onevm show 12 -x"))
      << log;
}

TEST(OpenNebulaRbdDisks, NamesTakenApart) {
  struct Case {
    const char* name;
    const char* image;
    const char* vm;
    const char* disk_id;
    const char* target;
    bool error;
  };
  // Each case name is the RBD name given. "one-5" fills only the image. A suffix after the three
  // numbers is ignored. On any error every field, even the target, stays empty.
  const Case kCases[] = {
      {"one-5-12-0", "5", "12", "0", "vdb", false},
      {"one-5", "5", "", "", "vdb", false},
      {"one-5-12-0-snap", "5", "12", "0", "vdb", false},
      {"one", "", "", "", "", true},
      {"", "", "", "", "", true},
      {"one-", "", "", "", "", true},
      {"one-x-12", "", "", "", "", true},
      {"one-5--0", "", "", "", "", true},
      {"img-5-12-0", "", "", "", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RBD_disk disk;
    const std::string log = qv_test::logged(
        [&] { disk = one::fill_rbd_disk_struct_from_target(c.name, "vdb"); });
    EXPECT_EQ(c.image, disk.image);
    EXPECT_EQ(c.vm, disk.vm);
    EXPECT_EQ(c.disk_id, disk.disk_id);
    EXPECT_EQ(c.target, disk.target);
    EXPECT_EQ(c.error, contains(log, "Error")) << log;
  }
  std::string out;
  // A name with a dot returns 1 and gives the part after the dot. Without a dot it returns 0 and
  // gives the name after the pool's slash.
  EXPECT_EQ(1, one::parse_rbd_disk_name("pool/one-5.snap", out));
  EXPECT_EQ("snap", out);
  EXPECT_EQ(0, one::parse_rbd_disk_name("pool/one-5", out));
  EXPECT_EQ("one-5", out);
}

TEST(OpenNebulaTemporaryDisk, ReadsItsIdSizeAndTarget) {
  struct Case {
    const char* xml;
    int rc;
    const char* disk_id;
    uint64_t size;
    const char* error;
  };
  // SIZE is read in MiB and stored in bytes: 3 gives 3 << 20 = 3145728. A missing DISK_ID still
  // fails after SIZE is stored. A SIZE of -1 leaves the size 0 but keeps the id.
  const Case kCases[] = {
      {"<DISK><DISK_ID>4</DISK_ID><SIZE>3</SIZE><TARGET>vde</TARGET></DISK>", 0,
       "4", 3u << 20, nullptr},
      {"<DISK><SIZE>3</SIZE></DISK>", 1, "", 3u << 20,
       ": got empty disk_id string"},
      {"<NIC><DISK_ID>4</DISK_ID></NIC>", 1, "", 0,
       ": wrong XML node, expected 'DISK' info"},
      {"<DISK><DISK_ID>4</DISK_ID><SIZE>-1</SIZE></DISK>", 1, "4", 0,
       ": SIZE is not a decimal number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.xml);
    // The root element is passed as the node, so the NIC case reaches the check for a DISK node.
    xmlDoc* doc = xmlReadMemory(c.xml, static_cast<int>(std::strlen(c.xml)),
                                nullptr, nullptr, 0);
    ASSERT_NE(nullptr, doc);
    xmlNode* node = xmlDocGetRootElement(doc);
    opennebula_device_info info;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::get_temporary_disk_info(doc, node, info); });
    // The document is freed right after the call; the checks after it read only info and the log.
    xmlFreeDoc(doc);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.disk_id, info.disk_id);
    EXPECT_EQ(c.size, info.size_bytes);
    if (c.error != nullptr) {
      EXPECT_TRUE(contains(log, std::string(kTemporaryPretty) + c.error))
          << log;
    }
  }
}

}  // namespace
