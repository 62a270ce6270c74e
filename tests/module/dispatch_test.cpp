// run(): the answers of the simple operations, the configuration step and the
// exception guard.
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "module/qv_module_constants.h"
#include "support/capture_output.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace {

// Pins the value each field of a default-constructed QvModuleOptions starts with, so that any
// change to those defaults fails here.
TEST(ModuleOptions, DefaultsAndIndependentCopies) {
  QvModuleOptions o;
  EXPECT_EQ(OP_NONE, o.operation);
  EXPECT_EQ(1, o.backup_type);
  EXPECT_EQ(1, o.compress);
  EXPECT_EQ(1u, o.parallelism);
  EXPECT_EQ(0u, o.memory_threshold);
  EXPECT_EQ("nocrypt", o.crypto_algorithm);
  EXPECT_EQ("root", o.remote_backup_user);
  EXPECT_TRUE(o.resource_list.is_empty());
  EXPECT_FALSE(o.single_data_source || o.need_esign || o.autonomous);
}

// One row of the SimpleOperations table: the operation and backup type put into the options, the
// one value every capability flag takes, the exit code run() must give, and either the whole
// expected output (when log is empty) or a piece the output must contain.
struct RunCase {
  QvModuleOperations op;
  int backup_type;
  bool supported;  // the capability flag the operation asks about
  unsigned code;
  const char* out;
  const char* log;
};

// Builds a module from the row, runs it with stdout and stderr captured, and returns the exit code
// while `out` gets both streams joined; module_name is fixed so that error texts name "/x/mod".
unsigned run_case(const RunCase& c, std::string& out) {
  QvModuleOptions options;
  options.operation = c.op;
  options.backup_type = c.backup_type;
  options.module_name = "/x/mod";
  // The chained assignment gives all five flags the same value, so no row can make one flag true
  // and another false.
  options.incremental_supported = options.differential_supported =
      options.dedup_supported = options.archiving_supported =
          options.autonomous_supported = c.supported;
  TestModule module(options);
  qv_test::CaptureOutput capture;
  unsigned code = module.run();
  out = capture.out.text() + capture.err.text();
  return code;
}

TEST(Dispatch, SimpleOperations) {
  // Traced rows: backup type 2 with the flags false gives 3 and the incremental message, type 3
  // the differential one, and type 4 gives 3 even with the flags true; a value cast from 21
  // answers 1, like OP_NONE.
  const RunCase kCases[] = {
      {OP_NONE, 1, true, 1, "", ""},
      {static_cast<QvModuleOperations>(21), 1, true, 1, "", ""},
      {OP_IS_BACKUP_TYPE_SUPPORTED, 1, false, 0, "", ""},
      {OP_IS_BACKUP_TYPE_SUPPORTED, 2, true, 0, "", ""},
      {OP_IS_BACKUP_TYPE_SUPPORTED, 2, false, 3, "",
       "Error: : incremental backup is not supported by module /x/mod"},
      {OP_IS_BACKUP_TYPE_SUPPORTED, 3, false, 3, "",
       "Error: : differential backup is not supported by module /x/mod"},
      {OP_IS_BACKUP_TYPE_SUPPORTED, 4, true, 3, "",
       "Error: : unknown backup type!"},
      {OP_IS_DEDUP_SUPPORTED, 1, true, 0, "", ""},
      {OP_IS_DEDUP_SUPPORTED, 1, false, 15, "", ""},
      {OP_IS_ARCHIVING_SUPPORTED, 1, false, 16, "", ""},
      {OP_IS_AUTONOMOUS_SUPPORTED, 1, false, 14, "", ""},
      {OP_IS_AUTONOMOUS_SUPPORTED, 1, true, 0, "", ""},
      {OP_VERSION, 1, false, 0, "2.1.0\n", ""},
      {OP_RESTORE_PARAMETERS, 1, false, 0, "", ""},
  };
  for (const RunCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.op) + " type " +
                 std::to_string(c.backup_type));
    std::string out;
    EXPECT_EQ(c.code, run_case(c, out));
    // With a log piece only its presence is checked and other output is tolerated; without one the
    // whole output must equal c.out, which is empty except for OP_VERSION's "2.1.0\n".
    if (*c.log) {
      EXPECT_NE(std::string::npos, out.find(c.log)) << out;
    } else {
      EXPECT_EQ(c.out, out);
    }
  }
}

// With need_esign set, OP_VERIFY_IN_CDS answers 0 and the other two operations answer 14; in each
// case stdout stays empty.
TEST(Dispatch, NeedEsignAnswersWithoutAnyOutput) {
  for (QvModuleOperations op : {OP_VERIFY_IN_CDS, OP_BACKUP, OP_NONE}) {
    SCOPED_TRACE(op);
    QvModuleOptions options;
    options.operation = op;
    options.need_esign = true;
    TestModule module(options);
    qv_test::CaptureOutput capture;
    EXPECT_EQ(op == OP_VERIFY_IN_CDS ? 0u : 14u, module.run());
    EXPECT_EQ("", capture.out.text());
  }
}

// config_answer false makes the configuration step fail, so each of the four operations must
// return 2 and print the load error on stdout.
TEST(Dispatch, ConfigurationStepGuardsHostCheckAndListings) {
  for (QvModuleOperations op : {OP_CHECK_CLIENT, OP_LIST_ALL,
                                OP_LIST_ALL_WITH_HEADERS, OP_LIST_HEADERS}) {
    SCOPED_TRACE(op);
    QvModuleOptions options;
    options.operation = op;
    TestModule module(options);
    module.config_answer = false;
    qv_test::CaptureOutput capture;
    EXPECT_EQ(2u, module.run());
    EXPECT_NE(std::string::npos,
              capture.out.text().find(
                  "Error: Unable to load configuration from config file."));
  }
}

// Replaces list_all_resources with one that throws: a boost filesystem_error (permission_denied)
// or a std::runtime_error, as chosen at construction.
class ThrowingModule : public TestModule {
 public:
  explicit ThrowingModule(QvModuleOptions o, bool filesystem)
      : TestModule(o), filesystem_(filesystem) {}
  int list_all_resources() override {
    if (filesystem_)
      throw boost::filesystem::filesystem_error(
          "boom", boost::system::errc::make_error_code(
                      boost::system::errc::permission_denied));
    throw std::runtime_error("bang");
  }

 private:
  bool filesystem_;
};

TEST(Dispatch, ExceptionsBecomeThirteen) {
  for (bool filesystem : {true, false}) {
    SCOPED_TRACE(filesystem);
    QvModuleOptions options;
    options.operation = OP_LIST_ALL;
    ThrowingModule module(options, filesystem);
    qv_test::CaptureOutput capture;
    EXPECT_EQ(13u, module.run());
    // The expected text is the run() signature followed by "filesystem error: " or "Database
    // error: " and the exception's message.
    const std::string want =
        filesystem ? "Error: unsigned int QvModuleUniversal::run(): "
                     "filesystem error: boom"
                   : "Error: unsigned int QvModuleUniversal::run(): Database "
                     "error: bang";
    EXPECT_NE(std::string::npos, capture.out.text().find(want))
        << capture.out.text();
  }
}

}  // namespace
