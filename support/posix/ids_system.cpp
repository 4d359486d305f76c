// The operating system's side of ids.h: random bytes and the network hardware address.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "support/ids.h"

namespace quillon {

void FillRandomBytes(std::uint8_t* out, std::size_t count) {
  // The kernel's generator: it blocks only until it is seeded once after boot.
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
  // Kernels without getrandom.
  std::random_device device;
  for (; filled < count; ++filled) out[filled] = static_cast<std::uint8_t>(device());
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

}  // namespace quillon
