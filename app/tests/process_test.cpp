/*
 * Drives RunProcess from start to end inside the test binary and judges it by the returned status,
 * the printed text, the recorded exit statuses and the log file left behind. ProcessRun fills a
 * ProcessIO with fixed answers for host, process name and directory, and each run gets a scratch
 * directory of its own. A run that starts goes on until it is told to stop, so on_running is where
 * a test inspects the RunState and then ends the run, by state.cancel() or by a signal. Log files
 * are read after Run has returned.
 */
#include "app/process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/tests/app_test_util.h"

namespace quillon::app {
namespace {

using testing::Lines;
using testing::LogLineHeader;
using testing::ReadFile;
using testing::ScratchDirectory;
using testing::TimeUUID;

// One run of the program in this process, with loggers and outputs of its own.
class ProcessRun {
 public:
  // The functions stored in io point back into this object (this, &out, &loggers_), so a
  // ProcessRun must stay where it was made and not be copied or moved. The directory path is
  // captured by value and does not depend on the reference to dir.
  explicit ProcessRun(const ScratchDirectory& dir)
      : loggers_(logging::Environment{
            .process_name = [] { return std::string("quillon"); },
            .invocation_path = [path = dir.Path().string()] { return path; },
            .hostname = [](std::string_view) { return std::string("testhost"); },
        }) {
    io.out = &out;
    // Recording the status instead of ending the process means that control comes back to the
    // caller of io.exit. RunProcess therefore has to return by itself afterwards, and the failure
    // tests check both the recorded and the returned status.
    io.exit = [this](int status) { exit_statuses.push_back(status); };
    io.loggers = &loggers_;
    // No environment variable is ever found, so settings on the host that runs the tests cannot
    // change a result.
    io.environment = [](std::string_view) { return std::nullopt; };
    io.working_directory = [path = dir.Path().string()]() -> Result<std::string> { return path; };
  }

  int Run(std::vector<std::string> args) {
    io.args = std::move(args);
    return RunProcess(io);
  }

  ProcessIO io;
  std::ostringstream out;
  std::vector<int> exit_statuses;

