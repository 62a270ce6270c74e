// What libxml2 would spend on a document, counted before it parses it.
#include "opennebula/qv_opennebula_xml_scan.h"

#include <cstring>
#include <memory>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

namespace qv_opennebula_common {
namespace xml {

namespace {

// libxml2 ends a comment, CDATA section or processing instruction it finds
// longer than 10,000,000 bytes, and a name longer than 50,000, and reads on
// from there: a region is passed over only well below both.
constexpr std::size_t kMaxPassedRegion = std::size_t{8} << 20;
constexpr std::size_t kMaxPassedTarget = 1000;

constexpr char kCdataOpen[] = "[CDATA[";
constexpr std::size_t kCdataOpenSize = sizeof kCdataOpen - 1;
constexpr char kXmlns[] = "xmlns";
constexpr std::size_t kXmlnsSize = sizeof kXmlns - 1;

bool is_blank(unsigned char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// A byte that may start a name as libxml2 reads it without further ado.
bool starts_ascii_name(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         byte == '_' || byte == ':';
}

}  // namespace

bool MarkupScan::feed(const unsigned char* data, std::size_t size) {
  if (over_ != Over::kNothing) return false;
  if (size > limits_.max_bytes - bytes_) {
    pass(Over::kBytes);
    return false;
  }
  bytes_ += size;
  const unsigned char* const end = data + size;
  for (const unsigned char* at = data; at < end; ++at) {
    if (state_ == State::kText) {
      // Text is most of a document: find its end at memchr's pace.
      const void* open =
          std::memchr(at, '<', static_cast<std::size_t>(end - at));
      if (open == nullptr) break;
      at = static_cast<const unsigned char*>(open);
      state_ = State::kOpen;
      continue;
    }
    step(*at);
    if (over_ != Over::kNothing) return false;
  }
  return true;
}

bool MarkupScan::finish() {
  if (over_ == Over::kNothing &&
      (state_ == State::kTag || state_ == State::kValue)) {
    end_tag(false);
  }
  state_ = State::kText;
  return over_ == Over::kNothing;
}

void MarkupScan::step(unsigned char byte) {
  switch (state_) {
    case State::kText:
      if (byte == '<') state_ = State::kOpen;
      break;
    case State::kOpen:
      open(byte);
      break;
    case State::kBang:
    case State::kBangDash:
    case State::kCdataOpen:
      bang(byte);
      break;
    case State::kComment:
    case State::kCdata:
    case State::kPiTarget:
    case State::kPi:
      region(byte);
      break;
    case State::kTag:
      tag(byte);
      break;
    case State::kValue:
      if (byte == quote_) {
        state_ = State::kTag;
        after_slash_ = false;
      } else if (byte == '<') {
        // libxml2 ends the value and the tag here, without the element.
        end_tag(false);
        state_ = State::kOpen;
      }
      break;
  }
}

void MarkupScan::open(unsigned char byte) {
  if (byte == '/') {
    close_element();
    state_ = State::kText;
  } else if (byte == '!' && in_step_) {
    state_ = State::kBang;
  } else if (byte == '?' && in_step_) {
    enter_region(State::kPiTarget);
  } else if (byte == '!' || byte == '?') {
    state_ = State::kText;
  } else {
    start_tag();
    tag(byte);
  }
}

void MarkupScan::bang(unsigned char byte) {
  // "<!--" opens a comment, "<![CDATA[" a CDATA section; libxml2 takes
  // anything else for a start tag without a name, which ends at once.
  if (state_ == State::kBang && byte == '-') {
    state_ = State::kBangDash;
    return;
  }
  if (state_ == State::kBangDash && byte == '-') {
    enter_region(State::kComment);
    return;
  }
  if (state_ == State::kBang) {
    state_ = State::kCdataOpen;
    matched_ = 0;
  }
  if (state_ == State::kCdataOpen &&
      byte == static_cast<unsigned char>(kCdataOpen[matched_])) {
    if (++matched_ == kCdataOpenSize) enter_region(State::kCdata);
    return;
  }
  state_ = State::kText;
  step(byte);
}

void MarkupScan::enter_region(State state) {
  state_ = state;
  matched_ = 0;
  region_bytes_ = 0;
  utf8_needed_ = 0;
}

void MarkupScan::region(unsigned char byte) {
  if (++region_bytes_ > kMaxPassedRegion) {
    lose_step();
    step(byte);
    return;
  }
  if (state_ == State::kPiTarget) {
    // libxml2 takes the target as a name: a name start first, then up to a
    // blank or "?" no more than its limit.  The instruction runs from
    // there to its first "?>".
    if (region_bytes_ == 1) {
      if (!starts_ascii_name(byte)) {
        lose_step();
        step(byte);
        return;
      }
    } else if (is_blank(byte) || byte == '?') {
      state_ = State::kPi;
    } else if (region_bytes_ > kMaxPassedTarget) {
      lose_step();
      step(byte);
      return;
    }
  }
  if (!valid_character_byte(byte)) {
    lose_step();
    step(byte);
    return;
  }
  switch (state_) {
    case State::kComment:
      // The first "--" must be the one of "-->".
      if (matched_ == 2) {
        if (byte == '>') {
          state_ = State::kText;
        } else {
          lose_step();
          step(byte);
        }
        return;
      }
      matched_ = byte == '-' ? matched_ + 1 : 0;
      return;
    case State::kCdata:
      if (byte == '>' && matched_ >= 2) {
        state_ = State::kText;
        return;
      }
      matched_ = byte == ']' ? matched_ + 1 : 0;
      return;
    case State::kPi:
      if (byte == '>' && matched_ == 1) {
        state_ = State::kText;
        return;
      }
      matched_ = byte == '?' ? 1 : 0;
      return;
    default:
      return;
  }
}

void MarkupScan::tag(unsigned char byte) {
  switch (byte) {
    case '"':
    case '\'':
      state_ = State::kValue;
      quote_ = byte;
      xmlns_matched_ = 0;
      return;
    case '>':
      end_tag(!after_slash_);
      state_ = State::kText;
      return;
    case '<':
      end_tag(false);
      state_ = State::kOpen;
      return;
    case '=':
      if (++attributes_ > limits_.max_attributes) {
        most_attributes_ = attributes_;
        pass(Over::kAttributes);
      }
      break;
    default:
      break;
  }
  after_slash_ = byte == '/';
  if (byte == static_cast<unsigned char>(kXmlns[xmlns_matched_])) {
    if (++xmlns_matched_ == kXmlnsSize) {
      ++declarations_;
      xmlns_matched_ = 0;
    }
  } else {
    xmlns_matched_ = byte == static_cast<unsigned char>(kXmlns[0]) ? 1 : 0;
  }
}

void MarkupScan::start_tag() {
  state_ = State::kTag;
  attributes_ = 0;
  declarations_ = 0;
  xmlns_matched_ = 0;
  after_slash_ = false;
}

void MarkupScan::end_tag(bool opens_element) {
  if (attributes_ > most_attributes_) most_attributes_ = attributes_;
  // Each attribute against the earlier ones, and the element's name and
  // each attribute's looked up among the declarations in scope (its own
  // declarations are among its attributes).
  const std::uint64_t a = attributes_;
  const std::uint64_t tag_work = a * a + declarations_in_scope_ * (a + 1);
  work_ = tag_work > limits_.max_work - work_ ? limits_.max_work + 1
                                              : work_ + tag_work;
  if (work_ > limits_.max_work) {
    pass(Over::kWork);
    return;
  }
  if (!opens_element) return;
  ++depth_;
  if (declarations_ > 0) {
    declaring_.emplace_back(depth_, declarations_);
    declarations_in_scope_ += declarations_;
  }
}

void MarkupScan::close_element() {
  // Once out of step, an end tag may be text libxml2 reads inside a
  // comment: the scan then keeps every element open.
  if (!in_step_ || depth_ == 0) return;
  if (!declaring_.empty() && declaring_.back().first == depth_) {
    declarations_in_scope_ -= declaring_.back().second;
    declaring_.pop_back();
  }
  --depth_;
}

void MarkupScan::lose_step() {
  in_step_ = false;
  state_ = State::kText;
}

bool MarkupScan::valid_character_byte(unsigned char byte) {
  if (utf8_needed_ == 0) {
    if (byte < 0x80) {
      return byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
    }
    if ((byte & 0xE0) == 0xC0) {
      utf8_needed_ = 1;
      utf8_code_ = byte & 0x1Fu;
      utf8_least_ = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      utf8_needed_ = 2;
      utf8_code_ = byte & 0x0Fu;
      utf8_least_ = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      utf8_needed_ = 3;
      utf8_code_ = byte & 0x07u;
      utf8_least_ = 0x10000;
    } else {
      return false;
    }
    return true;
  }
  if ((byte & 0xC0) != 0x80) return false;
  utf8_code_ = (utf8_code_ << 6) | (byte & 0x3Fu);
  if (--utf8_needed_ > 0) return true;
  const std::uint32_t code = utf8_code_;
  return code >= utf8_least_ && code <= 0x10FFFF &&
         !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE &&
         code != 0xFFFF;
}

void MarkupScan::pass(Over over) {
  if (over_ == Over::kNothing) over_ = over;
}

namespace {

// What the libxml2 run of scan_as_parsed shares with its callback.
struct Probe {
  MarkupScan* scan;
  bool reached = false;
};

// Called by libxml2 where the document's content starts (after the XML
// declaration, with the encoding it detected or was told switched on):
// takes everything its input delivers from there, as it would parse it,
// and stops it.
void scan_content(void* context) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  auto* probe = static_cast<Probe*>(parser->_private);
  probe->reached = true;
  xmlParserInput* input = parser->input;
  while (input != nullptr && input->cur != nullptr && input->end != nullptr) {
    const auto size = static_cast<std::size_t>(input->end - input->cur);
    if (!probe->scan->feed(input->cur, size)) break;
    input->cur = input->end;
    xmlParserInputShrink(input);
    if (input->cur == input->end &&
        xmlParserInputGrow(input, INPUT_CHUNK) <= 0 &&
        input->cur == input->end) {
      break;
    }
  }
  probe->scan->finish();
  xmlStopParser(parser);
}

void no_message(void* /*user_data*/, xmlErrorPtr /*error*/) {}

struct ParserFree {
  void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};

}  // namespace

ParsedFormScan scan_as_parsed(const std::string& text, const char* url,
                              const MarkupScan::Limits& limits) {
  ParsedFormScan found;
  if (text.size() > limits.max_bytes) {
    found.over = MarkupScan::Over::kBytes;
    return found;
  }
  MarkupScan scan(limits);
  Probe probe{&scan};
  const std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (!parser || parser->sax == nullptr) return found;
  parser->_private = &probe;
  parser->sax->startDocument = scan_content;
  parser->sax->serror = no_message;
  // Recovering keeps libxml2 calling back after an error in the XML
  // declaration, where a plain parse reads on without calling back; up to
  // the content both take the same road.
  xmlDoc* doc = xmlCtxtReadMemory(parser.get(), text.data(),
                                  static_cast<int>(text.size()), url, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR |
                                      XML_PARSE_NOWARNING | XML_PARSE_RECOVER);
  if (doc != nullptr) xmlFreeDoc(doc);
  found.scanned = probe.reached;
  found.over = scan.over();
  found.bytes = scan.bytes();
  found.work = scan.work();
  found.most_attributes = scan.most_attributes();
  return found;
}

}  // namespace xml
}  // namespace qv_opennebula_common
