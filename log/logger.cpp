/*
 * Writes formatted log lines to a rotating file, a standard stream or nowhere, and keeps loggers
 * by name. A Registry fills the gaps in a Config, creates each Log under its own mutex and hands
 * out references. A Log keeps its names and writer in a Snapshot that is replaced rather than
 * changed, so Emit takes a reference under the lock, then formats and writes without it. Message
 * formats are first translated for fmt's printf engine; levels and destinations are matched by
 * their JSON text.
 */
#include "log/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/process.h"
#include "log/rotating_file.h"

namespace quillon::logging {

// Not changed once it is in snapshot_: SetWriter, Reconfigure and OpenOutput alter a copy and swap
// it in. An Emit that took the older one keeps its writer object alive until the line is written.
struct Log::Snapshot {
  std::string service_name;
  std::string host_name;
  std::shared_ptr<Writer> writer;
};

namespace {

// These limits apply to a file destination when the configured value is below 1.
constexpr int kDefaultMaxSizeMegabytes = 20;
constexpr int kDefaultMaxBackups = 5;
constexpr int kDefaultMaxAgeDays = 30;
// 64 bits wide: a MaxSize of 4096 makes 4294967296 bytes, more than a 32-bit int holds.
constexpr std::int64_t kMegabyte = 1024 * 1024;

constexpr std::array kLevels{kOff, kFatal, kError, kWarn, kInfo, kDebug, kTrace};
constexpr std::array kDestinations{kFile, kStdout, kStderr, kDiscard};

// Trims blanks outside the quotes and raises a to z whatever the locale. The quotes stay, because
// the values compared with it hold them too: "info" becomes "INFO", quotes included. Blanks alone
// give an empty string.
std::string NormalisedJsonText(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return upper;
}

// Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the reading
// of the configuration would fail.
std::string RawJsonText(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON text without its quotes: "\"INFO\"" -> "INFO".
std::string_view Unquoted(std::string_view json_text) {
  if (json_text.size() >= 2 && json_text.front() == '"' && json_text.back() == '"') {
    return json_text.substr(1, json_text.size() - 2);
  }
  return json_text;
}

// What a printf argument holds, as far as choosing a conversion for it goes.
enum class ArgumentKind { kNone, kInteger, kBoolean, kCharacter, kFloating, kText, kPointer, kOther };

// bool and char are tested before the integral types, which include both. A missing argument
// arrives as monostate and gives kNone.
ArgumentKind KindOf(const fmt::basic_format_arg<fmt::printf_context>& argument) {
  return fmt::visit_format_arg(
      []<typename T>(const T&) {
        if constexpr (std::is_same_v<T, bool>)
          return ArgumentKind::kBoolean;
        else if constexpr (std::is_same_v<T, char>)
          return ArgumentKind::kCharacter;
        else if constexpr (std::is_integral_v<T>)
          return ArgumentKind::kInteger;
        else if constexpr (std::is_floating_point_v<T>)
          return ArgumentKind::kFloating;
        else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, fmt::string_view>)
          return ArgumentKind::kText;
        else if constexpr (std::is_same_v<T, const void*>)
          return ArgumentKind::kPointer;
        else if constexpr (std::is_same_v<T, fmt::monostate>)
          return ArgumentKind::kNone;
        else
          return ArgumentKind::kOther;
      },
      argument);
}

// Prepares a message format for the printf engine. %v, %+v, %#v, %w and %t (this code base's "the
// value as text" directives) and %s print every value in its plain form: a number as a number, a
// bool as true or false, a text as it is. Other directives pass unchanged.
std::string PrintfFormat(std::string_view format, const fmt::printf_args& args) {
  // next_argument follows the value that the next directive will take. "%s took %v ms" with a text
  // and the integer 12 becomes "%s took %d ms"; "%5v" with an integer becomes "%5d", so widths
  // survive.
  std::string out;
  out.reserve(format.size());
  int next_argument = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    const std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out += "%%";
      continue;
    }
    std::size_t end = i;
    while (end < format.size() &&
           std::string_view("-+ #0123456789.*").find(format[end]) != std::string_view::npos) {
      if (format[end] == '*') ++next_argument;  // a width or precision taken from the values
      ++end;
    }
    // t is not among these length letters because %t is a directive of its own here; skipped as a
    // length, it would be lost.
    while (end < format.size() && std::string_view("hlLjzq").find(format[end]) != std::string_view::npos) {
      ++end;
    }
    // The format ends inside a directive: the rest is copied as it stands and left to the printf
    // engine.
    if (end >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    const char conversion = format[end];
    const std::string_view conversion_spec = format.substr(i, end - i);
    const bool as_text = conversion == 'v' || conversion == 'w' || conversion == 't' || conversion == 's';
    if (!as_text) {
      out.append(format.substr(start, end - start + 1));
    } else {
      // Texts, bools and missing values keep s; the other kinds need a conversion that matches
      // their type.
      char chosen = 's';
      switch (KindOf(args.get(next_argument))) {
        case ArgumentKind::kInteger:
          chosen = 'd';
          break;
        case ArgumentKind::kCharacter:
          chosen = 'c';
          break;
        case ArgumentKind::kFloating:
          chosen = 'g';
          break;
        case ArgumentKind::kPointer:
          chosen = 'p';
          break;
        default:
          break;
      }
      out += '%';
      for (char c : conversion_spec) {
        // With the plus sign left in, %+v of 7 would print +7 instead of 7. %s keeps its flags as
        // written.
        if (conversion == 's' || (c != '+' && c != '#')) out += c;
      }
      out += chosen;
    }
    ++next_argument;
    i = end;
  }
  return out;
}

// A bad format must not throw into the code that logs: the line then carries the raw format and
// the engine's complaint, without the values.
std::string FormatMessage(std::string_view format, fmt::printf_args args) {
  try {
    return fmt::vsprintf(fmt::string_view(PrintfFormat(format, args)), args);
  } catch (const std::exception& failure) {
    return fmt::format("{} (format error: {})", format, failure.what());
  }
}

// No time zone is applied, so the time is UTC. floor picks a day that is not after the time, which
// keeps the remainder from going negative. 1500 microseconds past a second print as .001500.
void AppendTime(std::string& line, SystemTime now) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(now);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock_time(micros - day);
  fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock_time.hours().count(), clock_time.minutes().count(),
                 clock_time.seconds().count(), clock_time.subseconds().count());
}

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

