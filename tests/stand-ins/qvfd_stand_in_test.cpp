// Checks of the archiving-tool stand-in that the end-to-end tests rely on: a
// full and an incremental backup restore to an identical tree, and a faulty
// command line is refused.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/qv_process.h"
#include "common/qv_quoting.h"

namespace {

// The tool is run by an absolute path under the source tree, because every command below first
// changes folder (to "/", to the temporary folder or into a tree).
const std::string kTool = QV_SOURCE_DIR "/tests/stand-ins/qvfd";

class QvfdStandIn : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal; each test gets a folder of its own.
    char dir[] = "/tmp/qvfd-stand-in.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    setenv("QVFD_RECORD", (dir_ + "/runs.log").c_str(), 1);
    setenv("QVFD_STORE", (dir_ + "/store").c_str(), 1);
  }
  void TearDown() override {
    // Unset before the removal, so a later test in the same process does not inherit paths into a
    // folder that no longer exists.
    unsetenv("QVFD_RECORD");
    unsetenv("QVFD_STORE");
    std::string ignored;
    qv_utils_common::execute_command("rm -rf " + quarvel::shell_quoted(dir_),
                                     ignored);
  }
  // Runs a shell command line; its status, its output in `out`.
  int sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    // On a nonzero status the command and its output go to standard error, so a failing assertion
    // also shows why the command failed.
    const int status = qv_utils_common::execute_command(command, text);
    if (out != nullptr) *out = text;
    if (status != 0) std::cerr << command << "\n" << text;
    return status;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string q(const std::string& name) const {
    return quarvel::shell_quoted(path(name));
  }
  // Type, mode, owner, size and link target of every entry, and the
  // contents, so two trees compare equal only when nothing was lost.
  std::string describe(const std::string& tree) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions returning void;
    // the first find prints the relative path, type, octal mode, numeric uid:gid, size and link
    // target of each entry, sorted so listing order cannot matter; the second hashes the files in
    // sorted NUL-separated order, and -r keeps sha256sum from running when there are no files.
    std::string out;
    EXPECT_EQ(0, sh("cd " + q(tree) +
                        " && find . -printf '%P|%y|%m|%U:%G|%s|%l\\n' | sort"
                        " && find . -type f -print0 | sort -z |"
                        " xargs -0 -r sha256sum",
                    &out));
    return out;
  }

  std::string dir_;
};

