// The merge of configuration files for a module that marks some options as
// optional: what stands in the value section for each kind of option.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/config_file.h"
#include "support/capture_output.h"
#include "support/log_text.h"
#include "support/test_module.h"

namespace {

// Answers the presence type the test gives per option (0, mandatory, for the
// others) and records which options it was asked about.
class PresenceModule : public qv_test::TestModule {
 public:
  int get_config_option_presence_type(const std::string& name) override {
    asked.push_back(name);
    const auto it = presence.find(name);
    return it == presence.end() ? 0 : it->second;
  }

  std::map<std::string, int> presence;
  std::vector<std::string> asked;
};

qv_config::ConfigFile file_of(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  qv_config::ConfigFile file;
  for (const auto& v : variables) file.addVariable(v.first, v.second);
  return file;
}

// The lines of the value section: everything after "# Variables value".
std::vector<std::string> value_lines(const qv_config::ConfigFile& file) {
  std::vector<std::string> lines;
  bool in_values = false;
  for (const auto& entity : file) {
    const std::string line = entity->get();
    if (in_values) lines.push_back(line);
    if (line == "# Variables value") in_values = true;
  }
  return lines;
}

TEST(ConfigMerge, LeavesOutAnOptionalOptionThatHasNoValue) {
  struct Case {
    const char* name;
    std::map<std::string, int> presence;
    std::vector<std::string> values;
    std::vector<std::string> warned;
  };
  // New file: a, b, c, d; the old file sets b, the update file c.
  const Case kCases[] = {
      {"every option mandatory",
       {},
       {"a ", "b old-b", "c update-c", "d "},
       {"a", "d"}},
      {"a optional", {{"a", 1}}, {"b old-b", "c update-c", "d "}, {"d"}},
      {"any non-zero type is optional",
       {{"a", 2}, {"d", -1}},
       {"b old-b", "c update-c"},
       {}},
      {"an optional option keeps its old or forced value",
       {{"b", 1}, {"c", 1}},
       {"a ", "b old-b", "c update-c", "d "},
       {"a", "d"}},
  };
  const qv_config::ConfigFile old_file =
      file_of({{"b", "old-b"}, {"c", "old-c"}, {"gone", "old"}});
  const qv_config::ConfigFile new_file =
      file_of({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  const qv_config::ConfigFile update_file = file_of({{"c", "update-c"}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PresenceModule module;
    module.presence = c.presence;
    qv_test::CaptureOutput capture;
    const qv_config::ConfigFile merged =
        module.get_merged_config(old_file, new_file, update_file);
    const std::string log = capture.out.text() + capture.err.text();

    EXPECT_EQ(c.values, value_lines(merged));
    EXPECT_EQ(std::vector<std::string>({"a", "b", "c", "d"}), module.asked);
    for (const char* name : {"a", "b", "c", "d"}) {
      const bool warned =
          std::find(c.warned.begin(), c.warned.end(), name) != c.warned.end();
      EXPECT_EQ(warned, qv_test::contains(log, std::string("Variable '") +
                                                   name + "' is mandatory"))
          << name << "\n"
          << log;
    }
  }
}

}  // namespace
