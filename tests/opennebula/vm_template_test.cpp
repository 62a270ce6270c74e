// Tests of the VM template files against the stand-in tools: the file made
// from a running VM's description, its editors and its readers.  Every file
// written is checked with xmllint.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"

namespace one = qv_opennebula_common;

namespace {

using Calls = std::vector<std::string>;
using qv_test::xpath;

// These are the signatures as the log records print them, used as prefixes of expected messages;
// changing a function's parameters changes its text and breaks the matching cases.
const char kCreatePretty[] =
    "int qv_opennebula_common::create_vm_xml(const string&, const string&, "
    "const string&)";
const char kChangeNamePretty[] =
    "int qv_opennebula_common::change_name_in_VM_xml(const string&, const "
    "string&)";
const char kChangeImagePretty[] =
    "int qv_opennebula_common::change_image_in_VM_xml(const string&, const "
    "string&, const string&, const string&, const string&)";
const char kNamePretty[] =
    "int qv_opennebula_common::get_VM_name_from_file(const string&, "
    "std::__cxx11::string&)";
const char kSizePretty[] =
    "int qv_opennebula_common::get_total_vm_disks_size_mb(const string&, "
    "unsigned int&)";
const char kRemoveCdromPretty[] =
    "int qv_opennebula_common::remove_cdrom_from_VM_xml(const string&)";

using qv_test::contains;
using qv_test::exists;

// `ls -A` lists hidden entries too, so a leftover dot-named temporary file would show up; dir must
// not contain a single quote.
std::string listing(const std::string& dir) {
  return qv_test::output_of("ls -A '" + dir + "'");
}

// A saved VM template file as create_vm_xml writes it.
const char kSavedVm[] =
    "<?xml version=\"1.0\"?>\n"
    "<TEMPLATE>\n"
    "  <DISK><IMAGE>debian-12</IMAGE><IMAGE_ID>5</IMAGE_ID><SIZE>10</SIZE>"
    "<TYPE>FILE</TYPE></DISK>\n"
    "  <DISK><IMAGE>install-iso</IMAGE><IMAGE_ID>6</IMAGE_ID><SIZE>20</SIZE>"
    "<TYPE>CDROM</TYPE></DISK>\n"
    "  <DISK><IMAGE_ID>9</IMAGE_ID><SIZE>5</SIZE></DISK>\n"
    "  <DISK><TYPE>RBD_CDROM</TYPE><IMAGE_ID>11</IMAGE_ID></DISK>\n"
    "  <TM_MAD_SYSTEM>ssh</TM_MAD_SYSTEM>\n"
    "  <NAME>db</NAME>\n"
    "</TEMPLATE>\n";

// Two cases are covered. An empty new name keeps the VM's own name, whose "&" must survive, and a
// given name with angle brackets replaces it; both must be written as valid XML.
TEST(OpenNebulaVmTemplateFile, CreateLeavesTheRunningInstanceOut) {
  struct Case {
    const char* name;
    const char* new_name;
    const char* restored;
  };
  const Case kCases[] = {
      {"own name", "", "db & cache"},
      {"new name", "db <restored>", "db <restored>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.show.x", qv_test::fixture("vm_12_running.xml"));
    const std::string dir = stand_ins.dir() + "/saved";
    // A fresh directory per case means the listing shows only what create_vm_xml left behind; the
    // ASSERT stops the case if the directory already exists.
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    const std::string file = dir + "/vm.xml";
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::create_vm_xml("12", file, c.new_name); });
    EXPECT_EQ(0, rc) << log;
    EXPECT_EQ(Calls{"onevm <show> <12> <-x>"}, stand_ins.calls());
    EXPECT_TRUE(contains(log, "Info: Virtual machine ID: 12\n")) << log;
    EXPECT_TRUE(contains(log, std::string("Info: VM will be restored with the "
                                          "name: ") +
                                  c.restored + "\n"))
        << log;
    EXPECT_FALSE(contains(log, "Error")) << log;
    EXPECT_EQ("vm.xml\n", listing(dir));  // no temporary file left behind

