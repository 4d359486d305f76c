#include "agent/status_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "processor/tests/processor_test_util.h"

namespace quillon::agent {
namespace {

using namespace std::chrono_literals;
using processor::testing::CapturedLog;

TEST(StatusWrites, ABurstOfRequestsIsWrittenAFewTimesAndTheLastOneIsNeverLost) {
  std::atomic<int> written = 0;
  CapturedLog log;
  {
    StatusWrites writes([&] {
      written.fetch_add(1);
      return Ok();
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) writes.Request(log.Log(), "tx");
    const auto took = std::chrono::steady_clock::now() - start;
    writes.Flush();
    // One write at once, at most one for each further interval, and the flush: never one per request.
    const auto intervals = took / kStatusWriteInterval;
    EXPECT_GE(written.load(), 1);
    EXPECT_LE(written.load(), 2 + intervals);
    const int after_flush = written.load();
    writes.Flush();  // nothing asked for since
    EXPECT_EQ(written.load(), after_flush);
    writes.Request(log.Log(), "tx");
  }
  // The last request was written when the writer ended, at the latest.
  EXPECT_GE(written.load(), 2);
}

TEST(StatusWrites, ARequestIsWrittenWithinTheIntervalWithoutAFlush) {
  std::atomic<int> written = 0;
  CapturedLog log;
  StatusWrites writes(
      [&] {
        written.fetch_add(1);
        return Fail("disk full");
      },
      10ms);
  writes.Request(log.Log(), "tx-7");
  writes.Request(log.Log(), "tx-7");
  for (int i = 0; i < 500 && written.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(written.load(), 1);
  for (int i = 0; i < 500 && log.Count({"ERROR", "tx-7", "disk full  Error while writing to the file"}) == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(log.Count({"ERROR", "tx-7", "disk full  Error while writing to the file"}), 1u) << log.Text();
}

}  // namespace
}  // namespace quillon::agent
