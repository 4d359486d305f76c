// Starts the real quillon executable the way the agent does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/tests/app_test_util.h"

// Passed to the child so that it inherits the pipe directory and event store path that
// ScratchDirectory sets.
extern char** environ;

namespace quillon::app {
namespace {

using testing::Lines;
using testing::LogLineHeader;
using testing::ReadFile;
using testing::ScratchDirectory;
using testing::TimeUUID;

// Owns one child process. pid_ is positive from a successful spawn until Wait reaps the child; the
// destructor kills and reaps one that is still there, so a failed assertion leaves no process
// behind.
class Child {
 public:
  // Starts the executable in `directory` with `args` after argument 0; standard output goes to `out`.
  Child(const std::filesystem::path& directory, const std::vector<std::string>& args,
        const std::string& out) {
    std::vector<std::string> all = {QUILLON_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change until the spawn is done;
    // the list has to end with a null.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: the output file is opened first, then the
    // directory changes, so relative names such as cfg.json and q.log resolve inside `directory`.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    EXPECT_EQ(posix_spawn(&pid_, QUILLON_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Call this only before Wait, which sets pid_ to -1; kill takes -1 to mean every process the
  // caller may signal.
  void Signal(int signal_number) { ASSERT_EQ(::kill(pid_, signal_number), 0); }

  // The exit status, or -signal when the process was killed.
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    // An exit with status 1 gives 1, and a death by SIGKILL gives -9, so the two cannot be
    // confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Waits until `path` holds `text` (start-up has got that far); gives up after a generous while.
bool AwaitText(const std::string& path, const std::string& text) {
  // 1000 rounds of 10 ms make at least ten seconds. A file that does not exist yet reads as empty
  // text, so polling may begin before the child creates it.
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BinaryTest, VersionPrintsOneCompactRecordAndNoLogFile) {
  ScratchDirectory dir;
  const auto default_log = std::filesystem::path(QUILLON_BINARY).parent_path() / "quillon.log";
  // The file may be there from an earlier run, so its content is compared before and after; a
  // missing file reads as empty both times.
  const std::string default_log_before = ReadFile(default_log.string());
  Child child(dir.Path(), {"Version"}, dir.File("out.txt"));
  EXPECT_EQ(child.Wait(), 0);
  const std::string printed = ReadFile(dir.File("out.txt"));
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.find('\n'), std::string::npos) << printed;
  auto record = nlohmann::json::parse(printed);
  for (const char* key : {"name", "file_version", "product_version", "lastModifiedOn", "build_sha",
                          "compiled_on", "running_since"}) {
    EXPECT_TRUE(record.contains(key)) << key;
  }
  EXPECT_EQ(record["file_version"], "1.0.1107.0");
  EXPECT_EQ(record["product_version"], "1.0.1107");
  // Nothing written to the default log file beside the executable, nothing in the working directory.
  EXPECT_EQ(ReadFile(default_log.string()), default_log_before);
  // The count takes in every entry, so a pipe directory or event store made by the child would
  // also fail here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "only out.txt";
}

TEST(BinaryTest, StopsInOrderOnInterruptOrTerminationAndSwallowsASecondSignal) {
  struct Case {
    std::vector<int> signals;
  };
  const Case cases[] = {{{SIGINT}}, {{SIGTERM}}, {{SIGINT, SIGINT}}, {{SIGTERM, SIGINT, SIGTERM}}};
  for (const auto& c : cases) {
    ScratchDirectory dir;
    dir.Write("cfg.json", R"({"logLevel": "info", "rules": [{"ruleID": 1, "collector": "winlog"}]})");
    Child child(dir.Path(), {"cfg.json", "q.log", R"(\\.\pipe\server)", R"(\\.\pipe\client)", "logger"},
                dir.File("out.txt"));
    // A signal that arrives before the handlers are installed would kill the child, and Wait would
    // then return -2 for SIGINT instead of 0.
    ASSERT_TRUE(AwaitText(dir.File("q.log"), "started")) << ReadFile(dir.File("q.log"));
    // A child that has already ended keeps its pid until Wait reaps it, so the later signals still
    // find a target and the assertion in Signal holds.
    for (int signal_number : c.signals) child.Signal(signal_number);
    EXPECT_EQ(child.Wait(), 0) << c.signals.size() << " signals";
    EXPECT_EQ(ReadFile(dir.File("out.txt")), "");

    const std::string text = ReadFile(dir.File("q.log"));
    std::set<std::string> transaction_ids;
    for (const auto& line : Lines(text)) {
      std::string transaction_id;
      ASSERT_TRUE(RE2::FullMatch(line, LogLineHeader(), &transaction_id)) << line;
      transaction_ids.insert(transaction_id);
    }
    // Every line of a run must carry the same id. Stopping here on an empty set also keeps the
    // dereference of begin() below valid.
    ASSERT_EQ(transaction_ids.size(), 1u) << text;
    EXPECT_TRUE(RE2::FullMatch(*transaction_ids.begin(), TimeUUID()));
    EXPECT_NE(text.find("stopping\n"), std::string::npos) << text;
  }
}

TEST(BinaryTest, ABadConfigurationExitsWithStatusOne) {
  ScratchDirectory dir;
  // The named group is never closed, so the expression cannot compile and loading fails. The child
  // ends by itself, without a signal, and its message names the path to the bad value.
  dir.Write("cfg.json", R"({"rules": [{"filters": [{"negativeMatch": "(?P<x"}]}]})");
  Child child(dir.Path(), {"cfg.json", "q.log", R"(\\.\pipe\server)", R"(\\.\pipe\client)", "logger"},
              dir.File("out.txt"));
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(ReadFile(dir.File("out.txt"))
                  .starts_with("error while reading config: cannot read "
                               "\"rules[0].filters[0].negativeMatch\": error parsing regexp"))
      << ReadFile(dir.File("out.txt"));
}

}  // namespace
}  // namespace quillon::app
