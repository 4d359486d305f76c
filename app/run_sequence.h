// The run sequence: brings the started plugin into service and keeps it there until it is told to
// stop. It creates the plugin's command pipe (reporting a failure to the agent), makes the reload
// channel and the event queue, starts the event processor and serves commands on the calling thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "agent/event_log_server.h"
#include "app/startup.h"
#include "config/config.h"
#include "config/current_config.h"
#include "log/logger.h"
#include "processor/event_processor.h"
#include "support/context.h"
#include "support/error.h"
#include "support/wait_group.h"
#include "transport/pipe.h"

namespace quillon::app {

// What the running plugin is made of once start-up is through; handed to the run sequence.
struct RunState {
  ContextPtr context;               // cancelled when the process is to stop; carries the transaction id
  std::function<void()> cancel;     // stops the process (safe from any thread, more than once)
  WaitGroup* wait_group = nullptr;  // every long-running task registers here
  config::ConfigPtr config;         // the configuration loaded at start-up
  config::CurrentConfig* current = nullptr;  // the configuration in use, reloaded and edited by commands
  logging::Log* log = nullptr;               // the process logger
};

inline constexpr int kExitServerPipeFailed = 2;
// Only the local system account may open the command pipe when the configuration asks for it.
inline constexpr const char* kSystemOnlyPipeSecurity = "D:P(A;OICI;GA;;;SY)";

// The world outside the run sequence; empty members take the process's own.
struct RunLinks {
  transport::ServerPipe* server_pipes = nullptr;
  // Ends the process at once; the process's exit when empty. Tests record the status instead.
  std::function<void(int status)> exit;
  // Standard error: the reason for exit status 2.
  std::ostream* err = nullptr;
  agent::AgentLinks agent;
  processor::ProcessorEnvironment processor;
};

// Creates the command pipe. On failure: logs it, reports it to the agent's "/errors" broker path when
// the agent's pipe answers, prints it on `err`, ends the process with status 2 and returns the error.
Result<std::unique_ptr<transport::Listener>> connectAgentToPluginPipe(const ContextPtr& ctx,
                                                                      logging::Log& log,
                                                                      const config::QuillonConfig& config,
                                                                      const StartupSettings& settings,
                                                                      const RunLinks& links);

// Runs the plugin until `state.context` is cancelled (or the process is ended by a command).
void RunSequence(const RunState& state, const StartupSettings& settings, const RunLinks& links);

}  // namespace quillon::app
