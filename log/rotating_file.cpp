#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "log/process.h"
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
  return directory + separators.front() + std::string(name);
}

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0744;
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::size_t kTimeLength = 23;

std::string FormatRotationTime(SystemTime time) {
  using namespace std::chrono;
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
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Ok();
    return Fail(Error("make log directory " + directory + ": not a directory"));
  }
  const std::string parent = DirectoryPart(directory);
  if (!parent.empty() && parent != directory) {
    if (auto made = MakeDirectories(parent); !made) return made;
  }
  if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("make log directory " + directory, errno));
  }
  return Ok();
}

// Gzips `source` into `source`.gz with the same permissions, then removes `source`. On failure the
// partial compressed file is removed and `source` kept.
Status CompressFile(const std::string& source) {
  const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return Fail(ErrnoError("open backup " + source, errno));
  struct stat info {};
  const mode_t mode = ::fstat(input, &info) == 0 ? (info.st_mode & 07777) : kFileMode;
  const std::string target = source + std::string(kCompressedSuffix);
  const int output = ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (output < 0) {
    const int error = errno;
    ::close(input);
    return Fail(ErrnoError("create " + target, error));
  }
  ::fchmod(output, mode);
  gzFile gz = ::gzdopen(output, "wb");
  if (gz == nullptr) {
    ::close(output);
    ::close(input);
    ::unlink(target.c_str());
    return Fail(Error("gzip " + target + ": cannot start compression"));
  }
  std::vector<char> buffer(64 * 1024);
  std::optional<Error> failure;
  while (!failure) {
    const ssize_t got = ::read(input, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoError("read backup " + source, errno);
    } else if (got == 0) {
      break;
    } else if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(got)) != static_cast<int>(got)) {
      failure = Error("gzip " + target + ": write failed");
    }
  }
  ::close(input);
  if (::gzclose(gz) != Z_OK && !failure) failure = Error("gzip " + target + ": close failed");
  if (failure) {
    ::unlink(target.c_str());
    return Fail(*std::move(failure));
  }
  if (::unlink(source.c_str()) != 0) return Fail(ErrnoError("remove backup " + source, errno));
  return Ok();
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock::Instance()) {
  directory_ = DirectoryPart(options_.file_name);
  const std::string base = BaseName(options_.file_name);
  const auto dot = base.rfind('.');
  stem_ = dot == std::string::npos ? base : base.substr(0, dot);
  extension_ = dot == std::string::npos ? std::string() : base.substr(dot);
}

RotatingFile::~RotatingFile() {
  {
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
  if (options_.max_size_bytes > 0 && length > options_.max_size_bytes) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", length, options_.max_size_bytes));
  }
  if (descriptor_ < 0) {
    if (auto opened = OpenExistingOrNew(bytes.size()); !opened) return opened;
  } else if (options_.max_size_bytes > 0 && size_ + length > options_.max_size_bytes) {
    if (auto rotated = RotateLocked(); !rotated) return rotated;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + options_.file_name, errno));
    }
    size_ += written;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Ok();
}

Status RotatingFile::Close() {
  std::lock_guard lock(file_mutex_);
  if (descriptor_ < 0) return Ok();
  const int result = ::close(descriptor_);
  descriptor_ = -1;
  if (result != 0) return Fail(ErrnoError("close " + options_.file_name, errno));
  return Ok();
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(file_mutex_);
  return RotateLocked();
}

void RotatingFile::CloseLocked() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

Status RotatingFile::OpenExistingOrNew(std::size_t write_length) {
  RequestCleanup();
  struct stat info {};
  if (::stat(options_.file_name.c_str(), &info) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(ErrnoError("read log file info " + options_.file_name, errno));
  }
  if (options_.max_size_bytes > 0 &&
      info.st_size + static_cast<std::int64_t>(write_length) >= options_.max_size_bytes) {
    return RotateLocked();
  }
  const int descriptor = ::open(options_.file_name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is set aside as a backup and a new one started.
  if (descriptor < 0) return OpenNew();
  descriptor_ = descriptor;
  size_ = info.st_size;
  return Ok();
}

Status RotatingFile::OpenNew() {
  if (auto made = MakeDirectories(directory_); !made) return made;
  mode_t mode = kFileMode;
  struct stat info {};
  if (::stat(options_.file_name.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    const std::string backup = BackupName(clock_.Now());
    if (::rename(options_.file_name.c_str(), backup.c_str()) != 0) {
      return Fail(ErrnoError("rotate log file " + options_.file_name, errno));
    }
  }
  const int descriptor = ::open(options_.file_name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (descriptor < 0) return Fail(ErrnoError("open new log file " + options_.file_name, errno));
  ::fchmod(descriptor, mode);  // the exact permissions, whatever the umask
  descriptor_ = descriptor;
  size_ = 0;
  return Ok();
}

Status RotatingFile::RotateLocked() {
  CloseLocked();
  if (auto opened = OpenNew(); !opened) return opened;
  RequestCleanup();
  return Ok();
}

std::string RotatingFile::BackupName(SystemTime time) const {
  std::string name = stem_ + "-" + FormatRotationTime(time) + extension_;
  if (directory_.empty()) return name;
  return JoinPath(directory_, name);
}

std::vector<Backup> RotatingFile::ListBackups() const {
  std::vector<Backup> backups;
  const std::string directory = directory_.empty() ? "." : directory_;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return backups;
  const std::string prefix = stem_ + "-";
  const std::string compressed_extension = extension_ + std::string(kCompressedSuffix);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string path = JoinPath(directory, name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    for (const bool compressed : {true, false}) {
      const std::string& suffix = compressed ? compressed_extension : extension_;
      if (!name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) continue;
      const auto time =
          ParseRotationTime(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
      if (!time) continue;
      backups.push_back(Backup{std::string(name), *time, compressed});
      break;
    }
  }
  ::closedir(listing);
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

void RotatingFile::RequestCleanup() {
  std::lock_guard lock(cleanup_mutex_);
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
    cleanup_pending_ = false;
    cleanup_running_ = true;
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
  for (const Backup& backup : remove) ::unlink(JoinPath(directory, backup.file_name).c_str());
  if (!options_.compress) return;
  for (const Backup& backup : backups) {
    // A failure leaves the plain backup in place for the next clean-up.
    if (!backup.compressed) (void)CompressFile(JoinPath(directory, backup.file_name));
  }
}

}  // namespace quillon::logging
