// The process's logger: a registry of named loggers, each writing lines with a fixed header.
//
// A line reads
//   2026/01/28 10:31:55.123456 <host> <service> <transaction id> <file>:<line>: <LEVEL > <message>
// with the UTC time in microseconds, the source file's base name and line of the logging call, and a
// six-character level tag. Lines below the logger's level cost one integer comparison: the message is
// formatted only when the line is written.
//
// Formats are printf-style (fmt::sprintf): %s, %d, %x, %X, %f, %c, %% and the printf flags, widths
// and precisions. So that messages can be written the same way everywhere, %v, %+v, %w and %t are
// accepted too and print like %s (a value's plain text; a bool prints as true or false). Pass an
// error as its text (error.Text()) or use the Error/Fatal operations that take a quillon::Error.
// A format that does not fit its values still writes a line: the format text and the reason.
//
// Error and Fatal write the error text literally, then one blank and the formatted message: a "%"
// in an error text is never a directive. Fatal writes a line and nothing else; it does not end the
// process.
//
// The call site is the place of the logging call (std::source_location). A helper that logs on
// behalf of its caller takes a std::source_location defaulted at its own call and hands it to the
// *WithLevel operations, which write that place instead.
//
// Usage:
//   auto [log, error] = logging::Create(config);  // at start-up
//   logging::Get().Info(transaction_id, "read %d events from %s", count, channel);
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "log/writer.h"
#include "support/clock.h"
#include "support/error.h"

namespace quillon::logging {

// A level of detail. `order` grows with verbosity; `name` is the six-character tag of the line;
// `value` is the JSON text, quotes included. A level with an empty tag counts as INFO.
struct LogLevel {
  int order = 0;
  std::string_view name;
  std::string_view value;

  friend bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order == b.order && a.name == b.name && a.value == b.value;
  }
};

