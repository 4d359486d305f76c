#include "transport/posix/fallback_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "transport/posix/pipe_implementations.h"

namespace quillon::transport::fallback {
namespace {

using namespace std::chrono_literals;

// A clock whose sleeps return at once after moving the time on; it records each sleep and can act
// on one of them, so a dial's retry schedule runs without waiting.
class StepClock final : public Clock {
 public:
  SystemTime Now() const override { return now_; }
  bool SleepFor(std::chrono::nanoseconds duration, const ContextPtr&) override {
    sleeps.push_back(duration);
    now_ += duration;
    if (on_sleep) on_sleep(sleeps.size());
    return true;
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;

 private:
  SystemTime now_ = SystemTime(std::chrono::seconds(1'700'000'000));
};

class FallbackPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char root[] = "/tmp/quillon-fallback-test-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    root_ = root;
    ::setenv("QUILLON_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLON_PIPE_DIR");
    std::system(("rm -rf " + root_).c_str());
  }

  static std::unique_ptr<Listener> MustListen(const std::string& name) {
    auto listener = Listen(name);
    EXPECT_TRUE(listener) << listener.error().Text();
    return listener ? std::move(*listener) : nullptr;
  }

  // A connected pair: the dialled end and the accepted end.
  static std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(Listener& listener,
                                                                      const std::string& name) {
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    auto dialled = DialTimeout(name, 5s);
    EXPECT_TRUE(dialled) << dialled.error().Text();
    auto server_side = accepted.get();
    EXPECT_TRUE(server_side) << server_side.error().Text();
    return {dialled ? std::move(*dialled) : nullptr, server_side ? std::move(*server_side) : nullptr};
  }

  std::string root_;
};

// Waits until thread `tid` of this process is blocked in a poll: the operation it runs has started
// and waits for its descriptor.
void AwaitBlockedInPoll(pid_t tid) {
  for (;;) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    syscall >> number;
    if (number == SYS_ppoll) return;
    std::this_thread::sleep_for(1ms);
  }
}

std::string ReadSome(Conn& conn) {
  char buffer[256];
  auto count = conn.Read(buffer);
  if (!count) return "error: " + count.error().Text();
  return std::string(buffer, *count);
}

Result<std::string> ReadToEnd(Conn& conn) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto count = conn.Read(buffer);
    if (!count) {
      if (protocol::IsEndOfStream(count.error())) return all;
      return Fail(count.error());
    }
    all.append(buffer, *count);
  }
}

TEST_F(FallbackPipeTest, BytesFlowThroughTheSmallBuffersAndCloseEndsTheStream) {
  const std::string name = R"(\\.\pipe\EventlogToCore)";
  auto listener = MustListen(name);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Addr().String(), name);
  EXPECT_EQ(listener->Addr().Network(), "pipe");
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->RemoteAddr().String(), name);
  EXPECT_EQ(server->LocalAddr().String(), name);

  // Far more than the buffers hold: the writer waits for the reader, nothing is lost or reordered.
  std::string payload;
  for (int i = 0; payload.size() < (1 << 20); ++i) payload += std::to_string(i) + ",";
  auto writing = std::async(std::launch::async, [&] {
    auto written = client->Write(payload);
    (void)client->Close();
    return written;
  });
  auto received = ReadToEnd(*server);
  ASSERT_TRUE(writing.get());
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_TRUE(*received == payload) << "received " << received->size() << " of " << payload.size()
                                    << " bytes";

  // A byte-stream pipe has no write side to close.
  EXPECT_FALSE(server->CloseWrite());
}

