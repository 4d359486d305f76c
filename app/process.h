// The process: its entry, the command line, start-up and the orderly stop.
//
// RunProcess is the whole program behind main(): it creates the logger, then lets the command-line
// framework either print the version record ("Version") or run the main action, which makes the
// run's context, wait group and transaction id, watches for SIGINT and SIGTERM, loads the
// configuration, re-creates the logger from it and runs until it is told to stop. Everything it
// touches in the outside world comes through ProcessIO, so tests can drive it in-process.
//
// Exit statuses: 0 after an orderly stop and after a command-line error; 1 when the log file path,
// the logger or the configuration cannot be set up.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "config/current_config.h"
#include "config/environment.h"
#include "log/logger.h"
#include "support/context.h"
#include "support/wait_group.h"

namespace quillon::app {

inline constexpr const char* kServiceName = "QUILLON";
inline constexpr int kExitOk = 0;
inline constexpr int kExitSetupFailed = 1;

struct ProcessIO {
  // The full argument list, argument 0 being the executable.
  std::vector<std::string> args;
  // Standard output: the version record and the start-up error messages go here.
  std::ostream* out = nullptr;
  // Ends the process with a status. Called at every exit that does not come back to main(); tests
  // record the status instead, and RunProcess then returns it.
  std::function<void(int status)> exit;
  // The loggers; the process registry when null.
  logging::Registry* loggers = nullptr;
  // Where the configuration's "QLN_" variables come from.
  config::Environment environment = config::ProcessEnvironment();
  // The working directory, used to make the executable's directory absolute; the process's own
  // when null.
  std::function<Result<std::string>()> working_directory;
  // Called once the plugin runs (before it waits for its stop); tests use it to stop the run.
  std::function<void(const RunState&)> on_running;
  // Standard error: the reason for an exit with status 2; the process's when null.
  std::ostream* err = nullptr;
  // The run sequence's links to pipes, the agent and the event processor; the process's own where
  // empty.
  RunLinks links;
};

// Runs the program; returns the exit status.
int RunProcess(ProcessIO& io);

// The log file path for a command line: argument 2 when there are more than two arguments, else
// "quillon.log" in `executable_directory` (the absolute directory of argument 0).
std::string LogFilePathFor(const std::vector<std::string>& args, const std::string& executable_directory);

// The directory part of argument 0 made absolute against `working_directory`.
std::string AbsoluteExecutableDirectory(const std::string& argument0, const std::string& working_directory);

// The logger settings made from a configuration: its size, backups and level (INFO when the
// configuration names none) with the fixed file path and service name.
logging::Config LoggerSettingsFromConfig(const config::QuillonConfig& config,
                                         const std::string& log_file_path);

}  // namespace quillon::app
