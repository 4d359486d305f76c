// The expiring cache and the message-files cache, driven by a fake clock.
#include "eventlog/cache.h"

#include <gtest/gtest.h>

#include <mutex>

#include "eventlog/message_files_cache.h"
#include "eventlog/tests/reader_test_support.h"

namespace quillon::eventlog {
namespace {

using namespace std::chrono_literals;

struct Evicted {
  std::string key;
  int value;
  bool operator==(const Evicted&) const = default;
};

// Gives each test a cache with a 120 s time to live on a clock that moves only when told to, and
// records what the eviction listener receives.
class CacheTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  std::vector<Evicted> evicted_;
  // Declared last because it uses the clock and its listener appends to evicted_. Members are
  // destroyed in reverse order, so both outlive the cache.
  Cache<std::string, int> cache_{120s, clock_, [this](const std::string& key, const int& value) {
                                   evicted_.push_back({key, value});
                                 }};
};

TEST_F(CacheTest, ReadsRefreshTheTimeToLiveAndExpiryIsStrictlyAfterIt) {
  EXPECT_EQ(cache_.PutIfAbsent("a", 1), std::nullopt);
  clock_.Advance(100s);
  EXPECT_EQ(cache_.Get("a"), 1);  // now lives until 220 s
  clock_.Advance(120s);
  EXPECT_EQ(cache_.Get("a"), 1);  // exactly at its expiry it is still live; now until 340 s
  clock_.Advance(121s);
  // The read at 220 s moved the expiry to 340 s, and the clock now stands at 341 s.
  EXPECT_EQ(cache_.Get("a"), std::nullopt);
  EXPECT_EQ(cache_.Size(), 1u);  // an expired entry stays until cleaned or replaced
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(cache_.Get("missing"), std::nullopt);
}

TEST_F(CacheTest, PutIfAbsentKeepsALiveEntryAndReplacesAnExpiredOne) {
  cache_.PutIfAbsent("a", 1);
  clock_.Advance(60s);
  EXPECT_EQ(cache_.PutIfAbsent("a", 2), 1);  // present: kept and refreshed to 180 s
  clock_.Advance(119s);
  EXPECT_EQ(cache_.Get("a"), 1);
  // The read at 179 s moved the expiry to 299 s, so this step to 300 s is enough to expire the
  // entry.
  clock_.Advance(121s);
  EXPECT_EQ(cache_.PutIfAbsent("a", 3), std::nullopt);  // the expired entry goes to the listener
  EXPECT_EQ(evicted_, (std::vector<Evicted>{{"a", 1}}));
  EXPECT_EQ(cache_.Get("a"), 3);
}

TEST_F(CacheTest, CleanUpRemovesExactlyTheExpiredEntries) {
  cache_.PutIfAbsent("old", 1);
  // An explicit time to live replaces the default of 120 s for this entry, which expires after 10
  // s.
  cache_.PutIfAbsent("short", 2, 10s);
  clock_.Advance(100s);
  cache_.PutIfAbsent("young", 3);
  EXPECT_EQ(cache_.CleanUp(), 1u);
  EXPECT_EQ(evicted_, (std::vector<Evicted>{{"short", 2}}));
  // The clock reaches 121 s, one past the expiry of "old", while "young", stored at 100 s, lives
  // until 220 s.
  clock_.Advance(21s);
  EXPECT_EQ(cache_.CleanUp(), 1u);
  EXPECT_EQ(evicted_.back(), (Evicted{"old", 1}));
  EXPECT_EQ(cache_.Get("young"), 3);
  // Flush removes live entries as well, and the listener hears of them just as it does of expired
  // ones.
  EXPECT_EQ(cache_.Flush(), 1u);
  EXPECT_EQ(evicted_.back(), (Evicted{"young", 3}));
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(CacheTest, TheJanitorCleansAtEachIntervalUntilStopped) {
  cache_.PutIfAbsent("a", 1);
  cache_.StartJanitor(30s);
  // The janitor must be asleep on the fake clock before time moves, or the advance could pass
  // before its wait has begun.
  clock_.AwaitSleepers(1);
  // Passes at 30, 60, 90 and 120 s find the entry live (it expires after 120 s); the one at 150 s
  // removes it.
  for (std::uint64_t pass = 1; pass <= 5; ++pass) {
    clock_.Advance(30s);
    // The janitor's own thread runs the listener. Waiting for the pass to finish makes it valid to
    // read evicted_ below, and the wait for a sleeper then readies the next advance.
    cache_.AwaitCleanings(pass);
    clock_.AwaitSleepers(1);
    EXPECT_EQ(evicted_.size(), pass == 5 ? 1u : 0u) << "pass " << pass;
  }
  // The clock stands at 179 s, one second short of the next pass at 180 s, so the count stays at
  // 5.
  clock_.Advance(29s);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(cache_.Cleanings(), 5u);
  EXPECT_TRUE(cache_.JanitorRunning());
  cache_.StopJanitor();
  EXPECT_FALSE(cache_.JanitorRunning());
  clock_.Advance(1h);
  EXPECT_EQ(cache_.Cleanings(), 5u);
}

TEST(CacheDeathTest, StoringANullValueStopsTheProcess) {
  FakeClock clock;
  Cache<int, std::shared_ptr<int>> cache(1s, clock);
  // The statement runs in a child process, so the stop is seen there and the test itself goes on.
  EXPECT_DEATH(cache.PutIfAbsent(1, nullptr), "Cache does not support storing nil values.");
}

// ---- message-files cache ----

class MessageFilesCacheTest : public ::testing::Test {
 protected:
  // Stands in for loading a source's message files. Sources that start with "broken" fail without
  // a handle; others get handles numbered upward from 0x100, so a second load can be told from the
  // first by its number.
  MessageFiles Load(const std::string& log_name, const std::string& source) {
    std::lock_guard lock(mutex_);
    loads_.push_back(log_name + "/" + source);
    MessageFiles files;
    files.SourceName = source;
    if (source.starts_with("broken")) {
      files.Err = Error("no message resources");
      return files;
    }
    for (int i = 0; i < handles_per_load_; ++i)
      files.Handles.push_back({.File = source, .Handle = next_handle_++});
    return files;
  }
  // Notes the handle before it decides to fail, so Freed lists attempted releases too. The lock is
  // needed because the cleaning task may call this from its own thread.
  Status Free(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    freed_.push_back(handle);
    if (handle == failing_handle_) return Fail("cannot free");
    return Ok();
  }
  // The callbacks use this fixture, so the cache must be gone before the fixture is. The tests
  // keep it in a local pointer for that reason.
  std::unique_ptr<messageFilesCache> Make() {
    return newMessageFilesCache(
        "Application",
        [this](const std::string& log, const std::string& source) { return Load(log, source); },
        [this](std::uintptr_t handle) { return Free(handle); }, clock_, diagnostics_);
  }
  std::vector<std::uintptr_t> Freed() {
    std::lock_guard lock(mutex_);
    return freed_;
  }

  FakeClock clock_;
  testing::CapturedLog log_;
  Diagnostics diagnostics_{log_.Log()};
  std::mutex mutex_;
  std::vector<std::string> loads_;
  std::vector<std::uintptr_t> freed_;
  std::uintptr_t next_handle_ = 0x100;
  // Load hands out handles from 0x100 upward, so 0 matches none of them and releases succeed
  // unless a test sets this.
  std::uintptr_t failing_handle_ = 0;
  int handles_per_load_ = 1;
};

TEST_F(MessageFilesCacheTest, UseKeepsAnEntryAndAnExpiredOneIsReloadedWithItsHandleReleased) {
  auto cache = Make();
  EXPECT_EQ(cache->get("Svc").Handles.at(0).Handle, 0x100u);
  clock_.Advance(10s);
  EXPECT_EQ(cache->get("Svc").Handles.at(0).Handle, 0x100u);
  clock_.Advance(120s);  // 130 s after the first use, 120 s after the second
  // The second use at 10 s set the expiry to 130 s, and an entry is still live at exactly that
  // time. This use moves the expiry to 250 s.
  EXPECT_EQ(cache->get("Svc").Handles.at(0).Handle, 0x100u);
  EXPECT_EQ(loads_, (std::vector<std::string>{"Application/Svc"}));

  clock_.Advance(121s);  // expired; looked up before a cleaning pass came
  // At 251 s the entry is expired. A new load gets handle 0x101, and replacing the old entry
  // evicts it, which releases 0x100.
  EXPECT_EQ(cache->get("Svc").Handles.at(0).Handle, 0x101u);
  EXPECT_EQ(loads_.size(), 2u);
  EXPECT_EQ(Freed(), (std::vector<std::uintptr_t>{0x100}));
  EXPECT_EQ(log_.Lines().Count("messageFilesCache[Application] Evicting messageFiles {SourceName:Svc"), 1);
}

TEST_F(MessageFilesCacheTest, TheCleaningTaskReleasesExpiredEntriesWithinThirtySeconds) {
  auto cache = Make();
  cache->get("Svc");
  clock_.AwaitSleepers(1);
  clock_.Advance(121s);  // one missed tick is dropped: the janitor runs once, at 121 s
  cache->Entries().AwaitCleanings(1);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Freed(), (std::vector<std::uintptr_t>{0x100}));
  EXPECT_EQ(cache->Entries().Size(), 0u);
}

TEST_F(MessageFilesCacheTest, AFailedLoadIsCachedAndNotRetriedWhileInUse) {
  auto cache = Make();
  MessageFiles first = cache->get("broken source");
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(first.Err->Text(), "no message resources");
  // Ten steps of 11 s end at 110 s, so the failed load from the start is still held and Load is
  // not called again.
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(11s);
    EXPECT_TRUE(cache->get("broken source").Err);
  }
  EXPECT_EQ(loads_.size(), 1u);
  cache->Close();
  EXPECT_TRUE(Freed().empty());  // a failed load holds no handle
}

