#include "support/file_system.h"

#include <fmt/format.h>

#include <cctype>

namespace quillon {

Error PathError(std::string_view operation, std::string_view path, int errno_value) {
  return Error(fmt::format("{} {}: {}", operation, path, ErrnoText(errno_value)),
               static_cast<std::uint32_t>(errno_value))
      .WithDetail(
          std::make_shared<const PathErrorDetail>(std::string(operation), std::string(path), errno_value));
}

bool IsTemporaryOf(std::string_view name, std::string_view file_name) {
  if (file_name.empty() || !name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kTemporarySuffix)) return false;
  name.remove_prefix(kTemporarySuffix.size());
  if (name.size() < 6 || name.size() > 12) return false;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace quillon
