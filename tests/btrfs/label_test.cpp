// File-system labels are the user's free text: the listing reads them by the
// fixed shape of a block's first line, whatever words or signs they hold.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "btrfs/btrfs_output_parser.h"

namespace {

namespace qb = quarvel::btrfs;

TEST(FilesystemLabel, ReadByTheShapeOfTheFirstLine) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) +
                   "/btrfs/show_labels_holding_keywords_and_bar.txt");
  std::ostringstream text;
  text << in.rdbuf();
  const auto all = qb::parse_filesystem_show(text.str());

  struct Case {
    const char* label;
    const char* size;
    const char* used;
    const char* path;
  };
  // A label holding "size", "used" or "path" was cut at that word and the
  // word's value taken from the label.
  const Case kCases[] = {
      {"'data|set'", "256.00MiB", "8.00MiB", "/dev/loop3"},
      {"'a size b'", "128.00MiB", "9.00MiB", "/dev/loop4"},
      {"'used path Label: x'", "64.00MiB", "10.00MiB", "/dev/loop5"},
      // Blank runs are cleaned like the rest of the listing; the uuid is the
      // one word that ends the line.
      {"'it's x' uuid: y'", "32.00MiB", "11.00MiB", "/dev/loop6"},
      {"none", "16.00MiB", "12.00MiB", "/dev/loop7"},
  };
  ASSERT_EQ(std::size(kCases), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.label, all[i].label);
    EXPECT_EQ("11111111-0000-0000-0000-00000000000" + std::to_string(i + 1),
              all[i].uuid);
    EXPECT_EQ(c.size, all[i].size);
    EXPECT_EQ(c.used, all[i].used);
    EXPECT_EQ(c.path, all[i].path);
    EXPECT_EQ(std::vector<std::string>{c.path}, all[i].devices);
  }
}

// A first line without the shape is read word by word as before.
TEST(FilesystemLabel, OtherFirstLinesFallBackToKeywords) {
  const auto all = qb::parse_filesystem_show(
      "Label: unquoted words uuid: u-1\n"
      "\tdevid 1 size 1.00MiB used 0.50MiB path /dev/x\n\n"
      "Label: 'no uuid here'\n\tdevid 1 size 1.00MiB used 0.50MiB path "
      "/dev/y\n");
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ("unquoted words", all[0].label);
  EXPECT_EQ("u-1", all[0].uuid);
  EXPECT_EQ("/dev/x", all[0].path);
}

}  // namespace
