/*
 * Exercises a log file that rotates by size, using real files in a fresh directory. The fixture
 * supplies the directory, a clock the test controls and the options; a test writes through a
 * RotatingFile and then compares names, contents or permissions on disk. Backup names carry the
 * clock's time, which makes them predictable. Compression and removal of old backups run apart
 * from the write, so tests call WaitForCleanup before they inspect the outcome.
 */
#include "log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "log/tests/temp_dir.h"

namespace quillon::logging {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using testing::kPosixPermissions;
using testing::Permissions;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2026-01-28 10:31:55.123 UTC
const SystemTime kNow =
    SystemTime(sys_days(2026y / January / 28).time_since_epoch() + 10h + 31min + 55s + 123ms);

// Returns the decompressed content, or a marker text when the file cannot be opened, so that a
// comparison fails with a readable message. A read error ends the loop like the end of the file
// does, leaving what was decoded so far.
std::string Gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "<cannot open " + path + ">";
  std::string content;
  char buffer[4096];
  int got = 0;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<std::size_t>(got));
  gzclose(file);
  return content;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Zero for either backup limit means no limit: tests that pass zero expect old backups to stay.
  // The options hold a pointer to the fixture's clock, which outlives the writers made in the test
  // bodies.
  RotatingFileOptions Options(std::int64_t max_size, int max_backups = 0, int max_age_days = 0) {
    return RotatingFileOptions{.file_name = dir_ / "app.log",
                               .max_size_bytes = max_size,
                               .max_backups = max_backups,
                               .max_age_days = max_age_days,
                               .compress = true,
                               .clock = &clock_};
  }
  // A backup name for a rotation `age` before now.
  std::string BackupAt(double age_days, std::string_view suffix = "") {
    // The ratio makes one unit a day of 86400 seconds, so fractions work: an age of 1.0 gives
    // app-2026-01-27T10-31-55.123.log.
    const auto time = kNow - duration_cast<nanoseconds>(duration<double, std::ratio<86400>>(age_days));
    // BackupName returns a full path; cutting the directory's length plus one separator leaves the
    // bare name, which can be compared with Names().
    return RotatingFile(Options(0)).BackupName(time).substr(dir_.Path().string().size() + 1) +
           std::string(suffix);
  }

  TempDir dir_;
  FakeClock clock_{kNow};
};

TEST_F(RotatingFileTest, BackupNamesCarryTheUtcRotationTimeToTheMillisecond) {
  // The additional 456789 ns is less than half a millisecond and must not show in the name.
  EXPECT_EQ(RotatingFile(Options(0)).BackupName(kNow + 456789ns), dir_ / "app-2026-01-28T10-31-55.123.log");
  RotatingFileOptions no_extension = Options(0);
  no_extension.file_name = dir_ / "plain";
  EXPECT_EQ(RotatingFile(no_extension).BackupName(kNow), dir_ / "plain-2026-01-28T10-31-55.123");
  // Only the last dot starts the extension, so the time goes between "my.app" and ".log".
  RotatingFileOptions two_dots = Options(0);
  two_dots.file_name = dir_ / "my.app.log";
  EXPECT_EQ(RotatingFile(two_dots).BackupName(kNow), dir_ / "my.app-2026-01-28T10-31-55.123.log");
}

