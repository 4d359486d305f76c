/*
 * Checks the logger end to end: the exact text of a line, the filtering by level, the JSON form of
 * levels, destinations and settings, the registry's handling of names, and the writers behind a
 * logger. LoggerTest builds a Registry whose clock, host name, process name and standard streams
 * come from the fixture, so a test sets a member, creates or updates a logger, logs, and reads
 * back what the captured writers received. Tests of file output log into a temporary directory and
 * read the file instead. The JSON and clipping tests need no fixture.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <source_location>

#include "log/rotating_file.h"
#include "log/tests/temp_dir.h"
#include "log/tests/test_writers.h"

namespace quillon::logging {
namespace {

using namespace std::chrono;
using testing::CapturingWriter;
using ::testing::HasSubstr;
using testing::TempDir;

// 2026-01-28 10:31:55.123456789 UTC: the header keeps microseconds and drops the rest.
const SystemTime kLineTime =
    SystemTime(sys_days(2026y / January / 28).time_since_epoch() + 10h + 31min + 55s + 123456789ns);
constexpr std::string_view kHeaderTime = "2026/01/28 10:31:55.123456";

class LoggerTest : public ::testing::Test {
 protected:
  Environment MakeEnvironment() {
    Environment environment;
    environment.clock = &clock_;
    environment.process_name = [] { return std::string("quillon"); };
    // The callbacks capture the fixture and read its members when called, so a test can change the
    // path or the host name after the registry exists; the registry must not outlive the fixture.
    environment.invocation_path = [this] { return invocation_path_; };
    environment.hostname = [this](std::string_view fallback) {
      ++hostname_calls_;
      // An empty host_name_ plays a failed lookup: the caller gets its own fallback back.
      return host_name_.empty() ? std::string(fallback) : host_name_;
    };
    environment.standard_output = stdout_;
    environment.standard_error = stderr_;
    environment.unknown_logger = [this](const std::string& message) { unknown_loggers_.push_back(message); };
    return environment;
  }

  // A logger writing to the captured standard output.
  Log& Captured(const LogLevel& level, std::string name = "capture") {
    Config config;
    config.Name = std::move(name);
    config.ServiceName = "QUILLON";
    config.Destination = kStdout;
    config.LogLevel = level;
    // The error is dropped here, so a name used twice in one test would silently give back the
    // first logger with its old level; loops therefore pass a new name each time.
    return registry_.Create(config).log;
  }

  FakeClock clock_{kLineTime};
  std::string host_name_ = "host-1";
  std::string invocation_path_ = "/opt/quillon";
  int hostname_calls_ = 0;
  std::vector<std::string> unknown_loggers_;
  std::shared_ptr<CapturingWriter> stdout_ = std::make_shared<CapturingWriter>();
  std::shared_ptr<CapturingWriter> stderr_ = std::make_shared<CapturingWriter>();
  // Has to stay below the other members: its initializer calls MakeEnvironment, which copies
  // stdout_ and stderr_, and these must be constructed by then.
  Registry registry_{MakeEnvironment()};
};

// Logs on behalf of its caller: the line names the caller's place.
int LogFromHelper(Log& log, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  // A default argument is evaluated at the call, so `where` holds the line of whoever called this
  // helper, not of this statement.
  log.InfoWithLevel("helper", where, "helped with %s", what);
  return static_cast<int>(where.line());
}

struct GoldenCase {
  std::string name;
  // Makes one logging call and returns the line it starts on: the line the logged line must name.
  std::function<int(Log&)> call;
  // The expected line with "{line}" in place of that number.
  std::string expected;
};

TEST_F(LoggerTest, LineLayoutIsExact) {
  // The head ends with a blank, and the transaction id is followed by one of its own. An empty id
  // therefore shows as two blanks in a row, as in "QUILLON  logger_test.cpp".
  const std::string head = std::string(kHeaderTime) + " host-1 QUILLON ";
  const std::vector<GoldenCase> cases = {
      {"info with empty transaction id",
       [](Log& log) {
         // __LINE__ + 1 is the number of the next line, so the logging call has to stay directly
         // below; a line put between the two makes the case fail.
         const int line = __LINE__ + 1;
         log.Info("", "read %d events from %s", 3, "System");
         return line;
       },
       head + " logger_test.cpp:{line}: INFO   read 3 events from System\n"},
      {"warn with transaction id",
       [](Log& log) {
         const int line = __LINE__ + 1;
         log.Warn("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "disk low");
         return line;
       },
       head + "6ba7b810-9dad-11d1-80b4-00c04fd430c8 logger_test.cpp:{line}: WARN   disk low\n"},
      {"error text, one blank, formatted message",
       [](Log& log) {
         const int line = __LINE__ + 1;
         log.Error("tx", "open failed: access denied", "rule %s skipped", "Security");
         return line;
       },
       head + "tx logger_test.cpp:{line}: ERROR  open failed: access denied rule Security skipped\n"},
      {"percent signs in the error text stay literal",
       [](Log& log) {
         // The message format alone is expanded: the 5 goes to "next %d", while the %s and %d in
         // the error text consume no value.
         const int line = __LINE__ + 1;
         log.Error("tx", "100% done %s %d %", "next %d", 5);
         return line;
       },
       head + "tx logger_test.cpp:{line}: ERROR  100% done %s %d % next 5\n"},
      {"fatal with an error value writes its whole chain",
       [](Log& log) {
         const int line = __LINE__ + 1;
         log.Fatal("quillon", Error::Wrap("read config", Error("no such file")), "giving up after %d tries",
                   2);
         return line;
       },
       head + "quillon logger_test.cpp:{line}: FATAL  read config: no such file giving up after 2 tries\n"},
      {"fatal with an empty error text",
       [](Log& log) {
         // The blank between error text and message stays even when the error text is empty, hence
         // three blanks after FATAL: one pads the tag to six characters, one follows the tag and
         // one follows the empty text.
         const int line = __LINE__ + 1;
         log.Fatal("quillon", "",
                   "EventlogFilePathError: Retrieval of absolute file path failed for %s; Error: %v", "./q",
                   "bad path");
         return line;
       },
       head +
           "quillon logger_test.cpp:{line}: FATAL   EventlogFilePathError: Retrieval of absolute file path "
           "failed for ./q; Error: bad path\n"},
      {"a message ending with a line feed gets no second one",
       [](Log& log) {
         const int line = __LINE__ + 1;
         log.Info("", "done\n");
         return line;
       },
       head + " logger_test.cpp:{line}: INFO   done\n"},
      {"debug and trace tags",
       [](Log& log) {
         const int line = __LINE__ + 1;
         log.Trace("t", "%s", "deep");
         return line;
       },
       head + "t logger_test.cpp:{line}: TRACE  deep\n"},
      {"a helper hands over its caller's place", [](Log& log) { return LogFromHelper(log, "rules"); },
       head + "helper logger_test.cpp:{line}: INFO   helped with rules\n"},
      {"value directives print plain values",
       [](Log& log) {
         // Eleven values serve eleven directives, as %% takes none. %s accepts the number 7, 255
         // gives ff or FF, %5d pads 7 on the left to five characters, %-3s pads b on the right to
         // three, and 'c' prints as a character rather than a number.
         const int line = __LINE__ + 1;
         log.Debug("", "%v|%+v|%w|%t|%v|%s|%x|%X|%5d|%-3s|%%|%v", "a", 42, "cause", true, 1.5, 7, 255, 255, 7,
                   "b", 'c');
         return line;
       },
       head + " logger_test.cpp:{line}: DEBUG  a|42|cause|true|1.5|7|ff|FF|    7|b  |%|c\n"},
  };
  for (const GoldenCase& golden : cases) {
    SCOPED_TRACE(golden.name);
    // The case name doubles as the logger name, which must be new in this registry. These loggers
    // share stdout_, hence the count taken before the call.
    Log& log = Captured(kTrace, golden.name);
    const std::size_t before = stdout_->Writes().size();
    const int line = golden.call(log);
    const auto writes = stdout_->Writes();
    ASSERT_EQ(writes.size(), before + 1) << "one write per line";
    std::string expected = golden.expected;
    // 6 is the length of "{line}". An expected text without it would make find return npos and
    // replace throw.
    expected.replace(expected.find("{line}"), 6, std::to_string(line));
    EXPECT_EQ(writes.back(), expected);
  }
}

TEST_F(LoggerTest, AFormatThatDoesNotFitItsValuesStillWritesALine) {
  Log& log = Captured(kInfo);
  // %d cannot take a text. The logger then writes the format unexpanded with a note after it, so
  // the line is marked rather than lost.
  log.Info("", "count %d", "many");
  const auto writes = stdout_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], HasSubstr("INFO   count %d (format error:"));
}

TEST_F(LoggerTest, ALineWithoutACallSiteNamesNone) {
  Log& log = Captured(kInfo);
  log.InfoWithLevel("", std::source_location(), "lost place");
  const auto writes = stdout_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], HasSubstr(" ????:0: INFO   lost place\n"));
}

TEST_F(LoggerTest, LevelDecidesWhichLinesAreWritten) {
  struct Row {
    LogLevel configured;
    std::vector<std::string> written;  // tags, in the order the calls below are made
  };
  const std::vector<Row> rows = {
      {kOff, {}},
      {kFatal, {"FATAL "}},
      {kError, {"FATAL ", "ERROR "}},
      {kWarn, {"FATAL ", "ERROR ", "WARN  "}},
      {kInfo, {"FATAL ", "ERROR ", "WARN  ", "INFO  "}},
      {LogLevel{}, {"FATAL ", "ERROR ", "WARN  ", "INFO  "}},  // no tag: INFO
      {kDebug, {"FATAL ", "ERROR ", "WARN  ", "INFO  ", "DEBUG "}},
      {kTrace, {"FATAL ", "ERROR ", "WARN  ", "INFO  ", "DEBUG ", "TRACE "}},
  };
  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.configured.name) + "|");
    auto capture = std::make_shared<CapturingWriter>();
    // Rows get numbered names because a repeated name would return the previous row's logger. The
    // fresh writer keeps the lines of the rows apart.
    Log& log = Captured(row.configured, "level-" + std::to_string(row_number++));
    log.SetWriter(capture);
    log.Fatal("", "e", "m");
    log.Error("", "e", "m");
    log.Warn("", "m");
    log.Info("", "m");
    log.Debug("", "m");
    log.Trace("", "m");
    log.FatalWithLevel("", std::source_location::current(), "e", "m");
    std::vector<std::string> tags;
    for (const std::string& line : capture->Writes()) {
      // The first ": " stands after the line number, since the colons in the time are followed by
      // digits: in "logger_test.cpp:12: FATAL  e m" the six characters after it are "FATAL ", the
      // padded tag.
      tags.push_back(line.substr(line.find(": ") + 2, 6));
    }
    // With kOff even FATAL is suppressed, so the extra tag is expected just for rows that write
    // something.
    std::vector<std::string> expected = row.written;
    if (!expected.empty()) expected.push_back("FATAL ");  // the depth variant at the end
    EXPECT_EQ(tags, expected);
  }
}

TEST_F(LoggerTest, LevelAccessorTreatsAMissingTagAsInfo) {
  EXPECT_EQ(Captured(LogLevel{}, "none").LogLevel(), kInfo);
  EXPECT_EQ(Captured(kDebug, "debug").LogLevel(), kDebug);
}

TEST(LogLevelJson, ReadsCaseInsensitivelyAndNeverFails) {
  // Blanks inside the quotes are part of the text, so " debug " names no level; numbers, null,
  // true and arrays give kInfo as well instead of throwing.
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {R"("debug")", kDebug},  {R"("DEBUG")", kDebug},  {R"("verbose")", kInfo}, {R"("off")", kOff},
      {R"("Fatal")", kFatal},  {R"("error")", kError},  {R"("warn")", kWarn},    {R"("trace")", kTrace},
      {R"("info")", kInfo},    {"40", kInfo},           {"null", kInfo},         {"true", kInfo},
      {R"(" debug ")", kInfo}, {R"(["DEBUG"])", kInfo}, {R"("")", kInfo},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nlohmann::json::parse(text).get<LogLevel>(), expected);
  }
  // Blanks around the raw JSON text do not matter.
  EXPECT_EQ(LogLevelFromJsonText("  \"warn\"\n"), kWarn);
}

TEST(LogLevelJson, WritesTheUpperCaseName) {
  const std::vector<std::pair<LogLevel, std::string>> cases = {
      {kOff, R"("OFF")"},   {kFatal, R"("FATAL")"}, {kError, R"("ERROR")"}, {kWarn, R"("WARN")"},
      {kInfo, R"("INFO")"}, {kDebug, R"("DEBUG")"}, {kTrace, R"("TRACE")"}, {LogLevel{}, R"("INFO")"},
  };
  for (const auto& [level, expected] : cases) {
    EXPECT_EQ(nlohmann::json(level).dump(), expected);
  }
  EXPECT_EQ(nlohmann::json(nlohmann::json::parse(R"("debug")").get<LogLevel>()).dump(), R"("DEBUG")");
}

TEST(LogDestinationJson, ReadsCaseInsensitivelyAndDefaultsToFile) {
  // A value that names no destination means the file, and the number 2 is not read as a position
  // among the destinations.
  const std::vector<std::pair<std::string, Destination>> cases = {
      {R"("stdout")", kStdout}, {R"("StdErr")", kStderr}, {R"("DISCARD")", kDiscard},
      {R"("file")", kFile},     {R"("pipe")", kFile},     {"2", kFile},
      {"null", kFile},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nlohmann::json::parse(text).get<Destination>(), expected);
  }
  EXPECT_EQ(nlohmann::json(kStderr).dump(), R"("STDERR")");
  EXPECT_EQ(nlohmann::json(kDiscard).dump(), R"("DISCARD")");
  EXPECT_EQ(nlohmann::json(Destination{}).dump(), R"("FILE")");
}

TEST(LogConfigJson, RoundTripsEveryKey) {
  const auto json = nlohmann::json::parse(R"({
    "name": "svc", "filename": "/var/log/q.log", "maxsize": 50, "maxage": 7, "maxbackups": 1,
    "servicename": "QUILLON", "filler": "?", "logLevel": "debug", "destination": "stdout", "CallDepth": 2
  })");
  const auto config = json.get<Config>();
  Config expected;
  expected.Name = "svc";
  expected.FileName = "/var/log/q.log";
  expected.MaxSize = 50;
  expected.MaxAge = 7;
  expected.MaxBackups = 1;
  expected.ServiceName = "QUILLON";
  expected.Filler = "?";
  expected.LogLevel = kDebug;
  expected.Destination = kStdout;
  expected.CallDepth = 2;
  EXPECT_EQ(config, expected);

  // The whole object is compared, so a missing, extra or differently spelled key fails the test.
  // Level and destination are the two values that change, as they are written in upper case.
  auto written = json;
  written["logLevel"] = "DEBUG";
  written["destination"] = "STDOUT";
  EXPECT_EQ(nlohmann::json(config), written);

  // Missing keys keep the defaults.
  EXPECT_EQ(nlohmann::json::parse(R"({"name": "x"})").get<Config>().MaxSize, 0);
}

TEST_F(LoggerTest, CreatingTheSameNameTwiceReturnsTheFirstLoggerAndAnError) {
  auto first = registry_.Create(Config{});
  ASSERT_FALSE(first.error.has_value());
  // Config{} has an empty name, which resolves to the process name quillon, so both calls ask for
  // the same logger. The error comes with a usable result: log still refers to the first one.
  auto second = registry_.Create(Config{});
  EXPECT_EQ(&first.log, &second.log);
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.error->Text(),
            "LoggerAlreadyInitialized for name :: quillon and File :: " + testing::Native("/opt/quillon/quillon.log"));
  EXPECT_EQ(&registry_.Get(), &first.log);
  EXPECT_EQ(&registry_.GetViaName("quillon"), &first.log);
}

TEST_F(LoggerTest, DerivesNamesAndFileNamesFromTheProcess) {
  struct Case {
    std::string name;
    std::string invocation_path;
    std::string expected_file;
  };
  // The process is called quillon, so an empty name gives quillon.log, and a given name is added
  // after "quillon-" with its blanks removed, while the Name setting keeps them. The invocation
  // path "./bin/" is tidied to "bin/".
  const std::vector<Case> cases = {
      {"", "/opt/quillon", "/opt/quillon/quillon.log"},
      {"my event service", "/opt/quillon", "/opt/quillon/quillon-myeventservice.log"},
      {"other", "", "quillon-other.log"},
      {"", "", "quillon.log"},
      {"rel", "./bin/", "bin/quillon-rel.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.invocation_path);
    invocation_path_ = c.invocation_path;
    // Each case gets its own registry, since the empty name occurs twice and the second Create
    // would return the first logger.
    Registry registry(MakeEnvironment());
    Config config;
    config.Name = c.name;
    const Config settings = registry.Create(config).log.Settings();
    EXPECT_EQ(settings.Name, c.name.empty() ? "quillon" : c.name);
    EXPECT_EQ(settings.ServiceName, "quillon");
    EXPECT_EQ(settings.FileName, testing::Native(c.expected_file));
  }
}

TEST_F(LoggerTest, FileDefaultsAreStoredBackIntoTheSettings) {
  Log& log = registry_.GetViaName("");  // the process logger, made with empty settings
  const Config settings = log.Settings();
  EXPECT_EQ(settings.Destination, kFile);
  // The settings were empty, so these limits are filled in when the logger is made. MaxSize counts
  // units of 1024 * 1024 bytes: 20 becomes 20971520 in the writer's options below.
  EXPECT_EQ(settings.MaxSize, 20);
  EXPECT_EQ(settings.MaxBackups, 5);
  EXPECT_EQ(settings.MaxAge, 30);
  EXPECT_EQ(settings.Filler, "-");
  EXPECT_EQ(log.LogLevel(), kInfo);
  auto* file = dynamic_cast<RotatingFile*>(log.GetWriter().get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Options().file_name, testing::Native("/opt/quillon/quillon.log"));
  EXPECT_EQ(file->Options().max_size_bytes, 20 * 1024 * 1024);
  EXPECT_EQ(file->Options().max_backups, 5);
  EXPECT_EQ(file->Options().max_age_days, 30);
  EXPECT_TRUE(file->Options().compress);
}

TEST_F(LoggerTest, DestinationsChooseTheOutput) {
  auto config_for = [](std::string name, std::string destination_json) {
    Config config;
    config.Name = std::move(name);
    config.Destination = DestinationFromJsonText(destination_json);
    return config;
  };
  registry_.Create(config_for("out", R"("sTdOuT")")).log.Info("", "to out");
  registry_.Create(config_for("err", R"("stderr")")).log.Info("", "to err");
  registry_.Create(config_for("none", R"("discard")")).log.Info("", "to nowhere");
  ASSERT_EQ(stdout_->Writes().size(), 1u);
  EXPECT_THAT(stdout_->Writes()[0], HasSubstr("to out\n"));
  ASSERT_EQ(stderr_->Writes().size(), 1u);
  EXPECT_THAT(stderr_->Writes()[0], HasSubstr("to err\n"));

  // Creating a file logger opens nothing, as RotatingFile waits for the first write; no line is
  // logged through this one, so its log file is not created.
  Log& unknown = registry_.Create(config_for("unknown", R"("syslog")")).log;
  EXPECT_NE(dynamic_cast<RotatingFile*>(unknown.GetWriter().get()), nullptr);
  Config out_of_range;
  out_of_range.Name = "out-of-range";
  // The text STDOUT beside the number does not decide the output: the value as a whole is replaced
  // by kFile, in the settings too.
  out_of_range.Destination = Destination{9, "\"STDOUT\""};
  Log& replaced = registry_.Create(out_of_range).log;
  EXPECT_EQ(replaced.Settings().Destination, kFile);
  EXPECT_NE(dynamic_cast<RotatingFile*>(replaced.GetWriter().get()), nullptr);
}

TEST_F(LoggerTest, DiscardLoggerIsThereFromTheStart) {
  Log& discard = registry_.GetViaName("Discard-Logger");
  EXPECT_EQ(discard.Settings().Destination, kDiscard);
  discard.Fatal("", "e", "never seen");
  EXPECT_TRUE(stdout_->Writes().empty());
  EXPECT_TRUE(stderr_->Writes().empty());
  EXPECT_TRUE(unknown_loggers_.empty());
}

TEST_F(LoggerTest, AskingForAnUnknownLoggerIsAProgrammingError) {
  // The fixture's callback just records the message and returns, so the lookup goes on and has to
  // give some logger back; it gives the discard logger.
  Log& fallback = registry_.GetViaName("nobody");
  EXPECT_EQ(unknown_loggers_, std::vector<std::string>{"logger with Name: nobody does not exist"});
  EXPECT_EQ(&fallback, &registry_.GetViaName("Discard-Logger"));
}

TEST_F(LoggerTest, UpdateReconfiguresTheRegisteredLoggerAndKeepsItsHost) {
  Log& log = Captured(kWarn, "svc");
  const int calls_after_create = hostname_calls_;
  // The rename comes after creation. Update does not ask for the host name again, as the call
  // count shows, so the line logged below still carries host-1.
  host_name_ = "renamed-host";

  Config config;
  config.Name = "svc";
  config.ServiceName = "NEW";
  config.LogLevel = kDebug;
  config.Destination = kStderr;
  auto updated = registry_.Update(config);
  // Update changes the logger in place, so a reference handed out earlier sees the new level,
  // service name and output.
  EXPECT_EQ(&updated.log, &log);
  EXPECT_FALSE(updated.error.has_value());
  EXPECT_EQ(hostname_calls_, calls_after_create);

  log.Debug("", "now visible");
  EXPECT_TRUE(stdout_->Writes().empty());
  ASSERT_EQ(stderr_->Writes().size(), 1u);
  EXPECT_THAT(stderr_->Writes()[0], HasSubstr(" host-1 NEW  "));
  EXPECT_THAT(stderr_->Writes()[0], HasSubstr("DEBUG  now visible\n"));
}

TEST_F(LoggerTest, UpdateOfAnUnknownNameCreatesIt) {
  Config config;
  config.Name = "fresh";
  config.Destination = kStdout;
  auto result = registry_.Update(config);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(&registry_.GetViaName("fresh"), &result.log);
}

TEST_F(LoggerTest, FillerStandsInForAnUnknownHost) {
  // Cleared before these loggers are created, because the host name is settled at creation; the
  // lookup then returns the filler it was given.
  host_name_.clear();
  EXPECT_EQ(Captured(kInfo, "default-filler").HostName(), "-");
  Config config;
  config.Name = "own-filler";
  config.Filler = "n/a";
  EXPECT_EQ(registry_.Create(config).log.HostName(), "n/a");
}

TEST_F(LoggerTest, SetWriterClosesTheOldOutputButNeverTheGivenWriter) {
  auto first = std::make_shared<CapturingWriter>();
  auto second = std::make_shared<CapturingWriter>();
  Log& log = Captured(kInfo);
  log.SetWriter(first);
  log.Info("", "one");
  log.SetWriter(second);
  log.Info("", "two");
  EXPECT_EQ(first->Writes().size(), 1u);
  EXPECT_EQ(second->Writes().size(), 1u);
  // SetWriter wraps the given writer in a NopCloser, so closing the replaced output stops at the
  // wrapper and the caller's writer stays open.
  EXPECT_EQ(first->Closes(), 0);
  auto* wrapper = dynamic_cast<NopCloser*>(log.GetWriter().get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->Inner(), second);
}

TEST_F(LoggerTest, FileOutputIsOpenedAtTheFirstLine) {
  TempDir dir;
  Config config;
  config.Name = "file";
  config.FileName = dir / "logs/nested/quillon.log";
  Log& log = registry_.Create(config).log;
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "logs")) << "nothing is created before a line is written";

  log.Info("", "first");
  log.Debug("", "below the level");
  log.Warn("", "second");
  const std::string content = testing::ReadFile(config.FileName);
  EXPECT_THAT(content, HasSubstr("INFO   first\n"));
  EXPECT_THAT(content, HasSubstr("WARN   second\n"));
  // Two line feeds mean two lines: the DEBUG line is below the default level kInfo and is not
  // written.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  if (testing::kPosixPermissions) {
    EXPECT_EQ(testing::Permissions(config.FileName), 0644u);
    EXPECT_EQ(testing::Permissions(dir / "logs/nested"), 0744u);
  }
}

TEST_F(LoggerTest, UpdatingAFileLoggerKeepsWritingToTheSameFile) {
  TempDir dir;
  Config config;
  config.Name = "updated";
  config.FileName = dir / "quillon.log";
  Log& log = registry_.Create(config).log;
  log.Info("", "before");
  log.Debug("", "not yet");

  config.LogLevel = kDebug;
  config.MaxSize = 50;
  registry_.Update(config);
  log.Debug("", "after");
  // Update replaces the writer by one with the new limit, so the RotatingFile is fetched after it,
  // not before.
  auto* file = dynamic_cast<RotatingFile*>(log.GetWriter().get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Options().max_size_bytes, 50 * 1024 * 1024);

  const std::string content = testing::ReadFile(config.FileName);
  EXPECT_THAT(content, HasSubstr("INFO   before\n"));
  EXPECT_THAT(content, HasSubstr("DEBUG  after\n"));
  EXPECT_EQ(content.find("not yet"), std::string::npos);
  // The second writer found the file well under its limit and appended to it; a rotation would
  // have left a backup beside it.
  EXPECT_EQ(dir.Names(), std::set<std::string>{"quillon.log"});
}

TEST_F(LoggerTest, AnUnwritableLogDirectoryLosesLinesButLoggingGoesOn) {
  TempDir dir;
  // A plain file stands where the directory should be, so opening the log fails. A write to an
  // unopened file tries to open it again, which is why the logger recovers without being
  // re-created; the lost lines are not kept for later.
  testing::WriteFile(dir / "blocker", "a file where the log directory should be");
  Config config;
  config.Name = "blocked";
  config.FileName = dir / "blocker/quillon.log";
  Log& log = registry_.Create(config).log;
  log.Info("", "lost one");
  log.Error("", "e", "lost two");

  // Once the obstacle is gone the next line gets through.
  std::filesystem::remove(dir / "blocker");
  log.Info("", "kept");
  const std::string content = testing::ReadFile(config.FileName);
  EXPECT_THAT(content, HasSubstr("INFO   kept\n"));
  EXPECT_EQ(content.find("lost"), std::string::npos);
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
  auto capture = std::make_shared<CapturingWriter>();
  Log& log = Captured(kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tx", "thread %d line %d", t, i);
    });
  }
  // Replacing the output while lines are written is safe; lines go to one or the other.
  log.SetWriter(capture);
  for (auto& thread : threads) thread.join();
  // How many lines reach either writer depends on timing, so the sum is checked: 4 threads times
  // 200 lines.
  const auto lines = stdout_->Writes().size() + capture->Writes().size();
  EXPECT_EQ(lines, 800u);
  for (const std::string& line : capture->Writes()) {
    // std::regex: GoogleTest's own patterns on Windows have no character classes.
    EXPECT_TRUE(std::regex_match(line, std::regex(".* INFO   thread [0-3] line [0-9]+\n"))) << line;
  }
}

TEST(ClippedForLogTest, KeepsATextThatFitsAndCutsALongerOneBetweenCharacters) {
  const std::string accented = "ab\xc3\xa9";  // "abé": the é takes bytes 2 and 3
  // The limit counts bytes and leaves out the added note, which gives the full length. With 3, the
  // cut in accented + "x" would fall between the two bytes of é, so it moves back to 2.
  const struct {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {accented + "x", 3, "ab... (5 bytes)"},  // the é is not split
      {accented + "x", 4, accented + "... (5 bytes)"},
      {"\xc3\xa9\xc3\xa9", 1, "... (4 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClippedForLog(c.text, c.limit), c.shown) << c.text << " / " << c.limit;
  // The added "... (N bytes)" has 12 characters besides the digits of N, so 16 holds while N has
  // four digits.
  EXPECT_EQ(ClippedForLog(std::string(kLoggedTextLimit + 1, 'z')).size(), kLoggedTextLimit + 16);
}

}  // namespace
}  // namespace quillon::logging
