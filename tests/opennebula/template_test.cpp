// Tests of the template queries and the saved template files against the
// stand-in tools; every file written is checked with xmllint, and saves
// that meet a full file system must leave the old file as it was.
#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"

namespace one = qv_opennebula_common;

namespace {

using Calls = std::vector<std::string>;
using qv_test::contains;
using qv_test::exists;
using qv_test::xpath;

// Signature texts the log puts before each function's messages. The failure tests build their
// expected lines from them.
const char kCreatePretty[] =
    "int qv_opennebula_common::create_template_xml(const string&, const "
    "string&, const string&)";
const char kChangeNamePretty[] =
    "int qv_opennebula_common::change_name_in_template_xml(const string&, "
    "const string&)";
const char kChangeImagesPretty[] =
    "int qv_opennebula_common::change_image_name_in_template_xml(const "
    "string&, const std::vector<oneimage>&)";
const char kSimpleListPretty[] =
    "int qv_opennebula_common::get_simple_template_image_list(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&)";

// Fills the image fixture with the given source. 8 is the length of "@SOURCE@". If the placeholder
// were absent, find would return npos and replace would throw.
std::string image_doc(const std::string& source) {
  std::string doc = qv_test::fixture("image_5.xml");
  doc.replace(doc.find("@SOURCE@"), 8, source);
  return doc;
}

// A short image document of image `id` owned by `owner`.
std::string owned_image(const std::string& id, const std::string& owner) {
  // The owner sits in CDATA, so names with characters such as & need no escaping. The fixed VMS
  // entry lists VM 70.
  return "<IMAGE>\n  <ID>" + id + "</ID>\n  <UNAME><![CDATA[" + owner +
         "]]></UNAME>\n  <VMS><ID>70</ID></VMS>\n</IMAGE>\n";
}

// The template has two top-level NAME elements and a third inside CONTEXT, plus a CDATA image name
// containing &. Editors must change only what they target and match names in decoded form. It
// holds 11 elements in all.
const char kSavedTemplate[] =
    "<?xml version=\"1.0\"?>\n"
    "<TEMPLATE>\n"
    "  <NAME>first</NAME>\n"
    "  <DISK>\n"
    "    <IMAGE><![CDATA[web disk & data]]></IMAGE>\n"
    "    <IMAGE_UNAME>alice</IMAGE_UNAME>\n"
    "  </DISK>\n"
    "  <DISK>\n"
    "    <IMAGE>data</IMAGE>\n"
    "    <TARGET>vdb</TARGET>\n"
    "  </DISK>\n"
    "  <CONTEXT><NAME>ctx</NAME></CONTEXT>\n"
    "  <NAME>second</NAME>\n"
    "</TEMPLATE>\n";

TEST(OpenNebulaTemplateFile, CreateNamesImagesAndMakesTemplateTheRoot) {
  struct Case {
    const char* name;
    const char* new_name;
    const char* restored;
  };
  // An empty new name keeps the template's own name, while a non-empty one replaces it.
  const Case kCases[] = {
      {"own name", "", "web server"},
      {"new name", "web server (restored)", "web server (restored)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onetemplate.show.x", qv_test::fixture("template_3.xml"));
    stand_ins.answer("oneimage.show.5.x",
                     image_doc("/var/lib/one/datastores/1/aa"));
    const std::string file = stand_ins.dir() + "/template.xml";
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::create_template_xml("3", file, c.new_name); });
    // The log is printed on failure, so the cause of a nonzero result is visible.
    ASSERT_EQ(0, rc) << log;
    // The saved root is TEMPLATE rather than the VMTEMPLATE of the command's answer. A single NAME
    // ends it, and every IMAGE_ID has been turned into an image name.
    EXPECT_EQ("TEMPLATE", xpath(file, "name(/*)"));
    EXPECT_EQ("NAME", xpath(file, "name(/TEMPLATE/*[last()])"));
    EXPECT_EQ("1", xpath(file, "count(/TEMPLATE/NAME)"));
    EXPECT_EQ(c.restored, xpath(file, "string(/TEMPLATE/NAME)"));
    EXPECT_EQ("0", xpath(file, "count(//IMAGE_ID)"));
    EXPECT_EQ("4", xpath(file, "count(/TEMPLATE/DISK)"));
    EXPECT_EQ("web disk & data",
              xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE)"));
    EXPECT_EQ("alice", xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE_UNAME)"));
    // IMAGE_UNAME is the last child of the first disk.
    EXPECT_EQ("IMAGE_UNAME", xpath(file, "name(/TEMPLATE/DISK[1]/*[last()])"));
    EXPECT_EQ("none", xpath(file, "string(/TEMPLATE/DISK[1]/CACHE)"));
    EXPECT_EQ("vda", xpath(file, "string(/TEMPLATE/DISK[1]/TARGET)"));
    // The disk that named its image already is left alone.
    EXPECT_EQ("3", xpath(file, "count(/TEMPLATE/DISK[2]/*)"));
    EXPECT_EQ("bob", xpath(file, "string(/TEMPLATE/DISK[2]/IMAGE_UNAME)"));
    EXPECT_EQ("0", xpath(file, "count(/TEMPLATE/DISK[4]/IMAGE_UNAME)"));
    EXPECT_EQ("context name", xpath(file, "string(/TEMPLATE/CONTEXT/NAME)"));
    // PERMISSIONS, UID and unknown elements are not carried into the saved file.
    EXPECT_EQ("0", xpath(file, "count(//PERMISSIONS|//EXTRA_UNKNOWN|//UID)"));
    // Only two commands run: the template query, and one image query for the disk that named image
    // 5. Disks that already name their image need no lookup.
    EXPECT_EQ(
        (Calls{"onetemplate <show> <3> <-x>", "oneimage <show> <5> <-x>"}),
        stand_ins.calls());
    EXPECT_TRUE(contains(log,
                         "Info: Change image ID: 5 to image name: web disk "
                         "& data in XML template file"))
        << log;
    EXPECT_TRUE(
        contains(log, "Info: Add IMAGE_UNAME : alice to XML template file"))
        << log;
    EXPECT_TRUE(
        contains(log, std::string("Info: Template will be restored with "
                                  "the name: ") +
                          c.restored))
        << log;
    std::string name;
    // Reading the saved file back must give the same name the log announced.
    qv_test::logged(
        [&] { EXPECT_EQ(0, one::get_template_name_from_file(file, name)); });
    EXPECT_EQ(c.restored, name);
  }
}

