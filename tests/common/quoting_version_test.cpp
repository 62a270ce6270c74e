// The version, the message quoting and the shell quoting of command values.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_quoting.h"
#include "common/qv_size_literals.h"
#include "common/qv_version.h"

namespace {

TEST(Version, PrintsAndSuccession) {
  EXPECT_EQ("2.1.0", quarvel::version_current_string);
  EXPECT_EQ("0.0.0", quarvel::version_unknown.to_string());
  EXPECT_EQ(L"2.1.0", quarvel::version_current.to_wstring());
  struct Case {
    quarvel::Version a, b;
    bool accessible;
  };
  // Each row asks whether a is accessible from b. A patch one above passes, two above does not,
  // and an older a does not. The next minor or major passes only at patch zero: 2.2.0 from 2.1.7
  // passes, 2.2.1 does not.
  const Case kCases[] = {
      {{2, 1, 1}, {2, 1, 0}, true},  {{2, 1, 2}, {2, 1, 0}, false},
      {{2, 1, 0}, {2, 1, 1}, false}, {{2, 2, 0}, {2, 1, 7}, true},
      {{2, 2, 1}, {2, 1, 7}, false}, {{3, 0, 0}, {2, 9, 4}, true},
      {{3, 1, 0}, {2, 9, 4}, false}, {{2, 1, 0}, {2, 1, 0}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.to_string() + " from " + c.b.to_string());
    EXPECT_EQ(c.accessible, c.a.is_accessible_from(c.b));
  }
  // The literals count in powers of 1024: 1_MB is 1024 × 1024 = 1048576 and 3_KB is 3 × 1024 =
  // 3072.
  EXPECT_EQ(1048576u, 1_MB);
  EXPECT_EQ(3072u, 3_KB);
}

TEST(AsQuoted, EscapesDelimiterAndEscapeCharacter) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Both the delimiter and the escape character get the escape character before them, so a"b\c
  // becomes "a\"b\\c".
  const Case kCases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, quarvel::as_quoted(c.in, '"', '\\'));
  }
  EXPECT_EQ("'it\\'s'", quarvel::as_quoted_single("it's"));
  EXPECT_EQ("''", quarvel::as_quoted_single(""));
}

TEST(ShellQuoted, OrdinaryValuesStayAndOthersAreOneWord) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Values made only of the characters in the first row pass through unchanged; any other value is
  // wrapped in apostrophes, and an apostrophe inside becomes '\'' (close the quote, an escaped
  // apostrophe, reopen the quote).
  const Case kCases[] = {
      {"/data/vol_1.2,x:y@h%p+q=r-s", "/data/vol_1.2,x:y@h%p+q=r-s"},
      {"", "''"},
      {"two  blanks", "'two  blanks'"},
      {"it's", "'it'\\''s'"},
      {"a;rm -rf /", "'a;rm -rf /'"},
      {"$(id)", "'$(id)'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, quarvel::shell_quoted(c.in));
  }
}

TEST(ShellQuoted, ShellReceivesExactlyOneUnchangedWord) {
  // The real shell is the judge: printf gets one argument, byte for byte.
  for (const char* value :
       {"it's", "a b", "x;y", "$(echo no)", "`echo no`", "\\", "'", "*", ""}) {
    SCOPED_TRACE(value);
    // printf puts one '|' after each word it gets, so a value that split into two words would
    // print two bars.
    const std::string cmd = "printf '%s|' " + quarvel::shell_quoted(value);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // The status is 0 only if the shell itself ran and exited with 0.
    ASSERT_EQ(0, ::pclose(pipe));
    EXPECT_EQ(std::string(value) + "|", out);
  }
}

}  // namespace
