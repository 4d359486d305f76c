/*
 * Takes the process from its command line to its exit status. A first logger is set up from the
 * arguments alone, so that a bad command line can already be logged; then the program prints its
 * version, ends after a help request, or runs the main action. The main action loads the
 * configuration, re-creates the logger from it and hands over to `RunSequence`. A signal or the
 * return of the main action cancels the shared context, and the tasks are waited for before it is
 * left. Setup failures leave through `Exit`, whose hook may or may not return.
 */
#include "app/process.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>

#include "app/run_sequence.h"
#include "app/signal_watcher.h"
#include "app/startup.h"
#include "app/version.h"
#include "config/status_file.h"
#include "eventlog/factory.h"
#include "log/process.h"
#include "support/ids.h"
#include "support/time_format.h"

namespace quillon::app {
namespace {

// Uses the overload with an error code, so a working directory that can't be read comes back as a
// failed result instead of an exception.
Result<std::string> ProcessWorkingDirectory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) return Fail(Error("getwd: " + error.message()));
  return path.string();
}

// A plain cast would wrap: with a 32-bit int, 3,000,000,000 would turn into -1,294,967,296, while
// here it becomes 2,147,483,647.
int ClampToInt(std::int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Which way the command line goes.
enum class Command { kMain, kVersion, kDone };

// Keeps references into the given `ProcessIO`, which must outlive it and must have `out` set; a
// missing `loggers` falls back to the process-wide registry.
class Program {
 public:
  explicit Program(ProcessIO& io)
      : io_(io),
        loggers_(io.loggers != nullptr ? *io.loggers : logging::Registry::Process()),
        out_(*io.out) {}

  int Run() {
    if (auto status = createLogger()) return *status;
    auto command = ParseCommandLine();
    if (!command) {
      // The framework has printed its usage message; the process still ends normally.
      loggers_.Get().Error(NewTimeUUID(), command.error(), "Unable to process Request");
      return kExitOk;
    }
    switch (*command) {
      case Command::kVersion:
        out_ << VersionJSON(MakeVersion(GetMetadata()));
        out_.flush();
        return kExitOk;
      case Command::kDone:
        return kExitOk;
      case Command::kMain:
        break;
    }
    return MainAction();
  }

 private:
  // Flushes first, because the hook may end the process without running destructors. Without a
  // hook, or when it returns, the status travels back through the callers, so each of them has to
  // return right after this call.
  int Exit(int status) {
    out_.flush();
    if (io_.exit) io_.exit(status);
    return status;
  }

  // Creates the process logger writing to the run's log file. Returns an exit status on failure.
  std::optional<int> createLogger() {
    const std::string argument0 = io_.args.empty() ? std::string() : io_.args[0];
    auto working_directory = io_.working_directory ? io_.working_directory() : ProcessWorkingDirectory();
    if (!working_directory) {
      loggers_.Get().Fatal("quillon", "",
                           "EventlogFilePathError: Retrieval of absolute file path failed for %s; Error: %v",
                           argument0, working_directory.error().Text());
      return Exit(kExitSetupFailed);
    }
    log_file_path_ = LogFilePathFor(io_.args, AbsoluteExecutableDirectory(argument0, *working_directory));

    // These values are fixed because the configuration isn't loaded yet; `updateLogger` later
    // replaces size, backups and level but keeps the file.
    logging::Config settings;
    settings.FileName = log_file_path_;
    settings.MaxSize = 50;
    settings.MaxBackups = 1;
    settings.ServiceName = kServiceName;
    settings.LogLevel = logging::kInfo;
    settings.Destination = logging::kFile;
    auto created = loggers_.Create(settings);
    if (created.error) {
      out_ << "error while initializing a logger: " << created.error->Text() << "\n";
      return Exit(kExitSetupFailed);
    }
    return std::nullopt;
  }

  // Re-creates the process logger from the configuration (the log file stays where it is).
  std::optional<int> updateLogger(const config::QuillonConfig& config) {
    auto updated = loggers_.Update(LoggerSettingsFromConfig(config, log_file_path_));
    if (updated.error) {
      out_ << "error while initializing a logger: " << updated.error->Text() << "\n";
      return Exit(kExitSetupFailed);
    }
    return std::nullopt;
  }

  Result<Command> ParseCommandLine() {
    const Metadata& metadata = GetMetadata();
    CLI::App app(metadata.StringFileInfo.Description, metadata.StringFileInfo.Filename);
    app.set_version_flag("--version", metadata.StringFileInfo.ProductVersion);
    app.footer(metadata.StringFileInfo.Copyright + "\nCompiled on " + FormatRFC1123Z(metadata.CompiledOn));
    // The main action reads the full argument list itself; the framework only lets them through.
    std::vector<std::string> arguments;
    // Without this catch-all option the parser would reject the paths and pipe names as unexpected
    // arguments.
    app.add_option("arguments", arguments,
                   "configuration path, log file path, server pipe name, client pipe name, logger pipe name");
    CLI::App* version = app.add_subcommand("Version", "Binary Version Information");
    version->group(metadata.StringFileInfo.ProductName);

    // CLI11 expects a vector of arguments last first and without the program name: {"quillon",
    // "a", "b"} becomes {"b", "a"}. With no arguments, or the program name alone, the loop doesn't
    // run.
    std::vector<std::string> reversed;
    for (std::size_t i = io_.args.size(); i > 1; --i) reversed.push_back(io_.args[i - 1]);
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& error) {
      // CLI11 also throws for `--help` and `--version`, with the success code. `exit` prints the
      // matching text, and only real parse errors are passed on as failures.
      const int code = app.exit(error, out_, out_);
      if (code == static_cast<int>(CLI::ExitCodes::Success)) return Command::kDone;
      return Fail(error.what());
    }
    return version->parsed() ? Command::kVersion : Command::kMain;
  }

  int MainAction() {
    std::srand(static_cast<unsigned>(SystemClock::Instance().Now().time_since_epoch().count()));

    WaitGroup wait_group;
    const ContextPtr root = Context::Background()->WithCancel();
    const std::function<void()> cancel = [root] { root->Cancel(); };
    // However the action returns: stop every task and wait for them.
    struct StopAndWait {
      // Declared before the watcher, so it is destroyed after it: the signal thread is joined
      // first, then the tasks are cancelled and awaited. Cancelling has to come before `Wait`, or
      // tasks that run until cancellation would block it for ever. An exit hook that ends the
      // process skips both.
      const std::function<void()>& cancel;
      WaitGroup& wait_group;
      ~StopAndWait() {
        cancel();
        wait_group.Wait();
      }
    } stop_and_wait{cancel, wait_group};

    const std::string transaction_id = NewTimeUUID();
    const ContextPtr context = root->WithTransactionId(transaction_id);
    logging::Log* log = &loggers_.Get();

    auto watcher = SignalWatcher::Start([&log, transaction_id, cancel](const char* signal_name) {
      log->Info(transaction_id, "received %s signal, stopping", signal_name);
      cancel();
    });
    if (!watcher) {
      out_ << "error while watching for signals: " << watcher.error().Text() << "\n";
      return Exit(kExitSetupFailed);
    }

    const StartupSettings settings = SettingsFromArgs(io_.args);
    ProcessServiceInit().SetupOsArgs(settings.configPath, settings.logFileName, io_.args, 1, 2);

    config::CurrentConfig current(settings.configPath, io_.environment, log);
    auto loaded = current.LoadConfig();
    if (!loaded) {
      out_ << "error while reading config: " << loaded.error().Text() << "\n";
      return Exit(kExitSetupFailed);
    }
    if (auto status = updateLogger(**loaded)) return *status;
    // Fetched again so that the messages below and the `RunState` use the logger built from the
    // configuration.
    log = &loggers_.Get();

    const Metadata& metadata = GetMetadata();
    log->Info(transaction_id, "%s %s started: configuration %s, %d rules, log file %s",
              metadata.StringFileInfo.ProductName, metadata.StringFileInfo.ProductVersion,
              settings.configPath, (*loaded)->RuleList().size(), log_file_path_);
    log->Info(transaction_id, "commands on %s, events to %s", settings.serverPipe, settings.clientPipe);

    config::SetStatusConfigPath(settings.configPath);
    config::TidyFilesAtStart(settings.configPath, *log, transaction_id, SystemClock::Instance().Now());
    // Registers the available APIs only into an empty registry, so a set put there beforehand is
    // kept.
    if (eventlog::Apis().Empty()) eventlog::RegisterAvailableApis(eventlog::Apis());

    RunState state{context, cancel, &wait_group, *loaded, &current, log};
    // Called before `RunSequence`, so the caller gets the state, including the means to cancel it,
    // while the run is still ahead.
    if (io_.on_running) io_.on_running(state);
    // A copy, so the defaults filled in below don't change the caller's `ProcessIO`. Links the
    // caller has set are kept.
    RunLinks links = io_.links;
    if (!links.exit) links.exit = [this](int status) { Exit(status); };
    if (links.err == nullptr) links.err = io_.err;
    RunSequence(state, settings, links);

    log->Info(transaction_id, "stopping");
    watcher->reset();  // signals arriving from now on are swallowed
    return kExitOk;
  }

  ProcessIO& io_;
  logging::Registry& loggers_;
  std::ostream& out_;
  std::string log_file_path_;
};

}  // namespace

