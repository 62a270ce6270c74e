// Tests of the configuration files: parsing, editing, saving and copying.
#include "common/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/non_regular_input.h"

namespace {

using qv_config::ConfigFile;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;

// Every call saves to the same "saved.config" in the directory and reads it back, so repeated
// calls with one directory see only the latest save. A failed save is recorded as a non-fatal
// failure, and the file is still read.
std::string saved_form(const ConfigFile& file, const TempDir& dir) {
  const std::string out = dir / "saved.config";
  EXPECT_TRUE(file.save(out));
  return read_file(out);
}

// The saved column shows how lines are normalised. Blanks are trimmed at both ends, a name and its
// value are joined by exactly one blank, and a repeated name takes its last value at the first
// name's place. For example, "x 1\ny z\nx 2\n" saves as "x 2\ny z\n".
TEST(ConfigFile, ParsesAndSavesLines) {
  struct Case {
    const char* name;
    const char* input;
    const char* saved;
    // When this is null, only the saved text of the case is compared.
    const char* variable;  // looked up when not null
    const char* value;
  };
  const Case kCases[] = {
      {"empty file", "", "", nullptr, nullptr},
      {"blank lines only", "   \n\t\n\n", "", nullptr, nullptr},
      {"comment keeps its inner blank", "   # note   \n", "# note\n", nullptr,
       nullptr},
      {"bare comment sign", "#\n", "#\n", nullptr, nullptr},
      {"name without value", "name\n", "name \n", "name", ""},
      {"blanks inside the value stay", "a   b  c\n", "a b  c\n", "a", "b  c"},
      {"tab separates like a blank", "a\tb\n", "a b\n", "a", "b"},
      {"blanks and tabs around", "\t key \t value \t\n", "key value\n", "key",
       "value"},
      {"name given twice", "x 1\ny z\nx 2\n", "x 2\ny z\n", "x", "2"},
      {"hash after the name is value", "x 1 # one\n", "x 1 # one\n", "x",
       "1 # one"},
      {"carriage returns", "k v\r\n#c\r\n", "k v\n#c\n", "k", "v"},
      {"no final line break", "#a\nb c", "#a\nb c\n", "b", "c"},
  };
  // Each case gets its own TempDir, so files left by one case can't affect the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "in.config", c.input);
    ConfigFile file(dir / "in.config");
    EXPECT_EQ(c.saved, saved_form(file, dir));
    if (c.variable) {
      EXPECT_TRUE(file.variableExists(c.variable));
      EXPECT_EQ(c.value, file[c.variable]);
    }
  }
}

// Parsing the saved form again and saving it must give the same text. Normalisation is expected to
// be idempotent.
TEST(ConfigFile, RoundTripIsStable) {
  TempDir dir;
  write_file(dir / "in.config",
             "  # head\n\nx\t1\ny 2 # two\nx 3\n#tail\nempty\n");
  const ConfigFile first(dir / "in.config");
  const std::string once = saved_form(first, dir);
  // Traced: "  # head" loses its leading blanks, the blank line is dropped, "x\t1" is overwritten
  // in place by the later "x 3", and "empty" gains a trailing blank.
  EXPECT_EQ("# head\nx 3\ny 2 # two\n#tail\nempty \n", once);

  write_file(dir / "again.config", once);
  EXPECT_EQ(once, saved_form(ConfigFile(dir / "again.config"), dir));
}

TEST(ConfigFile, CopiesOwnTheirNames) {
  TempDir dir;
  auto original = std::make_unique<ConfigFile>();
  original->addComment("c");
  original->addVariable("a", "1");
  original->addVariable("b", "2");

  // Both the copy and the assignment are taken before the original changes. Destroying the
  // original afterwards shows whether either one still refers to its index.
  ConfigFile copy(*original);
  ConfigFile assigned;
  assigned.addVariable("old", "gone");
  assigned = *original;
  original->addVariable("a", "changed");
  original.reset();  // the copies must not point into the original's index

  EXPECT_EQ("#c\na 1\nb 2\n", saved_form(copy, dir));
  EXPECT_EQ("#c\na 1\nb 2\n", saved_form(assigned, dir));
  // Assignment replaces the whole content. The variable "old" must not survive merged with the
  // copied lines.
  EXPECT_FALSE(assigned.variableExists("old"));
}

TEST(ConfigFile, EditsKeepOrder) {
  TempDir dir;
  ConfigFile file;
  file.addVariable("a", "1");
  // The text is stored after a '#' exactly as given, so the leading blank here becomes "# note".
  file.addComment(" note");
  file.addVariable("b", "2");
  file.addVariable("a", "3");  // in place
  EXPECT_EQ("a 3\n# note\nb 2\n", saved_form(file, dir));

  EXPECT_TRUE(file.commentExists("# note"));
  EXPECT_FALSE(file.commentExists(" note"));
  // Comment lookup and removal match the whole stored line, '#' included, so this call removes
  // nothing.
  file.removeComment(" note");  // the '#' is part of the line: nothing goes
  file.removeComment("# note");
  file.removeVariable("a");
  EXPECT_EQ("b 2\n", saved_form(file, dir));
  // A name that was removed and then added again is placed at the end, not at its old position.
  file.addVariable("a", "4");  // a removed name comes back at the end
  EXPECT_EQ("b 2\na 4\n", saved_form(file, dir));

  file.clear();
  EXPECT_EQ("", saved_form(file, dir));
  EXPECT_FALSE(file.variableExists("b"));
}

