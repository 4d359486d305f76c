/*
 * Exercises three kinds of identifiers: random ids, MD5 checksums, and time-based ids made of a
 * clock reading, a sequence counter and a node address. Generators built on a fake clock with a
 * fixed node and a chosen first sequence give exact ids to compare with. Ids from the process-wide
 * source can be checked only for shape, difference and a shared node.
 */
#include "support/ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(IdsTest, TransactionIdIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GetTransactionID();
    // The fixed 4 is the version digit, and [89ab] allows the four digits whose top two bits are
    // 10, the variant.
    ASSERT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, ChecksumIsLowerCaseMd5) {
  // The row with a zero byte passes its length explicitly; a string made from the bare literal
  // would end at that byte and be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"Microsoft-Windows-Security-Auditing", "e808fc3685c902f85f7ae2e02eba8b81"},
      {std::string("\x00\x01", 2), "441077cc9e57554dd476bdfb8b8b8102"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      // 80 bytes: more than one block of the hash.
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [bytes, digest] : cases) EXPECT_EQ(GetChecksum(bytes), digest);
}

TEST(IdsTest, TimeUuidEncodesClockSequenceAndNode) {
  // 2023-11-14T22:13:20.1234567Z.
  FakeClock clock(SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'700)));
  const HardwareAddress node = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  struct Case {
    std::uint16_t first_sequence;
    std::string want;
  };
  // The counter is raised before use, then cut to 14 bits and joined with the variant bits: 0x1234
  // becomes 0x1235 and reads 9235, and 0xc000 becomes 0xc001 and reads 8001.
  const Case cases[] = {
      {0x1234, "04c29687-833b-11ee-9235-0242ac110002"},
      {0xffff, "04c29687-833b-11ee-8000-0242ac110002"},  // the counter wraps
      {0xc000, "04c29687-833b-11ee-8001-0242ac110002"},  // only 14 bits are used
  };
  for (const auto& c : cases) {
    TimeUUIDGenerator generator(clock, node, c.first_sequence);
    EXPECT_EQ(generator.Next(), c.want);
  }
}

TEST(IdsTest, TimeUuidSequenceGrowsPerUuidAndTimeFollowsTheClock) {
  FakeClock clock(SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'700)));
  TimeUUIDGenerator generator(clock, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, 0x1234);
  EXPECT_EQ(generator.Next(), "04c29687-833b-11ee-9235-0242ac110002");
  EXPECT_EQ(generator.Next(), "04c29687-833b-11ee-9236-0242ac110002");
  clock.Advance(std::chrono::microseconds(1));  // ten intervals of 100 ns
  // Ten intervals take the low field from 87 to 91 in hex. The sequence still grows by one even
  // though the time has changed.
  EXPECT_EQ(generator.Next(), "04c29691-833b-11ee-9237-0242ac110002");
}

TEST(IdsTest, TimeUuidsFromManyThreadsAreDistinct) {
  // The fake clock is not advanced, so the time part is the same in all 4000 ids and only the
  // counter tells them apart.
  FakeClock clock;
  TimeUUIDGenerator generator(clock, RandomNode(), 0);
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;  // fewer than 2^14, so the sequence alone keeps them apart
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it. Each thread appends to its own
    // list, so only the generator is shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(generator.Next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(IdsTest, ProcessTimeUuidIsVersion1WithRealOrMulticastNode) {
  const std::string first = NewTimeUUID();
  const std::string second = NewTimeUUID();
  // The group at the end captures the node, the last 12 digits.
  const char* kShape = "[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-([0-9a-f]{12})";
  std::string first_node, second_node;
  ASSERT_TRUE(RE2::FullMatch(first, kShape, &first_node)) << first;
  ASSERT_TRUE(RE2::FullMatch(second, kShape, &second_node)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(first_node, second_node);  // one node for the whole process

  // The node is the first interface address when there is one, else random with the multicast bit.
  if (auto address = FirstHardwareAddress()) {
    std::string hex;
    // Two digits per byte with leading zeros, to match the form in the id.
    for (auto byte : *address) hex += fmt::format("{:02x}", byte);
    EXPECT_EQ(first_node, hex);
  } else {
    // The multicast bit is the lowest bit of the first byte, which is the first two hex digits.
    EXPECT_EQ(std::stoi(first_node.substr(0, 2), nullptr, 16) & 0x01, 1);
  }
}

TEST(IdsTest, RandomNodeHasTheMulticastBit) {
  // A bit left to chance would pass a single draw half the time, so the check is repeated.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(RandomNode()[0] & 0x01, 1);
  EXPECT_NE(RandomNode(), RandomNode());
}

}  // namespace
}  // namespace quillon
