/*
 * Checks how configuration text becomes a QuillonConfig and how it goes back to text. A typical
 * test writes a JSON text to a scratch file, reads it with ReadConfigFromJSON under a table of
 * environment variables and a captured log, and then compares fields, error texts or log lines.
 * The other direction goes through SerializeConfig and writeToFile and is compared with stored
 * test data or with short fragments. The tests at the end do without the fixture: they cover
 * failing writes, a single rule parsed without a file, and the tables of severity and facility
 * codes.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/code_tables.h"
#include "config/tests/config_test_util.h"
#include "support/tests/test_folder.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "support/tests/file_size_limit.h"
#endif

namespace quillon::config {
namespace {

using testing::CapturedLog;
using testing::ReadSourceFile;
using testing::ScratchDirectory;
using testing::TableEnvironment;

// An empty table answers "not set" for every name, so variables that happen to be set on the
// machine running the tests cannot change a result.
const Environment kNoEnvironment = TableEnvironment({});

// Its callers sit in a branch that Windows builds leave out, hence the attribute against the
// unused-function warning. Binary mode keeps line endings as they are on disk, and a file that
// cannot be opened reads as an empty string.
[[maybe_unused]] std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so no files or log lines carry over from one test
// to the next.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Writes cfg.json anew on each call, which lets one test read a whole series of texts in a loop.
  // The log is not reset between calls, so its text then holds the lines of every read so far.
  Result<QuillonConfig> ReadText(const std::string& text, const Environment& environment = kNoEnvironment) {
    return ReadConfigFromJSON(dir_.Write("cfg.json", text), environment, log_.Log());
  }

  ScratchDirectory dir_;
  CapturedLog log_;
};

TEST_F(ConfigFileTest, ReadsEveryKey) {
  // If the test data file is missing, the text is empty and the reader rejects it as invalid JSON.
  // The ASSERT below then stops the test before the empty result is dereferenced.
  auto config = ReadText(ReadSourceFile("config/tests/testdata/full.json"));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->pluginPath.addRule, "/eventlog/add_rule");
  EXPECT_EQ(config->agentPath.data, "/eventlog/data");
  EXPECT_EQ(config->rSyslogFilePath, R"(C:\ProgramData\agent\rsyslog.conf)");
  // The level is optional, since a file may leave it out, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(config->logLevel.has_value());
  EXPECT_EQ(*config->logLevel, logging::kDebug);
  EXPECT_EQ(config->maxLogFileSizeInMB, 10);
  EXPECT_EQ(config->oldLogFileToKeep, 3);
  EXPECT_EQ(config->globalFetchTime, "1h");
  EXPECT_EQ(config->flushInterval, 30);
  EXPECT_EQ(config->shutdownTimeout, "10s");
  EXPECT_EQ(config->timeCheck, 1500);
  EXPECT_EQ(config->maxTime, 4);
  EXPECT_EQ(config->maxMessageLength, 5000);
  EXPECT_TRUE(config->EnableSecDescOnNamedPipe);
  EXPECT_EQ(config->minSleepStartupInSeconds, "1");
  EXPECT_EQ(config->maxSleepStartupInSeconds, "3");

  // ASSERT rather than EXPECT: with fewer rules, the indexing below would run past the end of the
  // list.
  ASSERT_EQ(config->RuleList().size(), 2u);
  const Rule& rule = config->RuleList()[0];
  EXPECT_EQ(rule.ruleID, 7);
  EXPECT_EQ(rule.collector, "winlog");
  EXPECT_EQ(rule.description, "logons <& failures>");
  EXPECT_EQ(rule.originID, "origin-1");
  EXPECT_EQ(rule.eventDetails.facility, 16);
  EXPECT_EQ(rule.eventDetails.source, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(rule.eventDetails.channel, "Security");
  EXPECT_EQ(rule.eventDetails.eventIDs, (std::vector<std::string>{"4624", "4625-4630"}));
  // Severities keep the order of the file, 5 before 3; they are not sorted.
  EXPECT_EQ(rule.eventDetails.severity, (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(rule.eventDetails.fetchTime, "30m");
  EXPECT_TRUE(rule.eventDetails.captureXMLView);
  ASSERT_EQ(rule.filters.size(), 3u);
  EXPECT_EQ(rule.filters[0].field, "message");
  EXPECT_EQ(rule.filters[0].positiveMatch->Pattern(), R"(\d+)");
  EXPECT_EQ(rule.filters[0].negativeMatch->Pattern(), "a<b>&c");
  // An empty pattern and an absent one are different things: the second filter has a positive
  // match whose text is empty, and no negative match at all.
  ASSERT_TRUE(rule.filters[1].positiveMatch.has_value());
  EXPECT_EQ(rule.filters[1].positiveMatch->Pattern(), "");
  EXPECT_FALSE(rule.filters[1].negativeMatch.has_value());
  // The backslashes before b, the quotes and t are still there. A plain JSON decoder would have
  // turned them into a backspace, bare quotes and a tab, which would change what the pattern
  // means.
  EXPECT_EQ(rule.filters[2].positiveMatch->Pattern(), R"(\bword\b|say \"hi\"|tab\t)");
  // The second rule sets nothing that differs from a default-constructed Rule.
  EXPECT_EQ(config->RuleList()[1], Rule{});
}

TEST_F(ConfigFileTest, WritesTheFileLayoutAndReadsItBackUnchanged) {
  auto config = ReadText(ReadSourceFile("config/tests/testdata/full.json"));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  const std::string path = (dir_.Path() / "written.json").string();
  ASSERT_TRUE(writeToFile(*config, path).has_value());

  // A comparison of the whole text, so key order, indentation and escaping are all part of what is
  // fixed here. A change to the layout needs a new full.written.json.
  EXPECT_EQ(dir_.Read("written.json"), ReadSourceFile("config/tests/testdata/full.written.json"));
#ifndef _WIN32
  // The word struct is required, because a function named stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which are 0644 for a file that
  // did not exist before the write.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
#endif

  auto again = ReadConfigFromJSON(path, kNoEnvironment, log_.Log());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Compares values, not text. Patterns take part by their pattern text, so one that came back
  // with different escaping would show up here.
  EXPECT_EQ(*again, *config);
  // A second rewrite changes nothing either.
  ASSERT_TRUE(writeToFile(*again, path).has_value());
  EXPECT_EQ(dir_.Read("written.json"), ReadSourceFile("config/tests/testdata/full.written.json"));
}

TEST_F(ConfigFileTest, WritesTopLevelKeysAlwaysAndRuleKeysOnlyWhenSet) {
  QuillonConfig config;
  std::string text = SerializeConfig(config);
  // A list that was never set is written as null. The empty list further down is written as [], so
  // the two states stay apart in the file.
  EXPECT_NE(text.find("\n   \"rules\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n   \"logLevel\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n   \"EnableSecDescOnNamedPipe\": false,"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\n   \"pluginPath\": {\n    \"shutdown\": \"\",")) << text;
  // The closing brace is indented by two blanks and no newline follows it.
  EXPECT_TRUE(text.ends_with("\n  }")) << text;

  // emplace() without arguments makes the optional hold an empty vector, which is not the same as
  // holding nothing.
  config.rules.emplace();
  text = SerializeConfig(config);
  EXPECT_NE(text.find("\n   \"rules\": [],"), std::string::npos) << text;

  config.rules->push_back(Rule{});
  text = SerializeConfig(config);
  // A default rule loses its unset keys, ruleID among them, but eventDetails is still written as
  // an empty object.
  EXPECT_NE(text.find("\"rules\": [\n    {\n     \"eventDetails\": {}\n    }\n   ],"), std::string::npos)
      << text;
}

// Four ways of giving no value lead to the same default of 15m: a missing key, blanks, an empty
// text and null. A real value such as 2h is left alone.
TEST_F(ConfigFileTest, FillsTheGlobalFetchTimeWhenEmpty) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "15m"},
      {R"({"globalFetchTime": "   "})", "15m"},
      {R"({"globalFetchTime": ""})", "15m"},
      {R"({"globalFetchTime": null})", "15m"},
      {R"({"globalFetchTime": "2h"})", "2h"},
  };
  for (const auto& [text, expected] : cases) {
    auto config = ReadText(text);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(config->globalFetchTime, expected) << text;
  }
}

// Missing and null leave the level unset. A value that is present but names no level, such as
// "verbose" or the number 3, gives the info level and does not make the read fail. Letter case
// does not matter, as "Warn" shows.
TEST_F(ConfigFileTest, ReadsTheLogLevelLikeTheLogger) {
  const std::pair<std::string, std::optional<logging::LogLevel>> cases[] = {
      {"{}", std::nullopt},
      {R"({"logLevel": null})", std::nullopt},
      {R"({"logLevel": "debug"})", logging::kDebug},
      {R"({"logLevel": "Warn"})", logging::kWarn},
      {R"({"logLevel": "verbose"})", logging::kInfo},
      {R"({"logLevel": 3})", logging::kInfo},
  };
  for (const auto& [text, expected] : cases) {
    auto config = ReadText(text);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(config->logLevel, expected) << text;
  }
  auto config = ReadText(R"({"logLevel": "debug"})");
  // The level is written under its own name and not as it was typed: "debug" goes in and "DEBUG"
  // comes out.
  EXPECT_NE(SerializeConfig(*config).find("\"logLevel\": \"DEBUG\","), std::string::npos);
}

TEST_F(ConfigFileTest, MatchesKeysIgnoringCaseWhenNoneMatchesExactly) {
  auto config = ReadText(R"({"RULES": [{"RuleId": 4, "EVENTDETAILS": {"Channel": "System"}}],
                              "timecheck": 20, "timeCheck": 30, "AGENTPATH": {"Data": "/x"}})");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ASSERT_EQ(config->RuleList().size(), 1u);
  EXPECT_EQ(config->RuleList()[0].ruleID, 4);
  EXPECT_EQ(config->RuleList()[0].eventDetails.channel, "System");
  // Both timecheck and timeCheck are present. The exact spelling gives the value, so the result is
  // 30 and not 20.
  EXPECT_EQ(config->timeCheck, 30);
  EXPECT_EQ(config->agentPath.data, "/x");
}

// Pattern texts have to be found under the same loose key matching as the other values; here
// Filters, FIELD and PositiveMatch all differ in case from the usual spelling.
TEST_F(ConfigFileTest, ReadsPatternsUnderKeysInAnyCase) {
  auto config = ReadText(R"({"rules": [{"Filters": [{"FIELD": "m", "PositiveMatch": "\\d"}]}]})");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->RuleList()[0].filters[0].positiveMatch->Pattern(), R"(\d)");
}

// The text before the rules is built to mislead a search for patterns. It holds a string with an
// escaped quote and a closing bracket inside, and a positiveMatch outside the rules that would not
// compile. Reading still has to succeed, so that pattern must not be treated as part of a rule.
TEST_F(ConfigFileTest, FindsEachPatternsTextWhateverSurroundsIt) {
  // Nested and empty containers before the rules, a byte order mark, and a repeated key whose last
  // occurrence wins for the decoded values and the pattern texts alike.
  auto config = ReadText(
      "\xEF\xBB\xBF"
      R"({"x": [[], {}, [1, {"positiveMatch": "(wrong"}], "s\"]"],
          "rules": [{"filters": [{"positiveMatch": "first"}]}],
          "rules": [{"filters": [{"field": "a", "positiveMatch": "\\d"}, {}, {"negativeMatch": "x\\\\y"}]},
                    {"filters": [{"positiveMatch": 42}]}]})");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  const auto& rules = config->RuleList();
  ASSERT_EQ(rules.size(), 2u);
  ASSERT_EQ(rules[0].filters.size(), 3u);
  EXPECT_EQ(rules[0].filters[0].positiveMatch->Pattern(), R"(\d)");
  EXPECT_FALSE(rules[0].filters[1].positiveMatch.has_value());
  // Four backslashes in the JSON text stand for two in the pattern, since each doubled backslash
  // becomes a single one.
  EXPECT_EQ(rules[0].filters[2].negativeMatch->Pattern(), R"(x\\y)");
  // A number in place of a pattern is accepted and read as its text.
  EXPECT_EQ(rules[1].filters[0].positiveMatch->Pattern(), "42");
}

TEST_F(ConfigFileTest, CleansThePathLexically) {
  std::filesystem::create_directory(dir_.Path() / "sub");
  dir_.Write("cfg.json", R"({"maxTime": 9})");
  // The path goes down into sub and back up again; sub/.././cfg.json shortens to cfg.json, where
  // maxTime is 9.
  auto config = ReadConfigFromJSON((dir_.Path() / "sub" / ".." / "." / "cfg.json").string(), kNoEnvironment,
                                   log_.Log());
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->maxTime, 9);
}

// One input that must be refused, with the wording that its error has to contain.
struct BadInput {
  std::string text;
  std::string reason;  // a part of the error text
};

TEST_F(ConfigFileTest, RejectsBadInputWithAClearReason) {
  // The cases run from broken syntax through wrong types to values out of range.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Positions in the error
  // paths count from zero, so rules[1] is the second rule. The last two are well-formed integers
  // that are refused for being negative.
  const BadInput cases[] = {
      {"", "invalid JSON"},
      {"{\"rules\": [", "invalid JSON"},
      {"{} trailing", "invalid JSON"},
      {"[]", "cannot read the configuration: expected an object, found a list"},
      {R"({"maxLogFileSizeInMB": "10"})", "\"maxLogFileSizeInMB\": expected an integer, found a string"},
      {R"({"timeCheck": 1.5})", "\"timeCheck\": expected an integer, found the number 1.5"},
      {R"({"maxTime": 9223372036854775808})", "\"maxTime\": the number 9223372036854775808 is out of range"},
      {R"({"pluginPath": "x"})", "\"pluginPath\": expected an object, found a string"},
      {R"({"rules": {}})", "\"rules\": expected a list, found an object"},
      {R"({"rules": [{"eventDetails": {"severity": ["5"]}}]})",
       "\"rules[0].eventDetails.severity[0]\": expected an integer, found a string"},
      {R"({"rules": [{"eventDetails": {"captureXMLView": "yes"}}]})",
       "expected true or false, found a string"},
      {R"({"rules": [{}, {"filters": [{"positiveMatch": "(a"}]}]})",
       "cannot read \"rules[1].filters[0].positiveMatch\": error parsing regexp: missing ): (a"},
      {R"({"rules": [{"filters": [{"negativeMatch": ["a"]}]}]})", "expected a pattern text, found a list"},
      {R"({"timeCheck": -1})", "\"timeCheck\" must not be negative, found -1"},
      {R"({"flushInterval": -30})", "\"flushInterval\" must not be negative, found -30"},
  };
  for (const auto& c : cases) {
    auto config = ReadText(c.text);
    // Stops at the first text that is wrongly accepted, because a successful result has no error
    // to read below.
    ASSERT_FALSE(config.has_value()) << c.text;
    // Looks for a fragment, since the full text also holds parts that the table leaves out.
    EXPECT_NE(config.error().Text().find(c.reason), std::string::npos)
        << c.text << "\n  got: " << config.error().Text();
  }
}

TEST_F(ConfigFileTest, LogsAFailedReadWithThePath) {
  const std::string path = (dir_.Path() / "missing.json").string();
  auto config = ReadConfigFromJSON(path, kNoEnvironment, log_.Log());
  ASSERT_FALSE(config.has_value());
  // The wording for a missing file differs between systems, so it comes from a helper instead of
  // being spelled out here.
  const std::string missing = quillon::testing::SystemFailureTexts().missing_file;
  EXPECT_EQ(config.error().Text(), "open " + path + ": " + missing);
  const std::string lines = log_.Text();
  EXPECT_NE(lines.find("DEBUG  Looking for JSON config file (" + path + ")"), std::string::npos) << lines;
  // The error text appears twice in this line: once in front of the message and once again after
  // "failed:".
  EXPECT_NE(lines.find("ERROR  open " + path + ": " + missing + " Reading configuration from JSON (" + path +
                       ") failed: open " + path + ": " + missing + "\n"),
            std::string::npos)
      << lines;
}

TEST_F(ConfigFileTest, AppliesTheEnvironmentOverTheFile) {
  const std::string text = R"({"pluginPath": {"shutdown": "/from/file", "reload": "/reload/file"},
                               "timeCheck": 100, "maxTime": 2, "globalFetchTime": "1h",
                               "rules": [{"ruleID": 1}]})";
  // The names are QLN_ followed by the key path in capitals, with an underscore between levels:
  // pluginPath.shutdown is set by QLN_PLUGINPATH_SHUTDOWN.
  auto config = ReadText(text, TableEnvironment({
                                   {"QLN_PLUGINPATH_SHUTDOWN", "/from/env"},
                                   {"QLN_PLUGINPATH_RELOAD", ""},  // empty: the file's value stays
                                   {"QLN_TIMECHECK", "250"},
                                   {"QLN_MAXTIME", "soon"},  // not a number: reported, file value stays
                                   {"QLN_ENABLESECDESCONNAMEDPIPE", "true"},
                                   {"QLN_GLOBALFETCHTIME", "30m"},
                                   {"QLN_RULES", R"([{"ruleID": 2, "filters": [{"positiveMatch": "\\w"}]}])"},
                               }));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->pluginPath.shutdown, "/from/env");
  EXPECT_EQ(config->pluginPath.reload, "/reload/file");
  // Routes that neither the file nor the environment set take their defaults.
  EXPECT_EQ(config->pluginPath.addRule, "/eventlog/add_rule");
  EXPECT_EQ(config->pluginPath.deleteRule, "/eventlog/delete_rule");
  EXPECT_EQ(config->agentPath.data, "/eventlog/data");
  EXPECT_EQ(config->timeCheck, 250);
  EXPECT_EQ(config->maxTime, 2);
  EXPECT_TRUE(config->EnableSecDescOnNamedPipe);
  EXPECT_EQ(config->globalFetchTime, "30m");
  // QLN_RULES replaces the list as a whole and does not merge into it: rule 1 from the file is
  // gone and rule 2 stands alone.
  ASSERT_EQ(config->RuleList().size(), 1u);
  EXPECT_EQ(config->RuleList()[0].ruleID, 2);
  // JSON given in a variable gets the same pattern treatment as the file: the doubled backslash
  // becomes one.
  EXPECT_EQ(config->RuleList()[0].filters[0].positiveMatch->Pattern(), R"(\w)");
  // An integer that cannot be parsed leaves a log line and does not make the read fail, unlike the
  // same mistake in the file.
  EXPECT_NE(log_.Text().find("ERROR  QLN_MAXTIME: invalid integer \"soon\" Reading env variables failed\n"),
            std::string::npos)
      << log_.Text();
}

// The file is an empty object, so -5 can come from the variable alone. This pins the order of
// steps: the check for negative values must run after the environment has been applied, and unlike
// an unreadable number it fails the read.
TEST_F(ConfigFileTest, RejectsANegativeValueFromTheEnvironment) {
  auto config = ReadText("{}", TableEnvironment({{"QLN_FLUSHINTERVAL", "-5"}}));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "\"flushInterval\" must not be negative, found -5");
}

TEST(WriteToFileTest, ReportsAFileThatCannotBeCreated) {
  ScratchDirectory dir;
  // The parent directory does not exist, and writeToFile is expected to report that and not to
  // create it.
  const std::string path = (dir.Path() / "no-such-dir" / "cfg.json").string();
  auto status = writeToFile(QuillonConfig{}, path);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "open " + path + ": " + quillon::testing::SystemFailureTexts().missing_folder);
}

TEST(WriteToFileTest, AWriteThatFailsPartWayLeavesThePreviousFileWhole) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no file size limit to make a write fail part-way";
#else
  ScratchDirectory dir;
  const std::string path = (dir.Path() / "cfg.json").string();
  QuillonConfig before;
  before.agentPath.data = "/eventlog/data";
  ASSERT_TRUE(writeToFile(before, path).has_value());
  // 0640 differs from the 0644 that a new file gets, so the check at the end can tell kept
  // permissions from fresh ones.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string previous = ReadFileText(path);

  // A file size limit makes the write fail part-way, as a full disk would.
  QuillonConfig after = before;
  // 4096 characters are far beyond the limit of 64 bytes set below, so the new text cannot fit.
  after.agentPath.data = std::string(4096, 'x');
  // Declared outside the block so that the result can be examined after the limit is gone. The
  // checks below read and write files themselves.
  Status status;
  {
    // Lives until the end of the block. The later write of the same configuration has to succeed,
    // so the limit must not outlast it.
    quillon::testing::FileSizeLimit limit(64);
    ASSERT_TRUE(limit.Set());
    status = writeToFile(after, path);
  }

  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "write " + path + ": file too large");
  EXPECT_EQ(ReadFileText(path), previous);
  // Counts the directory entries. One means that cfg.json is alone and the failed write left no
  // partial file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);  // no leftovers

  // The same configuration that failed before now goes through, which shows that the size limit
  // was the cause and that the failure left nothing in the way.
  ASSERT_TRUE(writeToFile(after, path).has_value());
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0640u);  // the file keeps its permissions
  EXPECT_NE(ReadFileText(path).find(after.agentPath.data), std::string::npos);
#endif
}

TEST(ParseRuleTest, ReadsOneRuleAsTheCommandsCarryIt) {
  auto rule = ParseRule(R"({"ruleID": 3, "eventDetails": {"channel": "Application", "eventIDs": ["1"]},
                            "filters": [{"field": "message", "negativeMatch": "a<b>&c"}]})");
  ASSERT_TRUE(rule.has_value()) << rule.error().Text();
  EXPECT_EQ(rule->ruleID, 3);
  EXPECT_EQ(rule->eventDetails.channel, "Application");
  EXPECT_EQ(rule->filters[0].negativeMatch->Pattern(), "a<b>&c");
  // A rule parsed on its own is as strict about types as one in a file: an id given as text is
  // refused.
  EXPECT_FALSE(ParseRule(R"({"ruleID": "3"})").has_value());
}

// Severity and facility codes are turned into texts and back. Lookups by name need the exact text,
// so a caller with other letter case finds nothing.
TEST(CodeTablesTest, TranslatesCodesBothWays) {
  EXPECT_EQ(severityNames().size(), 6u);
  EXPECT_EQ(severityNames().at(0), "Emergency");
  EXPECT_EQ(severityNames().at(5), "Information");
  EXPECT_EQ(severityByName().at("Warning"), 4);
  EXPECT_FALSE(severityByName().contains("warning"));  // exact texts only

  EXPECT_EQ(facilityNames().size(), 24u);
  EXPECT_EQ(facilityNames().at(16), "Security");
  EXPECT_EQ(facilityNames().at(17), "System");
  EXPECT_EQ(facilityNames().at(18), "Application");
  EXPECT_EQ(facilityNames().at(19), "CustomLog");
  EXPECT_EQ(facilityNames().at(20), "local use 4  (local4)");
  EXPECT_EQ(facilityByName().at("CustomLog"), kFacilityCustomLog);
  EXPECT_EQ(facilityByName().at("security/authorization messages"), 4);
  // Every text but the shared one leads back to its own code.
  for (const auto& [code, text] : facilityNames()) {
    // Code 10 shares its text with another code, and a lookup by text can lead back to one code at
    // most, so the round trip cannot hold for it.
    if (code == 10) continue;
    EXPECT_EQ(facilityByName().at(text), code) << text;
  }
}

}  // namespace
}  // namespace quillon::config
