/*
 * Checks the holder of the configuration in use: loading, reloading, editing and handing out
 * snapshots. Each test starts from the same small file and rewrites it or edits the configuration
 * held in memory. The rule behind the checks is that a configuration once handed out stays
 * unchanged, because reloads and edits put a new object in its place.
 */
#include "config/current_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/tests/config_test_util.h"

namespace quillon::config {
namespace {

using testing::CapturedLog;
using testing::ScratchDirectory;
using testing::TableEnvironment;

class CurrentConfigTest : public ::testing::Test {
 protected:
  // Reads nothing yet; the file is opened when a test calls LoadConfig. The object is built
  // directly in the caller's variable, so the type need not be movable.
  CurrentConfig MakeCurrent() { return CurrentConfig(path_, TableEnvironment({}), &log_.Log()); }

  ScratchDirectory dir_;
  CapturedLog log_;
  // Its initializer uses dir_, and members are initialized in order of declaration, so dir_ must
  // stay above it.
  std::string path_ = dir_.Write("cfg.json", R"({"maxTime": 1, "rules": [{"ruleID": 1}]})");
};

TEST_F(CurrentConfigTest, LoadsOnceAndHandsOutTheSameConfiguration) {
  CurrentConfig current = MakeCurrent();
  EXPECT_EQ(current.Snapshot(), nullptr);
  auto first = current.LoadConfig();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ((*first)->maxTime, 1);

  dir_.Write("cfg.json", R"({"maxTime": 2})");
  auto second = current.LoadConfig();
  ASSERT_TRUE(second.has_value());
  // Compares pointers: the second call returns the same object although the file has changed in
  // between.
  EXPECT_EQ(*second, *first);  // no second read
  EXPECT_EQ(current.Snapshot(), *first);
}

TEST_F(CurrentConfigTest, ReloadReplacesTheCurrentButNotWhatWasHandedOut) {
  CurrentConfig current = MakeCurrent();
  auto started = current.LoadConfig();
  ASSERT_TRUE(started.has_value());

  dir_.Write("cfg.json", R"({"maxTime": 2})");
  auto reloaded = current.ReloadConfig();
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
  EXPECT_EQ((*reloaded)->maxTime, 2);
  EXPECT_EQ(current.Snapshot()->maxTime, 2);
  EXPECT_EQ((*started)->maxTime, 1);  // start-up's object keeps its values
}

TEST_F(CurrentConfigTest, AFailedReloadKeepsThePreviousConfiguration) {
  CurrentConfig current = MakeCurrent();
  ASSERT_TRUE(current.LoadConfig().has_value());

  // Valid JSON with a text where an integer is expected, so the reload fails on the value's type.
  dir_.Write("cfg.json", R"({"maxTime": "two"})");
  auto reloaded = current.ReloadConfig();
  ASSERT_FALSE(reloaded.has_value());
  ASSERT_NE(current.Snapshot(), nullptr);
  EXPECT_EQ(current.Snapshot()->maxTime, 1);
  // Rule editing still has a configuration to work on.
  EXPECT_TRUE(current
                  .Edit([](QuillonConfig& config) {
                    config.rules->push_back(Rule{.ruleID = 2});
                    return Ok();
                  })
                  .has_value());
  EXPECT_EQ(current.Snapshot()->RuleList().size(), 2u);
}

TEST_F(CurrentConfigTest, EditsACopyAndKeepsItWhateverTheEditReturns) {
  CurrentConfig current = MakeCurrent();
  EXPECT_FALSE(current.Edit([](QuillonConfig&) { return Ok(); }).has_value());  // nothing loaded yet

  auto before = current.LoadConfig();
  ASSERT_TRUE(before.has_value());
  // The edit changes its copy and then reports a failure. The status goes back to the caller, yet
  // the changed copy becomes current: two rules now, while the snapshot taken earlier still has
  // one. An edit that wants no change on failure must leave its argument alone.
  auto status = current.Edit([](QuillonConfig& config) -> Status {
    config.rules->push_back(Rule{.ruleID = 9});
    return Fail("file could not be written");
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "file could not be written");
  EXPECT_EQ(current.Snapshot()->RuleList().size(), 2u);
  EXPECT_EQ((*before)->RuleList().size(), 1u);
}

TEST_F(CurrentConfigTest, ConcurrentEditsAreNotLost) {
  CurrentConfig current = MakeCurrent();
  ASSERT_TRUE(current.LoadConfig().has_value());
  constexpr int kThreads = 4;
  constexpr int kEditsPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEditsPerThread; ++i) {
        (void)current.Edit([](QuillonConfig& config) {
          config.rules->push_back(Rule{});
          return Ok();
        });
        ASSERT_NE(current.Snapshot(), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // One rule from the file plus 4 times 50 added ones makes 201. If two threads could copy the
  // same configuration and each store its result, one rule would be lost and the count would be
  // lower.
  EXPECT_EQ(current.Snapshot()->RuleList().size(), 1u + kThreads * kEditsPerThread);
}

}  // namespace
}  // namespace quillon::config
