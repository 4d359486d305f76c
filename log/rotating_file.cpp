/*
 * Appends log lines to a file, sets that file aside under a time-stamped name when it would
 * outgrow its limit, and tidies the set-aside files on a background thread. A write to a closed
 * file opens it through OpenExistingOrNew, and one that would outgrow an open file goes through
 * RotateLocked; OpenNew does the renaming and creating for both. RequestCleanup wakes the thread,
 * which works from a fresh directory listing rather than from file_ or size_. Where both mutexes
 * are held, file_mutex_ is taken first; the clean-up does not take it, so compression does not
 * hold up writers.
 */
#include "log/rotating_file.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "log/process.h"
#include "support/stream_file.h"
#include "support/system.h"

namespace quillon::logging {
namespace {

// `name` inside `directory`, joined with the system's own separator; a root ("/", "C:\\") already
// ends with one.
std::string JoinPath(const std::string& directory, std::string_view name) {
  const std::string_view separators = PathSeparators();
  if (!directory.empty() && separators.find(directory.back()) != std::string_view::npos) {
    return directory + std::string(name);
  }
  // An empty directory would put the name in the root ("" and "a.log" give "/a.log"), so
  // BackupName skips this call then and CleanupOnce passes "." instead.
  return directory + separators.front() + std::string(name);
}

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::uint32_t kFileMode = 0644;
constexpr std::uint32_t kDirectoryMode = 0744;
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::size_t kTimeLength = 23;

std::string FormatRotationTime(SystemTime time) {
  using namespace std::chrono;
  // The time is cut, not rounded, to whole milliseconds: 10:31:55.123456789 becomes 10-31-55.123.
  // The fixed field widths are what ParseRotationTime relies on to read the name back.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss clock_time(millis - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_time.hours().count(), clock_time.minutes().count(), clock_time.seconds().count(),
                     clock_time.subseconds().count());
}

// Reads `count` decimal digits at `text[at]`; nullopt when any is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<SystemTime> ParseRotationTime(std::string_view text) {
  using namespace std::chrono;
  // This check has to come first: the separator test and Digits index the text without looking at
  // its length, the last read covering positions 20 to 22.
  if (text.size() != kTimeLength) return std::nullopt;
  for (auto [at, separator] : {std::pair{4, '-'}, {7, '-'}, {10, 'T'}, {13, '-'}, {16, '-'}, {19, '.'}}) {
    if (text[static_cast<std::size_t>(at)] != separator) return std::nullopt;
  }
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2), h = Digits(text, 11, 2),
             mi = Digits(text, 14, 2), s = Digits(text, 17, 2), ms = Digits(text, 20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return SystemTime(sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s) +
                    milliseconds(*ms));
}

// Creates `directory` and its missing parents.
Status MakeDirectories(const std::string& directory) {
  if (directory.empty()) return Ok();
  auto facts = FileFactsOf(directory);
  if (facts && *facts) {
    if ((*facts)->directory) return Ok();
    return Fail(Error("make log directory " + directory + ": not a directory"));
  }
  // Parents are made first: "/a/b" leads to a call for "/a" and, if that is missing, one for "/".
  // DirectoryPart("/") is "/" again, so the comparison below keeps a root that cannot be found
  // from recursing without end.
  const std::string parent = DirectoryPart(directory);
  if (!parent.empty() && parent != directory) {
    if (auto made = MakeDirectories(parent); !made) return made;
  }
  if (auto made = MakeFolder(directory, kDirectoryMode); !made) {
    return Fail(Error::Wrap("make log directory " + directory, made.error()));
  }
  return Ok();
}

