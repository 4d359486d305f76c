// Streams for tests: readers that hand out data in fixed pieces or fail after some bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/stream.h"

namespace quillon::protocol::testing {

// Hands out `data` at most `piece` bytes per read, then the end of the stream or `final_error`.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string data, std::size_t piece, std::optional<Error> final_error = std::nullopt)
      : data_(std::move(data)), piece_(piece), final_error_(std::move(final_error)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (offset_ >= data_.size()) return Fail(final_error_ ? *final_error_ : EndOfStream());
    std::size_t count = std::min({buffer.size(), piece_, data_.size() - offset_});
    std::memcpy(buffer.data(), data_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<Error> final_error_;
  std::size_t offset_ = 0;
};

// Produces the same byte forever.
class EndlessReader final : public Reader {
 public:
  explicit EndlessReader(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    std::size_t count = 0;
    while (offset_ < prefix_.size() && count < buffer.size()) buffer[count++] = prefix_[offset_++];
    std::fill(buffer.begin() + count, buffer.end(), 'a');
    total_ += buffer.size();
    return buffer.size();
  }
  std::size_t Total() const { return total_; }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::size_t total_ = 0;
};

// Fails every write with `error`.
class FailingWriter final : public Writer {
 public:
  Status Write(std::string_view) override {
    ++writes;
    return Fail("write: broken pipe");
  }
  int writes = 0;
};

inline std::string ReadGolden(const std::string& name) {
  std::ifstream file(std::string(QUILLON_SOURCE_DIR) + "/protocol/tests/golden/" + name, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Golden files are stored with LF line ends for readability; messages use CRLF in the head.
inline std::string WithCrlfHead(const std::string& text) {
  std::size_t head_end = text.find("\n\n");
  std::string head = text.substr(0, head_end == std::string::npos ? text.size() : head_end + 2);
  std::string out;
  for (char c : head) {
    if (c == '\n') out += '\r';
    out += c;
  }
  if (head_end != std::string::npos) out += text.substr(head_end + 2);
  return out;
}

}  // namespace quillon::protocol::testing
