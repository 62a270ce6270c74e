// The OpenNebula tool stand-ins as the tool tests see them: answers to
// prepare per tool call and the record of the calls that were made.
#pragma once

#include <string>
#include <vector>

namespace qv_test {

// Directory of the XML fixtures of the OpenNebula tests.
std::string fixture(const std::string& name);
// Runs a shell command line; anything but exit status 0 fails the test.
void run(const std::string& cmd);

// Prepares the stand-ins' answers in a fresh directory and records their
// calls; everything goes away with the object.
class Tools {
 public:
  Tools();
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The call `key` (tool.subcommand[.x], e.g. "onevm.show.x") prints
  // `output` and exits with `status`.
  void answer(const std::string& key, const std::string& output,
              int status = 0);
  // One line per call: the tool's name, then each argument in < >.
  std::vector<std::string> calls() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace qv_test

#include <utility>

#include "support/capture_output.h"
#include "support/files.h"
#include "support/log_text.h"

namespace qv_test {

// Runs `call` with standard output and error captured and returns what it
// wrote to standard output (the log records), so assertions made afterwards
// are not swallowed by the capture.
template <class Call>
std::string logged(Call&& call) {
  qv_test::CaptureOutput capture;
  std::forward<Call>(call)();
  return capture.out.text();
}

}  // namespace qv_test
