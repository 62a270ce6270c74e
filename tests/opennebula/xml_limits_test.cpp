// The limits of every XML document read, counted on the document as libxml2
// reads it: any encoding it decodes, the attributes and namespace
// declarations that make it slower than linear, and no refusal of a
// document it reads.
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include "common/qv_quoting.h"
#include "opennebula/qv_opennebula_xml.h"
#include "opennebula/qv_opennebula_xml_scan.h"
#include "support/files.h"
#include "support/libxml2_work.h"
#include "support/log_text.h"
#include "support/one_stand_ins.h"
#include "support/text_encodings.h"

namespace one = qv_opennebula_common;
namespace xml = qv_opennebula_common::xml;

namespace {

using qv_test::contains;

// " a0=\"\" a1=\"\" ..." with `count` attributes.
std::string attributes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"\"";
  return out;
}

std::string repeated(const std::string& piece, int count) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The document's bytes in `encoding`, with a byte order mark in front when
// `mark` is given; "" when this machine can't convert to it.
std::string in_encoding(const std::string& utf8, const char* encoding,
                        const std::string& mark = "") {
  std::string bytes;
  if (!qv_test::encoded(utf8, encoding, bytes)) return "";
  return mark + bytes;
}

// What the reader made of `bytes`, in UTF-8 as libxml2 writes a document;
// "refused" or "not parsed" otherwise, with the log.
std::string read_as_utf8(const std::string& bytes, std::string& log) {
  xml::DocPtr doc;
  log = qv_test::logged([&] { doc = xml::read_document(bytes); });
  if (!doc) return contains(log, "refused") ? "refused" : "not parsed";
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &text, &size, "UTF-8");
  std::string out(reinterpret_cast<const char*>(text),
                  static_cast<std::size_t>(size));
  xmlFree(text);
  return out;
}

// What xmllint makes of the same bytes, in UTF-8; "not parsed" when it
// fails.
std::string xmllint_as_utf8(const std::string& bytes) {
  qv_test::TempDir dir;
  const std::string file = dir / "doc.xml";
  qv_test::write_file(file, bytes);
  const std::string out_file = dir / "out.xml";
  const int status = std::system(
      ("xmllint --nonet --encode UTF-8 " + quarvel::shell_quoted(file) + " > " +
       quarvel::shell_quoted(out_file) + " 2>/dev/null")
          .c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "not parsed";
  return qv_test::read_file(out_file);
}

// Documents of 100,000 attributes on one element, in encodings whose bytes
// are not ASCII's: a scan of the raw bytes let them through (EBCDIC has no
// ASCII "<" or "=", and a UTF-16 value whose code unit holds the byte of
// '"' turns every value of a scan into markup and back), and libxml2 then
// took minutes over each while an editor held the file's lock.
TEST(XmlLimits, TooManyAttributesRefusedInEveryEncoding) {
  // The first value: U+2200, whose UTF-16 code unit holds the byte of '"'
  // (or, where the encoding lacks it, an e with an acute accent).
  const auto crowded = [](const char* encoding, const char* value) {
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
           "\"?>\n<TEMPLATE V=\"" + value + "\"" + attributes(100000) +
           "><NAME>db</NAME></TEMPLATE>\n";
  };
  const char* const kForAll = "\xE2\x88\x80";
  const char* const kAcute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"UTF-8", crowded("UTF-8", kForAll)},
      {"UTF-16LE, marked",
       in_encoding(crowded("UTF-16", kForAll), "UTF-16LE", "\xFF\xFE")},
      {"UTF-16BE, marked",
       in_encoding(crowded("UTF-16", kForAll), "UTF-16BE", "\xFE\xFF")},
      {"UTF-16LE, unmarked",
       in_encoding(crowded("UTF-16", kForAll), "UTF-16LE")},
      {"IBM037", in_encoding(crowded("IBM037", kAcute), "IBM037")},
      {"ISO-2022-JP",
       in_encoding(crowded("ISO-2022-JP", kForAll), "ISO-2022-JP")},
      {"ISO-8859-1", in_encoding(crowded("ISO-8859-1", kAcute), "ISO-8859-1")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    std::string log;
    EXPECT_TRUE(read_as_utf8(c.bytes, log) == "refused") << log;
    EXPECT_TRUE(contains(log, "more than 1000 attributes")) << log;
  }
}

