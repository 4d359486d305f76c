/*
 * Checks how the log library splits paths, describes the running program and finds the
 * process-wide loggers. Path cases are tables of inputs and expected parts, and the Windows table
 * is skipped where a backslash is no separator. The tests on the running program and its default
 * logger take the test binary as their subject, so they hold only while its file name matches
 * kProgram.
 */
#include "log/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/logger.h"
#include "support/system.h"

namespace quillon::logging {
namespace {

TEST(LogProcessFacts, SplitPathsAtTheLastSlash) {
  struct Case {
    std::string path, base, directory;
  };
  // A root slash stays as the directory, a bare name has an empty directory, and a trailing slash
  // leaves an empty base: "bin/" splits into "bin" and "".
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

TEST(LogProcessFacts, SplitWindowsPathsAtEitherSeparator) {
  if (PathSeparators().find('\\') == std::string_view::npos) GTEST_SKIP() << "backslashes separate only on Windows";
  struct Case {
    std::string path, base, directory;
  };
  // A drive root keeps its backslash, and the last separator of either kind decides the split.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\quillon\\quillon.exe", "quillon.exe", "C:\\Program Files\\quillon"},
      {"C:\\quillon.exe", "quillon.exe", "C:\\"},
      {"C:/agent/plugins\\quillon.exe", "quillon.exe", "C:/agent/plugins"},
      {"\\\\server\\share\\quillon.exe", "quillon.exe", "\\\\server\\share"},
      {"plugins\\quillon.exe", "quillon.exe", "plugins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(DirectoryPart(c.path), c.directory);
  }
}

// The program's file name: Windows names executables with their extension.
const std::string kProgram = PathSeparators().size() > 1 ? "log_tests.exe" : "log_tests";

TEST(LogProcessFacts, NameTheRunningProgram) {
  EXPECT_EQ(ProcessName(), kProgram);
  EXPECT_EQ(BaseName(std::string(InvocationPath()) + "/" + ProcessName()), kProgram);
  const auto host = HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(Hostname("fallback"), *host);
}

TEST(LogProcessRegistryDeathTest, AnUnknownLoggerEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // straight from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Registry::Process().GetViaName("never-created"),
               "logger with Name: never-created does not exist");
}

TEST(LogProcessRegistry, TheProcessLoggerIsNamedAfterTheProgram) {
  Log& log = Get();
  // Addresses are compared: the empty name and the program's name must yield the very same logger.
  EXPECT_EQ(&log, &GetViaName(""));
  EXPECT_EQ(&log, &GetViaName(kProgram));
  const Config settings = log.Settings();
  EXPECT_EQ(settings.Name, kProgram);
  EXPECT_EQ(settings.ServiceName, kProgram);
  // Beside the program, wherever it was started from.
  EXPECT_EQ(std::filesystem::path(settings.FileName).lexically_normal(),
            (std::filesystem::path(InvocationPath()) / (kProgram + ".log")).lexically_normal());
  EXPECT_EQ(GetViaName("Discard-Logger").Settings().Destination, kDiscard);
}

}  // namespace
}  // namespace quillon::logging
