// Verification in a client-defined storage with real keys and signatures
// made by openssl: the verdict line, the state file that stays, and the
// temporary signature files that never do.  Runs in the sandbox.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/archiver_args.h"
#include "support/capture_output.h"
#include "support/e2e_support.h"
#include "support/log_text.h"
#include "support/plain_lines.h"
#include "support/private_states.h"
#include "support/restore_test_module.h"
#include "support/storage_file.h"

using qv_test::RestoreTestModule;
using qv_test::TestModule;

namespace {

namespace fs = boost::filesystem;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The hexadecimal text of a file's bytes.
std::string hex_file(const std::string& path) {
  return qv_test::hex_of(qv_test::read_file(path));
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("QV_IN_SANDBOX");
    ASSERT_TRUE(sandbox && std::string(sandbox) == "1")
        << "run through scripts/sandbox.sh";
    ASSERT_EQ(0,
              sh("rm -rf " QV_INSTALL_ROOT "/var/tasks/* && cd " + dir_.path() +
                 " && openssl genpkey -algorithm RSA -pkeyopt "
                 "rsa_keygen_bits:2048 -out key.pem 2>/dev/null && "
                 "openssl pkey -in key.pem -pubout -out 'pub key.pem' && "
                 "openssl genpkey -algorithm RSA -pkeyopt "
                 "rsa_keygen_bits:2048 -out other.pem 2>/dev/null && "
                 "openssl pkey -in other.pem -pubout -out other.pub"));
    // The archive (its name holds an apostrophe and a blank) and a state
    // file holding a meta file.
    // The stand-in's work folders go below the test's own folder, so that
    // what is left behind can be seen.
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    archive_ = dir_ / "it's an.qvfd";
    qv_test::write_file(archive_, "archive bytes");
    fs::create_directories(dir_ / "state");
    qv_test::write_file(dir_ / "state/n.meta", "meta");
    state_ = dir_ / "n.snap";
    ASSERT_EQ(0, sh("tar czf " + state_ + " -C " + dir_.path() + "/state ."));
    sign(archive_, "archive.sig");
    sign(state_, "state.sig");
    ASSERT_EQ(0, sh("cp -p \"" + archive_ + "\" " + dir_.path() +
                    "/keep.qvfd && cp -p " + state_ + " " + dir_.path() +
                    "/keep.snap"));
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  void sign(const std::string& file, const std::string& signature) {
    ASSERT_EQ(
        0, sh("openssl dgst -sha256 -sign " + dir_.path() + "/key.pem -out " +
              dir_.path() + "/" + signature + " \"" + file + "\""));
  }
  std::string request(const std::string& archive_name) {
    return "{\"archive_name\":\"" + archive_name + "\",\"archive_sign\":\"" +
           hex_file(dir_ / "archive.sig") + "\",\"snapshot_sign\":\"" +
           hex_file(dir_ / "state.sig") + "\",\"other\":1}";
  }
  // Runs operation 20; `out` gets the lines that are not log records.
  unsigned verify(const std::string& json, std::string& out,
                  const std::string& key = "pub key.pem") {
    QvModuleOptions options;
    options.operation = OP_VERIFY_IN_CDS;
    options.esign_json = json;
    options.key_file = dir_ / key;
    options.sign_hash = "sha256";
    options.task_id = "T9";
    options.meta_file = state_;
    RestoreTestModule module(options);
    qv_test::CaptureOutput capture;
    const unsigned code = module.run();
    log_ = capture.out.text();
    out = qv_test::plain_lines(log_);
    return code;
  }
  // Nothing of a verification may stay behind.
  void expect_clean() {
    EXPECT_TRUE(fs::is_empty(QV_INSTALL_ROOT "/var/tasks")) << log_;
    EXPECT_TRUE(fs::exists(state_)) << "the client's state file is gone";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << log_;
    EXPECT_TRUE(qv_test::private_state_folders().empty()) << log_;
  }

  qv_test::TempDir dir_;
  std::string archive_, state_, log_;
};

TEST_F(Verification, GoodSignaturesAreTrusted) {
  std::string out;
  EXPECT_EQ(0u, verify(request("local-directory@1@" + archive_), out)) << log_;
  EXPECT_EQ("VERIFICATION RESULT:Trusted\n", out) << log_;
  expect_clean();
  // Both commands, each value in apostrophes.
  EXPECT_NE(std::string::npos,
            log_.find("Info: Verification of: '" + archive_ + "': [ ok ]"));
  EXPECT_NE(std::string::npos,
            log_.find("Info: Verification of: '" + state_ + "': [ ok ]"));
}

TEST_F(Verification, AnythingWrongIsWrongStatus) {
  struct Case {
    const char* title;
    std::string setup;  // shell command run before the verification
    std::string key;
  };
  const std::string d = dir_.path();
  const Case kCases[] = {
      {"changed archive", "echo x >> \"" + archive_ + "\"", "pub key.pem"},
      {"changed state file",
       "echo other > " + d + "/state/n.meta && tar czf " + state_ + " -C " + d +
           "/state .",
       "pub key.pem"},
      {"wrong key", "true", "other.pub"},
      {"archiving tool killed",
       "printf '#!/bin/sh\\nkill -9 $$\\n' > " QV_INSTALL_ROOT "/bin/qvfd",
       "pub key.pem"},
      {"archiving tool missing", "rm -f " QV_INSTALL_ROOT "/bin/qvfd",
       "pub key.pem"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // Each case starts from a good pair.
    ASSERT_EQ(0, sh("cp -p " + d + "/keep.qvfd \"" + archive_ + "\" && cp -p " +
                    d + "/keep.snap " + state_));
    ASSERT_EQ(0, sh("install -m 0755 " QV_SOURCE_DIR
                    "/tests/stand-ins/qvfd " QV_INSTALL_ROOT "/bin/qvfd"));
    ASSERT_EQ(0, sh(c.setup));
    // The verdict line says it, and the run fails: "Wrong status" with
    // exit code 0 read as a success.
    std::string out;
    EXPECT_EQ(12u, verify(request("local-directory@1@" + archive_), out, c.key))
        << log_;
    EXPECT_EQ("VERIFICATION RESULT:Wrong status\n", out) << log_;
    expect_clean();
  }
}

// openssl itself dying by a signal is no verdict of trust.
TEST_F(Verification, KilledOpensslIsWrongStatus) {
  const std::string fake = dir_ / "openssl";
  qv_test::write_file(fake, "#!/bin/sh\nkill -TERM $$\n");
  ASSERT_EQ(0, sh("chmod 755 " + fake));
  ASSERT_EQ(0, ::mount(fake.c_str(), quarvel::path::kOpenssl, nullptr, MS_BIND,
                       nullptr));
  std::string out;
  const unsigned code = verify(request("local-directory@1@" + archive_), out);
  ::umount(quarvel::path::kOpenssl);
  EXPECT_EQ(12u, code) << log_;
  EXPECT_EQ("VERIFICATION RESULT:Wrong status\n", out) << log_;
  expect_clean();
}

TEST_F(Verification, UnusableRequestsFailWithTwelveAndLeaveNothing) {
  struct Case {
    std::string json;
    std::string log;
  };
  const Case kCases[] = {
      {"{\"archive_name\":", "can't parse json: "},
      {"[]", ": json value is not an object"},
      {"{}", ": json object value is empty"},
      {"{\"x\":1}", ": unsupported client defined storage here: "},
      {request("default@1@" + archive_),
       ": unsupported client defined storage here: default@1@"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    std::string out;
    EXPECT_EQ(12u, verify(c.json, out));
    EXPECT_EQ("", out);
    EXPECT_NE(std::string::npos, log_.find(c.log)) << log_;
    expect_clean();
  }
  // The second signature file cannot be created: the first goes too, and
  // what stands at the second's name is not the run's own (an empty folder
  // there was removed).
  fs::create_directories(QV_INSTALL_ROOT "/var/tasks/task_T9.snapshot.sign");
  std::string out;
  EXPECT_EQ(12u, verify(request("local-directory@1@" + archive_), out));
  EXPECT_FALSE(fs::exists(QV_INSTALL_ROOT "/var/tasks/task_T9.archive.sign"));
  EXPECT_TRUE(
      fs::is_directory(QV_INSTALL_ROOT "/var/tasks/task_T9.snapshot.sign"));
  EXPECT_NE(std::string::npos, log_.find("write_esign(const string&, const "
                                         "string&): can't create: "));
}

// The signature files were written with a stream that followed a link at
// their names: root wrote the signature bytes into whatever file the link
// named.  Nothing is written through a link, the link stays, and the run
// fails, with good signatures as with a bad one.
TEST_F(Verification, LinkAtASignatureFileIsNeverWrittenThrough) {
  const std::string victim = dir_ / "victim";
  const std::string tasks = QV_INSTALL_ROOT "/var/tasks/";
  struct Case {
    const char* title;
    std::string link;  // where the link stands
    std::string key;   // "other.pub" makes the verdict a bad one
  };
  const Case kCases[] = {
      {"archive signature, good signatures", tasks + "task_T9.archive.sign",
       "pub key.pem"},
      {"state signature, good signatures", tasks + "task_T9.snapshot.sign",
       "pub key.pem"},
      {"archive signature, wrong key", tasks + "task_T9.archive.sign",
       "other.pub"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    qv_test::write_file(victim, "root's own file\n");
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(victim.c_str(), c.link.c_str()));
    std::string out;
    EXPECT_EQ(12u, verify(request("local-directory@1@" + archive_), out, c.key))
        << log_;
    EXPECT_EQ("root's own file\n", qv_test::read_file(victim));
    EXPECT_TRUE(qv_test::lexists(c.link)) << "the link is not the run's";
    EXPECT_TRUE(qv_test::contains(
        log_, "can't create: " + c.link +
                  ": a symbolic link (owner uid 0, mode 0777) stands there"))
        << log_;
    EXPECT_NE("VERIFICATION RESULT:Trusted\n", out);
    ASSERT_EQ(0, ::unlink(c.link.c_str()));
    expect_clean();
  }
}

// What stands at a signature file's name: an earlier check's file (one
// killed before its clean-up) is replaced; another user's file, or one
// others may write, is not the run's and stays as it was.
TEST_F(Verification, FilesAtTheSignatureNamesAreReplacedOnlyWhenTheRunsOwn) {
  const std::string sign = QV_INSTALL_ROOT "/var/tasks/task_T9.archive.sign";
  struct Case {
    const char* title;
    uid_t owner;
    mode_t mode;
    unsigned code;
  };
  const Case kCases[] = {
      {"an earlier check's", 0, 0600, 0},
      {"another user's", 65534, 0600, 12},
      {"one others may write", 0, 0666, 12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    qv_test::write_file(sign, "left there\n");
    ASSERT_EQ(0, ::chown(sign.c_str(), c.owner, 0));
    ASSERT_EQ(0, ::chmod(sign.c_str(), c.mode));
    std::string out;
    EXPECT_EQ(c.code, verify(request("local-directory@1@" + archive_), out))
        << log_;
    if (c.code == 0) {
      EXPECT_EQ("VERIFICATION RESULT:Trusted\n", out) << log_;
      expect_clean();
    } else {
      EXPECT_EQ("", out) << log_;
      EXPECT_EQ("left there\n", qv_test::read_file(sign));
      ASSERT_EQ(0, ::unlink(sign.c_str()));
    }
  }
}

// A public key another user could replace would vouch for what its owner
// never signed: it is refused.  One anybody may read is what a public key
// is for.
TEST_F(Verification, PublicKeyAnotherUserCanChangeIsRefused) {
  const std::string key = dir_ / "pub key.pem";
  struct Case {
    uid_t owner;
    mode_t mode;
    unsigned code;
  };
  const Case kCases[] = {
      {0, 0644, 0}, {0, 0664, 12}, {0, 0646, 12}, {65534, 0644, 12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    ASSERT_EQ(0, ::chown(key.c_str(), c.owner, 0));
    ASSERT_EQ(0, ::chmod(key.c_str(), c.mode));
    std::string out;
    EXPECT_EQ(c.code, verify(request("local-directory@1@" + archive_), out))
        << log_;
    EXPECT_EQ(c.code == 0 ? "VERIFICATION RESULT:Trusted\n" : "", out) << log_;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    if (c.code != 0) {
      EXPECT_TRUE(qv_test::contains(
          log_, "the public key file \"" + key + "\" (owner uid " +
                    std::to_string(c.owner) + ", mode " + mode +
                    ") can be changed by another user; it is not used"))
          << log_;
    }
    expect_clean();
  }
}

// The public key was checked by its path and handed to the checks by its
// path: a key put at that path while the archiving tool started vouched
// for signatures of its owner's.  The checks now read the key the run
// checked.
TEST_F(Verification, PublicKeySwappedWhileTheToolRunsChangesNothing) {
  const std::string d = dir_.path();
  sign(archive_, "archive.sig");
  ASSERT_EQ(0, sh("cd " + d +
                  " && openssl dgst -sha256 -sign other.pem -out archive.sig "
                  "\"" +
                  archive_ +
                  "\" && openssl dgst -sha256 -sign "
                  "other.pem -out state.sig " +
                  state_));
  const std::string go = d + "/go";
  ::setenv("QVFD_HOLD_UNTIL", go.c_str(), 1);
  // Once the tool is started, the other key goes in place of the checked
  // one; the tool then goes on.
  std::thread swap([&] {
    for (int i = 0; i < 1200 && !fs::exists(qv_test::kRuns); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sh("mv -f " + d + "/other.pub '" + d + "/pub key.pem' && touch " + go);
  });
  std::string out;
  const unsigned code = verify(request("local-directory@1@" + archive_), out);
  swap.join();
  ::unsetenv("QVFD_HOLD_UNTIL");
  EXPECT_EQ(12u, code) << log_;
  EXPECT_EQ("VERIFICATION RESULT:Wrong status\n", out) << log_;
  EXPECT_TRUE(fs::exists(go)) << "the tool never started";
  expect_clean();
}

// A public key missing when the check opened it was handed to the checks by
// its name, so whoever laid a key there afterwards chose the key.  The
// check now ends at once, naming the file, before any signature file is
// written.
TEST_F(Verification, MissingPublicKeyEndsTheCheckNamingIt) {
  std::string out;
  EXPECT_EQ(12u, verify(request("local-directory@1@" + archive_), out,
                        "no such key.pem"))
      << log_;
  EXPECT_EQ("", out) << log_;
  EXPECT_TRUE(qv_test::contains(
      log_, "verify_in_client_defined_storage(): the public key file \"" +
                dir_ / "no such key.pem" + "\" does not exist"))
      << log_;
  EXPECT_FALSE(qv_test::contains(log_, "Create e-sign")) << log_;
  expect_clean();
}

TEST_F(Verification, StateFileThatDoesNotUnpackIsTwo) {
  qv_test::write_file(state_, "not a tar file");
  std::string out;
  EXPECT_EQ(2u, verify(request("local-directory@1@" + archive_), out));
  EXPECT_NE(std::string::npos,
            log_.find("Unable to unpack snapshot file: \"" + state_ + "\"."));
  expect_clean();
}

TEST(EsignFiles, HexPairsBecomeBytes) {
  struct Case {
    const char* hex;
    std::string bytes;
  };
  const Case kCases[] = {
      {"00ff7A", std::string("\0\xff\x7a", 3)},
      {"abc", "\xab"},  // a last single digit is ignored
      {"zz41", "A"},    // a pair that is no number gives no byte
      {"4g", "\x04"},   // reading stops at the first non-digit
      {"", ""},
  };
  qv_test::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    TestModule module;
    ASSERT_TRUE(module.write_esign(c.hex, dir / "sig"));
    EXPECT_EQ(c.bytes, qv_test::read_file(dir / "sig"));
  }
}

}  // namespace