// Documents libxml2 reads, in the encodings it decodes, read exactly as it
// reads them.  The first two have no attribute at all, yet a scan of their
// raw bytes found an element of 1001: UTF-16 and ISO-2022-JP characters
// whose bytes are "<" and "=".
TEST(XmlLimits, DocumentsLibxml2ReadsAreReadAsItReadsThem) {
  const std::string lt_eq = "\xE3\xB4\xBC";   // U+3D3C: "<=" in UTF-16LE
  const std::string eq_eq = "\xE3\xB4\xBD";   // U+3D3D: "==" in UTF-16LE
  const std::string jis_lt = "\xE4\xB8\x83";  // ISO-2022-JP "<7"
  const std::string jis_eq = "\xE4\xBA\x88";  // ISO-2022-JP "M="
  const std::string plain =
      "<VM>\n  <NAME>d\xC3\xA9j\xC3\xA0 vu</NAME>\n"
      "  <!-- a comment <b x=\"1\" y=\"2\"> -->\n"
      "  <TEMPLATE><RAW><DATA><![CDATA[<qemu:commandline "
      "xmlns:qemu='urn:q'><qemu:arg value='-x'/></qemu:commandline>]]>"
      "</DATA></RAW><CONTEXT SET=\"1\" NETWORK='YES'/></TEMPLATE>\n"
      "  <?note a=1 b=2?>\n</VM>\n";
  const auto declared = [](const char* encoding, const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
           "\"?>\n" + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"UTF-16LE text of '<' and '=' bytes",
       in_encoding(
           declared("UTF-16", "<VM><NAME>" + lt_eq + repeated(eq_eq, 1001) +
                                  "</NAME></VM>\n"),
           "UTF-16LE", "\xFF\xFE")},
      {"ISO-2022-JP text of '<' and '=' bytes",
       in_encoding(declared("ISO-2022-JP", "<VM><NAME>" + jis_lt +
                                               repeated(jis_eq, 1001) +
                                               "</NAME></VM>\n"),
                   "ISO-2022-JP")},
      {"UTF-8", plain},
      {"UTF-8, marked", "\xEF\xBB\xBF" + plain},
      {"UTF-16LE, marked",
       in_encoding(declared("UTF-16", plain), "UTF-16LE", "\xFF\xFE")},
      {"UTF-16BE, marked",
       in_encoding(declared("UTF-16", plain), "UTF-16BE", "\xFE\xFF")},
      {"UTF-16BE, unmarked",
       in_encoding(declared("UTF-16", plain), "UTF-16BE")},
      {"IBM037", in_encoding(declared("IBM037", plain), "IBM037")},
      {"ISO-8859-1", in_encoding(declared("ISO-8859-1", plain), "ISO-8859-1")},
      {"windows-1252",
       in_encoding(declared("windows-1252", plain), "WINDOWS-1252")},
      {"KOI8-R", in_encoding(declared("KOI8-R",
                                      "<VM><NAME>\xD0\xB4\xD0\xB0"
                                      "</NAME></VM>\n"),
                             "KOI8-R")},
      {"Shift_JIS",
       in_encoding(declared("Shift_JIS",
                            "<VM><NAME>" + jis_lt + jis_eq + "</NAME></VM>\n"),
                   "SHIFT_JIS")},
      {"EUC-JP", in_encoding(declared("EUC-JP", "<VM><NAME>" + jis_lt + jis_eq +
                                                    "</NAME></VM>\n"),
                             "EUC-JP")},
      {"GB18030", in_encoding(declared("GB18030", "<VM><NAME>" + lt_eq + eq_eq +
                                                      "</NAME></VM>\n"),
                              "GB18030")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const std::string reference = xmllint_as_utf8(c.bytes);
    ASSERT_NE("not parsed", reference);
    std::string log;
    const std::string read = read_as_utf8(c.bytes, log);
    EXPECT_TRUE(read == reference) << read.substr(0, 200) << "\n  instead of\n"
                                   << reference.substr(0, 200) << "\n"
                                   << log;
  }
}

