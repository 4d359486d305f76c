// A fresh folder for one test under the system's temporary folder, removed with everything in it
// afterwards; and the system's texts for the failures the file tests expect, per system.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/error.h"
#include "support/system.h"
#ifdef _WIN32
#include "support/windows/windows_error.h"
#else
#include <cerrno>
#endif

namespace quillon::testing {

class TestFolder {
 public:
  explicit TestFolder(const std::string& prefix) {
    if (auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / prefix).string())) path_ = *made;
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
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
