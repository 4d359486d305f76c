/*
 * Tests how the time of the last success and the record id of each channel are saved to a JSON
 * status file and read back. Most tests put a StatusFile in a fresh ScratchDirectory, call Write
 * or Read, and compare the raw text, the parsed EvtStatus or the error code. The ProcessStatus
 * test works on process-wide state instead, so it sets the configuration path and the map before
 * writing and sets both again at its end. The StatusFileAtStart tests run TidyFilesAtStart over a
 * prepared directory, then check which names are left and what was logged.
 */
#include "config/status_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include "config/checkpoints.h"
#include "config/tests/config_test_util.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/json_file.h"

namespace quillon::config {
namespace {

using testing::CapturedLog;
using testing::ScratchDirectory;

// Takes its argument by value, so the sort leaves the caller's list alone. It lets a test compare
// entries without relying on the order the process-wide map gives them in.
std::vector<LastEvtAccess> Sorted(std::vector<LastEvtAccess> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const LastEvtAccess& a, const LastEvtAccess& b) { return a.ChannelName < b.ChannelName; });
  return entries;
}

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
SystemTime At(std::string_view text) {
  return *ParseRFC3339(text);
}

TEST(StatusFilePath, DerivesADistinctPathFromTheConfigurationPath) {
  struct Case {
    std::string config;
    std::string status;
  };
  // The search for the default name is case-sensitive, so "Quillon_Cfg.json" takes the "_status"
  // route. That suffix goes before the extension, or ".json" is added when there is none: the dot
  // in the directory "d.d" and the leading dot of ".quillon" do not start an extension.
  const Case cases[] = {
      {"../quillon_cfg.json", "../quillon_status.json"},
      {"/etc/quillon/quillon_cfg.json", "/etc/quillon/quillon_status.json"},
      {R"(C:\Program Files\Agent\quillon_cfg.json)", R"(C:\Program Files\Agent\quillon_status.json)"},
      {"quillon_cfg.json", "quillon_status.json"},
      // Only the first occurrence is replaced, wherever it is.
      {"/x/quillon_cfg.json.d/quillon_cfg.json", "/x/quillon_status.json.d/quillon_cfg.json"},
      // Without that name, a file beside the configuration named after it.
      {"/etc/quillon/agent.json", "/etc/quillon/agent_status.json"},
      {"/etc/quillon/Quillon_Cfg.json", "/etc/quillon/Quillon_Cfg_status.json"},
      {R"(C:\agent\rules.cfg)", R"(C:\agent\rules_status.cfg)"},
      {"/etc/d.d/config", "/etc/d.d/config_status.json"},
      {"/etc/.quillon", "/etc/.quillon_status.json"},
      {"quillon_status.json", "quillon_status_status.json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFilePathFor(c.config), c.status) << c.config;
    // An empty path maps to itself, so it is left out here. For the others an equal result would
    // mean that writing the status replaces the configuration.
    if (!c.config.empty()) {
      EXPECT_NE(StatusFilePathFor(c.config), c.config) << c.config;
    }
  }
}

TEST(StatusFile, WritesThreeBlankIndentedJSONWithLocalTimeAndNullForAnEmptyTable) {
  ScratchDirectory scratch;
  StatusFile file((scratch.Path() / "quillon_status.json").string());
  const SystemTime time = At("2026-01-28T10:31:55.1234Z");

  ASSERT_TRUE(file.Write(time, {{"System", 5000}}));
  // The expected time goes through the same local-time formatter, so the comparison holds in
  // whatever time zone the test runs. The rest is compared byte for byte, with the final newline
  // and without a "readRecordId" for an entry that has none.
  EXPECT_EQ(scratch.Read("quillon_status.json"),
            "{\n"
            "   \"lastSuccessEvent\": \"" +
                FormatRFC3339NanoLocal(time) +
                "\",\n"
                "   \"lastEvtRecordID\": [\n"
                "      {\n"
                "         \"channelName\": \"System\",\n"
                "         \"recordId\": 5000\n"
                "      }\n"
                "   ]\n"
                "}\n");

  // The second write goes to the same path and must replace the longer text completely; an empty
  // list becomes null, not [].
  ASSERT_TRUE(file.Write(time, {}));
  EXPECT_EQ(scratch.Read("quillon_status.json"), "{\n   \"lastSuccessEvent\": \"" +
                                                     FormatRFC3339NanoLocal(time) +
                                                     "\",\n   \"lastEvtRecordID\": null\n}\n");
}

TEST(StatusFile, ReadsBackWhatWasWritten) {
  ScratchDirectory scratch;
  StatusFile file((scratch.Path() / "status.json").string());
  // 18446744073709551615 is the largest unsigned 64-bit value and would not survive a detour
  // through a signed integer or a double. The third entry also carries a read record id, 4, ahead
  // of its checkpoint, 1.
  const std::vector<LastEvtAccess> records = {
      {"System", 5000},
      {"Microsoft-Windows-PowerShell/Operational", 18446744073709551615ULL},
      {"security", 1, 4}};
  // One nanosecond past the second: the fraction must survive, and the text, written in local
  // time, must parse back to the same instant.
  const SystemTime time = At("2026-03-01T23:59:59.000000001Z");
  ASSERT_TRUE(file.Write(time, records));

  EvtStatusRead read = file.Read();
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.status.LastSuccessEvent, time);
  EXPECT_EQ(read.status.LastEvtRecordID, records);
}

