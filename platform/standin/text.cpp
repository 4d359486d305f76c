#include "platform/standin/text.h"

#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillon::platform::standin {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Converts UTF-8 to UTF-16, handing unit number i to store(i, unit) and eight ASCII bytes that
// become units i to i + 7 to store.Ascii8(i, bytes); returns the number of units.
template <typename Store>
std::size_t ConvertToUtf16(std::string_view text, const Store& store) {
  std::size_t count = 0;
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = from + text.size();
  while (from < end) {
    // Runs of ASCII, the bulk of event texts, eight bytes at a time.
    while (end - from >= 8) {
      std::uint64_t word;
      std::memcpy(&word, from, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      store.Ascii8(count, from);
      from += 8;
      count += 8;
    }
    if (from == end) break;
    const unsigned char byte = *from;
    if (byte < 0x80) {
      store(count++, static_cast<char16_t>(byte));
      ++from;
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    char32_t code = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0F : byte & 0x1F;
    bool valid = length != 0 && length <= static_cast<std::size_t>(end - from) && byte < 0xF5;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = from[k];
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
      valid = false;
    if (!valid) {
      store(count++, u'\uFFFD');
      ++from;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      store(count++, static_cast<char16_t>(0xD800 + (code >> 10)));
      store(count++, static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      store(count++, static_cast<char16_t>(code));
    }
    from += length;
  }
  return count;
}

// Writes into a char16_t array.
struct NativeUnits {
  char16_t* to;
  void operator()(std::size_t i, char16_t unit) const { to[i] = unit; }
  void Ascii8(std::size_t i, const unsigned char* bytes) const {
    for (int k = 0; k < 8; ++k) to[i + k] = bytes[k];
  }
};

// Writes little-endian bytes.
struct LittleEndianUnits {
  std::byte* out;
  void operator()(std::size_t i, char16_t unit) const {
    out[2 * i] = static_cast<std::byte>(unit & 0xFF);
    out[2 * i + 1] = static_cast<std::byte>(unit >> 8);
  }
  void Ascii8(std::size_t i, const unsigned char* bytes) const {
    if constexpr (std::endian::native == std::endian::little) {
      // Widened in a local array, which the compiler turns into one vector store.
      char16_t units[8];
      for (int k = 0; k < 8; ++k) units[k] = bytes[k];
      std::memcpy(out + 2 * i, units, sizeof units);
    } else {
      for (int k = 0; k < 8; ++k) (*this)(i + k, bytes[k]);
    }
  }
};

// Writes nothing: counts.
struct NoUnits {
  void operator()(std::size_t, char16_t) const {}
  void Ascii8(std::size_t, const unsigned char*) const {}
};

}  // namespace

std::u16string ToUtf16(std::string_view text) {
  // Never more units than bytes: every sequence of n bytes gives at most n units.
  std::u16string out(text.size(), u'\0');
  out.resize(ConvertToUtf16(text, NativeUnits{out.data()}));
  return out;
}

std::size_t ToUtf16Le(std::string_view text, std::byte* out) {
  return ConvertToUtf16(text, LittleEndianUnits{out});
}

std::size_t Utf16Length(std::string_view text) {
  return ConvertToUtf16(text, NoUnits{});
}

}  // namespace quillon::platform::standin
