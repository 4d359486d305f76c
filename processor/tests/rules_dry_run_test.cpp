/*
 * Runs RunRulesDryRun on configurations written to a scratch folder and checks the text report it
 * produces. The event log is replaced by scripted readers, the clock by a fake one and the message
 * lookup by a lambda with fixed answers. A test writes its files and, where events matter, scripts
 * the reader before the run, because the reader is made during it. The checks search for fragments
 * of the report, and most print the whole report on failure.
 */
#include "processor/rules_dry_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "processor/tests/processor_test_util.h"
#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::processor {
namespace {

using testing::MakeRecord;
using testing::ReaderFarm;
using testing::ScriptedReader;

class RulesDryRunTest : public ::testing::Test {
 protected:
  RulesDryRunTest() {
    folder_ = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-dry-run-").string()).value_or("");
  }
  ~RulesDryRunTest() override { quillon::testing::RemoveTree(folder_); }
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the path is returned. The full path can go straight to Run.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name) << text;
    return (folder_ / name).string();
  }
  // For runs that must succeed. The status is checked with EXPECT because GoogleTest's ASSERT
  // macros need a function returning void, so the report comes back even after a failed check.
  std::string Run(const std::string& config_path, bool match, bool api_present = true) {
    RulesDryRunOptions options;
    options.match = match;
    options.quiet = std::chrono::milliseconds(300);
    options.environment.clock = &clock_;
    options.environment.api_present = [api_present] { return api_present; };
    options.environment.factory = farm_.Factory();
    // Only record 12 resolves. The error for any other record drives the fallback to the event
    // data, which the match test checks with record 13.
    options.environment.lookup = [](const std::string&, std::uint64_t record_id,
                                    logging::Log&) -> Result<std::string> {
      if (record_id == 12) return std::string("looked up for 12");
      return Fail("The specified resource type cannot be found in the image file.");
    };
    std::ostringstream out;
    Status status = RunRulesDryRun(config_path, options, out);
    EXPECT_TRUE(status) << status.error().Text();
    return out.str();
  }

  std::filesystem::path folder_;
  FakeClock clock_;
  ReaderFarm farm_;
};

// Each rule takes a different path: rule 1 gets a reader although "WinLog" and "security" differ
// in letter case from the names in the report, rule 2 belongs to another collector, and rule 3 has
// no channel, so its reader cannot be configured.
constexpr const char* kConfig = R"({
  "globalFetchTime": "30m",
  "rules": [
    {"ruleID": 1, "collector": "WinLog", "description": "logons", "originID": "o-1",
     "eventDetails": {"channel": "security", "eventIDs": ["4624", "4625"], "severity": [4, 5], "source": "Microsoft-Windows-Security-Auditing"},
     "filters": [{"field": "description", "negativeMatch": "^noise"}]},
    {"ruleID": 2, "collector": "syslog", "description": "not ours", "eventDetails": {"channel": "System"}},
    {"ruleID": 3, "collector": "winlog", "description": "bad facility", "eventDetails": {"facility": 99}}
  ]
})";

