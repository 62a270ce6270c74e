// The process environment, the terminal and facts about the host.
#include "common/qv_host_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>

#include "common/qv_file_replace.h"
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"

namespace qv_details_linux {
namespace {

// Builds the message the setter and unsetter throw, e.g. "environment variable \"X\" set failure".
std::runtime_error env_failure(const std::string& name, const char* what) {
  return std::runtime_error("environment variable \"" + name + "\" " + what +
                            " failure");
}

void set_env_var(const std::string& name, const std::string& value,
                 bool overwrite) {
  if (::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0)
    throw env_failure(name, "set");
}

void unset_env_var(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) throw env_failure(name, "unset");
}

std::string get_env_var(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // A null from getenv (not set) becomes "", so unset and empty look the same.
  return value ? std::string(value) : std::string();
}

}  // namespace
}  // namespace qv_details_linux

namespace qv_utils_common {
namespace {

// Prefixes the first Error record of get_hw_platform.
constexpr char kHwPlatformSignature[] =
    "bool qv_utils_common::get_hw_platform(std::__cxx11::string&)";
// The trailing blank is part of the keyword, and sizeof - 1 is its length without the terminating
// NUL, so a bare "logfile" line does not match.
constexpr char kLogfileKeyword[] = "logfile ";

// Echo off on `fd`; false (and nothing changed) when `fd` is no terminal.
bool turn_echo_off(int fd, termios* saved) {
  // tcgetattr fails on a descriptor that is no terminal, so false is returned with *saved
  // untouched; only ECHO is cleared, so line editing stays on.
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return false;
  *saved = current;
  current.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(fd, TCSANOW, &current);
  return true;
}

}  // namespace

EnvironmentVariable::EnvironmentVariable(const std::string& name,
                                         const std::string& value)
    : name_(name) {
  setValue(value);
}

EnvironmentVariable::EnvironmentVariable(const std::string& name)
    : EnvironmentVariable(name, std::string()) {}

EnvironmentVariable::~EnvironmentVariable() {
  // The name was accepted by setenv, so unsetenv accepts it too; a destructor
  // must not throw all the same.
  ::unsetenv(name_.c_str());
}

std::string EnvironmentVariable::getValue(const std::string& name) {
  return qv_details_linux::get_env_var(name);
}

void EnvironmentVariable::setValue(const std::string& name,
                                   const std::string& value) {
  qv_details_linux::set_env_var(name, value, true);
}

void EnvironmentVariable::unset(const std::string& name) {
  qv_details_linux::unset_env_var(name);
}

std::string EnvironmentVariable::getValue() const { return getValue(name_); }

void EnvironmentVariable::setValue(const std::string& value) {
  setValue(name_, value);
}

void EnvironmentVariable::unset() { unset(name_); }

// Whether `fd` is a terminal is not reported to the caller.
void echo_off(int fd, termios* saved) { turn_echo_off(fd, saved); }

int echo_on(int fd, termios* saved) { return ::tcsetattr(fd, TCSANOW, saved); }

void get_client_secret_input(std::string& secret) {
  termios saved{};
  const bool terminal = turn_echo_off(STDIN_FILENO, &saved);
  std::getline(std::cin, secret);
  std::cout << std::endl;
  // Echo is restored only when it was turned off, so a piped standard input never gets attributes
  // set.
  if (terminal) echo_on(STDIN_FILENO, &saved);
}

int getkey() {
  termios saved{};
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    // Non-canonical mode with VMIN 1 and VTIME 0: fgetc returns after one byte, waiting as long as
    // that takes.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  const int c = std::fgetc(stdin);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return c;
}

std::string get_loginname() {
  // getlogin can fail without a controlling terminal, hence the effective user's passwd entry
  // next.
  if (const char* login = ::getlogin()) return login;
  if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
  return std::string();
}

std::string get_logfile() {
  quarvel::FileReading config;
  std::string why;
  if (!quarvel::read_whole_file(quarvel::path::kClientConfigFile, config,
                                why)) {
    std::cerr << "Can't open config file: " << quarvel::path::kClientConfigFile
              << std::endl;
    std::exit(1);
  }
  std::istringstream file(config.content);
  std::string logfile;
  std::string line;
  // Each matching line overwrites `logfile`, so the last wins: "logfile\t  /var/x.log" becomes
  // "logfile /var/x.log" and gives "/var/x.log".
  while (std::getline(file, line)) {
    boost::algorithm::replace_all(line, "\t", " ");
    boost::algorithm::trim_all(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, sizeof kLogfileKeyword - 1, kLogfileKeyword) == 0)
      logfile = line.substr(sizeof kLogfileKeyword - 1);
  }
  return logfile.empty() ? std::string(quarvel::path::kClientLogFile) : logfile;
}

bool get_hw_platform(std::string& output) {
  // Only exit status 0 counts as success; the log gets just the tail of what the command printed.
  if (execute_command(kHwPlatformCommand, output) == 0) return true;
  QvLogStream(QvLogLvl::Error)
      << kHwPlatformSignature
      << ": the following command produced an error: " << kHwPlatformCommand
      << "\n";
  QvLogStream(QvLogLvl::Error)
      << "command output: " << quarvel::outside_tail(output) << std::endl;
  return false;
}

}  // namespace qv_utils_common
