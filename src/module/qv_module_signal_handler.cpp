// The module's signal handlers: what they record, how the main flow acts on
// it, and the last-resort termination path.
#include "module/qv_module_signal_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/qv_emergency.h"
#include "common/qv_interrupt.h"
#include "common/qv_layout.h"
#include "common/qv_log_destination.h"
#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

QvModuleUniversal* QvModuleSignalHandler::module_ptr_ = nullptr;

namespace {

namespace emergency = qv_utils_common::emergency;

constexpr int kExitTerminated =
    static_cast<int>(quarvel::module::exit_code::kTerminated);

// How long the main flow has to take a termination over, and then to finish
// its clean-up, before the last-resort path ends the process.
constexpr unsigned kTakeoverSeconds = 5;
constexpr unsigned kCleanupSeconds = 30;
// How long the last-resort path waits for room on a full standard output.
constexpr int kEmergencyWriteMs = 1000;

constexpr char kTerminatedText[] = "Module was terminated. PID: ";

// ---- written by the handlers -----------------------------------------------
// The handlers block each other (every handled signal is in each one's mask),
// so one counter numbers the pause and continue events in order, and each
// event's kind is kept in a ring: the main flow acts on every one of them in
// the order they came, so a pause and a resume that arrive together are both
// carried out and reported.
constexpr std::sig_atomic_t kPauseEvent = 1;
constexpr std::sig_atomic_t kContinueEvent = 2;
constexpr std::sig_atomic_t kEventRing = 64;
volatile std::sig_atomic_t termination_signal = 0;
volatile std::sig_atomic_t event_counter = 0;
volatile std::sig_atomic_t event_kinds[kEventRing] = {};
// The wake-up pipe: read end watched by the main flow, write end for the
// handlers.  Both non-blocking and closed on exec.
int wake_pipe[2] = {-1, -1};

// ---- noted at installation for the last-resort path ------------------------
long utc_offset = 0;
char log_file_path[4096] = {0};
QV_RARELY_TOUCHED char alternate_stack[64 * 1024];
bool alternate_stack_installed = false;
stack_t previous_stack{};
struct sigaction previous_alarm {};

// ---- main-flow state -------------------------------------------------------
// The events acted on so far (a count, as event_counter).
std::sig_atomic_t handled_events = 0;
// Set while a pause or a resume is being carried out: the tool's state and
// the module's `paused` flag then disagree for a moment (on another host for
// seconds).
bool acting_on_event = false;
bool terminating = false;
bool dispatching = false;

void record_event(std::sig_atomic_t kind) {
  event_kinds[static_cast<unsigned>(event_counter) % kEventRing] = kind;
  event_counter = event_counter + 1;
}

// Sets acting_on_event for as long as it lives, whatever leaves the act.
class ActingOnEvent {
 public:
  ActingOnEvent() : was_(acting_on_event) { acting_on_event = true; }
  ActingOnEvent(const ActingOnEvent&) = delete;
  ActingOnEvent& operator=(const ActingOnEvent&) = delete;
  ~ActingOnEvent() { acting_on_event = was_; }

