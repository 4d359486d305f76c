// The status file: where a restarted plugin resumes.
//
// The status file holds the time of the last successful delivery to the agent and, per event-log
// channel, its checkpoint: the record id up to which every record read has been handled (see
// config/checkpoints.h):
//
//   {
//      "lastSuccessEvent": "2026-01-28T10:31:55.123456789+01:00",
//      "lastEvtRecordID": [
//         {
//            "channelName": "System",
//            "recordId": 5000
//         }
//      ]
//   }
//
// "lastSuccessEvent" is written at the machine's local offset; "lastEvtRecordID" is null when no
// channel has a known position. An entry whose channel had records on their way to the agent when
// the file was written also holds "readRecordId", the highest record read (readers that do not know
// the key pass over it). The checkpoints are written after deliveries the agent accepts (at most
// every 100 ms) and at stop; a snapshot is taken under the tracker's lock and the file is written
// outside it.
//
// The file's path comes from the configuration's: the first "quillon_cfg.json" in it becomes
// "quillon_status.json". A configuration path without that text gets a status file beside the
// configuration named after it, "<name>_status.json" ("agent.json" gives "agent_status.json"), so
// the status is never written over the configuration.
//
// Both files are written through the one durable writer of support/file_system.h (replaced as one
// step, flushed to disk, 0644 for a new file). At start-up, TidyFilesAtStart removes what interrupted
// writes left behind and keeps a status file that cannot be parsed aside as
// "<status file>.corrupt-<UTC time>", with a WARN line, so that it is neither lost nor silently read
// as "no resume points" and overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/time_format.h"

namespace quillon::logging {
class Log;
}

namespace quillon::config {

// Where a restart resumes one channel.
struct LastEvtAccess {
  std::string ChannelName;     // "channelName": as the reader reports it (matched without regard to case)
  std::uint64_t RecordID = 0;  // "recordId": the checkpoint, every record up to it handled
  // "readRecordId": the highest record read, written only when above the checkpoint (records were on
  // their way to the agent); a restart counts what it delivers up to it as delivered again.
  std::uint64_t ReadRecordID = 0;

  bool operator==(const LastEvtAccess&) const = default;
};

// The content of the status file.
struct EvtStatus {
  SystemTime LastSuccessEvent = kZeroTime;     // "lastSuccessEvent": kZeroTime when none is known
  std::vector<LastEvtAccess> LastEvtRecordID;  // "lastEvtRecordID"

  bool operator==(const EvtStatus&) const = default;
};

// "{LastSuccessEvent:<RFC 3339> LastEvtRecordID:[{ChannelName:System RecordID:5000} ...]}" for log lines.
std::string FormatFields(const EvtStatus& status);

// The status file path for a configuration path (see the top of this file).
std::string StatusFilePathFor(std::string_view config_path);

// The outcome of reading the status file: always a status (empty, or as far as it could be read,
// when the read failed) and the read's failure, if any.
struct EvtStatusRead {
  EvtStatus status;
  std::optional<Error> error;
};

// One status file.
class StatusFile {
 public:
  explicit StatusFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Writes `time` and `records` (the JSON file writer's coded failures: "JSONEmptyFilePath",
  // "ErrJSONFileCreateError", "ErrJSONFailedToSerialize").
  Status Write(SystemTime time, const std::vector<LastEvtAccess>& records) const;
  // Reads the file ("JSONFileNotFound", "JSONFilePermissionDenied",
  // "JSONInvalidFilePathOrUnableToRead", "JSONInvalidStream", "JSONFailedToDeserialize").
  EvtStatusRead Read() const;
  // Renames the file to "<path>.corrupt-<UTC time of `now`>" when it exists but cannot be parsed;
  // returns the new path, or nothing when the file is missing, readable as a status, or unreadable
  // for another reason (a permission, say: renaming would not help). `read` is the outcome of Read.
  Result<std::optional<std::string>> KeepAsideIfCorrupt(const EvtStatusRead& read, SystemTime now) const;

 private:
  std::string path_;
};

// ---- The process's status file and record-id table ----------------------------------------------

// The configuration path the process's status file is derived from. Start-up sets it before the event
// processor starts; until then it is the default configuration path "../quillon_cfg.json".
void SetStatusConfigPath(std::string config_path);
// The process's status file path, derived from the configuration path above.
std::string StatusFilePath();

// Writes an EvtStatus with `time` and `records` to the process's status file.
Status SetLastSuccessEventInEvtStatusFile(SystemTime time, const std::vector<LastEvtAccess>& records);
// Reads the process's status file; the status comes back also on failure.
EvtStatusRead GetLastSuccessEventFromEvtStatusFile();
// The process's checkpoints (config/checkpoints.h): emptied, read for the status file, seeded from it.
void InitGlobalMapForEvtStatus();
std::vector<LastEvtAccess> ReadMapForAllGlobalEvtStatus();
void WriteMapForAllGlobalEvtStatus(const std::vector<LastEvtAccess>& entries);

// Start-up care of the files the process rewrites, before the event processor reads the status file:
// removes the temporary files that interrupted writes of the configuration at `config_path` and of its
// status file left behind, and keeps a status file that cannot be parsed aside (a WARN line saying
// where it went and why). A missing status file is the normal first start and stays silent.
void TidyFilesAtStart(std::string_view config_path, logging::Log& log, std::string_view transaction_id,
                      SystemTime now);

}  // namespace quillon::config
