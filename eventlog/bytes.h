// Byte-level helpers the readers share: the growable UTF-8 output buffer, the error for an output
// buffer that a system call found too small, and the UTF-16LE conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon::eventlog {

// Receives bytes. Implementations never fail.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual std::size_t Write(std::string_view bytes) = 0;
};

// A growable output buffer. Storage is kept between uses (Reset) so a reader's buffer settles at the
// size of its largest event.
class ByteBuffer final : public ByteWriter {
 public:
  explicit ByteBuffer(std::size_t initial_size = 0) : buf_(initial_size) {}

  // Appends `bytes` and returns their count. When they do not fit behind the written part, new storage
  // of 3 × (old storage length) − Len() + bytes.size() is allocated and the written part moved over.
  std::size_t Write(std::string_view bytes) override;
  // Forgets what was written; the storage keeps its size.
  void Reset() { offset_ = 0; }

  std::span<const std::uint8_t> Bytes() const { return {buf_.data(), offset_}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(buf_.data()), offset_}; }
  std::size_t Len() const { return offset_; }
  // The storage length.
  std::size_t Cap() const { return buf_.size(); }

 private:
  // Converts straight into the storage when it has room.
  friend Status UTF16ToUTF8Bytes(std::span<const std::uint8_t> utf16le, ByteBuffer& out);

  std::vector<std::uint8_t> buf_;
  std::size_t offset_ = 0;
};

// Collects bytes in a string.
class StringWriter final : public ByteWriter {
 public:
  std::size_t Write(std::string_view bytes) override {
    text.append(bytes);
    return bytes.size();
  }
  std::string text;
};

// Found on an error (Error::Find<InsufficientBufferError>()) when a system call needs a larger output
// buffer: retry with RequiredSize bytes. The error's text is the text of its cause.
struct InsufficientBufferError : ErrorDetail {
  InsufficientBufferError(Error cause, std::size_t required_size)
      : Cause(std::move(cause)), RequiredSize(required_size) {}

  // The system error `cause` marked as asking for `required_size` bytes.
  static Error Make(Error cause, std::size_t required_size);

  Error Cause;
  std::size_t RequiredSize;
};

// Converts UTF-16LE text to UTF-8 and writes it to `out`. Conversion stops at the first zero unit. A
// high surrogate followed by a unit that is not a low surrogate drops both units; any other unpaired
// surrogate becomes U+FFFD. An odd byte count fails and writes nothing. Into a ByteBuffer the text is
// written in place when the storage has room for it, and the storage grows as by Write otherwise.
Status UTF16ToUTF8Bytes(std::span<const std::uint8_t> utf16le, ByteWriter& out);
Status UTF16ToUTF8Bytes(std::span<const std::uint8_t> utf16le, ByteBuffer& out);

// The text of a zero-terminated UTF-16LE string at the start of `bytes` (an unpaired surrogate becomes
// U+FFFD), and the byte offset just behind its zero unit, or -1 when that is past the end or when there
// is no zero unit (then all of `bytes` is the text). An odd byte count fails.
struct UTF16String {
  std::string text;
  std::int64_t next_offset = -1;
};
Result<UTF16String> UTF16BytesToString(std::span<const std::uint8_t> utf16le);

// UTF-8 text to UTF-16LE bytes without a terminating zero unit (invalid sequences become U+FFFD). The
// inverse of the conversions above, for callers that hand texts to the system.
std::vector<std::uint8_t> UTF8ToUTF16Bytes(std::string_view utf8);

}  // namespace quillon::eventlog
