/*
 * Keeps the current configuration behind a shared pointer and swaps the pointer instead of
 * changing the object it points to. Loading, reloading and editing hold change_mutex_ from start
 * to finish, file reading included, and take current_mutex_ only for the swap. Snapshot needs just
 * current_mutex_, so readers do not wait for the disk.
 */
#include "config/current_config.h"

namespace quillon::config {

CurrentConfig::CurrentConfig(std::string path, Environment environment, logging::Log* log)
    : path_(std::move(path)), environment_(std::move(environment)), log_(log) {}

Result<QuillonConfig> CurrentConfig::Read() const {
  return ReadConfigFromJSON(path_, environment_, log_ != nullptr ? *log_ : logging::Get());
}

Result<ConfigPtr> CurrentConfig::LoadConfig() {
  std::lock_guard change(change_mutex_);
  if (ConfigPtr current = Snapshot()) return current;
  auto config = Read();
  if (!config) return Fail(config.error());
  auto loaded = std::make_shared<const QuillonConfig>(std::move(*config));
  std::lock_guard lock(current_mutex_);
  current_ = loaded;
  return loaded;
}

Result<ConfigPtr> CurrentConfig::ReloadConfig() {
  std::lock_guard change(change_mutex_);
  auto config = Read();
  if (!config) return Fail(config.error());
  auto loaded = std::make_shared<const QuillonConfig>(std::move(*config));
  std::lock_guard lock(current_mutex_);
  current_ = loaded;
  return loaded;
}

ConfigPtr CurrentConfig::Snapshot() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

// `edit` runs with change_mutex_ held, so it must not call LoadConfig, ReloadConfig or Edit on the
// same object. Snapshot is allowed and still gives the configuration from before the edit.
Status CurrentConfig::Edit(const std::function<Status(QuillonConfig&)>& edit) {
  std::lock_guard change(change_mutex_);
  ConfigPtr current = Snapshot();
  if (!current) return Fail("no configuration has been loaded");
  auto copy = std::make_shared<QuillonConfig>(*current);
  Status status = edit(*copy);
  std::lock_guard lock(current_mutex_);
  current_ = std::move(copy);
  return status;
}

}  // namespace quillon::config
