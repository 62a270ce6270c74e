// A small concrete module for the framework's unit tests: every hook answers
// what the test sets and records that it was called.
#pragma once

#include <string>
#include <vector>

#include "module/qv_module_universal.h"

namespace qv_test {

class TestModule : public QvModuleUniversal {
 public:
  explicit TestModule(const QvModuleOptions& options = QvModuleOptions())
      : QvModuleUniversal(options) {}

  // Only prepare, release, usage_custom, make_archiving and load_custom_module_parameters append
  // to calls; the other hooks return their answer or a fixed value without recording.
  bool prepare_resource_before_backup(const bool&) override {
    calls.push_back("prepare");
    return prepare_answer;
  }
  bool release_resource_after_backup() override {
    calls.push_back("release");
    return true;
  }
  bool load_module_config() override { return config_answer; }
  void usage_custom() override { calls.push_back("usage_custom"); }
  int check_client(const bool&) override { return 0; }
  std::string get_full_module_version() override { return "9.9.9.test"; }
  int list_header_labels() override { return 0; }
  int list_all_resources() override { return 0; }
  int list_all_resources_with_header_labels() override { return 0; }
  bool resource_exists() override { return resource_answer; }
  bool before_restore() override { return true; }
  bool after_restore() override { return true; }
  bool after_restore_last_file() override { return true; }
  bool deployment(const bool&) override { return true; }
  void autonomous_options() override {}
  void make_archiving() override { calls.push_back("make_archiving"); }
  void load_custom_module_parameters() override {
    calls.push_back("load_custom_module_parameters");
  }

  // All answers start true, so a test sets only the one it wants to fail.
  bool prepare_answer = true;
  bool config_answer = true;
  bool resource_answer = true;
  // Hook names are appended in call order, so a test can check both which hooks ran and in what
  // order.
  std::vector<std::string> calls;
};

// argv for parse_module_options from a list of words; argv[0] is "/x/mod".
class Argv {
 public:
  // Every pointer is taken only after "/x/mod" is inserted, because the insert can move the
  // strings and change their data addresses; the final nullptr makes argv[argc] null, as C
  // expects.
  explicit Argv(std::vector<std::string> args) : words_(std::move(args)) {
    words_.insert(words_.begin(), "/x/mod");
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  // Counts "/x/mod" and the given words, not the trailing nullptr.
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  // Must not change after construction: pointers_ points into these strings.
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace qv_test
