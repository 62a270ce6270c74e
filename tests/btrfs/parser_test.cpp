// The readers of the btrfs tools' output and of the mount table, on fixtures
// of that output written by us.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "btrfs/btrfs_output_parser.h"

namespace {

namespace qb = quarvel::btrfs;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/btrfs/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

TEST(FilesystemShow, ReadsEachFileSystemAndDropsTheVersionLine) {
  const auto all = qb::parse_filesystem_show(
      fixture("show_three_filesystems_version_line.txt"));
  ASSERT_EQ(3u, all.size());  // the trailing "btrfs-progs v6.2" gives no entry

  EXPECT_EQ("'my data disk'", all[0].label);
  EXPECT_EQ("11111111-2222-3333-4444-555555555555", all[0].uuid);
  EXPECT_EQ("20480.00MiB", all[0].size);
  EXPECT_EQ("4116.00MiB", all[0].used);
  EXPECT_EQ("/dev/loop1", all[0].path);

  // Several devices: the last device line gives size, used and path; every
  // device is known for finding the mounts.
  EXPECT_EQ("none", all[1].label);
  EXPECT_EQ("400.00MiB", all[1].size);
  EXPECT_EQ("130.00MiB", all[1].used);
  EXPECT_EQ("/dev/loop11", all[1].path);
  EXPECT_EQ((std::vector<std::string>{"/dev/loop10", "/dev/loop11"}),
            all[1].devices);

  EXPECT_EQ("'spare'", all[2].label);
}

// A block that ended inside its label used to lend the rest of that label to
// the next file system.
TEST(FilesystemShow, LabelStateStartsAfreshInEachBlock) {
  const auto all = qb::parse_filesystem_show(
      "Label: 'half\n\n"
      "words' uuid: u-1\n\tdevid 1 size 1.00MiB used 0.50MiB path /dev/x\n");
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ("", all[0].label);
  EXPECT_EQ("u-1", all[0].uuid);
}

TEST(Mountinfo, DecodesPathsAndReadsSubvolumeIds) {
  const auto mounts =
      qb::parse_mountinfo(fixture("mountinfo_loop1_loop10.txt"));
  ASSERT_EQ(5u, mounts.size());
  EXPECT_EQ("/srv/only vol", mounts[2].mount_point);
  EXPECT_EQ("/vol", mounts[2].root);
  EXPECT_EQ("256", mounts[2].subvol_id);
  EXPECT_EQ("/dev/loop10", mounts[2].source);
  EXPECT_EQ("5", mounts[1].subvol_id);
}

TEST(Mountinfo, MountsOfAFileSystemMatchDevicesExactly) {
  const auto fss = qb::parse_filesystem_show(
      fixture("show_three_filesystems_version_line.txt"));
  const auto mounts =
      qb::parse_mountinfo(fixture("mountinfo_loop1_loop10.txt"));

  // /dev/loop1 is not /dev/loop10, and the ext4 mount of /dev/loop1 is no
  // btrfs mount.
  const auto first = qb::mounts_of(fss[0], mounts);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("/mnt/one", first[0].mount_point);
  ASSERT_NE(nullptr, qb::main_mount(first));
  EXPECT_EQ("/mnt/one", qb::main_mount(first)->mount_point);

  // Only subvolumes mounted: the first mount in the table stands for it.
  const auto second = qb::mounts_of(fss[1], mounts);
  ASSERT_EQ(2u, second.size());
  EXPECT_EQ("/srv/only vol", qb::main_mount(second)->mount_point);

  // Not mounted at all.
  EXPECT_EQ(nullptr, qb::main_mount(qb::mounts_of(fss[2], mounts)));
}

TEST(SubvolumeList, TakesPathsExactlyAndJoinsBrokenLines) {
  const auto subs =
      qb::parse_subvolume_list(fixture("subvolume_list_from_vol_mount.txt"));
  ASSERT_EQ(6u, subs.size());
  EXPECT_EQ("vol", subs[0].path);
  EXPECT_EQ("256", subs[0].id);
  EXPECT_EQ("5", subs[0].parent_id);
  EXPECT_FALSE(subs[0].is_snapshot());
  EXPECT_EQ("dir/sub  two", subs[1].path);
  EXPECT_EQ("it's", subs[2].path);
  EXPECT_TRUE(subs[3].is_snapshot());
  EXPECT_EQ("line\nbreak", subs[4].path);
  EXPECT_EQ(" trailing blank ", subs[5].path);
}

TEST(SubvolumeList, EmptyListAndHeaderOnly) {
  EXPECT_TRUE(qb::parse_subvolume_list("").empty());
  EXPECT_TRUE(qb::parse_subvolume_list("ID\tgen\n--\t---\n").empty());
}

TEST(SubvolumeList, PathsBelowTheListedSubvolumeAreMadeFull) {
  const auto subs =
      qb::parse_subvolume_list(fixture("subvolume_list_from_vol_mount.txt"));
  const auto from_vol = qb::paths_from_top_level(subs, "256");
  EXPECT_EQ("vol", from_vol[0]);
  EXPECT_EQ("dir/sub  two", from_vol[1]);
  EXPECT_EQ("vol/it's", from_vol[2]);
  // Listed from the top level, every path is already full.
  EXPECT_EQ("it's", qb::paths_from_top_level(subs, "5")[2]);
}

// Rows read against what the file system confirms: a name that holds a line
// break followed by text shaped like a row never makes that row.
TEST(SubvolumeList, ConfirmedRowsTakeTheLinesOfTheirNames) {
  const std::string head = "ID\tgen\ttop level\tparent_uuid\tuuid\tpath\n--\n";
  auto row = [](const char* id, const std::string& path) {
    return std::string(id) + "\t7\t5\t\t-\tu-" + id + "\t" + path + "\n";
  };
  struct Want {
    std::string id, path;
    bool confirmed;
  };
  struct Case {
    const char* what;
    std::string output;
    // The (id, path) pairs the file system knows.
    std::vector<std::pair<std::string, std::string>> real;
    std::vector<Want> want;
  };
  const Case kCases[] = {
      {"plain rows",
       head + row("256", "a") + row("257", "b c"),
       {{"256", "a"}, {"257", "b c"}},
       {{"256", "a", true}, {"257", "b c", true}}},
      {"a forged row inside a name",
       head + row("256", "x") + row("999", "plain") + row("257", "b"),
       {{"256", "x\n999\t7\t5\t\t-\tu-999\tplain"}, {"257", "b"}},
       {{"256", "x\n999\t7\t5\t\t-\tu-999\tplain", true}, {"257", "b", true}}},
      {"a forged row naming a real id",
       head + row("256", "x") + row("257", "b") + row("257", "b"),
       {{"256", "x\n257\t7\t5\t\t-\tu-257\tb"}, {"257", "b"}},
       {{"256", "x\n257\t7\t5\t\t-\tu-257\tb", true}, {"257", "b", true}}},
      {"a name of several lines",
       head + row("256", "x") + "y\nz\n",
       {{"256", "x\ny\nz"}},
       {{"256", "x\ny\nz", true}}},
      {"nothing confirms: each row stands alone",
       head + row("256", "x") + row("999", ".."),
       {},
       {{"256", "x", false}, {"999", "..", false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto listed =
        qb::read_subvolume_list(c.output, [&c](const qb::subvolume_info& r) {
          return std::find(c.real.begin(), c.real.end(),
                           std::make_pair(r.id, r.path)) != c.real.end();
        });
    ASSERT_EQ(c.want.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(c.want[i].id, listed[i].row.id) << i;
      EXPECT_EQ(c.want[i].path, listed[i].row.path) << i;
      EXPECT_EQ(c.want[i].confirmed, listed[i].confirmed) << i;
    }
  }
}

TEST(ReachablePath, JoinsTheMountThatHoldsTheSubvolume) {
  const auto mounts =
      qb::parse_mountinfo(fixture("mountinfo_loop1_loop10.txt"));
  const std::vector<qb::mount_info> top = {mounts[1]};
  const std::vector<qb::mount_info> only_vol = {mounts[2], mounts[3]};
  struct Case {
    const char* path;
    const std::vector<qb::mount_info>* mounts;
    const char* want;
  };
  const Case kCases[] = {
      {"vol", &top, "/mnt/one/vol"},
      {"dir/sub  two", &top, "/mnt/one/dir/sub  two"},
      {"vol", &only_vol, "/srv/only vol"},
      {"vol/it's", &only_vol, "/srv/only vol/it's"},
      {"vol/deep/x", &only_vol, "/srv/only vol/deep/x"},
      {"volume", &only_vol, ""},  // "/vol" is no ancestor of "/volume"
      {"dir/sub  two", &only_vol, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want,
              qb::reachable_path(c.path, qb::main_mount(*c.mounts), *c.mounts));
  }
}

}  // namespace