TEST_F(RotatingFileTest, CreatesDirectoryAndFileAtTheFirstWriteOnly) {
  RotatingFileOptions options = Options(1000);
  options.file_name = dir_ / "a/b/app.log";
  RotatingFile file(options);
  // Constructing the writer must leave the disk untouched; both missing directory levels appear
  // with the first write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  ASSERT_TRUE(file.Write("one\n"));
  ASSERT_TRUE(file.Write("two\n"));
  EXPECT_EQ(ReadFile(options.file_name), "one\ntwo\n");
  if (kPosixPermissions) {
    EXPECT_EQ(Permissions(options.file_name), 0644u);
    EXPECT_EQ(Permissions(dir_ / "a"), 0744u);
    EXPECT_EQ(Permissions(dir_ / "a/b"), 0744u);
  }
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  WriteFile(dir_ / "app.log", "from before\n");
  RotatingFile file(Options(1000));
  ASSERT_TRUE(file.Write("now\n"));
  ASSERT_TRUE(file.Close());
  // A write after Close opens the file again and appends, so the earlier lines survive.
  ASSERT_TRUE(file.Write("after close\n"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "from before\nnow\nafter close\n");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  RotatingFile file(Options(100, 0, 0));
  // 60 + 40 fills the limit of 100 exactly and stays in one file; the single further byte would
  // make 101 and forces the rotation first.
  const std::string first(60, 'a'), second(40, 'b'), third(1, 'c');
  ASSERT_TRUE(file.Write(first));
  ASSERT_TRUE(file.Write(second));  // exactly at the limit: no rotation
  EXPECT_EQ(ReadFile(dir_ / "app.log"), first + second);
  ASSERT_TRUE(file.Write(third));
  file.WaitForCleanup();

  EXPECT_EQ(ReadFile(dir_ / "app.log"), third);
  const std::string backup = "app-2026-01-28T10-31-55.123.log";
  // The plain backup must be gone once its compressed copy exists.
  EXPECT_EQ(dir_.Names(), (std::set<std::string>{"app.log", backup + ".gz"}));
  EXPECT_EQ(Gunzip(dir_ / (backup + ".gz")), first + second);
}

TEST_F(RotatingFileTest, RotatesAtOpeningWhenTheExistingFileIsFull) {
  WriteFile(dir_ / "app.log", std::string(95, 'x'));
  ::chmod((dir_ / "app.log").c_str(), 0600);
  RotatingFileOptions options = Options(100);
  options.compress = false;
  RotatingFile file(options);
  // Opening is stricter than writing to a file already open: here reaching 100 is enough to
  // rotate, while an open file may be filled to exactly 100.
  ASSERT_TRUE(file.Write("12345"));  // 95 + 5 reaches the limit
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "12345");
  EXPECT_EQ(ReadFile(dir_ / "app-2026-01-28T10-31-55.123.log"), std::string(95, 'x'));
  if (kPosixPermissions) {
    EXPECT_EQ(Permissions(dir_ / "app.log"), 0600u) << "the new file keeps the old one's permissions";
  }
}

