// Reading the configuration file from disk.
#include <filesystem>

#include "config/config.h"
#include "support/file_system.h"

namespace quillon::config {
namespace {

// `path` without "." and ".." steps and doubled separators. The path is UTF-8 on every system; the
// narrow std::filesystem::path of a Windows build would read it in the ANSI code page instead.
std::string NormalPath(const std::string& path) {
  // Building the path from char8_t marks the bytes as UTF-8, and u8string below returns them in
  // the same encoding. Normalizing is purely lexical: "a/./b/../c" becomes "a/c" without touching
  // the disk, so symbolic links are not resolved.
  const std::filesystem::path normal =
      std::filesystem::path(std::u8string(path.begin(), path.end())).lexically_normal();
  const std::u8string text = normal.u8string();
  return std::string(text.begin(), text.end());
}

// True for an empty text as well, since nothing is found in it.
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
  const std::string clean_path = NormalPath(path);

  // Logs the error and returns it unchanged, so a failed read shows up both in the log and at the
  // caller.
  auto fail = [&](const Error& error) -> Result<QuillonConfig> {
    log.Error("", error, "Reading configuration from JSON (%s) failed: %s\n", path, error.Text());
    return Fail(error);
  };

  auto text = LocalFileSystem().ReadFile(clean_path);
  if (!text) return fail(text.error());
  auto config = ParseConfig(*text);
  if (!config) return fail(config.error());

  // Unreadable variables are logged but do not fail the read.
  for (const Error& error : ApplyEnvironment(*config, environment)) {
    log.Error("", error, "Reading env variables failed\n");
  }
  // Done after the environment step, so a fetch time of blanks from a variable also takes the
  // default.
  if (OnlyWhiteSpace(config->globalFetchTime)) config->globalFetchTime = kDefaultGlobalFetchTime;
  // The checks see the final values: QLN_TIMECHECK set to "-1" parses as an integer, replaces the
  // file's value and makes the whole read fail here. Zero is accepted.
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