    EXPECT_EQ("TEMPLATE", xpath(file, "name(/*)"));
    // The volatile disks go, the two in a row included; the others stay.
    EXPECT_EQ("3", xpath(file, "count(/TEMPLATE/DISK)"));
    EXPECT_EQ("0", xpath(file, "string(/TEMPLATE/DISK[1]/DISK_ID)"));
    EXPECT_EQ("3", xpath(file, "string(/TEMPLATE/DISK[2]/DISK_ID)"));
    EXPECT_EQ("4", xpath(file, "string(/TEMPLATE/DISK[3]/DISK_ID)"));
    EXPECT_EQ("0", xpath(file, "count(//DISK[TYPE=\"fs\"])"));
    EXPECT_EQ("0", xpath(file, "count(//PORT)"));
    EXPECT_EQ("0.0.0.0", xpath(file, "string(/TEMPLATE/GRAPHICS/LISTEN)"));
    EXPECT_EQ("1", xpath(file, "count(/TEMPLATE/OS/BOOT)"));
    EXPECT_EQ("disk0", xpath(file, "string(/TEMPLATE/OS/BOOT)"));
    EXPECT_EQ("x86_64", xpath(file, "string(/TEMPLATE/OS/ARCH)"));
    // Every NIC stays, without any of its addresses.
    EXPECT_EQ("3", xpath(file, "count(/TEMPLATE/NIC)"));
    EXPECT_EQ("0", xpath(file,
                         "count(//NIC/MAC|//NIC/IP|//NIC/IP6_GLOBAL|"
                         "//NIC/IP6_LINK)"));
    EXPECT_EQ("public", xpath(file, "string(/TEMPLATE/NIC[2]/NETWORK)"));
    EXPECT_EQ("2", xpath(file, "string(/TEMPLATE/NIC[3]/NIC_ID)"));
    // The rest of the description is gone; the name is the last child.
    EXPECT_EQ("0",
              xpath(file, "count(//USER_TEMPLATE|//HISTORY_RECORDS|//STATE)"));
    EXPECT_EQ("1", xpath(file, "count(//NAME)"));
    EXPECT_EQ("NAME", xpath(file, "name(/TEMPLATE/*[last()])"));
    EXPECT_EQ(c.restored, xpath(file, "string(/TEMPLATE/NAME)"));
    // The automatic requirements are kept with their text unchanged.
    EXPECT_EQ("!(PUBLIC_CLOUD = YES)",
              xpath(file, "string(/TEMPLATE/AUTOMATIC_REQUIREMENTS)"));

    // The readers see the file as written.
    std::string name;
    // Outputs start non-empty. The ID list must come back holding only the file's IMAGE_IDs, which
    // shows it is replaced rather than appended to, and the total must be overwritten rather than
    // added to.
    std::vector<std::string> ids{"stale"};
    unsigned int total = 7;
    TM_MAD_TYPE tm = TM_MAD_NONE;
    qv_test::logged([&] {
      EXPECT_EQ(0, one::get_VM_name_from_file(file, name));
      EXPECT_EQ(0, one::get_VM_image_ID_list_from_xml(file, ids));
      EXPECT_EQ(0, one::get_total_vm_disks_size_mb(file, total));
      tm = one::get_vm_tm_mad_type(file);
    });
    EXPECT_EQ(c.restored, name);
    EXPECT_EQ((std::vector<std::string>{"5", "6", "9"}), ids);
    EXPECT_EQ(15u, total);  // 10 + 5; the CD-ROM's 20 does not count
    EXPECT_EQ(TM_MAD_SSH, tm);
  }
}

// Each failure must return 1, log the listed records, and leave no file at the target path. A
// failed command adds two further records holding the command and its output.
TEST(OpenNebulaVmTemplateFile, CreateFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    std::vector<std::string> log;
  };
  const std::string pretty = kCreatePretty;
  const Case kCases[] = {
      {"no TEMPLATE",
       "<VM><ID>12</ID><NAME>db</NAME></VM>",
       0,
       {pretty + ": no TEMPLATE in the description of VM: 12"}},
      {"wrong root",
       "<IMAGE><TEMPLATE/></IMAGE>",
       0,
       {pretty + ": document of the wrong type, root node != VM: "}},
      {"not xml",
       "<VM><TEMPLATE>",
       0,
       {pretty + ": document not parsed successfully"}},
      {"failed command",
       "[onevm] not found",
       255,
       {pretty + ": can't get info for VM: 12",
        "Error: Command was: /usr/bin/onevm show '12' -x",
        "Error: Command output: [onevm] not found"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onevm.show.x", c.doc, c.status);
    const std::string file = stand_ins.dir() + "/vm.xml";
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::create_vm_xml("12", file, ""); });
    EXPECT_EQ(1, rc);
    for (const std::string& line : c.log) {
      EXPECT_TRUE(contains(log, line)) << log;
    }
    EXPECT_FALSE(exists(file));
  }
}

