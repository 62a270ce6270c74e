// Backups of a real BTRFS subvolume restored by the built program through
// the archiving-tool stand-in: full, incremental and differential chains and
// a replica come back byte for byte, the restore command line is exact, and
// client-defined storages are refused as the BTRFS module must.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "support/archiver_args.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/plain_lines.h"
#include "support/storage_file.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::run_module;

std::string sh(const std::string& cmd) { return BtrfsFixture::sh(cmd); }
std::string q(const std::string& v) { return quarvel::shell_quoted(v); }

// Everything a restore must bring back, one line per entry: path, type,
// mode, owner, group, and for all but directories (whose size is the file
// system's own) size and link target; then the content digests.
std::string tree(const std::string& dir) {
  return sh("cd " + q(dir) +
            " && find . \\( -type d -printf '%p|%y|%m|%U|%G\\n' \\) -o "
            "-printf '%p|%y|%m|%U|%G|%s|%l\\n' | LC_ALL=C sort && "
            "find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum");
}

bool is_sparse(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && st.st_blocks * 512 < st.st_size;
}

// The line after `prefix` in the program's standard output.
std::string line_value(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.find("\n" + prefix);
  if (at == std::string::npos) return "";
  const std::size_t from = at + 1 + prefix.size();
  return out.substr(from, out.find('\n', from) - from);
}

class RestoreE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    qv_test::reset_install_root();
    sh("rm -rf " QV_INSTALL_ROOT "/var/qvfd-store " QV_INSTALL_ROOT
       "/var/qvfd-runs.log && "
       "mkdir -p " QV_INSTALL_ROOT "/var/tasks");
    qv_test::write_task_secret("T1", "secret\n");
    mnt_ = fs_.mount(fs_.dir() + "/mnt");
    vol_ = mnt_ + "/vol";
    fs_.subvolume(vol_);
    work_ = fs_.dir() + "/work dir";
    keep_ = fs_.dir() + "/kept states";
    sh("mkdir -p " + q(work_) + " " + q(keep_));
    // Content, modes, owners, links, a sparse file, awkward names.
    sh("cd " + q(vol_) +
       " && mkdir -p 'a dir/in'\"'\"'ner' empty && "
       "printf 'hello\\n' > 'a dir/it'\"'\"'s a file' && "
       "head -c 100000 /dev/urandom > 'a dir/in'\"'\"'ner/random' && "
       "printf x > plain && chmod 0751 plain && chown 1234:5678 plain && "
       "ln -s 'a dir/it'\"'\"'s a file' link && ln -s /nowhere dangling && "
       "truncate -s 64M sparse && printf data | dd of=sparse bs=1 seek=10M "
       "conv=notrunc status=none && chmod 0600 'a dir' && touch 'empty file'");
  }

  // Backs up the subvolume; `reference` is a kept state file for -s.
  // Keeps a copy of the new state file and a read-only snapshot of the
  // source as it was.
  void backup(const std::string& level, const std::string& name,
              const std::string& reference = "") {
    std::vector<std::string> args = {level, "-b", vol_,    "-d", work_, "-n",
                                     name,  "-m", "media", "-T", "T1"};
    if (!reference.empty()) {
      sh("cp " + q(keep_ + "/" + reference + ".snap") + " " +
         q(work_ + "/" + reference + ".snap"));
      args.insert(args.end(), {"-s", work_ + "/" + reference + ".snap"});
    }
    qv_test::Result r = run_module(args);
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    ASSERT_EQ(work_ + "/" + name + ".snap",
              line_value(r.out, "MAIN SNAPSHOT FILENAME:"));
    sh("cp " + q(work_ + "/" + name + ".snap") + " " + q(keep_));
    fs_.snapshot(vol_, mnt_ + "/as-of-" + name);
  }

  // Restores record `name` into a fresh directory (root's, which only root
  // may change, whatever the umask); returns the directory.
  std::string restore(const std::string& name) {
    const std::string dest = fs_.dir() + "/restore it's " + name;
    sh("mkdir -p -m 0755 " + q(dest) + " && cp " +
       q(keep_ + "/" + name + ".snap") + " " + q(dest + ".snap"));
    last_ = run_module({"-r", name, "-m", "media", "-T", "T1", "-d", dest, "-M",
                        dest + ".snap"});
    EXPECT_EQ(0, last_.exit_code) << last_.out << last_.err;
    return dest;
  }

  void change_source() {
    sh("cd " + q(vol_) +
       " && printf 'changed\\n' >> 'a dir/it'\"'\"'s a file' && "
       "rm plain && printf new > 'new file' && chmod 0640 'new file' && "
       "rm -r empty && mkdir 'new dir'");
  }

  BtrfsFixture fs_{"restore test"};
  std::string mnt_, vol_, work_, keep_;
  qv_test::Result last_;
};

