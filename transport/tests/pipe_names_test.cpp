/*
 * Checks three pure steps behind a pipe: turning a pipe name into a plain file name, choosing and
 * vetting the directory for its socket, and turning a security descriptor into the set of user ids
 * it admits. No socket is opened; results are compared as paths, error texts and sets. The
 * directory tests steer the code through QUILLON_PIPE_DIR, which belongs to the whole process, so
 * their fixture saves and restores it. The name and descriptor tests are tables that need no
 * setup.
 */
#include "transport/posix/pipe_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "transport/pipe.h"

namespace quillon::transport::posix {
namespace {

TEST(PipeNamesTest, OnlyPlainNamesInsideThePipeForm) {
  struct Case {
    std::string name;
    std::string base;  // empty: refused
  };
  // The explicit length 2 keeps the NUL byte in the embedded-NUL case. Without it the literal
  // would end at once, leaving the acceptable name "a". The PIPE row shows that the prefix matches
  // in either case while the base name keeps its own spelling.
  for (const Case& c : std::vector<Case>{
           {R"(\\.\pipe\CoreToEventlog)", "CoreToEventlog"},
           {R"(\\.\PIPE\EventlogToCore)", "EventlogToCore"},
           {R"(\\.\pipe\with space)", "with space"},
           {R"(\\.\pipe\)", ""},
           {R"(\\.\pipe\..)", ""},
           {R"(\\.\pipe\.hidden)", ""},
           {R"(\\.\pipe\a\b)", ""},
           {R"(\\.\pipe\..\..\etc\passwd)", ""},
           {R"(\\.\pipe\a/../../b)", ""},
           {std::string(R"(\\.\pipe\a)") + std::string("\0b", 2), ""},
           {R"(\\server\pipe\name)", ""},
           {"/tmp/socket", ""},
           {"CoreToEventlog", ""},
           {"", ""},
       }) {
    auto base = PipeBaseName(c.name);
    if (c.base.empty()) {
      ASSERT_FALSE(base) << c.name;
      EXPECT_EQ(base.error().Text(), "invalid pipe name");
    } else {
      ASSERT_TRUE(base) << c.name;
      EXPECT_EQ(*base, c.base);
    }
  }
}

class PipeDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char root[] = "/tmp/quillon-pipe-dir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    root_ = root;
    // Copied into a string before a test changes the variable, because a later setenv may
    // invalidate the pointer from getenv.
    saved_ = std::getenv("QUILLON_PIPE_DIR") ? std::getenv("QUILLON_PIPE_DIR") : "";
  }
  void TearDown() override {
    if (saved_.empty()) {
      ::unsetenv("QUILLON_PIPE_DIR");
    } else {
      ::setenv("QUILLON_PIPE_DIR", saved_.c_str(), 1);
    }
    std::system(("rm -rf " + root_).c_str());
  }
  std::string root_;
  std::string saved_;
};

TEST_F(PipeDirectoryTest, EnvironmentChoosesTheDirectoryWhichIsCreatedOwnerOnly) {
  std::string directory = root_ + "/pipes";
  ::setenv("QUILLON_PIPE_DIR", directory.c_str(), 1);
  // Only the root exists so far, so passing true (the listener's side) has to create the
  // directory.
  auto path = SocketPathForPipe(R"(\\.\pipe\CoreToEventlog)", true);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, directory + "/CoreToEventlog");
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::setenv("QUILLON_PIPE_DIR", "relative/dir", 1);
  // The pipe name is valid here, so the refusal can only come from the relative directory.
  EXPECT_FALSE(SocketPathForPipe(R"(\\.\pipe\x)", true));
}