 private:
  bool was_;
};

void wake_main_flow() {
  const int saved_errno = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; the flag is what counts.
  if (wake_pipe[1] >= 0) (void)::write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

void drain_wake_pipe() {
  if (wake_pipe[0] < 0) return;
  char buffer[64];
  while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

// Ends the process from a signal handler: every child process and the
// remembered archiver get SIGKILL, the terminated line goes to standard
// output and the log file with write(2), and the exit code is 17.  The
// module's own clean-up cannot run here: it logs, allocates and runs commands.
[[noreturn]] void terminate_from_handler() {
  int archiver = -1;
  if (QvModuleSignalHandler::module_ptr_ != nullptr)
    archiver = QvModuleSignalHandler::module_ptr_->qvfd_pidfd;
  emergency::kill_descendants(archiver);

  char line[160];
  std::size_t length =
      emergency::format_timestamp(utc_offset, line, sizeof line);
  const char kPrefix[] = "Info: ";
  for (const char* p = kPrefix; *p != '\0'; ++p) line[length++] = *p;
  for (const char* p = kTerminatedText; *p != '\0'; ++p) line[length++] = *p;
  length = emergency::append_number(::getpid(), line, length, sizeof line - 1);
  line[length++] = '\n';
  if (log_file_path[0] != '\0') {
    // As the log destination takes it: never through a link, only the run's
    // user's own regular file with one name.
    const int fd = ::open(
        log_file_path,
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
        0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_nlink != 1 || st.st_uid != ::geteuid())) {
      ::close(fd);
    } else if (fd >= 0) {
      emergency::write_all(fd, line, length, kEmergencyWriteMs);
      ::close(fd);
    }
  }
  emergency::write_all(STDOUT_FILENO, line, length, kEmergencyWriteMs);
  ::_exit(kExitTerminated);
}

void alarm_handler(int) { terminate_from_handler(); }

// A SIGSEGV sent by a process (kill, raise) is a termination request like
// SIGTERM; one raised by a fault cannot return to the faulting code.
void segv_action(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0) {
    QvModuleSignalHandler::shutdown_handler(sig);
    return;
  }
  terminate_from_handler();
}

// Runs the termination in normal context; does not return.
[[noreturn]] void run_termination() {
  terminating = true;
  ::alarm(kCleanupSeconds);
  QvModuleUniversal* module = QvModuleSignalHandler::module_ptr_;
  const int archiver = module != nullptr ? module->qvfd_pid : 0;
  const int archiver_fd = module != nullptr ? module->qvfd_pidfd : -1;
  try {
    // A paused archiver is stopped and would act on SIGTERM only once
    // continued: let it end cleanly instead of waiting for SIGKILL.  Every
    // signal to it goes through its process descriptor, so a number its end
    // made free again is never reached.  No line for the parent: the run is
    // not resumed.
    if (archiver_fd >= 0 && module->is_paused())
      qv_utils_common::pidfd_signal(archiver_fd, SIGCONT);
    qv_utils_common::kill_childs(::getpid());
    // The archiver may have left the tree below this process (it detached):
    // end it through its descriptor.
    if (archiver_fd >= 0)
      qv_utils_common::synchronous_terminate_through(archiver_fd, archiver);
  } catch (...) {
  }
  try {
    if (module != nullptr) module->handle_shutdown_signal();
  } catch (...) {
    // The exit code is 17 whatever the clean-up did.
  }
  try {
    QvLogStream(QvLogLvl::Info) << kTerminatedText << ::getpid() << std::endl;
  } catch (...) {
  }
  std::exit(kExitTerminated);
}

void act_on_termination() {
  if (termination_signal != 0 && !terminating) run_termination();
}

// Acts on every pause and continue event in the order they arrived.  Each
// line follows the act it reports: "put on pause" once the archiver was
// stopped, and on another host "continue working" once the tool there was
// continued (through ssh, seconds later).  Locally the line comes first and
// the archiver is continued right after it.
void dispatch_events() {
  const bool was_dispatching = dispatching;
  dispatching = true;
  for (;;) {
    drain_wake_pipe();
    act_on_termination();
    const std::sig_atomic_t recorded = event_counter;
    if (recorded == handled_events) break;
    // Events the ring could not keep (more than it holds arrived while one
    // act ran) are passed over: the oldest one kept comes next.
    if (recorded - handled_events > kEventRing)
      handled_events = recorded - kEventRing;
    const std::sig_atomic_t kind =
        event_kinds[static_cast<unsigned>(handled_events) % kEventRing];
    handled_events = handled_events + 1;
    QvModuleUniversal* module = QvModuleSignalHandler::module_ptr_;
    if (module == nullptr) continue;
    if (kind == kPauseEvent) {
      {
        ActingOnEvent acting;
        module->send_signal_to_qvfd(SIGTSTP);
      }
      if (!module->is_paused()) module->set_to_pause();
    } else {
      ActingOnEvent acting;
      if (module->qvfd_on_remote_host) {
        module->send_signal_to_qvfd(SIGCONT);
        module->continue_working();
      } else {
        module->continue_working();
        module->send_signal_to_qvfd(SIGCONT);
      }
    }
  }
  dispatching = was_dispatching;
}

void process_pending_safely() {
  try {
    QvModuleSignalHandler::process_pending();
  } catch (...) {
    // Called from destructors of log records: nothing may leave.
  }
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int other :
       {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE, SIGALRM})
    sigaddset(&action.sa_mask, other);
  // Interrupted system calls resume, as with signal(); the waits of the main
  // flow are woken by the pipe instead.
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void install_segv() {
  struct sigaction action {};
  action.sa_sigaction = segv_action;
  sigemptyset(&action.sa_mask);
  for (int other :
       {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGPIPE, SIGALRM})
    sigaddset(&action.sa_mask, other);
  action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &action, nullptr);
}