TEST_F(MessageFilesCacheTest, AFailingFreeIsReportedAndTheOtherHandlesAreStillReleased) {
  handles_per_load_ = 3;
  // The middle one of three handles fails, which shows that the release goes on to 0x102 after the
  // error.
  failing_handle_ = 0x101;
  auto cache = Make();
  cache->get("Svc");
  clock_.Advance(121s);
  cache->Entries().CleanUp();
  EXPECT_EQ(Freed(), (std::vector<std::uintptr_t>{0x100, 0x101, 0x102}));
  EXPECT_EQ(log_.Lines().Count("messageFilesCache[Application] FreeLibrary error for handle 0x101"), 1);
}

TEST_F(MessageFilesCacheTest, ALoadThatLostTheRaceIsReleasedAndThePresentEntryReturned) {
  // Declared before it is filled because the loader captures it by reference; the loader runs only
  // when get is called, after the assignment.
  std::unique_ptr<messageFilesCache> cache;
  cache = newMessageFilesCache(
      "Application",
      [&](const std::string& log, const std::string& source) {
        // Another lookup stores its load while this one is loading.
        MessageFiles other{
            .SourceName = source, .Err = std::nullopt, .Handles = {{.File = "", .Handle = 0x999}}};
        // Takes the place in the cache before the outer load returns. The outer get then finds
        // 0x999 present, returns that and must release its own handle 0x100.
        cache->Entries().PutIfAbsent(source, other);
        return Load(log, source);
      },
      [this](std::uintptr_t handle) { return Free(handle); }, clock_, diagnostics_);
  EXPECT_EQ(cache->get("Svc").Handles.at(0).Handle, 0x999u);
  EXPECT_EQ(Freed(), (std::vector<std::uintptr_t>{0x100}));
}

TEST_F(MessageFilesCacheTest, CloseStopsTheCleaningTaskAndReleasesEveryHandle) {
  auto cache = Make();
  cache->get("A");
  cache->get("B");
  EXPECT_TRUE(cache->Entries().JanitorRunning());
  cache->Close();
  EXPECT_FALSE(cache->Entries().JanitorRunning());
  EXPECT_EQ(Freed(), (std::vector<std::uintptr_t>{0x100, 0x101}));
  // A second Close and the destruction behind it must release nothing again: two sources mean two
  // releases in all.
  cache->Close();
  cache.reset();
  EXPECT_EQ(Freed().size(), 2u);
}

}  // namespace
}  // namespace quillon::eventlog
