// Client-defined storages without the task files: archive names, storage
// records, deletion requests, the choice of a storage and what it changes.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/log_text.h"
#include "support/restore_test_module.h"

using qv_test::RestoreTestModule;
using qv_test::TestModule;

namespace {

using Info = QvModuleUniversal::ClientDefinedStorageInfo;
using ArchiveInfo = QvModuleUniversal::ClientDefinedArchiveInfo;

// Each case gives an archive name and what split_client_defined_archive_name should report: the
// result, the storage type, the id and the rest after the id. The type word may be followed by
// '@', ':' or '/', as the first three cases show. On a refusal the fields show how far the split
// got: "local-directory@5" writes type 1, id 5 and an empty rest, while "local-directory@x@n"
// writes only type 1.
TEST(ClientDefinedArchiveName, Splits) {
  struct Case {
    const char* name;
    bool ok;
    int type, id;
    const char* rest;
  };
  const Case kCases[] = {
      {"local-directory@5@archive1", true, 1, 5, "archive1"},
      {"default:9@x", true, 3, 9, "x"},
      {"s3/12abc@y", true, 2, 12, "y"},
      {"local-directory@-3@/store/a b.qvfd", true, 1, -3, "/store/a b.qvfd"},
      {"local-directory@5", false, 1, 5, ""},
      {"local-directory@x@n", false, 1, -1, "untouched"},
      {"local-directory@99999999999@n", false, 1, -1, "untouched"},
      {"local-directory", false, 1, -1, "untouched"},
      {"local-directory@", false, 1, -1, "untouched"},
      {"nfs@1@n", false, -1, -1, "untouched"},
      {"", false, -1, -1, "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveInfo info;
    // Both numbers start at -1 and the name at "untouched", so any field the split wrote, even on
    // a refused name, differs from its starting value.
    info.type = info.id = -1;
    info.name = "untouched";
    EXPECT_EQ(c.ok, QvModuleUniversal::split_client_defined_archive_name(c.name,
                                                                         info));
    EXPECT_EQ(c.type, info.type);
    EXPECT_EQ(c.id, info.id);
    EXPECT_EQ(c.rest, info.name);
  }
}

// Each case gives a storage record and either the type, id and path it yields, or the reason
// logged after the function signature in the Error record.
TEST(ClientDefinedStorageRecord, ParsesOrRefusesWithTheReason) {
  struct Case {
    const char* record;
    bool ok;
    int type, id;
    const char* path;
    const char* error;  // part of the Error record, when refused
  };
  // An empty method object gives type 3, a local-directory value gives type 1 with the plain
  // string, and an s3 value gives type 2 with its JSON text: "\"bucket\"" keeps its quotes.
  // Members of the method before the type key and extra top-level members are passed over. The id
  // must fit an int: -2147483648 is taken, while 2147483648 and -2147483649, one past each end,
  // are out of range.
  const Case kCases[] = {
      {R"({"id":4,"method":{}})", true, 3, 4, "", ""},
      {R"({"id":5,"method":{"local-directory":"/store/a"},"x":1})", true, 1, 5,
       "/store/a", ""},
      {R"({"id":5,"method":{"other":1,"local-directory":"/d"}})", true, 1, 5,
       "/d", ""},
      {R"({"id":6,"method":{"s3":"bucket"}})", true, 2, 6, "\"bucket\"", ""},
      {R"({"id":6,"method":{"s3":{"k":"v"}}})", true, 2, 6, R"({"k":"v"})", ""},
      // A directory keeps its quotes and backslashes: they are part of its
      // name.
      {R"({"id":7,"method":{"local-directory":"/st\"o\\re"}})", true, 1, 7,
       "/st\"o\\re", ""},
      {R"({"id":-2147483648,"method":{}})", true, 3, -2147483648, "", ""},
      {R"({"id":2147483648,"method":{}})", false, 0, 0, "",
       ": id is out of range: "},
      {R"({"id":-2147483649,"method":{}})", false, 0, 0, "",
       ": id is out of range: "},
      {R"({"id":18446744073709551615,"method":{}})", false, 0, 0, "",
       ": id is out of range: "},
      {R"({"id":5.0,"method":{}})", false, 0, 0, "", ": id is not a number: "},
      {R"({"id":"5","method":{}})", false, 0, 0, "", ": id is not a number: "},
      {R"({"id":5,"method":{"nfs":"/x"}})", false, 5, 5, "",
       ": can't parse client defined storage json string: "},
      {R"({"id":5,"method":[]})", false, 5, 5, "", ": method is not an object"},
      {R"({"id":5})", false, 0, 0, "", ": storage record format is invalid: "},
      {R"([1,2])", false, 0, 0, "", ": json value is not an object"},
      {R"({"id":5,)", false, 0, 0, "", ": boost::json: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    Info info;
    // The capture collects stdout, where the Error record is written, so its text can be searched.
    qv_test::CaptureOutput capture;
    EXPECT_EQ(c.ok, QvModuleUniversal::split_client_defined_storage_record(
                        c.record, info));
    const std::string log = capture.out.text();
    if (c.ok) {
      EXPECT_EQ(c.type, info.type);
      EXPECT_EQ(c.path, info.path);
      // A record that is accepted writes nothing at all to the log.
      EXPECT_EQ("", log);
    } else {
      // The reason is appended straight to the signature, so it must follow the signature exactly
      // and not merely appear somewhere in the log.
      EXPECT_NE(std::string::npos,
                log.find("Error: static bool "
                         "QvModuleUniversal::split_client_defined_storage_"
                         "record(const string&, "
                         "QvModuleUniversal::ClientDefinedStorageInfo&)" +
                         std::string(c.error)))
          << log;
    }
    // An expected id of 0 on a refusal means the id is not checked. The nfs and array-method cases
    // expect 5 because their id was already read before the method was rejected.
    if (c.ok || c.id != 0) {
      EXPECT_EQ(c.id, info.id);
    }
  }
}