// Gzips `source` into `source`.gz with the same permissions, then removes `source`. On failure the
// partial compressed file is removed and `source` kept.
Status CompressFile(const std::string& source) {
  auto input = StreamFile::OpenForReading(source);
  if (!input) return Fail(Error::Wrap("open backup " + source, input.error()));
  auto facts = FileFactsOf(source);
  const std::uint32_t mode = facts && *facts ? (*facts)->permissions : kFileMode;
  const std::string target = source + std::string(kCompressedSuffix);
  auto output = StreamFile::Create(target, mode);
  if (!output) return Fail(Error::Wrap("create " + target, output.error()));

  // A gzip stream (deflate's window bits + 16), written through the file as it fills.
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    (void)output->Close();
    (void)RemoveFile(target);
    return Fail(Error("gzip " + target + ": cannot start compression"));
  }
  std::vector<char> buffer(64 * 1024);
  std::vector<char> compressed(64 * 1024);
  std::optional<Error> failure;
  bool finished = false;
  while (!failure && !finished) {
    auto got = input->Read(buffer.data(), buffer.size());
    if (!got) {
      failure = Error::Wrap("read backup " + source, got.error());
      break;
    }
    // An empty read marks the end of the input; from then on deflate is told to finish, which
    // writes out what it still holds and the gzip trailer.
    const int flush = *got == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_in = static_cast<uInt>(*got);
    // An output buffer filled to the last byte may mean that deflate has more to give, so it is
    // called again before new input is read. If nothing was left, it returns Z_BUF_ERROR with
    // nothing produced, which is not counted as a failure.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
      stream.avail_out = static_cast<uInt>(compressed.size());
      const int result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) {
        failure = Error("gzip " + target + ": write failed");
        break;
      }
      const std::size_t produced = compressed.size() - stream.avail_out;
      if (auto written = output->Write(std::string_view(compressed.data(), produced)); !written) {
        failure = Error("gzip " + target + ": write failed");
        break;
      }
      finished = result == Z_STREAM_END;
    } while (stream.avail_out == 0 && !finished);
  }
  deflateEnd(&stream);
  (void)input->Close();
  // Closing can fail too, but an earlier failure is the one reported. The source is removed
  // further down, after the compressed file was written and closed without error, so a failure up
  // to here leaves the backup in place.
  if (auto closed = output->Close(); !closed && !failure)
    failure = Error("gzip " + target + ": close failed");
  if (failure) {
    (void)RemoveFile(target);
    return Fail(*std::move(failure));
  }
  if (auto removed = RemoveFile(source); !removed) {
    return Fail(Error::Wrap("remove backup " + source, removed.error()));
  }
  return Ok();
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock::Instance()) {
  directory_ = DirectoryPart(options_.file_name);
  const std::string base = BaseName(options_.file_name);
  // The last dot splits the name: "app.v2.log" gives "app.v2" and ".log", and "app" gives "app"
  // with no extension.
  const auto dot = base.rfind('.');
  stem_ = dot == std::string::npos ? base : base.substr(0, dot);
  extension_ = dot == std::string::npos ? std::string() : base.substr(dot);
}

RotatingFile::~RotatingFile() {
  {
    // stopping_ changes under the mutex so that the thread cannot miss it between testing its
    // condition and going to sleep. A clean-up already running is finished before join returns,
    // while one that is only pending is dropped.
    std::lock_guard lock(cleanup_mutex_);
    stopping_ = true;
  }
  cleanup_changed_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  std::lock_guard lock(file_mutex_);
  CloseLocked();
}

Status RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(file_mutex_);
  const auto length = static_cast<std::int64_t>(bytes.size());
  // Refused before the file is opened or rotated, so an oversized write leaves the file and its
  // backups alone. A write of exactly the limit passes.
  if (options_.max_size_bytes > 0 && length > options_.max_size_bytes) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", length, options_.max_size_bytes));
  }
  if (!file_.IsOpen()) {
    // An open file may be filled exactly: with a limit of 100 and 60 bytes in it, 40 more are
    // appended, while 41 cause a rotation first.
    if (auto opened = OpenExistingOrNew(bytes.size()); !opened) return opened;
  } else if (options_.max_size_bytes > 0 && size_ + length > options_.max_size_bytes) {
    if (auto rotated = RotateLocked(); !rotated) return rotated;
  }
  if (auto written = file_.Write(bytes); !written) {
    return Fail(Error::Wrap("write " + options_.file_name, written.error()));
  }
  size_ += length;
  return Ok();
}

Status RotatingFile::Close() {
  std::lock_guard lock(file_mutex_);
  if (!file_.IsOpen()) return Ok();
  if (auto closed = file_.Close(); !closed)
    return Fail(Error::Wrap("close " + options_.file_name, closed.error()));
  return Ok();
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(file_mutex_);
  return RotateLocked();
}

void RotatingFile::CloseLocked() {
  (void)file_.Close();
}

Status RotatingFile::OpenExistingOrNew(std::size_t write_length) {
  // Asked for before the file is looked at, so leftovers of an earlier run are tidied even when no
  // rotation follows.
  RequestCleanup();
  auto facts = FileFactsOf(options_.file_name);
  if (!facts) return Fail(Error::Wrap("read log file info " + options_.file_name, facts.error()));
  if (!*facts) return OpenNew();
  const std::int64_t size = (*facts)->size;
  // Here reaching the limit is enough to rotate: with a limit of 100, a file of 60 bytes found on
  // disk and a write of 40 start a new file.
  if (options_.max_size_bytes > 0 &&
      size + static_cast<std::int64_t>(write_length) >= options_.max_size_bytes) {
    return RotateLocked();
  }
  auto opened = StreamFile::OpenForAppend(options_.file_name);
  // A file that cannot be appended to is set aside as a backup and a new one started.
  if (!opened) return OpenNew();
  file_ = std::move(*opened);
  size_ = size;
  return Ok();
}

// Expects file_ to be closed. A file already under the name is renamed first; if that fails,
// nothing is created and file_ stays closed, so the next Write goes through OpenExistingOrNew and
// tries again.
Status RotatingFile::OpenNew() {
  if (auto made = MakeDirectories(directory_); !made) return made;
  std::uint32_t mode = kFileMode;
  if (auto facts = FileFactsOf(options_.file_name); facts && *facts) {
    mode = (*facts)->permissions;
    const std::string backup = BackupName(clock_.Now());
    if (auto renamed = RenameFile(options_.file_name, backup); !renamed) {
      return Fail(Error::Wrap("rotate log file " + options_.file_name, renamed.error()));
    }
  }
  auto created = StreamFile::Create(options_.file_name, mode);
  if (!created) return Fail(Error::Wrap("open new log file " + options_.file_name, created.error()));
  file_ = std::move(*created);
  size_ = 0;
  return Ok();
}

