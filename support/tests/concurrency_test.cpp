// Context, wait group, channel, clock, ticker and concurrent JSON file writes. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.h"
#include "support/clock.h"
#include "support/context.h"
#include "support/json_file.h"
#include "support/wait_group.h"
#include "support/system.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Builds a tree in which root has two children and one of them a child of its own. Cancelling the
// middle must reach downwards only; cancelling the root must then reach the branch that was still
// live.
TEST(ContextTest, CancellingParentCancelsDescendantsButNotParents) {
  auto root = Context::Background();
  auto child = root->WithCancel();
  // This descendant is made by WithTransactionId, so the test also shows that a context made to
  // carry an id still follows its parent's cancellation.
  auto grandchild = child->WithTransactionId("tx-1");
  auto sibling = root->WithCancel();

  child->Cancel();
  EXPECT_TRUE(child->Cancelled());
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_FALSE(sibling->Cancelled());
  EXPECT_FALSE(root->Cancelled());

  root->Cancel();
  root->Cancel();  // idempotent
  EXPECT_TRUE(sibling->Cancelled());
  EXPECT_TRUE(root->WithCancel()->Cancelled()) << "a child of a cancelled context starts cancelled";
}

TEST(ContextTest, TransactionIdIsInherited) {
  auto carried = Context::Background()->WithTransactionId("b6f1c7de-0001-11ef-8000-0242ac120002");
  // The id is read from a further child, so WithCancel has to hand down what its parent carries.
  EXPECT_EQ(carried->WithCancel()->TransactionId(), "b6f1c7de-0001-11ef-8000-0242ac120002");
  EXPECT_EQ(Context::Background()->TransactionId(), "");
}

TEST(ContextTest, CallbacksRunOnceAndUnsubscribedOnesNever) {
  auto context = Context::Background();
  // Plain ints are enough because the checks expect the callbacks to have finished on this thread
  // when Cancel or OnCancel returns.
  int ran = 0, removed = 0;
  context->OnCancel([&] { ++ran; });
  auto token = context->OnCancel([&] { ++removed; });
  context->Unsubscribe(token);
  context->Cancel();
  context->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  context->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled context runs the callback at once";
}

TEST(ContextTest, WaitForReturnsOnCancelFromAnotherThread) {
  auto context = Context::Background();
  std::thread canceller([&] { context->Cancel(); });
  // The cancel may come before the wait or during it, and both must give true. The 10 seconds are
  // only a bound that keeps a missed wake-up from hanging the test.
  EXPECT_TRUE(context->WaitFor(10s));
  canceller.join();
  // Nobody cancels this new context, so the wait runs out and reports false.
  EXPECT_FALSE(Context::Background()->WaitFor(1ms));
}

// Each round sets 4 threads cancelling the root against 8 that each cancel one child, so a cancel
// arriving from the parent can meet a direct one on the same child. Repeating it 50 times gives
// different interleavings a chance.
TEST(ContextTest, ManyThreadsCancelConcurrently) {
  for (int round = 0; round < 50; ++round) {
    auto root = Context::Background();
    std::vector<ContextPtr> children;
    for (int i = 0; i < 8; ++i) children.push_back(root->WithCancel());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { root->Cancel(); });
    for (auto& child : children) threads.emplace_back([child] { child->Cancel(); });
    for (auto& t : threads) t.join();
    for (auto& child : children) EXPECT_TRUE(child->Cancelled());
  }
}

TEST(WaitGroupTest, WaitReturnsWhenAllTasksAreDone) {
  WaitGroup group;
  std::atomic<int> finished = 0;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 6; ++i) {
    // Counted before the thread starts; if the task did it itself, Wait could find a count of zero
    // and return too early.
    group.Add();
    tasks.emplace_back([&] {
      // Declared first so that it is destroyed last, after the increment. That is why all 6
      // increments are visible once Wait returns.
      WaitGroupDone done(group);
      finished.fetch_add(1);
    });
  }
  group.Wait();
  // Checked before the joins, so that it is Wait and not join that proves the tasks are done.
  EXPECT_EQ(finished.load(), 6);
  for (auto& t : tasks) t.join();
}

TEST(WaitGroupTest, WaitForTimesOutWhileTasksRun) {
  WaitGroup group;
  group.Add();
  // One task is still counted, so the wait must time out. After Done even a wait of 0ms succeeds,
  // because there is nothing left to wait for.
  EXPECT_FALSE(group.WaitFor(5ms));
  group.Done();
  EXPECT_TRUE(group.WaitFor(0ms));
}

