/*
 * Turns the argument list into the run's settings, taking the five positions together or not at
 * all, and fills the process-wide start record, where each path is replaced on its own.
 */
#include "app/startup.h"

#include "log/process.h"

namespace quillon::app {

StartupSettings SettingsFromArgs(const std::vector<std::string>& args) {
  StartupSettings settings;
  if (args.size() > 5) {
    settings.configPath = args[1];
    settings.logFileName = args[2];
    settings.serverPipe = args[3];
    settings.clientPipe = args[4];
    settings.loggerPipe = args[5];
  }
  return settings;
}

void ServiceInit::SetupOsArgs(const std::string& default_config_path, const std::string& default_log_path,
                              const std::vector<std::string>& args, int config_index, int log_index) {
  configFilePath = default_config_path;
  configIndex = config_index;
  logFilePath = default_log_path;
  logIndex = log_index;
  auto argument = [&](int index) -> const std::string* {
    // The negative test comes first because the cast would turn -1 into a huge index. With three
    // arguments, index 3 gives null and the default stays.
    if (index < 0 || static_cast<std::size_t>(index) >= args.size() || args[index].empty()) return nullptr;
    return &args[index];
  };
  if (const std::string* path = argument(config_index)) configFilePath = *path;
  if (const std::string* path = argument(log_index)) logFilePath = *path;
  // Unlike the two paths above, this one is not reset first: an empty argument 0 keeps the earlier
  // value.
  if (!args.empty() && !args[0].empty()) executablePath = logging::DirectoryPart(args[0]);
}

ServiceInit& ProcessServiceInit() {
  static ServiceInit record;
  return record;
}

}  // namespace quillon::app
