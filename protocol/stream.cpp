/*
 * Supplies the in-memory readers, the read-to-end helper and the read-ahead reader. The end of
 * data travels as an error carrying EndOfStreamDetail, so it is recognised by type and not by its
 * text. BufferedReader hands out its buffered bytes before it reads the inner stream again, which
 * keeps the order intact after a parser has looked ahead.
 */
#include "protocol/stream.h"

#include <algorithm>
#include <cstring>

namespace quillon::protocol {

Error EndOfStream() {
  return Error("EOF").WithDetail(std::make_shared<EndOfStreamDetail>());
}

bool IsEndOfStream(const Error& error) {
  return error.Is<EndOfStreamDetail>();
}

namespace {

Result<std::size_t> ReadFrom(std::string_view bytes, std::size_t& offset, std::span<char> buffer) {
  // This comes before the end test, so a count of 0 does not signal the end.
  if (buffer.empty()) return 0;
  if (offset >= bytes.size()) return Fail(EndOfStream());
  std::size_t count = std::min(buffer.size(), bytes.size() - offset);
  std::memcpy(buffer.data(), bytes.data() + offset, count);
  offset += count;
  return count;
}

}  // namespace

Result<std::size_t> MemoryReader::Read(std::span<char> buffer) {
  return ReadFrom(bytes_, offset_, buffer);
}

Result<std::size_t> BorrowedReader::Read(std::span<char> buffer) {
  return ReadFrom(bytes_, offset_, buffer);
}

Body MakeBody(std::string bytes) {
  return std::make_shared<MemoryReader>(std::move(bytes));
}

Body MakeBorrowedBody(std::string_view bytes) {
  return std::make_shared<BorrowedReader>(bytes);
}

Result<std::string> ReadAll(Reader& reader, std::size_t limit) {
  std::string all;
  if (auto known = reader.KnownRemaining(); known && *known <= limit) all.reserve(*known);
  char chunk[16384];
  for (;;) {
    auto count = reader.Read(chunk);
    if (!count) {
      if (IsEndOfStream(count.error())) return all;
      return Fail(count.error());
    }
    // all.size() never exceeds limit, so the subtraction cannot wrap, while a sum could. With
    // limit 10 and 8 bytes held, a read of 3 fails.
    if (*count > limit - all.size()) return Fail("body too large");
    all.append(chunk, *count);
  }
}

Result<std::size_t> BufferedReader::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (Buffered().empty()) {
    // A large read bypasses the buffer.
    if (buffer.size() >= kChunkSize) return inner_.Read(buffer);
    auto filled = Fill();
    if (!filled) return Fail(filled.error());
  }
  std::size_t count = std::min(buffer.size(), Buffered().size());
  std::memcpy(buffer.data(), Buffered().data(), count);
  Consume(count);
  return count;
}

Result<std::size_t> BufferedReader::Fill() {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  std::size_t old_size = buffer_.size();
  // Resizing may move the storage, so views taken from Buffered() before a Fill are no longer
  // valid.
  buffer_.resize(old_size + kChunkSize);
  auto count = inner_.Read(std::span<char>(buffer_.data() + old_size, kChunkSize));
  // Cuts off the unused tail; after a failure the earlier bytes remain as they were.
  buffer_.resize(old_size + (count ? *count : 0));
  return count;
}

void BufferedReader::Consume(std::size_t count) {
  start_ += std::min(count, buffer_.size() - start_);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= 64 * 1024 && start_ * 2 >= buffer_.size()) {
    // At least half the buffer is consumed here, so the move never copies more bytes than it
    // discards.
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

}  // namespace quillon::protocol
