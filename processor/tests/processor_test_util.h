// Helpers shared by the processor tests: a logger whose lines are kept, a scripted reader, and records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "eventlog/event.h"
#include "eventlog/factory.h"
#include "log/logger.h"
#include "processor/event_processor.h"

namespace quillon::processor::testing {

// Keeps each write in memory as one entry. The mutex lets a test read the lines while other
// threads are still logging.
class LineWriter final : public logging::Writer {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(bytes);
    return Ok();
  }
  // Closing drops nothing, so the lines can still be checked after the logger has shut down.
  Status Close() override { return Ok(); }
  // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A registry of its own with one logger at `level` whose lines are kept.
class CapturedLog {
 public:
  // The process and host names are fixed, which keeps the logged text the same on every machine.
  explicit CapturedLog(logging::LogLevel level = logging::kDebug)
      : registry_(logging::Environment{.process_name = [] { return std::string("quillon"); },
                                       .hostname = [](std::string_view) { return std::string("host"); }}) {
    logging::Config settings;
    settings.Name = "processor-test";
    settings.ServiceName = "QUILLON";
    settings.LogLevel = level;
    settings.Destination = logging::kDiscard;
    log_ = &registry_.Create(settings).log;
    // Member initialisers have run before this body, so writer_ is already set although it is
    // declared last.
    log_->SetWriter(writer_);
  }
  logging::Log& Log() { return *log_; }
  std::vector<std::string> Lines() const { return writer_->Lines(); }
  // The lines that contain every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      // The parts may occur in any order within the line, and case matters. With no parts at all
      // every line matches, so Count({}) is the total.
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view part) { return line.find(part) != std::string::npos; })) {
        found.push_back(line);
      }
    }
    return found;
  }
  std::size_t Count(std::initializer_list<std::string_view> parts) const { return Matching(parts).size(); }
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line;
    return text;
  }

 private:
  logging::Registry registry_;
  logging::Log* log_ = nullptr;
  std::shared_ptr<LineWriter> writer_ = std::make_shared<LineWriter>();
};

// A reader driven by the test. Read waits, as a real reader does, until a batch or an error is queued
// or the reader is closed; a closed reader reads empty batches.
class ScriptedReader final : public eventlog::EventLog {
 public:
  explicit ScriptedReader(std::string name) : name_(std::move(name)) {}

  Status Open(const eventlog::EventLogState&) override {
    std::unique_lock lock(mutex_);
    // Counted and announced before the gate, so AwaitOpen returns while Open is still held.
    ++opens_;
    changed_.notify_all();
    // Only ReleaseOpen ends this wait; Close does not, so a test that holds Open has to release it
    // before joining the task.
    if (open_gate_) changed_.wait(lock, [&] { return !open_gate_; });
    if (open_error_) return Fail(*open_error_);
    open_ = true;
    return Ok();
  }
  Result<std::vector<eventlog::Record>> Read() override {
    std::unique_lock lock(mutex_);
    // Lets AwaitIdle see that a task has arrived here. The count drops again under the same lock
    // that takes the batch, so a task busy with a batch is not counted as waiting.
    ++reads_waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || !script_.empty(); });
    --reads_waiting_;
    // What was queued is handed out first, even after Close; an empty script at this point means
    // the reader is closed.
    if (script_.empty()) return std::vector<eventlog::Record>{};
    auto next = std::move(script_.front());
    script_.pop_front();
    changed_.notify_all();
    return next;
  }
  Status Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ = false;
    ++closes_;
    changed_.notify_all();
    // The failure is reported after the state has changed, so a failing Close still wakes Read and
    // still counts in Closes.
    if (close_error_) return Fail(*close_error_);
    return Ok();
  }
  std::string Name() const override { return name_; }

  // One Push answers one Read. Batches may be queued before the reader is opened.
  void Push(std::vector<eventlog::Record> batch) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(batch));
    changed_.notify_all();
  }
  void PushError(std::string text) {
    std::lock_guard lock(mutex_);
    // The error takes its turn among the batches and is used up by one Read; later reads go on
    // with the rest.
    script_.emplace_back(Fail(std::move(text)));
    changed_.notify_all();
  }
  void FailOpen(std::string text) {
    std::lock_guard lock(mutex_);
    // Stays set, so each Open that gets past the gate from now on fails. FailClose works the same
    // way for Close.
    open_error_ = Error(std::move(text));
  }
  void FailClose(std::string text) {
    std::lock_guard lock(mutex_);
    close_error_ = Error(std::move(text));
  }
  // Holds Open until ReleaseOpen.
  void HoldOpen() {
    // Has to happen before Open is called to have an effect, for example in a ReaderFarm::OnNew
    // hook.
    std::lock_guard lock(mutex_);
    open_gate_ = true;
  }
  void ReleaseOpen() {
    std::lock_guard lock(mutex_);
    open_gate_ = false;
    changed_.notify_all();
  }
  // Blocks until a task waits in Read with nothing left to read.
  void AwaitIdle() {
    std::unique_lock lock(mutex_);
    // A task that reads in a loop is back here only after finishing its last batch, so a test can
    // check the results once this returns. There is no timeout: without a reading task it blocks
    // for good.
    changed_.wait(lock, [&] { return reads_waiting_ > 0 && script_.empty(); });
  }
  void AwaitOpen() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opens_ > 0; });
  }
  int Opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int Closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // Opened and not closed since.
  bool IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<std::vector<eventlog::Record>>> script_;
  std::optional<Error> open_error_;
  std::optional<Error> close_error_;
  bool open_gate_ = false;
  // Set by Close and not cleared by Open, unlike open_, which is also false before the first Open.
  bool closed_ = false;
  bool open_ = false;
  int opens_ = 0;
  int closes_ = 0;
  int reads_waiting_ = 0;
};

