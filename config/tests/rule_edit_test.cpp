/*
 * Checks how rules are compared, found, added and deleted. RulesMatch decides whether two rules
 * count as the same; the tests for finding, adding and deleting build on that comparison. Edits
 * are followed in two places, the snapshot in memory and the text of the file, and both must agree
 * after success and stay unchanged after a refusal or a failed write.
 */
#include "config/rule_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/tests/config_test_util.h"

namespace quillon::config {
namespace {

using testing::CapturedLog;
using testing::ScratchDirectory;
using testing::TableEnvironment;

// Does not end the test on bad JSON: it records a failure and returns an empty rule, so the caller
// carries on with that.
Rule ParseOrDie(std::string_view json) {
  auto rule = ParseRule(json);
  EXPECT_TRUE(rule.has_value()) << json << ": " << (rule ? "" : rule.error().Text());
  return rule ? *rule : Rule{};
}

// A rule with every member set, so that each one can be changed on its own.
const char* const kFullRule = R"({
  "ruleID": 7, "collector": "winlog", "description": "logons", "originID": "origin-1",
  "eventDetails": {"facility": 16, "source": "Security-Auditing", "channel": "Security",
                   "eventIDs": ["4624", "4625-4630"], "severity": [5, 3], "fetchTime": "30m",
                   "captureXMLView": true},
  "filters": [{"field": "message", "positiveMatch": "\\d+", "negativeMatch": "guest"},
              {"field": "source", "positiveMatch": "^Sec"}]})";

TEST(RulesMatchTest, ComparesEveryMemberButTheChannelAndTheXmlViewFlag) {
  const Rule base = ParseOrDie(kFullRule);
  struct Case {
    const char* name;
    std::function<void(Rule&)> change;
    bool matches;
  };
  // The comparison goes by text and not by meaning. 30m and 0.5h are the same length of time, and
  // \d+ and [0-9]+ accept the same digits here, yet each pair counts as different. The order of
  // event ids, severities and filters counts too.
  const Case cases[] = {
      {"unchanged", [](Rule&) {}, true},
      {"channel", [](Rule& r) { r.eventDetails.channel = "System"; }, true},
      {"channel emptied", [](Rule& r) { r.eventDetails.channel.clear(); }, true},
      {"xml view flag", [](Rule& r) { r.eventDetails.captureXMLView = false; }, true},
      {"rule id", [](Rule& r) { r.ruleID = 8; }, false},
      {"collector letter case", [](Rule& r) { r.collector = "WinLog"; }, false},
      {"description trailing blank", [](Rule& r) { r.description += " "; }, false},
      {"origin", [](Rule& r) { r.originID = "origin-2"; }, false},
      {"facility", [](Rule& r) { r.eventDetails.facility = 17; }, false},
      {"source", [](Rule& r) { r.eventDetails.source = "security-auditing"; }, false},
      {"fetch time written otherwise", [](Rule& r) { r.eventDetails.fetchTime = "0.5h"; }, false},
      {"event ids reordered",
       [](Rule& r) { std::swap(r.eventDetails.eventIDs[0], r.eventDetails.eventIDs[1]); }, false},
      {"event id added", [](Rule& r) { r.eventDetails.eventIDs.push_back("1"); }, false},
      {"severities reordered",
       [](Rule& r) {
         // The base rule has 5 before 3, so this is the same set in another order.
         r.eventDetails.severity = {3, 5};
       },
       false},
      {"severity dropped", [](Rule& r) { r.eventDetails.severity.pop_back(); }, false},
      {"filter field", [](Rule& r) { r.filters[0].field = "Message"; }, false},
      {"positive match absent", [](Rule& r) { r.filters[0].positiveMatch.reset(); }, false},
      {"negative match absent", [](Rule& r) { r.filters[0].negativeMatch.reset(); }, false},
      {"same meaning, other pattern text",
       [](Rule& r) { r.filters[0].positiveMatch = *Regexp::Compile("[0-9]+"); }, false},
      {"filters reordered", [](Rule& r) { std::swap(r.filters[0], r.filters[1]); }, false},
      {"filter dropped", [](Rule& r) { r.filters.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    Rule other = base;
    c.change(other);
    EXPECT_EQ(RulesMatch(base, other), c.matches) << c.name;
    // Asked in both directions, since the answer must not depend on which rule is the stored one.
    EXPECT_EQ(RulesMatch(other, base), c.matches) << c.name << " (reversed)";
  }
}

TEST(RulesMatchTest, APresentSideMatchesOnlyAPresentSide) {
  // An empty pattern is present and matches everything; it is not the same as an absent side.
  Rule with_empty = ParseOrDie(R"({"filters": [{"field": "f", "positiveMatch": ""}]})");
  Rule without = ParseOrDie(R"({"filters": [{"field": "f"}]})");
  ASSERT_TRUE(with_empty.filters[0].positiveMatch.has_value());
  EXPECT_FALSE(RulesMatch(with_empty, without));
  // A side given as null counts as absent, so these two rules are the same.
  EXPECT_TRUE(RulesMatch(without, ParseOrDie(R"({"filters": [{"field": "f", "positiveMatch": null}]})")));
}

TEST(FindRuleTest, FindsTheFirstMatchInListOrder) {
  QuillonConfig config;
  EXPECT_FALSE(FindRule(config, Rule{}).found);  // no list at all
  EXPECT_EQ(FindRule(config, Rule{}).index, -1);

  // The second and third rules differ in their channel alone and therefore count as equal.
  config.rules = {ParseOrDie(R"({"ruleID": 1})"),
                  ParseOrDie(R"({"ruleID": 2, "eventDetails": {"channel": "A"}})"),
                  ParseOrDie(R"({"ruleID": 2, "eventDetails": {"channel": "B"}})")};
  // Channel C is on neither stored rule, but channels are ignored. Both rules with id 2 match, and
  // the first one, at index 1, is returned.
  RuleIndex found = FindRule(config, ParseOrDie(R"({"ruleID": 2, "eventDetails": {"channel": "C"}})"));
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.index, 1);
  RuleIndex missing = FindRule(config, ParseOrDie(R"({"ruleID": 3})"));
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.index, -1);
}

