// Helpers for fuzz targets: the input as text, checks of what must hold for every input, and a reader
// that takes structured values off the input's bytes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that every input must keep was broken: says which and stops, so that libFuzzer keeps the
// input (and the replay test fails).
[[noreturn]] inline void Broken(const char* property, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n  %.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define QUILLON_FUZZ_CHECK(condition, detail)                        \
  do {                                                               \
    if (!(condition)) ::quillon::fuzz::Broken(#condition, (detail)); \
  } while (false)

// The parts of `text` between the occurrences of `separator`: at most `limit` parts, the last one
// holding the rest.
inline std::vector<std::string_view> Split(std::string_view text, char separator, std::size_t limit) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < limit) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// A private directory for the scratch files of this process, made on first use (under the system's
// temporary directory, its name starting with `prefix`) and removed when the process ends.
inline const std::filesystem::path& ScratchDirectory(std::string_view prefix) {
  static const std::filesystem::path directory = [prefix] {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) Broken("cannot make a scratch directory", name);
    return std::filesystem::path(name);
  }();
  // Made after the path, so destroyed before it.
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  } remover;
  return directory;
}

// Takes fixed-size values from the front of the input; past its end every value is zero.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  template <typename T>
  T Take() {
    T value{};
    const std::size_t count = std::min(sizeof value, bytes_.size());
    if (count > 0) std::memcpy(&value, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return value;
  }
  // Up to `count` bytes.
  std::string_view Bytes(std::size_t count) {
    std::string_view taken = bytes_.substr(0, count);
    bytes_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view Rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

}  // namespace quillon::fuzz
