// UTF-8 texts of the portable code to and from the UTF-16 texts of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace quillon::windows {

// The UTF-16 form of a UTF-8 text, such as a path (invalid sequences become U+FFFD).
std::wstring Wide(std::string_view utf8);
// The UTF-8 form of a UTF-16 text.
std::string Utf8(std::wstring_view wide);

}  // namespace quillon::windows
