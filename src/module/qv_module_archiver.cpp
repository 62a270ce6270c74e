// The archiver runner: one run of the archiving tool through a shell pipe,
// its progress lines passed on to the parent process as they arrive, its
// process id kept for the signal handlers, its end turned into a result.
#include "module/qv_module_archiver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/qv_interrupt.h"
#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace {

constexpr char kRunnerSignature[] =
    "bool QvModuleUniversal::run_qvfd_command(const string&, "
    "std::__cxx11::string&, pid_t&, std::__cxx11::string&)";

constexpr int kExitError = 1;
constexpr int kExitDefect = 100;

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The process id of a "QVFD PID: " line: decimal digits, blanks allowed
// around them, from 1 to the largest int.  Anything else (a sign, "0", a
// number too large, trailing text) is refused: a pause or continue signal is
// later sent to this id, and 0 or a negative id would reach a whole process
// group or every process.  A refused line leaves the id as it was.
bool parse_process_id(const std::string& text, int& pid) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  long long value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return false;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (digits == 0 || i != text.size() || value <= 0) return false;
  pid = static_cast<int>(value);
  return true;
}

// Reads the tool's output a character at a time from a buffer filled with
// read(2).  Each wait for more output watches the signal handlers' wake-up
// pipe as well, so a termination or pause is acted on while the tool runs
// (a pause or continue only interrupts the wait: the output is not cut off).
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  // The next character, or EOF at the end of the output or on an error.
  int next() {
    while (begin_ == end_) {
      if (!qv_utils_common::wait_readable(fd_)) return EOF;
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got == 0) return EOF;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return EOF;
      }
      begin_ = buffer_;
      end_ = buffer_ + got;
    }
    return static_cast<unsigned char>(*begin_++);
  }

 private:
  int fd_;
  char buffer_[4096];
  const char* begin_ = buffer_;
  const char* end_ = buffer_;
};

// Writes a line for the parent process at once: it follows the progress
// while the tool runs.
void echo_line(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

}  // namespace

// `pid` and the member `qvfd_pid` both hold the tool's process id while it
// runs (the signal handlers read the member) and 0 once it has ended,
// however it ended.
bool QvModuleUniversal::run_qvfd_command(const std::string& cmd,
                                         std::string& output, pid_t& pid,
                                         std::string& progress) {
  namespace line = quarvel::module::line;
  QvLogStream(QvLogLvl::Info)
      << kRunnerSignature << ":qvfd command: " << cmd << std::endl;

  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    QvLogStream(QvLogLvl::Error)
        << kRunnerSignature << ": couldn't start OS command: " << cmd
        << std::endl;
    return false;
  }

  std::string failure;  // why the reading stopped early
  try {
    std::string text;
    PipeReader reader(::fileno(pipe));
    for (;;) {
      const int c = reader.next();
      if (c == EOF) break;  // an unterminated last piece is dropped
      if (c != '\n' && c != '\r') {
        text.push_back(static_cast<char>(c));
        continue;
      }
      if (starts_with(text, line::kQvfdPid)) {
        int value = 0;
        const std::string rest = text.substr(sizeof line::kQvfdPid - 1);
        if (parse_process_id(rest, value)) {
          // A tool on another host names a process there: it is kept for
          // pausing and ending the tool there, and the local ssh child that
          // carries its session stands in for it here.
          if (qvfd_on_remote_host) {
            qvfd_remote_pid = value;
            value = qv_utils_common::find_descendant(::getpid(), "ssh");
          }
          pid = value;
          qvfd_pid = value;
          echo_line(text);
        } else {
          // Only pause and resume need the id: the tool's work is still
          // read to its end and judged by its exit status.  The line is not
          // passed on, so the parent never reads a bad id either.
          QvLogStream(QvLogLvl::Warning)
              << kRunnerSignature
              << ": invalid process id of qvfd: " << quarvel::as_quoted(rest)
              << "; the run goes on without it" << std::endl;
          output += text;
          output += '\n';
        }
      } else if (starts_with(text, line::kPacked)) {
        progress = text.substr(sizeof line::kPacked - 1);
        echo_line(text);
      } else if (starts_with(text, line::kUnpacked)) {
        progress = text.substr(sizeof line::kUnpacked - 1);
        echo_line(text);
      } else if (starts_with(text, line::kTransferred)) {
        progress = text.substr(sizeof line::kTransferred - 1);
        echo_line(text);
      } else {
        output += text;
        output += '\n';
      }
      text.clear();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }

  // After a failure the pipe is closed unread: the tool ends at its next
  // write, or finishes; either way it is waited for here.
  const int status = ::pclose(pipe);
  pid = 0;
  qvfd_pid = 0;
  QvLogStream(QvLogLvl::Debug)
      << "qvfd process status 0x" << std::hex << status << "." << std::endl;
  if (!failure.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kRunnerSignature << ": " << failure << std::endl;
    return false;
  }

  switch (decode_qvfd_status(status)) {
    case QvfdEnd::kSucceeded:
      return true;
    case QvfdEnd::kSucceededWithDefect:
      defect = true;
      return true;
    case QvfdEnd::kFailed:
      break;
  }
  return false;
}