// The editors work on the template in kSavedVm: rename, then two image changes, where the image
// name and the IMAGE_ID are matched and replaced independently on each disk.
TEST(OpenNebulaVmTemplateFile, EditorsChangeWhatTheyName) {
  qv_test::Tools stand_ins;
  const std::string file = stand_ins.dir() + "/vm.xml";
  qv_test::write_file(file, kSavedVm);
  const std::string log = qv_test::logged([&] {
    EXPECT_EQ(0, one::change_name_in_VM_xml(file, "a & <b>"));
    // Only the IMAGE_ID matches: that one changes, and the file is saved.
    EXPECT_EQ(0, one::change_image_in_VM_xml(file, "none", "x", "9", "90"));
    EXPECT_EQ(0, one::change_image_in_VM_xml(file, "debian-12", "debian-12-r",
                                             "5", "50"));
  });
  EXPECT_FALSE(contains(log, "Error")) << log;
  // Reading the name back as "a & <b>" shows the value was escaped on write and the file still
  // parses.
  EXPECT_EQ("a & <b>", xpath(file, "string(/TEMPLATE/NAME)"));
  EXPECT_EQ("debian-12-r", xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE)"));
  EXPECT_EQ("50", xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE_ID)"));
  EXPECT_EQ("install-iso", xpath(file, "string(/TEMPLATE/DISK[2]/IMAGE)"));
  EXPECT_EQ("6", xpath(file, "string(/TEMPLATE/DISK[2]/IMAGE_ID)"));
  EXPECT_EQ("90", xpath(file, "string(/TEMPLATE/DISK[3]/IMAGE_ID)"));
  // Disk 3 had no IMAGE, and a match on its ID alone does not add one.
  EXPECT_EQ("0", xpath(file, "count(/TEMPLATE/DISK[3]/IMAGE)"));

  // Both kinds of CD-ROM go, and the disk between them is still looked at.
  qv_test::logged([&] { EXPECT_EQ(0, one::remove_cdrom_from_VM_xml(file)); });
  // Disk 2 (CDROM) and disk 4 (RBD_CDROM) are gone; disks 1 and 3, which now carry image IDs 50
  // and 90, remain in order.
  EXPECT_EQ("2", xpath(file, "count(/TEMPLATE/DISK)"));
  EXPECT_EQ("50", xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE_ID)"));
  EXPECT_EQ("90", xpath(file, "string(/TEMPLATE/DISK[2]/IMAGE_ID)"));
  // Nothing left to remove is no failure.
  qv_test::logged([&] { EXPECT_EQ(0, one::remove_cdrom_from_VM_xml(file)); });
  EXPECT_FALSE(contains(listing(stand_ins.dir()), "vm.xml."));  // no temp file
}

