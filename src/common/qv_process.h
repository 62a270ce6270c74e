// Running outside commands and controlling processes: the one command runner,
// signals, termination of a process tree, and the host's node name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv_utils_common {

// The fields of /proc/<pid>/stat from the third (the state) on: the command
// name in parentheses is passed over whatever it holds.  Empty when the
// process can't be read.
std::vector<std::string> process_stat_fields(long pid);

// The start time of `pid` (field 22 of /proc/<pid>/stat, clock ticks after
// boot), 0 when it does not run; a zombie counts as ended.  A pid and its
// start time name one process for good.
unsigned long long process_start_time(long pid);

// What execute_command returns when the command could not be started at all
// (no pipe, no process, or the shell could not be executed: for instance a
// command line longer than the kernel takes for one argument).  No exit
// status of a command is negative, so it is never taken for the command's
// own answer.
constexpr int kCommandNotStarted = -2;
// What execute_command returns when the command, or a process it started,
// stopped without the program asking for it and was ended for it (an Error
// names the process and the signal).
constexpr int kCommandStopped = -3;
// What execute_command returns when the command printed more than
// kCommandOutputLimit bytes: only that much was kept, so what it printed
// can't be taken for its whole answer (a message on std::cerr says so).
constexpr int kCommandOutputTooLong = -4;
// The most execute_command keeps of what one command prints.  The program's
// commands answer in kilobytes to a few megabytes (listings, templates); a
// command that prints without end must not grow the program's memory.
constexpr std::size_t kCommandOutputLimit = 64u << 20;

// What a reader keeps of output that may have any size: the last `keep`
// bytes.  What falls out before them is handed to `spill` as it falls out,
// in pieces of at most `keep` bytes, so the memory held stays below twice
// `keep` whatever the output's size.
class OutputTail {
 public:
  OutputTail(std::size_t keep, std::function<void(const std::string&)> spill)
      : keep_(keep), spill_(std::move(spill)) {}
  void append(const char* data, std::size_t size);
  void append(const std::string& text) { append(text.data(), text.size()); }
  // How many bytes fell out before the kept ones.
  std::size_t dropped() const { return dropped_; }
  // The kept bytes.
  const std::string& kept() const { return kept_; }

 private:
  std::size_t keep_;
  std::function<void(const std::string&)> spill_;
  std::string kept_;
  std::size_t dropped_ = 0;
};

// One shell command line run by the program: "/bin/sh -c LINE" started as a
// direct child, standard output and standard error both on one pipe (so
// every part of the line writes there, not only the last simple command),
// held by a process descriptor from the start.
//
// The child gets SIGKILL as its parent-death signal before the shell is
// executed, so the shell dies with the program even when the program is
// killed outright.  The kernel sends it when the *thread* that started the
// child ends, not the process: start commands only from the main thread (or
// a thread that lives as long as the command).  The signal reaches only the
// direct child: a process the shell forks (a command of the line, a daemon a
// script leaves running on purpose) does not inherit it, so a command that
// must die with the program is the shell's last command run with "exec".
//
// The destructor closes the pipe and the descriptor and, when the shell has
// not been reaped yet, waits for it.
class ShellRun {
 public:
  ShellRun() = default;
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;
  ~ShellRun();

  // Starts the shell; false (errno set) when the pipe or the process cannot
  // be made or /bin/sh cannot be executed (E2BIG for a line that is too
  // long, ENOENT, ...).  Nothing is left running after false.
  // With `input` a descriptor (>= 0), the shell's standard input reads it.
  bool start(const std::string& line, int input = -1);

  pid_t pid() const { return pid_; }
  // The shell's process descriptor; -1 where the kernel has none.
  int pidfd() const { return pidfd_; }
  int output() const { return output_; }
  void close_output();

  // Hands what the command prints to `sink`, piece by piece as it arrives,
  // until the shell has ended; then what is already in the pipe.  While
  // another process (one the command left running) still holds the pipe's
  // write end, that is read until it has been silent for 150 ms and one
  // second at most, so such a process never holds the caller; once none
  // does, what the pipe holds is finite and is read to its end, however
  // long `sink` takes for it, so none of the command's own output is lost.
  // Signals recorded meanwhile are acted on.  With `still_running_every`
  // above zero, `still_running` is called each time the shell has run that
  // long again.  True when the output reached its end; false when something
  // still held the pipe open after the bound (left_holders() names what was
  // seen holding it at that moment) or the pipe failed.  What `sink` throws
  // is passed on.
  bool collect(const std::function<void(const char*, std::size_t)>& sink,
               std::chrono::milliseconds still_running_every =
                   std::chrono::milliseconds(0),
               const std::function<void(std::chrono::milliseconds)>&
                   still_running = nullptr);

