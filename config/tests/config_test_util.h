// Helpers shared by the configuration tests: a scratch directory and a logger whose lines are kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "config/environment.h"
#include "log/logger.h"
#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::config::testing {

// Collects written bytes in memory. The mutex lets one thread read the text while another is still
// logging.
class CapturingWriter final : public logging::Writer {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_ += bytes;
    return Ok();
  }
  Status Close() override { return Ok(); }
  // Returns a copy made under the lock, so the caller's text stays as it was when more lines
  // arrive.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A registry of its own with one logger at DEBUG whose lines are captured.
class CapturedLog {
 public:
  CapturedLog() : registry_(logging::Environment{.process_name = [] { return std::string("quillon"); }}) {
    logging::Config settings;
    settings.Name = "config-test";
    settings.LogLevel = logging::kDebug;
    settings.Destination = logging::kDiscard;
    log_ = &registry_.Create(settings).log;
    // Set after Create, so the lines go to the capturing writer. writer_ has its initializer at
    // its declaration and therefore exists before this body runs.
    log_->SetWriter(writer_);
  }
  logging::Log& Log() { return *log_; }
  std::string Text() const { return writer_->Text(); }

 private:
  logging::Registry registry_;
  logging::Log* log_ = nullptr;
  std::shared_ptr<CapturingWriter> writer_ = std::make_shared<CapturingWriter>();
};

class ScratchDirectory {
 public:
  ScratchDirectory() {
    path_ = MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-config-").string()).value_or("");
  }
  ~ScratchDirectory() { quillon::testing::RemoveTree(path_); }
  const std::filesystem::path& Path() const { return path_; }

  // Replaces an existing file of that name. The stream is a temporary, so it is flushed and closed
  // at the end of its statement, before the path is handed back for reading.
  std::string Write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  // A file that is missing reads as an empty string, not as an error.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path path_;
};

// An environment made of a table.
inline Environment TableEnvironment(std::map<std::string, std::string> table) {
  // A name missing from the table gives nullopt, while a name with an empty text gives that empty
  // text. Tests rely on the difference between unset and empty.
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto it = table.find(std::string(name));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

inline std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillon::config::testing
