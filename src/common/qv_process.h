// Running outside commands and controlling processes: the one command runner,
// signals, termination of a process tree, and the host's node name.
#pragma once

#include <string>

namespace qv_utils_common {

// Runs `command` + " 2>&1" through /bin/sh and appends everything it prints
// (standard error joined to standard output, bytes exactly as written, NUL
// bytes included) to `output`, which is not cleared first.
//
// Waits for the shell's own end, acting on recorded signals meanwhile.  A
// process the command leaves running (a daemon started with "&") may keep
// the output pipe open: after the shell's end the pipe is read only until it
// has been silent for 150 ms, one second at most, so such a process never
// holds the caller; what it writes later is not collected.
//
// Returns the command's exit status (0 to 255) when it exited; 128 plus the
// signal number when it was ended by a signal (a shell reports its own
// children that way too); 1 after writing "Couldn't start OS command: " and
// the command line to std::cerr when the pipe cannot be opened; -1 after
// writing "qv_utils_common::execute_command: error: " and the reason to
// std::cerr when the command's status cannot be collected or an exception
// occurs.  Never throws.  The command line runs as it is: quoting its values
// is the caller's task.
int execute_command(std::string command, std::string& output);

// Sends `signal` to the process `pid`.  pid 0 means "no process": true and
// nothing is sent.  A negative pid (a process group, or every process) is
// refused with false.  A process that does not exist gives false and no
// message.  Otherwise std::cout gets "sent signal <n> to the process: <pid>"
// (true) or "No permissions to send signal <n> the process: <pid>" (false).
bool send_signal(int pid, int signal);

// Makes sure the process `pid`, just sent SIGTSTP, really stops.  The kernel
// discards SIGTSTP (and SIGTTIN, SIGTTOU) for a process of an orphaned
// process group, as under a daemon that called setsid, and a process may
// catch it and go on: when /proc does not show `pid` stopped within a
// fraction of a second, it is sent SIGSTOP, which cannot be caught or
// discarded (reported on std::cout as by send_signal).  SIGCONT resumes it
// either way.  Returns true when `pid` is seen stopped; false for pid <= 0,
// a process that has ended, or one that did not stop.
bool make_sure_stopped(int pid);

// Ends the process `pid`: SIGTERM, then waits up to one second for it to
// end, then SIGKILL.  A process that has ended (including a zombie nobody
// has reaped yet) counts as terminated.  Returns true when the process is
// gone or was sent SIGKILL; false for pid <= 0, for a process that does not
// exist ("Process with pid:<pid> does not exist") and when a signal cannot
// be sent.  Reports on std::cerr.
bool synchronous_terminate(const int& pid);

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

// The node name of this host as uname reports it.
std::string get_nodename();

}  // namespace qv_utils_common