class RuleEditTest : public ::testing::Test {
 protected:
  // Loads `text` as the current configuration from a file in its own directory.
  void Start(const std::string& text) {
    // The file gets a directory of its own so that a test can remove it and make writes fail while
    // the scratch directory stays. It must exist before the file is written.
    std::filesystem::create_directory(dir_.Path() / "etc");
    path_ = dir_.Write("etc/quillon_cfg.json", text);
    // Built here and not in the fixture's constructor because the path is known only once the text
    // has been written.
    current_ = std::make_unique<CurrentConfig>(path_, TableEnvironment({}), &log_.Log());
    auto loaded = current_->LoadConfig();
    // An ASSERT in a helper leaves the helper alone: the test that called Start would go on, with
    // the failure already recorded.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  }
  std::string FileText() const { return dir_.Read("etc/quillon_cfg.json"); }
  // The rules as the file now holds them.
  std::vector<Rule> FileRules() const {
    // Parses the file's text afresh, so the result shows what was really written and owes nothing
    // to the snapshot in memory.
    auto config = ParseConfig(FileText());
    EXPECT_TRUE(config.has_value()) << FileText();
    return config ? config->RuleList() : std::vector<Rule>{};
  }
  // Returns a copy, so a list saved before an edit can be compared with the one after it.
  std::vector<Rule> MemoryRules() const { return current_->Snapshot()->RuleList(); }

  ScratchDirectory dir_;
  CapturedLog log_;
  std::string path_;
  std::unique_ptr<CurrentConfig> current_;
};

// Two rules that differ in id, channel and filters, plus two settings outside the rules that show
// whether a rewrite keeps the rest of the file.
const char* const kTwoRules = R"({"pluginPath": {"shutdown": "/eventlog/shutdown"}, "maxTime": 4,
  "rules": [{"ruleID": 1, "collector": "winlog", "eventDetails": {"channel": "System", "eventIDs": ["1", "2"]}},
            {"ruleID": 2, "collector": "winlog", "eventDetails": {"channel": "Application"},
             "filters": [{"field": "message", "positiveMatch": "a<b"}]}]})";