TEST(ChannelTest, DeliversInOrderAndDrainsAfterClose) {
  // Room for 3 with only 2 values sent, so neither Send can block this single thread.
  Channel<int> channel(3);
  EXPECT_EQ(channel.Send(1), SendResult::kSent);
  EXPECT_EQ(channel.Send(2), SendResult::kSent);
  EXPECT_TRUE(channel.Close());
  EXPECT_FALSE(channel.Close()) << "only the first Close closes";
  EXPECT_EQ(channel.Send(3), SendResult::kClosed);
  EXPECT_EQ(channel.Receive(), 1);
  EXPECT_EQ(channel.Receive(), 2);
  // On a closed and empty channel Receive returns nothing instead of blocking, which is how
  // consumers learn to stop.
  EXPECT_EQ(channel.Receive(), std::nullopt);
  EXPECT_TRUE(channel.Drained());
}

TEST(ChannelTest, TrySendReportsFull) {
  Channel<int> channel(1);
  EXPECT_EQ(channel.TrySend(1), SendResult::kSent);
  EXPECT_EQ(channel.TrySend(2), SendResult::kFull);
  // Getting 1 and then nothing shows that the refused 2 was not queued.
  EXPECT_EQ(channel.TryReceive(), 1);
  EXPECT_EQ(channel.TryReceive(), std::nullopt);
}

TEST(ChannelTest, SenderBlockedOnFullQueueGivesUpWhenContextIsCancelled) {
  Channel<int> channel(1);
  ASSERT_EQ(channel.Send(1), SendResult::kSent);
  auto context = Context::Background();
  std::atomic<bool> started = false;
  // Not atomic: it is read only after join, which orders the sender's write before the read.
  SendResult result = SendResult::kSent;
  std::thread sender([&] {
    started = true;
    result = channel.Send(2, context);
  });
  while (!started) std::this_thread::yield();
  // The flag only tells that the thread runs; the pause gives it time to block inside Send. Should
  // the cancel still come first, the expected result is the same.
  std::this_thread::sleep_for(10ms);
  context->Cancel();
  sender.join();
  EXPECT_EQ(result, SendResult::kCancelled);
  // Still only the first value: a cancelled Send must not leave its own behind.
  EXPECT_EQ(channel.Size(), 1u);
}

TEST(ChannelTest, ReceiverWakesOnCloseAndOnCancel) {
  Channel<int> closed(2);
  // Whether the close comes before Receive or while it waits, the result must be the same. The
  // cancel below is tested in the same way.
  std::thread closer([&] { closed.Close(); });
  EXPECT_EQ(closed.Receive(), std::nullopt);
  closer.join();

  Channel<int> open(2);
  auto context = Context::Background();
  std::thread canceller([&] { context->Cancel(); });
  EXPECT_EQ(open.Receive(context), std::nullopt);
  canceller.join();
  // This channel is open, empty and waited on without a context, so only the timeout can end the
  // call.
  EXPECT_EQ(open.ReceiveFor(1ms), std::nullopt);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  // A capacity of 4 against 6000 values makes producers and consumers block and wake each other
  // over and over.
  Channel<int> channel(4);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum = 0;
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(channel.Send(i), SendResult::kSent);
    });
  }
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto value = channel.Receive()) sum += *value;
    });
  }
  for (auto& t : producers) t.join();
  // Closing must wait until the producers are joined, or a pending Send would get kClosed. The
  // consumers can be joined only afterwards, since the close is what ends their loops.
  channel.Close();
  for (auto& t : consumers) t.join();
  // Each producer sends 1 to 2000, which adds up to 2001000, so three of them give 6003000.
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ChannelTest, RunsGoInAndOutInOrderWithinCapacityAndLimit) {
  Channel<int> channel(4);
  std::vector<int> values = {1, 2, 3};
  EXPECT_EQ(channel.SendAll(values), SendResult::kSent);
  ASSERT_EQ(channel.Send(4), SendResult::kSent);
  // Starts with a value in it to show that ReceiveAll appends and does not clear.
  std::vector<int> received = {0};
  EXPECT_EQ(channel.ReceiveAll(received, 3), 3u) << "at most the limit";
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3})) << "appended, in order";
  EXPECT_EQ(channel.ReceiveAll(received, 10), 1u) << "no more than there is";
  EXPECT_EQ(received.back(), 4);

  std::vector<int> late = {5, 6};
  // Preset to a value that cannot be right, so the 0 below proves that SendAll sets the count even
  // when nothing went in.
  std::size_t sent = 99;
  channel.Close();
  EXPECT_EQ(channel.SendAll(late, nullptr, &sent), SendResult::kClosed);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(channel.ReceiveAll(received, 10), 0u) << "closed and drained";
}