// Each case writes one bad file and makes one call, which must return 1, log the exact text, and
// leave both the file and the name output as they were.
TEST(OpenNebulaVmTemplateFile, ReadersAndEditorsRefuseBadFiles) {
  qv_test::Tools stand_ins;
  const std::string file = stand_ins.dir() + "/vm.xml";
  const std::string size_pretty = kSizePretty;
  struct Case {
    const char* name;
    std::string text;
    const char* call;
    std::string error;
  };
  // The image editor's parse record starts with a capital "Document", unlike the others. The size
  // reader's wrong-root record is followed by an escape byte, not the path. A NAME inside CONTEXT
  // is not the template's name. A total of 4294967295 + 1 would not fit in unsigned int, so it is
  // refused rather than wrapped to 0.
  const Case kCases[] = {
      {"not xml", "<TEMPLATE>", "name",
       std::string(kNamePretty) +
           ": document not parsed successfully: " + file},
      {"not xml, capital D", "<TEMPLATE>", "image",
       std::string(kChangeImagePretty) +
           ": Document not parsed successfully: " + file},
      {"wrong root", "<VM><NAME>n</NAME></VM>", "rename",
       std::string(kChangeNamePretty) +
           ": document of the wrong type, root node != TEMPLATE: " + file},
      {"wrong root, no path", "<VM/>", "size",
       size_pretty +
           ": document of the wrong type, root node != TEMPLATE \033"},
      {"not xml, with path", "<TEMPLATE>", "size",
       size_pretty + ": document not parsed successfully: " + file},
      {"no NAME", "<TEMPLATE><CONTEXT><NAME>c</NAME></CONTEXT></TEMPLATE>",
       "rename",
       std::string(kChangeNamePretty) + ": can't change VM name in XML file " +
           file},
      {"no NAME to read", "<TEMPLATE/>", "name",
       std::string(kNamePretty) + ": can't get VM name from file: " + file},
      {"nothing to change", kSavedVm, "image",
       std::string(kChangeImagePretty) +
           ": can't find records to change: " + file},
      {"SIZE no number", "<TEMPLATE><DISK><SIZE>ten</SIZE></DISK></TEMPLATE>",
       "size", size_pretty + ": SIZE is not a decimal number: \"ten\""},
      {"total beyond unsigned int",
       "<TEMPLATE><DISK><SIZE>4294967295</SIZE></DISK>"
       "<DISK><SIZE>1</SIZE></DISK></TEMPLATE>",
       "size", size_pretty + ": the disks' total size is too large: " + file},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::write_file(file, c.text);
    const std::string call = c.call;
    int rc = -2;
    std::string name = "old";
    unsigned int total = 3;
    const std::string log = qv_test::logged([&] {
      if (call == "name") rc = one::get_VM_name_from_file(file, name);
      if (call == "rename") rc = one::change_name_in_VM_xml(file, "new");
      if (call == "image") {
        rc = one::change_image_in_VM_xml(file, "none", "x", "none", "y");
      }
      if (call == "size") rc = one::get_total_vm_disks_size_mb(file, total);
    });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(contains(log, c.error)) << log;
    // Even the editors must leave a refused file byte for byte as written.
    EXPECT_EQ(c.text, qv_test::read_file(file));  // the file is untouched
    EXPECT_EQ("old", name);
  }
}

