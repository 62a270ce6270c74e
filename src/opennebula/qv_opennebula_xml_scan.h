// What libxml2 would spend on a document, counted before it parses it: the
// scan behind the limits of xml::read_document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv_opennebula_common {
namespace xml {

// Counts, on the text of a document as libxml2 reads it (UTF-8, fed in
// pieces), what makes libxml2 2.9 slower than linear: the attributes of each
// start tag (each checked against every earlier one) and the namespace
// declarations in scope (each name looked up among them one by one).
//
// Every count is an upper bound of libxml2's, whatever the text: libxml2
// parses a start tag only at a "<" and never reads one past the next "<"
// (no name, value or blank holds one), and every attribute it takes has its
// "=" outside quoted values, every declaration its "xmlns".  So each "<"
// starts a fresh count, quoted values end at their quote or at a "<", and
// "=" signs are counted between.  A comment, CDATA section or processing
// instruction is passed over only when libxml2 surely reads it as one
// whole (valid characters only, ending at its first end mark, no "--" in a
// comment, far below libxml2's length limits); at the first one that is not
// so, the scan stops passing anything over and stops taking end tags as
// closing elements, and from there counts every "<" as a start tag.  A
// platform document never takes it there.
class MarkupScan {
 public:
  struct Limits {
    std::size_t max_bytes;
    std::size_t max_attributes;  // per start tag
    std::uint64_t max_work;      // over the whole text
  };
  enum class Over { kNothing, kBytes, kAttributes, kWork };

  explicit MarkupScan(const Limits& limits) : limits_(limits) {}

  // Scans the next piece; false once a limit is passed (the rest need not
  // be fed).
  bool feed(const unsigned char* data, std::size_t size);
  // Counts a start tag the text ended in; false when that passes a limit.
  bool finish();

  Over over() const { return over_; }
  std::size_t bytes() const { return bytes_; }
  // The sum over start tags of a·a + s·(a + 1), a the tag's "=" signs and s
  // the namespace declarations of the elements it stands in.
  std::uint64_t work() const { return work_; }
  // The most "=" signs one start tag held.
  std::size_t most_attributes() const { return most_attributes_; }
  // False once the scan counts every "<" as a start tag (see above).
  bool in_step() const { return in_step_; }

 private:
  enum class State {
    kText,       // between markup: looking for "<"
    kOpen,       // just after "<"
    kBang,       // after "<!": "--" or "[CDATA[" may follow
    kBangDash,   // after "<!-"
    kCdataOpen,  // within "<![CDATA["
    kComment,    // inside "<!--", looking for "-->"
    kCdata,      // inside "<![CDATA[", looking for "]]>"
    kPiTarget,   // after "<?" and a name start: the target's name
    kPi,         // inside a processing instruction, looking for "?>"
    kTag,        // inside a start tag, outside quoted values
    kValue,      // inside a quoted value of a start tag
  };

  void step(unsigned char byte);
  void open(unsigned char byte);
  void bang(unsigned char byte);
  void enter_region(State state);
  void region(unsigned char byte);
  void tag(unsigned char byte);
  void start_tag();
  void end_tag(bool opens_element);
  void close_element();
  void lose_step();
  // Checks one byte of a passed-over region as libxml2 reads characters;
  // false at one that is no XML character (or no UTF-8).
  bool valid_character_byte(unsigned char byte);
  void pass(Over over);

  Limits limits_;
  Over over_ = Over::kNothing;
  State state_ = State::kText;
  bool in_step_ = true;
  std::size_t bytes_ = 0;
  std::uint64_t work_ = 0;
  std::size_t most_attributes_ = 0;

  // The start tag being read.
  std::size_t attributes_ = 0;
  std::size_t declarations_ = 0;
  std::size_t xmlns_matched_ = 0;  // bytes of "xmlns" just read
  bool after_slash_ = false;       // the last byte outside values was "/"
  unsigned char quote_ = 0;

  // The passed-over region being read.
  std::size_t matched_ = 0;  // of "[CDATA[", or of an end mark
  std::size_t region_bytes_ = 0;
  unsigned utf8_needed_ = 0;
  std::uint32_t utf8_code_ = 0;
  std::uint32_t utf8_least_ = 0;

  // Open elements: how deep, and those that declared namespaces (depth,
  // declarations), with their sum.
  std::uint64_t depth_ = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> declaring_;
  std::uint64_t declarations_in_scope_ = 0;
};

// What scanning a document as libxml2 reads it found.
struct ParsedFormScan {
  bool scanned = false;  // libxml2 reached the document's content
  MarkupScan::Over over = MarkupScan::Over::kNothing;
  std::size_t bytes = 0;
  std::uint64_t work = 0;
  std::size_t most_attributes = 0;
};

// Runs libxml2 over `text` as xml::read_document does (the same options,
// `url` and encoding detection: byte order mark, declared encoding, UTF-16
// and UTF-32 forms, EBCDIC) until its content starts, and scans what its
// input then delivers, converted to UTF-8 by libxml2's own decoder, with
// MarkupScan, stopping at the first limit passed.  Writes nothing.  Not
// scanned when libxml2 stops before the content (an empty document, an
// encoding it does not support): it then parses nothing more either.
ParsedFormScan scan_as_parsed(const std::string& text, const char* url,
                              const MarkupScan::Limits& limits);

}  // namespace xml
}  // namespace qv_opennebula_common