  // The processes, other than this one, that have the output pipe open:
  // process id and command name (control characters shown as "?").
  std::vector<std::pair<int, std::string>> output_holders() const;
  // The holders collect() saw when it gave up reading (empty when it did not
  // give up, or saw none: then something it can't see held the pipe).
  const std::vector<std::pair<int, std::string>>& left_holders() const {
    return left_holders_;
  }

  // Has ended() notice stops of the shell and of every process below it
  // (the shell's with waitpid, the others as /proc shows them, looked at
  // every 100 ms).  A stop for which `asked_for` answers true (a pause the
  // program itself is making) is left alone: the program continues the
  // command later.  Any other stop (one below the shell seen on two looks in
  // a row with no pause meanwhile, so a stop a pause made and its SIGCONT
  // undid is never taken for one) ends the command and what it started:
  // each gets SIGTERM and SIGCONT, then SIGKILL when the shell has not ended
  // within five seconds, and the shell is reaped.  unasked_stop() then names
  // the process that stopped and its signal; when it was the shell itself,
  // status() holds the stop's wait status (WIFSTOPPED), as the shell ended
  // by stopping.  A process that stops itself and nobody continues would
  // otherwise hold the caller for good.  Call before collect().
  void notice_stops(std::function<bool()> asked_for);

  // The stop that ended the run (see notice_stops): the process, its
  // command name and the signal (0 when /proc did not show it).  pid 0
  // when none did.
  struct Stop {
    int pid = 0;
    std::string name;
    int signal = 0;
  };
  const Stop& unasked_stop() const { return unasked_stop_; }

  // True once the shell has ended (its status is then in status(), or could
  // not be collected: collected() false, errno in error()), or has stopped
  // without being asked to (see notice_stops).
  bool ended();
  // Waits for the shell's end, acting on signals meanwhile.
  void wait_for_end();
  int status() const { return status_; }
  bool collected() const { return collected_; }
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool collected_ = false;
  int error_ = 0;
  int status_ = 0;
  std::function<bool()> stop_asked_for_;
  Stop unasked_stop_;
  std::vector<std::pair<int, std::string>> left_holders_;
  // The processes below the shell (pid, start time) seen stopped at the last
  // look, and when the next look is due.
  std::vector<std::pair<int, unsigned long long>> seen_stopped_;
  std::chrono::steady_clock::time_point next_look_below_{};

  // Looks at the processes below the shell when a look is due; true when
  // one was found stopped unasked, and the command has been ended.
  bool stopped_below();
  // Ends the shell and every process below it; the shell's own wait status
  // goes to `shell_status`.
  void end_tree(int& shell_status);
};

// Writes the Error record for a command `line` ended by the unasked stop
// `stop` of its shell (`pid` the shell's) or of a process it started.
void report_unasked_stop(const std::string& line, int pid,
                         const ShellRun::Stop& stop);

// The name of a stop signal as messages give it ("SIGSTOP", ...; "a stop
// signal" for 0, when it is not known).
std::string stop_signal_name(int signal);

// A command line as messages show it: whole up to 1,024 bytes; a longer one
// is cut there and followed by "... (" + its size + " bytes)", so that a
// line of megabytes never fills a message.
std::string command_for_message(const std::string& line);

// A Warning record naming each process in `holders` (see
// ShellRun::output_holders) that was left holding the output of `line`:
// what it writes later is not collected.
void warn_left_over(const std::string& line,
                    const std::vector<std::pair<int, std::string>>& holders);

// How often execute_command reports a command still running ("Warning: ...
// still running after N s: " + the command line); one minute unless a test
// sets it.  Zero turns the reports off.
std::chrono::milliseconds still_running_interval();
void set_still_running_interval(std::chrono::milliseconds every);

// Runs `command` + " 2>&1" through /bin/sh (see ShellRun) and appends
// everything it prints (standard error joined to standard output for the
// whole command line, bytes exactly as written, NUL bytes included) to
// `output`, which is not cleared first.
//
// Waits for the shell's own end, acting on recorded signals meanwhile, with
// a Warning each still_running_interval() the command runs on.  A process
// the command leaves running (a daemon started with "&") may keep the output
// pipe open: after the shell's end the pipe is read only until it has been
// silent for 150 ms, one second at most, so such a process never holds the
// caller; what it writes later is not collected, and a Warning names it.
//
// Watches the command and what it starts for stops (ShellRun::notice_stops,
// with the program's own pause as the stop asked for): a process of it that
// stops otherwise would hold the caller for good, so the command is ended.
//
// Keeps at most kCommandOutputLimit bytes of what the command prints; the
// rest is read and not kept, and the result is then kCommandOutputTooLong
// after a message on std::cerr, whatever the command's own status.
//
// Returns the command's exit status (0 to 255) when it exited; 128 plus the
// signal number when it was ended by a signal (a shell reports its own
// children that way too); kCommandStopped after an Error record when it was
// ended for an unasked stop; kCommandNotStarted after writing "Couldn't start
// OS command: ", the command line (cut when long, see command_for_message)
// and the reason to std::cerr when it could not be started (errno then
// holds the reason); -1 after writing
// "qv_utils_common::execute_command: error: " and the reason to std::cerr
// when the command's status cannot be collected or an exception occurs.
// Never throws.  The command line runs as it is: quoting its values is the
// caller's task.
int execute_command(std::string command, std::string& output);
// The same with `input` as the command's standard input (from a file that
// has no name, so what it holds never stands on a command line or in a
// folder).
int execute_command(std::string command, const std::string& input,
                    std::string& output);

