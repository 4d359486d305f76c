/*
 * Exercises file operations against a real temporary folder: atomic writes, renames, reads and the
 * removal of leftover temporaries. Each test prepares files with the fixture's helpers, calls the
 * file system under test, then checks contents, permissions and the full list of names, so a
 * temporary left behind shows up as an extra name. The tests for permissions, half-way failures
 * and symbolic links run on POSIX systems and are skipped on Windows. The last test repeats the
 * main operations with names outside ASCII.
 */
#include "support/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/tests/test_folder.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "support/tests/file_size_limit.h"
#endif

namespace quillon {
namespace {

namespace fs = std::filesystem;

// The folder is made when the fixture is constructed, and dir_ is filled in SetUp, so the helpers
// work only from the test body on.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works with an empty dir_.
    ASSERT_TRUE(folder_.Made());
    dir_ = folder_.Path();
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& content) const {
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out before the next step looks at the file.
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    // The empty braces make a default iterator, which marks the end of the stream.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
#ifndef _WIN32
  unsigned ModeOf(const std::string& name) const {
    struct stat info {};
    // An ASSERT cannot be used here, since it returns without a value and this function returns
    // one.
    EXPECT_EQ(::stat(PathOf(name).c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits besides the permissions, so a set-id bit left on a
    // file would show.
    return info.st_mode & 07777;
  }
#endif
  std::set<std::string> Names() const {
    std::set<std::string> names;
    // Lists this one folder without going into subfolders.
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  testing::TestFolder folder_{"file_system_test_"};
  fs::path dir_;
  const FileSystem& files_ = LocalFileSystem();
};

#ifdef _WIN32
TEST_F(FileSystemTest, PermissionsDoNotDependOnTheUmask) {
  GTEST_SKIP() << "Windows files have no permission bits";
}
TEST_F(FileSystemTest, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporary) {
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail half-way";
}
TEST_F(FileSystemTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
  GTEST_SKIP() << "links are not kept on Windows: the file is replaced where the path names it";
}
#else
TEST_F(FileSystemTest, PermissionsDoNotDependOnTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // the mode of the file before the write; none: a new file
    unsigned expected;
  };
  // The rows with an existing file agree with masking its mode by 0755: 0666 becomes 0644, 04775
  // becomes 0755, and 0600 and 0640 stay as they are. New files get 0644 under each umask listed.
  const Case cases[] = {
      {000, std::nullopt, 0644},  // no world-writable file under umask 000
      {077, std::nullopt, 0644},  // readable by the agent's other accounts under umask 077
      {022, std::nullopt, 0644},
      {000, 0666, 0644},  // a file an earlier version left writable for all is repaired
      {000, 0600, 0600},  // an operator's stricter choice stays
      {077, 0640, 0640},
      {000, 04775, 0755},  // no set-id bit, no write for the group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "umask " << std::oct << c.umask << " existing " << (c.existing ? *c.existing : 0));
    const std::string name = "file.json";
    // Each row starts without the file; otherwise the mode left by the previous row would count as
    // an existing one.
    fs::remove(PathOf(name));
    if (c.existing) {
      Put(name, "old");
      // The mode is set by chmod because the umask applies to files being created and would alter
      // the mode given by Put.
      ASSERT_EQ(::chmod(PathOf(name).c_str(), *c.existing), 0);
    }
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    const mode_t saved = ::umask(c.umask);
    const Status written = files_.WriteFileAtomically(PathOf(name), "new");
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_EQ(Get(name), "new");
    EXPECT_EQ(ModeOf(name), c.expected);
    // One name left means the temporary was moved into place and not copied.
    EXPECT_EQ(Names(), std::set<std::string>{name});
  }
}

TEST_F(FileSystemTest, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporary) {
  Put("file.json", "old content");
  // A file size limit makes the write fail after its first bytes, as a full disk would.
  Status written;
  {
    // The limit covers the whole process, the test framework's own output files included, so it
    // lives in a block that ends before the results are checked. Of the 10000 bytes at most 100
    // fit.
    testing::FileSizeLimit limit(100);
    ASSERT_TRUE(limit.Set());
    written = files_.WriteFileAtomically(PathOf("file.json"), std::string(10000, 'x'));
  }

  ASSERT_FALSE(written);
  // The message names the file the caller asked for, not the temporary that was being written.
  EXPECT_EQ(written.error().Text(), "write " + PathOf("file.json") + ": file too large");
  const auto* step = written.error().Find<PathErrorDetail>();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->operation, "write");
  EXPECT_EQ(Get("file.json"), "old content");
  EXPECT_EQ(Names(), std::set<std::string>{"file.json"});
}

TEST_F(FileSystemTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
  fs::create_directory(dir_ / "real");
  Put("real/file.json", "old");
  // Written through the link, the new content has to land in real/file.json. Replacing the path
  // itself would turn the link into a regular file.
  fs::create_symlink("real/file.json", dir_ / "link.json");  // relative to the link's folder
  ASSERT_TRUE(files_.WriteFileAtomically(PathOf("link.json"), "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(Get("real/file.json"), "new");

  fs::create_symlink("dangling.json", dir_ / "dangling-link.json");  // names the file to create
  ASSERT_TRUE(files_.WriteFileAtomically(PathOf("dangling-link.json"), "made"));
  EXPECT_EQ(Get("dangling.json"), "made");
  EXPECT_EQ(Names(), (std::set<std::string>{"dangling-link.json", "dangling.json", "link.json", "real"}));
}
#endif

TEST_F(FileSystemTest, FailuresNameTheTargetAndTheStep) {
  struct Case {
    std::string path;
    std::string text;
  };
  // The wording of system messages differs between platforms, so the expected endings come from a
  // helper.
  const testing::FailureTexts system = testing::SystemFailureTexts();
  const Case cases[] = {
      {PathOf("missing/file.json"), "open " + PathOf("missing/file.json") + ": " + system.missing_folder},
      {dir_.string(), "open " + dir_.string() + ": " + system.folder_given},
      {"", "open : " + system.missing_folder},
  };
  // All rows fail at the open step, and an empty path leaves nothing between "open " and the
  // colon.
  for (const Case& c : cases) {
    const Status written = files_.WriteFileAtomically(c.path, "x");
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().Text(), c.text);
  }
}

TEST_F(FileSystemTest, RemovesOnlyTheTemporariesOfTheGivenFile) {
  for (const std::string name :
       {"cfg.json", "cfg.json.tmp-Ab12Cd", "cfg.json.tmp-0123456789ab", "cfg.json.tmp-ab",
        "cfg.json.tmp-abc_12", "cfg.json.bak", "other.json.tmp-Ab12Cd", "xcfg.json.tmp-Ab12Cd"}) {
    Put(name, "x");
  }
  fs::create_directory(dir_ / "cfg.json.tmp-dir123");
  auto removed = files_.RemoveStaleTemporaries(PathOf("cfg.json"));
  ASSERT_TRUE(removed) << removed.error().Text();
  // Removed are the endings Ab12Cd and 0123456789ab. Kept are "ab" as too short, "abc_12" for its
  // underscore, the names that belong to other files, and the folder, although its name has the
  // right form.
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(Names(),
            (std::set<std::string>{"cfg.json", "cfg.json.tmp-ab", "cfg.json.tmp-abc_12", "cfg.json.bak",
                                   "other.json.tmp-Ab12Cd", "xcfg.json.tmp-Ab12Cd", "cfg.json.tmp-dir123"}));

  // Works whether or not the file itself exists; a missing folder is an error.
  fs::remove(dir_ / "cfg.json");
  Put("cfg.json.tmp-zzzzzz", "x");
  EXPECT_EQ(files_.RemoveStaleTemporaries(PathOf("cfg.json")).value_or(0), 1u);
  // The result converts to false here, so a missing folder can be told apart from a removal count
  // of zero.
  EXPECT_FALSE(files_.RemoveStaleTemporaries(PathOf("missing/cfg.json")));
}

TEST_F(FileSystemTest, ATemporaryIsRecognisedByItsName) {
  // The ending must consist of letters and digits: lengths 6 and 12 pass, 5 and 13 do not, and a
  // dot in sixth place is refused.
  struct Case {
    std::string_view name;
    bool temporary;
  };
  const Case cases[] = {
      {"status.json.tmp-a1B2c3", true},
      {"status.json.tmp-a1b2c3d4e5f6", true},
      {"status.json.tmp-a1b2c", false},
      {"status.json.tmp-a1b2c3d4e5f6a", false},
      {"status.json.tmp-a1b2c.", false},
      {"status.json.tmp-", false},
      {"status.json", false},
      {"status.jsonX.tmp-a1b2c3", false},
      {"status.json.corrupt-x.tmp-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTemporaryOf(c.name, "status.json"), c.temporary) << c.name;
  // With an empty file name the whole string would be the marker and a valid ending, so this case
  // is refused separately.
  EXPECT_FALSE(IsTemporaryOf(".tmp-a1b2c3", ""));
}

TEST_F(FileSystemTest, RenameReplacesTheTarget) {
  Put("a", "first");
  Put("b", "second");
  ASSERT_TRUE(files_.Rename(PathOf("a"), PathOf("b")));
  EXPECT_EQ(Names(), std::set<std::string>{"b"});
  EXPECT_EQ(Get("b"), "first");
  // The first rename has used up "a", so the same source is now missing. The error names the
  // source and not the target.
  const Status missing = files_.Rename(PathOf("a"), PathOf("c"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "rename " + PathOf("a") + ": " + testing::SystemFailureTexts().missing_file);
  const auto* detail = missing.error().Find<PathErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->NotFound());
}

// Paths are UTF-8 on every system: a folder and a file named outside ASCII are found, written,
// read back, renamed and tidied under those very names.
TEST_F(FileSystemTest, PathsOutsideAsciiWork) {
  // The names are spelled as UTF-8 bytes, so the test does not depend on the encoding of the
  // source file.
  const std::string folder = dir_.string() + "/Konfigurati\xc3\xb6n \xe6\xbc\xa2\xe5\xad\x97";
  // A path built from char8_t is read as UTF-8 on each platform, while one built from char uses
  // the local encoding on Windows.
  const std::u8string folder_u8(folder.begin(), folder.end());
  ASSERT_TRUE(fs::create_directory(fs::path(folder_u8)));
  const std::string file = folder + "/r\xc3\xa8gles-\xe2\x82\xac.json";
  ASSERT_TRUE(files_.WriteFileAtomically(file, "first"));
  ASSERT_TRUE(files_.WriteFileAtomically(file, "second"));
  auto read = files_.ReadFile(file);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "second");

  const std::u8string file_u8(file.begin(), file.end());
  // This ending has five characters but seven bytes in UTF-8, so a length check on bytes alone
  // would let it pass.
  std::ofstream(fs::path(file_u8 + u8".tmp-\u00e9t\u00e9ab")) << "stale";
  std::ofstream(fs::path(file_u8 + u8".tmp-abc123")) << "stale";
  auto removed = files_.RemoveStaleTemporaries(file);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 1u);  // "été" is no run of letters or digits in the ASCII sense

  // The literal is split because a hex escape takes in as many hex digits as follow, and the "b"
  // of "brig" is one.
  const std::string renamed = folder +
                              "/\xc3\xbc"
                              "brig.json";
  ASSERT_TRUE(files_.Rename(file, renamed));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(folder_u8))) {
    const std::u8string name = entry.path().filename().u8string();
    // Copies the UTF-8 bytes one by one, as char8_t strings do not convert to std::string.
    names.emplace(name.begin(), name.end());
  }
  // The refused leftover keeps the old file's name, since the rename moves only the file itself.
  // The substr call drops the folder and the slash after it.
  const std::string kept_temporary = file.substr(folder.size() + 1) +
                                     ".tmp-\xc3\xa9t\xc3\xa9"
                                     "ab";
  EXPECT_EQ(names, (std::set<std::string>{"\xc3\xbc"
                                          "brig.json",
                                          kept_temporary}));
}

}  // namespace
}  // namespace quillon