inline constexpr LogLevel kOff{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel kFatal{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel kError{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel kWarn{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel kInfo{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel kDebug{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel kTrace{60, "TRACE ", "\"TRACE\""};

// Written as "OFF" ... "TRACE" (an empty level as "INFO"). Read case-insensitively after trimming;
// anything else, a number or null included, reads as INFO. Reading never throws.
void to_json(nlohmann::json& json, const LogLevel& level);
void from_json(const nlohmann::json& json, LogLevel& level);
// The level named by a JSON text such as "\"debug\"" (the rule of from_json).
LogLevel LogLevelFromJsonText(std::string_view json_text);

// Where a logger writes. A destination whose order is not 1 to 4 means FILE.
struct Destination {
  int order = 0;
  std::string_view value;

  friend bool operator==(const Destination& a, const Destination& b) {
    return a.order == b.order && a.value == b.value;
  }
};

inline constexpr Destination kFile{1, "\"FILE\""};
inline constexpr Destination kStdout{2, "\"STDOUT\""};
inline constexpr Destination kStderr{3, "\"STDERR\""};
inline constexpr Destination kDiscard{4, "\"DISCARD\""};

// Written as "FILE" ... "DISCARD" (an unset destination as "FILE"). Read case-insensitively after
// trimming; anything else reads as FILE. Reading never throws.
void to_json(nlohmann::json& json, const Destination& destination);
void from_json(const nlohmann::json& json, Destination& destination);
Destination DestinationFromJsonText(std::string_view json_text);

// The settings of one logger. Empty and zero values take defaults when the logger is set up:
// Name and ServiceName the process name; FileName "<process>.log" (or "<process>-<name>.log" for
// another name, blanks removed) in the directory the process was started from; MaxSize 20 (MB),
// MaxBackups 5, MaxAge 30 (days); Filler "-" (the host name when it cannot be determined).
// CallDepth is kept for the configuration's sake; the call site comes from the logging call.
struct Config {
  std::string Name;
  std::string FileName;
  int MaxSize = 0;
  int MaxAge = 0;
  int MaxBackups = 0;
  std::string ServiceName;
  std::string Filler;
  logging::LogLevel LogLevel;
  logging::Destination Destination;
  int CallDepth = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

// JSON keys: "name", "filename", "maxsize", "maxage", "maxbackups", "servicename", "filler",
// "logLevel", "destination", "CallDepth". Missing keys keep their defaults.
void to_json(nlohmann::json& json, const Config& config);
void from_json(const nlohmann::json& json, Config& config);

// A printf-style format and the place of the logging call that wrote it. Built implicitly from a
// string at the call, so the call site needs no writing.
class Format {
 public:
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view> Format(
      const Text& text, std::source_location where = std::source_location::current())  // NOLINT
      : text_(text), where_(where) {}

  std::string_view Text() const { return text_; }
  const std::source_location& Where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

class Registry;

// One named logger. Loggers live as long as the registry that made them; every operation is safe
// from any thread, and none reports a failure (a line that cannot be written is lost).
class Log {
 public:
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  template <typename... Args>
  void Trace(std::string_view transaction_id, Format format, const Args&... args) {
    if (Passes(kTrace)) Emit(kTrace, transaction_id, format.Where(), nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Debug(std::string_view transaction_id, Format format, const Args&... args) {
    if (Passes(kDebug)) Emit(kDebug, transaction_id, format.Where(), nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Info(std::string_view transaction_id, Format format, const Args&... args) {
    if (Passes(kInfo)) Emit(kInfo, transaction_id, format.Where(), nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Warn(std::string_view transaction_id, Format format, const Args&... args) {
    if (Passes(kWarn)) Emit(kWarn, transaction_id, format.Where(), nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Error(std::string_view transaction_id, std::string_view error_text, Format format,
             const Args&... args) {
    if (Passes(kError))
      Emit(kError, transaction_id, format.Where(), &error_text, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Error(std::string_view transaction_id, const quillon::Error& error, Format format,
             const Args&... args) {
    if (Passes(kError))
      EmitError(kError, transaction_id, format.Where(), error, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Fatal(std::string_view transaction_id, std::string_view error_text, Format format,
             const Args&... args) {
    if (Passes(kFatal))
      Emit(kFatal, transaction_id, format.Where(), &error_text, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void Fatal(std::string_view transaction_id, const quillon::Error& error, Format format,
             const Args&... args) {
    if (Passes(kFatal))
      EmitError(kFatal, transaction_id, format.Where(), error, format.Text(), Pack(args...));
  }

  // The same operations writing `call_site` as the place of the call: for helpers that log on
  // behalf of their own caller.
  template <typename... Args>
  void TraceWithLevel(std::string_view transaction_id, const std::source_location& call_site, Format format,
                      const Args&... args) {
    if (Passes(kTrace)) Emit(kTrace, transaction_id, call_site, nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void DebugWithLevel(std::string_view transaction_id, const std::source_location& call_site, Format format,
                      const Args&... args) {
    if (Passes(kDebug)) Emit(kDebug, transaction_id, call_site, nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void InfoWithLevel(std::string_view transaction_id, const std::source_location& call_site, Format format,
                     const Args&... args) {
    if (Passes(kInfo)) Emit(kInfo, transaction_id, call_site, nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void WarnWithLevel(std::string_view transaction_id, const std::source_location& call_site, Format format,
                     const Args&... args) {
    if (Passes(kWarn)) Emit(kWarn, transaction_id, call_site, nullptr, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void ErrorWithLevel(std::string_view transaction_id, const std::source_location& call_site,
                      std::string_view error_text, Format format, const Args&... args) {
    if (Passes(kError)) Emit(kError, transaction_id, call_site, &error_text, format.Text(), Pack(args...));
  }
  template <typename... Args>
  void FatalWithLevel(std::string_view transaction_id, const std::source_location& call_site,
                      std::string_view error_text, Format format, const Args&... args) {
    if (Passes(kFatal)) Emit(kFatal, transaction_id, call_site, &error_text, format.Text(), Pack(args...));
  }

  // The configured level; INFO when its tag is empty.
  logging::LogLevel LogLevel() const;
  // The current output.
  std::shared_ptr<Writer> GetWriter() const;
  // Replaces the output (closing the current one); `writer` itself is never closed by the logger.
  void SetWriter(std::shared_ptr<Writer> writer);
  // The settings in use, with the defaults filled in so far.
  Config Settings() const;
  // The host name written in the lines.
  std::string HostName() const;

 private:
  friend class Registry;
  struct Snapshot;

  Log(const Registry& registry, Config config, std::string host_name);

  bool Passes(const logging::LogLevel& level) const {
    return effective_order_.load(std::memory_order_relaxed) >= level.order;
  }
  template <typename... Args>
  static auto Pack(const Args&... args) {
    return fmt::make_printf_args(args...);
  }
  void Emit(const logging::LogLevel& level, std::string_view transaction_id,
            const std::source_location& where, const std::string_view* error_text, std::string_view format,
            fmt::printf_args args);
  void EmitError(const logging::LogLevel& level, std::string_view transaction_id,
                 const std::source_location& where, const quillon::Error& error, std::string_view format,
                 fmt::printf_args args);
  // Installs new settings and re-opens the output (Update).
  void Reconfigure(Config config);
  void OpenOutput();

  const Registry& registry_;
  std::atomic<int> effective_order_{kInfo.order};
  mutable std::mutex mutex_;  // guards the settings and the writer
  std::shared_ptr<const Snapshot> snapshot_;
  Config config_;
};

// What a registry takes from the process; every member left empty gets the real one.
struct Environment {
  // Time of the lines and of log-file rotation.
  Clock* clock = nullptr;
  // The process name and the directory the process was started from (see log/process.h).
  std::function<std::string()> process_name;
  std::function<std::string()> invocation_path;
  // The host name, or `fallback` when it cannot be determined.
  std::function<std::string(std::string_view fallback)> hostname;
  std::shared_ptr<Writer> standard_output;
  std::shared_ptr<Writer> standard_error;
  // Called when code asks for a logger that was never created (a programming error). The default
  // writes `message` to standard error and aborts; when a replacement returns, the caller gets the
  // "Discard-Logger".
  std::function<void(const std::string& message)> unknown_logger;
};

// The outcome of Create and Update: always a logger, and an error when the name was taken.
struct LogResult {
  Log& log;
  std::optional<quillon::Error> error;
};

inline constexpr std::string_view kDiscardLoggerName = "Discard-Logger";

// The most bytes of a text that can be any size (an event, a request body) that a line shows.
inline constexpr std::size_t kLoggedTextLimit = 2048;
// `text` as a line shows it: whole when it fits in `limit` bytes, else its beginning (not cutting a
// UTF-8 character) followed by "... (<size> bytes)". A backlog of events of tens of KB would otherwise
// write each into the log whole, and the log's rotation would spend most of the process's time
// compressing them.
std::string ClippedForLog(std::string_view text, std::size_t limit = kLoggedTextLimit);

// A table of loggers by name. It starts with "Discard-Logger" (destination DISCARD). Loggers are
// never removed.
class Registry {
 public:
  explicit Registry(Environment environment = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a logger under the settings' name (the process name when empty). When the name is
  // taken: that logger and "LoggerAlreadyInitialized for name :: <name> and File :: <file>".
  LogResult Create(Config config);
  // Gives the logger registered under the settings' name the new settings and re-opens its output
  // (its host name stays); creates it when there is none.
  LogResult Update(Config config);
  // The logger of that name (the process name when empty). The process logger is created with
  // default settings on first request; any other unknown name is a programming error.
  Log& GetViaName(std::string_view name);
  // The process logger.
  Log& Get();

  const Environment& Env() const { return environment_; }

  // The registry of the process (never destroyed, so logging works until the very end).
  static Registry& Process();

 private:
  friend class Log;
  Log* Find(const std::string& name);
  LogResult CreateLocked(Config config);
  // Fills in the derived name, service name and file name.
  void Derive(Config& config) const;

  Environment environment_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Log>, std::less<>> loggers_;
};

// The operations on the process registry.
LogResult Create(Config config);
LogResult Update(Config config);
Log& GetViaName(std::string_view name);
Log& Get();

}  // namespace quillon::logging