// ---- JSON forms ----

LogLevel LogLevelFromJsonText(std::string_view json_text) {
  // Text that matches no level gives kInfo rather than an error, so a misspelt level does not stop
  // the configuration from loading.
  const std::string normalised = NormalisedJsonText(json_text);
  for (const LogLevel& level : kLevels) {
    if (normalised == level.value) return level;
  }
  return kInfo;
}

void to_json(nlohmann::json& json, const LogLevel& level) {
  // An empty name stands for a level that was not set; it is written as kInfo, the default
  // Log::LogLevel applies too.
  json = std::string(Unquoted(level.name.empty() ? kInfo.value : level.value));
}

void from_json(const nlohmann::json& json, LogLevel& level) {
  level = LogLevelFromJsonText(RawJsonText(json));
}

Destination DestinationFromJsonText(std::string_view json_text) {
  const std::string normalised = NormalisedJsonText(json_text);
  for (const Destination& destination : kDestinations) {
    if (normalised == destination.value) return destination;
  }
  return kFile;
}

void to_json(nlohmann::json& json, const Destination& destination) {
  const bool known =
      std::find(kDestinations.begin(), kDestinations.end(), destination) != kDestinations.end();
  json = std::string(Unquoted(known ? destination.value : kFile.value));
}

void from_json(const nlohmann::json& json, Destination& destination) {
  destination = DestinationFromJsonText(RawJsonText(json));
}

void to_json(nlohmann::json& json, const Config& config) {
  json = nlohmann::json{
      {"name", config.Name},          {"filename", config.FileName},     {"maxsize", config.MaxSize},
      {"maxage", config.MaxAge},      {"maxbackups", config.MaxBackups}, {"servicename", config.ServiceName},
      {"filler", config.Filler},      {"logLevel", config.LogLevel},     {"destination", config.Destination},
      {"CallDepth", config.CallDepth}};
}