 private:
  logging::Registry loggers_;
};

#ifndef _WIN32
// The signal goes to the whole test process. By default SIGINT and SIGTERM end a process, so this
// may be called only while a run is handling them, which is why the callers are on_running hooks.
// A failed assertion here leaves just this helper, not the calling test.
void StopWithSignal(int signal_number) {
  ASSERT_EQ(::kill(::getpid(), signal_number), 0);
}
#endif

TEST(ProcessTest, VersionPrintsTheRecordAndWritesNoLogFile) {
  ScratchDirectory dir;
  ProcessRun run(dir);
  const std::string executable = dir.File("quillon");
  EXPECT_EQ(run.Run({executable, "Version"}), 0);
  const std::string printed = run.out.str();
  ASSERT_FALSE(printed.empty());
  // The record ends at its closing brace, without a newline.
  EXPECT_NE(printed.back(), '\n');
  // ordered_json keeps the keys in the order of the text. The plain json type would sort them, and
  // the comparison of the key order below would then say nothing about the output.
  auto record = nlohmann::ordered_json::parse(printed);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn",
                                            "build_sha", "compiled_on", "running_since"}));
  // The two versions have different sources: the first is joined from four numbers, the second is
  // a string of its own with three parts.
  EXPECT_EQ(record["file_version"], "1.0.1107.0");
  EXPECT_EQ(record["product_version"], "1.0.1107");
  EXPECT_EQ(record["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(run.exit_statuses.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "a log file was created";
}

TEST(ProcessTest, RunsUntilInterruptedWithOneTransactionIdInEveryLine) {
#ifdef _WIN32
  GTEST_SKIP() << "stops the test process with a POSIX signal; a Ctrl-C would reach every process on "
                  "the console, the test runner too";
#else
  // Both signals must give the same orderly end and differ only in the logged text. A fresh
  // directory for each pass keeps the lines of the first signal out of the second log.
  for (int signal_number : {SIGINT, SIGTERM}) {
    ScratchDirectory dir;
    const std::string config = dir.Write("cfg.json", R"({"rules": [{"ruleID": 1}, {"ruleID": 2}]})");
    const std::string log_file = dir.File("q.log");
    ProcessRun run(dir);
    std::string running_transaction_id;
    run.io.on_running = [&](const RunState& state) {
      // Copied out here because the state is handed over only for the duration of the hook; it is
      // compared with the ids in the log once the run is over.
      running_transaction_id = state.context->TransactionId();
      EXPECT_EQ(state.config->RuleList().size(), 2u);
      EXPECT_EQ(state.current->Snapshot(), state.config);
      StopWithSignal(signal_number);
    };
    // Six entries are the least with which the positions after the program name count; with fewer,
    // the configuration path given here would be passed over for the default one.
    EXPECT_EQ(run.Run({dir.File("quillon"), config, log_file, R"(\\.\pipe\server)", R"(\\.\pipe\client)",
                       "logger"}),
              0);
    EXPECT_TRUE(run.exit_statuses.empty());
    EXPECT_EQ(run.out.str(), "");

    const auto lines = Lines(ReadFile(log_file));
    ASSERT_GE(lines.size(), 3u) << ReadFile(log_file);
    // A set drops duplicates, so a size of one after the loop proves that all lines carry the same
    // id.
    std::set<std::string> transaction_ids;
    for (const auto& line : lines) {
      std::string transaction_id;
      // The pattern has further groups for the tag and the message; RE2 allows fewer outputs than
      // groups and leaves the rest unread.
      ASSERT_TRUE(RE2::FullMatch(line, LogLineHeader(), &transaction_id)) << line;
      transaction_ids.insert(transaction_id);
    }
    // Has to be an assertion that stops the test, since the lines below dereference begin(), which
    // an empty set does not allow.
    ASSERT_EQ(transaction_ids.size(), 1u) << ReadFile(log_file);
    EXPECT_TRUE(RE2::FullMatch(*transaction_ids.begin(), TimeUUID())) << *transaction_ids.begin();
    EXPECT_EQ(*transaction_ids.begin(), running_transaction_id);
    const std::string text = ReadFile(log_file);
    EXPECT_NE(text.find("started: configuration " + config + ", 2 rules"), std::string::npos) << text;
    EXPECT_NE(text.find(signal_number == SIGINT ? "received interrupt signal, stopping"
                                                : "received terminated signal, stopping"),
              std::string::npos)
        << text;
  }
#endif
}

TEST(ProcessTest, ReCreatesTheLoggerFromTheConfiguration) {
  ScratchDirectory dir;
  const std::string config = dir.Write("cfg.json", R"({"logLevel": "warn"})");
  const std::string log_file = dir.File("q.log");
  ProcessRun run(dir);
  run.io.on_running = [](const RunState& state) {
    EXPECT_EQ(state.log->LogLevel(), logging::kWarn);
    // Gives the file a line that must appear. Without it, the missing "started" could also mean
    // that nothing was logged at all.
    state.log->Warn(state.context->TransactionId(), "a warning gets through");
    state.cancel();
  };
  EXPECT_EQ(run.Run({dir.File("quillon"), config, log_file, "s", "c", "l"}), 0);
  const std::string text = ReadFile(log_file);
  EXPECT_EQ(text.find("started"), std::string::npos) << text;  // INFO is below WARN
  EXPECT_NE(text.find("WARN   a warning gets through"), std::string::npos) << text;
}

TEST(ProcessTest, WithoutALogFileArgumentLogsBesideTheExecutable) {
  ScratchDirectory dir;
  std::filesystem::create_directory(dir.Path() / "bin");
  // A valid configuration that must not be used: with two entries the default path wins, although
  // this file is named on the command line.
  dir.Write("cfg.json", "{}");
  ProcessRun run(dir);
  // Not expected to be called. Should the run start after all, this ends it with a wrong status
  // instead of leaving the test waiting.
  run.io.on_running = [](const RunState& state) { state.cancel(); };
  // Two arguments: the configuration comes from its default path and the log file from the default name.
  EXPECT_EQ(run.Run({"bin/quillon", dir.File("cfg.json")}), 1);
  // The printed path has the separators of the platform, while the log line checked below keeps
  // the forward slash of the default path. The test needs ../quillon_cfg.json to be absent.
  EXPECT_EQ(run.out.str(), "error while reading config: open " +
                               std::filesystem::path("../quillon_cfg.json").make_preferred().string() + ": " +
                               quillon::testing::SystemFailureTexts().missing_file + "\n");
  const std::string text = ReadFile(dir.File("bin/quillon.log"));
  EXPECT_NE(text.find("Reading configuration from JSON (../quillon_cfg.json) failed"), std::string::npos)
      << text;
}

TEST(ProcessTest, BadConfigurationsEndWithStatusOneAndChangeNothing) {
  // Each pair is a configuration text and a part of the message it must cause. The cases reach
  // different stages: JSON syntax, the type of a value, a regular expression, and the range of a
  // number.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "invalid JSON"},
      {R"({"rules": {"ruleID": 1}})", "\"rules\": expected a list, found an object"},
      {R"({"rules": [{"filters": [{"positiveMatch": "a(b"}]}]})", "error parsing regexp: missing ): a(b"},
      {R"({"timeCheck": -1})", "\"timeCheck\" must not be negative, found -1"},
      {R"({"flushInterval": -1})", "\"flushInterval\" must not be negative, found -1"},
  };
  for (const auto& [text, reason] : cases) {
    ScratchDirectory dir;
    const std::string config = dir.Write("cfg.json", text);
    ProcessRun run(dir);
    bool ran = false;
    run.io.on_running = [&](const RunState& state) {
      ran = true;
      state.cancel();
    };
    EXPECT_EQ(run.Run({dir.File("quillon"), config, dir.File("q.log"), "s", "c", "l"}), 1) << text;
    // Exactly one exit is requested; a second call would add an entry and fail the comparison.
    EXPECT_EQ(run.exit_statuses, std::vector<int>{1});
    EXPECT_FALSE(ran);
    const std::string printed = run.out.str();
    EXPECT_TRUE(printed.starts_with("error while reading config: ")) << printed;
    EXPECT_NE(printed.find(reason), std::string::npos) << printed;
    EXPECT_EQ(ReadFile(config), text);
    // A default-made directory_iterator is the end position, so the distance is the number of
    // entries. Since every case has its own directory, it is 2 for each.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2)
        << "only cfg.json and q.log";
  }
}

TEST(ProcessTest, AnUnknownOptionIsLoggedAndEndsNormally) {
  ScratchDirectory dir;
  ProcessRun run(dir);
  EXPECT_EQ(run.Run({dir.File("quillon"), "--no-such-option"}), 0);
  EXPECT_NE(run.out.str().find("--no-such-option"), std::string::npos) << run.out.str();
  // With two entries there is no log argument, so the file gets the default name in the directory
  // of the executable.
  const std::string text = ReadFile(dir.File("quillon.log"));
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  std::string transaction_id, tag, message;
  ASSERT_TRUE(RE2::FullMatch(lines[0], LogLineHeader(), &transaction_id, &tag, &message)) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(transaction_id, TimeUUID()));
  EXPECT_EQ(tag, "ERROR ");
  // Only the end of the message is fixed here; the text before it is left open.
  EXPECT_TRUE(message.ends_with(" Unable to process Request")) << lines[0];
}

