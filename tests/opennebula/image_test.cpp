// Tests of the image queries and edits against the stand-in tools, with real
// image files and loop devices whose signatures are checked against md5sum,
// and saved image documents checked with xmllint.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"

namespace one = qv_opennebula_common;

namespace {

using Calls = std::vector<std::string>;
using qv_test::contains;

// The full signatures with which the helpers begin their log messages. Expected log lines are
// built from them, so each must match the helper's declaration text exactly, and changing a
// helper's parameters changes what these tests look for.
const char kAttributesPretty[] =
    "int qv_opennebula_common::get_image_attributes(const string&, oneimage&, "
    "bool)";
const char kExistPretty[] =
    "bool qv_opennebula_common::does_image_exist(const oneimage&, bool)";
const char kConvertPretty[] =
    "int qv_opennebula_common::convert_image_xml(const string&)";

// The image document of the fixture with its data at `source`.
std::string image_doc(const std::string& source,
                      const std::string& fixture = "image_5.xml") {
  // The fixture holds the marker "@SOURCE@", whose length is the 8 below. Only its first
  // occurrence is replaced. If the fixture has no marker, find gives npos and std::string::replace
  // throws std::out_of_range.
  std::string doc = qv_test::fixture(fixture);
  doc.replace(doc.find("@SOURCE@"), 8, source);
  return doc;
}

// A datastore document of type `type` and driver `tm`.
std::string datastore_doc(const std::string& type, const std::string& tm) {
  // TM_MAD sits in CDATA so any driver text goes in literally. The nested TEMPLATE carries its own
  // TYPE. The "no datastore type" case still expects failure with only that nested TYPE present,
  // so the direct TYPE child is the one that counts.
  return "<DATASTORE>\n  <ID>1</ID>\n  <TM_MAD><![CDATA[" + tm +
         "]]></TM_MAD>\n  <TYPE>" + type +
         "</TYPE>\n  "
         "<TEMPLATE><TYPE>IMAGE_DS</TYPE></TEMPLATE>\n</DATASTORE>\n";
}

// `text` without the first line that opens the element `element`.
std::string without(std::string text, const std::string& element) {
  // The match needs the two-space indent, so it hits the first-level line and not a nested one. In
  // datastore_doc, "  <TYPE>0</TYPE>\n" goes while "<TEMPLATE><TYPE>IMAGE_DS" stays. If the
  // element is absent, at is npos and erase throws.
  const std::size_t at = text.find("  <" + element + ">");
  // The erased span runs through the newline, so no empty line is left behind.
  text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

// Each test gets a fresh stand_ins_. Its dir() holds the image files, answer() sets what a tool
// prints and the exit status it gives for a key, and calls() returns the argument lists the tools
// received, each argument in angle brackets.
class ImageFiles : public ::testing::Test {
 protected:
  // An image file made by qemu-img (qcow2, or raw for a name ending in
  // ".raw"), with its name written into its data so no two are alike.
  std::string make_image(const std::string& name) {
    // The raw check needs more than four characters, so "lv.raw" (6) is raw while a bare ".raw" is
    // not.
    const std::string path = stand_ins_.dir() + "/" + name;
    const bool raw = name.size() > 4 && name.substr(name.size() - 4) == ".raw";
    qv_test::output_of(std::string("qemu-img create -q -f ") +
                       (raw ? "raw" : "qcow2") + " '" + path + "' 1M");
    std::fstream data(path, std::ios::in | std::ios::out | std::ios::binary);
    // For raw images the name goes at offset 4096, inside the zeroed 1 MiB, so the size stays 1
    // MiB. For qcow2 it is appended at the end, which grows the file. The stream closes on return,
    // so the bytes are on disk before the path is used.
    data.seekp(raw ? 4096 : 0, raw ? std::ios::beg : std::ios::end);
    data << name;
    return path;
  }

  qv_test::Tools stand_ins_;
};

// The signature of a file image is its content's MD5: the image is found
// again while it is unchanged and no longer once one byte differs.
TEST_F(ImageFiles, AttributesThenExistenceUntilOneByteChanges) {
  // The signatures expected below come from qv_test::md5sum of the same path, so they agree only
  // while the file is untouched.
  const std::string path = make_image("web.qcow2");
  stand_ins_.answer("oneimage.show.x", image_doc(path));
  stand_ins_.answer("onedatastore.show.x", datastore_doc("0", "qcow2"));
  oneimage image;
  image.new_name = "kept";
  int rc = -2;
  std::string log = qv_test::logged(
      [&] { rc = one::get_image_attributes("5", image, false); });
  ASSERT_EQ(0, rc) << log;
  EXPECT_EQ("5", image.id);
  EXPECT_EQ("web disk & data", image.name);
  // get_image_attributes leaves new_name as the caller set it. find_image_by_unique_signature,
  // below, resets it to empty.
  EXPECT_EQ("kept", image.new_name);
  EXPECT_EQ("1", image.datastore_id);
  EXPECT_EQ("vd", image.dev_prefix);
  EXPECT_EQ("qcow2", image.driver);
  EXPECT_EQ(0, image.type);
  EXPECT_EQ(0, image.disk_type);
  EXPECT_EQ("1", image.persistent);
  // The fixture's SIZE is 2048, read as MiB: 2048 × 1048576 = 2147483648 bytes.
  EXPECT_EQ(2147483648u, image.size_bytes);
  EXPECT_EQ(path, image.source);
  EXPECT_EQ(qv_test::md5sum(path), image.signature);
  // 32 hex digits of an MD5.
  EXPECT_EQ(32u, image.signature.size());
  // One read of the image, then one of the datastore named by its DATASTORE_ID, which is 1 here.
  EXPECT_EQ((Calls{"oneimage <show> <5> <-x>", "onedatastore <show> <1> <-x>"}),
            stand_ins_.calls());

  bool exists = false;
  // The signature is computed afresh from the source here, not taken from image.signature alone.
  log = qv_test::logged([&] { exists = one::does_image_exist(image, false); });
  EXPECT_TRUE(exists) << log;
  EXPECT_TRUE(contains(log, std::string("Info: ") + kExistPretty +
                                ": determining unique signature for image "
                                "source: " +
                                path))
      << log;

  {
    // Byte 100 lies in the qcow2 header area. The enclosing block closes the stream, so the change
    // is written before the next check reads the file.
    std::fstream data(path, std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(100);
    data.put('\x7f');
  }
  log = qv_test::logged([&] { exists = one::does_image_exist(image, false); });
  EXPECT_FALSE(exists);
  EXPECT_TRUE(contains(log, std::string(kExistPretty) +
                                ": unique signature is wrong, Image ID: 5"))
      << log;
  // Each does_image_exist call adds its own image and datastore read, giving three pairs after the
  // two checks.
  EXPECT_EQ((Calls{"oneimage <show> <5> <-x>", "onedatastore <show> <1> <-x>",
                   "oneimage <show> <5> <-x>", "onedatastore <show> <1> <-x>",
                   "oneimage <show> <5> <-x>", "onedatastore <show> <1> <-x>"}),
            stand_ins_.calls());
}

// A block image's signature is the MD5 of the device: a real loop device
// over an image file, read by md5sum.
TEST_F(ImageFiles, BlockImageOnALoopDevice) {
  const std::string file = make_image("lv.raw");
  qv_test::LoopDevice loop(file);
  ASSERT_FALSE(loop.device().empty());
  // Removing DISK_TYPE makes the lvm_lvm datastore decide, and it gives DISK_TYPE_BLOCK.
  std::string doc = without(image_doc(loop.device()), "DISK_TYPE");
  stand_ins_.answer("oneimage.show.x", doc);
  stand_ins_.answer("onedatastore.show.x", datastore_doc("0", "lvm_lvm"));
  oneimage image;
  int rc = -2;
  const std::string log = qv_test::logged(
      [&] { rc = one::get_image_attributes("5", image, true); });
  ASSERT_EQ(0, rc) << log;
  EXPECT_EQ(DISK_TYPE_BLOCK, image.disk_type);
  EXPECT_EQ(qv_test::md5sum(loop.device()), image.signature);
  // make_image wrote the raw name inside the 1 MiB, and the loop device shows the same bytes, so
  // the device's MD5 equals the file's.
  EXPECT_EQ(qv_test::md5sum(file), image.signature);
  bool exists = false;
  qv_test::logged([&] { exists = one::does_image_exist(image, true); });
  EXPECT_TRUE(exists);
}

// Without DISK_TYPE the datastore decides: a file datastore holds files, an
// image datastore's driver gives the kind; others are refused.
TEST_F(ImageFiles, DiskTypeFromTheDatastore) {
  const std::string path = make_image("any.qcow2");
  // For lvm_lvm and ceph the expected signatures are not MD5s. They are the values these lvs and
  // rbd info answers carry for the given sources.
  stand_ins_.answer("lvs", qv_test::fixture("lvs_verbose.txt"));
  stand_ins_.answer("rbd.info", qv_test::fixture("rbd_info.xml"));
  struct Case {
    const char* name;
    std::string source;
    std::string type;
    std::string tm;
    int rc;
    int disk_type;
    std::string signature;
    std::string error;
  };
  const std::string pretty = kAttributesPretty;
  // Every failing case expects disk_type 255 and an empty signature on the oneimage.
  const Case kCases[] = {
      {"file datastore", path, "2", "ssh", 0, DISK_TYPE_FILE,
       qv_test::md5sum(path), ""},
      {"qcow2", path, "0", "qcow2", 0, DISK_TYPE_FILE, qv_test::md5sum(path),
       ""},
      {"shared", path, "0", "shared", 0, DISK_TYPE_FILE, qv_test::md5sum(path),
       ""},
      {"lvm_lvm", "/dev/vg-one/lv-one-5", "0", "lvm_lvm", 0, DISK_TYPE_BLOCK,
       "Ab1Cd2-Ef3G-h4IJ-k5LM-n6OP-q7RS-t8UVwx", ""},
      {"ceph", "one/one-5", "0", "ceph", 0, DISK_TYPE_RBD, "1f2e3d4c5b6a", ""},
      {"ssh", path, "0", "ssh", 1, 255, "",
       pretty + ": unsupported TM_MAD type: ssh"},
      {"system datastore", path, "1", "ssh", 1, 255, "",
       pretty + ": unsupported datastore type: \"1\""},
      {"no datastore type", path, "", "qcow2", 1, 255, "",
       pretty + ": unable to determine type of datastore with ID: \"1\""},
      {"unknown driver", path, "0", "vcenter", 1, 255, "",
       pretty + ": wrong datastore TM_MAD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    stand_ins_.answer("oneimage.show.x",
                      without(image_doc(c.source), "DISK_TYPE"));
    std::string ds = datastore_doc(c.type, c.tm);
    // With an empty type, the direct TYPE line is removed altogether rather than left empty.
    if (c.type.empty()) ds = without(ds, "TYPE");
    stand_ins_.answer("onedatastore.show.x", ds);
    ::unlink((stand_ins_.dir() + "/calls").c_str());
    oneimage image;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::get_image_attributes("5", image, false); });
    EXPECT_EQ(c.rc, rc) << log;
    EXPECT_EQ(c.disk_type, image.disk_type);
    EXPECT_EQ(c.signature, image.signature);
    const Calls calls = stand_ins_.calls();
    // Block and rbd cases make further calls, to lvs or rbd info, so only the first two are
    // compared. The ASSERT guards the indexing.
    ASSERT_LE(2u, calls.size());
    EXPECT_EQ("oneimage <show> <5> <-x>", calls[0]);
    EXPECT_EQ("onedatastore <show> <1> <-x>", calls[1]);
    if (c.error.empty()) {
      EXPECT_FALSE(contains(log, "Error")) << log;
    } else {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }
}

// Numbers are decimal; one that is not a number fails the image instead of
// throwing at the caller.
TEST_F(ImageFiles, NumbersInTheDocument) {
  const std::string path = make_image("n.qcow2");
  stand_ins_.answer("onedatastore.show.x", datastore_doc("0", "qcow2"));
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    int rc;
    uint64_t size;
    std::string error;
  };
  const std::string pretty = kAttributesPretty;
  // "010" read as decimal gives 10 × 1048576 = 10485760, where octal would give 8 MiB.
  // 17592186044416 is 2^44, and 2^44 × 2^20 = 2^64 does not fit in 64 bits. Every failure keeps
  // the 7 set before the call.
  const Case kCases[] = {
      {"leading zero", "2048", "010", 0, 10485760u, ""},
      {"zero", "2048", "0", 0, 0u, ""},
      {"words", "2048", "big", 1, 7u,
       pretty + ": SIZE is not a decimal number: \"big\""},
      {"hexadecimal", "2048", "0x10", 1, 7u,
       pretty + ": SIZE is not a decimal number: \"0x10\""},
      {"too large", "2048", "17592186044416", 1, 7u,
       pretty + ": SIZE is out of range: \"17592186044416\""},
      {"disk type", "<DISK_TYPE>0", "<DISK_TYPE>FILE", 1, 7u,
       pretty + ": DISK_TYPE is not a decimal number: \"FILE\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string doc = image_doc(path);
    // Only the first occurrence changes. Here that is the SIZE value 2048 and the DISK_TYPE
    // element's value.
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    stand_ins_.answer("oneimage.show.x", doc);
    oneimage image;
    image.size_bytes = 7;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::get_image_attributes("5", image, false); });
    EXPECT_EQ(c.rc, rc) << log;
    EXPECT_EQ(c.size, image.size_bytes);
    if (!c.error.empty()) {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }
}

// A search over the pool: images are read in pool order until one has the
// signature; an image that cannot be read ends the search.
TEST_F(ImageFiles, FindBySignatureOverThePool) {
  const std::string a = make_image("a.qcow2");
  const std::string b = make_image("b.qcow2");
  const std::string c = make_image("c.qcow2");
  // The pool order 3, 4, 5 sets the order of the search. Image 3's VMS entry does not keep it out
  // of the search, since its show call is recorded below.
  stand_ins_.answer(
      "oneimage.list.x",
      "<IMAGE_POOL>\n  <IMAGE><ID>3</ID><VMS><ID>70</ID></VMS></IMAGE>\n"
      "  <IMAGE><ID>4</ID></IMAGE>\n  <IMAGE><ID>5</ID></IMAGE>\n"
      "</IMAGE_POOL>\n");
  stand_ins_.answer("oneimage.show.3.x", image_doc(a));
  stand_ins_.answer("oneimage.show.4.x", image_doc(b));
  stand_ins_.answer("oneimage.show.5.x", image_doc(c));
  stand_ins_.answer("onedatastore.show.x", datastore_doc("0", "qcow2"));
  oneimage found;
  found.new_name = "replaced";
  int rc = -2;
  std::string log = qv_test::logged([&] {
    rc = one::find_image_by_unique_signature(qv_test::md5sum(b), found);
  });
  EXPECT_EQ(0, rc) << log;
  EXPECT_EQ(b, found.source);
  // The found image is overwritten whole, so the caller's new_name does not survive.
  EXPECT_EQ("", found.new_name);
  EXPECT_TRUE(contains(log, "Info:  skip")) << log;
  EXPECT_TRUE(contains(log, "Info:  correct image was found")) << log;
  // Image 3 is read and skipped, image 4 matches, and image 5 is never read.
  EXPECT_EQ((Calls{"oneimage <list> <-x>", "oneimage <show> <3> <-x>",
                   "onedatastore <show> <1> <-x>", "oneimage <show> <4> <-x>",
                   "onedatastore <show> <1> <-x>"}),
            stand_ins_.calls());

  // Image 4 cannot be read: the search stops there although 5 would match.
  stand_ins_.answer("oneimage.show.4.x", "gone", 255);
  oneimage other;
  log = qv_test::logged([&] {
    rc = one::find_image_by_unique_signature(qv_test::md5sum(c), other);
  });
  EXPECT_EQ(1, rc);
  EXPECT_TRUE(contains(log,
                       "int qv_opennebula_common::find_image_by_unique_"
                       "signature(const string&, oneimage&): can't get "
                       "attributes for image: 4"))
      << log;
  EXPECT_EQ("", other.source);

  // An empty pool gives rc 1 without an Error line: finding nothing is not logged as an error.
  stand_ins_.answer("oneimage.list.x", "<IMAGE_POOL/>");
  log = qv_test::logged(
      [&] { rc = one::find_image_by_unique_signature("x", other); });
  EXPECT_EQ(1, rc);
  EXPECT_FALSE(contains(log, "Error")) << log;
}

TEST(OpenNebulaImage, ExistenceByCases) {
  struct Case {
    const char* name;
    oneimage image;
    std::string doc;
    int status;
    bool exists;
    std::string error;
  };
  oneimage rbd;
  rbd.id = "5";
  rbd.datastore_id = "1";
  oneimage cdrom = rbd;
  cdrom.signature = "x";
  const std::string pretty = kExistPretty;
  // The rbd image is expected to exist although it carries no signature. DISK_TYPE 1 is reported
  // as CDROM and refused. A SOURCE only under TEMPLATE does not count. An unclosed document fails
  // to parse. Status 255 logs the command with the ID shell-quoted.
  const Case kCases[] = {
      {"rbd without signature", rbd,
       "<IMAGE><SOURCE>one/one-5</SOURCE><DISK_TYPE>3</DISK_TYPE></IMAGE>", 0,
       true, ""},
      {"cdrom", cdrom,
       "<IMAGE><SOURCE>/iso</SOURCE><DISK_TYPE>1</DISK_TYPE></IMAGE>", 0, false,
       pretty + ": unsupported disk type: CDROM"},
      {"no source", cdrom,
       "<IMAGE><TEMPLATE><SOURCE>/x</SOURCE></TEMPLATE></IMAGE>", 0, false,
       pretty + ": can't get source of image ID: 5"},
      {"not xml", cdrom, "<IMAGE>", 0, false,
       pretty + ": failed to parse xml doc"},
      {"gone", cdrom, "no such image", 255, false,
       pretty + ": command /usr/bin/oneimage show '5' -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("oneimage.show.x", c.doc, c.status);
    stand_ins.answer("oneimage.show", "IMAGE 5 INFORMATION");
    stand_ins.answer("onedatastore.show.x", datastore_doc("0", "ceph"));
    // Starting from the opposite of the expected value shows that the call really assigned the
    // result.
    bool exists = !c.exists;
    const std::string log =
        qv_test::logged([&] { exists = one::does_image_exist(c.image, true); });
    EXPECT_EQ(c.exists, exists) << log;
    if (c.error.empty()) {
      EXPECT_FALSE(contains(log, "Error")) << log;
    } else {
      EXPECT_TRUE(contains(log, c.error)) << log;
    }
  }
}

TEST(OpenNebulaImage, SimpleQueries) {
  qv_test::Tools stand_ins;
  stand_ins.answer("oneimage.show.5.x",
                   image_doc("/var/lib/one/datastores/1/aa"));
  stand_ins.answer("oneimage.show.6.x",
                   "<IMAGE>\n  <TEMPLATE><NAME>x</NAME></TEMPLATE>\n</IMAGE>");
  // NAME in CDATA, a nested TEMPLATE/NAME and a MARKETPLACE sibling check that only the direct
  // NAME of each IMAGE entry is used.
  stand_ins.answer(
      "oneimage.list.x",
      "<IMAGE_POOL>\n  <IMAGE>\n    <ID>5</ID>\n    <NAME><![CDATA[web "
      "disk]]></NAME>\n"
      "    <TEMPLATE><NAME>inner</NAME></TEMPLATE>\n    <VMS><ID>7</ID></VMS>\n"
      "  </IMAGE>\n  <IMAGE><ID>6</ID><NAME>data</NAME></IMAGE>\n"
      "  <MARKETPLACE/>\n</IMAGE_POOL>\n");
  std::string name = "old";
  std::string id = "old";
  std::string source = "old";
  int state = -1;
  std::vector<std::string> ids = {"1"};
  std::vector<std::string> names = {"first"};
  const std::string log = qv_test::logged([&] {
    EXPECT_EQ(0, one::get_image_name("5", name));
    EXPECT_EQ(0, one::get_image_id("5", id));
    EXPECT_EQ(0, one::get_image_state("5", state));
    EXPECT_EQ(0, one::get_image_source("5", source));
    EXPECT_EQ(0, one::get_image_list(ids));
    EXPECT_EQ(0, one::get_available_image_names(names));
    EXPECT_TRUE(one::does_image_name_exist("data"));
    EXPECT_FALSE(one::does_image_name_exist("inner"));
    // Names match whole and only the top-level NAME: "inner" is nested and "web" is a prefix of
    // "web disk".
    EXPECT_FALSE(one::does_image_name_exist("web"));
  });
  EXPECT_EQ("web disk & data", name);
  EXPECT_EQ("5", id);
  EXPECT_EQ(2, state);
  EXPECT_EQ("/var/lib/one/datastores/1/aa", source);
  EXPECT_EQ((std::vector<std::string>{"1", "5", "6"}), ids);
  EXPECT_EQ((std::vector<std::string>{"first", "web disk", "data"}), names);
  EXPECT_FALSE(contains(log, "Error")) << log;
  // Each single-image getter reads the image once. The two list functions and the three name
  // checks each list the pool, giving five list calls.
  EXPECT_EQ((Calls{"oneimage <show> <5> <-x>", "oneimage <show> <5> <-x>",
                   "oneimage <show> <5> <-x>", "oneimage <show> <5> <-x>",
                   "oneimage <list> <-x>", "oneimage <list> <-x>",
                   "oneimage <list> <-x>", "oneimage <list> <-x>",
                   "oneimage <list> <-x>"}),
            stand_ins.calls());

  // An image without NAME or ID: the name is empty, the ID a failure.
  const std::string log6 = qv_test::logged([&] {
    // Image 6 has NAME only inside TEMPLATE. The name comes back empty with rc 0, while ID, STATE
    // and SOURCE each fail.
    EXPECT_EQ(0, one::get_image_name("6", name));
    EXPECT_EQ(1, one::get_image_id("6", id));
    EXPECT_EQ(1, one::get_image_state("6", state));
    EXPECT_EQ(1, one::get_image_source("6", source));
  });
  EXPECT_EQ("", name);
  EXPECT_TRUE(contains(log6, ": got empty ID for image 6")) << log6;
  EXPECT_TRUE(contains(log6, ": Got empty STATE for image 6")) << log6;
}

// Values that are not plain words reach the tool as one argument.
TEST(OpenNebulaImage, OddValuesStayOneWord) {
  qv_test::Tools stand_ins;
  stand_ins.answer("oneimage.show.x", "<IMAGE><NAME>n</NAME></IMAGE>");
  stand_ins.answer("oneimage.show", "");
  stand_ins.answer("oneimage.delete", "denied", 255);
  // The value holds a blank, a single quote, a semicolon and a command substitution. Each call
  // below must still show it inside one pair of angle brackets.
  const std::string odd = "a b'; touch /tmp/qv-pwned; '$(id)";
  std::string name;
  const std::string log = qv_test::logged([&] {
    EXPECT_EQ(0, one::get_image_name(odd, name));
    EXPECT_TRUE(one::does_image_exist_by_id(odd));
    one::delete_image(odd);
  });
  EXPECT_EQ((Calls{"oneimage <show> <" + odd + "> <-x>",
                   "oneimage <show> <" + odd + ">",
                   "oneimage <delete> <" + odd + ">"}),
            stand_ins.calls());
  EXPECT_TRUE(contains(log,
                       "Error: void qv_opennebula_common::delete_image("
                       "const string&): unable to delete image: " +
                           odd))
      << log;
  // In the logged command the value's single quote appears as '\'', the usual way of closing,
  // escaping and reopening a single-quoted shell word.
  EXPECT_TRUE(
      contains(log, "Command was: /usr/bin/oneimage delete 'a b'\\''; touch"))
      << log;
  EXPECT_TRUE(contains(log, "Command output: denied")) << log;
}

TEST(OpenNebulaImage, PoolFailures) {
  qv_test::Tools stand_ins;
  stand_ins.answer("oneimage.list.x", "<IMAGE_POOL/>");
  std::vector<std::string> names;
  // An empty pool is a success with a Warning, unlike the search, which returns 1.
  std::string log = qv_test::logged(
      [&] { EXPECT_EQ(0, one::get_available_image_names(names)); });
  EXPECT_TRUE(contains(log,
                       "Warning: int qv_opennebula_common::get_available_"
                       "image_names(std::vector<std::__cxx11::basic_string"
                       "<char> >&): got empty list of image names"))
      << log;
  // Each of the three functions logs its own parse message, and their wording and case differ.
  stand_ins.answer("oneimage.list.x", "not xml");
  std::vector<std::string> ids;
  log = qv_test::logged([&] {
    EXPECT_EQ(1, one::get_image_list(ids));
    EXPECT_EQ(1, one::get_available_image_names(names));
    EXPECT_FALSE(one::does_image_name_exist("x"));
  });
  EXPECT_TRUE(contains(log, ": Document not parsed successfully")) << log;
  EXPECT_TRUE(contains(log, ": can't parse xml data")) << log;
  EXPECT_TRUE(contains(log, ": document not parsed successfully")) << log;
  // A failing exit status is reported as a command error rather than a parse error.
  stand_ins.answer("oneimage.list.x", "denied", 255);
  log = qv_test::logged(
      [&] { EXPECT_EQ(1, one::get_available_image_names(names)); });
  EXPECT_TRUE(
      contains(log, ": command /usr/bin/oneimage list -x produced an error"))
      << log;
}

// Only the VM lists directly under the root go; everything else stays, and
// the file is replaced whole.
TEST(OpenNebulaImageFile, ConvertDropsOnlyTheDirectVmLists) {
  qv_test::Tools stand_ins;
  const std::string file = stand_ins.dir() + "/image.xml";
  qv_test::write_file(file, image_doc("/var/lib/one/datastores/1/aa"));
  ::chmod(file.c_str(), 0640);
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::convert_image_xml(file); });
  ASSERT_EQ(0, rc) << log;
  // Only the direct VMS child of IMAGE is removed. The one inside TEMPLATE stays, as do the other
  // 26 children.
  EXPECT_EQ("0", qv_test::xpath(file, "count(/IMAGE/VMS)"));
  EXPECT_EQ("1", qv_test::xpath(file, "count(/IMAGE/TEMPLATE/VMS)"));
  EXPECT_EQ("26", qv_test::xpath(file, "count(/IMAGE/*)"));
  EXPECT_EQ("web disk & data", qv_test::xpath(file, "string(/IMAGE/NAME)"));
  EXPECT_EQ("2048", qv_test::xpath(file, "normalize-space(/IMAGE/SIZE)"));
  EXPECT_EQ("before upgrade",
            qv_test::xpath(file, "string(/IMAGE/SNAPSHOTS/SNAPSHOT/NAME)"));
  // The mode is compared after conversion, so the rewritten file must keep 0640.
  struct stat info {};
  ASSERT_EQ(0, ::stat(file.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  // Only image.xml remains in the directory, so the conversion leaves no other file behind.
  EXPECT_EQ("image.xml\n",
            qv_test::output_of("ls -A '" + stand_ins.dir() + "'"));
}

TEST(OpenNebulaImageFile, ConvertFailuresLeaveTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string pretty = kConvertPretty;
  const Case kCases[] = {
      {"wrong root", "<VM><VMS/></VM>\n",
       pretty + ": document of the wrong type, root node != IMAGE: "},
      {"not xml", "<IMAGE><VMS>\n",
       pretty + ": document not parsed successfully: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    const std::string file = stand_ins.dir() + "/image.xml";
    qv_test::write_file(file, c.text);
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::convert_image_xml(file); });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(contains(log, c.error + file)) << log;
    // A failed conversion leaves the file's text byte for byte as written.
    EXPECT_EQ(c.text, qv_test::read_file(file));
  }
}

}  // namespace
