// Readers of the btrfs tools' output and of the mount table.
#include "btrfs/btrfs_output_parser.h"

#include <cctype>
#include <map>
#include <sstream>

#include <boost/algorithm/string/trim_all.hpp>

namespace quarvel::btrfs {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The cleaning of the listing: line ends dropped, tabs as blanks, the ends
// trimmed and every inner run of white space reduced to one character.
std::string cleaned(std::string block) {
  std::string out;
  out.reserve(block.size());
  for (char c : block) {
    if (c == '\n') continue;
    out.push_back(c == '\t' ? ' ' : c);
  }
  boost::algorithm::trim_all(out);
  return out;
}

std::string decode_octal_escapes(const std::string& text) {
  std::string out;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The five fixed columns of a subvolume-list line and where its path starts;
// false when the line does not begin with them.
bool split_subvolume_line(const std::string& line, subvolume_info& row) {
  std::string::size_type pos = 0;
  auto skip_blanks = [&] {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  };
  auto token = [&] {
    const std::string::size_type start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
  };
  std::string gen;
  row.id = token();
  skip_blanks();
  gen = token();
  skip_blanks();
  row.parent_id = token();
  skip_blanks();
  row.parent_uuid = token();
  skip_blanks();
  row.uuid = token();
  if (!all_digits(row.id) || !all_digits(gen) || !all_digits(row.parent_id) ||
      row.parent_uuid.empty() || row.uuid.empty() || pos >= line.size())
    return false;
  ++pos;  // the one separator after the uuid column
  row.path = line.substr(pos);
  return !row.path.empty();
}

// Reads the keyword tokens of a cleaned block: "Label:" collects the words
// that follow it, "uuid:", "size", "used" and "path" take the next word.  The
// state starts afresh for each block.
void read_keywords(const std::string& text, filesystem_info& fs) {
  enum { kNone = -1, kLabel, kUuid, kSize, kUsed, kPath } state = kNone;
  for (const std::string& token : split(text, ' ')) {
    if (token == "Label:") {
      state = kLabel;
    } else if (token == "uuid:") {
      state = kUuid;
    } else if (token == "size") {
      state = kSize;
    } else if (token == "used") {
      state = kUsed;
    } else if (token == "path") {
      state = kPath;
    } else {
      switch (state) {
        case kLabel:
          if (!fs.label.empty()) fs.label += ' ';
          fs.label += token;
          continue;
        case kUuid:
          fs.uuid = token;
          break;
        case kSize:
          fs.size = token;
          break;
        case kUsed:
          fs.used = token;
          break;
        case kPath:
          fs.path = token;
          fs.devices.push_back(token);
          break;
        case kNone:
          break;
      }
      state = kNone;
    }
  }
}

// The first line of a block has a fixed shape, "Label: 'TEXT'  uuid: UUID" or
// "Label: none  uuid: UUID".  TEXT is the user's and may hold anything,
// words the device lines use as keywords included, so the line is cut by
// that shape: the label runs up to the "  uuid: " after which only the uuid
// (one word) is left on the line.  The label keeps its quotes and is cleaned
// like the rest of the listing.  False when the block does not begin so;
// `rest` is then untouched.
bool read_block_header(const std::string& raw, std::string& label,
                       std::string& uuid, std::string& rest) {
  static const std::string kLabelKey = "Label: ";
  static const std::string kUuidKey = "  uuid: ";
  const std::string::size_type begin = raw.find_first_not_of(" \t\n");
  if (begin == std::string::npos ||
      raw.compare(begin, kLabelKey.size(), kLabelKey) != 0)
    return false;
  const std::string::size_type text = begin + kLabelKey.size();
  for (std::string::size_type at = raw.find(kUuidKey, text);
       at != std::string::npos; at = raw.find(kUuidKey, at + 1)) {
    const std::string::size_type value = at + kUuidKey.size();
    std::string::size_type line_end = raw.find('\n', value);
    if (line_end == std::string::npos) line_end = raw.size();
    const std::string candidate = raw.substr(value, line_end - value);
    if (candidate.empty() ||
        candidate.find_first_of(" \t") != std::string::npos)
      continue;
    const std::string quoted = raw.substr(text, at - text);
    const bool shaped =
        quoted == "none" ||
        (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'');
    if (!shaped) continue;
    label = cleaned(quoted);
    uuid = candidate;
    rest = raw.substr(line_end);
    return true;
  }
  return false;
}

}  // namespace

std::vector<filesystem_info> parse_filesystem_show(const std::string& output) {
  std::vector<filesystem_info> result;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = output.find("\n\n", start);
    const std::string raw = output.substr(start, end - start);
    if (!cleaned(raw).empty()) {
      filesystem_info fs;
      std::string rest;
      if (read_block_header(raw, fs.label, fs.uuid, rest)) {
        read_keywords(cleaned(rest), fs);
      } else {
        read_keywords(cleaned(raw), fs);
      }
      if (!fs.uuid.empty()) result.push_back(fs);
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return result;
}

std::vector<mount_info> parse_mountinfo(const std::string& text) {
  std::vector<mount_info> result;
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> f = split(line, ' ');
    // id parent major:minor root mount-point options [optional...] - type
    // source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 2 >= f.size()) continue;
    mount_info m;
    m.root = decode_octal_escapes(f[3]);
    m.mount_point = decode_octal_escapes(f[4]);
    m.fstype = f[dash + 1];
    m.source = decode_octal_escapes(f[dash + 2]);
    if (dash + 3 < f.size()) {
      for (const std::string& option : split(f[dash + 3], ',')) {
        if (option.compare(0, 9, "subvolid=") == 0)
          m.subvol_id = option.substr(9);
      }
    }
    result.push_back(m);
  }
  return result;
}

std::vector<mount_info> mounts_of(const filesystem_info& fs,
                                  const std::vector<mount_info>& mounts) {
  std::vector<mount_info> result;
  for (const mount_info& m : mounts) {
    if (m.fstype != "btrfs") continue;
    for (const std::string& device : fs.devices) {
      if (m.source == device) {
        result.push_back(m);
        break;
      }
    }
  }
  return result;
}

const mount_info* main_mount(const std::vector<mount_info>& mounts) {
  for (const mount_info& m : mounts)
    if (m.root == "/") return &m;
  return mounts.empty() ? nullptr : &mounts.front();
}

std::vector<subvolume_info> parse_subvolume_list(const std::string& output) {
  std::vector<subvolume_info> result;
  std::vector<std::string> lines = split(output, '\n');
  // The line break that ends the output is no part of the last path.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::size_t i = 2; i < lines.size(); ++i) {
    subvolume_info row;
    if (split_subvolume_line(lines[i], row)) {
      result.push_back(row);
    } else if (!result.empty()) {
      result.back().path += '\n' + lines[i];
    }
  }
  return result;
}