TEST(StatusFile, ZeroTimeAndAbsentOrNullKeysReadAsEmpty) {
  ScratchDirectory scratch;
  const struct {
    std::string text;
    std::vector<LastEvtAccess> records;
  } cases[] = {
      {R"({})", {}},
      {R"({"lastSuccessEvent": "0001-01-01T00:00:00Z", "lastEvtRecordID": null})", {}},
      {R"({"lastSuccessEvent": null, "lastEvtRecordID": [{"channelName": "System", "recordId": 7}]})",
       {{"System", 7}}},
      // The highest record read rides beside the checkpoint; a value of another type is no reading.
      {R"({"lastEvtRecordID": [{"channelName": "System", "recordId": 7, "readRecordId": 9}]})",
       {{"System", 7, 9}}},
      {R"({"lastEvtRecordID": [{"channelName": "System", "recordId": 7, "readRecordId": "9"}]})",
       {{"System", 7}}},
  };
  for (const auto& c : cases) {
    StatusFile file(scratch.Write("status.json", c.text));
    EvtStatusRead read = file.Read();
    // The message dereferences the error, which is fine because gtest evaluates the streamed part
    // only when the expectation fails.
    EXPECT_FALSE(read.error) << c.text << ": " << read.error->Text();
    EXPECT_EQ(read.status.LastSuccessEvent, kZeroTime) << c.text;
    EXPECT_EQ(read.status.LastEvtRecordID, c.records) << c.text;
  }
}

TEST(StatusFile, AnUnreadableFileGivesAnEmptyStatusAndItsCode) {
  ScratchDirectory scratch;
  const struct {
    std::string name;
    std::optional<std::string> text;  // nullopt: the file does not exist
    // Empty and whitespace-only files share one code. Other text that is not JSON, or is JSON of
    // the wrong shape such as [1, 2], gets the deserialize code.
    std::string_view code;
  } cases[] = {
      {"missing.json", std::nullopt, kJSONFileNotFound},
      {"empty.json", "", kJSONInvalidStream},
      {"blank.json", " \n", kJSONInvalidStream},
      {"truncated.json", R"({"lastSuccessEvent": "2026-01-28T10:31:55Z", "lastEvtRecordID": [{"channel)",
       kJSONFailedToDeserialize},
      {"text.json", "this is not JSON", kJSONFailedToDeserialize},
      {"list.json", "[1, 2]", kJSONFailedToDeserialize},
      {"bad-time.json", R"({"lastSuccessEvent": "yesterday"})", kJSONFailedToDeserialize},
  };
  for (const auto& c : cases) {
    const std::string path = c.text ? scratch.Write(c.name, *c.text) : (scratch.Path() / c.name).string();
    EvtStatusRead read = StatusFile(path).Read();
    // Must be an ASSERT, because the next line dereferences the error.
    ASSERT_TRUE(read.error) << c.name;
    EXPECT_TRUE(HasErrorCode(*read.error, c.code)) << c.name << ": " << read.error->Text();
    // The truncated case holds a complete time, yet nothing of it is kept, since the text as a
    // whole is not JSON. In AFailureHalfWayKeepsWhatCameBefore the JSON is well formed and just
    // one value is wrong, so the fields before it stay.
    EXPECT_EQ(read.status, EvtStatus{}) << c.name;
  }
  EXPECT_TRUE(HasErrorCode(*StatusFile("").Read().error, kJSONEmptyFilePath));
}

