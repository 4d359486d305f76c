#include "eventlog/bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::eventlog {

std::size_t ByteBuffer::Write(std::string_view bytes) {
  if (bytes.size() > buf_.size() - offset_) {
    std::vector<std::uint8_t> grown(3 * buf_.size() - offset_ + bytes.size());
    std::copy_n(buf_.data(), offset_, grown.data());
    buf_.swap(grown);
  }
  if (!bytes.empty()) std::memcpy(buf_.data() + offset_, bytes.data(), bytes.size());
  offset_ += bytes.size();
  return bytes.size();
}

Error InsufficientBufferError::Make(Error cause, std::size_t required_size) {
  auto detail = std::make_shared<InsufficientBufferError>(cause, required_size);
  return std::move(cause).WithDetail(std::move(detail));
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::uint32_t UnitAt(std::span<const std::uint8_t> bytes, std::size_t unit_index) {
  return bytes[2 * unit_index] | (static_cast<std::uint32_t>(bytes[2 * unit_index + 1]) << 8);
}

// Writes the UTF-8 form of `c` at `p` (at most four bytes) and returns the position behind it.
char* EncodeUTF8(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

char32_t Combine(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace

Status UTF16ToUTF8Bytes(std::span<const std::uint8_t> utf16le, ByteWriter& out) {
  if (utf16le.size() % 2 != 0) {
    return Fail(fmt::format("input buffer must have an even length (length={})", utf16le.size()));
  }
  // Converted text is staged in a local block so the writer sees a few large writes.
  constexpr std::size_t kBlock = 4096;
  char block[kBlock];
  char* p = block;
  [[maybe_unused]] const std::uint8_t* data = utf16le.data();
  const std::size_t units = utf16le.size() / 2;
  std::size_t i = 0;
  while (i < units) {
    if (p > block + kBlock - 16) {
      out.Write({block, static_cast<std::size_t>(p - block)});
      p = block;
    }
#if defined(__SSE2__)
    // Runs of ASCII (none of it zero), the common case of event XML, sixteen units at a time.
    const __m128i above_ascii_mask = _mm_set1_epi16(static_cast<short>(0xFF80));
    bool ascii_run = false;
    while (i + 16 <= units && p <= block + kBlock - 16) {
      __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
      __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i + 16));
      __m128i above_ascii = _mm_and_si128(_mm_or_si128(low, high), above_ascii_mask);
      // A zero unit packs to a zero byte, so zeros are found in the packed bytes.
      __m128i packed = _mm_packus_epi16(low, high);
      int not_ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(above_ascii, _mm_setzero_si128())) ^ 0xFFFF;
      int zeros = _mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()));
      if (not_ascii != 0 || zeros != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
      p += 16;
      i += 16;
      ascii_run = true;
    }
    if (ascii_run) continue;
#endif
    std::uint32_t unit = UnitAt(utf16le, i++);
    if (unit == 0) break;
    if (unit < 0x80) {
      *p++ = static_cast<char>(unit);
    } else if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      p = EncodeUTF8(p, unit);
    } else if (IsHighSurrogate(unit) && i < units) {
      // The pair's second unit is consumed whatever it is; a broken pair writes nothing.
      std::uint32_t next = UnitAt(utf16le, i++);
      if (IsLowSurrogate(next)) p = EncodeUTF8(p, Combine(unit, next));
    } else {
      p = EncodeUTF8(p, kReplacement);
    }
  }
  if (p != block) out.Write({block, static_cast<std::size_t>(p - block)});
  return Ok();
}

Result<UTF16String> UTF16BytesToString(std::span<const std::uint8_t> utf16le) {
  if (utf16le.size() % 2 != 0) {
    return Fail(fmt::format("Slice must have an even length (length={})", utf16le.size()));
  }
  const std::size_t units = utf16le.size() / 2;
  std::size_t end = 0;
  while (end < units && UnitAt(utf16le, end) != 0) ++end;

  UTF16String result;
  if (end < units && 2 * (end + 1) < utf16le.size())
    result.next_offset = static_cast<std::int64_t>(2 * (end + 1));
  result.text.reserve(end);
  char encoded[4];
  for (std::size_t i = 0; i < end; ++i) {
    std::uint32_t unit = UnitAt(utf16le, i);
    char32_t c = unit;
    if (IsHighSurrogate(unit) && i + 1 < end && IsLowSurrogate(UnitAt(utf16le, i + 1))) {
      c = Combine(unit, UnitAt(utf16le, ++i));
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      c = kReplacement;
    }
    result.text.append(encoded, EncodeUTF8(encoded, c));
  }
  return result;
}

std::vector<std::uint8_t> UTF8ToUTF16Bytes(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  out.reserve(utf8.size() * 2);
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    char32_t c = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    bool valid = length != 0 && i + length <= utf8.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto continuation = static_cast<unsigned char>(utf8[i + k]);
      if ((continuation & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = (c << 6) | (continuation & 0x3F);
      }
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (!valid) {
      put(kReplacement);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
    i += length;
  }
  return out;
}

}  // namespace quillon::eventlog
