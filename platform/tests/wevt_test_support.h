// Helpers shared by the event-log stand-in tests: a scratch store directory and UTF-16 decoding.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::platform::standin::testing {

// A fresh directory for one test's event store, removed afterwards.
class ScratchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-wevt-").string());
    ASSERT_TRUE(made.has_value());
    directory_ = *made;
    db_ = directory_ / "eventlog.db";
  }
  void TearDown() override { quillon::testing::RemoveTree(directory_); }
  std::filesystem::path directory_;
  std::filesystem::path db_;
};

// UTF-16LE bytes up to the first zero unit, as UTF-8 (the tests use BMP text only).
inline std::string FromUtf16(const std::byte* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    unsigned unit = static_cast<unsigned>(data[i]) | (static_cast<unsigned>(data[i + 1]) << 8);
    if (unit == 0) break;
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

}  // namespace quillon::platform::standin::testing
