/*
 * Turns a binary SID into its text form, refusing malformed bytes before any field is decoded.
 */
#include "platform/accounts.h"

#include "platform/win_errors.h"

namespace quillon::platform {

Result<std::string> SidToString(std::span<const std::uint8_t> sid) {
  constexpr std::size_t kHeaderSize = 8;
  // The length is tested first, so the later reads stay in bounds. One sub-authority needs exactly
  // 8 + 4 = 12 bytes.
  if (sid.size() < kHeaderSize || sid[0] != 1 || sid[1] > 15 || sid.size() != kHeaderSize + 4u * sid[1]) {
    return Fail(WinError(kErrorInvalidSid));
  }
  std::uint64_t authority = 0;
  for (std::size_t i = 2; i < kHeaderSize; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-1-";
  // Authorities that do not fit in 32 bits are written in hexadecimal, as Windows does.
  if (authority >> 32 != 0) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += "0x";
    // Twelve digits cover the 48 bits, leading zeros included.
    for (int shift = 44; shift >= 0; shift -= 4) text += kHex[(authority >> shift) & 0xF];
  } else {
    text += std::to_string(authority);
  }
  for (std::size_t i = 0; i < sid[1]; ++i) {
    const std::uint8_t* p = sid.data() + kHeaderSize + 4 * i;
    // Sub-authorities are little-endian, unlike the authority above.
    std::uint32_t sub = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

}  // namespace quillon::platform
