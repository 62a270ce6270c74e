// Parse errors of command lines whose words hold the option library's own
// placeholders: the library built its message by replacing placeholders
// until none was left, and looped for ever on such a word.
#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/test_module.h"

using qv_test::Argv;
using qv_test::TestModule;

namespace {

TEST(OptionText, PlaceholdersInWordsGiveTheParseErrorAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // after the signature and ": "
  };
  const Case kCases[] = {
      {{"-p", "%value%"},
       "the argument ('%value%') for option '--parallelism' is invalid"},
      {{"-b", "/R", "-z", "%value%"},
       "the argument ('%value%') for option '--compress' is invalid"},
      {{"-G", "%value%"},
       "the argument ('%value%') for option '--memory-threshold' is invalid"},
      {{"--%canonical_option%"}, "unrecognised option '--%canonical_option%'"},
      {{"--x%prefix%y"}, "unrecognised option '--x%prefix%y'"},
      {{"-p", "%canonical_option%%option%"},
       "the argument ('%canonical_option%%option%') for option "
       "'--parallelism' is invalid"},
      // The byte that stands in for "%" meanwhile comes back as it was (a
      // record shows a control character escaped).
      {{"-p", "a\x01p%"},
       "the argument ('a\\x01p%') for option '--parallelism' is invalid"},
      // Ordinary words keep the library's text.
      {{"-p", "abc"},
       "the argument ('abc') for option '--parallelism' is invalid"},
      {{"--back", "/R"},
       "option '--back' is ambiguous and matches '--backup', and "
       "'--backup_list'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    TestModule module;
    Argv argv(c.args);
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(
        module.parse_module_options(argv.argc(), argv.argv(), module.options_));
    const std::string out = capture.out.text() + capture.err.text();
    EXPECT_NE(std::string::npos,
              out.find("Error: bool QvModuleUniversal::parse_module_options("
                       "int, char**, QvModuleOptions&): " +
                       c.error + " "))
        << out;
  }
}

}  // namespace