// libxml2 2.9 checks each attribute against every earlier one of its
// element and looks names up among the namespace declarations in scope one
// by one: within the old limits (1000 attributes per element) a document
// of such elements took minutes to read.  A document's element work is now
// bounded by its size; a document of the platform's kind is far inside.
TEST(XmlLimits, ElementWorkBoundedBySize) {
  const std::string thousand = "<E" + attributes(1000) + "/>\n";
  const std::string six = "<E" + attributes(6) + ">x</E>\n";
  std::string nested_declarations;
  for (int level = 0; level < 100; ++level) {
    std::string declarations;
    for (int i = 0; i < 100; ++i) {
      declarations += " xmlns:p" + std::to_string(i) + "=\"urn:x\"";
    }
    nested_declarations += "<D" + declarations + ">";
  }
  nested_declarations += repeated("<E/>", 10000);
  for (int level = 0; level < 100; ++level) nested_declarations += "</D>";
  // A VM pool as the platform writes it, with values in CDATA that hold
  // markup, namespaces and thousands of "=" (libvirt data, a script).
  const std::string vm =
      "<VM><ID>7</ID><TEMPLATE><RAW><DATA><![CDATA[<qemu:commandline "
      "xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'>"
      "<qemu:arg value='-set'/><qemu:arg value='device.a.b=c'/>"
      "</qemu:commandline>]]></DATA></RAW><CONTEXT><START_SCRIPT><![CDATA["
      "cat > /etc/app.conf <<EOF\n" +
      repeated("key=value\n", 2000) +
      "EOF\n]]></START_SCRIPT></CONTEXT></TEMPLATE></VM>\n";
  struct Case {
    const char* name;
    std::string document;
    bool read;
  };
  const Case kCases[] = {
      {"one element of 1000 attributes", "<R>" + thousand + "</R>", true},
      {"two elements of 1000 attributes",
       "<R>" + repeated(thousand, 2) + "</R>", false},
      {"8 MiB of elements of 1000 attributes",
       "<R>" +
           repeated(thousand, (8 << 20) / static_cast<int>(thousand.size())) +
           "</R>",
       false},
      {"2 MiB of elements of 6 attributes",
       "<R>" + repeated(six, (2 << 20) / static_cast<int>(six.size())) + "</R>",
       true},
      {"100 declarations on each of 100 nested elements",
       "<R>" + nested_declarations + "</R>", false},
      {"a default namespace on each of 100,000 elements",
       "<R>" + repeated("<E xmlns=\"urn:x\"><F/></E>", 100000) + "</R>", true},
      {"a pool of 200 VMs", "<VM_POOL>" + repeated(vm, 200) + "</VM_POOL>",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    xml::DocPtr doc;
    const std::string log =
        qv_test::logged([&] { doc = xml::read_document(c.document); });
    EXPECT_EQ(c.read, doc != nullptr) << log;
    if (!c.read) {
      EXPECT_TRUE(contains(log,
                           "XML document refused: its elements carry "
                           "more attributes and namespace declarations "
                           "than its size allows"))
          << log;
    }
  }
}

// The scan of the text as libxml2 reads it, fed whole and byte by byte.
// Each line is a way the text can lead a scan to count less than libxml2
// parses: a quote that never closes, a comment libxml2 does not end where
// it seems to, an instruction without a target, an invalid character.
TEST(XmlLimits, ScanCountsAtLeastWhatLibxml2Parses) {
  const std::string many = "<b" + attributes(1001) + ">";
  struct Case {
    const char* name;
    std::string text;
    std::size_t most_attributes;  // 1001 or more: over the limit
    bool in_step;
  };
  const Case kCases[] = {
      {"plain", "<a b=\"1\" c='2'/><d e=\"x>y\"/>", 2, true},
      {"a quote left open", "<a x=\"1\" \">" + many + "</a>", 1001, true},
      {"a '<' in a value", "<a x=\"<" + many + "\">", 1001, true},
      {"markup in a CDATA section", "<r><![CDATA[" + many + "]]></r>", 0, true},
      {"markup in a comment", "<r><!-- " + many + " --></r>", 0, true},
      {"markup in an instruction", "<r><?note " + many + "?></r>", 0, true},
      {"'--->' in a comment",
       "<r><!-- x ---> <![CDATA[ --> " + many + " ]]></r>", 1001, false},
      {"an instruction without a target", "<r><? " + many + " ?></r>", 1001,
       false},
      {"an invalid character in a comment", "<r><!-- \x01 " + many + " --></r>",
       1001, false},
      {"a surrogate in a CDATA section",
       "<r><![CDATA[\xED\xA0\x80 " + many + "]]></r>", 1001, false},
      {"a CDATA section of 9 MiB",
       "<r><![CDATA[" + std::string(9 << 20, 'x') + many + "]]></r>", 1001,
       false},
  };
  const xml::MarkupScan::Limits limits{std::size_t{1} << 30, 1000,
                                       std::uint64_t{1} << 40};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
    xml::MarkupScan whole(limits);
    whole.feed(bytes, c.text.size());
    whole.finish();
    EXPECT_EQ(c.most_attributes, whole.most_attributes());
    EXPECT_EQ(c.in_step, whole.in_step());
    if (c.text.size() < 100000) {
      xml::MarkupScan pieces(limits);
      for (std::size_t i = 0; i < c.text.size(); ++i) pieces.feed(bytes + i, 1);
      pieces.finish();
      EXPECT_EQ(whole.most_attributes(), pieces.most_attributes());
      EXPECT_EQ(whole.work(), pieces.work());
      EXPECT_EQ(whole.in_step(), pieces.in_step());
    }
    // libxml2 itself parses no more than the scan counted.
    const qv_test::Libxml2Work seen = qv_test::libxml2_work(c.text);
    EXPECT_LE(seen.most_attributes, whole.most_attributes());
  }
}

