// Installation of the module's signal handlers.
#include "module/qv_module_signal_handler.h"

#include <unistd.h>

#include <csignal>

#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

QvModuleUniversal* QvModuleSignalHandler::module_ptr_ = nullptr;

namespace {
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGSEGV,
                                   SIGTSTP, SIGCONT, SIGPIPE};
}  // namespace

std::unique_ptr<QvModuleSignalHandler> QvModuleSignalHandler::init(
    QvModuleUniversal* module) {
  return std::make_unique<QvModuleSignalHandler>(module);
}

QvModuleSignalHandler::QvModuleSignalHandler(QvModuleUniversal* module) {
  module_ptr_ = module;
  std::signal(SIGINT, shutdown_handler);
  std::signal(SIGTERM, shutdown_handler);
  std::signal(SIGSEGV, shutdown_handler);
  std::signal(SIGTSTP, pause_handler);
  std::signal(SIGCONT, continue_handler);
  std::signal(SIGPIPE, sigpipe_handler);
}

QvModuleSignalHandler::~QvModuleSignalHandler() {
  for (int sig : kHandledSignals) std::signal(sig, SIG_DFL);
}

void QvModuleSignalHandler::shutdown_handler(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGSEGV) return;
  _exit(static_cast<int>(quarvel::module::exit_code::kTerminated));
}

void QvModuleSignalHandler::pause_handler(int) {}

void QvModuleSignalHandler::continue_handler(int) {}

void QvModuleSignalHandler::sigpipe_handler(int) {}
