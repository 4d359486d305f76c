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

namespace {

// The most a single step of the conversion writes: thirty-two ASCII units at once.
constexpr std::size_t kMaxStep = 32;

// A conversion in progress: the input, the next unit and whether a zero unit has ended it.
struct Conversion {
  std::span<const std::uint8_t> utf16le;
  std::size_t units = utf16le.size() / 2;
  std::size_t next = 0;
  bool ended = false;

  bool Done() const { return ended || next >= units; }
};

// Converts from c.next on into the space [p, limit) until the conversion is done or fewer than
// kMaxStep bytes of space are left. Returns the position behind the last byte written.
char* Convert(Conversion& c, char* p, char* limit) {
  [[maybe_unused]] const std::uint8_t* data = c.utf16le.data();
  const std::size_t units = c.units;
  std::size_t i = c.next;
  while (i < units && static_cast<std::size_t>(limit - p) >= kMaxStep) {
#if defined(__SSE2__)
    // Runs of ASCII (none of it zero), the common case of event XML, thirty-two units at a time.
    if (i + 32 <= units) {
      const __m128i above_ascii_mask = _mm_set1_epi16(static_cast<short>(0xFF80));
      const __m128i zero = _mm_setzero_si128();
      bool ascii_run = false;
      while (i + 32 <= units && static_cast<std::size_t>(limit - p) >= kMaxStep) {
        const auto* in = reinterpret_cast<const __m128i*>(data + 2 * i);
        __m128i u0 = _mm_loadu_si128(in), u1 = _mm_loadu_si128(in + 1);
        __m128i u2 = _mm_loadu_si128(in + 2), u3 = _mm_loadu_si128(in + 3);
        __m128i above_ascii =
            _mm_and_si128(_mm_or_si128(_mm_or_si128(u0, u1), _mm_or_si128(u2, u3)), above_ascii_mask);
        // Once every unit is known to be ASCII, a zero unit packs to a zero byte.
        __m128i low = _mm_packus_epi16(u0, u1), high = _mm_packus_epi16(u2, u3);
        __m128i has_zero = _mm_cmpeq_epi8(_mm_min_epu8(low, high), zero);
        if ((_mm_movemask_epi8(_mm_cmpeq_epi16(above_ascii, zero)) ^ 0xFFFF) != 0 ||
            _mm_movemask_epi8(has_zero) != 0) {
          break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), high);
        p += 32;
        i += 32;
        ascii_run = true;
      }
      if (ascii_run) continue;
    }
#endif
    std::uint32_t unit = UnitAt(c.utf16le, i++);
    if (unit == 0) {
      c.ended = true;
      break;
    }
    if (unit < 0x80) {
      *p++ = static_cast<char>(unit);
    } else if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      p = EncodeUTF8(p, unit);
    } else if (IsHighSurrogate(unit) && i < units) {
      // The pair's second unit is consumed whatever it is; a broken pair writes nothing.
      std::uint32_t next = UnitAt(c.utf16le, i++);
      if (IsLowSurrogate(next)) p = EncodeUTF8(p, Combine(unit, next));
    } else {
      p = EncodeUTF8(p, kReplacement);
    }
  }
  c.next = i;
  return p;
}

// Converts what is left of `c`, staged in a local block so the writer sees a few large writes.
void ConvertInBlocks(Conversion& c, ByteWriter& out) {
  constexpr std::size_t kBlock = 4096;
  char block[kBlock];
  while (!c.Done()) {
    char* end = Convert(c, block, block + kBlock);
    if (end != block) out.Write({block, static_cast<std::size_t>(end - block)});
  }
}

Status CheckEvenLength(std::span<const std::uint8_t> utf16le) {
  if (utf16le.size() % 2 != 0) {
    return Fail(fmt::format("input buffer must have an even length (length={})", utf16le.size()));
  }
  return Ok();
}

}  // namespace

Status UTF16ToUTF8Bytes(std::span<const std::uint8_t> utf16le, ByteWriter& out) {
  if (auto even = CheckEvenLength(utf16le); !even) return even;
  Conversion c{utf16le};
  ConvertInBlocks(c, out);
  return Ok();
}

Status UTF16ToUTF8Bytes(std::span<const std::uint8_t> utf16le, ByteBuffer& out) {
  if (auto even = CheckEvenLength(utf16le); !even) return even;
  Conversion c{utf16le};
  // A unit takes at most three bytes in UTF-8 (a pair of two units four). When that much space is free
  // the text goes straight into the storage, which the staged writes would not have grown either.
  if (3 * c.units <= out.buf_.size() - out.offset_) {
    char* begin = reinterpret_cast<char*>(out.buf_.data() + out.offset_);
    char* end = Convert(c, begin, reinterpret_cast<char*>(out.buf_.data() + out.buf_.size()));
    out.offset_ += static_cast<std::size_t>(end - begin);
  }
  ConvertInBlocks(c, out);  // what did not fit the last kMaxStep bytes of space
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
