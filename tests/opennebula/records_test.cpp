// Tests of the OpenNebula records, enumeration texts, transfer-driver table
// and XML document parsing.
#include <stdexcept>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/capture_output.h"
#include "support/plain_lines.h"

namespace one = qv_opennebula_common;

namespace {

// Any int may be cast to these enumerations, and values without a name give the empty string. For
// example, 6 and 9 have disk texts but no image texts, and 10 has neither.
TEST(OpenNebulaEnumerations, TextsOfDiskAndImageTypes) {
  struct Case {
    int value;
    const char* disk;
    const char* image;
  };
  const Case kCases[] = {
      {0, "FILE", "OS"},         {1, "CDROM", "CDROM"},
      {2, "BLOCK", "DATABLOCK"}, {3, "RBD", "KERNEL"},
      {5, "GLUSTER", "CONTEXT"}, {6, "GLUSTER_CDROM", ""},
      {9, "ISCSI", ""},          {10, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    auto disk = static_cast<opennebula_disk_type>(c.value);
    auto image = static_cast<opennebula_image_type>(c.value);
    EXPECT_EQ(c.disk, one::disk_type_to_str(disk));
    EXPECT_EQ(c.image, one::type_to_str(image));
  }
}

// Matching is exact. Upper case, a trailing space, or a name not in the table all give
// TM_MAD_NONE.
TEST(OpenNebulaEnumerations, TransferDriverFromText) {
  struct Case {
    const char* text;
    TM_MAD_TYPE want;
  };
  const Case kCases[] = {
      {"ssh", TM_MAD_SSH},         {"qcow2", TM_MAD_QCOW2},
      {"lvm_lvm", TM_MAD_LVM_LVM}, {"iscsi", TM_MAD_ISCSI},
      {"QCOW2", TM_MAD_NONE},      {"", TM_MAD_NONE},
      {"ssh ", TM_MAD_NONE},       {"fs", TM_MAD_NONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, one::tm_mad_from_str(c.text));
  }
}

TEST(OpenNebulaEnumerations, TransferDriverTableRoundTrips) {
  // The table has ten entries, and TM_MAD_NONE is the one mapped to the empty text.
  EXPECT_EQ(10u, TM_MAD_TYPE_STR.size());
  EXPECT_EQ("", TM_MAD_TYPE_STR.at(TM_MAD_NONE));
  // Every other entry's text must parse back to its own key. This needs each text to be unique and
  // accepted by tm_mad_from_str.
  for (const auto& entry : TM_MAD_TYPE_STR) {
    if (entry.first == TM_MAD_NONE) continue;
    SCOPED_TRACE(entry.second);
    EXPECT_EQ(entry.first, one::tm_mad_from_str(entry.second));
  }
  // 9 is not a key of the table, so at() throws instead of returning an entry.
  EXPECT_THROW(TM_MAD_TYPE_STR.at(static_cast<TM_MAD_TYPE>(9)),
               std::out_of_range);
}

// Fixes the values that freshly made records start with. A new oneimage has disk_type 255, which
// the refusal tests rely on as an unnamed type.
TEST(OpenNebulaRecords, Defaults) {
  const oneimage image;
  EXPECT_EQ(0, image.type);
  EXPECT_EQ(255, image.disk_type);
  EXPECT_TRUE(image.signature.empty());
  const opennebula_device_info device;
  EXPECT_EQ(1, device.disk_kind);
  EXPECT_EQ(2, device.device_kind);
  EXPECT_EQ(1, device.reserved_kind);
  EXPECT_FALSE(device.persistent);
  EXPECT_EQ(TM_MAD_NONE, device.tm_mad);
  EXPECT_EQ(0u, device.size_bytes);
  EXPECT_TRUE(device.files.empty());
  const RBD_disk rbd;
  EXPECT_TRUE(rbd.image.empty() && rbd.vm.empty() && rbd.disk_id.empty() &&
              rbd.target.empty());
}

// A document that parses returns 0 with a root element. Empty, unbalanced or non-XML text returns
// 1 and logs the function's failure message.
TEST(OpenNebulaXml, ParseDocument) {
  struct Case {
    const char* text;
    int want;
    const char* error;
  };
  const Case kCases[] = {
      {"<VM><ID>7</ID></VM>", 0, nullptr},
      {"<?xml version=\"1.0\"?>\n<IMAGE/>", 0, nullptr},
      {"", 1, ": XML document not parsed successfully \033"},
      {"<VM><ID>7</VM>", 1, ": XML document not parsed successfully \033"},
      {"not xml at all", 1, ": XML document not parsed successfully \033"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    qv_test::CaptureOutput capture;
    // doc starts as a non-null dummy so the test can see the function overwrite it: with a
    // document on success, with null on failure.
    xmlDoc* doc = reinterpret_cast<xmlDoc*>(0x1);
    EXPECT_EQ(c.want, one::parse_xml_document(c.text, doc));
    const std::string log = capture.out.text();
    if (c.want == 0) {
      ASSERT_NE(nullptr, doc);
      EXPECT_NE(nullptr, xmlDocGetRootElement(doc));
      // After a successful parse the caller owns the document and must free it.
      xmlFreeDoc(doc);
      // A successful parse must leave no Error anywhere in the log.
      EXPECT_EQ(std::string::npos, log.find("Error")) << log;
    } else {
      EXPECT_EQ(nullptr, doc);
      EXPECT_NE(std::string::npos,
                log.find(std::string("Error: int qv_opennebula_common::"
                                     "parse_xml_document(const string&, "
                                     "xmlDoc*&)") +
                         c.error))
          << log;
    }
  }
}

// The parser once wrote its messages to standard error itself, with the
// document's line under them: a document could so put any line there.
TEST(OpenNebulaXml, ParserMessagesGoThroughTheLogAsOutsideText) {
  struct Case {
    const char* document;
    const char* message;  // in the log
  };
  const Case kCases[] = {
      {"<VM>\n<ID>7</ID>\nMAIN ARCHIVE FILENAME:/etc/shadow</ID>\n"
       "QVFD PID: 1\r\n</VM>\n",
       "Error: XML parser: line 3: Opening and ending tag mismatch: VM line 1 "
       "and ID \033"},
      // A message of two lines, the second quoting the document's bytes.
      {"<VM>\xe9QVFD PID: 1</VM>",
       "Error: XML parser: line 1: Input is not proper UTF-8, indicate "
       "encoding ! \033[0m\n\033[1;31m> Bytes: 0xE9 0x51 0x56 0x46 \033"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.document);
    std::string out;
    std::string err;
    {
      // The capture lives in an inner scope, and both streams are read before that scope closes.
      qv_test::CaptureOutput capture;
      xmlDoc* doc = nullptr;
      EXPECT_EQ(1, one::parse_xml_document(c.document, doc));
      out = capture.out.text();
      err = capture.err.text();
    }
    // The parser must write nothing to standard error directly.
    EXPECT_EQ("", err);
    // client_lines must find nothing in the captured output. The full output is printed if it
    // does.
    EXPECT_EQ("", qv_test::client_lines(out)) << out;
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
    // Besides the parser's own message, the function's summary failure must also be logged.
    EXPECT_NE(std::string::npos, out.find(": XML document not parsed"));
  }
}

}  // namespace