void from_json(const nlohmann::json& json, Config& config) {
  // A missing or null key leaves the field as it was, so defaults already in `config` hold.
  auto read = [&json](const char* key, auto& field) {
    if (auto found = json.find(key); found != json.end() && !found->is_null()) found->get_to(field);
  };
  read("name", config.Name);
  read("filename", config.FileName);
  read("maxsize", config.MaxSize);
  read("maxage", config.MaxAge);
  read("maxbackups", config.MaxBackups);
  read("servicename", config.ServiceName);
  read("filler", config.Filler);
  // Unlike the other keys, a null is not skipped for these two: it goes through the conversion,
  // where unknown text ends as kInfo or kFile.
  if (auto found = json.find("logLevel"); found != json.end()) found->get_to(config.LogLevel);
  if (auto found = json.find("destination"); found != json.end()) found->get_to(config.Destination);
  read("CallDepth", config.CallDepth);
}

// ---- Log ----

Log::Log(const Registry& registry, Config config, std::string host_name) : registry_(registry) {
  // config_ is set before LogLevel reads it below. The writer stays empty until OpenOutput runs,
  // and Emit drops lines until then.
  config_ = std::move(config);
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->service_name = config_.ServiceName;
  snapshot->host_name = std::move(host_name);
  snapshot_ = std::move(snapshot);
  effective_order_.store(LogLevel().order);
}

Log::~Log() {
  std::lock_guard lock(mutex_);
  if (snapshot_ && snapshot_->writer) (void)snapshot_->writer->Close();
}

logging::LogLevel Log::LogLevel() const {
  std::lock_guard lock(mutex_);
  return config_.LogLevel.name.empty() ? kInfo : config_.LogLevel;
}

std::shared_ptr<Writer> Log::GetWriter() const {
  std::lock_guard lock(mutex_);
  return snapshot_->writer;
}

// The writer in use is closed before the new one takes over; the names carry over with the copied
// snapshot. A later Reconfigure replaces this writer by one made from the configuration.
void Log::SetWriter(std::shared_ptr<Writer> writer) {
  std::shared_ptr<const Snapshot> previous;  // released after the lock: a file writer may finish a clean-up
  std::lock_guard lock(mutex_);
  if (snapshot_->writer) (void)snapshot_->writer->Close();
  auto next = std::make_shared<Snapshot>(*snapshot_);
  next->writer = std::make_shared<NopCloser>(std::move(writer));
  previous = std::exchange(snapshot_, std::move(next));
}

Config Log::Settings() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::string Log::HostName() const {
  std::lock_guard lock(mutex_);
  return snapshot_->host_name;
}

// The block ends before OpenOutput and LogLevel because each of them locks mutex_ itself.
// effective_order_ is a copy of the level's order and must be stored again when the level changes.
// The host name is carried over, so a new Filler has no effect on it.
void Log::Reconfigure(Config config) {
  {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    auto next = std::make_shared<Snapshot>(*snapshot_);
    next->service_name = config_.ServiceName;
    snapshot_ = std::move(next);
  }
  OpenOutput();
  effective_order_.store(LogLevel().order);
}

// Corrected values are written back to config_, so Settings shows what is in force: a MaxSize of 0
// becomes 20, which gives the file 20971520 bytes. The old writer is closed first, since old and
// new may name the same file. CreateLocked and Update call this with the registry's mutex held, so
// nothing here may lock the registry.
void Log::OpenOutput() {
  std::shared_ptr<const Snapshot> previous;  // released after the lock: a file writer may finish a clean-up
  std::lock_guard lock(mutex_);
  if (snapshot_->writer) (void)snapshot_->writer->Close();
  const Environment& environment = registry_.Env();
  if (config_.Destination.order < kFile.order || config_.Destination.order > kDiscard.order) {
    config_.Destination = kFile;
  }
  std::shared_ptr<Writer> writer;
  if (config_.Destination == kStdout) {
    writer = std::make_shared<NopCloser>(environment.standard_output);
  } else if (config_.Destination == kStderr) {
    writer = std::make_shared<NopCloser>(environment.standard_error);
  } else if (config_.Destination == kFile) {
    if (config_.MaxSize < 1) config_.MaxSize = kDefaultMaxSizeMegabytes;
    if (config_.MaxBackups < 1) config_.MaxBackups = kDefaultMaxBackups;
    if (config_.MaxAge < 1) config_.MaxAge = kDefaultMaxAgeDays;
    writer = std::make_shared<RotatingFile>(RotatingFileOptions{
        .file_name = config_.FileName,
        .max_size_bytes = static_cast<std::int64_t>(config_.MaxSize) * kMegabyte,
        .max_backups = config_.MaxBackups,
        .max_age_days = config_.MaxAge,
        .compress = true,
        .clock = environment.clock,
    });
  } else {
    writer = std::make_shared<NopCloser>(std::make_shared<DiscardWriter>());
  }
  auto next = std::make_shared<Snapshot>(*snapshot_);
  next->writer = std::move(writer);
  previous = std::exchange(snapshot_, std::move(next));
}