// Readers made by a factory that the test controls.
class ReaderFarm {
 public:
  ReaderFactory Factory() {
    // The factory captures this, so the farm must outlive it and its copies.
    return [this](const eventlog::ConfigTree& tree) -> Result<std::unique_ptr<eventlog::EventLog>> {
      std::lock_guard lock(mutex_);
      const std::string name = tree.Find("name") != nullptr ? *tree.Find("name")->AsText() : "";
      // Recorded before the name is checked, so Trees also holds refused configurations and its
      // positions need not match those of Readers.
      trees_.push_back(tree);
      if (name.empty()) return Fail("1 error: event log is missing a 'name' accessing config");
      auto reader = std::make_unique<ProxyReader>(std::make_shared<ScriptedReader>(name));
      // The farm keeps a share of the scripted reader, so a test can still query it after the code
      // under test has destroyed the proxy.
      readers_.push_back(reader->inner);
      // The hook runs with mutex_ held, so it must not call back into the farm: OnNew, Readers and
      // Trees would deadlock.
      if (auto hook = hooks_.find(name); hook != hooks_.end()) hook->second(*reader->inner);
      return std::unique_ptr<eventlog::EventLog>(std::move(reader));
    };
  }
  // Runs on every new reader of that channel before it is handed out.
  void OnNew(std::string name, std::function<void(ScriptedReader&)> hook) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier hook for the same name and leaves readers already made alone.
    hooks_[std::move(name)] = std::move(hook);
  }
  std::vector<std::shared_ptr<ScriptedReader>> Readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  std::vector<eventlog::ConfigTree> Trees() const {
    std::lock_guard lock(mutex_);
    return trees_;
  }

 private:
  // Hands the calls to a reader the test keeps.
  struct ProxyReader final : eventlog::EventLog {
    // The factory must give away a unique_ptr, which leaves the test no share of its own; the
    // proxy is given away instead and inner stays shared.
    explicit ProxyReader(std::shared_ptr<ScriptedReader> reader) : inner(std::move(reader)) {}
    Status Open(const eventlog::EventLogState& state) override { return inner->Open(state); }
    Result<std::vector<eventlog::Record>> Read() override { return inner->Read(); }
    Status Close() override { return inner->Close(); }
    std::string Name() const override { return inner->Name(); }
    std::shared_ptr<ScriptedReader> inner;
  };

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedReader>> readers_;
  std::vector<eventlog::ConfigTree> trees_;
  std::map<std::string, std::function<void(ScriptedReader&)>> hooks_;
};

inline eventlog::Record MakeRecord(std::string channel, std::uint64_t record_id, std::uint32_t event_id,
                                   std::string level = "Information", std::string message = "a message",
                                   std::string provider = "Test-Provider") {
  eventlog::Record record;
  record.Channel = std::move(channel);
  record.RecordID = record_id;
  record.EventIdentifier.ID = event_id;
  record.Level = std::move(level);
  record.Message = std::move(message);
  record.Provider.Name = std::move(provider);
  record.Computer = "HOST01";
  record.API = "wineventlog";
  // A fixed time, the same for all records, so expected output can be written out in full.
  record.TimeCreated.SystemTime = SystemTime(std::chrono::seconds(1'769'596'315));
  return record;
}

inline config::Rule MakeRule(std::string channel, std::string origin = "") {
  config::Rule rule;
  rule.collector = "winlog";
  // Must come before the move of channel further down, which may leave the string empty.
  rule.description = "rule for " + channel;
  rule.originID = std::move(origin);
  rule.eventDetails.channel = std::move(channel);
  return rule;
}

inline config::Filter MakeFilter(std::string field, std::optional<std::string> positive,
                                 std::optional<std::string> negative) {
  config::Filter filter;
  filter.field = std::move(field);
  // An absent pattern leaves the match unset, which is not the same as an empty pattern. The
  // patterns passed in must compile, since the result is dereferenced directly.
  if (positive) filter.positiveMatch = *config::Regexp::Compile(*positive);
  if (negative) filter.negativeMatch = *config::Regexp::Compile(*negative);
  return filter;
}

}  // namespace quillon::processor::testing
