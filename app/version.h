// The version record of the executable and the record the "Version" command prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/error.h"

namespace quillon::app {

struct SymanticVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::int64_t build = 0;

  // "major.minor.patch.build"
  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  SystemTime RunningSince;
  SystemTime CompiledOn;
  std::string BuildSHA;
};

// What the "Version" command prints.
struct Version {
  std::string name;             // the executable's file name
  std::string file_version;     // "1.0.1107.0"
  std::string product_version;  // "1.0.1107"
  SystemTime lastModifiedOn;    // always the zero time
  std::string build_sha;
  SystemTime compiled_on;
  SystemTime running_since;
};

// Reads the version text built into the executable. `compiled_on` is an RFC 1123 time with a numeric
// zone; when it does not parse, `now` is used and the parse error is returned beside the record.
struct ParsedMetadata {
  Metadata metadata;
  std::optional<Error> compiled_on_error;
};
Result<ParsedMetadata> ParseMetadata(std::string_view version_json, std::string_view compiled_on,
                                     std::string build_sha, SystemTime now);

// The record of this executable, made on first request and kept (printing a parse error of the
// build time on standard output then).
const Metadata& GetMetadata();

Version MakeVersion(const Metadata& metadata);

// The record as compact JSON: "name", "file_version", "product_version", "lastModifiedOn",
// "build_sha", "compiled_on", "running_since" (times in RFC 3339 with nanoseconds).
std::string VersionJSON(const Version& version);

}  // namespace quillon::app
