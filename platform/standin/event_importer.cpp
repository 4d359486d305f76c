#include "platform/standin/event_importer.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>

namespace quillon::platform::standin {

// A batch on its way: its texts as handed over, then its events as parsed. The texts are kept
// one after another in one buffer, which is reused from batch to batch.
struct EventImporter::Batch {
  std::size_t sequence = 0;
  std::string texts;
  std::vector<std::size_t> ends;  // where each text ends in `texts`
  std::vector<EventOrigin> origins;
  std::vector<EventDocument> events;
  std::size_t parser = 0;  // the thread that parses it, and frees its events once written
  bool parsed = false;     // guarded by the importer's mutex
  bool bad = false;        // an event failed to parse: `events` holds those before it, written alone

  void Clear() {
    texts.clear();
    ends.clear();
    origins.clear();
    events.clear();
    parsed = false;
    bad = false;
  }
};

// A parsing thread and what it is given: batches to parse, and batches written, whose events it
// frees itself (memory freed on another thread than the one that allocated it makes both wait on
// the allocator's locks). Written batches come first: the gathering thread may be waiting for one.
struct EventImporter::Parser {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Batch*> to_parse;
  std::deque<Batch*> written;
  bool closed = false;
  std::thread thread;

  void Give(Batch* batch, bool was_written) {
    {
      std::lock_guard lock(mutex);
      (was_written ? written : to_parse).push_back(batch);
    }
    work.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    work.notify_one();
  }
};

namespace {

// Batches the import holds at once: one being gathered, one per parsing thread, one being written,
// and room for the parsed ones to pile up while the writer waits for the disk (a checkpoint's
// syncs take tens of milliseconds), so that parsing goes on meanwhile.
std::size_t BatchesFor(std::size_t parsers) {
  return parsers + 8;
}

}  // namespace

std::size_t EventImporter::DefaultParsers() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4);
}

