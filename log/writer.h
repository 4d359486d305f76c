// Where log lines go: a writer that takes whole lines and can be closed.
#pragma once

#include <memory>
#include <string_view>

#include "support/error.h"
#include "support/stream_file.h"

namespace quillon::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `bytes` in one piece (a log line is never split across calls).
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Close() = 0;
};

// Writes to the process's standard output or standard error, which it does not own.
class StandardStreamWriter final : public Writer {
 public:
  explicit StandardStreamWriter(StandardStream stream) : stream_(stream) {}
  Status Write(std::string_view bytes) override;
  Status Close() override { return Ok(); }

 private:
  StandardStream stream_;
};

// Accepts every write and keeps nothing.
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override { return Ok(); }
};

// Wraps a writer that somebody else owns: writes pass through, closing does nothing.
class NopCloser final : public Writer {
 public:
  explicit NopCloser(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
  Status Write(std::string_view bytes) override { return inner_ ? inner_->Write(bytes) : Ok(); }
  Status Close() override { return Ok(); }
  const std::shared_ptr<Writer>& Inner() const { return inner_; }

 private:
  std::shared_ptr<Writer> inner_;
};

// The process's standard output and standard error (shared instances).
std::shared_ptr<Writer> StandardOutput();
std::shared_ptr<Writer> StandardError();

}  // namespace quillon::logging
