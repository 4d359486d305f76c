// The operating system's side of ids.h: random bytes from the system's generator and the hardware
// address of the first network adapter that has one.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "support/ids.h"

namespace quillon {

void FillRandomBytes(std::uint8_t* out, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - filled, 1u << 20));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) break;
    filled += chunk;
  }
  if (filled == count) return;
  std::random_device device;
  for (; filled < count; ++filled) out[filled] = static_cast<std::uint8_t>(device());
}

std::optional<HardwareAddress> FirstHardwareAddress() {
  // The list's size is only known by asking; adapters may come and go between the two calls.
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC,
                                  GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return std::nullopt;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->PhysicalAddressLength != 6) continue;
    HardwareAddress address{};
    std::memcpy(address.data(), adapter->PhysicalAddress, address.size());
    if (address == HardwareAddress{}) continue;  // adapters without a real address report zeros
    return address;
  }
  return std::nullopt;
}

}  // namespace quillon
