#include "platform/standin/batch_writer.h"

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
        try {
          (void)written_batches_.TrySend(std::move(*batch));
        } catch (...) {
          // No room to hand it back: it is freed here.
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: batches are written by the caller as they fill.
  }
}

BatchWriter::~BatchWriter() {
  Stop();
}

void BatchWriter::Write(std::vector<EventDocument>& batch) noexcept {
  if (failed_.load()) return;  // after a failure, the rest is dropped
  try {
    auto written = store_.Append(batch, options_);
    std::lock_guard lock(mutex_);
    if (written) {
      written_ += written->size();
    } else {
      failure_ = std::move(written.error());
    }
    if (!written) failed_.store(true);
  } catch (...) {
    // Out of memory: the failure is told by the gathering thread.
    failed_.store(true);
  }
}

std::optional<Error> BatchWriter::Failure() {
  if (!failed_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return failure_ ? *failure_ : Error("writing a batch of events ran out of memory");
}

void BatchWriter::HandOver() {
  std::vector<EventDocument> batch;
  while (auto written = written_batches_.TryReceive()) {
    written->clear();
    batch = std::move(*written);
  }
  batch.reserve(batch_size_);
  std::swap(batch, gathering_);
  if (!thread_.joinable()) {
    Write(batch);
  } else if (handed_over_.Send(std::move(batch)) != SendResult::kSent) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = Error("events were added after the writing had ended");
    failed_.store(true);
  }
}

Status BatchWriter::Add(EventDocument event) {
  if (auto failure = Failure()) return std::unexpected(*std::move(failure));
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
  if (auto failure = Failure()) return std::unexpected(*std::move(failure));
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t BatchWriter::Abandon() {
  gathering_.clear();
  Stop();
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace quillon::platform::standin
