// A TestModule whose restore hooks answer what the test sets and record
// their calls, and which accepts the client-defined storage types the test
// names.
#pragma once

#include <set>
#include <string>

#include "support/test_module.h"

namespace qv_test {

// Each overridden hook appends its name to calls and returns the public field that the test sets,
// all true by default.
class RestoreTestModule : public TestModule {
 public:
  explicit RestoreTestModule(const QvModuleOptions& options = QvModuleOptions())
      : TestModule(options) {}

  // An empty set refuses every type.
  bool check_supported_client_defined_storage(int type) override {
    return supported_types.count(type) != 0;
  }
  bool before_restore() override { return hook("before_restore", before); }
  bool after_restore() override { return hook("after_restore", after); }
  bool after_restore_last_file() override {
    return hook("after_restore_last_file", last_file);
  }
  bool deployment(const bool& replica) override {
    // The name depends on `replica`, so a test can tell the two deployments apart in calls.
    return hook(replica ? "deployment(true)" : "deployment(false)", deploy);
  }
  // Answers directory_answer, 0 by default, unless use_base_directory hands the choice to
  // QvModuleUniversal.
  int define_restore_directory() override {
    calls.push_back("define_restore_directory");
    return use_base_directory ? QvModuleUniversal::define_restore_directory()
                              : directory_answer;
  }
  // Recorded, then left to QvModuleUniversal, so the real replica application runs.
  bool apply_replica() override {
    calls.push_back("apply_replica");
    return QvModuleUniversal::apply_replica();
  }
  void close_restore() override {
    calls.push_back("close_restore");
    QvModuleUniversal::close_restore();
  }

  std::set<int> supported_types;
  bool before = true;
  bool after = true;
  bool last_file = true;
  bool deploy = true;
  bool use_base_directory = false;
  int directory_answer = 0;

 private:
  // Records the call before answering, so a refused hook still shows up in calls.
  bool hook(const char* name, bool answer) {
    calls.push_back(name);
    return answer;
  }
};

}  // namespace qv_test