TEST(ChannelTest, RunLongerThanTheCapacityWaitsForTheConsumer) {
  Channel<int> channel(3);
  std::vector<int> values(50);
  for (int i = 0; i < 50; ++i) values[i] = i;
  std::vector<int> received;
  // The consumer has to run before SendAll is called: 50 values do not fit in 3 places, so the
  // call returns only as room is made.
  std::thread consumer([&] {
    std::vector<int> run;
    // ReceiveAll waits for at least one value, so 0 means closed and drained. As it appends, run
    // is cleared after each round to keep the size check true.
    while (channel.ReceiveAll(run, 2) > 0) {
      EXPECT_LE(run.size(), 2u);
      received.insert(received.end(), run.begin(), run.end());
      run.clear();
    }
  });
  std::size_t sent = 0;
  EXPECT_EQ(channel.SendAll(values, nullptr, &sent), SendResult::kSent);
  EXPECT_EQ(sent, 50u);
  channel.Close();
  consumer.join();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(received, expected);
}

TEST(ChannelTest, RunBlockedOnAFullQueueGivesUpWhenContextIsCancelled) {
  Channel<int> channel(2);
  auto context = Context::Background();
  std::vector<int> values = {1, 2, 3, 4};
  std::size_t sent = 0;
  SendResult result = SendResult::kSent;
  std::thread sender([&] { result = channel.SendAll(values, context, &sent); });
  while (channel.Size() < 2) std::this_thread::yield();
  // Two queued values show that the channel is full; the pause lets the sender block on the third
  // before the cancel.
  std::this_thread::sleep_for(10ms);
  context->Cancel();
  sender.join();
  EXPECT_EQ(result, SendResult::kCancelled);
  EXPECT_EQ(sent, 2u) << "the values that fitted went in";
  std::vector<int> received;
  EXPECT_EQ(channel.ReceiveAll(received, 10), 2u);
  EXPECT_EQ(received, (std::vector<int>{1, 2}));

  Channel<int> empty(2);
  auto receiving = Context::Background();
  std::thread canceller([&] { receiving->Cancel(); });
  // received still holds the two values from above; the return value counts only what this call
  // added.
  EXPECT_EQ(empty.ReceiveAll(received, 10, receiving), 0u) << "an empty queue's wait ends on cancel";
  canceller.join();
}

// Each value carries its origin as p * 3000 + i: 6005 is value 5 of producer 2. Consumers split it
// again by division and remainder, so loss, duplication and order can be checked for each
// producer.
TEST(ChannelTest, RunsFromManyProducersReachManyConsumersWholeAndInEachProducersOrder) {
  Channel<int> channel(5);
  constexpr int kProducers = 3;
  constexpr int kConsumers = 2;
  constexpr int kPerProducer = 3000;
  // A run of 7 is longer than the capacity of 5 and differs from the receiving limit of 4, so runs
  // are split on both sides.
  constexpr int kRun = 7;
  // seen[consumer][producer]: that producer's values in the order that consumer took them.
  std::vector<std::vector<std::vector<int>>> seen(kConsumers, std::vector<std::vector<int>>(kProducers));
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int start = 0; start < kPerProducer; start += kRun) {
        std::vector<int> run;
        // 3000 is not a multiple of 7, so the last run starts at 2996 and is cut to 4 values.
        for (int i = start; i < std::min(start + kRun, kPerProducer); ++i)
          run.push_back(p * kPerProducer + i);
        ASSERT_EQ(channel.SendAll(run), SendResult::kSent);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      std::vector<int> run;
      while (channel.ReceiveAll(run, 4) > 0) {
        // Each consumer writes only to its own seen[c], so no lock is needed; the main thread
        // reads after the joins.
        for (int value : run) seen[c][value / kPerProducer].push_back(value % kPerProducer);
        run.clear();
      }
    });
  }
  for (auto& t : producers) t.join();
  channel.Close();
  for (auto& t : consumers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> all;
    for (int c = 0; c < kConsumers; ++c) {
      // Order holds only within what one consumer took from one producer. Nothing orders the
      // consumers among themselves, so the joined list is sorted before it is compared.
      EXPECT_TRUE(std::is_sorted(seen[c][p].begin(), seen[c][p].end()))
          << "consumer " << c << " took producer " << p << "'s values out of order";
      all.insert(all.end(), seen[c][p].begin(), seen[c][p].end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kPerProducer);
    for (int i = 0; i < kPerProducer; ++i) expected[i] = i;
    EXPECT_EQ(all, expected) << "producer " << p << ": every value once";
  }
}