// A failure writes nothing: no new file, and an older file stays as it was.
TEST(OpenNebulaTemplateFile, CreateFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    std::string error;
  };
  const std::string pretty = kCreatePretty;
  // The failures range from a missing TEMPLATE and an unresolvable image to a wrong root, text
  // that is not XML, and a failing command with exit status 255.
  const Case kCases[] = {
      {"no TEMPLATE", "<VMTEMPLATE><ID>3</ID><NAME>x</NAME></VMTEMPLATE>", 0,
       pretty + ": no TEMPLATE in the template: 3"},
      {"image gone", qv_test::fixture("template_3.xml"), 0,
       "int qv_opennebula_common::get_image_name(const string&, "
       "std::__cxx11::string&): command /usr/bin/oneimage show 5 -x"},
      {"wrong root", "<VM><TEMPLATE/></VM>", 0,
       pretty + ": document of the wrong type, root node != VMTEMPLATE: "},
      {"not xml", "<VMTEMPLATE>", 0,
       pretty + ": document not parsed successfully"},
      {"failed", "denied", 255,
       pretty + ": command: /usr/bin/onetemplate show '3' -x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice: once with no file at the destination and once with an older file
    // there.
    for (bool older : {false, true}) {
      qv_test::Tools stand_ins;
      stand_ins.answer("onetemplate.show.x", c.doc, c.status);
      const std::string work = stand_ins.dir() + "/work";
      // A separate directory holds only the destination, so its listing shows any file left
      // behind.
      ASSERT_EQ(0, ::mkdir(work.c_str(), 0755));
      const std::string file = work + "/template.xml";
      if (older) qv_test::write_file(file, "older\n");
      int rc = -2;
      const std::string log = qv_test::logged(
          [&] { rc = one::create_template_xml("3", file, ""); });
      EXPECT_EQ(1, rc);
      EXPECT_TRUE(contains(log, c.error)) << log;
      if (older) {
        EXPECT_EQ("older\n", qv_test::read_file(file));
      } else {
        EXPECT_FALSE(exists(file));
      }
      // ls -A lists names starting with a dot too, so a leftover hidden temporary file would show
      // up here.
      EXPECT_EQ(older ? "template.xml\n" : "",
                qv_test::output_of("ls -A '" + work + "'"));
    }
  }
}