TEST_F(PipeDirectoryTest, UnsafeDirectoriesAreRefused) {
  std::string loose = root_ + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  // The umask can strip bits from the mode given to mkdir but not from chmod, so the loose modes
  // are set in a second step.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  std::string writable = root_ + "/writable";
  ASSERT_EQ(::mkdir(writable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0777), 0);
  std::string target = root_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::string link = root_ + "/link";
  // The link leads to a directory that passes by itself, so its refusal is due to the link alone.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string file = root_ + "/file";
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);

  struct Case {
    std::string directory;
    bool listener_ok;
    bool client_ok;
  };
  for (const Case& c : std::vector<Case>{{target, true, true},
                                         {loose, false, true},  // readable only: a client may still use it
                                         {writable, false, false},
                                         {link, false, false},
                                         {file, false, false}}) {
    ::setenv("QUILLON_PIPE_DIR", c.directory.c_str(), 1);
    auto for_listener = SocketPathForPipe(R"(\\.\pipe\p)", true);
    // No socket named p exists, so a client's success means only that the directory is acceptable.
    auto for_client = SocketPathForPipe(R"(\\.\pipe\p)", false);
    EXPECT_EQ(for_listener.has_value(), c.listener_ok) << c.directory;
    EXPECT_EQ(for_client.has_value(), c.client_ok) << c.directory;
    if (!for_listener) {
      EXPECT_TRUE(for_listener.error().Text().starts_with(R"(open \\.\pipe\p: pipe directory )"));
    }
  }
}

TEST_F(PipeDirectoryTest, DirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give a directory away";
  std::string foreign = root_ + "/foreign";
  // Mode 0700 leaves ownership as the only ground for refusal.
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::setenv("QUILLON_PIPE_DIR", foreign.c_str(), 1);
  auto path = SocketPathForPipe(R"(\\.\pipe\p)", true);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(),
            R"(open \\.\pipe\p: pipe directory )" + foreign + " belongs to another user");
}

TEST(SddlTest, DescriptorsMapToAdmittedUsers) {
  // Differs from 0 so that the sets tell the owner from the superuser.
  const uid_t owner = 1234;
  struct Case {
    std::string sddl;
    std::set<uid_t> allowed;
  };
  // Accounts add up: in the fourth row OW adds 1234 and SY adds 0, giving {0, 1234}. A list
  // without entries, "D:P", admits nobody.
  for (const Case& c : std::vector<Case>{{"", {0, owner}},
                                         {"D:P(A;OICI;GA;;;SY)", {0}},
                                         {"D:(A;;GRGW;;;BA)", {0}},
                                         {"D:PAI(A;;FA;;;OW)(A;;0x1f01ff;;;SY)", {0, owner}},
                                         {"D:P", {}}}) {
    auto policy = PolicyFromSddl(c.sddl, owner);
    ASSERT_TRUE(policy) << c.sddl << ": " << policy.error().Text();
    EXPECT_EQ(policy->allowed, c.allowed) << c.sddl;
  }
}

TEST(SddlTest, UnknownDescriptorsFailWithTheConvertError) {
  struct Case {
    std::string sddl;
    std::string text;
  };
  // Well-formed but unsupported parts are named in the message, while malformed ones share one
  // syntax error. "(A;;GA;;SY)" has five fields where an entry needs six. A deny entry fails the
  // whole descriptor instead of being skipped.
  for (const Case& c : std::vector<Case>{
           {"garbage", "convert garbage: only a discretionary access list is supported"},
           {"D:P(A;OICI;GA;;;WD)", "convert D:P(A;OICI;GA;;;WD): unsupported account \"WD\""},
           {"D:P(D;OICI;GA;;;SY)", "convert D:P(D;OICI;GA;;;SY): unsupported entry type \"D\""},
           {"D:P(A;OICI;GA;;;SY", "convert D:P(A;OICI;GA;;;SY: the security descriptor syntax is invalid"},
           {"D:P(A;XX;GA;;;SY)", "convert D:P(A;XX;GA;;;SY): the security descriptor syntax is invalid"},
           {"D:P(A;;ZZ;;;SY)", "convert D:P(A;;ZZ;;;SY): the security descriptor syntax is invalid"},
           {"D:P(A;;GA;;SY)", "convert D:P(A;;GA;;SY): the security descriptor syntax is invalid"},
           {"O:SYD:P(A;;GA;;;SY)",
            "convert O:SYD:P(A;;GA;;;SY): only a discretionary access list is supported"},
       }) {
    auto policy = PolicyFromSddl(c.sddl, 1000);
    ASSERT_FALSE(policy) << c.sddl;
    EXPECT_EQ(policy.error().Text(), c.text);
    // The descriptor also travels as a typed detail, so callers need not parse it out of the text.
    const auto* detail = policy.error().Find<SddlConversionDetail>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Sddl, c.sddl);
  }
}

}  // namespace
}  // namespace quillon::transport::posix
