// Tests of the OpenNebula helpers that work on local files only: the MD5
// signature of an image file and the resolution of local links.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/capture_output.h"

namespace one = qv_opennebula_common;

namespace {

// The signature text the log puts before each calc_md5sum message. Md5Failures matches it
// character for character, so it must keep the log's exact spelling of the parameter types,
// including the two different spellings of string.
const char kMd5Pretty[] =
    "int qv_opennebula_common::calc_md5sum(const string&, "
    "std::__cxx11::string&)";

// Gives each test its own directory under /tmp. SetUp creates it and TearDown removes it with
// everything inside, so files and links from one test never reach another.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // the final path is read back from it after the call.
    char tmpl[] = "/tmp/qv-one-files.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The path is single-quoted for the shell, and the removal must succeed or teardown fails the
    // test.
    ASSERT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
  }

  // Writes content to a file called name inside the test directory and returns its full path.
  // Binary mode writes the generated bytes exactly as given.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // What the system's md5sum prints for the file: the reference digest.
  static std::string md5sum_of(const std::string& path) {
    // md5sum prints the 32 hex digits of the digest before the file name. Reading at most 32 bytes
    // therefore keeps only the digest, and this is the reference the function under test is
    // compared against.
    FILE* pipe = ::popen(("/usr/bin/md5sum '" + path + "'").c_str(), "r");
    char buf[33] = {};
    const size_t n = std::fread(buf, 1, 32, pipe);
    ::pclose(pipe);
    // Only the bytes actually read are kept. If md5sum printed nothing, the result is empty and
    // the comparison that uses it fails.
    return std::string(buf, n);
  }

  std::string dir_;
};