TEST(StatusFile, AFailureHalfWayKeepsWhatCameBefore) {
  ScratchDirectory scratch;
  // The JSON is well formed, but -4 does not fit an unsigned record id. Reading stops at the
  // second entry: the time and System's 12 stay, and no partly filled Security entry is added.
  StatusFile file(scratch.Write("status.json", R"({"lastSuccessEvent": "2026-01-28T10:31:55Z",
      "lastEvtRecordID": [{"channelName": "System", "recordId": 12}, {"channelName": "Security", "recordId": -4}]})"));
  EvtStatusRead read = file.Read();
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(HasErrorCode(*read.error, kJSONFailedToDeserialize));
  EXPECT_EQ(read.status.LastSuccessEvent, At("2026-01-28T10:31:55Z"));
  EXPECT_EQ(read.status.LastEvtRecordID, (std::vector<LastEvtAccess>{{"System", 12}}));
}

TEST(StatusFile, AWriteThatCannotCreateTheFileReportsItsCode) {
  ScratchDirectory scratch;
  // The parent directory does not exist, and Write is expected to fail rather than create it.
  auto failed = StatusFile((scratch.Path() / "no-such-dir" / "status.json").string()).Write(kZeroTime, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(HasErrorCode(failed.error(), kErrJSONFileCreateError)) << failed.error().Text();
  auto empty = StatusFile("").Write(kZeroTime, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(HasErrorCode(empty.error(), kJSONEmptyFilePath));
}

// The process-wide operations work on the process's checkpoints and the status file derived from the
// configuration path.
TEST(ProcessStatus, WritesBesideTheConfigurationAndNeverOverIt) {
  ScratchDirectory scratch;
  const std::string config_text = R"({"rules": []})";

  // The two names take the two ways of deriving a path: replacing the default name, and adding
  // "_status" before the extension.
  for (const std::string name : {"quillon_cfg.json", "agent.json"}) {
    const std::string config_path = scratch.Write(name, config_text);
    SetStatusConfigPath(config_path);
    EXPECT_EQ(StatusFilePath(), StatusFilePathFor(config_path));

    // The checkpoints outlive a round of this loop, and the first round leaves System at 5000, so
    // each round starts them afresh.
    InitGlobalMapForEvtStatus();
    WriteMapForAllGlobalEvtStatus({{"System", 10}, {"Application", 20}});
    // The lane is registered as "system" while the map holds "System". The result has a single
    // "System" entry, so the lane must find it regardless of case and keep its spelling. Passing
    // 4999 and then completing 5000 as delivered moves that checkpoint from 10 to 5000;
    // Application stays at 20.
    auto lane = ProcessCheckpoints().Register("system", "rule");
    lane->Pass(4999);
    config::CheckpointTickets on_its_way(lane->Take(5000));
    on_its_way.CompleteDelivered();
    const SystemTime now = At("2026-02-02T02:02:02Z");
    ASSERT_TRUE(SetLastSuccessEventInEvtStatusFile(now, ReadMapForAllGlobalEvtStatus()));

    EXPECT_EQ(scratch.Read(name), config_text) << name;
    EvtStatusRead read = GetLastSuccessEventFromEvtStatusFile();
    ASSERT_FALSE(read.error) << name;
    EXPECT_EQ(read.status.LastSuccessEvent, now);
    EXPECT_EQ(Sorted(read.status.LastEvtRecordID),
              (std::vector<LastEvtAccess>{{"Application", 20}, {"System", 5000}}));
  }
  EXPECT_TRUE(std::filesystem::exists(scratch.Path() / "quillon_status.json"));
  EXPECT_TRUE(std::filesystem::exists(scratch.Path() / "agent_status.json"));
  // Later tests in the same process would otherwise see this test's checkpoints and a path into
  // its scratch directory.
  InitGlobalMapForEvtStatus();
  SetStatusConfigPath("../quillon_cfg.json");
}

// Lists bare names, without descending into subdirectories. Comparing the whole set catches an
// unexpected leftover as well as a missing file.
std::set<std::string> NamesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(StatusFileAtStart, AStatusFileThatCannotBeParsedIsKeptAsideWithAWarning) {
  struct Case {
    std::string content;
    std::string reason;  // part of the WARN line
  };
  const Case cases[] = {
      {"", "JSONInvalidStream"},  // what a power loss used to leave
      {"{\"lastSuccessEvent\": \"2026-01-28T10:31:55Z\", \"lastEvtRecordID\": [{\"chan",
       "JSONFailedToDeserialize"},
      {"[1, 2]", "JSONFailedToDeserialize: the status file does not hold a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A new directory for each case: the time passed in is the same, so the kept copies would
    // otherwise share one name.
    ScratchDirectory scratch;
    const std::string config = scratch.Write("quillon_cfg.json", "{}");
    scratch.Write("quillon_status.json", c.content);
    CapturedLog log;
    TidyFilesAtStart(config, log.Log(), "tid", At("2026-03-04T05:06:07.891Z"));

    // The suffix is the given time in UTC, cut to whole seconds (05:06:07.891 becomes 050607) and
    // free of colons, which Windows does not allow in file names.
    const std::string aside = "quillon_status.json.corrupt-20260304T050607Z";
    EXPECT_EQ(NamesIn(scratch.Path()), (std::set<std::string>{"quillon_cfg.json", aside}));
    EXPECT_EQ(scratch.Read(aside), c.content);
    const std::string text = log.Text();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    // The parenthesis is left open on purpose, so a reason may go on with details after its code.
    EXPECT_NE(text.find("cannot be parsed (" + c.reason), std::string::npos) << text;
    EXPECT_NE(text.find((scratch.Path() / aside).string()), std::string::npos) << text;
    // The processor's read that follows starts without resume points, and the next write does not
    // touch the kept copy.
    EXPECT_TRUE(HasErrorCode(*StatusFile((scratch.Path() / "quillon_status.json").string()).Read().error,
                             kJSONFileNotFound));
  }
}

TEST(StatusFileAtStart, AGoodOrMissingStatusFileStaysAndNothingIsLogged) {
  ScratchDirectory scratch;
  const std::string config = scratch.Write("quillon_cfg.json", "{}");
  CapturedLog log;
  TidyFilesAtStart(config, log.Log(), "tid", At("2026-03-04T05:06:07Z"));  // no status file yet
  const std::string status = (scratch.Path() / "quillon_status.json").string();
  ASSERT_TRUE(StatusFile(status).Write(At("2026-03-04T05:00:00Z"), {{"System", 7}}));
  TidyFilesAtStart(config, log.Log(), "tid", At("2026-03-04T05:06:07Z"));
  EXPECT_EQ(NamesIn(scratch.Path()), (std::set<std::string>{"quillon_cfg.json", "quillon_status.json"}));
  // One log collects both calls, so this covers the missing file and the good one.
  EXPECT_EQ(log.Text(), "");
}

TEST(StatusFileAtStart, TemporariesOfInterruptedWritesAreRemoved) {
  ScratchDirectory scratch;
  const std::string config = scratch.Write("quillon_cfg.json", "{}");
  scratch.Write("quillon_cfg.json.tmp-Ab12Cd", "{\"half");
  scratch.Write("quillon_status.json.tmp-a1b2c3d4e5f6", "");
  scratch.Write("quillon_status.json.tmp-XyZ987", "{");
  scratch.Write("notes.txt.tmp-Ab12Cd", "not ours");
  CapturedLog log;
  TidyFilesAtStart(config, log.Log(), "tid", At("2026-03-04T05:06:07Z"));
  // The configuration's own temporary goes too, whereas the one of notes.txt stays because its
  // name starts with neither file's name.
  EXPECT_EQ(NamesIn(scratch.Path()), (std::set<std::string>{"quillon_cfg.json", "notes.txt.tmp-Ab12Cd"}));
  // The count is per file: three temporaries were removed, but two of them belong to the status
  // file.
  EXPECT_NE(
      log.Text().find("removed 2 temporary files of " + (scratch.Path() / "quillon_status.json").string()),
      std::string::npos)
      << log.Text();
}

TEST(StatusFile, IsWrittenWith0644WhateverTheUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits";
#else
  // Mask 077 would cut a creation mode of 0644 down to 0600, and mask 000 would let a wider mode
  // through, so the two together show that the mask has no say.
  for (const mode_t mask : {mode_t{000}, mode_t{077}}) {
    ScratchDirectory scratch;
    const std::string path = (scratch.Path() / "quillon_status.json").string();
    // The umask belongs to the whole process, so it is put back right after the write, before an
    // assertion can leave the test.
    const mode_t saved = ::umask(mask);
    const Status written = StatusFile(path).Write(At("2026-03-04T05:06:07Z"), {{"System", 1}});
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().Text();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "umask " << mask;
  }
#endif
}

// A process killed at any point of a write leaves the previous status or the new one, never an empty
// or cut file; the temporaries it may leave go at the next start.
TEST(StatusFile, AKillDuringRepeatedWritesNeverLeavesABrokenFile) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a forked writer; Windows has no fork";
#else
  ScratchDirectory scratch;
  const std::string config = (scratch.Path() / "quillon_cfg.json").string();
  const StatusFile file((scratch.Path() / "quillon_status.json").string());
  // Each write lists `n` channels, each with record id n: a file mixing two writes shows.
  auto status_of = [](std::uint64_t n) {
    std::vector<LastEvtAccess> records;
    for (std::uint64_t i = 0; i < n; ++i) records.push_back({"Channel-" + std::to_string(i), n});
    return records;
  };
  // Gives the first round a complete file to find, even if its child is killed before finishing a
  // write.
  ASSERT_TRUE(file.Write(At("2026-03-04T05:06:07Z"), status_of(1)));

  // A fixed seed repeats the same delays on every run, though where in a write each kill lands
  // still depends on scheduling.
  std::mt19937 random(20260304);
  int killed_while_running = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes until it is killed. The 10 second limit ends it if the parent fails first,
    // and _exit skips the destructors and exit handlers copied from the parent.
    if (child == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // n runs from 1 to 200 and wraps to 1 (200 % 200 + 1), so the file's length keeps changing.
      // It is never 0, which would write an empty table and fail the check below.
      for (std::uint64_t n = 1; std::chrono::steady_clock::now() < until; n = n % 200 + 1) {
        (void)file.Write(At("2026-03-04T05:06:07Z"), status_of(n));
      }
      ::_exit(0);
    }
    // Waits 500 to 20499 microseconds, far less than the child's 10 seconds.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int wait_status = 0;
    // Reaping the child first makes sure that no writer is left when the file is read.
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    if (WIFSIGNALED(wait_status)) ++killed_while_running;

    const EvtStatusRead read = file.Read();
    ASSERT_FALSE(read.error) << "round " << round << ": " << read.error->Text();
    const auto& records = read.status.LastEvtRecordID;
    ASSERT_FALSE(records.empty());
    // A write with n = 3 leaves three entries with id 3. Entries from two different writes would
    // disagree with the count.
    for (const LastEvtAccess& entry : records) ASSERT_EQ(entry.RecordID, records.size()) << "round " << round;
  }
  // Each child must have died from the signal; one that had already exited would have tested
  // nothing.
  EXPECT_EQ(killed_while_running, 25);

  CapturedLog log;
  TidyFilesAtStart(config, log.Log(), "tid", At("2026-03-04T05:06:07Z"));
  // The configuration file was never created here; its path just tells the tidying which files to
  // look for.
  EXPECT_EQ(NamesIn(scratch.Path()), std::set<std::string>{"quillon_status.json"});
#endif
}

TEST(StatusFormat, PrintsEveryFieldWithItsName) {
  // Neither entry sets the third value, and the expected text shows no field for it.
  EvtStatus status{At("2026-01-28T10:31:55Z"), {{"System", 5000}, {"Security", 7}}};
  EXPECT_EQ(FormatFields(status),
            "{LastSuccessEvent:2026-01-28T10:31:55Z LastEvtRecordID:[{ChannelName:System RecordID:5000} "
            "{ChannelName:Security RecordID:7}]}");
}

}  // namespace
}  // namespace quillon::config
