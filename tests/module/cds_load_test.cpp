// Loading a task's client-defined storages from files enciphered by OpenSSL,
// the start-up that chooses one, and the storage line of the backup
// completion.  Runs in the sandbox: the task files lie at their fixed paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/capture_output.h"
#include "support/log_text.h"
#include "support/non_regular_input.h"
#include "support/plain_lines.h"
#include "support/restore_test_module.h"
#include "support/storage_file.h"

using qv_test::Argv;
using qv_test::RestoreTestModule;

namespace {

namespace fs = boost::filesystem;

class StorageLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("QV_IN_SANDBOX");
    ASSERT_TRUE(sandbox && std::string(sandbox) == "1")
        << "run through scripts/sandbox.sh";
    ASSERT_EQ(0, std::system("rm -rf " QV_INSTALL_ROOT "/var/tasks/*"));
    options_.task_id = "T1";
    options_.autonomous_supported = true;
  }
  // Loads with the module's own cipher; returns the load's result.
  bool load(RestoreTestModule& module, std::string& log) {
    qv_test::CaptureOutput capture;
    const bool ok = module.load_client_defined_storages();
    log = capture.out.text();
    return ok;
  }
  QvModuleOptions options_;
};

TEST_F(StorageLoad, DeciphersWhatOpensslEnciphered) {
  struct Case {
    const char* title;
    std::string secret;  // the secret file's first line
    std::string plain;
    std::vector<std::pair<int, int>> want;  // (type, id)
  };
  const std::string records =
      "{\"id\":1,\"method\":{\"local-directory\":\"/store/a\"}}\n"
      "\n"
      "{\"id\":2,\"method\":{}}\n"
      "{\"id\":3,\"method\":{\"s3\":{\"bucket\":\"b\"}}}";
  const std::vector<Case> kCases = {
      {"short secret, padded", "s3cret", records, {{1, 1}, {3, 2}, {2, 3}}},
      {"long secret, cut to 32 bytes",
       std::string(40, 'k') + "tail",
       records,
       {{1, 1}, {3, 2}, {2, 3}}},
      {"carriage return is part of the secret",
       "abc\r",
       records,
       {{1, 1}, {3, 2}, {2, 3}}},
      {"a zero byte ends the text",
       "s3cret",
       std::string("{\"id\":9,\"method\":{}}\n") + '\0' +
           "{\"id\":10,\"method\":{}}\n",
       {{3, 9}}},
      {"empty file", "s3cret", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    qv_test::write_task_secret("T1", c.secret + "\nsecond line ignored\n");
    qv_test::write_storage_file("T1", c.secret, c.plain);
    RestoreTestModule module(options_);
    std::string log;
    ASSERT_TRUE(load(module, log)) << log;
    std::vector<std::pair<int, int>> got;
    for (const auto& s : module.client_defined_storages)
      got.emplace_back(s.type, s.id);
    EXPECT_EQ(c.want, got) << log;
    if (c.want.size() == 3) {
      EXPECT_EQ("/store/a", module.client_defined_storages[0].path);
    }
  }
}

TEST_F(StorageLoad, MissingFilesAndUnusableOnes) {
  struct Case {
    const char* title;
    bool secret_file;
    std::string secret;
    bool storage_file;       // written with openssl
    bool storage_is_folder;  // exists but cannot be read as a file
    bool storage_dangles;    // a link that names nothing stands there
    bool ok;
    const char* log;
  };
  const Case kCases[] = {
      {"no secret file", false, "", false, false, false, false,
       ": task secret file doesn't exist: "
       "/opt/quarvel/var/tasks//task_secret_T1"},
      {"empty secret", true, "", true, false, false, false,
       ": task secret is empty"},
      {"no storage file", true, "s", false, false, false, true, ""},
      {"storage file unreadable", true, "s", false, true, false, false,
       "Error: bool QvModuleUniversal::load_client_defined_storages(): "},
      // A link that names nothing used to count as no storage file: the
      // backup went to the media server though the task named a storage.
      {"storage file a link that names nothing", true, "s", false, false, true,
       false,
       ": can't open: /opt/quarvel/var/tasks/T1.client_defined_storages: a "
       "symbolic link (owner uid 0), which an input is never read through"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    ASSERT_EQ(0, std::system("rm -rf " QV_INSTALL_ROOT "/var/tasks/*"));
    if (c.secret_file) qv_test::write_task_secret("T1", c.secret + "\n");
    if (c.storage_file)
      qv_test::write_storage_file("T1", "s", "{\"id\":1,\"method\":{}}");
    if (c.storage_is_folder)
      fs::create_directories(QV_INSTALL_ROOT
                             "/var/tasks/T1.client_defined_storages");
    if (c.storage_dangles)
      fs::create_symlink(QV_INSTALL_ROOT "/var/tasks/gone", QV_INSTALL_ROOT
                         "/var/tasks/T1.client_defined_storages");
    RestoreTestModule module(options_);
    std::string log;
    EXPECT_EQ(c.ok, load(module, log)) << log;
    EXPECT_TRUE(module.client_defined_storages.empty());
    EXPECT_NE(std::string::npos, log.find(c.log)) << log;
  }
  // Without a task id nothing is read at all.
  options_.task_id.clear();
  RestoreTestModule module(options_);
  std::string log;
  EXPECT_TRUE(load(module, log));
}

// A FIFO as the task secret or the storage file used to hold the start-up
// in open() for good, and a link to /dev/zero to be read until memory ran
// out: either is a file that can't be used, and the load fails at once.
TEST_F(StorageLoad, TaskFilesThatAreNotRegularFailTheLoadAtOnce) {
  const std::string secret = QV_INSTALL_ROOT "/var/tasks//task_secret_T1";
  const std::string storage =
      QV_INSTALL_ROOT "/var/tasks/T1.client_defined_storages";
  struct Case {
    const char* title;
    const std::string& path;
    std::string log;
  };
  const Case kCases[] = {
      {"task secret", secret, ": can't open task secret file: " + secret},
      {"storage file", storage, ": can't open: " + storage},
  };
  for (const Case& c : kCases) {
    for (const std::string& kind : qv_test::non_regular_kinds()) {
      SCOPED_TRACE(std::string(c.title) + " as " + kind);
      ASSERT_EQ(0, std::system("rm -rf " QV_INSTALL_ROOT "/var/tasks/*"));
      qv_test::write_task_secret("T1", "s\n");
      qv_test::write_storage_file("T1", "s", "{\"id\":1,\"method\":{}}");
      qv_test::make_non_regular(kind, c.path);
      EXPECT_EQ(0, qv_test::result_within(qv_test::kInputRefusalLimit, [&] {
                  RestoreTestModule module(options_);
                  std::string log;
                  const bool loaded = load(module, log);
                  return !loaded && qv_test::contains(log, c.log) ? 0 : 1;
                }));
    }
  }
}

// A storage file was read whole whatever its size: a 1500 MiB sparse one
// was still being read minutes later.  Anything above the bound (4 MiB) is
// refused at once, naming the file and the bound; a file of exactly the
// bound is read.
TEST_F(StorageLoad, StorageFileAboveTheBoundIsNeverRead) {
  const std::string storage =
      QV_INSTALL_ROOT "/var/tasks/T1.client_defined_storages";
  constexpr off_t kBound = 4 * 1024 * 1024;
  struct Case {
    const char* title;
    off_t size;  // sparse, of root's
  };
  const Case kCases[] = {{"1500 MiB", off_t{1500} * 1024 * 1024},
                         {"one byte above the bound", kBound + 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    ASSERT_EQ(0, std::system("rm -rf " QV_INSTALL_ROOT "/var/tasks/*"));
    qv_test::write_task_secret("T1", "s\n");
    qv_test::write_file(storage, "");
    ASSERT_EQ(0, ::truncate(storage.c_str(), c.size));
    EXPECT_EQ(0, qv_test::result_within(qv_test::kInputRefusalLimit, [&] {
                RestoreTestModule module(options_);
                std::string log;
                const bool loaded = load(module, log);
                return !loaded &&
                               qv_test::contains(
                                   log, ": the storage file " + storage +
                                            " (owner uid 0, mode 0644) holds " +
                                            std::to_string(c.size) +
                                            " bytes, more than the 4194304 a "
                                            "storage file may hold; it is not "
                                            "read")
                           ? 0
                           : 1;
              }));
  }
  // Records, then zero bytes up to the bound: read, the records kept.
  qv_test::write_task_secret("T1", "s\n");
  const std::string record = "{\"id\":1,\"method\":{}}\n";
  qv_test::write_storage_file(
      "T1", "s", record + std::string(kBound - record.size(), '\0'));
  ASSERT_EQ(kBound, static_cast<off_t>(fs::file_size(storage)));
  RestoreTestModule module(options_);
  std::string log;
  EXPECT_TRUE(load(module, log)) << log;
  EXPECT_EQ(1u, module.client_defined_storages.size()) << log;
}

// Another user's storage file was read as if the task's: it is refused,
// naming its owner and mode and what to do.
TEST_F(StorageLoad, StorageFileAnotherUserCanChangeIsRefusedNamingTheOwner) {
  const std::string storage =
      QV_INSTALL_ROOT "/var/tasks/T1.client_defined_storages";
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* shown;
  };
  const Case kCases[] = {{65534, 0644, "(owner uid 65534, mode 0644)"},
                         {0, 0666, "(owner uid 0, mode 0666)"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    qv_test::write_task_secret("T1", "s\n");
    qv_test::write_storage_file("T1", "s", "{\"id\":1,\"method\":{}}");
    ASSERT_EQ(0, ::chown(storage.c_str(), c.owner, 0));
    ASSERT_EQ(0, ::chmod(storage.c_str(), c.mode));
    RestoreTestModule module(options_);
    std::string log;
    EXPECT_FALSE(load(module, log));
    EXPECT_TRUE(module.client_defined_storages.empty());
    EXPECT_TRUE(qv_test::contains(
        log, ": the storage file " + storage + " " + c.shown +
                 " can be changed by another user; it is not read: remove it, "
                 "and have the backup client write the task's storage file "
                 "again"))
        << log;
  }
}

// With no descriptor left the secret file is there all the same: the record
// names the cause instead of leaving the user to look for the file.
TEST_F(StorageLoad, NoDescriptorLeftIsNamedAsTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "takes away every descriptor, which the sanitizer needs";
#endif
  qv_test::write_task_secret("T1", "s\n");
  RestoreTestModule module(options_);
  std::string log;
  bool ok = true;
  {
    qv_test::CaptureOutput capture;
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      filler.push_back(fd);
    ok = module.load_client_defined_storages();
    for (int fd : filler) ::close(fd);
    log = capture.out.text();
  }
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string::npos,
            log.find(": can't open task secret file: "
                     "/opt/quarvel/var/tasks//task_secret_T1: too many open "
                     "files (the limit is "))
      << log;
}

// A record whose id does not fit was dropped, and the task's data went to
// the media server where the task had named a storage: the load fails.
TEST_F(StorageLoad, IdOutOfRangeFailsTheLoad) {
  for (const char* id : {"4294967301", "-2147483649", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    qv_test::write_task_secret("T1", "s\n");
    qv_test::write_storage_file(
        "T1", "s",
        std::string("{\"id\":1,\"method\":{}}\n{\"id\":") + id +
            ",\"method\":{}}\n");
    RestoreTestModule module(options_);
    std::string log;
    EXPECT_FALSE(load(module, log)) << log;
    EXPECT_NE(std::string::npos,
              log.find(std::string(": id is out of range: {\"id\":") + id))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("Error: bool QvModuleUniversal::"
                       "load_client_defined_storages(): a storage record's "
                       "id is out of range"))
        << log;
  }
}

// A record the parser refused was dropped, and with no other record left
// the backup went to the media server with 0; the record itself, S3 keys
// and all, was logged.  The load now fails, naming the record's place only.
TEST_F(StorageLoad, RecordTheParserRefusesEndsTheLoad) {
  const std::string good = "{\"id\":1,\"method\":{}}";
  const std::string storage_file =
      "/opt/quarvel/var/tasks/T1.client_defined_storages";
  struct Case {
    const char* title;
    std::string enciphered_with;  // the task secret is "s"
    std::string plain;
    std::string said;
  };
  const std::string s3 =
      "\"s3\":{\"access_key\":\"AK1111\",\"secret_key\":"
      "\"SK2222\",\"session_token\":\"TK3333\"}";
  const std::vector<Case> kCases = {
      {"string id", "s", good + "\n\n{\"id\":\"2\",\"method\":{" + s3 + "}}\n",
       ": a storage record can't be read (line 3 of " + storage_file + ")"},
      {"fractional id", "s",
       good + "\n\n{\"id\":2.5,\"method\":{" + s3 + "}}\n",
       ": a storage record can't be read (line 3 of " + storage_file + ")"},
      {"no method", "s", good + "\n\n{\"id\":2," + s3 + "}\n",
       ": a storage record can't be read (line 3 of " + storage_file + ")"},
      {"JSON syntax error", "s",
       good + "\n\n{\"id\":2,\"method\":{" + s3 + "}\n",
       ": a storage record can't be read (line 3 of " + storage_file + ")"},
      {"deciphered under another secret", "another secret",
       good + "\n" + good + "\n" + good + "\n",
       ": a storage record can't be read (line 1 of " + storage_file +
           "); it is not text: was the file enciphered with another task "
           "secret?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    qv_test::write_task_secret("T1", "s\n");
    qv_test::write_storage_file("T1", c.enciphered_with, c.plain);
    RestoreTestModule module(options_);
    std::string log;
    EXPECT_FALSE(load(module, log)) << log;
    EXPECT_TRUE(qv_test::contains(
        log, "Error: bool QvModuleUniversal::load_client_defined_storages()" +
                 c.said))
        << log;
    for (const char* secret : {"AK1111", "SK2222", "TK3333"})
      EXPECT_FALSE(qv_test::contains(log, secret)) << log;
    // Deciphered bytes reach the log escaped, if at all: no control
    // character but the line feed, the tab and the colours' escape.
    for (const char byte : log) {
      const unsigned char u = static_cast<unsigned char>(byte);
      EXPECT_FALSE(u < 0x20 && byte != '\n' && byte != '\t' && byte != '\033')
          << "byte " << static_cast<int>(u) << " in " << log;
    }
  }
}

// The whole start-up of a backup with a storage list, and the backup
// completion's report of the chosen storage.
TEST_F(StorageLoad, StartUpChoosesTheStorageAndTheCompletionReportsIt) {
  qv_test::TempDir work;
  qv_test::write_task_secret("T1", "k\n");
  qv_test::write_storage_file(
      "T1", "k",
      "{\"id\":7,\"method\":{}}\n{\"id\":8,\"method\":{\"local-directory\":\"" +
          work.path() + "\"}}\n");
  RestoreTestModule module;
  module.options_.autonomous_supported = true;
  module.supported_types = {1, 3};
  Argv argv({"-1", "-b", "/R", "-d", work.path(), "-n", "arch", "-m", "ms",
             "-T", "T1"});
  {
    qv_test::CaptureOutput capture;
    ASSERT_TRUE(module.init(argv.argc(), argv.argv())) << capture.out.text();
  }
  EXPECT_EQ(3, module.cds_type);
  EXPECT_EQ(7, module.cds_id);
  EXPECT_TRUE(module.options_.autonomous);
  EXPECT_EQ(2u, module.client_defined_storages.size());

  ASSERT_TRUE(module.hold_state_directory(true, ""));
  qv_test::write_file(module.meta_filename(), "meta");
  qv_test::CaptureOutput capture;
  ASSERT_TRUE(module.close_backup(false)) << capture.out.text();
  const std::string d = work.path();
  EXPECT_EQ(
      "CLIENT DEFINED STORAGE:default@7\n"
      "MAIN ARCHIVE FILENAME:" +
          d +
          "/arch.qvfd\n"
          "MAIN SNAPSHOT FILENAME:" +
          d +
          "/arch.snap\n"
          "MAIN ARCHIVE SIGN FILENAME:" +
          d + "/arch.qvfd.signature\n",
      qv_test::plain_lines(capture.out.text()));
}

TEST_F(StorageLoad, StartUpFailsForAnUnsupportedStorage) {
  qv_test::write_task_secret("T1", "k\n");
  qv_test::write_storage_file("T1", "k", "{\"id\":7,\"method\":{}}\n");
  RestoreTestModule module;  // supports no storage type
  Argv argv(
      {"-1", "-b", "/R", "-d", "/tmp", "-n", "arch", "-m", "ms", "-T", "T1"});
  qv_test::CaptureOutput capture;
  EXPECT_FALSE(module.init(argv.argc(), argv.argv()));
  const std::string log = capture.out.text();
  EXPECT_NE(std::string::npos,
            log.find("Info: The module doesn't support client defined storage "
                     "type: 3"));
  EXPECT_NE(std::string::npos,
            log.find("bool QvModuleUniversal::init(int, char**): can't "
                     "prepare the module to work with client defined "
                     "storage"));
}

}  // namespace