TEST_F(RuleEditTest, AddAppendsAndRewritesTheWholeFile) {
  Start(kTwoRules);
  const Rule added =
      ParseOrDie(R"({"ruleID": 3, "collector": "winlog", "eventDetails": {"channel": "Security"},
                                    "filters": [{"field": "user", "negativeMatch": "^(guest|\\w+\\$)$"}]})");
  ASSERT_TRUE(AddRule(*current_, added).has_value());

  std::vector<Rule> rules = MemoryRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].ruleID, 1);
  EXPECT_EQ(rules[1].ruleID, 2);
  EXPECT_EQ(rules[2], added);
  EXPECT_EQ(FileRules(), rules);
  auto file = ParseConfig(FileText());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->maxTime, 4);  // the rest of the configuration is written back too
  EXPECT_EQ(file->pluginPath.shutdown, "/eventlog/shutdown");
  // Memory and file must agree to the byte, not merely in their rules.
  EXPECT_EQ(FileText(), SerializeConfig(*current_->Snapshot()));
#ifndef _WIN32  // Windows files have no permission bits
  // These four bits together are 0644.
  EXPECT_EQ(std::filesystem::status(path_).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#endif
}

TEST_F(RuleEditTest, AddToAFileWithoutRulesStartsTheList) {
  // The key is missing altogether, so the optional list holds nothing. Adding has to create the
  // list before it can append.
  Start(R"({"maxTime": 4})");
  ASSERT_TRUE(AddRule(*current_, ParseOrDie(R"({"ruleID": 9})")).has_value());
  ASSERT_EQ(FileRules().size(), 1u);
  EXPECT_EQ(FileRules()[0].ruleID, 9);
}

TEST_F(RuleEditTest, RefusalsChangeNeitherMemoryNorFile) {
  Start(kTwoRules);
  const std::string file_before = FileText();
  const std::vector<Rule> rules_before = MemoryRules();
  struct Case {
    const char* name;
    std::function<Status()> edit;
    std::string_view error;
  };
  // The edits are stored as functions and run one by one in the loop below, so each can be checked
  // against the saved state right after it ran.
  const Case cases[] = {
      {"add, same rule on another channel",
       [&] {
         // Rule 1 is stored with channel System. With Security instead, it is still the same rule
         // and cannot be added a second time.
         return AddRule(*current_, ParseOrDie(R"({"ruleID": 1, "collector": "winlog",
                                                   "eventDetails": {"channel": "Security", "eventIDs": ["1", "2"]}})"));
       },
       kErrRuleAlreadyExist},
      {"delete, event ids in another order",
       [&] {
         // The stored ids are 1 and 2 in that order. Reversed they make another rule, so there is
         // nothing to delete.
         return DeleteRule(*current_, ParseOrDie(R"({"ruleID": 1, "collector": "winlog",
                                                      "eventDetails": {"channel": "System", "eventIDs": ["2", "1"]}})"));
       },
       kErrRuleDoesNotExist},
      {"delete, filter with a side the stored rule lacks",
       [&] {
         // The stored filter has no negative match. A filter that asks for one is a different
         // filter, even though field and positive match agree.
         return DeleteRule(*current_, ParseOrDie(R"({"ruleID": 2, "collector": "winlog",
           "filters": [{"field": "message", "positiveMatch": "a<b", "negativeMatch": "c"}]})"));
       },
       kErrRuleDoesNotExist},
  };
  for (const Case& c : cases) {
    Status status = c.edit();
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().Text(), c.error) << c.name;
    // Compared after each case and not once at the end, so a change is reported under the name of
    // the command that made it.
    EXPECT_EQ(FileText(), file_before) << c.name;
    EXPECT_EQ(MemoryRules(), rules_before) << c.name;
  }
}

