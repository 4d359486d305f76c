// Turns the first interrupt (SIGINT) or termination request (SIGTERM) into a call of a stop
// function.
//
// Signal handlers only write a byte to a pipe; a watcher thread reads it and calls the stop function
// once, then ends. Any later signal, during the stop or after the watcher is gone, is swallowed: the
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
  // signal's name ("interrupt" or "terminated") and runs on the watcher's thread.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(const char* signal_name)> on_signal);

  // Stops the watcher (signal delivery to it ends) and waits for its thread.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int stop_read, int stop_write);
  void Watch(std::function<void(const char*)> on_signal);

  int stop_read_;
  int stop_write_;
  std::thread thread_;
};

}  // namespace quillon::app
