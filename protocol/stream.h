// Byte streams as the protocol sees them: a reader that reports the end of its data as a distinct
// condition, and a writer that writes whole buffers. Pipe connections, message bodies and test
// buffers all implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillon::protocol {

// Marks the end-of-stream condition: the peer has nothing more to send.
class EndOfStreamDetail final : public ErrorDetail {};

// The end-of-stream condition, text "EOF".
Error EndOfStream();
bool IsEndOfStream(const Error& error);

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buffer` (which must not be empty) and returns the count, or fails;
  // the end of the data is the error EndOfStream().
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // The number of bytes left when the reader knows it (in-memory bodies), else nothing.
  virtual std::optional<std::uint64_t> KnownRemaining() const { return std::nullopt; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual Status Write(std::string_view bytes) = 0;
};

// A message body: a readable stream, read once; null when the message has no body.
using Body = std::shared_ptr<Reader>;

// Reads from bytes held in memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<char> buffer) override;
  std::optional<std::uint64_t> KnownRemaining() const override { return bytes_.size() - offset_; }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// Reads from the caller's bytes, which must outlive the reading.
class BorrowedReader final : public Reader {
 public:
  explicit BorrowedReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(std::span<char> buffer) override;
  std::optional<std::uint64_t> KnownRemaining() const override { return bytes_.size() - offset_; }

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
};

// A body holding `bytes`.
Body MakeBody(std::string bytes);
// A body reading the caller's `bytes`, which must stay unchanged until the body has been read: a
// large request body is sent without a copy of it.
Body MakeBorrowedBody(std::string_view bytes);

// Collects everything written.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    text_.append(bytes);
    return Ok();
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Reads `reader` to its end. More than `limit` bytes fail with "body too large".
Result<std::string> ReadAll(Reader& reader, std::size_t limit = std::numeric_limits<std::size_t>::max());

// A reader with a read-ahead buffer that message parsers look into. Bytes read ahead beyond one
// message stay in the buffer for the next message on the same stream.
class BufferedReader final : public Reader {
 public:
  static constexpr std::size_t kChunkSize = 4096;

  explicit BufferedReader(Reader& inner) : inner_(inner) {}
  Result<std::size_t> Read(std::span<char> buffer) override;

  // The bytes read ahead and not yet consumed.
  std::string_view Buffered() const { return std::string_view(buffer_).substr(start_); }
  // Reads up to kChunkSize more bytes from the inner stream and appends them to Buffered().
  Result<std::size_t> Fill();
  void Consume(std::size_t count);

 private:
  Reader& inner_;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace quillon::protocol