TEST(ConfigFile, AbsentVariableThrowsItsName) {
  ConfigFile file;
  file.addVariable("present", "1");
  try {
    (void)file["missing"];
    ADD_FAILURE() << "no exception";
  } catch (const qv_config::VariableAbsentException& e) {
    // The exception's message is the missing name alone. A failed lookup does not create the
    // variable, as the checks below show.
    EXPECT_STREQ("missing", e.what());
  }
  EXPECT_THROW(file.removeVariable("missing"),
               qv_config::VariableAbsentException);
  EXPECT_FALSE(file.variableExists("missing"));
  EXPECT_EQ("1", file["present"]);
}

TEST(ConfigFile, UnreadableFileThrowsAndKeepsContent) {
  TempDir dir;
  const std::string missing = dir / "missing dir/it's.config";
  try {
    ConfigFile file(missing);
    ADD_FAILURE() << "no exception";
  } catch (const qv_config::WrongConfigException& e) {
    // The message quotes the path with its apostrophe escaped by a backslash.
    EXPECT_EQ("Can't open file '" + dir.path() + "/missing dir/it\\'s.config'",
              std::string(e.what()));
  }

  ConfigFile file;
  file.addVariable("kept", "1");
  EXPECT_THROW(file.load(missing), qv_config::WrongConfigException);
  // A failed load leaves the content already held unchanged.
  EXPECT_EQ("kept 1\n", saved_form(file, dir));

  write_file(dir / "more.config", "more 2\n");
  // A successful load adds the file's lines after the current ones instead of clearing them first.
  file.load(dir / "more.config");  // appends
  EXPECT_EQ("kept 1\nmore 2\n", saved_form(file, dir));
}

// A FIFO at a configuration file's path used to hold the run in open() for
// good, and a link to /dev/zero to be read until memory ran out.
TEST(ConfigFile, FileThatIsNotRegularIsRefusedAtOnce) {
  TempDir dir;
  const std::string path = dir / "module.config";
  for (const std::string& kind : qv_test::non_regular_kinds()) {
    SCOPED_TRACE(kind);
    qv_test::make_non_regular(kind, path);
    // The lambda returns 0 when the file is refused with the exact message, 2 when it is refused
    // with another message, and 1 when it opens. The time limit turns a hang into a failed check.
    EXPECT_EQ(0, qv_test::result_within(qv_test::kInputRefusalLimit, [&] {
                try {
                  ConfigFile file(path);
                } catch (const qv_config::WrongConfigException& e) {
                  return std::string(e.what()) ==
                                 "Can't open file '" + path + "'"
                             ? 0
                             : 2;
                }
                return 1;
              }));
  }
}

TEST(ConfigFile, SaveReportsFailedWrites) {
  TempDir dir;
  ConfigFile file;
  file.addVariable("a", "1");
  // The device takes the open but refuses the data.
  EXPECT_FALSE(file.save("/dev/full"));
  // Saving into a directory that does not exist fails, and the directory is not created.
  EXPECT_FALSE(file.save(dir / "missing/a.config"));
  EXPECT_FALSE(boost::filesystem::exists(dir / "missing"));
}

TEST(ConfigFile, SaveReplacingKeepsModeAndFollowsLinks) {
  TempDir dir;
  const std::string target = dir / "module.config";
  write_file(target, "old 1\n");
  ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
  ASSERT_EQ(0, ::symlink("module.config", (dir / "link.config").c_str()));

  ConfigFile file;
  file.addVariable("new", "2");
  std::string error;
  // The save goes through the symbolic link. The target gets the new text and keeps mode 0640, and
  // the link stays a link.
  ASSERT_TRUE(file.saveReplacing(dir / "link.config", error)) << error;
  EXPECT_EQ("new 2\n", read_file(target));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  ASSERT_EQ(0, ::lstat((dir / "link.config").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No temporary file is left beside the target.
  EXPECT_EQ(2, std::distance(boost::filesystem::directory_iterator(dir.path()),
                             boost::filesystem::directory_iterator()));
}

TEST(ConfigFile, SaveReplacingFailureLeavesNothing) {
  TempDir dir;
  ConfigFile file;
  file.addVariable("a", "1");
  std::string error;
  EXPECT_FALSE(file.saveReplacing(dir / "missing/a.config", error));
  EXPECT_NE(std::string::npos, error.find("missing/a.config")) << error;
  // A device is never replaced by a regular file.
  EXPECT_FALSE(file.saveReplacing("/dev/full", error));
  // The error names the device, and the device is still a character device afterwards.
  EXPECT_EQ("Can't replace '/dev/full': not a regular file", error);
  struct stat st {};
  ASSERT_EQ(0, ::stat("/dev/full", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