void Log::EmitError(const logging::LogLevel& level, std::string_view transaction_id,
                    const std::source_location& where, const quillon::Error& error, std::string_view format,
                    fmt::printf_args args) {
  const std::string text = error.Text();
  const std::string_view view = text;
  Emit(level, transaction_id, where, &view, format, args);
}

void Log::Emit(const logging::LogLevel& level, std::string_view transaction_id,
               const std::source_location& where, const std::string_view* error_text, std::string_view format,
               fmt::printf_args args) {
  // Taken under the lock and used without it, so a slow write does not block other threads that
  // need this Log's mutex.
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = snapshot_;
  }
  if (!snapshot->writer) return;

  // The message first, so the line is allocated once at its full size: a delivery's line carries the
  // whole request body.
  const std::string message = FormatMessage(format, args);
  std::string line;
  // The fixed part has to cover what is not summed here: time, file name, line number, level and
  // separators. It is an estimate; a longer line just grows again.
  line.reserve(160 + snapshot->host_name.size() + snapshot->service_name.size() + transaction_id.size() +
               message.size() + (error_text ? error_text->size() : 0));
  AppendTime(line, registry_.Env().clock->Now());
  line += ' ';
  line += snapshot->host_name;
  line += ' ';
  line += snapshot->service_name;
  line += ' ';
  line += transaction_id;
  line += ' ';
  const std::string_view file = where.file_name() != nullptr ? where.file_name() : "";
  if (file.empty()) {
    line += "????:0:";
  } else {
    const auto slash = file.rfind('/');
    line += slash == std::string_view::npos ? file : file.substr(slash + 1);
    fmt::format_to(std::back_inserter(line), ":{}:", where.line());
  }
  line += ' ';
  line += level.name;
  line += ' ';
  if (error_text != nullptr) {
    // The error text goes in as it is: a "%" in it is not a directive.
    line += *error_text;
    line += ' ';
  }
  line += message;
  // The line already holds the time, so back() has a character to read. A message that ends in a
  // newline does not get a second one.
  if (line.back() != '\n') line += '\n';
  (void)snapshot->writer->Write(line);
}

// ---- Registry ----

Registry::Registry(Environment environment) : environment_(std::move(environment)) {
  // What the caller supplied stays; empty members get the process's own, so the methods below can
  // use them without a test.
  if (!environment_.clock) environment_.clock = &SystemClock::Instance();
  if (!environment_.process_name) environment_.process_name = [] { return ProcessName(); };
  if (!environment_.invocation_path) environment_.invocation_path = [] { return InvocationPath(); };
  if (!environment_.hostname)
    environment_.hostname = [](std::string_view fallback) { return Hostname(fallback); };
  if (!environment_.standard_output) environment_.standard_output = StandardOutput();
  if (!environment_.standard_error) environment_.standard_error = StandardError();
  if (!environment_.unknown_logger) {
    // By default an unknown name ends the process. A handler that returns instead makes GetViaName
    // answer with the discard logger.
    environment_.unknown_logger = [](const std::string& message) {
      (void)StandardError()->Write(message + "\n");
      std::abort();
    };
  }
  // Made in the constructor because GetViaName dereferences the lookup of this logger without a
  // test.
  Config discard;
  discard.Name = std::string(kDiscardLoggerName);
  discard.Destination = kDiscard;
  std::lock_guard lock(mutex_);
  (void)CreateLocked(std::move(discard));
}

