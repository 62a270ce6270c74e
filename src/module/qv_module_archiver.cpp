// The archiver runner: one run of the archiving tool through the common
// shell runner, its progress lines passed on to the parent process as they
// arrive, its process held for the signal handlers, its end turned into a
// result.
#include "module/qv_module_archiver.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_signal_handler.h"
#include "module/qv_module_universal.h"

namespace {

constexpr char kRunnerSignature[] =
    "bool QvModuleUniversal::run_qvfd_command(const string&, "
    "std::__cxx11::string&, pid_t&, std::__cxx11::string&)";

// What the runner keeps of the tool's output besides its protocol lines
// (the tail the caller's Error shows: 2 to 4 KiB, no more than a record
// quotes of any command's output), and the longest line it gathers before
// passing it on in pieces.
constexpr std::size_t kKeptToolOutput = quarvel::kQuotedOutputLimit / 2;
constexpr std::size_t kLongestToolLine = 64u << 10;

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

// Writes a line for the parent process at once: it follows the progress
// while the tool runs.
void echo_line(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

}  // namespace

// The tool (or ssh) run with "exec", so that it takes the shell's place as
// the program's child.  Only the direct child gets the parent-death signal,
// and the program's end must end the tool.
std::string qvfd_shell_line(const std::string& cmd) {
  static const std::string kChangeDirectory = "cd / && ";
  if (cmd.compare(0, kChangeDirectory.size(), kChangeDirectory) == 0)
    return kChangeDirectory + "exec " + cmd.substr(kChangeDirectory.size());
  return "exec " + cmd;
}

// Drops the tool's process descriptor: the handlers see -1 before it is
// closed.
void QvModuleUniversal::forget_qvfd_process() {
  const int fd = qvfd_pidfd;
  qvfd_pidfd = -1;
  qvfd_pid = 0;
  if (fd >= 0) ::close(fd);
}

// `pid` and the member `qvfd_pid` both hold the tool's process id while it
// runs (the signal handlers read the member) and 0 once it has ended,
// however it ended.  The run ends with the shell, which is the tool itself
// (see qvfd_shell_line); what is then already in the pipe is read within a
// bound, so a process the tool left holding its output never holds the run.
bool QvModuleUniversal::run_qvfd_command(const std::string& cmd,
                                         std::string& output, pid_t& pid,
                                         std::string& progress,
                                         const std::string& held_cmd) {
  namespace line = quarvel::module::line;
  QvLogStream(QvLogLvl::Info)
      << kRunnerSignature << ":qvfd command: " << cmd << std::endl;

  qv_utils_common::ShellRun shell;
  // A tool that stops itself (SIGSTOP, SIGTSTP, or SIGTTIN/SIGTTOU at a
  // terminal), or a process it started that stops, would hold the run for
  // good: a stop the module did not ask for ends the tool and what it
  // started, and the run reports how it ended.
  shell.notice_stops(QvModuleSignalHandler::pause_under_way);
  if (!shell.start(qvfd_shell_line(held_cmd.empty() ? cmd : held_cmd))) {
    const int error = errno;
    QvLogStream(QvLogLvl::Error)
        << kRunnerSignature << ": couldn't start OS command: "
        << qv_utils_common::command_for_message(cmd) << ": "
        << std::strerror(error) << std::endl;
    return false;
  }

  // A process id is taken only when it is the run's own process: the shell
  // that became the tool (held by its descriptor from the start, so a tool
  // that has already ended is still known), or a process below it.
  const auto adopt = [&](int value) {
    const int fd = value == shell.pid() && shell.pidfd() >= 0
                       ? ::fcntl(shell.pidfd(), F_DUPFD_CLOEXEC, 0)
                       : qv_utils_common::open_pidfd_below(value, shell.pid());
    if (fd < 0) return false;
    forget_qvfd_process();
    qvfd_pidfd = fd;
    qvfd_pid = value;
    pid = value;
    return true;
  };

  // What the tool prints besides its protocol lines is kept only as a
  // bounded tail for the caller's Error; what falls out of it goes to the
  // log as Debug records as it falls out (a tool that prints without end
  // would otherwise push the run's own records out of the rotated log), so
  // no output of any size grows the run's memory.
  qv_utils_common::OutputTail tail(
      kKeptToolOutput, [](const std::string& piece) {
        if (!(QvLogStream::global_log_level_ & QvLogLvl::Debug)) return;
        QvLogStream(QvLogLvl::Debug)
            << "qvfd output: " << quarvel::outside_text(piece) << std::endl;
      });
  std::string failure;  // why the reading stopped early
  bool whole = true;
  std::string text;
  bool line_cut = false;  // `text` continues a line already passed on
  bool long_line_noted = false;
  const auto take_line = [&]() {
    if (line_cut) {
      // A line longer than the bound is no protocol line.
      tail.append(text);
      tail.append("\n", 1);
      line_cut = false;
    } else if (starts_with(text, line::kQvfdPid)) {
      int value = 0;
      const std::string rest = text.substr(sizeof line::kQvfdPid - 1);
      const bool parsed = parse_process_id(rest, value);
      bool taken = parsed;
      if (taken && qvfd_on_remote_host) {
        // A tool on another host names a process there: it is kept for
        // pausing and ending the tool there, and the local ssh child that
        // carries its session stands in for it here.  The same id again
        // changes nothing, so nothing is recorded or looked up again.
        if (value != qvfd_remote_pid) {
          qvfd_remote_pid = value;
          record_remote_tool();
        }
        if (qvfd_pidfd < 0) {
          const int local =
              qv_utils_common::command_name_of(shell.pid()) == "ssh"
                  ? shell.pid()
                  : qv_utils_common::find_descendant(shell.pid(), "ssh");
          if (local > 0) adopt(local);
        }
      } else if (taken && (value != qvfd_pid || qvfd_pidfd < 0)) {
        taken = adopt(value);
      }
      if (taken) {
        echo_line(text);
      } else {
        // Only pause and resume need the id: the tool's work is still
        // read to its end and judged by its exit status.  The line is not
        // passed on, so the parent never reads an id that is not the
        // tool's either.
        QvLogStream(QvLogLvl::Warning)
            << kRunnerSignature
            << (parsed ? ": process id of qvfd names no process of this run: "
                       : ": invalid process id of qvfd: ")
            << quarvel::outside_tail(quarvel::as_quoted(rest))
            << "; the run goes on without it" << std::endl;
        tail.append(text);
        tail.append("\n", 1);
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
      tail.append(text);
      tail.append("\n", 1);
    }
    text.clear();
  };
  // A line that grows past the bound is passed on in pieces as it comes.
  const auto cut_line = [&]() {
    if (!long_line_noted)
      QvLogStream(QvLogLvl::Info)
          << "qvfd printed a line longer than " << kLongestToolLine
          << " bytes; it is taken in pieces, as plain output" << std::endl;
    long_line_noted = true;
    tail.append(text);
    text.clear();
    line_cut = true;
  };
  // On another host the tool's stops are not the local child's (ssh never
  // stops): its state there is looked at each time the run has gone on for
  // the interval of the "still running" reports.
  RemoteToolStop remote_stop;
  const auto look_at_remote_tool = [&](std::chrono::milliseconds) {
    if (remote_stop.pid > 0 || !qvfd_on_remote_host) return;
    remote_stop = unasked_remote_tool_stop();
    if (remote_stop.pid <= 0) return;
    end_remote_tool(remote_run_ssh);
    // The session ends with the tool; should it not, ssh is ended.
    if (shell.pidfd() >= 0)
      qv_utils_common::pidfd_signal(shell.pidfd(), SIGTERM);
  };
  try {
    // An unterminated last piece stays in `text` and is dropped.
    whole = shell.collect(
        [&](const char* data, std::size_t size) {
          for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n' || c == '\r') {
              take_line();
              continue;
            }
            text.push_back(c);
            if (text.size() >= kLongestToolLine) cut_line();
          }
        },
        qvfd_on_remote_host ? qv_utils_common::still_running_interval()
                            : std::chrono::milliseconds(0),
        look_at_remote_tool);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!whole && failure.empty())
    qv_utils_common::warn_left_over(cmd, shell.left_holders());
  if (tail.dropped() > 0) {
    // Those bytes went to Debug records, which the log keeps only at that
    // level: the note says which holds for this run.
    const bool logged = (QvLogStream::global_log_level_ & QvLogLvl::Debug) != 0;
    output += "(the first " + std::to_string(tail.dropped()) +
              " bytes of qvfd output are not kept here; " +
              (logged ? std::string("the log holds them as Debug records")
                      : "they are not logged either: the log keeps them only "
                        "with log_level Debug in " +
                            std::string(quarvel::path::kLoggerConfig)) +
              ")\n";
  }
  output += tail.kept();

  // After a failure the pipe is closed unread: the tool ends at its next
  // write, or finishes; either way it is waited for here.
  shell.close_output();
  shell.wait_for_end();
  if (shell.unasked_stop().pid > 0)
    qv_utils_common::report_unasked_stop(cmd, shell.pid(),
                                         shell.unasked_stop());

  pid = 0;
  forget_qvfd_process();
  const int status = shell.collected() ? shell.status() : -1;
  QvLogStream(QvLogLvl::Debug)
      << "qvfd process status 0x" << std::hex << status << "." << std::endl;
  if (!failure.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kRunnerSignature << ": " << failure << std::endl;
    return false;
  }
  if (remote_stop.pid > 0) {
    report_remote_tool_stop(cmd, remote_stop);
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