TEST_F(RuleEditTest, DeleteRemovesTheFirstMatchWhateverItsChannel) {
  Start(R"({"rules": [{"ruleID": 1}, {"ruleID": 5, "eventDetails": {"channel": "System"}},
                      {"ruleID": 2}, {"ruleID": 5, "eventDetails": {"channel": "Application"}}]})");
  // Channel Security is on neither rule 5, but both match. The one at index 1 goes, which leaves
  // the ids 1, 2 and 5.
  ASSERT_TRUE(DeleteRule(*current_, ParseOrDie(R"({"ruleID": 5, "eventDetails": {"channel": "Security"}})")));

  std::vector<Rule> rules = MemoryRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].ruleID, 1);
  EXPECT_EQ(rules[1].ruleID, 2);
  EXPECT_EQ(rules[2].ruleID, 5);
  EXPECT_EQ(rules[2].eventDetails.channel, "Application");  // the second of the two equal rules stays
  EXPECT_EQ(FileRules(), rules);
}

TEST_F(RuleEditTest, DeletingTheLastRuleLeavesAnEmptyList) {
  Start(R"({"rules": [{"ruleID": 1}]})");
  ASSERT_TRUE(DeleteRule(*current_, ParseOrDie(R"({"ruleID": 1})")));
  // The file shows [] and not null: deleting the last rule empties the list but does not unset it.
  EXPECT_NE(FileText().find("\"rules\": []"), std::string::npos) << FileText();
  ASSERT_TRUE(current_->Snapshot()->rules.has_value());
  EXPECT_TRUE(current_->Snapshot()->rules->empty());
}

TEST_F(RuleEditTest, AFailedWriteKeepsTheConfigurationSoTheSameCommandCanBeRepeated) {
  Start(kTwoRules);
  const std::vector<Rule> rules_before = MemoryRules();
  const std::string file_before = FileText();
  const Rule added = ParseOrDie(R"({"ruleID": 3})");
  // A copy of the first rule, taken before the edits, so the same command can be given twice.
  const Rule deleted = rules_before[0];

  // The file's directory disappears: nothing can be written.
  std::filesystem::remove_all(dir_.Path() / "etc");
  Status add = AddRule(*current_, added);
  ASSERT_FALSE(add.has_value());
  // The start of the message is enough here; the reason after the path depends on the system.
  EXPECT_NE(add.error().Text().find("open " + path_), std::string::npos) << add.error().Text();
  // CurrentConfig::Edit keeps a changed copy even when the edit reports a failure. AddRule and
  // DeleteRule must therefore leave the rules as they were when the write fails.
  EXPECT_EQ(MemoryRules(), rules_before);
  Status del = DeleteRule(*current_, deleted);
  ASSERT_FALSE(del.has_value());
  EXPECT_NE(del.error().Text().find("open " + path_), std::string::npos) << del.error().Text();
  EXPECT_EQ(MemoryRules(), rules_before);

  // Once the file can be written again, the very same commands succeed and reach the file.
  std::filesystem::create_directory(dir_.Path() / "etc");
  // Had the failed attempt left the rule in memory, this would be refused because the rule already
  // exists. In the same way, the delete below would find nothing to remove.
  ASSERT_TRUE(AddRule(*current_, added).has_value());
  ASSERT_TRUE(DeleteRule(*current_, deleted).has_value());
  // Rule 1 is deleted and rule 3 appended, which leaves rules 2 and 3 in that order.
  std::vector<Rule> expected = {rules_before[1], added};
  EXPECT_EQ(MemoryRules(), expected);
  EXPECT_EQ(FileRules(), expected);
}

TEST_F(RuleEditTest, NothingToEditBeforeTheFirstLoad) {
  // The file holds two rules, but LoadConfig is not called, so there is no current configuration.
  CurrentConfig never_loaded(dir_.Write("quillon_cfg.json", kTwoRules), TableEnvironment({}), &log_.Log());
  EXPECT_FALSE(AddRule(never_loaded, Rule{}).has_value());
  // A search without a configuration answers "not found", while the add above reports an error.
  EXPECT_FALSE(FindRule(never_loaded, Rule{}).found);
  // The refused edit must not touch the file: writing an empty configuration here would wipe out
  // its rules.
  EXPECT_EQ(dir_.Read("quillon_cfg.json"), kTwoRules);
}

}  // namespace
}  // namespace quillon::config
