/*
 * Answers the process's questions about itself and its host with single system calls, keeping no
 * state of its own between calls.
 */
#include "support/system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace quillon {

std::string ProgramPath() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // Arguments in cmdline end with a zero byte, so reading up to the first one yields argument 0.
  if (cmdline && std::getline(cmdline, first, '\0') && !first.empty()) return first;
  return program_invocation_name != nullptr ? std::string(program_invocation_name) : std::string();
}

std::optional<std::string> HostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if it was
  // cut.
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool SetEnvironmentValue(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnvironmentValue(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::optional<std::string> MakeUniqueDirectory(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so afterwards pattern holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

std::string_view PathSeparators() { return "/"; }

void ExitProcessNow(int status) { ::_exit(status); }

}  // namespace quillon