TEST(OpenNebulaTemplateFile, EditorsChangeExactlyWhatTheyName) {
  qv_test::Tools stand_ins;
  const std::string file = stand_ins.dir() + "/template.xml";
  qv_test::write_file(file, kSavedTemplate);
  // Two records share the name "data", and the later one (data-r2) is the one applied.
  const std::vector<oneimage> images = [] {
    std::vector<oneimage> list(3);
    list[0].name = "data";
    list[0].new_name = "data-r1";
    list[1].name = "web disk & data";
    list[1].new_name = "web <restored>";
    list[2].name = "data";
    list[2].new_name = "data-r2";  // the last record of a name wins
    return list;
  }();
  const std::string log = qv_test::logged([&] {
    // The new name holds & and <. It must be stored as valid XML and come back decoded.
    EXPECT_EQ(0, one::change_name_in_template_xml(file, "a & <b>"));
    EXPECT_EQ(0, one::change_image_name_in_template_xml(file, images));
  });
  // Both edits succeed, so no Error may be logged.
  EXPECT_FALSE(contains(log, "Error")) << log;
  EXPECT_EQ("a & <b>", xpath(file, "string(/TEMPLATE/NAME[1])"));
  // Only the first top-level NAME changes. The second one and the NAME inside CONTEXT stay as they
  // were.
  EXPECT_EQ("second", xpath(file, "string(/TEMPLATE/NAME[2])"));
  EXPECT_EQ("ctx", xpath(file, "string(/TEMPLATE/CONTEXT/NAME)"));
  EXPECT_EQ("web <restored>", xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE)"));
  EXPECT_EQ("alice", xpath(file, "string(/TEMPLATE/DISK[1]/IMAGE_UNAME)"));
  EXPECT_EQ("data-r2", xpath(file, "string(/TEMPLATE/DISK[2]/IMAGE)"));
  EXPECT_EQ("vdb", xpath(file, "string(/TEMPLATE/DISK[2]/TARGET)"));
  // Still 11 elements, the same count as the input, so the edits added and removed nothing.
  EXPECT_EQ("11", xpath(file, "count(//*)"));
  std::string name;
  qv_test::logged(
      [&] { EXPECT_EQ(0, one::get_template_name_from_file(file, name)); });
  EXPECT_EQ("a & <b>", name);
  // Neither editor runs an outside program.
  EXPECT_EQ(Calls{}, stand_ins.calls());
}