// A refused record was logged whole, the keys of its store included, where
// any user could read them.  What is shown keeps what names the storage and
// hides every other value; a line that is not JSON shows only its size.
TEST(ClientDefinedStorageRecord, RefusedRecordsShowNoSecret) {
  struct Case {
    std::string record;
    std::string shown;  // what follows the reason in the Error record
  };
  // The record closes one brace too few, so it cannot be parsed and only its length in bytes may
  // be shown.
  const std::string syntax_error =
      R"({"id":5,"method":{"s3":{"secret_key":"SK6666"}})";
  // In the records that parse, the id member and the local-directory path appear as they were, and
  // every other value becomes "***". This includes an s3 string, a token beside the path, and each
  // element of an array id, even the number 1. The second case pins only the tail from "method"
  // onward.
  const Case kCases[] = {
      {R"({"id":"5","method":{"s3":{"access_key":"AK1111","secret_key":"SK2222"}},"password":"PW3333"})",
       R"(: id is not a number: {"id":"5","method":{"s3":{"access_key":"***","secret_key":"***"}},"password":"***"})"},
      {R"({"id":5.5,"method":{"local-directory":"/store","token":"TK4444"}})",
       R"("method":{"local-directory":"/store","token":"***"}})"},
      {R"({"id":5,"s3":{"secret_key":"SK5555"}})",
       R"(: storage record format is invalid: {"id":5,"s3":{"secret_key":"***"}})"},
      {syntax_error, ": (" + std::to_string(syntax_error.size()) +
                         " bytes that are not JSON, not shown)"},
      {R"({"id":5,"method":{"nfs":{"password":"PW7777"}}})",
       R"(: can't parse client defined storage json string: {"id":5,"method":{"nfs":{"password":"***"}}})"},
      {R"({"id":99999999999,"method":{"s3":"KEY8888"}})",
       R"(: id is out of range: {"id":99999999999,"method":{"s3":"***"}})"},
      {R"({"id":[1,"ID9999"],"method":{}})",
       R"(: id is not a number: {"id":["***","***"],"method":{}})"},
  };
  // Each marker appears in exactly one record, and none of them may turn up in any case's output.
  const char* const kSecrets[] = {"AK1111", "SK2222",  "PW3333",
                                  "TK4444", "SK5555",  "SK6666",
                                  "PW7777", "KEY8888", "ID9999"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    Info info;
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(
        QvModuleUniversal::split_client_defined_storage_record(c.record, info));
    // Both streams are searched, so a marker written to stderr fails the case as well.
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_NE(std::string::npos, log.find(c.shown)) << log;
    for (const char* secret : kSecrets)
      EXPECT_EQ(std::string::npos, log.find(secret)) << log;
  }
}

