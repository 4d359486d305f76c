// Text helpers shared by the stand-ins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::platform::standin {

// ASCII letters lower-cased; other bytes unchanged.
std::string Lower(std::string_view text);

// UTF-8 to UTF-16 code units; a malformed sequence gives U+FFFD.
std::u16string ToUtf16(std::string_view text);

// The same units written as little-endian bytes from `out` on, which must have room for them (two
// bytes a unit, never more units than text.size()); returns the number of units written.
std::size_t ToUtf16Le(std::string_view text, std::byte* out);

// The number of UTF-16 units of `text`, as ToUtf16 converts it.
std::size_t Utf16Length(std::string_view text);

}  // namespace quillon::platform::standin