Status RotatingFile::RotateLocked() {
  CloseLocked();
  if (auto opened = OpenNew(); !opened) return opened;
  // Asked for once the rename is done, so that the listing can include the new backup.
  RequestCleanup();
  return Ok();
}

// For "/var/log/quillon.log" at 10:31:55.123 on 2026-01-28 this gives
// "/var/log/quillon-2026-01-28T10-31-55.123.log".
std::string RotatingFile::BackupName(SystemTime time) const {
  std::string name = stem_ + "-" + FormatRotationTime(time) + extension_;
  if (directory_.empty()) return name;
  return JoinPath(directory_, name);
}

std::vector<Backup> RotatingFile::ListBackups() const {
  std::vector<Backup> backups;
  const std::string directory = directory_.empty() ? "." : directory_;
  auto names = RegularFilesIn(directory);
  if (!names) return backups;
  const std::string prefix = stem_ + "-";
  const std::string compressed_extension = extension_ + std::string(kCompressedSuffix);
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    for (const bool compressed : {true, false}) {
      const std::string& suffix = compressed ? compressed_extension : extension_;
      if (!name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) continue;
      const auto time = ParseRotationTime(
          std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
      // A name whose middle is no rotation time is not a backup of this log: "quillon-other.log"
      // matches the prefix "quillon-" and the suffix ".log", but "other" does not parse, so
      // another logger's file is left alone.
      if (!time) continue;
      backups.push_back(Backup{name, *time, compressed});
      break;
    }
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

void RotatingFile::RequestCleanup() {
  std::lock_guard lock(cleanup_mutex_);
  // One pending request stands for those that follow it, since the clean-up lists the directory
  // afresh. The first request starts the thread, so a writer that was not used has none.
  if (stopping_ || cleanup_pending_) return;
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  cleanup_changed_.notify_all();
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(cleanup_mutex_);
  cleanup_changed_.wait(lock, [this] { return stopping_ || (!cleanup_pending_ && !cleanup_running_); });
}

void RotatingFile::CleanupLoop() {
  std::unique_lock lock(cleanup_mutex_);
  while (true) {
    cleanup_changed_.wait(lock, [this] { return stopping_ || cleanup_pending_; });
    if (stopping_) break;
    // Cleared before the work starts, so a request arriving during the clean-up brings another
    // round. cleanup_running_ is set in the same locked stretch, which keeps WaitForCleanup from
    // seeing both flags down in between.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    // The mutex is released while files are listed and compressed; otherwise a Write that calls
    // RequestCleanup would wait for the whole clean-up.
    lock.unlock();
    try {
      CleanupOnce();
    } catch (...) {
      // A failed clean-up leaves the backups as they are; the next request tries again.
    }
    lock.lock();
    cleanup_running_ = false;
    cleanup_changed_.notify_all();
  }
  cleanup_running_ = false;
  cleanup_changed_.notify_all();
}

void RotatingFile::CleanupOnce() {
  // A logger that is re-configured replaces its file writer by a new one for the same file; their
  // clean-ups take turns so that no backup is compressed by two at once.
  static std::mutex cleanups_in_process;
  std::lock_guard turn(cleanups_in_process);
  std::vector<Backup> backups = ListBackups();
  std::vector<Backup> remove;
  if (options_.max_backups > 0 && static_cast<std::size_t>(options_.max_backups) < backups.size()) {
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (Backup& backup : backups) {
      // A backup and its .gz form share the key without ".gz". With max_backups 2 and the list
      // a.log, a.log.gz, b.log, c.log, the set grows to 1, 1, 2 and 3, so c.log alone goes. This
      // needs the newest-first order of ListBackups.
      std::string key = backup.file_name;
      if (backup.compressed) key.resize(key.size() - kCompressedSuffix.size());
      preserved.insert(std::move(key));
      if (preserved.size() > static_cast<std::size_t>(options_.max_backups)) {
        remove.push_back(std::move(backup));
      } else {
        remaining.push_back(std::move(backup));
      }
    }
    backups = std::move(remaining);
  }
  if (options_.max_age_days > 0) {
    // Age is measured from the time in the name, not from the file's own timestamps, and a backup
    // exactly max_age_days old is kept.
    const SystemTime cutoff = clock_.Now() - std::chrono::days(options_.max_age_days);
    std::vector<Backup> remaining;
    for (Backup& backup : backups) {
      if (backup.time < cutoff) {
        remove.push_back(std::move(backup));
      } else {
        remaining.push_back(std::move(backup));
      }
    }
    backups = std::move(remaining);
  }
  const std::string directory = directory_.empty() ? "." : directory_;
  for (const Backup& backup : remove) (void)RemoveFile(JoinPath(directory, backup.file_name));
  if (!options_.compress) return;
  for (const Backup& backup : backups) {
    // A failure leaves the plain backup in place for the next clean-up.
    if (!backup.compressed) (void)CompressFile(JoinPath(directory, backup.file_name));
  }
}

}  // namespace quillon::logging
