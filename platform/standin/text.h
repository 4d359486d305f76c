// Text helpers shared by the stand-ins.
#pragma once

#include <string>
#include <string_view>

namespace quillon::platform::standin {

// ASCII letters lower-cased; other bytes unchanged.
std::string Lower(std::string_view text);

// UTF-8 to UTF-16 code units; a malformed sequence gives U+FFFD.
std::u16string ToUtf16(std::string_view text);

}  // namespace quillon::platform::standin