TEST(ProcessTest, AnUnknownWorkingDirectoryIsFatal) {
  ScratchDirectory dir;
  ProcessRun run(dir);
  // Replaces the answer that the constructor set, and must be done before Run. The executable is
  // given without a directory, so its location cannot be found without the working directory.
  run.io.working_directory = []() -> Result<std::string> { return Fail("getwd: no such file or directory"); };
  EXPECT_EQ(run.Run({"quillon", "cfg.json"}), 1);
  EXPECT_EQ(run.exit_statuses, std::vector<int>{1});
  // The process logger with its defaults writes into the directory the process was started from.
  const std::string text = ReadFile(dir.File("quillon.log"));
  // It is not set up yet, so it names itself after the process and carries the fixed transaction text.
  EXPECT_NE(text.find(" testhost quillon quillon process.cpp:"), std::string::npos) << text;
  EXPECT_NE(
      text.find("FATAL   EventlogFilePathError: Retrieval of absolute file path failed for quillon; Error: "
                "getwd: no such file or directory"),
      std::string::npos)
      << text;
}

TEST(ProcessTest, AnUnwritableLogFileDoesNotStopThePlugin) {
  ScratchDirectory dir;
  const std::string config = dir.Write("cfg.json", "{}");
  // A plain file takes the name that the log path uses as a directory, so opening q.log below it
  // fails even for a user with full rights.
  dir.Write("not-a-directory", "");
  ProcessRun run(dir);
  bool ran = false;
  run.io.on_running = [&](const RunState& state) {
    ran = true;
#ifdef _WIN32
    state.cancel();  // what the interrupt's watcher does
#else
    StopWithSignal(SIGINT);
    (void)state;
#endif
  };
  EXPECT_EQ(run.Run({dir.File("quillon"), config, dir.File("not-a-directory/q.log"), "s", "c", "l"}), 0);
  // Status 0 alone would not show that the run got as far as its running state.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quillon::app
