// The process-wide handlers of SIGINT, SIGTERM, SIGHUP, SIGSEGV (termination),
// SIGTSTP and SIGCONT (pause and resume) and SIGPIPE (caught and ignored, so
// a write to a closed pipe fails instead of ending the process).
//
// The handlers themselves only record what arrived and wake the main flow
// through a pipe (common/qv_interrupt.h); they never log, allocate or lock,
// so they cannot wait on something the interrupted flow holds.  The work is
// done by process_pending(), which the main flow runs at its waits (the
// archiver's output, every outside command, the pause loop) and at check
// points (after each log record, at the end of run()):
//   termination: the child processes are ended (and the remembered archiver
//     if it outlived them: SIGTERM, one second, SIGKILL), the module's
//     handle_shutdown_signal() cleans up, "Module was terminated. PID: " is
//     logged, and the process ends with exit code 17;
//   pause: SIGTSTP is passed on to the archiver (and SIGSTOP after it when
//     the archiver did not stop, as under a daemon where the kernel discards
//     SIGTSTP) and the module waits until SIGCONT, which is passed on too;
//     the pause line follows the archiver's stop, and for a tool on another
//     host the resume line follows its continue there.
// Should the main flow not take a termination over within a few seconds
// (stuck in a call that does not return), or should the clean-up itself not
// finish in time, a last-resort path in the SIGALRM handler ends every child
// process, writes the terminated line with write(2) and ends with 17.  A
// SIGSEGV raised by a fault (not sent by a process) takes that path at once:
// the faulting code cannot be returned to.
#pragma once

#include <csignal>
#include <memory>

class QvModuleUniversal;

class QvModuleSignalHandler {
 public:
  // Installs the seven handlers for `module` and returns the object that keeps
  // them installed.
  static std::unique_ptr<QvModuleSignalHandler> init(QvModuleUniversal* module);

  explicit QvModuleSignalHandler(QvModuleUniversal* module);
  QvModuleSignalHandler(const QvModuleSignalHandler&) = delete;
  QvModuleSignalHandler& operator=(const QvModuleSignalHandler&) = delete;
  // Sets the seven signals back to their default dispositions; a termination
  // recorded but not yet acted on is dropped with them (the operation has
  // finished by then).
  ~QvModuleSignalHandler();

  // The installed handlers: they record the signal and wake the main flow.
  static void shutdown_handler(int sig);
  static void pause_handler(int sig);
  static void continue_handler(int sig);
  static void sigpipe_handler(int sig);

  // Acts on the signals recorded since the last call, in normal context.
  // A termination does not return.  Every pause and continue is acted on,
  // in the order they arrived; while one of them is being acted on, further
  // calls (from the log records it writes) only look for a termination.
  static void process_pending();

  // The pause loop's step: waits up to `timeout_ms` for a signal, then acts
  // on what arrived (a SIGCONT ends the pause, a termination ends the
  // process).
  static void wait_while_paused(int timeout_ms);

  // True while the module is pausing: a SIGTSTP or SIGCONT has arrived and
  // is not yet acted on, one is being acted on, or the module is paused.  A
  // stop of the archiver then is the module's own doing (or the terminal's,
  // sent to the whole group), and the module continues the archiver when the
  // pause ends.
  static bool pause_under_way();

  // The number of SIGTSTP and SIGCONT the module has received.  A check that
  // takes time (a look at a tool on another host) reads it before its first
  // look and after its answer: any change means a pause was asked, made or
  // undone meanwhile, so a stop the answer shows may be the module's own.
  static std::sig_atomic_t pause_generation();

  // Blocks SIGINT, SIGTERM and SIGHUP for the rest of the process.  The entry
  // point calls it once the run's result is known, before the module (and with
  // it these handlers) goes away: a termination signal arriving then stays
  // pending and the finished run still ends with its own exit code, instead
  // of the default disposition ending it by the signal.
  static void hold_termination_signals();

  static QvModuleUniversal* module_ptr_;
};
