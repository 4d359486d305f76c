// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::logging::testing {

class TempDir {
 public:
  TempDir() {
    if (auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-log-").string())) {
      path_ = *made;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    // Restore access in case a test took it away, so removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    quillon::testing::RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  // The names of the entries directly in `directory` (the temp dir itself by default).
  std::set<std::string> Names(const std::filesystem::path& directory = {}) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.empty() ? path_ : directory)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A path as the logger writes it, with the system's own separators ("\" on Windows).
inline std::string Native(const std::string& path) {
  return std::filesystem::path(path).make_preferred().string();
}

// Whether files carry POSIX permission bits (Windows has only a read-only flag).
inline const bool kPosixPermissions = PathSeparators().size() == 1;

inline unsigned Permissions(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace quillon::logging::testing
