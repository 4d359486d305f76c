#include "support/ids.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace quillon {
namespace {

// 100-ns intervals between 1582-10-15 (the Gregorian reform) and 1970-01-01.
constexpr std::uint64_t kGregorianToUnixIntervals = 0x01B21DD213814000ULL;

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

void FillRandomBytes(std::uint8_t* out, std::size_t count) {
  if (count <= static_cast<std::size_t>(INT32_MAX) && RAND_bytes(out, static_cast<int>(count)) == 1) return;
  // The kernel's generator directly, when OpenSSL could not seed itself.
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(out + filled, count - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == count) return;
  std::random_device device;
  for (; filled < count; ++filled) out[filled] = static_cast<std::uint8_t>(device());
}

std::string GetTransactionID() {
  std::array<std::uint8_t, 16> bytes{};
  FillRandomBytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return FormatUUID(bytes);
}

std::string GetChecksum(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
    // MD5 is part of every libcrypto build this runs with; losing it is a broken installation.
    std::abort();
  }
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<HardwareAddress> FirstHardwareAddress() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    HardwareAddress address{};
    std::memcpy(address.data(), link->sll_addr, address.size());
    if (address == HardwareAddress{}) continue;  // interfaces without a real address report zeros
    return address;
  }
  return std::nullopt;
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
  const std::uint16_t sequence = static_cast<std::uint16_t>(sequence_.fetch_add(1) + 1);
  const std::int64_t since_unix = clock_.Now().time_since_epoch().count() / 100;
  const std::uint64_t timestamp = kGregorianToUnixIntervals + static_cast<std::uint64_t>(since_unix);

  std::array<std::uint8_t, 16> bytes{};
  const std::uint32_t time_low = static_cast<std::uint32_t>(timestamp);
  const std::uint16_t time_mid = static_cast<std::uint16_t>(timestamp >> 32);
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
  static TimeUUIDGenerator generator = [] {
    std::uint16_t first = 0;
    FillRandomBytes(reinterpret_cast<std::uint8_t*>(&first), sizeof first);
    return TimeUUIDGenerator(SystemClock::Instance(), FirstHardwareAddress().value_or(RandomNode()), first);
  }();
  return generator.Next();
}

}  // namespace quillon