Registry::~Registry() = default;

Registry& Registry::Process() {
  // Never destroyed, so its loggers can still be used while other static objects are torn down at
  // exit.
  static Registry* const registry = new Registry();
  return *registry;
}

// Name is settled first, as the file name depends on it: in a process called agent, the logger
// agent gets agent.log and "audit trail" gets agent-audittrail.log. An empty directory leaves the
// bare file name. A FileName that is already set is not touched.
void Registry::Derive(Config& config) const {
  const std::string process_name = environment_.process_name();
  if (config.Name.empty()) config.Name = process_name;
  if (config.ServiceName.empty()) config.ServiceName = process_name;
  if (config.FileName.empty()) {
    const std::string base = config.Name == process_name
                                 ? process_name + ".log"
                                 : process_name + "-" + WithoutBlanks(config.Name) + ".log";
    const std::string directory = environment_.invocation_path();
    config.FileName =
        directory.empty() ? base : (std::filesystem::path(directory) / base).lexically_normal().string();
  }
}

Log* Registry::Find(const std::string& name) {
  const auto found = loggers_.find(name);
  return found == loggers_.end() ? nullptr : found->second.get();
}

LogResult Registry::CreateLocked(Config config) {
  // Derived before the lookup, so that an empty name finds the process's own logger. A name
  // already in use returns that logger unchanged, with an error beside it.
  Derive(config);
  if (Log* existing = Find(config.Name)) {
    return LogResult{*existing, quillon::Error("LoggerAlreadyInitialized for name :: " + config.Name +
                                               " and File :: " + config.FileName)};
  }
  if (config.Filler.empty()) config.Filler = "-";
  std::string host_name = environment_.hostname(config.Filler);
  const std::string name = config.Name;
  auto log = std::unique_ptr<Log>(new Log(*this, std::move(config), std::move(host_name)));
  // The output is opened before the logger enters the table, so a lookup does not find one without
  // a writer. `created` survives the move below, which moves the pointer and not the Log.
  log->OpenOutput();
  Log& created = *log;
  loggers_.emplace(name, std::move(log));
  return LogResult{created, std::nullopt};
}

LogResult Registry::Create(Config config) {
  std::lock_guard lock(mutex_);
  return CreateLocked(std::move(config));
}

// Changes an existing logger in place, so references handed out earlier see the new settings; a
// missing one is created.
LogResult Registry::Update(Config config) {
  std::lock_guard lock(mutex_);
  Derive(config);
  if (Log* existing = Find(config.Name)) {
    existing->Reconfigure(std::move(config));
    return LogResult{*existing, std::nullopt};
  }
  return CreateLocked(std::move(config));
}

Log& Registry::GetViaName(std::string_view name) {
  // The handler runs after the block has released the mutex, so it may itself ask the registry for
  // a logger.
  std::string message;
  {
    std::lock_guard lock(mutex_);
    const std::string process_name = environment_.process_name();
    const std::string wanted = name.empty() ? process_name : std::string(name);
    if (Log* existing = Find(wanted)) return *existing;
    // The process's own logger is made on first demand, with Derive filling the empty Config.
    if (wanted == process_name) return CreateLocked(Config{}).log;
    message = "logger with Name: " + wanted + " does not exist";
  }
  environment_.unknown_logger(message);
  std::lock_guard lock(mutex_);
  return *Find(std::string(kDiscardLoggerName));
}

Log& Registry::Get() {
  return GetViaName("");
}

LogResult Create(Config config) {
  return Registry::Process().Create(std::move(config));
}
LogResult Update(Config config) {
  return Registry::Process().Update(std::move(config));
}
Log& GetViaName(std::string_view name) {
  return Registry::Process().GetViaName(name);
}
Log& Get() {
  return Registry::Process().Get();
}

// Steps back from `limit` over UTF-8 continuation bytes, so that no character is split: "abcé" has
// 5 bytes, and a limit of 4 gives "abc... (5 bytes)". The note comes on top of the limit, so the
// result can be longer than `limit`.
std::string ClippedForLog(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace quillon::logging
