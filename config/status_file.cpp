/*
 * Turns checkpoints and the last delivery time into the JSON status file and back, and works out
 * where that file lies. The process-wide functions derive the path afresh on each call from a
 * configuration path kept under a mutex, then work through a short-lived StatusFile. The
 * checkpoint functions pass straight to the process's tracker. Start-up tidying takes its
 * configuration path as an argument and does not consult the stored one.
 */
#include "config/status_file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "log/logger.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "config/checkpoints.h"
#include "support/json_file.h"

namespace quillon::config {
namespace {

constexpr std::string_view kConfigFileName = "quillon_cfg.json";
constexpr std::string_view kStatusFileName = "quillon_status.json";
constexpr std::string_view kDefaultConfigPath = "../quillon_cfg.json";

// The members of the file, in the order they are written.
template <typename BasicJson>
void to_json(BasicJson& json, const LastEvtAccess& entry) {
  json = BasicJson::object();
  json["channelName"] = entry.ChannelName;
  json["recordId"] = entry.RecordID;
  // With RecordID 25 and ReadRecordID 27 the key is written; with both at 27 it is left out and
  // reads back as 0.
  if (entry.ReadRecordID > entry.RecordID) json["readRecordId"] = entry.ReadRecordID;
}

template <typename BasicJson>
void to_json(BasicJson& json, const EvtStatus& status) {
  json = BasicJson::object();
  json["lastSuccessEvent"] = FormatRFC3339NanoLocal(status.LastSuccessEvent);
  if (status.LastEvtRecordID.empty()) {
    json["lastEvtRecordID"] = nullptr;
  } else {
    BasicJson list = BasicJson::array();
    for (const LastEvtAccess& entry : status.LastEvtRecordID) {
      BasicJson item;
      to_json(item, entry);
      list.push_back(std::move(item));
    }
    json["lastEvtRecordID"] = std::move(list);
  }
}

// Decoding fills the status member by member and entry by entry, so a file that fails part-way still
// gives what came before the failure.
template <typename BasicJson>
void from_json(const BasicJson& json, EvtStatus& status) {
  if (!json.is_object()) throw std::invalid_argument("the status file does not hold a JSON object");
  // A missing or null time is no error: the field keeps the value it had, kZeroTime in a fresh
  // status.
  if (auto time = json.find("lastSuccessEvent"); time != json.end() && !time->is_null()) {
    if (!time->is_string()) throw std::invalid_argument("\"lastSuccessEvent\" is not a text");
    auto parsed = ParseRFC3339(time->template get<std::string>());
    if (!parsed) throw std::invalid_argument("\"lastSuccessEvent\": " + parsed.error().Text());
    status.LastSuccessEvent = *parsed;
  }
  auto list = json.find("lastEvtRecordID");
  if (list == json.end() || list->is_null()) return;
  if (!list->is_array()) throw std::invalid_argument("\"lastEvtRecordID\" is not a list");
  for (const auto& item : *list) {
    if (!item.is_object()) throw std::invalid_argument("an entry of \"lastEvtRecordID\" is not an object");
    // The entry is built apart and appended only once complete. If the third of four entries has a
    // bad "recordId", the status keeps the first two and nothing of the third or fourth.
    LastEvtAccess entry;
    if (auto name = item.find("channelName"); name != item.end() && !name->is_null()) {
      if (!name->is_string()) throw std::invalid_argument("\"channelName\" is not a text");
      entry.ChannelName = name->template get<std::string>();
    }
    if (auto id = item.find("recordId"); id != item.end() && !id->is_null()) {
      // A negative number, a fraction or a number in quotes is refused here, as is an integer too
      // large for 64 bits, which the parser holds as floating point.
      if (!id->is_number_unsigned()) throw std::invalid_argument("\"recordId\" is not an unsigned integer");
      entry.RecordID = id->template get<std::uint64_t>();
    }
    // Unlike "recordId", a value of the wrong type is passed over and leaves 0, so this optional
    // key cannot make the read fail.
    if (auto read = item.find("readRecordId"); read != item.end() && read->is_number_unsigned()) {
      entry.ReadRecordID = read->template get<std::uint64_t>();
    }
    status.LastEvtRecordID.push_back(std::move(entry));
  }
}

// The JSON file utilities take values and targets that nlohmann-json encodes and decodes through these
// wrappers, which keep the functions above out of the public header.
struct StatusOut {
  // Held by reference, so the status must outlive the wrapper; Write keeps it in a named local for
  // that reason.
  const EvtStatus& status;
};
template <typename BasicJson>
void to_json(BasicJson& json, const StatusOut& out) {
  to_json(json, out.status);
}
struct StatusIn {
  // Points at the caller's status, so members decoded before an exception stay there.
  EvtStatus* status;
};
template <typename BasicJson>
void from_json(const BasicJson& json, StatusIn& in) {
  from_json(json, *in.status);
}

// Both separators count on every platform. "conf/agent.json" gives 5, a bare name gives 0, and a
// path ending in a separator gives its own length, meaning an empty name.
std::size_t FileNameStart(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

std::mutex& ConfigPathMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to shared state, so callers hold ConfigPathMutex for as long as they use
// it.
std::string& ConfigPath() {
  static std::string path(kDefaultConfigPath);
  return path;
}

// A coded error's text is its code alone; a log line also wants why.
std::string CodeAndCause(const Error& error) {
  if (error.Cause() == nullptr) return error.Text();
  return error.Text() + ": " + error.Cause()->Text();
}

}  // namespace

// ReadRecordID is not printed, so two statuses that differ only there give the same text.
std::string FormatFields(const EvtStatus& status) {
  std::string text = "{LastSuccessEvent:" + FormatRFC3339Nano(status.LastSuccessEvent) + " LastEvtRecordID:[";
  for (std::size_t i = 0; i < status.LastEvtRecordID.size(); ++i) {
    const LastEvtAccess& entry = status.LastEvtRecordID[i];
    text +=
        fmt::format("{}{{ChannelName:{} RecordID:{}}}", i == 0 ? "" : " ", entry.ChannelName, entry.RecordID);
  }
  return text + "]}";
}

std::string StatusFilePathFor(std::string_view config_path) {
  std::string path(config_path);
  // The name is matched as plain text anywhere in the path, so "quillon_cfg.json.bak" becomes
  // "quillon_status.json.bak".
  if (const std::size_t found = path.find(kConfigFileName); found != std::string::npos) {
    return path.replace(found, kConfigFileName.size(), kStatusFileName);
  }
  // An empty path stays empty instead of turning into "_status.json" in the working directory.
  if (path.empty()) return path;
  // "<dir>/<stem>_status<extension>", ".json" when the name has no extension; never the input itself.
  const std::size_t name_start = FileNameStart(path);
  std::string_view name = std::string_view(path).substr(name_start);
  // The dot is sought in the file name alone, so "conf.d/agent" gives "conf.d/agent_status.json".
  // The last dot counts: "a.b.json" gives "a.b_status.json". A leading dot starts no extension, so
  // ".agent" gives ".agent_status.json".
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string stem(has_extension ? name.substr(0, dot) : name);
  const std::string extension(has_extension ? name.substr(dot) : std::string_view(".json"));
  return path.substr(0, name_start) + stem + "_status" + extension;
}

Status StatusFile::Write(SystemTime time, const std::vector<LastEvtAccess>& records) const {
  const EvtStatus status{time, records};
  return SerializerJSON().WriteFile(path_, StatusOut{status});
}

EvtStatusRead StatusFile::Read() const {
  EvtStatusRead read;
  StatusIn target{&read.status};
  // The error is stored beside the status, not in place of it; callers must look at `error` to
  // tell a partial status from a complete one.
  if (auto status = DeserializerJSON().ReadFile(&target, path_); !status) read.error = status.error();
  return read;
}

Result<std::optional<std::string>> StatusFile::KeepAsideIfCorrupt(const EvtStatusRead& read,
                                                                  SystemTime now) const {
  // The file is not read again here, so `read` must come from this same StatusFile: the decision
  // rests on its error while the rename acts on path_.
  if (!read.error) return std::nullopt;
  if (!HasErrorCode(*read.error, kJSONInvalidStream) &&
      !HasErrorCode(*read.error, kJSONFailedToDeserialize)) {
    return std::nullopt;
  }
  // "20260304T050607Z": the UTC time to the second, without characters some file systems refuse.
  std::string stamp = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now));
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  // Only a suffix is added, so the file stays in its directory and the rename need not cross file
  // systems.
  const std::string aside = path_ + ".corrupt-" + stamp;
  if (auto renamed = LocalFileSystem().Rename(path_, aside); !renamed) return Fail(renamed.error());
  return aside;
}

