/*
 * Produces identifiers as text: random UUIDs, time-based UUIDs and MD5 digests. Both UUID kinds
 * fill a 16-byte array, most significant byte first, and pass it to one shared formatter. A
 * time-based generator changes only its atomic counter, so callers need no lock around it, and the
 * process-wide one is built on first use.
 */
#include "support/ids.h"

#include <boost/uuid/detail/md5.hpp>

#include <cstring>
#include <memory>
#include <type_traits>

namespace quillon {
namespace {

// 100-ns intervals between 1582-10-15 (the Gregorian reform) and 1970-01-01.
constexpr std::uint64_t kGregorianToUnixIntervals = 0x01B21DD213814000ULL;

// Hyphens go in before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits: 32 digits
// and 4 hyphens make the 36 reserved.
std::string FormatUUID(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string GetTransactionID() {
  std::array<std::uint8_t, 16> bytes{};
  FillRandomBytes(bytes.data(), bytes.size());
  // Only the high four bits are replaced, so 0xff becomes 0x4f.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return FormatUUID(bytes);
}

std::string GetChecksum(std::string_view bytes) {
  // Boost's MD5 (the one its name-based UUIDs use) spares the process a cryptographic library that
  // would serve only this digest.
  boost::uuids::detail::md5 hash;
  hash.process_bytes(bytes.data(), bytes.size());
  // The digest comes as four 32-bit words whose values, written most significant byte first, are the
  // 16 digest bytes in order (the form this Boost release gives them to its UUID generator).
  using Digest = boost::uuids::detail::md5::digest_type;
  static_assert(std::is_same_v<std::remove_extent_t<Digest>, unsigned int> && std::extent_v<Digest> == 4);
  Digest words;
  hash.get_digest(words);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  std::size_t at = 0;
  for (const std::uint32_t word : words) {
    // The highest four bits come out first: 0xd41d8cd9 gives "d", "4", "1" and so on, eight digits
    // a word.
    for (int shift = 28; shift >= 0; shift -= 4) out[at++] = kHex[(word >> shift) & 0x0f];
  }
  return out;
}

HardwareAddress RandomNode() {
  HardwareAddress node{};
  FillRandomBytes(node.data(), node.size());
  node[0] |= 0x01;
  return node;
}

TimeUUIDGenerator::TimeUUIDGenerator(const Clock& clock, HardwareAddress node, std::uint16_t first_sequence)
    : clock_(clock), node_(node), sequence_(first_sequence) {}

std::string TimeUUIDGenerator::Next() {
  // The old value plus one is used, so the first UUID carries first_sequence + 1. The counter
  // wraps after 65535, and only its low 14 bits reach the UUID, so the sequence repeats after
  // 16384 calls.
  const std::uint16_t sequence = static_cast<std::uint16_t>(sequence_.fetch_add(1) + 1);
  const std::int64_t since_unix = clock_.Now().time_since_epoch().count() / 100;
  // A time before 1970 is negative; the unsigned addition wraps and still yields the right,
  // smaller count.
  const std::uint64_t timestamp = kGregorianToUnixIntervals + static_cast<std::uint64_t>(since_unix);

  std::array<std::uint8_t, 16> bytes{};
  const std::uint32_t time_low = static_cast<std::uint32_t>(timestamp);
  const std::uint16_t time_mid = static_cast<std::uint16_t>(timestamp >> 32);
  // The top nibble holds version 1. At the Unix epoch the three fields are 13814000, 1dd2 and
  // 11b2.
  const std::uint16_t time_high = static_cast<std::uint16_t>((timestamp >> 48) & 0x0fff) | 0x1000;
  bytes[0] = static_cast<std::uint8_t>(time_low >> 24);
  bytes[1] = static_cast<std::uint8_t>(time_low >> 16);
  bytes[2] = static_cast<std::uint8_t>(time_low >> 8);
  bytes[3] = static_cast<std::uint8_t>(time_low);
  bytes[4] = static_cast<std::uint8_t>(time_mid >> 8);
  bytes[5] = static_cast<std::uint8_t>(time_mid);
  bytes[6] = static_cast<std::uint8_t>(time_high >> 8);
  bytes[7] = static_cast<std::uint8_t>(time_high);
  bytes[8] = static_cast<std::uint8_t>(((sequence >> 8) & 0x3f) | 0x80);
  bytes[9] = static_cast<std::uint8_t>(sequence);
  std::copy(node_.begin(), node_.end(), bytes.begin() + 10);
  return FormatUUID(bytes);
}

std::string NewTimeUUID() {
  // Initialised once even when threads race to the first call, so all callers draw from one
  // counter.
  static TimeUUIDGenerator generator = [] {
    std::uint16_t first = 0;
    FillRandomBytes(reinterpret_cast<std::uint8_t*>(&first), sizeof first);
    return TimeUUIDGenerator(SystemClock::Instance(), FirstHardwareAddress().value_or(RandomNode()), first);
  }();
  return generator.Next();
}

}  // namespace quillon
