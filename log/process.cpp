/*
 * Splits paths at their last separator and reports facts about the running process; the program
 * path is split once and kept, while the host name is looked up again until a lookup yields one.
 */
#include "log/process.h"

#include <mutex>

#include "support/system.h"

namespace quillon::logging {

std::string BaseName(std::string_view path) {
  const auto slash = path.find_last_of(PathSeparators());
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirectoryPart(std::string_view path) {
  const auto slash = path.find_last_of(PathSeparators());
  if (slash == std::string_view::npos) return {};
  // A root keeps its separator: "/" rather than "", and on Windows "C:\" rather than the
  // drive-relative "C:".
  const bool drive_root = PathSeparators().size() > 1 && slash == 2 && path[1] == ':';
  if (slash == 0 || drive_root) return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

const std::string& ProcessName() {
  static const std::string name = BaseName(ProgramPath());
  return name;
}

const std::string& InvocationPath() {
  static const std::string path = DirectoryPart(ProgramPath());
  return path;
}

std::string Hostname(std::string_view fallback) {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  // The lock covers the lookup as well as the cached text, so threads calling at once wait for one
  // another, and the returned copy is made before the lock is released.
  if (!cached.empty()) return cached;
  auto name = HostName();
  if (!name) return std::string(fallback);
  cached = std::move(*name);
  return cached;
}

}  // namespace quillon::logging
