// The operating system's side of error.h: texts of the C runtime's errno values.
#include <cctype>
#include <cstring>

#include "support/error.h"

namespace quillon {

std::string ErrnoText(int errno_value) {
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, errno_value) != 0) return "unknown error " + std::to_string(errno_value);
  std::string text = buffer;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quillon