// Works on the path text alone, without looking at the file system or resolving symbolic links. An
// empty directory part stands for the working directory: "/work" gives "/work/.", then "/work/",
// then "/work". A relative "../bin" under "/work/dir" gives "/work/bin", and an absolute directory
// ignores the working directory.
std::string AbsoluteExecutableDirectory(const std::string& argument0, const std::string& working_directory) {
  std::filesystem::path directory = logging::DirectoryPart(argument0);
  if (directory.empty()) directory = ".";
  if (directory.is_relative()) directory = std::filesystem::path(working_directory) / directory;
  directory = directory.lexically_normal();
  // "/work/dir/." normalises to "/work/dir/"; the directory is named without the separator.
  if (!directory.has_filename() && directory != directory.root_path()) directory = directory.parent_path();
  return directory.string();
}

// The second argument after the program name wins and is used as given; a relative one isn't
// placed under the executable's directory.
std::string LogFilePathFor(const std::vector<std::string>& args, const std::string& executable_directory) {
  if (args.size() > 2) return args[2];
  return (std::filesystem::path(executable_directory) / kDefaultLogFileName).string();
}

// Size and backup count are limited to the range of int, and a configuration without a log level
// logs at the Info level.
logging::Config LoggerSettingsFromConfig(const config::QuillonConfig& config,
                                         const std::string& log_file_path) {
  logging::Config settings;
  settings.FileName = log_file_path;
  settings.MaxSize = ClampToInt(config.maxLogFileSizeInMB);
  settings.MaxBackups = ClampToInt(config.oldLogFileToKeep);
  settings.ServiceName = kServiceName;
  settings.LogLevel = config.logLevel.value_or(logging::kInfo);
  settings.Destination = logging::kFile;
  return settings;
}

int RunProcess(ProcessIO& io) {
  return Program(io).Run();
}

}  // namespace quillon::app
