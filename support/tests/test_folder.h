// A fresh folder for one test under the system's temporary folder, removed with everything in it
// afterwards; and the system's texts for the failures the file tests expect, per system.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/system.h"
#ifdef _WIN32
#include "support/windows/windows_error.h"
#else
#include <cerrno>
#endif

namespace quillon::testing {

// Removes `path` and everything under it as far as the system lets it, in one pass; failures are
// ignored. std::filesystem::remove_all of the MinGW runtime spins for ever on a folder holding a file
// that another handle still has open with FILE_SHARE_DELETE (as a log file is): the removal of such a
// file only takes effect when its last handle closes, so the file stays listed and is removed again.
inline void RemoveTree(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) {
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) RemoveTree(entry);
  }
  std::filesystem::remove(path, ignored);
}

class TestFolder {
 public:
  explicit TestFolder(const std::string& prefix) {
    if (auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / prefix).string()))
      path_ = *made;
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    RemoveTree(path_);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  bool Made() const { return !path_.empty(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The text a failed file operation ends with, per system: a file that does not exist, a folder on
// the way that does not exist, and a folder where a file was expected.
struct FailureTexts {
  std::string missing_file;
  std::string missing_folder;
  std::string folder_given;
};

inline FailureTexts SystemFailureTexts() {
#ifdef _WIN32
  return {windows::WindowsErrorText(2), windows::WindowsErrorText(3), windows::WindowsErrorText(5)};
#else
  return {ErrnoText(ENOENT), ErrnoText(ENOENT), ErrnoText(EISDIR)};
#endif
}

}  // namespace quillon::testing
