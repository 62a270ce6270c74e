// The module parameter string of -e and the members it sets.
#include <fstream>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/files.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace {

struct Outcome {
  std::unique_ptr<TestModule> module;
  std::string log;
};

// Builds a fresh TestModule, sets only options_.module_params, and runs parce_param_string with
// both streams captured; the log joins stdout text before stderr text, so a case can check members
// and messages from one call.
Outcome parse_params(const std::string& params) {
  Outcome o{std::make_unique<TestModule>(), ""};
  o.module->options_.module_params = params;
  qv_test::CaptureOutput capture;
  o.module->parce_param_string();
  o.log = capture.out.text() + capture.err.text();
  return o;
}

TEST(ParamString, DefaultsAndCustomHookWithEmptyString) {
  Outcome o = parse_params("");
  const TestModule& m = *o.module;
  EXPECT_EQ("sha2", m.hash_algorithm);
  EXPECT_EQ(256, m.hash_length);
  EXPECT_EQ(16384, m.block_size);
  EXPECT_EQ((std::vector<std::string>{
                "worker_parallelism", "network_parallelism",
                "enable_multithreading", "enable_flexible_dedup"}),
            m.qvfd_flag_names);
  EXPECT_TRUE(m.qvfd_flags.empty());
  EXPECT_TRUE(m.special_params.empty());
  // Even an empty parameter string still calls the custom-parameter hook, exactly once and with no
  // other recorded call.
  EXPECT_EQ(std::vector<std::string>{"load_custom_module_parameters"}, m.calls);
  EXPECT_EQ("", o.log);
}

TEST(ParamString, SetsMembersPerKey) {
  // Traced values: " 512x" reads as 512 and "64k" as 64, tmp_catalog keeps everything after the
  // first colon ("a:b"), the empty item between ",," is skipped silently, a repeated flag keeps
  // its last value (8) while a repeated unknown key keeps its first (1).
  Outcome a = parse_params(
      "qvd_hash_algorithm:blake,qvd_hash_length: 512x,qvd_block_size:64k,"
      "file_list:true,numeric_owner:t,last:true,tmp_catalog:a:b,"
      "without_deployment_restore:yes,use_snapshot:t,"
      "ignore_errors_snapshot:false,snapshot_type:dattobd,,"
      "worker_parallelism:4,worker_parallelism:8,x:1,x:2");
  const TestModule& m = *a.module;
  EXPECT_EQ("blake", m.hash_algorithm);
  EXPECT_EQ(512, m.hash_length);
  EXPECT_EQ(64, m.block_size);
  EXPECT_TRUE(m.file_list);
  EXPECT_TRUE(m.numeric_owner);
  EXPECT_TRUE(m.last);
  EXPECT_EQ("a:b", m.tmp_catalog);
  EXPECT_TRUE(m.without_deployment_restore);
  EXPECT_TRUE(m.use_os_snapshot);
  EXPECT_FALSE(m.ignore_errors_snapshot);
  EXPECT_EQ("dattobd", m.os_snapshot_type);
  EXPECT_EQ("8", m.qvfd_flags.at("worker_parallelism"));
  EXPECT_EQ("1", m.special_params.at("x"));
  EXPECT_EQ("", a.log);
}

