// Process-wide settings of the SQLite library the stand-ins keep their stores in.
#pragma once

#include <filesystem>
#include <string>

namespace quillon::platform::standin {

// Applies the settings once, before the first connection of the process opens; call it before every
// open. Later calls do nothing.
void PrepareSqlite();

// The file name SQLite opens `path` by: UTF-8 on every system (on Windows, the path's own form is
// UTF-16).
inline std::string SqliteFileName(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace quillon::platform::standin
