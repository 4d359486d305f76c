/*
 * Builds errors about paths, classifies them by the numbering their code belongs to, and
 * recognises the names of temporary files.
 */
#include "support/file_system.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>

namespace quillon {

Error PathError(std::string_view operation, std::string_view path, int errno_value) {
  return Error(fmt::format("{} {}: {}", operation, path, ErrnoText(errno_value)),
               static_cast<std::uint32_t>(errno_value), CodeSpace::kErrno)
      .WithDetail(
          std::make_shared<const PathErrorDetail>(std::string(operation), std::string(path), errno_value));
}

// The Windows numbers are fixed by the system; spelled out so that this file stays portable.
bool PathErrorDetail::NotFound() const {
  constexpr int kWindowsFileNotFound = 2;
  constexpr int kWindowsPathNotFound = 3;
  // The numbering is checked first because the same number means different things: 3 is a missing
  // path on Windows but ESRCH in errno.
  if (code_space == CodeSpace::kErrno) return error_number == ENOENT;
  return error_number == kWindowsFileNotFound || error_number == kWindowsPathNotFound;
}

bool PathErrorDetail::AccessDenied() const {
  constexpr int kWindowsAccessDenied = 5;
  if (code_space == CodeSpace::kErrno) return error_number == EACCES || error_number == EPERM;
  return error_number == kWindowsAccessDenied;
}

bool IsTemporaryOf(std::string_view name, std::string_view file_name) {
  // Every name starts with the empty string, so without the first test an empty file name would
  // claim a name like ".tmp-abcdef".
  if (file_name.empty() || !name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kTemporarySuffix)) return false;
  name.remove_prefix(kTemporarySuffix.size());
  if (name.size() < 6 || name.size() > 12) return false;
  for (const char c : name) {
    // The cast matters for bytes above 127, which may be negative as char; std::isalnum is
    // undefined for such values.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace quillon