TEST_F(FallbackPipeTest, ClosedConnectionsAndListenersSayPipeHasBeenClosed) {
  const std::string name = R"(\\.\pipe\CoreToEventlog)";
  auto listener = MustListen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  // A read that waits, or one that starts after the close.
  char pending_buffer[8];
  auto pending = std::async(std::launch::async, [&] { return server->Read(pending_buffer); });
  ASSERT_TRUE(server->Close());
  ASSERT_TRUE(server->Close());
  auto woken = pending.get();
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().Text(), "Pipe has been closed.");
  EXPECT_TRUE(IsFileClosing(woken.error()));
  auto written = server->Write("late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "Pipe has been closed.");
  EXPECT_FALSE(IsTimeout(written.error()));
  // The peer sees the end of the stream.
  char buffer[8];
  auto end = client->Read(buffer);
  ASSERT_FALSE(end);
  EXPECT_TRUE(protocol::IsEndOfStream(end.error()));

  // Closing the listener wakes a waiting accept; a later accept is refused as an invalid argument.
  std::atomic<pid_t> accepting_thread{0};
  auto accepting = std::async(std::launch::async, [&] {
    accepting_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    return listener->Accept();
  });
  while (accepting_thread.load() == 0) std::this_thread::yield();
  AwaitBlockedInPoll(accepting_thread.load());
  ASSERT_TRUE(listener->Close());
  auto accepted = accepting.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Text(), "Pipe has been closed.");
  EXPECT_TRUE(IsListenerClosed(accepted.error()));
  auto again = listener->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().FindSystemCode(), std::optional<std::uint32_t>(EINVAL)) << again.error().Text();
  EXPECT_TRUE(IsListenerClosed(again.error()));
  ASSERT_TRUE(listener->Close());
}

TEST_F(FallbackPipeTest, NamesAndTheListenerLock) {
  for (const std::string bad : {"CoreToEventlog", R"(\\.\pipe\)", R"(\\.\pipe\..\x)", R"(\\.\pipe\a/b)",
                                R"(\\server\pipe\x)", "../../etc/passwd"}) {
    auto listened = Listen(bad);
    ASSERT_FALSE(listened) << bad;
    EXPECT_EQ(listened.error().Text(), "Invalid pipe address '" + bad + "'.");
    EXPECT_FALSE(IsTimeout(listened.error()));
    auto dialled = DialTimeout(bad, 5s);
    ASSERT_FALSE(dialled) << bad;
    EXPECT_EQ(dialled.error().Text(), "Invalid pipe address '" + bad + "'.");
  }

  const std::string name = R"(\\.\pipe\CoreToEventlog)";
  auto first = MustListen(name);
  ASSERT_TRUE(first);
  auto second = Listen(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), R"(open \\.\pipe\CoreToEventlog: address already in use)");
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(MustListen(name));

  // The settings are ignored: a descriptor the regular pipes cannot express does not stop creation.
  PipeConfig config;
  config.SecurityDescriptor = "D:P(A;;GA;;;S-1-5-32-544)";
  config.MessageMode = true;
  auto created = posix::FallbackPipeServer().CreatePipe(R"(\\.\pipe\secure)", &config);
  EXPECT_TRUE(created) << created.error().Text();
}

TEST_F(FallbackPipeTest, DialRetriesEvery100msUntilTheLimit) {
  StepClock clock;
  const std::string name = R"(\\.\pipe\nobody-listens)";
  auto dialled = DialTimeout(name, 1s, clock);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().Text(),
            R"(Timed out waiting for pipe '\\.\pipe\nobody-listens' to come available)");
  EXPECT_TRUE(IsTimeout(dialled.error()));
  // Nine pauses of 100 ms, then one attempt just before the limit and one at its last millisecond.
  std::vector<std::chrono::nanoseconds> expected(9, 100ms);
  expected.push_back(99ms);
  expected.push_back(1ms);
  EXPECT_EQ(clock.sleeps, expected);

  // A pipe directory that is not safe is an error at once, not a pipe that may still appear.
  ASSERT_EQ(::mkdir((root_ + "/pipes").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root_ + "/pipes").c_str(), 0777), 0);
  StepClock other;
  auto unsafe = DialTimeout(name, 1s, other);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().Text().find("writable by other users") != std::string::npos)
      << unsafe.error().Text();
  EXPECT_TRUE(other.sleeps.empty());
}

TEST_F(FallbackPipeTest, DialReachesAPipeThatAppearsLater) {
  StepClock clock;
  const std::string name = R"(\\.\pipe\late)";
  std::unique_ptr<Listener> listener;
  // The listener (and the pipe directory) come into being during the third pause.
  clock.on_sleep = [&](std::size_t count) {
    if (count == 3) listener = MustListen(name);
  };
  auto dialled = DialTimeout(name, 60s, clock);
  ASSERT_TRUE(dialled) << dialled.error().Text();
  EXPECT_EQ(clock.sleeps.size(), 3u);
  ASSERT_TRUE(listener);

  // The first accept takes the client that connected before it.
  ASSERT_TRUE((*dialled)->Write("early"));
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(ReadSome(**accepted), "early");
}