// Each member value of the object is a type word, a separator and a path, and the parse yields one
// (type, path) pair per usable value. An empty object gives the single pair {3, ""}. A bare
// "local-directory" gives {1, ""}. An empty value gives nothing and no error. An nfs value is
// logged and skipped, while "s3:k" still gets through and the call still returns true. A top-level
// array or truncated JSON returns false with no pairs.
TEST(ClientDefinedStorageRequest, DeletionRequests) {
  using Pairs = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* json;
    bool ok;
    Pairs want;
    const char* error;
  };
  const Case kCases[] = {
      {"{}", true, {{3, ""}}, ""},
      {R"({"a":"local-directory:/d/a"})", true, {{1, "/d/a"}}, ""},
      {R"({"a":"s3:key1","b":"local-directory@/d/it's"})",
       true,
       {{2, "key1"}, {1, "/d/it's"}},
       ""},
      {R"({"a":"local-directory"})", true, {{1, ""}}, ""},
      {R"({"a":""})", true, {}, ""},
      {R"({"a":"nfs:/x","b":"s3:k"})",
       true,
       {{2, "k"}},
       ": wrong client defined storage type here: nfs:/x"},
      {R"(["local-directory:/d"])", false, {}, ": json value is not an object"},
      {R"({"a":)", false, {}, ": exception: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    // A fresh module for each case keeps the pairs and log of one case out of the next.
    TestModule module;
    Pairs got;
    qv_test::CaptureOutput capture;
    EXPECT_EQ(c.ok, module.parse_json_of_client_defined_storage(c.json, got));
    EXPECT_EQ(c.want, got);
    const std::string log = capture.out.text();
    // A case with no expected reason requires that no "Error" appears anywhere in its output.
    if (*c.error) {
      EXPECT_NE(std::string::npos, log.find(c.error)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("Error")) << log;
    }
  }
}

// The base deletion only warns, with one line per pair, and still reports success.
TEST(ClientDefinedStorageRequest, BaseDeletionOnlyReports) {
  TestModule module;
  qv_test::CaptureOutput capture;
  EXPECT_TRUE(
      module.delete_from_client_defined_storage({{1, "/d/a"}, {3, ""}}));
  const std::string log = qv_test::without_timestamps(capture.out.text());
  EXPECT_NE(std::string::npos,
            log.find("Warning: The module doesn't support deletion from "
                     "client defined storage"));
  EXPECT_NE(std::string::npos, log.find("Warning: Type: 1 /d/a"));
  // The type-3 pair has an empty path, so the escape character follows "Type: 3 " directly.
  EXPECT_NE(std::string::npos, log.find("Warning: Type: 3 \033"));
}

// SetUp makes a fresh directory for each test and allows autonomous mode. It also sets the work
// directory to "/work/d", so a test can see whether prepare replaced it. TearDown removes the
// directory with rm -rf. storage() builds one storage record.
class StorageChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // array rather than a string literal.
    char tmpl[] = "/tmp/qv-cds.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    options_.autonomous_supported = true;
    options_.tmp_operation_directory = "/work/d";
  }
  void TearDown() override {
    ASSERT_EQ(0, std::system(("rm -rf " + dir_).c_str()));
  }
  static Info storage(int type, int id, std::string path) {
    Info info;
    info.type = type;
    info.id = id;
    info.path = std::move(path);
    return info;
  }

  std::string dir_;
  QvModuleOptions options_;
};

// The first storage's directory does not exist, so it is logged and passed over, and storage 8 is
// chosen. Choosing it makes the run autonomous, moves the work directory into the storage and
// strips "local-directory@8@" from the reference snapshot. It also empties the remote backup host.
TEST_F(StorageChoice, FirstUsableLocalDirectoryMakesTheRunAutonomous) {
  options_.operation = OP_BACKUP;
  options_.reference_snapshot = "local-directory@8@/st/old.snap";
  options_.remote_backup_host = "far";
  RestoreTestModule module(options_);
  module.supported_types = {1, 3};
  module.client_defined_storages = {storage(1, 7, dir_ + "/missing"),
                                    storage(1, 8, dir_)};
  qv_test::CaptureOutput capture;
  ASSERT_TRUE(module.client_defined_storage_prepare());
  EXPECT_EQ(1, module.cds_type);
  EXPECT_EQ(8, module.cds_id);
  EXPECT_TRUE(module.options_.autonomous);
  EXPECT_EQ(dir_, module.options_.tmp_operation_directory);
  EXPECT_EQ("/st/old.snap", module.options_.reference_snapshot);
  EXPECT_EQ("", module.options_.remote_backup_host);
  const std::string log = capture.out.text();
  EXPECT_NE(std::string::npos, log.find(dir_ + "/missing doen't exist"));
  EXPECT_NE(std::string::npos,
            log.find("Rename reference snapshot to: /st/old.snap"));
}

