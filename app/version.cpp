/*
 * Turns the version text compiled into the program, together with build time, build hash and start
 * time, into one Metadata record, and that record into the JSON printed for a version request.
 * GetMetadata calls ParseMetadata once and keeps the result; MakeVersion then picks the fields to
 * show and VersionJSON writes them. ParseMetadata takes all its inputs as arguments, the current
 * time too, so it gives the same record for the same input.
 */
#include "app/version.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/time_format.h"

#ifndef QUILLON_COMPILED_ON
// A build that defines this macro must give it as a string literal, in the form ParseRFC1123Z
// reads, for example "Wed, 28 Jan 2026 10:31:55 +0000".
#define QUILLON_COMPILED_ON ""
#endif
#ifndef QUILLON_BUILD_SHA
#define QUILLON_BUILD_SHA ""
#endif

namespace quillon::app {
namespace {

// The version resource of the executable.
constexpr const char* kVersionInfo = R"({
  "FixedFileInfo": {
    "FileVersion": {"major": 1, "minor": 0, "patch": 1107, "build": 0},
    "ProductVersion": {"major": 1, "minor": 0, "patch": 1107, "build": 0},
    "FileFlagsMask": "3f",
    "FileFlags ": "00",
    "FileOS": "040004",
    "FileType": "01",
    "FileSubType": "00"
  },
  "StringFileInfo": {
    "Comments": "",
    "CompanyName": "",
    "FileDescription": "",
    "FileVersion": "",
    "InternalName": "",
    "LegalCopyright": "Copyright (c) 2026 The Quillon developers",
    "LegalTrademarks": "",
    "OriginalFilename": "quillon.exe",
    "PrivateBuild": "",
    "ProductName": "Quillon",
    "ProductVersion": "1.0.1107",
    "SpecialBuild": ""
  },
  "VarFileInfo": {"Translation": {"LangID": "0409", "CharsetID": "04B0"}}
})";

// A missing number becomes 0, so {"major": 2} reads as 2.0.0.0. A value of the wrong type, or JSON
// that is no object, makes value() throw; ParseMetadata catches that, so call this inside its try
// block.
SymanticVersion ReadVersion(const nlohmann::json& json) {
  SymanticVersion version;
  version.major = json.value("major", std::int64_t{0});
  version.minor = json.value("minor", std::int64_t{0});
  version.patch = json.value("patch", std::int64_t{0});
  version.build = json.value("build", std::int64_t{0});
  return version;
}

// The process's own start is shown in local time; the build time has no zone of its own left.
std::string FormatLocalTime(SystemTime time) {
  // The zero time marks "not set" and is written in UTC, so that no zone offset shifts it away
  // from 0001-01-01T00:00:00Z.
  return time == kZeroTime ? FormatRFC3339Nano(time) : FormatRFC3339NanoLocal(time);
}

}  // namespace

std::string SymanticVersion::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
         std::to_string(build);
}

Result<ParsedMetadata> ParseMetadata(std::string_view version_json, std::string_view compiled_on,
                                     std::string build_sha, SystemTime now) {
  ParsedMetadata parsed;
  Metadata& metadata = parsed.metadata;
  // Syntax errors, missing keys and wrong types all arrive as nlohmann exceptions and leave as one
  // Fail result. Whatever was filled in before the throw is dropped with parsed.
  try {
    const auto json = nlohmann::json::parse(version_json);
    // at() throws when the key is missing, which makes the two sections and both version objects
    // required; value() below makes the single strings optional. The references point into json
    // and are valid only inside this block.
    const auto& fixed = json.at("FixedFileInfo");
    metadata.FixedFileInfo.FileVersion = ReadVersion(fixed.at("FileVersion"));
    metadata.FixedFileInfo.ProductVersion = ReadVersion(fixed.at("ProductVersion"));
    metadata.FixedFileInfo.FileType = fixed.value("FileType", "");
    const auto& strings = json.at("StringFileInfo");
    metadata.StringFileInfo.Description = strings.value("FileDescription", "");
    metadata.StringFileInfo.Copyright = strings.value("LegalCopyright", "");
    metadata.StringFileInfo.Filename = strings.value("OriginalFilename", "");
    metadata.StringFileInfo.ProductVersion = strings.value("ProductVersion", "");
    metadata.StringFileInfo.ProductName = strings.value("ProductName", "");
  } catch (const nlohmann::json::exception& error) {
    return Fail(std::string("version information: ") + error.what());
  }
  metadata.RunningSince = now;
  metadata.BuildSHA = std::move(build_sha);
  // Decides only about the build time. On failure the caller gets a usable record with now in its
  // place and can tell from compiled_on_error that the time is not the real one.
  if (auto time = ParseRFC1123Z(compiled_on)) {
    metadata.CompiledOn = *time;
  } else {
    metadata.CompiledOn = now;
    parsed.compiled_on_error = time.error();
  }
  return parsed;
}

const Metadata& GetMetadata() {
  // A local static is initialized once, even when several threads call at the same time; the
  // others wait for the first. RunningSince is therefore the moment of the first call, and later
  // calls return the same object.
  static const Metadata metadata = [] {
    auto parsed =
        ParseMetadata(kVersionInfo, QUILLON_COMPILED_ON, QUILLON_BUILD_SHA, SystemClock::Instance().Now());
    // The built-in text is part of the program: failing to read it is a build fault.
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().Text().c_str());
      std::abort();
    }
    // Inside the initializer, so the message appears at most once per process. It goes to the real
    // standard output, not to a stream supplied by a caller.
    if (parsed->compiled_on_error) std::printf("%s\n", parsed->compiled_on_error->Text().c_str());
    return parsed->metadata;
  }();
  return metadata;
}

Version MakeVersion(const Metadata& metadata) {
  Version version;
  version.name = metadata.StringFileInfo.Filename;
  // The file version is built from the numbers and has four parts, "1.0.1107.0"; the product
  // version below is copied from the string table and has three, "1.0.1107". The numeric product
  // version is not used here.
  version.file_version = metadata.FixedFileInfo.FileVersion.String();
  version.product_version = metadata.StringFileInfo.ProductVersion;
  version.lastModifiedOn = kZeroTime;
  version.build_sha = metadata.BuildSHA;
  version.compiled_on = metadata.CompiledOn;
  version.running_since = metadata.RunningSince;
  return version;
}

std::string VersionJSON(const Version& version) {
  // The output follows the order of the assignments below, because ordered_json keeps insertion
  // order. Moving a line changes the printed record.
  nlohmann::ordered_json json;
  json["name"] = version.name;
  json["file_version"] = version.file_version;
  json["product_version"] = version.product_version;
  json["lastModifiedOn"] = FormatRFC3339Nano(version.lastModifiedOn);
  json["build_sha"] = version.build_sha;
  json["compiled_on"] = FormatRFC3339Nano(version.compiled_on);
  json["running_since"] = FormatLocalTime(version.running_since);
  // Without an indent argument dump() gives a single line with no newline at the end. It throws if
  // a string is not valid UTF-8, which also applies to the build hash passed in from outside.
  return json.dump();
}

}  // namespace quillon::app
