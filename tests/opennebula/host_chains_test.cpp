// Tests of the host-side disk helpers on real qcow2 images made with
// qemu-img: backing chains, virtual sizes, and the device libvirt reports for
// a guest disk.  The "hypervisor host" of the remote cases is this machine,
// reached through the ssh stand-in, which runs the remote words in a shell.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "opennebula/qv_opennebula_common.h"
#include "support/files.h"
#include "support/one_stand_ins.h"

namespace one = qv_opennebula_common;

namespace {

const char kChainPretty[] =
    "int qv_opennebula_common::fill_backing_image_chain(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&, bool, const string&)";
const char kSizePretty[] =
    "int qv_opennebula_common::get_image_virtual_size(const string&, bool, "
    "const string&, long long unsigned int&)";
const char kTargetPretty[] =
    "int qv_opennebula_common::get_target_device_path(const string&, const "
    "string&, opennebula_device_info&)";

using qv_test::contains;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

void qemu_img(const std::string& args) {
  ASSERT_EQ(0,
            std::system(("/usr/bin/qemu-img " + args + " >/dev/null").c_str()))
      << args;
}

// What qemu-img itself prints as the image's virtual size: the reference.
unsigned long long qemu_img_virtual_size(const std::string& image) {
  FILE* pipe = ::popen(("/usr/bin/qemu-img info --output=json " +
                        quoted(image) + " | /bin/grep '\"virtual-size\"'")
                           .c_str(),
                       "r");
  unsigned long long size = 0;
  if (std::fscanf(pipe, " \"virtual-size\": %llu", &size) != 1) size = 0;
  ::pclose(pipe);
  return size;
}

// qemu-io kept running on an image holds its write lock, as a running VM
// does.  The destructor ends it.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& image) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/usr/bin/qemu-io", "qemu-io", "-f", "qcow2", image.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // The answer to a command comes after the image is open, so once it is
    // read the lock is held.
    const char command[] = "length\n";
    if (::write(to_, command, sizeof command - 1) < 0) return;
    char c;
    while (::read(from_, &c, 1) == 1) {
      answer_ += c;
      if (c == '\n') break;
    }
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  ~WriteLockHolder() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string answer_;
};

class HostChains : public ::testing::Test {
 protected:
  // A qcow2 image of 1 MiB; with `backing`, on top of it as qemu-img writes
  // the name (a relative name stays relative in the image).
  std::string image(const std::string& name, const std::string& backing = "") {
    const std::string path = dir_ / name;
    qemu_img("create -f qcow2 " +
             (backing.empty() ? std::string()
                              : "-b " + quoted(backing) + " -F qcow2 ") +
             quoted(path) + " 1M");
    return path;
  }

  // Where the helpers run in each case: here by the empty name, here by this
  // node's name, and "on kvm-b" through ssh.
  std::vector<std::string> hosts() const {
    return {"", qv_utils_common::get_nodename(), "kvm-b"};
  }

  qv_test::TempDir dir_{quarvel::path::kInstallRoot, "one-chains-%%%%-%%%%"};
};

