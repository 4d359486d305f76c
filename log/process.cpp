#include "log/process.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>

namespace quillon::logging {
namespace {

// Argument 0 as the process was started with it.
std::string Argument0() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (cmdline && std::getline(cmdline, first, '\0') && !first.empty()) return first;
  return program_invocation_name != nullptr ? std::string(program_invocation_name) : std::string();
}

}  // namespace

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirectoryPart(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

const std::string& ProcessName() {
  static const std::string name = BaseName(Argument0());
  return name;
}

const std::string& InvocationPath() {
  static const std::string path = DirectoryPart(Argument0());
  return path;
}

std::string Hostname(std::string_view fallback) {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  if (!cached.empty()) return cached;
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::string(fallback);
  cached = buffer;
  return cached;
}

}  // namespace quillon::logging