TEST_F(RulesDryRunTest, ShowsForEachRuleItsReaderConfigurationAndQuery) {
  const std::string config = Write("quillon_cfg.json", kConfig);
  // The status file is found beside the configuration by name: quillon_cfg.json leads to
  // quillon_status.json, while agent.json in the match test leads to agent_status.json. Its record
  // 5000 must come back as record_id.
  Write("quillon_status.json", R"({"lastSuccessEvent": "2023-11-14T22:03:20Z",
                                   "lastEvtRecordID": [{"channelName": "Security", "recordId": 5000}]})");
  clock_.Set(*ParseRFC3339("2023-11-14T22:13:20Z"));  // ten minutes after the last delivery
  const std::string report = Run(config, false);

  EXPECT_NE(report.find("status file: " + (folder_ / "quillon_status.json").string() + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("rule 1 of 3: \"logons\""), std::string::npos) << report;
  EXPECT_NE(report.find("  reader: Security\n"
                        "  reader configuration:\n"
                        "    name: \"Security\"\n"
                        "    record_id: 5000\n"
                        "    provider: \"Microsoft-Windows-Security-Auditing\"\n"
                        "    event_id: \"4624,4625\"\n"
                        "    level: \"Warning, Information\"\n"
                        "    include_xml: false\n"
                        "    ignore_older: 0s\n"  // a resume point is not cut by the look-back
                        "  query:\n"
                        "    <QueryList>"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("EventID=4624"), std::string::npos) << report;
  // With ignore_older at 0s the query must carry no time condition.
  EXPECT_EQ(report.find("timediff"), std::string::npos) << report;
  EXPECT_NE(report.find("rule 2 of 3: \"not ours\" (collector \"syslog\""), std::string::npos);
  EXPECT_NE(report.find("reader: none, the collector is not \"winlog\""), std::string::npos) << report;
  EXPECT_NE(report.find("rule 3 of 3: \"bad facility\""), std::string::npos);
  EXPECT_NE(report.find("  reader: none\n"), std::string::npos) << report;
  EXPECT_NE(
      report.find(
          "ERROR  1 error: event log is missing a 'name' accessing config can not connect to eventlog API"),
      std::string::npos)
      << report;
  // Nothing was opened without --match.
  for (const auto& reader : farm_.Readers()) EXPECT_EQ(reader->Opens(), 0);
}

TEST_F(RulesDryRunTest, MatchPrintsTheBodiesOfTheEventsTheRuleKeepsAndStops) {
  farm_.OnNew("Security", [](ScriptedReader& reader) {
    // An empty message forces the lookup, which answers for record 12.
    eventlog::Record without_message = MakeRecord("Security", 12, 4624, "Information", "");
    eventlog::Record from_data = MakeRecord("Security", 13, 4625, "Information", "");
    // The lookup fails for record 13, so its message is the data values joined by a space: "bob
    // 0xc000006d".
    from_data.EventData.Pairs = {{"TargetUserName", "bob"}, {"Status", "0xc000006d"}};
    // Record 11 begins with "noise" and is dropped by the rule's negativeMatch "^noise".
    reader.Push({MakeRecord("Security", 10, 4624, "Information", "first logon"),
                 MakeRecord("Security", 11, 4624, "Information", "noise to drop"), without_message,
                 from_data});
  });
  const std::string report = Run(Write("agent.json", kConfig), true);

  // The source is Test-Provider although rule 1 names another one: with the API present the source
  // is selected by the reader's query, which the scripted reader does not apply. The originID
  // comes from the rule, not from the record.
  const std::string first =
      R"({"hostname":"HOST01","source":"Test-Provider","legacySourceName":"","channel":"Security",)"
      R"("facility":16,"severity":5,"logLevel":"Information","eventID":4624,"message":"first logon",)"
      R"("xmlView":"","createdAt":"2026-01-28T10:31:55Z","duplications":0,"originID":"o-1"})";
  EXPECT_NE(report.find("  events:\n" + first + "\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("noise to drop"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("message":"looked up for 12")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("message":"bob 0xc000006d")"), std::string::npos) << report;
  // No status file beside this configuration: reading starts without resume points.
  EXPECT_NE(report.find("status file: " + (folder_ / "agent_status.json").string() +
                        " (not used: JSONFileNotFound"),
            std::string::npos)
      << report;
  // Must be an ASSERT, since the next checks index the first reader.
  ASSERT_FALSE(farm_.Readers().empty());
  EXPECT_EQ(farm_.Readers()[0]->Opens(), 1);
  EXPECT_FALSE(farm_.Readers()[0]->IsOpen());
}

TEST_F(RulesDryRunTest, WithoutTheAPITheRulesChecksSelectAndNoQueryIsShown) {
  // Against rule 1, record 1 fits, record 2 has an ID outside 4624 and 4625, and record 3 has a
  // wanted ID but another source. With no query to select them, the last two must be dropped by
  // the rule's own checks.
  farm_.OnNew("Security", [](ScriptedReader& reader) {
    reader.Push(
        {MakeRecord("Security", 1, 4624, "Information", "kept", "Microsoft-Windows-Security-Auditing"),
         MakeRecord("Security", 2, 4634, "Information", "other id", "Microsoft-Windows-Security-Auditing"),
         MakeRecord("Security", 3, 4624, "Information", "other source", "Someone-Else")});
  });
  const std::string report = Run(Write("quillon_cfg.json", kConfig), true, false);
  EXPECT_EQ(report.find("query:"), std::string::npos) << report;
  EXPECT_EQ(report.find("provider:"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("message":"kept")"), std::string::npos) << report;
  EXPECT_EQ(report.find("other id"), std::string::npos) << report;
  EXPECT_EQ(report.find("other source"), std::string::npos) << report;
}

TEST_F(RulesDryRunTest, AConfigurationThatCannotBeLoadedFails) {
  RulesDryRunOptions options;
  options.environment.factory = farm_.Factory();
  std::ostringstream out;
  // Called directly because Run expects success. The file does not exist, so the error must name
  // the loading step.
  Status status = RunRulesDryRun((folder_ / "missing.json").string(), options, out);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Text().find("loading the configuration"), std::string::npos);
}

}  // namespace
}  // namespace quillon::processor