TEST_F(HostChains, ListsTheImageAndEveryBackingFileInOrder) {
  ASSERT_EQ(0, ::mkdir((dir_ / "sp ace").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir_ / "rel").c_str(), 0755));
  const std::string base = image("base.qcow2");
  const std::string mid = image("mid.qcow2", base);
  const std::string top = image("top.qcow2", mid);
  const std::string blank_base = image("sp ace/b 1.qcow2");
  const std::string blank_top = image("sp ace/t op.qcow2", blank_base);
  const std::string rel_base = image("rel/base.qcow2");
  // qemu-img keeps the relative name; it means "next to the image".
  const std::string rel_top = image("rel/top.qcow2", "base.qcow2");
  ASSERT_EQ(0, ::symlink(top.c_str(), (dir_ / "disk.0").c_str()));
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> chain;
  };
  const Case kCases[] = {
      {"no backing file", base, {base}},
      {"three levels", top, {top, mid, base}},
      {"blank in the names", blank_top, {blank_top, blank_base}},
      {"relative backing name", rel_top, {rel_top, rel_base}},
      {"link to the top image", dir_ / "disk.0", {top, mid, base}},
  };
  for (const std::string& host : hosts()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " on '" + host + "'");
      qv_test::Tools stand_ins;
      stand_ins.answer("ssh.run-locally", "");
      std::vector<std::string> chain{"earlier entry"};
      int rc = -2;
      const std::string log = qv_test::logged([&] {
        rc = one::fill_backing_image_chain(c.file, chain, false, host);
      });
      EXPECT_EQ(0, rc) << log;
      std::vector<std::string> want{"earlier entry"};
      want.insert(want.end(), c.chain.begin(), c.chain.end());
      EXPECT_EQ(want, chain);
      for (const std::string& file : c.chain) {
        EXPECT_TRUE(contains(
            log, "Info: Adding to backing image chain: " + file + "\n"))
            << log;
      }
      EXPECT_FALSE(contains(log, "Error")) << log;
      // Only a remote host is reached through ssh, and quietly.
      const std::vector<std::string> calls = stand_ins.calls();
      if (host == "kvm-b") {
        EXPECT_EQ(2 * c.chain.size(), calls.size());
        for (const std::string& call : calls) {
          EXPECT_EQ(0u,
                    call.rfind(
                        "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
                        "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
                        "<-q> <root@kvm-b> ",
                        0))
              << call;
        }
      } else {
        EXPECT_TRUE(calls.empty());
      }
    }
  }
}

// A relative image path: qemu-img then prints a relative
// "full-backing-filename", which must not be taken as if it were absolute
// or relative to anything but the image's directory.
TEST_F(HostChains, RelativeImagePathGivesAbsoluteChain) {
  ASSERT_EQ(0, ::mkdir((dir_ / "rel").c_str(), 0755));
  const std::string rel_base = image("rel/base.qcow2");
  const std::string rel_top = image("rel/top.qcow2", "base.qcow2");
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
  std::vector<std::string> chain;
  int rc = -2;
  const std::string log = qv_test::logged([&] {
    rc = one::fill_backing_image_chain("rel/top.qcow2", chain, false, "");
  });
  ASSERT_EQ(0, ::chdir(cwd));
  EXPECT_EQ(0, rc) << log;
  EXPECT_EQ((std::vector<std::string>{rel_top, rel_base}), chain);
}

