// Quoting of values for messages and shell command lines.
#include "common/qv_quoting.h"

namespace quarvel {

std::string make_quoted_std(const std::string& text, char delimiter,
                            char escape) {
  std::string out;
  out.reserve(text.size() + 2);
  out += delimiter;
  for (char c : text) {
    // Each delimiter or escape character gets the escape before it: the text a"b with '"' and '\\'
    // becomes "a\"b", delimiters included.
    if (c == delimiter || c == escape) out += escape;
    out += c;
  }
  out += delimiter;
  return out;
}

std::string as_quoted(const std::string& text, char delimiter, char escape) {
  return make_quoted_std(text, delimiter, escape);
}

std::string as_quoted_single(const std::string& text) {
  return as_quoted(text, '\'', '\\');
}

namespace {
bool is_plain_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case ',':
    case ':':
    case '@':
    case '%':
    case '+':
    case '=':
    case '-':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string escape_for_single_quotes(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // An apostrophe can't stand inside apostrophes, so it closes the quoted word, adds a
    // backslashed apostrophe and reopens it: it's becomes it'\''s.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

std::string shell_quoted(const std::string& value) {
  // Starting from false for an empty value makes it come out as '', which is still one word rather
  // than none; any character outside the plain set quotes the whole value, so a b becomes 'a b'.
  bool plain = !value.empty();
  for (char c : value) plain = plain && is_plain_shell_char(c);
  if (plain) return value;
  return "'" + escape_for_single_quotes(value) + "'";
}

}  // namespace quarvel

namespace quarvel_common {
std::string single_quoted(const std::string& text) {
  return quarvel::as_quoted_single(text);
}
}  // namespace quarvel_common
