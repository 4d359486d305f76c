// Feeds fuzz input to a reader in pieces whose size the input's first byte chooses, so the readers'
// handling of short reads is exercised as well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/stream.h"

namespace quillon::protocol::fuzz {

class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece)
      : data_(data), piece_(std::max<std::size_t>(piece, 1)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (data_.empty()) return Fail(EndOfStream());
    std::size_t count = std::min({buffer.size(), piece_, data_.size()});
    std::memcpy(buffer.data(), data_.data(), count);
    data_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

// Splits the input into the piece size (first byte) and the stream's bytes.
inline std::pair<std::size_t, std::string_view> SplitInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {1, {}};
  std::size_t piece = data[0] == 0 ? 4096 : data[0];
  return {piece, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
}

}  // namespace quillon::protocol::fuzz
