// Helpers shared by the logger tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/writer.h"

namespace quillon::logging::testing {

// Keeps every write, one entry per call.
class CapturingWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    return Ok();
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int Closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  int closes_ = 0;
};

}  // namespace quillon::logging::testing
