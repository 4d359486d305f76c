// The configuration in use.
//
// Start-up loads it once; the reload command replaces it by a newly read one; the rule commands edit
// it. Readers get an immutable snapshot, so the event processor can work with one configuration
// while a command installs the next: an edit or a reload never changes a snapshot handed out
// before, and the object start-up loaded stays as it was for the whole run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"

namespace quillon::config {

using ConfigPtr = std::shared_ptr<const QuillonConfig>;

class CurrentConfig {
 public:
  // `path` is the configuration file's path; `log` receives the reading's lines (the process logger
  // when null).
  explicit CurrentConfig(std::string path, Environment environment = ProcessEnvironment(),
                         logging::Log* log = nullptr);

  const std::string& Path() const { return path_; }

  // The current configuration; reads the file when there is none yet.
  Result<ConfigPtr> LoadConfig();
  // Reads the file again and makes the result current. When the read fails the previous
  // configuration stays current and the error is returned.
  Result<ConfigPtr> ReloadConfig();
  // The current configuration; null before the first successful load.
  ConfigPtr Snapshot() const;

  // Runs `edit` on a copy of the current configuration and makes the copy current, whatever `edit`
  // returns (an edit that refuses leaves the copy as it was). Edits and reloads run one at a time,
  // so `edit` may also write the file. Fails without calling `edit` before the first load.
  Status Edit(const std::function<Status(QuillonConfig&)>& edit);

 private:
  Result<QuillonConfig> Read() const;

  const std::string path_;
  const Environment environment_;
  logging::Log* const log_;
  std::mutex change_mutex_;           // one load, reload or edit at a time
  mutable std::mutex current_mutex_;  // guards current_
  ConfigPtr current_;
};

}  // namespace quillon::config
