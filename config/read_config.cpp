// Reading the configuration file from disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/config.h"

namespace quillon::config {
namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool OnlyWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

Status CheckNotNegative(std::string_view key, std::int64_t value) {
  if (value >= 0) return Ok();
  return Fail("\"" + std::string(key) + "\" must not be negative, found " + std::to_string(value));
}

}  // namespace

Result<QuillonConfig> ReadConfigFromJSON(const std::string& path, const Environment& environment,
                                         logging::Log& log) {
  log.Debug("", "Looking for JSON config file (%s)", path);
  const std::string clean_path = std::filesystem::path(path).lexically_normal().string();

  auto fail = [&](const Error& error) -> Result<QuillonConfig> {
    log.Error("", error, "Reading configuration from JSON (%s) failed: %s\n", path, error.Text());
    return Fail(error);
  };

  auto text = ReadWholeFile(clean_path);
  if (!text) return fail(text.error());
  auto config = ParseConfig(*text);
  if (!config) return fail(config.error());

  for (const Error& error : ApplyEnvironment(*config, environment)) {
    log.Error("", error, "Reading env variables failed\n");
  }
  if (OnlyWhiteSpace(config->globalFetchTime)) config->globalFetchTime = kDefaultGlobalFetchTime;
  if (auto status = CheckNotNegative("timeCheck", config->timeCheck); !status) return fail(status.error());
  if (auto status = CheckNotNegative("flushInterval", config->flushInterval); !status) {
    return fail(status.error());
  }

  log.Debug("", "Configuration has been read from JSON (%s) successfully\n", path);
  return config;
}

Result<QuillonConfig> ReadConfigFromJSON(const std::string& path) {
  return ReadConfigFromJSON(path, ProcessEnvironment(), logging::Get());
}

}  // namespace quillon::config
