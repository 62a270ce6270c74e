// The process environment, the terminal and facts about the host: scoped
// environment variables, echo-less and single-key input, the login name, the
// client's log file and the hardware platform.
#pragma once

#include <termios.h>

#include <string>

namespace qv_utils_common {

// The command that reports the hardware platform.
inline constexpr char kHwPlatformCommand[] =
    "dmidecode -t system|grep 'Manufacturer\\|Product'";

// One variable of the process environment, set while the object lives and
// removed when it dies (an earlier value is not restored).  Not copyable, so
// one object alone removes its variable.
class EnvironmentVariable {
 public:
  // Sets the variable, overwriting.  Throws std::runtime_error
  // "environment variable \"<name>\" set failure" when setenv refuses the
  // name (empty or containing '='); the object is then not created.
  EnvironmentVariable(const std::string& name, const std::string& value);
  explicit EnvironmentVariable(const std::string& name);
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
  // Removes the variable; never throws.
  ~EnvironmentVariable();

  // The value, or "" when the variable is not set (unset and empty look the
  // same).
  static std::string getValue(const std::string& name);
  // setenv with overwrite; throws std::runtime_error
  // "environment variable \"<name>\" set failure" on failure.
  static void setValue(const std::string& name, const std::string& value);
  // unsetenv; throws std::runtime_error
  // "environment variable \"<name>\" unset failure" on failure.
  static void unset(const std::string& name);

  std::string getName() const { return name_; }
  std::string getValue() const;
  void setValue(const std::string& value);
  void unset();

 private:
  const std::string name_;
};

// Reads the attributes of terminal `fd` into `*saved` and turns echo off at
// once.  When `fd` is no terminal nothing is changed and `*saved` is left as
// it was.
void echo_off(int fd, termios* saved);
// Applies `*saved` to `fd` at once; returns tcsetattr's result.
int echo_on(int fd, termios* saved);
// Reads one line from std::cin into `secret` with echo off on standard input
// (when it is a terminal), then writes a line end to std::cout.
void get_client_secret_input(std::string& secret);
// Reads one character from standard input without waiting for a line end
// and without echo (when it is a terminal); the attributes are restored
// afterwards.  Returns the character or EOF.
int getkey();

// The login name (getlogin), else the user name of the effective user, else
// "".
std::string get_loginname();

// The log file named by the last "logfile <path>" line of
// /opt/quarvel/etc/config.file (lines trimmed, tabs taken as blanks, inner
// runs of blanks reduced to one, "#" lines skipped), else
// /opt/quarvel/log/Quarvel.log.  When the file cannot be opened or is not a
// regular file (a FIFO there fails at once), writes
// "Can't open config file: /opt/quarvel/etc/config.file" to std::cerr and
// ends the process with exit status 1.
std::string get_logfile();

// Runs kHwPlatformCommand, appending what it prints to `output`.  Returns
// true when it succeeded (`output` then holds the manufacturer and product
// lines); otherwise writes two Error records, the command and its output,
// and returns false.
bool get_hw_platform(std::string& output);

}  // namespace qv_utils_common
