/*
 * Checks the pure parts of startup, which turn arguments, a configuration and built-in version
 * text into settings, paths and records. The argument rules differ on purpose in these checks:
 * SettingsFromArgs takes five positions together or none, ServiceInit looks at each index
 * separately, and LogFilePathFor looks at the third entry alone. The version tests follow the path
 * from ParseMetadata through MakeVersion to VersionJSON. Most inputs are tables or literals, so no
 * files or pipes are needed.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/process.h"
#include "app/version.h"
#include "support/time_format.h"

namespace quillon::app {
namespace {

// The positions are taken as a block. Five entries still give the defaults for everything, even
// though four values were supplied; the sixth entry switches all of them on.
TEST(StartupSettingsTest, TakesAllFivePositionsOnlyFromSixEntriesOn) {
  struct Case {
    std::vector<std::string> args;
    StartupSettings expected;
  };
  const StartupSettings defaults;
  // The expected values are listed in member order: configuration, log file, server pipe, client
  // pipe, logger pipe. In the last case empty strings are kept as given, not replaced by defaults,
  // and a seventh entry is ignored.
  const Case cases[] = {
      {{"quillon"}, defaults},
      {{"quillon", "cfg.json", "q.log", "server", "client"}, defaults},
      {{"quillon", "cfg.json", "q.log", "server", "client", "logger"},
       {"cfg.json", "q.log", "server", "client", "logger"}},
      {{"quillon", "", "q.log", "", "client", "logger", "extra"}, {"", "q.log", "", "client", "logger"}},
  };
  for (const auto& c : cases) {
    const StartupSettings settings = SettingsFromArgs(c.args);
    // The number of entries is printed on failure because it tells the cases apart.
    EXPECT_EQ(settings.configPath, c.expected.configPath) << c.args.size();
    EXPECT_EQ(settings.logFileName, c.expected.logFileName) << c.args.size();
    EXPECT_EQ(settings.serverPipe, c.expected.serverPipe) << c.args.size();
    EXPECT_EQ(settings.clientPipe, c.expected.clientPipe) << c.args.size();
    EXPECT_EQ(settings.loggerPipe, c.expected.loggerPipe) << c.args.size();
  }
  EXPECT_EQ(defaults.configPath, "../quillon_cfg.json");
  EXPECT_EQ(defaults.serverPipe, R"(\\.\pipe\CoreToEventlog)");
  EXPECT_EQ(defaults.clientPipe, R"(\\.\pipe\EventlogToCore)");
  EXPECT_EQ(defaults.loggerPipe, R"(\\.\pipe\logger)");
}

TEST(ServiceInitTest, TakesPathsFromTheArgumentsWhenPresentAndNotEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string log;
    std::string executable;
  };
  // Here an empty entry counts as absent: "" at index 1 gives "def.json", unlike in
  // SettingsFromArgs. Each index is judged alone, so two entries set the configuration and leave
  // the log at its default. The executable path is the directory of entry 0, and an empty list
  // must not be read at all.
  const Case cases[] = {
      {{"/opt/q/quillon", "c.json", "q.log"}, "c.json", "q.log", "/opt/q"},
      {{"/opt/q/quillon", "", "q.log"}, "def.json", "q.log", "/opt/q"},
      {{"/opt/q/quillon", "c.json"}, "c.json", "def.log", "/opt/q"},
      {{"", "c.json"}, "c.json", "def.log", ""},
      {{}, "def.json", "def.log", ""},
  };
  for (const auto& c : cases) {
    ServiceInit record;
    record.SetupOsArgs("def.json", "def.log", c.args, 1, 2);
    EXPECT_EQ(record.GetConfigPath(), c.config);
    EXPECT_EQ(record.GetLogFilePath(), c.log);
    EXPECT_EQ(record.GetExecutablePath(), c.executable);
    EXPECT_EQ(record.configIndex, 1);
    EXPECT_EQ(record.logIndex, 2);
  }
}

// A relative executable is joined to the working directory, the path is normalized and the file
// name dropped: "./bin/quillon" in "/work/dir" becomes "/work/dir/bin". An absolute one ignores
// the working directory.
TEST(LogFilePathTest, UsesArgumentTwoOrTheExecutablesAbsoluteDirectory) {
#ifdef _WIN32
  EXPECT_EQ(AbsoluteExecutableDirectory(R"(.\bin\quillon.exe)", R"(C:\work\dir)"), R"(C:\work\dir\bin)");
  EXPECT_EQ(AbsoluteExecutableDirectory("quillon.exe", R"(C:\work\dir)"), R"(C:\work\dir)");
  EXPECT_EQ(AbsoluteExecutableDirectory(R"(C:\opt\q\..\q\quillon.exe)", R"(C:\work\dir)"), R"(C:\opt\q)");
  // Forward slashes are accepted and come out as backslashes.
  EXPECT_EQ(AbsoluteExecutableDirectory("D:/opt/q/quillon.exe", R"(C:\work\dir)"), R"(D:\opt\q)");
  EXPECT_EQ(LogFilePathFor({"quillon", "cfg.json"}, R"(C:\opt\q)"), R"(C:\opt\q\quillon.log)");
#else
  EXPECT_EQ(AbsoluteExecutableDirectory("./bin/quillon", "/work/dir"), "/work/dir/bin");
  EXPECT_EQ(AbsoluteExecutableDirectory("quillon", "/work/dir"), "/work/dir");
  EXPECT_EQ(AbsoluteExecutableDirectory("/opt/q/../q/quillon", "/work/dir"), "/opt/q");
  EXPECT_EQ(LogFilePathFor({"quillon", "cfg.json"}, "/opt/q"), "/opt/q/quillon.log");
#endif
  // An argument is used as it stands: a relative path is not joined to the executable's directory,
  // and an empty one, below, does not fall back to the default name.
  EXPECT_EQ(LogFilePathFor({"quillon", "cfg.json", "rel/q.log"}, "/opt/q"), "rel/q.log");
  EXPECT_EQ(LogFilePathFor({"quillon", "cfg.json", ""}, "/opt/q"), "");
}

TEST(LoggerSettingsTest, TakesSizeBackupsAndLevelFromTheConfiguration) {
  config::QuillonConfig config;
  config.maxLogFileSizeInMB = 7;
  config.oldLogFileToKeep = 2;
  logging::Config settings = LoggerSettingsFromConfig(config, "/logs/q.log");
  EXPECT_EQ(settings.FileName, "/logs/q.log");
  EXPECT_EQ(settings.MaxSize, 7);
  EXPECT_EQ(settings.MaxBackups, 2);
  // The configuration has no part in the age limit, which stays 0.
  EXPECT_EQ(settings.MaxAge, 0);
  EXPECT_EQ(settings.ServiceName, "QUILLON");
  EXPECT_EQ(settings.LogLevel, logging::kInfo);  // no level in the configuration
  EXPECT_EQ(settings.Destination, logging::kFile);

  config.logLevel = logging::kWarn;
  // 2^40 does not fit into an int. Plain narrowing would keep the low 32 bits, all zero here, and
  // give a size of 0; the value is clamped to INT_MAX instead.
  config.maxLogFileSizeInMB = std::int64_t{1} << 40;
  settings = LoggerSettingsFromConfig(config, "/logs/q.log");
  EXPECT_EQ(settings.LogLevel, logging::kWarn);
  EXPECT_EQ(settings.MaxSize, INT_MAX);
}

TEST(VersionTest, ReadsTheBuiltInRecord) {
  const Metadata& metadata = GetMetadata();
  EXPECT_EQ(metadata.FixedFileInfo.FileVersion.String(), "1.0.1107.0");
  // The product version exists twice, with four numbers here and as a three-part string further
  // down.
  EXPECT_EQ(metadata.FixedFileInfo.ProductVersion.String(), "1.0.1107.0");
  EXPECT_EQ(metadata.FixedFileInfo.FileType, "01");
  EXPECT_EQ(metadata.StringFileInfo.Description, "");
  EXPECT_EQ(metadata.StringFileInfo.Filename, "quillon.exe");
  EXPECT_EQ(metadata.StringFileInfo.ProductVersion, "1.0.1107");
  EXPECT_FALSE(metadata.StringFileInfo.Copyright.empty());
  EXPECT_FALSE(metadata.StringFileInfo.ProductName.empty());
  EXPECT_EQ(&GetMetadata(), &metadata);  // made once
}

TEST(VersionTest, FallsBackToNowWhenTheBuildTimeDoesNotParse) {
  // A fixed time that differs from the build time used below, so the two sources of CompiledOn
  // cannot be confused.
  const SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
  // "ProductVersion" may be empty but has to be there, since ParseMetadata demands the object and
  // gives its missing numbers the value 0. Absent strings such as "FileDescription" are accepted
  // as empty.
  const char* info = R"({"FixedFileInfo": {"FileVersion": {"major": 2, "minor": 1, "patch": 3, "build": 4},
                         "ProductVersion": {}, "FileType": "01"},
                         "StringFileInfo": {"OriginalFilename": "q.exe", "ProductVersion": "2.1.3"}})";
  auto good = ParseMetadata(info, "Wed, 28 Jan 2026 10:31:55 +0000", "abc123", now);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_FALSE(good->compiled_on_error.has_value());
  EXPECT_EQ(FormatRFC3339Nano(good->metadata.CompiledOn), "2026-01-28T10:31:55Z");
  EXPECT_EQ(good->metadata.RunningSince, now);

  auto bad = ParseMetadata(info, "yesterday", "", now);
  // A bad build time is not a failure of the whole: the record is still returned, with the parse
  // error beside it.
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->compiled_on_error.has_value());
  EXPECT_EQ(bad->metadata.CompiledOn, now);

  const std::string json = VersionJSON(MakeVersion(good->metadata));
  EXPECT_EQ(
      json.substr(0, json.find(",\"running_since\"")),
      R"({"name":"q.exe","file_version":"2.1.3.4","product_version":"2.1.3",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"abc123","compiled_on":"2026-01-28T10:31:55Z")");
  EXPECT_EQ(json.back(), '}');
}

}  // namespace
}  // namespace quillon::app
