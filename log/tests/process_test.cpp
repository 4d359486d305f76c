#include "log/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "log/logger.h"

namespace quillon::logging {
namespace {

TEST(LogProcessFacts, SplitPathsAtTheLastSlash) {
  struct Case {
    std::string path, base, directory;
  };
  const std::vector<Case> cases = {
      {"/opt/quillon/bin/quillon", "quillon", "/opt/quillon/bin"},
      {"./quillon.exe", "quillon.exe", "."},
      {"quillon", "quillon", ""},
      {"/quillon", "quillon", "/"},
      {"bin/", "", "bin"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(DirectoryPart(c.path), c.directory);
  }
}

TEST(LogProcessFacts, NameTheRunningProgram) {
  EXPECT_EQ(ProcessName(), "log_tests");
  EXPECT_EQ(BaseName(std::string(InvocationPath()) + "/" + ProcessName()), "log_tests");
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Hostname("fallback"), host);
}

TEST(LogProcessRegistryDeathTest, AnUnknownLoggerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Registry::Process().GetViaName("never-created"),
               "logger with Name: never-created does not exist");
}

TEST(LogProcessRegistry, TheProcessLoggerIsNamedAfterTheProgram) {
  Log& log = Get();
  EXPECT_EQ(&log, &GetViaName(""));
  EXPECT_EQ(&log, &GetViaName("log_tests"));
  const Config settings = log.Settings();
  EXPECT_EQ(settings.Name, "log_tests");
  EXPECT_EQ(settings.ServiceName, "log_tests");
  // Beside the program, wherever it was started from.
  EXPECT_EQ(std::filesystem::path(settings.FileName).lexically_normal(),
            (std::filesystem::path(InvocationPath()) / "log_tests.log").lexically_normal());
  EXPECT_EQ(GetViaName("Discard-Logger").Settings().Destination, kDiscard);
}

}  // namespace
}  // namespace quillon::logging
