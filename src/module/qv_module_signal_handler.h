// The process-wide handlers of SIGINT, SIGTERM, SIGSEGV (termination),
// SIGTSTP and SIGCONT (pause and resume) and SIGPIPE (ignored, so a write to
// a closed pipe fails instead of ending the process).
#pragma once

#include <memory>

class QvModuleUniversal;

class QvModuleSignalHandler {
 public:
  // Installs the six handlers for `module` and returns the object that keeps
  // them installed.
  static std::unique_ptr<QvModuleSignalHandler> init(QvModuleUniversal* module);

  explicit QvModuleSignalHandler(QvModuleUniversal* module);
  QvModuleSignalHandler(const QvModuleSignalHandler&) = delete;
  QvModuleSignalHandler& operator=(const QvModuleSignalHandler&) = delete;
  // Sets the six signals back to their default dispositions.
  ~QvModuleSignalHandler();

  static void shutdown_handler(int sig);
  static void pause_handler(int sig);
  static void continue_handler(int sig);
  static void sigpipe_handler(int sig);

  static QvModuleUniversal* module_ptr_;
};