TEST_F(RotatingFileTest, RefusesASingleWriteLargerThanTheLimit) {
  RotatingFile file(Options(100));
  auto refused = file.Write(std::string(101, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "write length 101 exceeds maximum file size 100");
  // The size check comes before the file is opened, so a refused write creates nothing. A write of
  // exactly 100 bytes is still accepted.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.log"));
  EXPECT_TRUE(file.Write(std::string(100, 'y')));
}

TEST_F(RotatingFileTest, OnlyWellFormedNamesAreBackups) {
  // Only the first two names are valid. The others have an impossible month or day, two
  // millisecond digits, a space instead of the T, a wrong extension or prefix, or no time at all.
  for (const std::string name : {"app-2026-01-27T10-31-55.123.log", "app-2026-01-26T00-00-00.000.log.gz",
                                 "app-2026-13-01T00-00-00.000.log", "app-2026-02-30T00-00-00.000.log",
                                 "app-2026-01-27T10-31-55.12.log", "app-2026-01-27 10-31-55.123.log",
                                 "app-2026-01-27T10-31-55.123.txt", "other-2026-01-27T10-31-55.123.log",
                                 "app.log.1", "app-notes.log"}) {
    WriteFile(dir_ / name, "x");
  }
  std::filesystem::create_directory(dir_ / "app-2026-01-25T00-00-00.000.log");  // a directory is no backup
  RotatingFile file(Options(100));
  const auto backups = file.ListBackups();
  ASSERT_EQ(backups.size(), 2u);
  // The list runs from newest to oldest, whatever order the directory yields.
  EXPECT_EQ(backups[0].file_name, "app-2026-01-27T10-31-55.123.log");
  EXPECT_FALSE(backups[0].compressed);
  // The time is parsed back from the name, including its milliseconds.
  EXPECT_EQ(backups[0].time, kNow - 24h);
  EXPECT_EQ(backups[1].file_name, "app-2026-01-26T00-00-00.000.log.gz");
  EXPECT_TRUE(backups[1].compressed);
}

TEST_F(RotatingFileTest, CleanupKeepsTheNewestDistinctBackupsAndCompressesThem) {
  const std::string one_day = BackupAt(1.0), two_days = BackupAt(2.0), three_days = BackupAt(3.0),
                    four_days = BackupAt(4.0);
  WriteFile(dir_ / one_day, "day one");
  WriteFile(dir_ / two_days, "day two");
  // The plain file must win over its stale compressed twin: the clean-up replaces the .gz, which
  // therefore reads "day two" below.
  WriteFile(dir_ / (two_days + ".gz"), "stale partial");  // the same backup twice counts once
  WriteFile(dir_ / (three_days + ".gz"), "compressed three");
  WriteFile(dir_ / four_days, "day four");
  WriteFile(dir_ / "unrelated.txt", "kept");

  RotatingFile file(Options(1000, /*max_backups=*/2, /*max_age_days=*/0));
  ASSERT_TRUE(file.Write("line\n"));  // the first opening starts a clean-up
  file.WaitForCleanup();

  EXPECT_EQ(dir_.Names(),
            (std::set<std::string>{"app.log", one_day + ".gz", two_days + ".gz", "unrelated.txt"}));
  EXPECT_EQ(Gunzip(dir_ / (one_day + ".gz")), "day one");
  EXPECT_EQ(Gunzip(dir_ / (two_days + ".gz")), "day two");
}

TEST_F(RotatingFileTest, CleanupRemovesBackupsOlderThanTheMaximumAge) {
  // 9.9 and 10.1 days lie on either side of the 10-day limit. With three backups and a maximum of
  // ten, age alone decides what goes.
  const std::string young = BackupAt(9.9), old = BackupAt(10.1), old_compressed = BackupAt(40.0, ".gz");
  WriteFile(dir_ / young, "young");
  WriteFile(dir_ / old, "old");
  WriteFile(dir_ / old_compressed, "older");
  ::chmod((dir_ / young).c_str(), 0640);

  RotatingFile file(Options(1000, /*max_backups=*/10, /*max_age_days=*/10));
  ASSERT_TRUE(file.Write("line\n"));
  file.WaitForCleanup();

  EXPECT_EQ(dir_.Names(), (std::set<std::string>{"app.log", young + ".gz"}));
  EXPECT_EQ(Gunzip(dir_ / (young + ".gz")), "young");
  if (kPosixPermissions) {
    // The compressed copy takes over the permissions of the plain backup.
    EXPECT_EQ(Permissions(dir_ / (young + ".gz")), 0640u);
  }
}

TEST_F(RotatingFileTest, RotationsUseTheClockAndCleanUpEachTime) {
  RotatingFile file(Options(10, /*max_backups=*/2, /*max_age_days=*/0));
  std::vector<std::string> contents;
  // Each write fills the file, so the next one rotates it under the time of that next write. The
  // first content is stored as 10-31-56, the second as 57 and the third as 58; a maximum of two
  // then drops 56.
  for (int i = 0; i < 4; ++i) {
    contents.push_back(std::string(10, static_cast<char>('a' + i)));
    ASSERT_TRUE(file.Write(contents.back()));
    file.WaitForCleanup();
    // Without this step the rotations would share one time and so one backup name.
    clock_.Advance(1s);
  }
  // Three rotations happened (before writes 2, 3 and 4); the oldest backup is gone.
  EXPECT_EQ(dir_.Names(), (std::set<std::string>{"app.log", "app-2026-01-28T10-31-57.123.log.gz",
                                                 "app-2026-01-28T10-31-58.123.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "app-2026-01-28T10-31-57.123.log.gz"), contents[1]);
  EXPECT_EQ(Gunzip(dir_ / "app-2026-01-28T10-31-58.123.log.gz"), contents[2]);
  EXPECT_EQ(ReadFile(dir_ / "app.log"), contents[3]);
}

TEST_F(RotatingFileTest, WithoutCompressionBackupsStayPlain) {
  RotatingFileOptions options = Options(10);
  options.compress = false;
  RotatingFile file(options);
  ASSERT_TRUE(file.Write(std::string(10, 'a')));
  ASSERT_TRUE(file.Write("b"));
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir_ / "app-2026-01-28T10-31-55.123.log"), std::string(10, 'a'));
}

TEST_F(RotatingFileTest, AnUnusableDirectoryFailsEachWriteAndRecovers) {
  // A plain file stands where a directory is needed, so the log directory cannot be created until
  // it is removed.
  WriteFile(dir_ / "blocker", "not a directory");
  RotatingFileOptions options = Options(100);
  options.file_name = dir_ / "blocker/app.log";
  RotatingFile file(options);
  EXPECT_FALSE(file.Write("lost\n"));
  EXPECT_FALSE(file.Write("lost too\n"));
  std::filesystem::remove(dir_ / "blocker");
  EXPECT_TRUE(file.Write("kept\n"));
  // Failed writes are not kept for later; only the line written after the recovery appears.
  EXPECT_EQ(ReadFile(options.file_name), "kept\n");
}

// A clock that moves on a millisecond every time it is read, so every rotation gets its own name.
class SteppingClock final : public Clock {
 public:
  // The first reading is kNow itself, since fetch_add returns the value before the increment. The
  // counter is atomic because several threads may read the clock at once.
  SystemTime Now() const override { return kNow + milliseconds(steps_.fetch_add(1)); }
  bool SleepFor(std::chrono::nanoseconds, const ContextPtr&) override { return true; }

 private:
  mutable std::atomic<long> steps_{0};
};

TEST_F(RotatingFileTest, ConcurrentWritersNeverSplitOrLoseALine) {
  // Declared before the writer so that it is destroyed after it.
  SteppingClock clock;
  RotatingFileOptions options = Options(200);
  options.compress = false;
  options.clock = &clock;
  RotatingFile file(options);
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      // Results are ignored inside the threads; a lost line shows up in the total of 600 below. No
      // backup limit is set, so every rotated file remains to be counted.
      for (int i = 0; i < kLines; ++i)
        (void)file.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads) thread.join();
  file.WaitForCleanup();

  int lines = 0;
  for (const std::string& name : dir_.Names()) {
    const std::string content = ReadFile(dir_ / name);
    EXPECT_LE(content.size(), 200u) << name;
    std::istringstream in(content);
    // The whole line must match, so two lines run together or cut apart fail here.
    for (std::string line; std::getline(in, line); ++lines) {
      // std::regex: GoogleTest's own patterns on Windows have no character classes.
      EXPECT_TRUE(std::regex_match(line, std::regex("thread [0-3] line [0-9]+"))) << name << ": " << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(RotatingFileTest, DestroyingTheWriterDuringACleanupIsSafe) {
  for (int round = 0; round < 20; ++round) {
    // The shift of a hundredth of a day per round gives each round new names, so backups from
    // earlier rounds are not overwritten.
    for (int b = 0; b < 5; ++b) WriteFile(dir_ / BackupAt(1.0 + b + round / 100.0), std::string(50000, 'z'));
    auto file = std::make_unique<RotatingFile>(Options(1000, 3, 30));
    ASSERT_TRUE(file->Write("line\n"));
    file.reset();  // the clean-up may be pending, running or done
  }
  // Only this writer is waited for, which makes the final count certain. The log gains 5 bytes per
  // writer, 105 in all, so no rotation adds a backup.
  RotatingFile last(Options(1000, 3, 30));
  ASSERT_TRUE(last.Write("line\n"));
  last.WaitForCleanup();
  EXPECT_EQ(last.ListBackups().size(), 3u);
}

}  // namespace
}  // namespace quillon::logging