QvfdEnd decode_qvfd_status(int status) {
  if (status == -1) {
    QvLogStream(QvLogLvl::Warning) << "qvfd process unknown exit." << std::endl;
    return QvfdEnd::kFailed;
  }
  if (WIFSIGNALED(status)) {
    QvLogStream(QvLogLvl::Warning)
        << "qvfd process terminates with 0x" << std::hex << WTERMSIG(status)
        << " signal." << std::endl;
    if (WCOREDUMP(status))
      QvLogStream(QvLogLvl::Warning) << "core dump occured." << std::endl;
    return QvfdEnd::kFailed;
  }
  if (WIFSTOPPED(status)) {
    QvLogStream(QvLogLvl::Warning)
        << "qvfd process stops with 0x" << std::hex << WSTOPSIG(status)
        << " signal." << std::endl;
    return QvfdEnd::kFailed;
  }
  if (!WIFEXITED(status)) {
    QvLogStream(QvLogLvl::Warning) << "qvfd process unknown exit." << std::endl;
    return QvfdEnd::kFailed;
  }
  const int code = WEXITSTATUS(status);
  QvLogStream(QvLogLvl::Debug) << "qvfd process exits with 0x" << std::hex
                               << code << " status." << std::endl;
  switch (code) {
    case 0:
      return QvfdEnd::kSucceeded;
    case kExitError:
      QvLogStream(QvLogLvl::Warning)
          << "qvfd finished with an error flag" << std::endl;
      return QvfdEnd::kFailed;
    case kExitDefect:
      QvLogStream(QvLogLvl::Warning)
          << "qvfd finished with a defect flag" << std::endl;
      return QvfdEnd::kSucceededWithDefect;
    default:
      return QvfdEnd::kFailed;
  }
}

void shield_string_for_command(std::string& text) {
  if (text.empty() || text.find_first_of("\t\r\n") != std::string::npos) {
    text = "'" + quarvel::escape_for_single_quotes(text) + "'";
    return;
  }
  static const std::string kSpecial = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  text.swap(out);
}

int split_full_version(const std::string& full, std::string& version,
                       std::string& third, std::string& fourth) {
  try {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (pieces.size() < 4) {
      const std::size_t dot = full.find('.', begin);
      if (dot == std::string::npos) {
        pieces.push_back(full.substr(begin));
        break;
      }
      pieces.push_back(full.substr(begin, dot - begin));
      begin = dot + 1;
    }
    pieces.resize(4);
    version = pieces[0] + "." + pieces[1];
    third = pieces[2];
    fourth = pieces[3];
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}