// Backups of running VMs: without --force-share qemu-img cannot open an
// image whose write lock the VM holds.  That must be a failure, not a chain
// that silently ends after the top file.
TEST_F(HostChains, HeldWriteLockFailsWithoutForceShare) {
  const std::string base = image("base.qcow2");
  const std::string top = image("top.qcow2", base);
  WriteLockHolder vm(top);
  ASSERT_TRUE(contains(vm.answer(), "MiB")) << vm.answer();
  for (const std::string& host : hosts()) {
    SCOPED_TRACE("on '" + host + "'");
    qv_test::Tools stand_ins;
    stand_ins.answer("ssh.run-locally", "");
    std::vector<std::string> chain;
    int rc = -2;
    std::string log = qv_test::logged(
        [&] { rc = one::fill_backing_image_chain(top, chain, false, host); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(std::vector<std::string>{top}, chain);
    const std::string command =
        host == "kvm-b"
            ? "ssh -o BatchMode=yes -o ConnectTimeout=5 "
              "-o ServerAliveInterval=5 -o ServerAliveCountMax=3 "
              "-q root@kvm-b /usr/bin/qemu-img info " +
                  quoted(top) + " --output=json"
            : "/usr/bin/qemu-img info " + quoted(top) + " --output=json";
    EXPECT_TRUE(contains(log, std::string("Error: ") + kChainPretty +
                                  ": the following command produced an "
                                  "error: " +
                                  command))
        << log;
    EXPECT_TRUE(contains(log, "write\" lock")) << log;

    chain.clear();
    log = qv_test::logged(
        [&] { rc = one::fill_backing_image_chain(top, chain, true, host); });
    EXPECT_EQ(0, rc) << log;
    EXPECT_EQ((std::vector<std::string>{top, base}), chain);
  }
}

TEST_F(HostChains, BrokenChainsFail) {
  // a -> b -> a: qemu-img rebase -u rewrites the name without opening it.
  const std::string b = image("b.qcow2");
  const std::string a = image("a.qcow2", b);
  qemu_img("rebase -u -b " + quoted(a) + " -F qcow2 " + quoted(b));
  // The same file under another spelling still closes the loop.
  const std::string c_file = image("c.qcow2");
  const std::string d = image("d.qcow2", dir_.path() + "/./c.qcow2");
  qemu_img("rebase -u -b " + quoted(dir_.path() + "//d.qcow2") + " -F qcow2 " +
           quoted(c_file));
  const std::string missing_base = image("m.qcow2", image("x.qcow2"));
  qemu_img("rebase -u -b " + quoted(dir_ / "gone.qcow2") + " -F qcow2 " +
           quoted(missing_base));
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> chain;
    std::string error;
  };
  const Case kCases[] = {
      {"loop", a, {a, b}, ": the backing image chain leads back to " + a},
      {"loop through another spelling",
       d,
       {d, dir_.path() + "/./c.qcow2"},
       ": the backing image chain leads back to "},
      {"missing image",
       dir_ / "none.qcow2",
       {dir_ / "none.qcow2"},
       ": the following command produced an error: "},
      {"missing backing file",
       missing_base,
       {missing_base, dir_ / "gone.qcow2"},
       ": the following command produced an error: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chain;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::fill_backing_image_chain(c.file, chain, false, ""); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(c.chain, chain);
    EXPECT_TRUE(contains(log, std::string("Error: ") + kChainPretty + c.error))
        << log;
  }
}

TEST_F(HostChains, VirtualSizeIsQemuImgs) {
  const std::string small = image("small.qcow2");
  const std::string large = dir_ / "large image.qcow2";
  qemu_img("create -f qcow2 " + quoted(large) + " 5G");
  for (const std::string& host : hosts()) {
    for (const std::string& file : {small, large}) {
      SCOPED_TRACE(file + " on '" + host + "'");
      qv_test::Tools stand_ins;
      stand_ins.answer("ssh.run-locally", "");
      unsigned long long size = 0;
      int rc = -2;
      const std::string log = qv_test::logged(
          [&] { rc = one::get_image_virtual_size(file, true, host, size); });
      EXPECT_EQ(0, rc) << log;
      EXPECT_EQ(qemu_img_virtual_size(file), size);
      EXPECT_NE(0u, size);
      if (host == "kvm-b") {
        // ssh gets the path quoted for the remote shell.
        const std::string word =
            file.find(' ') == std::string::npos ? file : quoted(file);
        EXPECT_EQ(
            std::vector<std::string>{
                "ssh <-o> <BatchMode=yes> <-o> <ConnectTimeout=5> <-o> "
                "<ServerAliveInterval=5> <-o> <ServerAliveCountMax=3> "
                "<-q> <root@kvm-b> </usr/bin/qemu-img> <info> "
                "<--force-share> <" +
                word + "> <--output=json>"},
            stand_ins.calls());
      }
    }
  }
  unsigned long long size = 7;
  int rc = -2;
  const std::string missing = dir_ / "none.qcow2";
  const std::string log = qv_test::logged(
      [&] { rc = one::get_image_virtual_size(missing, false, "", size); });
  EXPECT_EQ(1, rc);
  EXPECT_EQ(7u, size);
  EXPECT_TRUE(contains(log, std::string("Error: ") + kSizePretty +
                                ": the following command produced an error: "
                                "/usr/bin/qemu-img info " +
                                quoted(missing) + " --output=json"))
      << log;
}

// virsh domblklist as libvirt prints it: a header, a rule, then one row per
// guest device.  "vda" must find its own row, not "vdaa" nor a source path
// that holds "vda".
const char kDomblklist[] =
    " Target   Source\n"
    "------------------------------------------------\n"
    " vdaa     /var/lib/one/datastores/0/7/disk.9\n"
    " vdc      /srv/vda/disk.3\n"
    " vda      /var/lib/one/datastores/0/7/disk.0\n"
    " vdb      /var/lib/one/datastores/0/7/my disk.1\n"
    " hda      -\n";

TEST(OpenNebulaTargetDevice, PicksTheRowOfTheTarget) {
  const std::string node = qv_utils_common::get_nodename();
  const std::string local = "virsh <domblklist> <one-7>";
  const std::string remote =
      "virsh <-q> <-c> <qemu+ssh://root@kvm-b/system> <-q> <domblklist> "
      "<one-7>";
  struct Case {
    std::string host;
    const char* target;
    int status;
    int rc;
    const char* device;
    std::string call;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {node,
       "vda",
       0,
       0,
       "/var/lib/one/datastores/0/7/disk.0",
       local,
       {"Info: A VM device found, TM_MAD: qcow2, target: vda, device file: "
        "/var/lib/one/datastores/0/7/disk.0\n"}},
      {"", "vda", 0, 0, "/var/lib/one/datastores/0/7/disk.0", local, {}},
      {"kvm-b", "vda", 0, 0, "/var/lib/one/datastores/0/7/disk.0", remote, {}},
      {"kvm-b", "vdaa", 0, 0, "/var/lib/one/datastores/0/7/disk.9", remote, {}},
      {node, "vdb", 0, 0, "/var/lib/one/datastores/0/7/my disk.1", local, {}},
      {node,
       "hda",
       0,
       1,
       "old",
       local,
       {std::string("Error: ") + kTargetPretty +
            ": unable to get source path for device: hda",
        "Error: Probably the following command failed: LANG=C "
        "/usr/bin/virsh domblklist one-7",
        "Error: Please make sure that all configurations settings from "
        "Quarvel module instruction have been performed"}},
      {"kvm-b",
       "vd",
       0,
       1,
       "old",
       remote,
       {"Error: Probably the following command failed: LANG=C /usr/bin/virsh "
        "-q -c qemu+ssh://root@kvm-b/system -q domblklist one-7"}},
      {node,
       "vda",
       1,
       1,
       "old",
       local,
       {std::string("Error: ") + kTargetPretty +
            ": can't get domblklist for vda",
        "Error: Command was: LANG=C /usr/bin/virsh domblklist one-7",
        "Error: Command output: "}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host + " " + c.target);
    qv_test::Tools stand_ins;
    stand_ins.answer("virsh.domblklist", kDomblklist, c.status);
    opennebula_device_info info;
    info.target = c.target;
    info.tm_mad = TM_MAD_QCOW2;
    info.device_file = "old";
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::get_target_device_path(c.host, "one-7", info); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.device, info.device_file);
    EXPECT_EQ(std::vector<std::string>{c.call}, stand_ins.calls());
    for (const std::string& line : c.log) {
      EXPECT_TRUE(contains(log, line)) << log;
    }
  }
}

// The domain reaches virsh as one word, whatever it holds.
TEST(OpenNebulaTargetDevice, DomainIsOneWord) {
  qv_test::Tools stand_ins;
  stand_ins.answer("virsh.domblklist", kDomblklist);
  opennebula_device_info info;
  info.target = "vda";
  qv_test::logged(
      [&] { one::get_target_device_path("", "one-7; touch /x", info); });
  EXPECT_EQ(std::vector<std::string>{"virsh <domblklist> <one-7; touch /x>"},
            stand_ins.calls());
}

}  // namespace