TEST(FakeClockTest, SleeperWakesWhenTimeIsAdvancedFarEnough) {
  FakeClock clock;
  const SystemTime start = clock.Now();
  std::atomic<bool> woke = false;
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(10s, nullptr));
    woke = true;
  });
  // Time may move only once the sleeper is registered. A sleep that began after the advance would
  // count its 10 seconds from the later time and not end.
  clock.AwaitSleepers(1);
  clock.Advance(9s);
  // Real time, to give a sleeper woken too early the chance to set the flag.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  // 9 and 1 seconds reach the deadline of 10 exactly, which must be enough to wake.
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Now() - start, 10s);
}

TEST(FakeClockTest, CancelledSleepReturnsFalse) {
  FakeClock clock;
  auto context = Context::Background();
  std::thread sleeper([&] { EXPECT_FALSE(clock.SleepFor(1h, context)); });
  // The fake time is not advanced in this test, so only the cancel can end the sleep.
  clock.AwaitSleepers(1);
  context->Cancel();
  sleeper.join();
}

TEST(TickerTest, TicksAtIntervalsAndDropsMissedTicks) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  auto context = Context::Background();
  std::atomic<int> ticks = 0;
  std::thread waiter([&] {
    while (ticker.Wait(context)) ++ticks;
  });
  clock.AwaitSleepers(1);
  clock.Advance(1s);
  while (ticks.load() < 1) std::this_thread::yield();
  // The waiter must be asleep again before the big step, so that all five intervals pass within
  // one wait.
  clock.AwaitSleepers(1);
  clock.Advance(5s);  // five intervals pass at once: one tick, the rest dropped
  while (ticks.load() < 2) std::this_thread::yield();
  // Once the waiter sleeps again, no dropped tick was left to deliver, so the count of 2 is final
  // and not just a passing state.
  clock.AwaitSleepers(1);
  EXPECT_EQ(ticks.load(), 2);
  // Stop makes the pending Wait return false, which ends the waiter's loop and lets it be joined.
  ticker.Stop();
  waiter.join();
  EXPECT_EQ(ticks.load(), 2);
}

TEST(TickerTest, CancelledContextEndsWait) {
  // Runs on the real clock with an hour's interval, so the test ends quickly only if Wait notices
  // the earlier cancel.
  Ticker ticker(SystemClock::Instance(), 1h);
  auto context = Context::Background();
  context->Cancel();
  EXPECT_FALSE(ticker.Wait(context));
}

// Several tasks rewrite the same JSON file (the status file is written by the delivery task and by the
// shutdown command). Every reader sees one complete text, and the last write wins.
TEST(JsonFileConcurrencyTest, ConcurrentWritersNeverInterleave) {
#if defined(_WIN32)
  // Open gap: the C runtime's rename, which the writer still uses on Windows, does not replace a file.
  GTEST_SKIP() << "replacing an existing file waits for the Windows side of the file writer";
#endif
  // A directory of its own keeps parallel runs apart and makes the count of files at the end
  // meaningful.
  const auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "json_concurrency_").string());
  ASSERT_TRUE(made.has_value());
  const std::filesystem::path dir = *made;
  const std::string path = (dir / "status.json").string();

  // Texts of very different lengths, so an interleaved write would leave a mix of two of them.
  std::vector<nlohmann::json> values;
  // The paddings are 10, 3010, 6010 and 9010 characters long.
  for (int writer = 0; writer < 4; ++writer) {
    values.push_back(
        {{"writer", writer}, {"padding", std::string(static_cast<std::size_t>(10 + writer * 3000), 'x')}});
  }
  SerializerJSON serializer;
  DeserializerJSON deserializer;
  // The file must exist before the reader starts, as a failed read counts as a failure.
  ASSERT_TRUE(serializer.WriteFile(path, values[0]));

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (writing) {
      nlohmann::json seen;
      const Status read = deserializer.ReadFile(&seen, path);
      // Whole values are compared, so a text that parses but mixes two writers is caught as well.
      if (!read || std::find(values.begin(), values.end(), seen) == values.end()) ++failures;
    }
  });
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&, writer] {
      for (int round = 0; round < 50; ++round) {
        if (!serializer.WriteFile(path, values[static_cast<std::size_t>(writer)])) ++failures;
      }
    });
  }
  for (auto& thread : writers) thread.join();
  // Cleared only after the writers are joined, so the reader keeps reading through all 200 writes.
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);

  // With the other threads gone the outcome is fixed: this write must be the one read back.
  ASSERT_TRUE(serializer.WriteFile(path, values[2]));
  nlohmann::json last;
  ASSERT_TRUE(deserializer.ReadFile(&last, path));
  EXPECT_EQ(last, values[2]);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
            1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon
