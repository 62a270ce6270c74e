// Puts the OpenNebula tool stand-ins at the tools' fixed paths for the tool
// tests: /usr/bin and /usr/sbin get an overlay whose upper layer (kept on the
// sandbox's tmpfs) holds the stand-ins.  The mounts live in the sandbox's
// private mount namespace only, so the machine's own folders never change.
#include "support/one_stand_ins.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/files.h"

namespace qv_test {

namespace {

const char kStandIn[] = QV_SOURCE_DIR "/tests/stand-ins/opennebula/one-tool";
const char kLayers[] = QV_INSTALL_ROOT "/one-stand-ins";

void overlay(const std::string& target, const std::string& name,
             const std::vector<std::string>& tools) {
  const std::string upper = std::string(kLayers) + "/" + name + "/upper";
  const std::string work = std::string(kLayers) + "/" + name + "/work";
  run("mkdir -p " + upper + " " + work);
  for (const std::string& tool : tools) {
    run(std::string("install -m 0755 ") + kStandIn + " " + upper + "/" + tool);
  }
  const std::string options =
      "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  // The work directory sits beside the upper one on the same file system, as overlayfs requires. A
  // failed mount ends only this function, so SetUp goes on to the next overlay.
  ASSERT_EQ(0, ::mount("qv-one-stand-ins", target.c_str(), "overlay", 0,
                       options.c_str()))
      << target;
}

class StandInEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Checked before any mount. Outside the sandbox the overlays would land on the machine's own
    // /usr/bin and /usr/sbin.
    const char* sandboxed = std::getenv("QV_IN_SANDBOX");
    ASSERT_TRUE(sandboxed != nullptr && std::string(sandboxed) == "1")
        << "the tool tests run only inside scripts/sandbox.sh";
    overlay("/usr/bin", "usr-bin",
            {"onevm", "onehost", "oneimage", "onedatastore", "onetemplate",
             "rbd", "ssh", "virsh"});
    overlay("/usr/sbin", "usr-sbin", {"lvs"});
  }
};

// Registered during static initialization, so googletest owns the environment and runs its SetUp
// before the first test.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

}  // namespace

void run(const std::string& cmd) {
  // A failing ASSERT here returns only from run, not from the calling test, which keeps going.
  ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
}

std::string fixture(const std::string& name) {
  return read_file(QV_FIXTURES_DIR "/opennebula/" + name);
}

Tools::Tools() {
  // mkdtemp fills in the X's in place, so tmpl then holds the new directory's path.
  char tmpl[] = QV_INSTALL_ROOT "/one-answers.XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  ::setenv("QV_ONE_RESPONSES", dir_.c_str(), 1);
  ::setenv("QV_ONE_LOG", (dir_ + "/calls").c_str(), 1);
}

Tools::~Tools() {
  ::unsetenv("QV_ONE_RESPONSES");
  ::unsetenv("QV_ONE_LOG");
  if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
    ADD_FAILURE() << "cannot remove " << dir_;
  }
}

void Tools::answer(const std::string& key, const std::string& output,
                   int status) {
  // Each stream is a temporary closed at the end of its statement, so both files are complete on
  // return. For example, "onevm.show.x" gives onevm.show.x.out and onevm.show.x.rc.
  std::ofstream(dir_ + "/" + key + ".out", std::ios::binary) << output;
  std::ofstream(dir_ + "/" + key + ".rc") << status << "\n";
}

std::vector<std::string> Tools::calls() const {
  std::vector<std::string> lines;
  // With no calls made there is no file, and the result is empty.
  std::ifstream in(dir_ + "/calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qv_test