// For a restore the chosen storage still makes the run autonomous, but the work directory stays
// "/work/d". Only the state file name loses its "local-directory@8@" prefix.
TEST_F(StorageChoice, RestoreKeepsItsDirectoryAndRenamesTheStateFile) {
  options_.operation = OP_RESTORE;
  options_.meta_file = "local-directory@8@/st/n.snap";
  RestoreTestModule module(options_);
  module.supported_types = {1};
  module.client_defined_storages = {storage(1, 8, dir_)};
  qv_test::CaptureOutput capture;
  ASSERT_TRUE(module.client_defined_storage_prepare());
  EXPECT_TRUE(module.options_.autonomous);
  EXPECT_EQ("/work/d", module.options_.tmp_operation_directory);
  EXPECT_EQ("/st/n.snap", module.options_.meta_file);
}

// Each case sets the storages, the supported types, autonomous support and the operation, then
// checks the result, the autonomous flag and a piece of the log. Default storage (type 3) succeeds
// even without autonomous support. The first record decides whether its type is supported. A
// supported s3 record is still refused, and a local directory is refused without autonomous
// support, when missing, or when it is a regular file. OP_BACKUP_LIST returns false but leaves the
// run autonomous.
TEST_F(StorageChoice, OutcomesByTypeAndSupport) {
  struct Case {
    std::vector<Info> storages;
    std::set<int> supported;
    bool autonomous_supported;
    QvModuleOperations op;
    bool ok;
    bool autonomous;
    const char* log;
  };
  const std::vector<Case> kCases = {
      {{storage(3, 7, "")},
       {3},
       false,
       OP_BACKUP,
       true,
       true,
       "Info: bool QvModuleUniversal::client_defined_storage_prepare() Using "
       "module default storage."},
      // The first record decides when its type is not supported.
      {{storage(2, 1, "\"b\""), storage(3, 2, "")},
       {3},
       true,
       OP_BACKUP,
       false,
       false,
       "Info: The module doesn't support client defined storage type: 2"},
      {{storage(2, 1, "\"b\"")},
       {2},
       true,
       OP_BACKUP,
       false,
       false,
       "Error: bool QvModuleUniversal::client_defined_storage_prepare(): "
       "unsupported client defined storage type: 2"},
      {{storage(1, 1, "DIR")},
       {1},
       false,
       OP_BACKUP,
       false,
       false,
       "Error: To use client defined storage the module MUST support "
       "autonomous mode"},
      {{storage(1, 1, "DIR/missing")},
       {1},
       true,
       OP_BACKUP,
       false,
       false,
       "Error: There is no good client defined storage"},
      {{storage(1, 1, "DIR/file")},
       {1},
       true,
       OP_BACKUP,
       false,
       false,
       "DIR/file is not a directory"},
      {{storage(1, 1, "DIR")}, {1}, true, OP_VERIFY_IN_CDS, true, true, ""},
      {{storage(1, 1, "DIR")},
       {1},
       true,
       OP_BACKUP_LIST,
       false,
       true,
       "Info: bool QvModuleUniversal::client_defined_storage_prepare(), line: "
       "960: unsupported operation: 10"},
  };
  // This regular file is the path that the "is not a directory" case points at.
  ASSERT_EQ(0, std::system(("touch " + dir_ + "/file").c_str()));
  // expand rewrites each "DIR" in a case's path and log text into dir_, so the table can name
  // paths under this test's directory.
  auto expand = [this](std::string text) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;)
      text.replace(at, 3, dir_);
    return text;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.log);
    // Each case starts from a copy of the fixture options, so changes made by one case do not
    // carry into the next.
    QvModuleOptions options = options_;
    options.operation = c.op;
    options.autonomous_supported = c.autonomous_supported;
    RestoreTestModule module(options);
    module.supported_types = c.supported;
    for (Info info : c.storages) {
      info.path = expand(info.path);
      module.client_defined_storages.push_back(info);
    }
    qv_test::CaptureOutput capture;
    EXPECT_EQ(c.ok, module.client_defined_storage_prepare());
    EXPECT_EQ(c.autonomous, module.options_.autonomous);
    // An empty expected log is found at offset 0, so the OP_VERIFY_IN_CDS case checks only the
    // result and the autonomous flag.
    EXPECT_NE(std::string::npos, capture.out.text().find(expand(c.log)))
        << capture.out.text();
  }
}

}  // namespace
