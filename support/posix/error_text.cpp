// The operating system's side of error.h: texts of errno values.
#include <cctype>
#include <cstring>

#include "support/error.h"

namespace quillon {

std::string ErrnoText(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(errno_value, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quillon
