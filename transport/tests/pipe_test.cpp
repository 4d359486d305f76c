#include "transport/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace quillon::transport {
namespace {

using namespace std::chrono_literals;

// Gives every test a private pipe directory.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char root[] = "/tmp/quillon-pipe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    root_ = root;
    ::setenv("QUILLON_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLON_PIPE_DIR");
    std::system(("rm -rf " + root_).c_str());
  }

  std::unique_ptr<Listener> Listen(const std::string& name, const PipeConfig* config = nullptr) {
    auto listener = GetPipeServer().CreatePipe(name, config);
    EXPECT_TRUE(listener) << listener.error().Text();
    return listener ? std::move(*listener) : nullptr;
  }

  // A connected pair: the dialled end and the accepted end.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(Listener& listener, const std::string& name) {
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    auto dialled = GetPipeClient().DialPipe(name, 5s);
    EXPECT_TRUE(dialled) << dialled.error().Text();
    auto server_side = accepted.get();
    EXPECT_TRUE(server_side) << server_side.error().Text();
    return {dialled ? std::move(*dialled) : nullptr, server_side ? std::move(*server_side) : nullptr};
  }

  std::string root_;
};

std::string ReadSome(Conn& conn) {
  char buffer[256];
  auto count = conn.Read(buffer);
  if (!count) return "error: " + count.error().Text();
  return std::string(buffer, *count);
}

TEST_F(PipeTest, BytesFlowBothWaysAndEndOfStreamFollowsClose) {
  const std::string name = R"(\\.\pipe\CoreToEventlog)";
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Addr().String(), name);
  EXPECT_EQ(listener->Addr().Network(), "pipe");
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->RemoteAddr().String(), name);
  EXPECT_EQ(server->LocalAddr().String(), name);

  ASSERT_TRUE(client->Write("POST /eventlog/shutdown"));
  EXPECT_EQ(ReadSome(*server), "POST /eventlog/shutdown");
  ASSERT_TRUE(server->Write("STOP NOW"));
  EXPECT_EQ(ReadSome(*client), "STOP NOW");

  ASSERT_TRUE(server->Close());
  char buffer[8];
  auto end = client->Read(buffer);
  ASSERT_FALSE(end);
  EXPECT_TRUE(protocol::IsEndOfStream(end.error()));
  // Writing to a closed peer fails rather than raising a signal.
  Status written = Ok();
  for (int i = 0; i < 4 && written; ++i) written = client->Write(std::string(65536, 'x'));
  EXPECT_FALSE(written);
  // I/O on a closed connection.
  ASSERT_TRUE(server->Close());
  auto after_close = server->Read(buffer);
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().Text(), "file has already been closed");
  EXPECT_TRUE(IsFileClosing(after_close.error()));
}

TEST_F(PipeTest, SecondListenerOnTheSameNameFailsUntilTheFirstCloses) {
  const std::string name = R"(\\.\pipe\CoreToEventlog)";
  auto first = Listen(name);
  ASSERT_TRUE(first);
  auto second = GetPipeServer().CreatePipe(name, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), R"(open \\.\pipe\CoreToEventlog: address already in use)");

  // A second process is refused as well.
  pid_t child = ::fork();
  if (child == 0) _exit(GetPipeServer().CreatePipe(name, nullptr) ? 0 : 7);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(Listen(name));
}