void SetStatusConfigPath(std::string config_path) {
  std::lock_guard lock(ConfigPathMutex());
  ConfigPath() = std::move(config_path);
}

std::string StatusFilePath() {
  std::lock_guard lock(ConfigPathMutex());
  return StatusFilePathFor(ConfigPath());
}

Status SetLastSuccessEventInEvtStatusFile(SystemTime time, const std::vector<LastEvtAccess>& records) {
  // StatusFilePath returns a copy and releases the mutex before the write starts, so slow disk
  // work does not block SetStatusConfigPath.
  return StatusFile(StatusFilePath()).Write(time, records);
}

EvtStatusRead GetLastSuccessEventFromEvtStatusFile() {
  return StatusFile(StatusFilePath()).Read();
}

void InitGlobalMapForEvtStatus() {
  ProcessCheckpoints().Reset();
}

std::vector<LastEvtAccess> ReadMapForAllGlobalEvtStatus() {
  return ProcessCheckpoints().Checkpoints();
}

void WriteMapForAllGlobalEvtStatus(const std::vector<LastEvtAccess>& entries) {
  ProcessCheckpoints().Seed(entries);
}

void TidyFilesAtStart(std::string_view config_path, logging::Log& log, std::string_view transaction_id,
                      SystemTime now) {
  const StatusFile status(StatusFilePathFor(config_path));
  for (const std::string_view path : {config_path, std::string_view(status.Path())}) {
    auto removed = LocalFileSystem().RemoveStaleTemporaries(path);
    // A failed clean-up is only logged; the loop goes on to the other file and start-up continues.
    if (!removed) {
      log.Warn(transaction_id, "could not look for unfinished writes of %s: %s", path,
               removed.error().Text());
    } else if (*removed > 0) {
      log.Info(transaction_id, "removed %d temporary files of %s left by an interrupted write", *removed,
               path);
    }
  }
  const EvtStatusRead read = status.Read();
  auto aside = status.KeepAsideIfCorrupt(read, now);
  // Three outcomes: the rename failed, the file was moved, or there was nothing to move, which
  // logs nothing. The first two arise only when `read.error` is set, since KeepAsideIfCorrupt
  // returns early without it, so both branches may dereference it.
  if (!aside) {
    log.Warn(transaction_id, "the status file %s cannot be parsed (%s) and could not be kept aside: %s",
             status.Path(), CodeAndCause(*read.error), aside.error().Text());
  } else if (aside->has_value()) {
    log.Warn(transaction_id,
             "the status file %s cannot be parsed (%s): kept as %s; starting without resume points",
             status.Path(), CodeAndCause(*read.error), **aside);
  }
}

}  // namespace quillon::config