TEST(OpenNebulaTemplateFile, EditorFailuresLeaveTheFile) {
  struct Case {
    const char* name;
    std::string text;
    int editor;
    std::string error;
  };
  std::vector<oneimage> images(1);
  images[0].name = "web disk & data";
  images[0].new_name = "x";
  const std::string name_pretty = kChangeNamePretty;
  const std::string images_pretty = kChangeImagesPretty;
  // In the first case DISK[1]'s image has a record but DISK[2]'s "data" has none. The whole edit
  // fails and the file stays unchanged.
  const Case kCases[] = {
      {"image without record", kSavedTemplate, 1,
       images_pretty +
           ": can't find an image in the archive that corresponds to: data"},
      {"no NAME", "<TEMPLATE><CONTEXT><NAME>c</NAME></CONTEXT></TEMPLATE>\n", 0,
       name_pretty + ": can't change template name in the file: "},
      {"wrong root", "<VMTEMPLATE><NAME>n</NAME></VMTEMPLATE>\n", 0,
       name_pretty + ": document of the wrong type, root node != TEMPLATE: "},
      {"not xml", "<TEMPLATE>\n", 1,
       images_pretty + ": document not parsed successfully: "},
      {"empty", "", 1, images_pretty + ": document not parsed successfully: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    const std::string file = stand_ins.dir() + "/template.xml";
    qv_test::write_file(file, c.text);
    int rc = -2;
    const std::string log = qv_test::logged([&] {
      // editor 0 selects the template-name editor and 1 the image-name editor.
      rc = c.editor == 0 ? one::change_name_in_template_xml(file, "new")
                         : one::change_image_name_in_template_xml(file, images);
    });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(contains(log, c.error)) << log;
    // On every failure the file must hold exactly its old text.
    EXPECT_EQ(c.text, qv_test::read_file(file));
  }
  qv_test::Tools stand_ins;
  std::string name = "old";
  const std::string missing = stand_ins.dir() + "/missing.xml";
  // A missing file returns 1 and leaves name as it was.
  const std::string log = qv_test::logged(
      [&] { EXPECT_EQ(1, one::get_template_name_from_file(missing, name)); });
  EXPECT_EQ("old", name);
  // Nothing was read: the one Error names why.
  EXPECT_TRUE(contains(log, ": Can't read '" + missing + "': No such file"))
      << log;
}

// Every in-place save onto a full file system fails and leaves the old file
// byte for byte, with no temporary file behind.
TEST(OpenNebulaTemplateFile, FullFileSystemLeavesTheOriginal) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onetemplate.show.x", qv_test::fixture("template_3.xml"));
  stand_ins.answer("oneimage.show.5.x",
                   image_doc("/var/lib/one/datastores/1/aa"));
  qv_test::SmallTmpfs small(stand_ins.dir() + "/small");
  std::vector<oneimage> images(2);
  images[0].name = "web disk & data";
  // The 8192-character new names make each rewritten file larger than the original, so the save
  // cannot fit once the space is filled.
  images[0].new_name = std::string(8192, 'w');
  images[1].name = "data";
  images[1].new_name = "d";
  struct Case {
    const char* name;
    std::string text;
    std::string pretty;
  };
  const Case kCases[] = {
      {"convert_image_xml", image_doc("/a"),
       "int qv_opennebula_common::convert_image_xml(const string&)"},
      {"change_name_in_template_xml", kSavedTemplate, kChangeNamePretty},
      {"change_image_name_in_template_xml", kSavedTemplate,
       kChangeImagesPretty},
      {"create_template_xml", kSavedTemplate, kCreatePretty},
  };
  const std::string file = small.dir() + "/saved.xml";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink((small.dir() + "/filler").c_str());
    qv_test::write_file(file, c.text);
    small.fill();
    int rc = -2;
    const std::string log = qv_test::logged([&] {
      const std::string which = c.name;
      if (which == "convert_image_xml") rc = one::convert_image_xml(file);
      if (which == "change_name_in_template_xml") {
        rc = one::change_name_in_template_xml(file, std::string(8192, 'n'));
      }
      if (which == "change_image_name_in_template_xml") {
        rc = one::change_image_name_in_template_xml(file, images);
      }
      // create_template_xml writes its new template over the same file, whose old content is the
      // saved template text.
      if (which == "create_template_xml")
        rc = one::create_template_xml("3", file, "");
    });
    EXPECT_EQ(1, rc);
    // Each function logs a save failure that names the file.
    EXPECT_TRUE(contains(log, c.pretty + ": can't save: " + file)) << log;
    EXPECT_EQ(c.text, qv_test::read_file(file));
    // Only filler and saved.xml remain, so no temporary file was left after the failed save.
    EXPECT_EQ("filler\nsaved.xml\n",
              qv_test::output_of("ls -A '" + small.dir() + "'"));
  }
}