TEST_F(RestoreE2e, FullIncrementalAndDifferentialChainsComeBackExactly) {
  backup("-1", "full1");
  change_source();
  backup("-2", "inc1", "full1");
  sh("cd " + q(vol_) + " && printf more >> 'new file' && rm dangling");
  backup("-2", "inc2", "inc1");
  backup("-3", "diff1", "full1");

  for (const char* name : {"full1", "inc1", "inc2", "diff1"}) {
    SCOPED_TRACE(name);
    const std::string dest = restore(name);
    // The restored entry is named after the subvolume.
    EXPECT_EQ(tree(mnt_ + "/as-of-" + std::string(name)), tree(dest + "/vol"));
    EXPECT_TRUE(is_sparse(dest + "/vol/sparse"));
    // Only the restored tree is left: the unpacked state went again.
    EXPECT_EQ("vol\n", sh("ls -A " + q(dest)));
    EXPECT_FALSE(qv_test::lexists(dest + ".snap"));
  }
}

TEST_F(RestoreE2e, RestoreCommandLineIsExact) {
  backup("-1", "full1");
  const std::string dest = restore("full1");
  // The state was unpacked in a private folder of the run's, in a directory
  // named after the state file (never in the destination, where a restored
  // entry of that name would land), and went with it.
  const std::string runs = qv_test::read_file(qv_test::kRuns);
  const std::string::size_type m = runs.rfind("arg -m\narg ");
  ASSERT_NE(std::string::npos, m);
  const std::string meta =
      runs.substr(m + 11, runs.find('\n', m + 11) - (m + 11));
  const std::string own =
      std::string(quarvel::path::kPrivateStatesDirectory) + "/qv-state.";
  ASSERT_EQ(0u, meta.find(own)) << meta;
  const std::string::size_type end = meta.find('/', own.size());
  ASSERT_NE(std::string::npos, end) << meta;
  EXPECT_EQ("/restore it's full1.snap_dir/full1.meta", meta.substr(end));
  EXPECT_FALSE(qv_test::lexists(meta.substr(0, end)));
  // What the tool received, argument by argument: the task secret as the
  // file the run checked, the meta file and the destination through the
  // folders the run holds.
  const std::string want =
      "arg -a\narg sha2\narg -2\narg -b\narg 16384\narg -R\narg full1\n"
      "arg -M\narg media\narg -T\narg T1\narg -s\n"
      "arg /opt/quarvel/var/tasks/task_secret_T1\nvia /proc/P/fd/N\narg "
      "-m\narg " +
      meta + "\nvia /proc/P/fd/N/full1.meta\narg -d\narg " + dest +
      "\nvia /proc/P/fd/N\nend\n";
  const std::string got = std::regex_replace(
      runs.substr(runs.rfind("qvfd run\n")),
      std::regex("via /proc/[0-9]+/fd/[0-9]+"), "via /proc/P/fd/N");
  EXPECT_EQ(want, got.substr(got.size() - std::min(got.size(), want.size())));
  // The command line as written: meta file and destination escaped with
  // backslashes.
  auto shield = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (std::string(" \\'\"^*?[]{}><|;&$!()`~#:@.%").find(c) !=
          std::string::npos)
        out += '\\';
      out += c;
    }
    return out;
  };
  const std::string log = qv_test::read_file(qv_test::log_file());
  EXPECT_NE(std::string::npos,
            log.find(":qvfd command: /opt/quarvel/bin/qvfd -a sha2 -2  -b "
                     "16384 -R full1 -M media -T T1 -s "
                     "/opt/quarvel/var/tasks//task_secret_T1 -m " +
                     shield(meta) + " -d " + shield(dest) + " 2>&1\n"))
      << log;
  EXPECT_EQ(std::string::npos, last_.out.find("Error")) << last_.out;
}

