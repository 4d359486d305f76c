// Turns the first interrupt or termination request into a call of a stop function: on Linux SIGINT
// and SIGTERM, on Windows the console's Ctrl-C and Ctrl-Break (an interrupt) and the closing of the
// console, the user's logoff and the system's shutdown (a termination).
//
// Handlers only record the request and wake a watcher thread, which calls the stop function once,
// then ends. Any later request, during the stop or after the watcher is gone, is swallowed: the
// handlers stay installed for the rest of the process so that a second Ctrl-C cannot cut an orderly
// stop short.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "support/error.h"

namespace quillon::app {

class SignalWatcher {
 public:
  // Installs the handlers (once per process) and starts the watcher. `on_signal` receives the
  // request's name ("interrupt" or "terminated") and runs on the watcher's thread.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(const char* signal_name)> on_signal);

  // Stops the watcher (signal delivery to it ends) and waits for its thread.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Wakeup;  // how the watcher is told to end, per system
  explicit SignalWatcher(std::unique_ptr<Wakeup> wakeup);
  void Watch(std::function<void(const char*)> on_signal);

  std::unique_ptr<Wakeup> wakeup_;
  std::thread thread_;
};

}  // namespace quillon::app
