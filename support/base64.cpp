/*
 * Converts between raw bytes and Base64 text, three bytes to four 6-bit symbols, through one
 * 24-bit group at a time. Encoding indexes the alphabet directly; decoding uses a reverse table
 * built from that same alphabet at compile time, so the two directions cannot disagree. Decoding
 * stops at the first bad byte and returns no partial output.
 */
#include "support/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace quillon {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values stop at 63, so 0xff cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

Error IllegalByte(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to an unsigned byte keep bytes of 0x80 and up from sign-extending over the rest of
    // the group.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                          static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += kAlphabet[group >> 6 & 0x3f];
    out += kAlphabet[group & 0x3f];
  }
  std::size_t rest = bytes.size() - i;
  // One or two bytes left over still fill four places: "M" gives TQ== and "Ma" gives TWE=.
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += rest == 2 ? kAlphabet[group >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;   // symbols of the current quantum seen so far
  int padding = 0;  // "=" seen in the current quantum
  std::size_t quantum_start = 0;
  bool finished = false;  // a padded quantum ended the data
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    const char c = text[offset];
    if (c == '\r' || c == '\n') continue;
    if (finished) return Fail(IllegalByte(offset));
    if (filled == 0) quantum_start = offset;
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (filled < 2) return Fail(IllegalByte(offset));
      ++padding;
      ++filled;
    } else {
      const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(c)];
      if (value == kInvalid || padding > 0) return Fail(IllegalByte(offset));
      group = group << 6 | value;
      ++filled;
    }
    if (filled == 4) {
      // Padding supplied no bits, so the shift moves the real ones to the top: TQ== leaves 0x4d0
      // after two symbols, becomes 0x4d0000 and yields the single byte 0x4d.
      group <<= 6 * padding;
      out += static_cast<char>(group >> 16 & 0xff);
      if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
      if (padding < 1) out += static_cast<char>(group & 0xff);
      finished = padding > 0;
      group = 0;
      filled = 0;
      padding = 0;
    }
  }
  // An incomplete last quantum is reported where it began: "TWFuTQ" fails at offset 4.
  if (filled != 0) return Fail(IllegalByte(quantum_start));
  return out;
}

}  // namespace quillon
