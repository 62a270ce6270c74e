// Readers of what the btrfs tools and the kernel print about BTRFS file
// systems: the file-system listing, the mount table and the subvolume list,
// and the rules that turn them into mount points and subvolume paths.  Pure
// text in, values out, so the listing can be tested on fixtures.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quarvel::btrfs {

// One file system of "btrfs filesystem show -m".  label holds the label
// tokens as the tool prints them (quotes included, single blanks between
// words); size, used and path come from the last device line; devices lists
// the path of every device line, in order.
struct filesystem_info {
  std::string label;
  std::string uuid;
  std::string size;
  std::string used;
  std::string path;
  std::vector<std::string> devices;
};

// Cuts the listing into blocks at every "\n\n".  A block's first line is
// read by its fixed shape, "Label: 'TEXT'  uuid: UUID" or "Label: none  uuid:
// UUID", whatever TEXT holds; the device lines by their keywords, with a
// state that starts afresh per block.  A block without a uuid (such as a
// version line printed after the last file system) gives no entry.
std::vector<filesystem_info> parse_filesystem_show(const std::string& output);

// One line of /proc/self/mountinfo, with the octal escapes of its paths
// (\040 for a blank, \011, \012, \134) decoded.
struct mount_info {
  std::string root;         // the mounted directory inside the file system
  std::string mount_point;  // where it is mounted
  std::string fstype;
  std::string source;     // the device
  std::string subvol_id;  // "subvolid=" of its options; empty when absent
};

// Lines that do not have the mountinfo layout are skipped.
std::vector<mount_info> parse_mountinfo(const std::string& text);

// The mounts of a BTRFS file system: every btrfs mount whose device is one of
// the file system's devices, compared exactly, in mount-table order.
std::vector<mount_info> mounts_of(const filesystem_info& fs,
                                  const std::vector<mount_info>& mounts);

// The one mount that stands for the file system: the mount of its top level
// ("/" inside the file system) when there is one, else the first of `mounts`.
// Null when the file system is not mounted.
const mount_info* main_mount(const std::vector<mount_info>& mounts);

// One row of "btrfs subvolume list -qtu".
struct subvolume_info {
  std::string id;
  std::string parent_id;    // the "top level" column
  std::string parent_uuid;  // "-" unless the subvolume is a snapshot
  std::string uuid;
  std::string path;  // as the tool prints it
  bool is_snapshot() const { return parent_uuid != "-"; }
};

// Skips the two header lines, then reads one subvolume per line: five fixed
// columns, then the path, which is the rest of the line after the single
// separator that follows the uuid column (blanks inside kept exactly).  A
// line that does not begin with the fixed columns continues the path of the
// row before it (a subvolume name with a line break).
std::vector<subvolume_info> parse_subvolume_list(const std::string& output);

// One row of the list as the file system confirmed it (or did not).
struct listed_subvolume {
  subvolume_info row;
  bool confirmed = false;
};

// Reads the list with `names_it`, which says whether a row's path names the
// subvolume of the row's id on the file system.  The tool prints a name as
// it is, so a name holding a line break runs on over the next lines, and
// what follows the break may read like a row of its own: a row whose path
// is not confirmed is tried again with the following lines joined to it by
// line breaks, and the lines that make it confirmed belong to its name, so
// no line of a name ever starts a row.  A row that no joining confirms is
// returned unconfirmed with the path of its own line, and the lines after
// it are read as rows again.  Lines before the first row are skipped.
std::vector<listed_subvolume> read_subvolume_list(
    const std::string& output,
    const std::function<bool(const subvolume_info&)>& names_it);

// The paths inside the file system of single subvolumes, as
// paths_from_top_level (below) makes them with `subvolumes` giving the
// parents; the parents are looked up by id once, however many rows ask.
class TopLevelPaths {
 public:
  // `subvolumes` must outlive this.
  TopLevelPaths(const std::vector<subvolume_info>& subvolumes,
                const std::string& listed_from_id);
  std::string operator()(const subvolume_info& s) const;

 private:
  std::map<std::string, const subvolume_info*> by_id_;
  const subvolume_info* listed_from_ = nullptr;
  std::string listed_from_id_;
  std::size_t count_ = 0;
};

// The paths inside the file system (relative to its top level, without a
// leading "/") of the subvolumes of a list made on a mount whose subvolume has
// id `listed_from_id`: the tool prints the subvolumes below that subvolume
// relative to it and every other one from the top level.  Same order as
// `subvolumes`.
std::vector<std::string> paths_from_top_level(
    const std::vector<subvolume_info>& subvolumes,
    const std::string& listed_from_id);

// Where a subvolume with `path` (relative to the top level) can be reached:
// `preferred` when its root is the subvolume or one of its ancestors, else
// the first such mount of `mounts`; the mount point joined with the rest of
// the path.  Empty when no mount reaches it.
std::string reachable_path(const std::string& path, const mount_info* preferred,
                           const std::vector<mount_info>& mounts);

// The same, split: the mount that reaches the subvolume and the rest of the
// path below its mount point ("" for the mount point itself, else starting
// with "/").  Null when no mount reaches it.
const mount_info* reaching_mount(const std::string& path,
                                 const mount_info* preferred,
                                 const std::vector<mount_info>& mounts,
                                 std::string& rest);

// The path that reaches `rest` (as reaching_mount gives it) below the mount
// point of `m`.
std::string path_through(const mount_info& m, const std::string& rest);

}  // namespace quarvel::btrfs
