// Tests of the validators, Base64 (against coreutils' base64), the size and
// digest formatting and the file queries.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_validators.h"
#include "support/capture_output.h"

namespace {

using namespace qv_utils_common;

struct Case {
  std::string in;
  bool want;
};

// Runs one predicate over a table, tracing each input in brackets so that leading and trailing
// blanks show in a failure.
void check_table(bool (*valid)(const std::string&),
                 const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("input: [" + c.in + "]");
    EXPECT_EQ(c.want, valid(c.in));
  }
}

TEST(Validators, UnsignedNumbers) {
  // Leading zeros, signs and blanks are refused. The largest 64-bit value, 2^64 - 1, passes and
  // one more fails.
  check_table(is_uint, {{"42", true},
                        {"0", true},
                        {"042", false},
                        {" 42", false},
                        {"+42", false},
                        {"-1", false},
                        {"", false},
                        {"4x", false},
                        {"18446744073709551615", true},
                        {"18446744073709551616", false}});
}

TEST(Validators, StringToUintRefusesWhatDoesNotFitAndLeavesTheValue) {
  struct UintCase {
    const char* in;
    bool ok;
    unsigned int value;
  };
  // On a refusal the output keeps its earlier 99. 4294967295 is the largest value that fits, and
  // anything above it is refused.
  const UintCase kCases[] = {{"4294967295", true, 4294967295u},
                             {"7", true, 7},
                             {"4294967296", false, 99},
                             {"18446744073709551615", false, 99},
                             {"x", false, 99}};
  for (const UintCase& c : kCases) {
    SCOPED_TRACE(c.in);
    unsigned int value = 99;
    EXPECT_EQ(c.ok, string_to_uint(c.in, value));
    EXPECT_EQ(c.value, value);
  }
}

TEST(Validators, TimesHostnamesAndEmails) {
  // A valid time followed by more text still passes, and the hour stops at 23.
  check_table(is_time, {{"23:59:59", true},
                        {"00:00:00", true},
                        {"24:00:00", false},
                        {"12:30:45 and more", true},
                        {"", false}});
  const std::string label63(63, 'a');
  // A label may hold at most 63 characters, may not start or end with a hyphen and may not be
  // empty between dots.
  check_table(is_hostname, {{"host", true},
                            {"a.b-c.example", true},
                            {label63 + ".x", true},
                            {label63 + "a.x", false},
                            {"-host", false},
                            {"host-", false},
                            {"host..x", false},
                            {"", false}});
  // The last label passes with six letters and fails with seven, and the domain needs a dot.
  check_table(is_email, {{"user.name+tag@example.com", true},
                         {"a@b.museum", true},
                         {"a@b.abcdefg", false},
                         {"no-at.example.com", false},
                         {"a@b", false}});
}

TEST(Validators, HttpsAddressesAndIpAddresses) {
  // The scheme may be left out in the strict address check, but a host without a dot fails, as
  // does a blank.
  check_table(is_https_url_strict, {{"https://example.com", true},
                                    {"example.com/path/x.html", true},
                                    {"https://x", false},
                                    {"https://exa mple.com", false}});
  // The IP form must carry https and no port, and IPv6 passes only written out in full, without
  // ::.
  check_table(is_https_ip_strict,
              {{"https://192.168.0.1", true},
               {"https://192.168.0.1:443", false},
               {"https://256.1.1.1", false},
               {"http://192.168.0.1", false},
               {"https://fe80:0:0:0:202:b3ff:fe1e:8329", true},
               {"https://fe80::202:b3ff:fe1e:8329", false}});
  // The plain address check accepts the :: short form that the https form refuses.
  check_table(is_ip_address, {{"10.0.0.1", true},
                              {"::1", true},
                              {"fe80::202:b3ff:fe1e:8329", true},
                              {"10.0.0.256", false},
                              {"host.example", false},
                              {"", false}});
}

