// Tests of the client's log-file lookup in /opt/quarvel/etc/config.file: each
// case runs in its own sandbox with a private /opt/quarvel.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_host_info.h"
#include "common/qv_paths.h"
#include "support/files.h"

namespace {

// Every case rewrites or deletes the real client config file, so SetUp refuses to run outside the
// sandbox that gives each case a private /opt/quarvel.
class ClientLogfile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("QV_IN_SANDBOX");
    // An ASSERT in SetUp skips the test body. That happens when QV_IN_SANDBOX is unset or holds
    // anything other than exactly "1".
    ASSERT_TRUE(sandbox != nullptr && std::string(sandbox) == "1")
        << "run through scripts/sandbox.sh";
  }
};

TEST_F(ClientLogfile, TakesTheLastLogfileLine) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  // Expected whenever no line gives logfile a value: commented, bare, blank-only, upper-case or
  // absent.
  const std::string kDefault = "/opt/quarvel/log/Quarvel.log";
  // Per the cases, the value is the rest of the line, with its inner runs of blanks squeezed to
  // one and outer blanks and the carriage return dropped. For example, "  logfile /p/with  two"
  // gives "/p/with two".
  const Case kCases[] = {
      {"later line wins", "logfile /a\nlogfile   /b\n", "/b"},
      {"commented keyword", "#logfile /a\n", kDefault},
      {"bare keyword", "logfile\n", kDefault},
      {"keyword and blanks only", "logfile   \n", kDefault},
      {"empty file", "", kDefault},
      {"tabs and carriage return", "\tlogfile\t/var/log/q.log  \r\n",
       "/var/log/q.log"},
      {"inner runs of blanks become one", "  logfile /p/with  two\n",
       "/p/with two"},
      {"hash after the value belongs to it", "logfile /x # note\n",
       "/x # note"},
      {"later bare keyword keeps the earlier value", "logfile /a\nlogfile\n",
       "/a"},
      {"other settings and no line end", "server 1.2.3.4\nlogfile /l.log",
       "/l.log"},
      {"upper case keyword is another setting", "LOGFILE /u\n", kDefault},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file is overwritten before each lookup, so every case sees only its own text.
    qv_test::write_file(quarvel::path::kClientConfigFile, c.config);
    EXPECT_EQ(c.want, qv_utils_common::get_logfile());
  }
}

TEST_F(ClientLogfile, MissingConfigFileEndsTheProcess) {
  ::unlink(quarvel::path::kClientConfigFile);
  // EXPECT_EXIT runs the call in a child. The anchored pattern requires that this one line is all
  // it writes to stderr and that it exits with code 1.
  EXPECT_EXIT(qv_utils_common::get_logfile(), ::testing::ExitedWithCode(1),
              "^Can't open config file: /opt/quarvel/etc/config.file\n$");
}

}  // namespace