EventImporter::EventImporter(EventStore& store, AppendOptions options, std::size_t batch_size,
                             std::size_t parsers)
    : store_(store),
      options_(std::move(options)),
      batch_size_(std::max<std::size_t>(batch_size, 1)),
      free_batches_(BatchesFor(std::max<std::size_t>(parsers, 1))),
      to_write_(BatchesFor(std::max<std::size_t>(parsers, 1))) {
  parsers = std::max<std::size_t>(parsers, 1);
  const std::size_t count = BatchesFor(parsers);
  for (std::size_t i = 0; i < count; ++i) batches_.push_back(std::make_unique<Batch>());
  gathering_ = batches_.front().get();
  for (std::size_t i = 1; i < count; ++i) (void)free_batches_.TrySend(batches_[i].get());
  try {
    for (std::size_t i = 0; i < parsers; ++i) {
      parsers_.push_back(std::make_unique<Parser>());
      Parser& parser = *parsers_.back();
      parser.thread = std::thread([this, &parser] { ParseLoop(parser); });
    }
    writer_ = std::thread([this] { WriteLoop(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No threads to be had: batches are parsed and written by the caller as they fill.
    for (auto& parser : parsers_) {
      parser->Close();
      if (parser->thread.joinable()) parser->thread.join();
    }
    parsers_.clear();
  }
}

EventImporter::~EventImporter() {
  Stop();
}

void EventImporter::ParseLoop(Parser& parser) noexcept {
  while (true) {
    Batch* batch = nullptr;
    bool was_written = false;
    {
      std::unique_lock lock(parser.mutex);
      parser.work.wait(lock,
                       [&] { return parser.closed || !parser.written.empty() || !parser.to_parse.empty(); });
      if (!parser.written.empty()) {
        batch = parser.written.front();
        parser.written.pop_front();
        was_written = true;
      } else if (!parser.to_parse.empty()) {
        batch = parser.to_parse.front();
        parser.to_parse.pop_front();
      } else {
        return;  // closed and nothing left
      }
    }
    if (was_written) {
      batch->Clear();
      (void)free_batches_.TrySend(batch);  // never full: it has room for every batch
      continue;
    }
    ParseBatch(*batch);
    {
      std::lock_guard lock(mutex_);
      batch->parsed = true;
    }
    parsed_.notify_all();
  }
}

void EventImporter::ParseBatch(Batch& batch) noexcept {
  {
    // A batch after one that failed is never written: it is not parsed either.
    std::lock_guard lock(mutex_);
    if (failed_sequence_ && *failed_sequence_ < batch.sequence) return;
  }
  try {
    batch.events.reserve(batch.ends.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < batch.ends.size(); ++i) {
      // The text is not needed once parsed: it is parsed where it lies.
      auto event =
          EventDocument::ParseForStore(std::span<char>(batch.texts.data() + begin, batch.ends[i] - begin));
      begin = batch.ends[i];
      if (!event) {
        batch.bad = true;
        NoteFailure(batch.sequence,
                    {ImportFailure::Kind::kBadEvent, batch.origins[i], std::move(event.error())});
        return;
      }
      batch.events.push_back(std::move(*event));
    }
  } catch (...) {
    batch.bad = true;
    NoteFailure(batch.sequence, {ImportFailure::Kind::kBadEvent, batch.origins[batch.events.size()],
                                 Error("parsing the event ran out of memory")});
  }
}

void EventImporter::NoteFailure(std::size_t sequence, ImportFailure failure) {
  std::lock_guard lock(mutex_);
  // Within a batch that holds a bad event only the events before it are written: a failure to write
  // them comes first in input order.
  const bool earlier_in_batch = failed_sequence_ && sequence == *failed_sequence_ &&
                                failure.kind == ImportFailure::Kind::kNotWritten &&
                                failure_->kind == ImportFailure::Kind::kBadEvent;
  if (!failed_sequence_ || sequence < *failed_sequence_ || earlier_in_batch) {
    failed_sequence_ = sequence;
    failure_ = std::move(failure);
  }
  failed_.store(true);
}

void EventImporter::WriteLoop() noexcept {
  while (auto next = to_write_.Receive()) {
    Batch& batch = **next;
    {
      std::unique_lock lock(mutex_);
      parsed_.wait(lock, [&] { return batch.parsed; });
    }
    WriteBatch(batch);
    parsers_[batch.parser]->Give(&batch, true);
  }
}

void EventImporter::WriteBatch(Batch& batch) noexcept {
  {
    // Nothing after a failure is written; a batch with a bad event writes the events before it.
    std::lock_guard lock(mutex_);
    if (failed_sequence_ && *failed_sequence_ < batch.sequence) return;
  }
  if (batch.events.empty()) return;
  const auto count = [this](std::size_t events) {
    std::lock_guard lock(mutex_);
    written_ += events;
  };
  try {
    auto written = store_.Append(batch.events, options_);
    if (written) {
      count(written->size());
      return;
    }
    // A failure about one event is told by where that event came from.
    ImportFailure failure{ImportFailure::Kind::kNotWritten, std::nullopt, written.error()};
    const auto* about = written.error().Find<FailedEventDetail>();
    if (about != nullptr && about->index < batch.origins.size() && written.error().Cause() != nullptr) {
      failure.event = batch.origins[about->index];
      failure.error = *written.error().Cause();
      // The batch's transaction took none of its events: those before the refused one go in alone.
      batch.events.erase(batch.events.begin() + static_cast<std::ptrdiff_t>(about->index),
                         batch.events.end());
      if (!batch.events.empty()) {
        if (auto before = store_.Append(batch.events, options_)) count(before->size());
      }
    }
    NoteFailure(batch.sequence, std::move(failure));
  } catch (...) {
    NoteFailure(batch.sequence, {ImportFailure::Kind::kNotWritten, std::nullopt,
                                 Error("writing a batch of events ran out of memory")});
  }
}

Error EventImporter::FailureError() {
  std::lock_guard lock(mutex_);
  return failure_ ? failure_->error : Error("the import was stopped");
}

std::optional<ImportFailure> EventImporter::Failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

Status EventImporter::Add(std::string_view xml, EventOrigin origin) {
  if (failed_.load()) return std::unexpected(FailureError());
  if (gathering_ == nullptr) return Fail("events were added after the import had ended");
  gathering_->texts.append(xml);
  gathering_->ends.push_back(gathering_->texts.size());
  gathering_->origins.push_back(origin);
  if (gathering_->ends.size() == batch_size_) HandOver();
  return Ok();
}

void EventImporter::HandOver() {
  Batch* batch = std::exchange(gathering_, nullptr);
  batch->sequence = next_sequence_++;
  if (!threaded_) {
    ParseBatch(*batch);
    WriteBatch(*batch);
    batch->Clear();
    gathering_ = batch;
    return;
  }
  batch->parser = batch->sequence % parsers_.size();
  parsers_[batch->parser]->Give(batch, false);
  (void)to_write_.Send(batch);  // never waits: it has room for every batch
  // Waits while every other batch is on its way.
  if (auto next = free_batches_.Receive()) gathering_ = *next;
}

void EventImporter::Stop() {
  if (stopped_) return;
  stopped_ = true;
  gathering_ = nullptr;
  if (!threaded_) return;
  // The writer finishes what was handed over; the parsers are needed until it has.
  to_write_.Close();
  if (writer_.joinable()) writer_.join();
  for (auto& parser : parsers_) parser->Close();
  for (auto& parser : parsers_) {
    if (parser->thread.joinable()) parser->thread.join();
  }
}

Result<std::size_t> EventImporter::Finish() {
  if (gathering_ != nullptr && !gathering_->ends.empty() && !failed_.load()) HandOver();
  Stop();
  if (failed_.load()) return std::unexpected(FailureError());
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t EventImporter::Written() {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace quillon::platform::standin