// A fault from an exhausted stack needs a stack of its own to be handled.
void install_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
    return;  // one is in place already (a sanitizer's, for instance)
  stack_t ours{};
  ours.ss_sp = alternate_stack;
  ours.ss_size = sizeof alternate_stack;
  if (sigaltstack(&ours, &previous_stack) == 0)
    alternate_stack_installed = true;
}

// What the last-resort path needs and may not ask for later: the local time
// offset and the log file of the default destinations.
void note_emergency_context() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  utc_offset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
  log_file_path[0] = '\0';
  for (const auto& logger : QvLogStream::default_loggers_) {
    const auto* file =
        dynamic_cast<const QvDestination::FileLogger*>(logger.get());
    if (file != nullptr && file->file_path.size() < sizeof log_file_path) {
      std::memcpy(log_file_path, file->file_path.c_str(),
                  file->file_path.size() + 1);
      break;
    }
  }
}

}  // namespace

std::unique_ptr<QvModuleSignalHandler> QvModuleSignalHandler::init(
    QvModuleUniversal* module) {
  return std::make_unique<QvModuleSignalHandler>(module);
}

QvModuleSignalHandler::QvModuleSignalHandler(QvModuleUniversal* module) {
  module_ptr_ = module;
  termination_signal = 0;
  event_counter = 0;
  handled_events = 0;
  terminating = dispatching = acting_on_event = false;
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    wake_pipe[0] = wake_pipe[1] = -1;  // the waits then wake on EINTR only
  note_emergency_context();
  install_alternate_stack();
  qv_utils_common::set_interrupt_channel(wake_pipe[0], process_pending_safely);
  qv_utils_common::set_pause_query(pause_under_way);

  struct sigaction alarm_action {};
  alarm_action.sa_handler = alarm_handler;
  sigfillset(&alarm_action.sa_mask);
  sigaction(SIGALRM, &alarm_action, &previous_alarm);

  install(SIGINT, shutdown_handler);
  install(SIGTERM, shutdown_handler);
  // The client's session or terminal going away ends the run like a
  // termination: the archiver ended, the clean-up done, exit code 17.
  install(SIGHUP, shutdown_handler);
  install_segv();
  install(SIGTSTP, pause_handler);
  install(SIGCONT, continue_handler);
  install(SIGPIPE, sigpipe_handler);
}

QvModuleSignalHandler::~QvModuleSignalHandler() {
  // Every signal here is valid and catchable, so restoring its default
  // disposition cannot fail; a destructor would have nothing to do about it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE})
    static_cast<void>(std::signal(sig, SIG_DFL));
  ::alarm(0);
  sigaction(SIGALRM, &previous_alarm, nullptr);
  if (alternate_stack_installed) {
    sigaltstack(&previous_stack, nullptr);
    alternate_stack_installed = false;
  }
  qv_utils_common::set_interrupt_channel(-1, nullptr);
  qv_utils_common::set_pause_query(nullptr);
  for (int& fd : wake_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void QvModuleSignalHandler::shutdown_handler(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP && sig != SIGSEGV)
    return;
  if (termination_signal == 0) {
    termination_signal = sig;
    ::alarm(kTakeoverSeconds);
  }
  wake_main_flow();
}

void QvModuleSignalHandler::pause_handler(int sig) {
  if (sig != SIGTSTP || module_ptr_ == nullptr) return;
  record_event(kPauseEvent);
  wake_main_flow();
}

void QvModuleSignalHandler::continue_handler(int sig) {
  if (sig != SIGCONT || module_ptr_ == nullptr) return;
  record_event(kContinueEvent);
  wake_main_flow();
}

void QvModuleSignalHandler::sigpipe_handler(int) {}

void QvModuleSignalHandler::process_pending() {
  drain_wake_pipe();
  if (terminating) return;
  act_on_termination();
  if (dispatching) return;
  dispatch_events();
}

bool QvModuleSignalHandler::pause_under_way() {
  return event_counter != handled_events || acting_on_event ||
         (module_ptr_ != nullptr && module_ptr_->is_paused());
}

std::sig_atomic_t QvModuleSignalHandler::pause_generation() {
  return event_counter;
}

void QvModuleSignalHandler::hold_termination_signals() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

void QvModuleSignalHandler::wait_while_paused(int timeout_ms) {
  // Events already recorded are acted on at once (their wake-up may have
  // been drained by a check point meanwhile).
  if (terminating || event_counter == handled_events)
    qv_utils_common::wait_for_interrupt(timeout_ms);
  if (terminating) return;
  dispatch_events();
}