TEST_F(FallbackPipeTest, AcceptSkipsClientsThatLeftWithoutAWord) {
  const std::string name = R"(\\.\pipe\skip)";
  auto listener = MustListen(name);
  ASSERT_TRUE(listener);
  auto gone = DialTimeout(name, 5s);
  ASSERT_TRUE(gone);
  ASSERT_TRUE((*gone)->Close());
  // One that said something before leaving keeps its words.
  auto brief = DialTimeout(name, 5s);
  ASSERT_TRUE(brief);
  ASSERT_TRUE((*brief)->Write("last words"));
  ASSERT_TRUE((*brief)->Close());

  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  auto words = ReadToEnd(**accepted);
  ASSERT_TRUE(words) << words.error().Text();
  EXPECT_EQ(*words, "last words");
}

TEST_F(FallbackPipeTest, DeadlinesConcernOnlyOperationsStartedAfterThem) {
  const std::string name = R"(\\.\pipe\deadline)";
  auto listener = MustListen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  // Started after a passed deadline: data that is there is still read; with nothing there the read
  // times out at once instead of waiting.
  ASSERT_TRUE(client->Write("data"));
  server->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(ReadSome(*server), "data");
  EXPECT_EQ(ReadSome(*server), R"(error: Pipe IO timed out waiting for '\\.\pipe\deadline')");
  char buffer[8];
  auto timed_out = server->Read(buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsTimeout(timed_out.error()));
  server->SetReadDeadline(Deadline{});
  ASSERT_TRUE(client->Write("more"));
  EXPECT_EQ(ReadSome(*server), "more");

  // A deadline that passes while the operation waits cuts it off: nobody reads this write.
  const std::string big(1 << 20, 'x');
  client->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  auto cut = client->Write(big);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), R"(Pipe IO timed out waiting for '\\.\pipe\deadline')");
  EXPECT_TRUE(IsTimeout(cut.error()));
  // Drain what got through before the time-out.
  server->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  while (server->Read(std::span<char>(buffer))) {
  }
  server->SetReadDeadline(Deadline{});

  // A deadline set while a write waits does not cut that write off.
  client->SetWriteDeadline(Deadline{});
  auto writing = std::async(std::launch::async, [&] { return client->Write(big); });
  // Bytes arriving prove the write has started (and is waiting for room) before the deadline is set.
  std::string first = ReadSome(*server);
  ASSERT_EQ(first.substr(0, 1), "x");
  client->SetDeadline(std::chrono::steady_clock::now() - 1s);
  std::size_t drained = first.size();
  while (drained < big.size()) {
    auto count = server->Read(buffer);
    ASSERT_TRUE(count) << count.error().Text();
    drained += *count;
  }
  auto written = writing.get();
  EXPECT_TRUE(written) << written.error().Text();
}

// Runs in both test registrations: with QUILLON_PIPE_FALLBACK=1 the getters hand out the fallback.
TEST(PipeSwitchTest, GettersFollowTheEnvironment) {
  const char* value = std::getenv("QUILLON_PIPE_FALLBACK");
  const bool fallback = value != nullptr && std::string(value) == "1";
  auto created = GetPipeServer().CreatePipe("CoreToEventlog", nullptr);
  ASSERT_FALSE(created);
  auto dialled = GetPipeClient().DialPipe("CoreToEventlog", 1s);
  ASSERT_FALSE(dialled);
  if (fallback) {
    EXPECT_EQ(created.error().Text(), "Invalid pipe address 'CoreToEventlog'.");
    EXPECT_EQ(dialled.error().Text(), "Invalid pipe address 'CoreToEventlog'.");
  } else {
    EXPECT_EQ(created.error().Text(), "open CoreToEventlog: invalid pipe name");
    EXPECT_EQ(dialled.error().Text(), "open CoreToEventlog: invalid pipe name");
  }
}

}  // namespace
}  // namespace quillon::transport::fallback