// Runs `command` as execute_command does, but hands what it prints to
// `sink` piece by piece as it arrives, whatever its length, and keeps none
// of it: for output the program only passes on, which may be longer than
// any bound.  Returns as execute_command does; never
// kCommandOutputTooLong.  What `sink` throws ends the run with -1 as an
// exception does.
int stream_command(const std::string& command,
                   const std::function<void(const char*, std::size_t)>& sink);

// Sends `signal` to the process `pid`.  pid 0 means "no process": true and
// nothing is sent.  A negative pid (a process group, or every process) is
// refused with false.  A process that does not exist gives false and no
// message.  Otherwise std::cout gets "sent signal <n> to the process: <pid>"
// (true) or "No permissions to send signal <n> the process: <pid>" (false).
bool send_signal(int pid, int signal);

// As send_signal, but through the process descriptor `pidfd` of `pid` (the
// number is only reported): a process that has ended is never reached, even
// when its number has been given to another process since.  pidfd < 0 sends
// nothing and gives false.
bool send_signal_through(int pidfd, int pid, int signal);

// Sends `signal` through the process descriptor `pidfd` and reports
// nothing: 0, or -1 with errno set.
int pidfd_signal(int pidfd, int signal);

// A process descriptor of `pid`, taken only while `pid` is `ancestor` itself
// or a process below it (checked after the descriptor is open, so the
// number cannot have changed hands in between); -1 otherwise.
int open_pidfd_below(int pid, int ancestor);

// Makes sure the process `pid`, just sent SIGTSTP, really stops.  The kernel
// discards SIGTSTP (and SIGTTIN, SIGTTOU) for a process of an orphaned
// process group, as under a daemon that called setsid, and a process may
// catch it and go on: when /proc does not show `pid` stopped within a
// fraction of a second, it is sent SIGSTOP, which cannot be caught or
// discarded (reported on std::cout as by send_signal).  SIGCONT resumes it
// either way.  Returns true when `pid` is seen stopped; false for pid <= 0,
// a process that has ended, or one that did not stop.
bool make_sure_stopped(int pid);
// The same through the process descriptor `pidfd` of `pid`.
bool make_sure_stopped_through(int pidfd, int pid);

// Ends the process `pid`: SIGTERM, then waits up to one second for it to
// end, then SIGKILL.  A process that has ended (including a zombie nobody
// has reaped yet) counts as terminated.  Returns true when the process is
// gone or was sent SIGKILL; false for pid <= 0, for a process that does not
// exist ("Process with pid:<pid> does not exist") and when a signal cannot
// be sent.  Reports on std::cerr.
bool synchronous_terminate(const int& pid);
// The same through the process descriptor `pidfd` of `pid`: a process that
// has ended counts as terminated and nothing else is signalled.
bool synchronous_terminate_through(int pidfd, int pid);

// Terminates every process below `pid` (children, grandchildren, ...), each
// subtree from its leaves up, so no process is left running under `pid`;
// `pid` itself gets no signal.  Processes are found with
// "ps -eo pid -h --ppid=<pid>"; a listed process that has already ended is
// skipped.  For each process it ends, std::cout gets "PID was terminated:
// <pid>" or, when it could not, "Error terminate PID: <pid>".  A ps line that
// is not a number stops the visit of that process's children with
// "qv_utils_common::kill_childs: error: " and the reason on std::cerr.
// Takes no lock of its own and writes no log record, so it may run right
// after a termination signal, from the main flow.  pid <= 0 does nothing.
void kill_childs(int pid);

// The first process below `ancestor` (children before grandchildren) whose
// command name (/proc/<pid>/comm) is `name`; 0 when there is none.  Reads
// /proc only and never throws.
int find_descendant(int ancestor, const std::string& name);

// The command name (/proc/<pid>/comm) of `pid`, control characters shown as
// "?"; "?" when it can't be read.
std::string command_name_of(int pid);

// The node name of this host as uname reports it.
std::string get_nodename();

}  // namespace qv_utils_common