// Namespace declarations count for the elements they stand over, and no
// longer once their element is closed; end tags libxml2 may read inside a
// comment close nothing once the scan is out of step.
TEST(XmlLimits, ScanCountsDeclarationsInScope) {
  struct Case {
    const char* text;
    std::uint64_t work;
  };
  const Case kCases[] = {
      // a: 2·2; b: 1·1 + 2·(1 + 1); c: 0.
      {"<a xmlns:p=\"u\" xmlns:q=\"v\"><b x=\"1\"/></a><c/>", 4 + 5},
      // The same after a comment the scan can't pass over: c pays for a's.
      {"<!-- -- --><a xmlns:p=\"u\" xmlns:q=\"v\"><b x=\"1\"/></a><c/>",
       4 + 5 + 2},
      // d, nested in a: its own declaration, then a's around c.
      {"<a xmlns=\"u\"><d xmlns=\"v\"/><c/></a>", 1 + (1 + 1 * 2) + 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    xml::MarkupScan scan({1 << 20, 1000, std::uint64_t{1} << 40});
    const std::string text = c.text;
    scan.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    scan.finish();
    EXPECT_EQ(c.work, scan.work());
  }
}

// Texts built at random from the pieces markup is made of, valid or not:
// libxml2 never parses more attributes in a tag, nor spends more element
// work, than the scan of the same text counted.
TEST(XmlLimits, ScanBoundsLibxml2OnRandomTexts) {
  const char* const kPieces[] = {
      "<",
      ">",
      "/>",
      "</",
      "=",
      "\"",
      "'",
      " ",
      "\n",
      "a",
      "b",
      "x=\"1\"",
      " y='2'",
      "<!--",
      "-->",
      "--",
      "-",
      "<![CDATA[",
      "]]>",
      "]",
      "<?",
      "?>",
      "?",
      "xmlns",
      ":",
      "xmlns:p=\"u\"",
      " xmlns=\"v\"",
      "<e>",
      "</e>",
      "<f ",
      "&amp;",
      "&",
      "\x01",
      "\xC3\xA9",
      "\xED\xA0\x80",
      "<!x",
      "<?xml ",
      "p:",
      "\xFF",
  };
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> piece(
      0, sizeof kPieces / sizeof kPieces[0] - 1);
  std::uniform_int_distribution<int> length(1, 120);
  const xml::MarkupScan::Limits limits{std::size_t{1} << 30, 1u << 30,
                                       std::uint64_t{1} << 60};
  for (int round = 0; round < 4000; ++round) {
    std::string text = "<r>";
    for (int i = length(random); i > 0; --i) text += kPieces[piece(random)];
    xml::MarkupScan scan(limits);
    scan.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    scan.finish();
    const qv_test::Libxml2Work seen = qv_test::libxml2_work(text);
    ASSERT_LE(seen.most_attributes, scan.most_attributes()) << text;
    ASSERT_LE(seen.work, scan.work()) << text;
  }
}

}  // namespace