TEST(Validators, Uuids) {
  // Versions 1 and 4 pass while 0 and 7 fail. The hyphens may all be missing, or braces may
  // surround the whole, but a single missing hyphen, a short last group or a trailing character
  // fails.
  check_table(is_valid_uuid, {{"123e4567-e89b-42d3-a456-426614174000", true},
                              {"123E4567-E89B-12D3-A456-426614174000", true},
                              {"123e4567e89b42d3a456426614174000", true},
                              {"{123e4567-e89b-42d3-a456-426614174000}", true},
                              {"123e4567-e89b-02d3-a456-426614174000", false},
                              {"123e4567-e89b-72d3-a456-426614174000", false},
                              {"123e4567-e89b42d3-a456-426614174000", false},
                              {"123e4567-e89b-42d3-a456-42661417400", false},
                              {"123e4567-e89b-42d3-a456-426614174000x", false},
                              {"", false}});
}

TEST(Validators, PasswordComplexity) {
  const std::string rule =
      "Password minimum length must be no shorter than 12 symbols and must "
      "contain at least 1 upper case letter, 1 special character, 1 digit";
  struct PasswordCase {
    const char* password;
    bool reject;
    bool want;
  };
  // The valid password fails when reject is set. Each other case lacks one rule: 11 characters, no
  // upper case, no digit, no special character.
  const PasswordCase kCases[] = {
      {"Abcdefghij1!", false, true},  {"Abcdefghij1!", true, false},
      {"Abcdefghi1!", false, false},  {"abcdefghij1!", false, false},
      {"Abcdefghijk!", false, false}, {"Abcdefghijk1", false, false}};
  for (const PasswordCase& c : kCases) {
    SCOPED_TRACE(c.password);
    std::string message = "untouched";
    EXPECT_EQ(c.want, check_password_complexity(c.password, message, c.reject));
    // On failure the message is overwritten with the rule text; on success it is left as it was.
    EXPECT_EQ(c.want ? "untouched" : rule, message);
  }
}

// What coreutils' base64 makes of `data` (one line, no wrapping).
std::string coreutils_base64(const std::string& data) {
  // The data goes through a temporary file so that any byte, zero included, reaches base64
  // unchanged.
  char name[] = "/tmp/qv-b64.XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(data.size()),
            ::write(fd, data.data(), data.size()));
  ::close(fd);
  FILE* pipe = ::popen(("base64 -w0 " + std::string(name)).c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  EXPECT_EQ(0, ::pclose(pipe));
  ::unlink(name);
  return out;
}

TEST(Base64, EncodingEqualsCoreutilsAndDecodingGivesTheInputBack) {
  // A fixed seed makes the random inputs the same on every run.
  std::mt19937 random(7);
  std::vector<std::string> inputs = {
      "",     "f",     "fo",     "foo",
      "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
  // 57 bytes encode to 76 characters, the length where coreutils would wrap without -w0. The small
  // lengths cover each amount of padding.
  for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    inputs.push_back(data);
  }
  for (const std::string& data : inputs) {
    SCOPED_TRACE("length " + std::to_string(data.size()));
    const std::string encoded = base64_encode(data);
    EXPECT_EQ(coreutils_base64(data), encoded);
    // Padding stands for no byte: every length comes back exactly.
    EXPECT_EQ(data, base64_decode(encoded));
  }
}

TEST(Base64, DecodingRefusesWhatIsNotBase64) {
  struct DecodeCase {
    const char* in;
    std::string want;
  };
  // Padding may be left out. URL-safe characters, a length leaving a single character in the last
  // group, padding in the middle, extra padding and blanks all decode to "".
  const DecodeCase kCases[] = {
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      {"", ""},
      {"Zm9-", ""},
      {"Zm9_", ""},
      {"Zm9vY", ""},
      {"Zm=vYg==", ""},
      {"Zm9vYg===", ""},
      {"Zm 9v", ""},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, base64_decode(c.in));
  }
}