// get_vm_tm_mad_type gives TM_MAD_NONE for no usable TM_MAD_SYSTEM or a wrong root, with no error
// code. An empty first element yields NONE even though "ssh" follows.
TEST(OpenNebulaVmTemplateFile, SystemDriver) {
  qv_test::Tools stand_ins;
  const std::string file = stand_ins.dir() + "/vm.xml";
  struct Case {
    const char* text;
    TM_MAD_TYPE tm;
  };
  const Case kCases[] = {
      {"<TEMPLATE><TM_MAD_SYSTEM>ssh</TM_MAD_SYSTEM></TEMPLATE>", TM_MAD_SSH},
      // The first one that names a driver of the table counts.
      {"<TEMPLATE><TM_MAD_SYSTEM>vcenter</TM_MAD_SYSTEM>"
       "<TM_MAD_SYSTEM>qcow2</TM_MAD_SYSTEM></TEMPLATE>",
       TM_MAD_QCOW2},
      {"<TEMPLATE><TM_MAD_SYSTEM>vcenter</TM_MAD_SYSTEM></TEMPLATE>",
       TM_MAD_NONE},
      {"<TEMPLATE><TM_MAD_SYSTEM/><TM_MAD_SYSTEM>ssh</TM_MAD_SYSTEM></"
       "TEMPLATE>",
       TM_MAD_NONE},
      {"<TEMPLATE/>", TM_MAD_NONE},
      {"<VM/>", TM_MAD_NONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    qv_test::write_file(file, c.text);
    // TM_MAD_LVM_THIN appears in no case, so each call must overwrite it.
    TM_MAD_TYPE tm = TM_MAD_LVM_THIN;
    qv_test::logged([&] { tm = one::get_vm_tm_mad_type(file); });
    EXPECT_EQ(c.tm, tm);
  }
}

TEST(OpenNebulaVmTemplateFile, ImagesOfTheDisks) {
  qv_test::Tools stand_ins;
  const std::string file = stand_ins.dir() + "/vm.xml";
  qv_test::write_file(file, kSavedVm);
  stand_ins.answer("onedatastore.show.x", qv_test::fixture("datastore_1.xml"));
  for (const char* id : {"5", "6", "9"}) {
    const std::string data = stand_ins.dir() + "/image-" + id;
    qv_test::write_file(data, std::string("content of ") + id);
    stand_ins.answer(std::string("oneimage.show.") + id + ".x",
                     std::string("<IMAGE><ID>") + id + "</ID><NAME>image " +
                         id +
                         "</NAME><DISK_TYPE>0</DISK_TYPE><SIZE>3</SIZE>"
                         "<DATASTORE_ID>1</DATASTORE_ID><SOURCE>" +
                         data + "</SOURCE></IMAGE>");
  }
  // Image 11 of the last disk is unknown: the images before it stay, the
  // caller's old entries do not.
  std::vector<oneimage> images(1);
  int rc = -2;
  std::string log = qv_test::logged(
      [&] { rc = one::get_VM_image_list_from_xml(file, images); });
  EXPECT_EQ(1, rc);
  ASSERT_EQ(3u, images.size());
  EXPECT_EQ("5", images[0].id);
  EXPECT_EQ("image 6", images[1].name);
  // size_bytes is SIZE in megabytes shifted left by 20: 3 << 20 = 3145728.
  EXPECT_EQ(uint64_t{3} << 20, images[2].size_bytes);
  // The signature is the MD5 of the bytes at the image's SOURCE path.
  EXPECT_EQ(qv_test::md5sum(stand_ins.dir() + "/image-9"), images[2].signature);
  EXPECT_TRUE(contains(log, "oneimage show '11' -x")) << log;

  // Renumbering disk 4's image from 11 to 5 makes every disk resolvable, so the list comes back
  // with four entries and image 5 appears twice, once per disk that uses it.
  qv_test::logged([&] {
    EXPECT_EQ(0, one::change_image_in_VM_xml(file, "", "", "11", "5"));
    EXPECT_EQ(0, one::get_VM_image_list_from_xml(file, images));
  });
  ASSERT_EQ(4u, images.size());
  EXPECT_EQ("5", images[3].id);
}

// Saves that meet a full file system leave the old file byte for byte and
// no temporary file.
TEST(OpenNebulaVmTemplateFile, FullFileSystemLeavesTheOriginal) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onevm.show.x", qv_test::fixture("vm_12_running.xml"));
  // A small tmpfs lets each case run out of space on demand.
  qv_test::SmallTmpfs small(stand_ins.dir() + "/small");
  const std::string file = small.dir() + "/vm.xml";
  // An 8192-byte name or image is too large to fit once the file system is filled.
  const std::string big(8192, 'n');
  struct Case {
    const char* name;
    std::string pretty;
  };
  const Case kCases[] = {
      {"create", kCreatePretty},
      {"rename", kChangeNamePretty},
      {"image", kChangeImagePretty},
      {"cdrom", kRemoveCdromPretty},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink((small.dir() + "/filler").c_str());
    qv_test::write_file(file, kSavedVm);
    small.fill();
    const std::string which = c.name;
    int rc = -2;
    const std::string log = qv_test::logged([&] {
      if (which == "create") rc = one::create_vm_xml("12", file, big);
      if (which == "rename") rc = one::change_name_in_VM_xml(file, big);
      if (which == "image") {
        rc = one::change_image_in_VM_xml(file, "debian-12", big, "5", "50");
      }
      // Removing CD-ROMs shrinks the content, yet this save must still fail on the full file
      // system and leave the original intact.
      if (which == "cdrom") rc = one::remove_cdrom_from_VM_xml(file);
    });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(contains(log, c.pretty + ": can't save: " + file)) << log;
    EXPECT_EQ(kSavedVm, qv_test::read_file(file));
    // Only the filler and the untouched file may remain, with no temporary file.
    EXPECT_EQ("filler\nvm.xml\n", listing(small.dir()));
  }
}

}  // namespace
