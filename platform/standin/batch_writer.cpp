#include "platform/standin/batch_writer.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

namespace quillon::platform::standin {

BatchWriter::BatchWriter(EventStore& store, AppendOptions options, std::size_t batch_size)
    : store_(store), options_(std::move(options)), batch_size_(batch_size > 0 ? batch_size : 1) {
  gathering_.reserve(batch_size_);
  try {
    thread_ = std::thread([this] {
      while (auto batch = handed_over_.Receive()) {
        Write(*batch);
        // Freed where it was allocated: frees from another thread contend for the allocator's
        // locks and cost the gathering thread more than the pipeline gains.
        (void)written_batches_.TrySend(std::move(*batch));
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: batches are written by the caller as they fill.
  }
}

BatchWriter::~BatchWriter() {
  Stop();
}

void BatchWriter::Write(std::vector<EventDocument>& batch) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;  // after a failure, the rest is dropped
  }
  Result<std::vector<std::uint64_t>> written = [&]() -> Result<std::vector<std::uint64_t>> {
    try {
      return store_.Append(batch, options_);
    } catch (const std::exception& e) {
      return Fail(fmt::format("writing a batch of events: {}", e.what()));
    }
  }();
  std::lock_guard lock(mutex_);
  if (written) {
    written_ += written->size();
  } else {
    failure_ = written.error();
  }
}

void BatchWriter::HandOver() {
  std::vector<EventDocument> batch;
  while (auto written = written_batches_.TryReceive()) {
    written->clear();
    batch = std::move(*written);
  }
  batch.reserve(batch_size_);
  std::swap(batch, gathering_);
  if (thread_.joinable()) {
    (void)handed_over_.Send(std::move(batch));  // closed only once the thread is joined
  } else {
    Write(batch);
  }
}

Status BatchWriter::Add(EventDocument event) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
  }
  gathering_.push_back(std::move(event));
  if (gathering_.size() == batch_size_) HandOver();
  return Ok();
}

void BatchWriter::Stop() {
  handed_over_.Close();
  if (thread_.joinable()) thread_.join();
}

Result<std::size_t> BatchWriter::Finish() {
  if (!gathering_.empty()) HandOver();
  Stop();
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return written_;
}

std::size_t BatchWriter::Abandon() {
  gathering_.clear();
  Stop();
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace quillon::platform::standin