TEST_F(RestoreE2e, ReplicaIsCreatedAndApplied) {
  qv_test::Result r = run_module(
      {"-A", vol_, "-d", work_, "-n", "rep1", "-m", "media", "-T", "T1"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  fs_.snapshot(vol_, mnt_ + "/as-of-rep1");
  const std::string dest = fs_.dir() + "/replica target";
  sh("mkdir -p " + q(dest));
  r = run_module({"-R", "rep1", "-d", dest, "-m", "media", "-T", "T1", "-M",
                  work_ + "/rep1.snap"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ(tree(mnt_ + "/as-of-rep1"), tree(dest + "/vol"));
  EXPECT_EQ("vol\n", sh("ls -A " + q(dest)));
  const std::string runs = qv_test::read_file(qv_test::kRuns);
  EXPECT_NE(std::string::npos,
            runs.find("arg -d\narg " + dest + "\nvia /proc/"));
  EXPECT_NE(std::string::npos, runs.find("\narg -E\nend\n"));
}

TEST_F(RestoreE2e, RestoreWithoutDestinationRunsNothing) {
  backup("-1", "full1");
  sh("cp " + q(keep_ + "/full1.snap") + " /tmp/full1.snap");
  sh(std::string("rm -f ") + qv_test::kRuns);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r", "full1", "-m", "media", "-T", "T1", "-d",
                                 "", "-M", "/tmp/full1.snap"},
        std::vector<std::string>{"-R", "full1", "-m", "media", "-T", "T1", "-d",
                                 "", "-M", "/tmp/full1.snap"}}) {
    SCOPED_TRACE(args[0]);
    qv_test::Result r = run_module(args);
    EXPECT_EQ(7, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("you must define the destination directory (-d)."))
        << r.err;
  }
  EXPECT_FALSE(qv_test::lexists(qv_test::kRuns));
  EXPECT_TRUE(qv_test::lexists("/tmp/full1.snap"));
  sh("rm -f /tmp/full1.snap");
}

// The tool rebuilds DEST/<name> exactly as it was at the backup and removes
// what the backup does not hold there: through root's own link at that name
// it removed the linked folder's files and wrote the backup there (exit 0).
// A link or a mount point at the name is refused before the tool starts,
// whatever the state file names (one of an earlier release names nothing:
// then any entry directly in DEST counts).
TEST_F(RestoreE2e, AnEntryOfTheDestinationLeadingElsewhereIsRefused) {
  backup("-1", "full1");
  // The state file as an earlier release packed it: no names file.
  const std::string unnamed = keep_ + "/unnamed.snap";
  sh("mkdir " + q(keep_ + "/x") + " && tar -xzf " + q(keep_ + "/full1.snap") +
     " -C " + q(keep_ + "/x") + " && rm " + q(keep_ + "/x") +
     "/*.qv-names && tar -czf " + q(unnamed) + " -C " + q(keep_ + "/x") +
     " . && rm -r " + q(keep_ + "/x"));
  const std::string outside = fs_.dir() + "/outside";
  sh("mkdir -p " + q(outside + "/sub") + " && printf keep > " +
     q(outside + "/sub/file") + " && printf mine > " + q(outside + "/vol-not"));
  const std::string before = tree(outside);
  struct Case {
    const char* name;
    const char* entry;  // its name in DEST
    bool mount;         // a mount point there, else a link to `outside`
    const char* state;  // the kept state file restored with
  };
  const Case kCases[] = {
      {"a link at the entry's name", "vol", false, "full1"},
      {"a mount point at the entry's name", "vol", true, "full1"},
      {"a state file without names, a link of another name", "elsewhere", false,
       "unnamed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dest = fs_.dir() + "/dest of " + c.entry;
    const std::string at = dest + "/" + c.entry;
    sh("rm -rf " + q(dest) + " && mkdir -m 0755 " + q(dest) + " && cp " +
       q(keep_ + "/" + c.state + ".snap") + " " + q(dest + ".snap"));
    std::unique_ptr<qv_test::Mounted> mounted;
    if (c.mount) {
      mounted = std::make_unique<qv_test::Mounted>(at, "--bind " + q(outside));
    } else {
      sh("ln -s " + q(outside) + " " + q(at));
    }
    sh(std::string("rm -f ") + qv_test::kRuns);
    const qv_test::Result r =
        run_module({"-r", "full1", "-m", "media", "-T", "T1", "-d", dest, "-M",
                    dest + ".snap"});
    EXPECT_EQ(7, r.exit_code) << r.out << r.err;
    const std::string what =
        c.mount ? ", a mount point (another mount than the destination's): "
                : ", a symbolic link to " + quarvel::as_quoted(outside) +
                      ", where it leads: ";
    EXPECT_NE(std::string::npos,
              r.err.find("Error: bool QvModuleUniversal::make_restore(const "
                         "bool&): the restore would rebuild " +
                         quarvel::as_quoted(at) + what))
        << r.err;
    EXPECT_FALSE(qv_test::lexists(qv_test::kRuns));
    EXPECT_EQ(before, tree(outside));
    EXPECT_TRUE(qv_test::lexists(dest + ".snap"));
  }
}

// A restore into a DEST that already holds the entry: the files made since
// the backup went without a word.
TEST_F(RestoreE2e, AnExistingEntryOfTheDestinationIsNamedInAWarning) {
  backup("-1", "full1");
  const std::string dest = restore("full1");
  sh("printf new > " + q(dest + "/vol/made since") + " && cp " +
     q(keep_ + "/full1.snap") + " " + q(dest + ".snap"));
  const qv_test::Result r =
      run_module({"-r", "full1", "-m", "media", "-T", "T1", "-d", dest, "-M",
                  dest + ".snap"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_NE(std::string::npos,
            qv_test::without_timestamps(r.out).find(
                "Warning: bool QvModuleUniversal::make_restore(const bool&): " +
                quarvel::as_quoted(dest + "/vol") +
                " holds entries: the restore makes it exactly as it was at "
                "the backup, and what it holds that the backup does not is "
                "removed"))
      << r.out;
  EXPECT_EQ(tree(mnt_ + "/as-of-full1"), tree(dest + "/vol"));
  // A fresh destination gets no such word.
  EXPECT_EQ(std::string::npos, last_.out.find("holds entries")) << last_.out;
}

TEST_F(RestoreE2e, ClientDefinedStoragesAreRefused) {
  struct Case {
    const char* plain;
    const char* info;
  };
  const Case kCases[] = {
      {"{\"id\":1,\"method\":{\"local-directory\":\"/tmp\"}}\n",
       "Info: The module doesn't support client defined storage type: 1"},
      {"{\"id\":2,\"method\":{}}\n",
       "Info: The module doesn't support client defined storage type: 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plain);
    qv_test::write_storage_file("T1", "secret", c.plain);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-1", "-b", vol_, "-d", work_, "-n", "x",
                                   "-m", "media", "-T", "T1"},
          std::vector<std::string>{"-r", "x", "-m", "media", "-T", "T1", "-d",
                                   work_}}) {
      SCOPED_TRACE(args[0]);
      qv_test::Result r = run_module(args);
      EXPECT_EQ(14, r.exit_code);
      const std::string out = qv_test::without_timestamps(r.out);
      EXPECT_NE(std::string::npos, out.find(c.info)) << out;
      EXPECT_EQ(std::string::npos, out.find("MODULE PID:"));
      const std::string err = qv_test::without_timestamps(r.err);
      EXPECT_NE(std::string::npos,
                err.find("bool QvModuleUniversal::init(int, char**): can't "
                         "prepare the module to work with client defined "
                         "storage"))
          << err;
      EXPECT_NE(std::string::npos, err.find("Wrong combination of options"));
    }
  }
  // A storage file without a usable task secret stops the run too.
  qv_test::write_task_secret("T1", "\n");
  qv_test::Result r = run_module(
      {"-1", "-b", vol_, "-d", work_, "-n", "x", "-m", "media", "-T", "T1"});
  EXPECT_EQ(14, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find(": task secret is empty")) << r.err;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A process of user 65534 that opened `files` while they were open to all
// and holds a read lock on each (all a lock needs to keep a run out), until
// it is destroyed.
class OtherUsersLocks {
 public:
  explicit OtherUsersLocks(const std::vector<std::string>& files) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char held = 'y';
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0)
        held = 'n';
      for (const std::string& file : files) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) held = 'n';
      }
      (void)!::write(ready[1], &held, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 'n';
    (void)!::read(ready[0], &held, 1);
    ::close(ready[0]);
    held_ = held == 'y';
  }
  ~OtherUsersLocks() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Whatever umask the caller leaves, what the program makes and keeps is its
// own: the lock folder 0700 and its files 0600, the log 0600, the logger
// configuration 0644, the log and task folders no one else may write.  With
// the caller's umask at 000 the install is also found as an older one left
// it under that umask, open to all, with a user holding locks on its lock
// files: the backup still ends 0.  The restores bring back the same tree.
TEST_F(RestoreE2e, CallersUmaskDecidesNoModeOfTheProgramsOwn) {
  const std::string locks = quarvel::path::kLocksDirectory;
  const std::string identities = locks + "/Quarvel_MOD_identities";
  // The keyed hash the lock file of the subvolume is named by.
  std::string resource = sh("realpath " + q(vol_));
  resource.pop_back();  // the line feed
  const std::string digest =
      sh("printf %s " + q("qv_btrfs" + resource) +
         " | openssl dgst -sha256 -hmac "
         "057910883435717581934722346651142419213561716486935327049636824970995"
         "471799445632368487156440 | sed 's/.*= //'");
  ASSERT_GE(digest.size(), 64u);
  std::string mutex = locks + "/Quarvel_MOD_mutex_";
  for (int byte = 31; byte >= 28; --byte) mutex += digest.substr(2 * byte, 2);

  const mode_t test_umask = ::umask(022);
  for (const mode_t caller : {mode_t{000}, mode_t{022}}) {
    const std::string name = caller == 0 ? "u000" : "u022";
    SCOPED_TRACE(name);
    sh("rm -rf " + q(locks) + " " QV_INSTALL_ROOT "/log/* " +
       q(quarvel::path::kLoggerConfig));
    std::unique_ptr<OtherUsersLocks> user;
    if (caller == 0) {
      sh("mkdir -p " + q(locks) + " && touch " + q(identities) + " " +
         q(mutex) + " " + q(qv_test::log_file()) + " " +
         q(quarvel::path::kLoggerConfig) + " && chmod 0777 " + q(locks) +
         " " QV_INSTALL_ROOT "/log " QV_INSTALL_ROOT
         "/var/tasks && chmod 0666 " +
         q(identities) + " " + q(mutex) + " " + q(qv_test::log_file()) + " " +
         q(quarvel::path::kLoggerConfig));
      user = std::make_unique<OtherUsersLocks>(
          std::vector<std::string>{identities, mutex});
      ASSERT_TRUE(user->held());
    }
    ::umask(caller);
    backup("-1", name);
    ::umask(caller);
    const std::string dest = restore(name);
    ::umask(022);
    user.reset();
    EXPECT_EQ(tree(mnt_ + "/as-of-" + name), tree(dest + "/vol"));
    EXPECT_EQ(0700u, mode_of(locks));
    EXPECT_EQ(0600u, mode_of(identities));
    EXPECT_EQ(0600u, mode_of(qv_test::log_file()));
    EXPECT_EQ(0644u, mode_of(quarvel::path::kLoggerConfig));
    EXPECT_EQ(0755u, mode_of(QV_INSTALL_ROOT "/log"));
    EXPECT_EQ(0755u, mode_of(QV_INSTALL_ROOT "/var/tasks"));
    // Nobody else can see into the lock folder, let alone lay a link there.
    EXPECT_NE("0", sh("setpriv --reuid=65534 --regid=65534 --clear-groups "
                      "sh -c 'ln -s /etc/passwd " +
                      locks + "/planted 2>/dev/null; echo $?'")
                       .substr(0, 1));
  }
  ::umask(test_umask);
}

// A TMPDIR that holds a line feed never starts a line of standard output
// (the restore's private folder no longer depends on it; any value that
// reaches a record is marked by the logger, see LoggerState).
TEST_F(RestoreE2e, LineFeedInTmpdirStartsNoLine) {
  backup("-1", "full1");
  const std::string tmpdir = "/tmp/t\nMAIN ARCHIVE FILENAME:/forged";
  sh("mkdir -p " + q(tmpdir));
  const std::string dest = fs_.dir() + "/tmpdir restore";
  sh("mkdir -p " + q(dest) + " && cp " + q(keep_ + "/full1.snap") + " " +
     q(dest + ".snap"));
  const qv_test::Result r = run_module({"-r", "full1", "-m", "media", "-T",
                                        "T1", "-d", dest, "-M", dest + ".snap"},
                                       {{"TMPDIR", tmpdir}});
  sh("rm -rf " + q(tmpdir));
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ("", qv_test::client_lines(r.err));
  EXPECT_EQ(std::string::npos, r.out.find("\nMAIN ARCHIVE FILENAME:")) << r.out;
  EXPECT_EQ(tree(mnt_ + "/as-of-full1"), tree(dest + "/vol"));
}

}  // namespace