TEST(OpenNebulaTemplate, NameExistenceAndDeletion) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onetemplate.show.x", qv_test::fixture("template_3.xml"));
  // Only the plain show of template 3 is answered, so a template exists only if that query
  // succeeds.
  stand_ins.answer("onetemplate.show.3", "TEMPLATE 3 INFORMATION");
  stand_ins.answer("onetemplate.delete.3", "");
  stand_ins.answer("onetemplate.delete.4", "[onetemplate] in use", 255);
  // The id carries quotes and a semicolon. The recorded calls show it reaching onetemplate as one
  // argument.
  const std::string odd = "web server'; touch /tmp/qv-pwned; '";
  std::string name;
  std::string odd_name;
  const std::string log = qv_test::logged([&] {
    EXPECT_EQ(0, one::get_template_name("3", name));
    // The show -x answer has no id in its key and serves the odd id too. The plain show answer is
    // keyed on 3 only, so the odd id is reported as not existing.
    EXPECT_EQ(0, one::get_template_name(odd, odd_name));
    EXPECT_TRUE(one::does_template_name_exist("3"));
    EXPECT_FALSE(one::does_template_name_exist(odd));
    EXPECT_EQ(0, one::delete_template("3"));
    EXPECT_EQ(1, one::delete_template("4"));
  });
  EXPECT_EQ("web server", name);
  EXPECT_EQ("web server", odd_name);
  // The calls are checked in order: the two name queries, the two existence queries, then the two
  // deletes with --recursive.
  EXPECT_EQ((Calls{"onetemplate <show> <3> <-x>",
                   "onetemplate <show> <" + odd + "> <-x>",
                   "onetemplate <show> <3>", "onetemplate <show> <" + odd + ">",
                   "onetemplate <delete> <3> <--recursive>",
                   "onetemplate <delete> <4> <--recursive>"}),
            stand_ins.calls());
  EXPECT_TRUE(contains(log, "Info: Delete template clone: 3")) << log;
  const std::string pretty =
      "int qv_opennebula_common::delete_template(const string&)";
  // A failed delete logs three Errors: that the clone could not be deleted, the command line with
  // the id single-quoted, and the command's output.
  EXPECT_TRUE(contains(
      log, "Error: " + pretty + ": unable to delete template clone: 4"))
      << log;
  EXPECT_TRUE(contains(
      log, "Error: " + pretty +
               ": command: /usr/bin/onetemplate delete '4' --recursive"))
      << log;
  EXPECT_TRUE(contains(log, "Error: Command output: [onetemplate] in use"))
      << log;

  // The new answer has NAME only inside TEMPLATE and none directly under VMTEMPLATE, and the
  // lookup fails.
  stand_ins.answer(
      "onetemplate.show.x",
      "<VMTEMPLATE><TEMPLATE><NAME>n</NAME></TEMPLATE></VMTEMPLATE>");
  const std::string log2 =
      qv_test::logged([&] { EXPECT_EQ(1, one::get_template_name("3", name)); });
  EXPECT_TRUE(contains(log2, ": can't find template name")) << log2;
}

// Each disk in order by its own reference: IMAGE_ID, or the IMAGE of the
// disk's owner resolved to an ID.
TEST(OpenNebulaTemplate, ImageIdsOfEveryDisk) {
  qv_test::Tools stand_ins;
  stand_ins.answer("onetemplate.show.x", qv_test::fixture("template_3.xml"));
  stand_ins.answer("oneimage.show.data.x", owned_image("9", "bob"));
  stand_ins.answer("oneimage.show.tools & iso.x", owned_image("11", "alice"));
  // ids starts non-empty to show that the function appends and keeps existing entries.
  std::vector<std::string> ids = {"x"};
  int rc = -2;
  const std::string log = qv_test::logged(
      [&] { rc = one::get_simple_template_image_list("3", ids); });
  EXPECT_EQ(0, rc) << log;
  // IDs follow disk order: 5 read directly from IMAGE_ID, then 9 and 11 resolved from image names.
  EXPECT_EQ((std::vector<std::string>{"x", "5", "9", "11"}), ids);
  // A name with spaces and & is passed to oneimage as one argument.
  EXPECT_EQ((Calls{"onetemplate <show> <3> <-x>", "oneimage <show> <data> <-x>",
                   "oneimage <show> <tools & iso> <-x>"}),
            stand_ins.calls());
}

