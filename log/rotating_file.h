// A log file that rotates by size and keeps a bounded set of compressed backups.
//
// The file is opened (created with permissions 0644, its directory with 0744 when missing) at the
// first write, not before; an existing file is appended to. When a write would take the file past
// the size limit, the file is first renamed to <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (the UTC time of
// the rotation, in the same directory) and a new empty file with the old one's permissions takes its
// place. A single write larger than the limit is refused.
//
// After every rotation and at first opening a background task cleans up the backups: it keeps the
// newest `max_backups` (a backup and its ".gz" form count once), removes those older than
// `max_age_days`, and gzips the rest (removing the uncompressed file). Requests that arrive while one
// is pending are dropped. The task is joined when the writer is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/writer.h"
#include "support/clock.h"
#include "support/stream_file.h"

namespace quillon::logging {

struct RotatingFileOptions {
  std::string file_name;
  // Size limit in bytes; 0 means no limit.
  std::int64_t max_size_bytes = 0;
  // Number of distinct backups kept; 0 keeps all.
  int max_backups = 0;
  // Backups older than this many days are removed; 0 keeps them regardless of age.
  int max_age_days = 0;
  // Whether backups are gzipped.
  bool compress = true;
  // Time of rotation names and of backup ages; the system clock when null.
  Clock* clock = nullptr;
};

// One backup file found in the log's directory.
struct Backup {
  std::string file_name;  // base name
  SystemTime time;        // the rotation time in its name
  bool compressed = false;
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `bytes` in one write; errors: "write length %d exceeds maximum file size %d", or the
  // failure to open, rotate or write the file.
  Status Write(std::string_view bytes) override;
  // Closes the file; a later write opens it again.
  Status Close() override;
  // Rotates now (opening the file first when needed).
  Status Rotate();

  // Blocks until no clean-up is pending or running.
  void WaitForCleanup();

  // The name a backup made at `time` gets.
  std::string BackupName(SystemTime time) const;
  // The backups in the directory, newest first.
  std::vector<Backup> ListBackups() const;

  const RotatingFileOptions& Options() const { return options_; }

 private:
  Status OpenExistingOrNew(std::size_t write_length);
  Status OpenNew();
  Status RotateLocked();
  void CloseLocked();
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  RotatingFileOptions options_;
  Clock& clock_;
  std::string directory_;
  std::string stem_;       // base name without extension
  std::string extension_;  // with its dot, or empty

  std::mutex file_mutex_;  // guards file_ and size_
  StreamFile file_;
  std::int64_t size_ = 0;

  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_changed_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace quillon::logging