TEST(ParamString, ValuesThatMatchNothingAndTheirMessages) {
  struct Case {
    const char* params;
    const char* log;  // what must appear, "" for nothing at all
  };
  // Each string here must leave the defaults in place (file_list and last false, snapshot size 10,
  // type empty); "True" is not a true value, yet nothing is logged for it.
  const Case kCases[] = {
      {"file_list:True", ""},
      {"last:",
       "Warning: void QvModuleUniversal::parce_param_string(): "
       "Separator ':' is not found in string: last"},
      {"last", "Separator ':' is not found in string: last"},
      {"snapshot_type:LVM", "Warning: Wrong value of snapshot_type, ignore..."},
      {"snapshot_size:0",
       "Warning: Wrong OS snaphot size: 0, set to default value: 10%"},
      {"snapshot_size:abc",
       "Error: void QvModuleUniversal::parce_param_string(): can't convert "
       "abc to int"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    Outcome o = parse_params(c.params);
    // A non-empty expected text only has to appear somewhere in the log, while an empty one
    // demands a log with nothing at all.
    if (*c.log) {
      EXPECT_NE(std::string::npos, o.log.find(c.log)) << o.log;
    } else {
      EXPECT_EQ("", o.log);
    }
    EXPECT_FALSE(o.module->file_list);
    EXPECT_FALSE(o.module->last);
    EXPECT_EQ(10, o.module->os_snapshot_size);
    EXPECT_EQ("", o.module->os_snapshot_type);
  }
}

TEST(ParamString, SnapshotSizesAndLvmForm) {
  Outcome a = parse_params("lvm_snapshot_size:15");
  EXPECT_EQ(15, a.module->os_snapshot_size);
  EXPECT_TRUE(a.module->use_os_snapshot);
  EXPECT_EQ("lvm", a.module->os_snapshot_type);

  // The lvm form sets the size, turns snapshots on and picks "lvm"; an unparsable lvm size keeps
  // the earlier snapshot_size of 20 and sets neither of the others.
  Outcome b = parse_params("snapshot_size:20,lvm_snapshot_size:abc");
  EXPECT_EQ(20, b.module->os_snapshot_size);
  EXPECT_FALSE(b.module->use_os_snapshot);
  EXPECT_EQ("", b.module->os_snapshot_type);
}

TEST(ParamString, UnknownKeysAndScriptsAreKeptForTheModule) {
  const qv_test::TempDir dir("/tmp", "qv-params-%%%%-%%%%");
  const std::string script = dir / "before.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  // The blank after the comma makes " numeric_owner" an unknown key kept with its blank; a script
  // path that does not exist leaves the member empty but stays readable as a special parameter,
  // while an existing file is taken.
  Outcome o = parse_params(
      "file_list:true, numeric_owner:true,"
      "script_before_snapshot:/nonexistent/s.sh,"
      "script_after_snapshot:" +
      script);
  const TestModule& m = *o.module;
  EXPECT_TRUE(m.file_list);
  EXPECT_FALSE(m.numeric_owner);
  EXPECT_EQ("true", m.special_params.at(" numeric_owner"));
  EXPECT_EQ("", m.script_before_snapshot_);
  EXPECT_EQ(script, m.script_after_snapshot_);

  std::string value = "unchanged";
  EXPECT_TRUE(m.find_special_param("script_before_snapshot", value));
  EXPECT_EQ("/nonexistent/s.sh", value);
  // On a missing key find_special_param returns false and leaves the out-argument as it was.
  value = "unchanged";
  EXPECT_FALSE(m.find_special_param("missing", value));
  EXPECT_EQ("unchanged", value);
  EXPECT_TRUE(m.has_special_param_passed_from_client(" numeric_owner"));
  EXPECT_FALSE(m.has_special_param_passed_from_client("numeric_owner"));
}

TEST(ParamString, BadHashNumbersEndTheWholeParse) {
  // A word or a number beyond int range for a hash setting throws out of the parse; an empty value
  // is treated as a missing separator instead.
  for (const char* params : {"qvd_block_size:big", "qvd_hash_length:",
                             "qvd_hash_length:99999999999"}) {
    SCOPED_TRACE(params);
    TestModule m;
    m.options_.module_params = params;
    qv_test::CaptureOutput capture;
    if (std::string(params) == "qvd_hash_length:") {
      // An empty value is a missing separator, not a number.
      EXPECT_NO_THROW(m.parce_param_string());
    } else {
      EXPECT_ANY_THROW(m.parce_param_string());
    }
  }
}

}  // namespace