TEST_F(LocalFiles, Md5OfFileContent) {
  // Each case gives a file name, how many generated bytes follow the content, and either a known
  // digest or null to ask md5sum instead.
  struct Case {
    const char* name;
    std::size_t size;
    const char* known;
  };
  // Sizes around the 4096-byte read block: whole blocks, a remainder only,
  // and both.  RFC 1321 gives the digest of "abc".
  const Case kCases[] = {
      {"abc", 0, "900150983cd24fb0d6963f7d28e17f72"},
      {"one", 1, nullptr},
      {"under", 4095, nullptr},
      {"block", 4096, nullptr},
      {"over", 4097, nullptr},
      {"many", 3 * 4096 + 17, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the case with a known digest starts from "abc". Its size is 0, so its content stays
    // exactly "abc" and can be checked against the fixed value.
    std::string content = c.known ? "abc" : std::string();
    // Byte i is (i * 7 + 3) masked to 8 bits, so bytes 0, 1 and 2 are 3, 10 and 17. The content is
    // repeatable but not uniform, and later bytes wrap past 255.
    for (std::size_t i = 0; i < c.size; ++i)
      content += static_cast<char>((i * 7 + 3) & 0xff);
    const std::string path = write(c.name, content);
    std::string md5;
    EXPECT_EQ(0, one::calc_md5sum(path, md5));
    // Cases without a known digest are compared with the system md5sum of the same file.
    EXPECT_EQ(c.known ? c.known : md5sum_of(path), md5);
    // Every digest produced must be exactly MD5SUM_LENGHT characters long.
    EXPECT_EQ(MD5SUM_LENGHT, md5.size());
  }
}

// Every failure returns 1, leaves the output string as it found it, and logs an Error line naming
// the function, the reason and the path.
TEST_F(LocalFiles, Md5Failures) {
  const std::string empty = write("empty", "");
  struct Case {
    std::string path;
    std::string before;
    const char* error;
  };
  // An empty file fails even when the output already holds a value, so an
  // old signature cannot pass for the empty file's.
  const Case kCases[] = {
      {empty, "", ": got empty md5sum for the file: "},
      {empty, "900150983cd24fb0d6963f7d28e17f72",
       ": got empty md5sum for the file: "},
      {dir_ + "/missing", "", ": can't open file: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " " + c.before);
    // Output is captured only while this case runs, so each case's log is searched on its own.
    qv_test::CaptureOutput capture;
    std::string md5 = c.before;
    EXPECT_EQ(1, one::calc_md5sum(c.path, md5));
    // The output must be unchanged, whether it started empty or already held a digest.
    EXPECT_EQ(c.before, md5);
    const std::string log = capture.out.text();
    // The expected line is built in one piece: "Error: ", then the signature, the reason and the
    // path, with nothing between them.
    EXPECT_NE(std::string::npos,
              log.find(std::string("Error: ") + kMd5Pretty + c.error + c.path))
        << log;
  }
}

TEST_F(LocalFiles, ReadLocalLink) {
  const std::string file = write("disk.0", "data");
  // first points to the file by absolute path and second points to first by a relative name, so
  // resolving second takes two hops.
  ASSERT_EQ(0, ::symlink(file.c_str(), (dir_ + "/first").c_str()));
  ASSERT_EQ(0, ::symlink("first", (dir_ + "/second").c_str()));
  // dangling points to a name that does not exist in the directory, so it cannot be resolved.
  ASSERT_EQ(0, ::symlink("nowhere", (dir_ + "/dangling").c_str()));
  struct Case {
    std::string path;
    bool follow;
    int rc;
    std::string out;
    const char* log;
  };
  const Case kCases[] = {
      // A plain file is its own answer, with no record.
      {file, true, 0, file, nullptr},
      // Locally every link is followed, whatever `follow` says.
      {dir_ + "/second", false, 0, file, "is a link to "},
      {dir_ + "/first", true, 0, file, "is a link to "},
      {dir_ + "/dangling", true, 1, "", ": boost::filesystem error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    qv_test::CaptureOutput capture;
    std::string out;
    // The empty host argument makes the lookup run here. The remote test passes a host name and
    // gets an ssh call instead.
    EXPECT_EQ(c.rc, one::read_file_link(c.path, out, "", c.follow));
    EXPECT_EQ(c.out, out);
    const std::string log = capture.out.text();
    // A case without an expected record needs a completely empty log, not merely one without
    // errors.
    if (c.log == nullptr) {
      EXPECT_EQ("", log);
    } else {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    }
  }
}

TEST_F(LocalFiles, FileImageSignatureFollowsLinks) {
  const std::string file = write("image", "abc");
  // The image source is a link to the file, not the file itself.
  ASSERT_EQ(0, ::symlink(file.c_str(), (dir_ + "/link").c_str()));
  oneimage image;
  image.disk_type = DISK_TYPE_FILE;
  image.source = dir_ + "/link";
  // This checks that following the link feeds the file's content to MD5 and writes the target path
  // back into image.source.
  EXPECT_TRUE(one::calculate_unique_signature(image, TM_MAD_QCOW2, false));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", image.signature);
  EXPECT_EQ(file, image.source);
}

TEST_F(LocalFiles, SignatureRefusals) {
  const std::string file = write("image", "abc");
  struct Case {
    int disk_type;
    int type;
    const char* error;
  };
  // 255 is not one of the named disk types, so only the message prefix up to the colon is matched
  // for it.
  const Case kCases[] = {
      {DISK_TYPE_CDROM, IMAGE_TYPE_OS, ": unsupported disk type: CDROM"},
      {255, IMAGE_TYPE_OS, ": unsupported disk type: "},
      {DISK_TYPE_BLOCK, IMAGE_TYPE_KERNEL,
       ": can't determine unique signature for the image source: "},
      {DISK_TYPE_FILE, IMAGE_TYPE_OS, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.disk_type);
    qv_test::CaptureOutput capture;
    oneimage image;
    image.disk_type = c.disk_type;
    image.type = c.type;
    // Cases that expect a refusal point at a real file, so only the types can cause the failure.
    // The FILE case points at a missing file, so its own signature step fails.
    image.source = c.error ? file : dir_ + "/missing";
    EXPECT_FALSE(one::calculate_unique_signature(image, TM_MAD_QCOW2, false));
    // A refused or failed image keeps an empty signature.
    EXPECT_TRUE(image.signature.empty());
    const std::string log = capture.out.text();
    // The FILE case has no message of its own, so it is matched against the general message for a
    // signature that cannot be determined.
    EXPECT_NE(std::string::npos,
              log.find(c.error ? c.error
                               : ": can't determine unique signature for the "
                                 "image source: "))
        << log;
  }
}

}  // namespace