std::vector<listed_subvolume> read_subvolume_list(
    const std::string& output,
    const std::function<bool(const subvolume_info&)>& names_it) {
  // A joined path longer than the longest path the kernel takes names
  // nothing.
  constexpr std::size_t kLongestPath = 4096;
  std::vector<listed_subvolume> result;
  std::vector<std::string> lines = split(output, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::size_t i = 2;
  while (i < lines.size()) {
    listed_subvolume listed;
    if (!split_subvolume_line(lines[i], listed.row)) {
      ++i;
      continue;
    }
    const std::string own_line = listed.row.path;
    std::size_t last = i;
    listed.confirmed = names_it(listed.row);
    while (!listed.confirmed && last + 1 < lines.size() &&
           listed.row.path.size() + lines[last + 1].size() < kLongestPath) {
      ++last;
      listed.row.path += '\n' + lines[last];
      listed.confirmed = names_it(listed.row);
    }
    if (listed.confirmed) {
      i = last + 1;
    } else {
      listed.row.path = own_line;
      ++i;
    }
    result.push_back(listed);
  }
  return result;
}

TopLevelPaths::TopLevelPaths(const std::vector<subvolume_info>& subvolumes,
                             const std::string& listed_from_id)
    : listed_from_id_(listed_from_id), count_(subvolumes.size()) {
  for (const subvolume_info& each : subvolumes) {
    by_id_.emplace(each.id, &each);
    if (each.id == listed_from_id && listed_from_ == nullptr)
      listed_from_ = &each;
  }
}

std::string TopLevelPaths::operator()(const subvolume_info& s) const {
  if (listed_from_ == nullptr) return s.path;
  // Walk up the parents; the bound guards against a cycle in bad input.
  std::string parent = s.parent_id;
  for (std::size_t steps = 0; steps <= count_; ++steps) {
    if (parent == listed_from_id_) return listed_from_->path + "/" + s.path;
    const auto up = by_id_.find(parent);
    if (up == by_id_.end()) break;
    parent = up->second->parent_id;
  }
  return s.path;
}

std::vector<std::string> paths_from_top_level(
    const std::vector<subvolume_info>& subvolumes,
    const std::string& listed_from_id) {
  const TopLevelPaths path_of(subvolumes, listed_from_id);
  std::vector<std::string> result;
  for (const subvolume_info& s : subvolumes) result.push_back(path_of(s));
  return result;
}

const mount_info* reaching_mount(const std::string& path,
                                 const mount_info* preferred,
                                 const std::vector<mount_info>& mounts,
                                 std::string& rest) {
  const std::string inside = "/" + path;
  auto through = [&](const mount_info& m) {
    std::string root = m.root;
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") {
      rest = inside;
    } else if (inside == root) {
      rest = "";
    } else if (inside.compare(0, root.size() + 1, root + "/") == 0) {
      rest = inside.substr(root.size());
    } else {
      return false;
    }
    return true;
  };
  if (preferred && through(*preferred)) return preferred;
  for (const mount_info& m : mounts)
    if (through(m)) return &m;
  return nullptr;
}

std::string reachable_path(const std::string& path, const mount_info* preferred,
                           const std::vector<mount_info>& mounts) {
  std::string rest;
  const mount_info* m = reaching_mount(path, preferred, mounts, rest);
  return m == nullptr ? std::string() : path_through(*m, rest);
}

std::string path_through(const mount_info& m, const std::string& rest) {
  return m.mount_point == "/" ? (rest.empty() ? "/" : rest)
                              : m.mount_point + rest;
}

}  // namespace quarvel::btrfs