TEST(OpenNebulaTemplate, UnresolvableDiskIsAFailure) {
  struct Case {
    const char* name;
    std::string data;
    int status;
    std::string error;
  };
  const std::string pretty = kSimpleListPretty;
  // Three ways for the "data" disk to fail: the command fails, the image belongs to someone other
  // than the expected bob, or the answer has no ID.
  const Case kCases[] = {
      {"no such image", "[oneimage] not found", 255,
       pretty + ": command /usr/bin/oneimage show 'data' -x"},
      {"another owner's image", owned_image("9", "carol"), 0,
       pretty +
           ": the image 'data' with ID 9 belongs to \"carol\", not to \"bob\""},
      {"no ID", "<IMAGE><UNAME>bob</UNAME></IMAGE>", 0,
       pretty + ": got empty ID for image data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools stand_ins;
    stand_ins.answer("onetemplate.show.x", qv_test::fixture("template_3.xml"));
    stand_ins.answer("oneimage.show.data.x", c.data, c.status);
    stand_ins.answer("oneimage.show.tools & iso.x", owned_image("11", "alice"));
    std::vector<std::string> ids = {"x"};
    std::vector<oneimage> images;
    int rc = -2;
    int rc_images = -2;
    const std::string log = qv_test::logged([&] {
      rc = one::get_simple_template_image_list("3", ids);
      // get_template_image_list builds on the simple list, so the same failing disk fails it too.
      rc_images = one::get_template_image_list("3", images);
    });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(1, rc_images);
    // On failure ids keeps only its earlier content. Nothing is appended, not even the ID of the
    // disk that came before the failing one.
    EXPECT_EQ(std::vector<std::string>{"x"}, ids);
    EXPECT_TRUE(images.empty());
    EXPECT_TRUE(contains(log, c.error)) << log;
    // The simple list logs the name of the image it could not resolve, and the image list then
    // logs its own failure for the template.
    EXPECT_TRUE(contains(log, pretty + ": can't get ID of the image 'data'"))
        << log;
    EXPECT_TRUE(contains(log,
                         "int qv_opennebula_common::get_template_image_list("
                         "const string&, std::vector<oneimage>&): can't get "
                         "simple template image list of: 3"))
        << log;
  }
}

TEST(OpenNebulaTemplate, ImageRecordsOfTheDisks) {
  qv_test::Tools stand_ins;
  const std::string data = stand_ins.dir() + "/web.img";
  qv_test::write_file(data, "web image data");
  // The template owner is alice. The second disk names "data", which resolves to image 5, so both
  // disks end up with the same image.
  stand_ins.answer("onetemplate.show.x",
                   "<VMTEMPLATE><UNAME>alice</UNAME><TEMPLATE>\n"
                   "  <DISK><IMAGE_ID>5</IMAGE_ID></DISK>\n  "
                   "<DISK><IMAGE>data</IMAGE></DISK>\n"
                   "</TEMPLATE></VMTEMPLATE>");
  stand_ins.answer("oneimage.show.data.x", owned_image("5", "alice"));
  stand_ins.answer("oneimage.show.5.x", image_doc(data));
  stand_ins.answer(
      "onedatastore.show.x",
      "<DATASTORE><TM_MAD>qcow2</TM_MAD><TYPE>0</TYPE></DATASTORE>");
  // images starts with one default record, which stays at index 0 with an empty id. The records
  // for the two disks are appended after it.
  std::vector<oneimage> images(1);
  int rc = -2;
  const std::string log =
      qv_test::logged([&] { rc = one::get_template_image_list("3", images); });
  EXPECT_EQ(0, rc) << log;
  ASSERT_EQ(3u, images.size());
  EXPECT_EQ("", images[0].id);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ("5", images[i].id);
    // Each signature is the MD5 of the file the image document names as its source.
    EXPECT_EQ(qv_test::md5sum(data), images[i].signature);
  }
}

}  // namespace
