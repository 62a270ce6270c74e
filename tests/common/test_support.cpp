// Helpers of the common library's tests.
#include "common/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace qv_test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's with a unique name and creates the folder with mode 0700. A
  // failure throws rather than leave path_ empty.
  char name[] = "/tmp/qv-test.XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  // Errors are ignored so that the destructor never throws.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace qv_test
