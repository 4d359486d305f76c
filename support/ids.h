// Identifiers: random request ids, time-based transaction ids and MD5 keys.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.h"

namespace quillon {

// A new random (version 4, RFC 4122 variant) UUID, 36 lower-case characters, from the system's
// cryptographic generator.
std::string GetTransactionID();

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string GetChecksum(std::string_view bytes);

using HardwareAddress = std::array<std::uint8_t, 6>;

// The hardware address of the first network interface that is not a loopback interface and has one.
std::optional<HardwareAddress> FirstHardwareAddress();

// Six random bytes with the multicast bit set, so they can never equal a real interface address.
HardwareAddress RandomNode();

// `count` bytes from the system's cryptographic generator.
void FillRandomBytes(std::uint8_t* out, std::size_t count);

// Makes version 1 (time-based) UUIDs: 100-ns intervals since 1582-10-15 from `clock`, a 14-bit clock
// sequence from a counter that starts at `first_sequence` and grows by one for every UUID, the RFC 4122
// variant and `node`. Safe to use from several threads.
class TimeUUIDGenerator {
 public:
  TimeUUIDGenerator(const Clock& clock, HardwareAddress node, std::uint16_t first_sequence);
  std::string Next();

 private:
  const Clock& clock_;
  HardwareAddress node_;
  std::atomic<std::uint16_t> sequence_;
};

// A version 1 UUID from the process-wide generator: the system clock, the first interface's hardware
// address (or a random node) and a counter that starts at a random value.
std::string NewTimeUUID();

}  // namespace quillon