TEST_F(PipeTest, StaleSocketOfADeadProcessIsReplaced) {
  const std::string name = R"(\\.\pipe\EventlogToCore)";
  // A process that died without cleaning up: its socket file is left behind, no lock is held.
  pid_t child = ::fork();
  if (child == 0) {
    auto listener = GetPipeServer().CreatePipe(name, nullptr);
    _exit(listener ? 0 : 1);  // exits without Close
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Whether or not the socket file is still there, dialling does not reach a listener.
  EXPECT_FALSE(GetPipeClient().DialPipe(name, 1s));

  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  EXPECT_TRUE(client && server);
}

// A socket another program listens on at the pipe's path: bound and listening, without our lock.
class ForeignListener {
 public:
  explicit ForeignListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~ForeignListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Listening() const { return listening_; }
  // Accepts one connection, answers it with `word` and closes it.
  void AnswerOne(std::string_view word) {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    (void)::send(conn, word.data(), word.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

 private:
  int fd_;
  bool listening_ = false;
};

TEST_F(PipeTest, ASocketAnotherProgramListensOnIsRefusedAndLeftAlone) {
  const std::string name = R"(\\.\pipe\CoreToEventlog)";
  ASSERT_EQ(::mkdir((root_ + "/pipes").c_str(), 0700), 0);
  ForeignListener foreign(root_ + "/pipes/CoreToEventlog");
  ASSERT_TRUE(foreign.Listening());

  auto created = GetPipeServer().CreatePipe(name, nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), R"(open \\.\pipe\CoreToEventlog: address already in use)");
  // The probe's own connection is waiting in the queue; the next one reaches the program.
  foreign.AnswerOne("");
  auto answer = std::async(std::launch::async, [&] { foreign.AnswerOne("mine"); });
  auto dialled = GetPipeClient().DialPipe(name, 5s);
  ASSERT_TRUE(dialled) << dialled.error().Text();
  EXPECT_EQ(ReadSome(**dialled), "mine");
  answer.get();
}

TEST_F(PipeTest, DialingAMissingPipeFailsAtOnce) {
  auto dialled = GetPipeClient().DialPipe(R"(\\.\pipe\nobody-listens)", std::nullopt);
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(dialled.error().Text().starts_with(R"(open \\.\pipe\nobody-listens: )"))
      << dialled.error().Text();

  auto malformed = GetPipeClient().DialPipe("../../etc/passwd", 1s);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Text(), "open ../../etc/passwd: invalid pipe name");
  auto escaping = GetPipeServer().CreatePipe(R"(\\.\pipe\..\x)", nullptr);
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().Text(), R"(open \\.\pipe\..\x: invalid pipe name)");
}

TEST_F(PipeTest, DialWaitsOnlyWhileTheListenerCannotTakeTheConnection) {
  const std::string name = R"(\\.\pipe\busy)";
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  // Fill the listener's queue without accepting.
  std::vector<std::unique_ptr<Conn>> queued;
  Result<std::unique_ptr<Conn>> dialled;
  for (int i = 0; i < 100000; ++i) {
    dialled = GetPipeClient().DialPipe(name, 20ms);
    if (!dialled) break;
    queued.push_back(std::move(*dialled));
  }
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().Text(), "i/o timeout");
  EXPECT_TRUE(IsTimeout(dialled.error()));
  EXPECT_FALSE(queued.empty());

  // A dial without a limit waits until an accept makes room.
  auto waiting = std::async(std::launch::async, [&] { return GetPipeClient().DialPipe(name, std::nullopt); });
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  auto late = waiting.get();
  EXPECT_TRUE(late) << late.error().Text();
}

TEST_F(PipeTest, CloseWakesAPendingReadAndListenerCloseWakesAccept) {
  const std::string name = R"(\\.\pipe\wake)";
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  auto pending = std::async(std::launch::async, [&] { return ReadSome(*server); });
  ASSERT_TRUE(server->Close());
  EXPECT_EQ(pending.get(), "error: file has already been closed");

  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
  ASSERT_TRUE(listener->Close());
  auto accepted = accepting.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Text(), "use of closed network connection");
  EXPECT_TRUE(IsListenerClosed(accepted.error()));
  auto again = listener->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "use of closed network connection");
  // The name is free again and nothing answers on it.
  EXPECT_FALSE(GetPipeClient().DialPipe(name, 1s));
}