TEST_F(QvfdStandIn, FullThenIncrementalRestoresTheTreeExactly) {
  // The tree covers the hard cases: a name with blanks and an apostrophe, a symlink, an 8M sparse
  // file with one byte written at offset 4000000 (conv=notrunc keeps the size), and a folder with
  // mode 0741 and owner 1234:567, which chown can only set with root rights.
  ASSERT_EQ(0, sh("cd " + quarvel::shell_quoted(dir_) +
                  " && mkdir -p vol/sub work/full1.snap_dir work/inc1.snap_dir"
                  " && echo one > \"vol/it's a name with blanks\""
                  " && echo gone > vol/removed && echo old > vol/changed"
                  " && ln -s \"it's a name with blanks\" vol/link"
                  " && truncate -s 8M vol/sparse"
                  " && printf x | dd of=vol/sparse bs=1 seek=4000000"
                  " conv=notrunc status=none"
                  " && chmod 0741 vol/sub && chown 1234:567 vol/sub"
                  " && chmod 0600 vol/changed && echo task-secret > secret"
                  " && head -c 32 /dev/urandom | base64 > cipher-key"
                  " && echo pass > passin"
                  " && openssl genpkey -algorithm RSA -out sign.pem 2>/dev/null"
                  " && openssl pkey -in sign.pem -pubout -out sign.pub"));
  ASSERT_EQ(0, sh("printf 'QVFD file list:\\n   %s : vol\\n' " + q("vol") +
                  " > " + q("work/list")));
  // Running from "/" is why the run record must show "cwd /"; the double blank after -2 is split
  // away by the shell, so the record shows "arg -2" directly followed by "arg -b".
  const std::string common = "cd / && " + kTool + " -a sha2 -2  -b 16384 -c " +
                             path("work/list") +
                             " -x /opt/quarvel/keys/master-key,/opt/quarvel/"
                             "keys/secret-key.pem -z fast -M media";
  const std::string secret_and_cipher = " -T 7 -s " + path("secret");
  const std::string cipher = " -C aes -k " + path("cipher-key");
  std::string out;
  ASSERT_EQ(0, sh(common + " -N full1" + secret_and_cipher + " -m " +
                      path("work/full1.snap_dir/full1.meta") + " -g " +
                      path("work/full1.signature") + " --passin " +
                      path("passin") + " --sign " + path("sign.pem") + cipher,
                  &out));
  // find returning 0 means the output starts with the PID line, not merely contains it.
  EXPECT_EQ(0u, out.find("QVFD PID: ")) << out;
  EXPECT_NE(std::string::npos, out.find("\nPacked: ")) << out;
  EXPECT_NE(std::string::npos, out.find("\nTransferred: ")) << out;
  EXPECT_EQ(0, sh(kTool + " -n '" + path("store/full1.qvfd") + "' -g '" +
                  path("work/full1.signature") + "' --verify --public-key '" +
                  path("sign.pub") + "'"));
  // Taken before the tree changes, to compare against the restore of the full record alone.
  const std::string before_change = describe("vol");

  ASSERT_EQ(0, sh("cd " + q("vol") +
                  " && rm removed && echo new > changed && echo added > 'new "
                  "file' && rm link && ln -s sub link"));
  ASSERT_EQ(0, sh(common + " -N inc1" + secret_and_cipher + " -m " +
                  path("work/inc1.snap_dir/inc1.meta") + " -S " +
                  path("work/full1.snap_dir/full1.meta") + cipher));
  ASSERT_EQ(
      0, sh(kTool + " -l '" + path("work/inc1.snap_dir/inc1.meta") + "' -v 1",
            &out));
  // The incremental listing must hold the added file but not the unchanged one, so it lists only
  // what changed since the full record.
  EXPECT_NE(std::string::npos, out.find("vol/new file\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("vol/it's a name")) << out;

  // Restoring the incremental record restores the full one first.
  const std::string restore = kTool + " -a sha2 -2  -b 16384 -R inc1 -M media" +
                              secret_and_cipher + " -m " +
                              q("work/inc1.snap_dir/inc1.meta") + " -d " +
                              q("restored dir") + cipher;
  ASSERT_EQ(0, sh(restore, &out));
  EXPECT_NE(std::string::npos, out.find("\nUnpacked: ")) << out;
  EXPECT_EQ(describe("vol"), describe("restored dir/vol"));
  std::string blocks;
  // stat's %b counts allocated blocks, usually of 512 bytes: a filled 8M file would count 16384,
  // while the restored sparse file holding one written byte should stay far below 100.
  ASSERT_EQ(0, sh("stat -c %b " + q("restored dir/vol/sparse"), &blocks));
  EXPECT_LT(std::stoi(blocks), 100) << "the sparse file came back filled";

  // Restoring the full record alone gives the tree as it was then.
  ASSERT_EQ(0,
            sh(kTool + " -a sha2 -2  -b 16384 -R full1 -M media" +
               secret_and_cipher + " -m " + q("work/inc1.snap_dir/inc1.meta") +
               " -d " + q("first") + cipher));
  EXPECT_EQ(before_change, describe("first/vol"));

  // The run record holds each argument exactly, unescaped by the shell.
  ASSERT_EQ(0, sh("cat " + q("runs.log"), &out));
  EXPECT_NE(std::string::npos,
            out.find("cwd /\numask 0022\narg -a\narg sha2\narg -2\narg -b\n"
                     "arg 16384\narg -c\narg " +
                     path("work/list") + "\n"))
      << out;
  // "restored dir" must arrive as one argument with its blank, and -C directly after it, because
  // cipher was appended last.
  EXPECT_NE(std::string::npos,
            out.find("arg -d\narg " + path("restored dir") + "\narg -C\n"))
      << out;
}

TEST_F(QvfdStandIn, FaultyCommandLineEndsWithStatusOne) {
  const std::string backup =
      " -a sha2 -2  -b 16384 -c /etc/hostname -x , -M m -N n -T 7 -s "
      "/etc/hostname -m " +
      path("n.meta");
  struct Case {
    const char* why;
    std::string args;
    const char* message;
  };
  const Case kCases[] = {
      {"unknown option", backup + " -Q 1", "unknown option -Q"},
      {"missing value", backup + " -p", "option -p needs a value"},
      {"value begins with -", " -a sha2 -2 -b -c x",
       "option -b needs a value, got -c"},
      {"stray argument", backup + " extra", "stray argument 'extra'"},
      {"unexpanded compression", backup + " -z Wrong or deprecated",
       "stray argument 'or'"},
      {"option of another operation", backup + " -d /tmp",
       "option -d is not used by the backup operation"},
      {"option twice", backup + " -T 8", "option -T given twice"},
      {"no operation", " -a sha2 -2 -b 1", "no operation"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string out;
    // execute_command is called directly and not through sh, so the expected nonzero status does
    // not dump each case to standard error.
    EXPECT_EQ(1, qv_utils_common::execute_command(kTool + c.args, out));
    EXPECT_NE(std::string::npos,
              out.find(std::string("qvfd: error: ") + c.message))
        << out;
  }
}

}  // namespace
