// Helpers for the start-up tests: a scratch directory and file access.
#pragma once

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/system.h"
#include "support/tests/test_folder.h"

namespace quillon::app::testing {

// A directory of its own for one test, which also holds the pipes and the event store of the plugin
// runs the test makes (child processes inherit them too).
class ScratchDirectory {
 public:
  ScratchDirectory() {
    path_ =
        MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-app-").string()).value_or("");
    SetEnvironmentValue("QUILLON_PIPE_DIR", (path_ / "pipes").string());
    SetEnvironmentValue("QUILLON_EVENTLOG_DB", (path_ / "eventlog.db").string());
  }
  ~ScratchDirectory() {
    UnsetEnvironmentValue("QUILLON_PIPE_DIR");
    UnsetEnvironmentValue("QUILLON_EVENTLOG_DB");
    quillon::testing::RemoveTree(path_);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return File(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fixed header of a log line: UTC time with microseconds, host, service, transaction id, call
// site and the six-character level tag. Group 1 is the transaction id, group 2 the tag, group 3 the
// message.
inline const RE2& LogLineHeader() {
  static const RE2 header(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ QUILLON ([0-9a-f-]*) [A-Za-z0-9_.]+:\d+: )"
      R"((OFF   |FATAL |ERROR |WARN  |INFO  |DEBUG |TRACE ) (.*)$)");
  return header;
}

// A version 1 UUID in canonical lower-case form.
inline const RE2& TimeUUID() {
  static const RE2 uuid("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return uuid;
}

}  // namespace quillon::app::testing