TEST_F(PipeTest, DeadlinesCutOffAndFailUntilReset) {
  const std::string name = R"(\\.\pipe\deadline)";
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  // A deadline in the past fails the read at once, even with data waiting.
  ASSERT_TRUE(client->Write("data"));
  server->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(ReadSome(*server), "error: i/o timeout");
  server->SetReadDeadline(Deadline{});
  EXPECT_EQ(ReadSome(*server), "data");

  // A pending read is cut off when a deadline is set while it waits.
  auto pending = std::async(std::launch::async, [&] { return ReadSome(*server); });
  server->SetDeadline(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(pending.get(), "error: i/o timeout");
  EXPECT_EQ(ReadSome(*server), "error: i/o timeout");
  server->SetDeadline(Deadline{});
  ASSERT_TRUE(client->Write("more"));
  EXPECT_EQ(ReadSome(*server), "more");

  client->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
  auto written = client->Write("x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsTimeout(written.error()));
}

TEST_F(PipeTest, MessageModeConnectionsCloseTheirWriteSide) {
  const std::string name = R"(\\.\pipe\message)";
  PipeConfig config;
  config.MessageMode = true;
  auto listener = Listen(name, &config);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(server->Write("last"));
  ASSERT_TRUE(server->CloseWrite());
  EXPECT_EQ(ReadSome(*client), "last");
  EXPECT_TRUE(ReadSome(*client).starts_with("error: EOF"));
  auto again = server->CloseWrite();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "pipe has been closed for write");
  auto written = server->Write("late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "pipe has been closed for write");
  EXPECT_FALSE(client->CloseWrite());  // a byte-mode connection has no write side to close
}

TEST_F(PipeTest, UnknownSecurityDescriptorFailsCreation) {
  PipeConfig config;
  config.SecurityDescriptor = "D:P(A;;GA;;;S-1-5-32-544)";
  auto listener = GetPipeServer().CreatePipe(R"(\\.\pipe\secure)", &config);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Text(),
            "convert D:P(A;;GA;;;S-1-5-32-544): unsupported account \"S-1-5-32-544\"");
}

// Connects to `path` as another user and reports whether the peer answered.
bool ConnectAsUserAndGetAnswer(const std::string& path, uid_t uid) {
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) return false;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result_pipe[0]);
    char answered = 'n';
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // A refused connection is closed by the listener; the limit only keeps a broken listener from
      // hanging the test.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      char byte;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::write(fd, "?", 1) == 1 && ::read(fd, &byte, 1) == 1) {
        answered = 'y';
      }
    }
    (void)::write(result_pipe[1], &answered, 1);
    _exit(0);
  }
  ::close(result_pipe[1]);
  char answered = 'n';
  (void)::read(result_pipe[0], &answered, 1);
  ::close(result_pipe[0]);
  ::waitpid(child, nullptr, 0);
  return answered == 'y';
}

TEST_F(PipeTest, SystemOnlyDescriptorRefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
  const uid_t nobody = 65534;
  const std::string name = R"(\\.\pipe\system-only)";
  // The listener runs as an ordinary user in a directory of that user, so only the peer check stands
  // between another process of that user and the pipe.
  std::string directory = root_ + "/nobody";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chown(directory.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(root_.c_str(), nobody, nobody), 0);
  ::setenv("QUILLON_PIPE_DIR", directory.c_str(), 1);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    PipeConfig config;
    config.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)";
    auto listener = GetPipeServer().CreatePipe(name, &config);
    if (!listener) _exit(3);
    (void)::write(ready[1], "r", 1);
    // Answers every connection it accepts; the refused ones never arrive here.
    for (;;) {
      auto conn = (*listener)->Accept();
      if (!conn) _exit(4);
      char byte[1];
      if ((*conn)->Read(byte)) (void)(*conn)->Write("!");
    }
  }
  ::close(ready[1]);
  char signal;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ::close(ready[0]);

  EXPECT_FALSE(ConnectAsUserAndGetAnswer(directory + "/system-only", nobody));
  EXPECT_TRUE(ConnectAsUserAndGetAnswer(directory + "/system-only", 0));
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

TEST_F(PipeTest, DefaultDescriptorAdmitsOwnerAndSuperuserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
  const std::string name = R"(\\.\pipe\owner-only)";
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  std::string path = root_ + "/pipes/owner-only";
  // Make the directory and socket reachable so that only the peer check decides.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/pipes").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto serve = std::async(std::launch::async, [&] {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return;
      char byte[1];
      if ((*conn)->Read(byte)) (void)(*conn)->Write("!");
    }
  });
  EXPECT_FALSE(ConnectAsUserAndGetAnswer(path, 65534));
  EXPECT_TRUE(ConnectAsUserAndGetAnswer(path, 0));
  ASSERT_TRUE(listener->Close());
  serve.get();
}

}  // namespace
}  // namespace quillon::transport
