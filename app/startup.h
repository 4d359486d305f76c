// Start-up settings: what the agent's command line sets for the whole run.
//
// The agent starts the plugin as: executable, configuration path, log file path, server pipe name,
// client pipe name, logger pipe name. The positions replace the built-in defaults only when all
// five are given (six entries or more in all); values are taken verbatim,
// also when empty, and extra entries are ignored. The log file path is the exception: position 2
// names the log file as soon as the list has three entries (see LogFilePath).
#pragma once

#include <string>
#include <vector>

namespace quillon::app {

inline constexpr const char* kDefaultConfigPath = "../quillon_cfg.json";
inline constexpr const char* kDefaultLogFileName = "quillon.log";
inline constexpr const char* kDefaultServerPipe = R"(\\.\pipe\CoreToEventlog)";
inline constexpr const char* kDefaultClientPipe = R"(\\.\pipe\EventlogToCore)";
inline constexpr const char* kDefaultLoggerPipe = R"(\\.\pipe\logger)";

struct StartupSettings {
  std::string configPath = kDefaultConfigPath;  // relative to the working directory
  std::string logFileName = kDefaultLogFileName;
  std::string serverPipe = kDefaultServerPipe;  // agent to plugin: the commands
  std::string clientPipe = kDefaultClientPipe;  // plugin to agent: the events
  std::string loggerPipe = kDefaultLoggerPipe;  // kept only; nothing uses it
};

// The settings for a command line (argument 0 is the executable).
StartupSettings SettingsFromArgs(const std::vector<std::string>& args);

// The record of where the process was started from, filled once by SetupOsArgs.
struct ServiceInit {
  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  std::string executablePath;

  // Stores both defaults and both indices, then takes the configuration path and the log path from
  // the arguments at those indices when they exist and are not empty, and the executable path from
  // the directory part of argument 0 when it is not empty.
  void SetupOsArgs(const std::string& default_config_path, const std::string& default_log_path,
                   const std::vector<std::string>& args, int config_index, int log_index);

  const std::string& GetConfigPath() const { return configFilePath; }
  const std::string& GetLogFilePath() const { return logFilePath; }
  const std::string& GetExecutablePath() const { return executablePath; }
};

// The process's record (written once at start-up, before any task starts).
ServiceInit& ProcessServiceInit();

}  // namespace quillon::app