TEST(Formatting, SizeToHuman) {
  struct SizeCase {
    float size;
    unsigned precision;
    const char* want;
  };
  // Units step by 1024. A whole result drops its decimals ("2 kB" at precision 2), otherwise
  // precision digits stay ("1.50 kB"). Under 1024 stays in bytes, and 1.2e27 / 1024^8 is about
  // 992.6, giving "993 YB".
  const SizeCase kCases[] = {
      {1536, 2, "1.50 kB"}, {2048, 2, "2 kB"},   {1023, 1, "1023 B"},
      {1500, 1, "1.5 kB"},  {1023, 0, "1023 B"}, {0, 2, "0 B"},
      {1048576, 1, "1 MB"}, {10240, 2, "10 kB"}, {1.2e27f, 0, "993 YB"},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, size_to_human(c.size, c.precision));
  }
  // An infinite size ends, beyond the last unit.
  EXPECT_EQ("inf Unknown", size_to_human(1.0f / 0.0f, 0));
}

TEST(Formatting, DigestsAndTheStreamFormatLeftAsFound) {
  const unsigned char bytes[] = {0x00, 0xab, 0x7f};
  // Two lower-case hex digits per byte; a length of zero gives "".
  EXPECT_EQ("00ab7f", digest_as_string(bytes, 3));
  EXPECT_EQ("", digest_as_string(bytes, 0));

  qv_test::CaptureOutput capture;
  print_digest(bytes, 16);
  // Printing 255, then 7 under setw(3), after the digest checks that print_digest left the stream
  // decimal with no width carried over.
  std::cout << 255 << std::setw(3) << 7 << std::endl;
  EXPECT_EQ("00 ab \n255  7\n", capture.out.text());
}

class FileQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh folder, which TearDown removes with rm -rf.
    char tmpl[] = "/tmp/qv-files.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    ASSERT_EQ(0, std::system(("rm -rf " + dir_).c_str()));
  }
  std::string dir_;
};

TEST_F(FileQueries, SizesSparsenessAndFreeSpace) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "12345";
  const std::string sparse = dir_ + "/sparse";
  const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  // A length of 64 MiB with no blocks written makes a sparse file.
  ASSERT_EQ(0, ::ftruncate(fd, 64 << 20));
  ::close(fd);
  ASSERT_EQ(0, ::symlink("plain", (dir_ + "/link").c_str()));

  EXPECT_EQ(5u, get_file_size(file));
  // get_file_size follows the link to plain's 5 bytes. get_symlink_size reports the link's own
  // size, the 5 characters of "plain".
  EXPECT_EQ(5u, get_file_size(dir_ + "/link"));  // followed
  EXPECT_EQ(5u, get_symlink_size(dir_ + "/link"));
  {
    qv_test::CaptureOutput capture;
    EXPECT_EQ(0u, get_file_size(dir_));
    EXPECT_EQ(0u, get_symlink_size(file));
    // Wrong kinds give 0 and a message on stderr, with the path following the message text
    // directly.
    EXPECT_EQ("get_file_size: wrong input file type" + dir_ +
                  "\nget_symlink_size: wrong input file type" + file +
                  " is not a link!\n",
              capture.err.text());
  }

  bool is_sparse = true;
  std::string error;
  EXPECT_TRUE(is_sparse_file(file, is_sparse, error));
  EXPECT_FALSE(is_sparse);
  EXPECT_TRUE(is_sparse_file(sparse, is_sparse, error));
  EXPECT_TRUE(is_sparse);
  // A missing file fails, and error receives the system's text for the error.
  EXPECT_FALSE(is_sparse_file(dir_ + "/missing", is_sparse, error));
  EXPECT_EQ("No such file or directory", error);

  EXPECT_TRUE(check_free_space(dir_, 1ull));
  // ~0ull bytes is more than any file system holds.
  EXPECT_FALSE(check_free_space(dir_, ~0ull));
  EXPECT_TRUE(check_free_space(dir_, file));
  {
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(check_free_space(dir_ + "/missing", 1ull));
    // The second form takes a file's path instead of a byte count, and a file that cannot be
    // opened makes it fail with "Can't open".
    EXPECT_FALSE(check_free_space(dir_, dir_ + "/missing"));
    EXPECT_EQ("Can't call statfs for: " + dir_ +
                  "/missing: No such file or directory\nCan't open: " + dir_ +
                  "/missing: No such file or directory\n",
              capture.err.text());
  }
}

}  // namespace
