// Windows named pipes, both implementations: the regular one (completion port, cancellation by
// request) and the fallback (one event per operation).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "transport/pipe.h"
#include "transport/windows/pipe_implementations.h"
#include "transport/windows/win32_support.h"  // windows.h first

#include <aclapi.h>
#include <sddl.h>

namespace quillon::transport::windows {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The suites reach both implementations through this table, so one test body runs against either.
// The getters are stored as function pointers and called only when a test asks for an end;
// `fallback` selects the expected error texts and timings.
struct Implementation {
  // Becomes the last part of the generated test name, so it must be made of letters, digits or
  // underscores, as GoogleTest demands.
  const char* label;
  ServerPipe& (*server)();
  ClientPipe& (*client)();
  bool fallback;
};

const Implementation kRegular{"Regular", &CompletionPortPipeServer, &CompletionPortPipeClient, false};
const Implementation kFallback{"Fallback", &FallbackPipeServer, &FallbackPipeClient, true};

// A pipe name of its own for every test, so that a test never meets another's instances.
std::string UniqueName(std::string_view stem) {
  // The process id keeps concurrently running copies of this program apart, and the counter keeps
  // names apart within one of them. In process 4120 the first name with the stem "flow" is
  // \\.\pipe\quillon-test-4120-0-flow.
  static std::atomic<int> counter{0};
  return R"(\\.\pipe\quillon-test-)" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + "-" + std::string(stem);
}

// 64 KiB each way is enough for the short texts the tests write before anyone reads, yet well
// below the 1 MiB payload of the flow test, which must still make its writer wait.
PipeConfig BufferedConfig(bool message_mode = false) {
  PipeConfig config;
  config.MessageMode = message_mode;
  config.InputBufferSize = 65536;
  config.OutputBufferSize = 65536;
  return config;
}

// Does a single read of at most 256 bytes, so a longer stream needs repeated calls. A failure
// comes back as text with the prefix "error: ", which lets a test compare data and errors alike
// and lets a future carry either one.
std::string ReadSome(Conn& conn) {
  char buffer[256];
  auto count = conn.Read(buffer);
  if (!count) return "error: " + count.error().Text();
  return std::string(buffer, *count);
}

// Pipes of one implementation, made and connected for a test.
template <typename Base>
class PipeFixture : public Base {
 protected:
  // Each derived fixture names its implementation here; all the helpers below go through it.
  virtual const Implementation& Pipes() const = 0;
  ServerPipe& Server() { return Pipes().server(); }
  ClientPipe& Client() { return Pipes().client(); }
  bool Fallback() const { return Pipes().fallback; }

  // Pipes made with buffers, so that a test may write before the other end reads: a pipe without
  // them (the default) completes a write only once the peer has read it.
  std::unique_ptr<Listener> Listen(const std::string& name, const PipeConfig* config = nullptr) {
    // A null `config` means buffered here, not the library's default. A config passed in replaces
    // this one whole, so its buffer sizes count as well.
    const PipeConfig buffered = BufferedConfig();
    auto listener = Server().CreatePipe(name, config != nullptr ? config : &buffered);
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
    // compiles only in void functions. Callers get a null pointer on failure and have to assert on
    // it themselves.
    EXPECT_TRUE(listener) << listener.error().Text();
    return listener ? std::move(*listener) : nullptr;
  }

  // A connected pair: the dialled end and the accepted end.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(Listener& listener, const std::string& name) {
    // Accept blocks until a client comes, and a dial may need a waiting accept before an instance
    // is free, so the two have to run at the same time.
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    auto dialled = Client().DialPipe(name, 5s);
    EXPECT_TRUE(dialled) << dialled.error().Text();
    auto server_side = accepted.get();
    EXPECT_TRUE(server_side) << server_side.error().Text();
    return {dialled ? std::move(*dialled) : nullptr, server_side ? std::move(*server_side) : nullptr};
  }

  // What an operation reports when its own end has been closed, as opposed to the end of stream
  // seen when the peer closes.
  std::string ClosedConnectionText() const {
    return Fallback() ? "Pipe has been closed." : "file has already been closed";
  }
};

class WindowsPipeTest : public PipeFixture<::testing::TestWithParam<Implementation>> {
 protected:
  const Implementation& Pipes() const override { return GetParam(); }
};

// Walks one connection through its whole life: addresses, a short message, a bulk transfer, the
// peer's close and finally use after the local close.
TEST_P(WindowsPipeTest, BytesFlowBothWaysAndEndOfStreamFollowsClose) {
  const std::string name = UniqueName("flow");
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
  // Far more than any pipe buffer: the writer waits for the reader, nothing is lost or reordered.
  std::string payload;
  // Running numbers, "0,1,2,...", make a lost, doubled or swapped piece show up in the comparison,
  // which a repeated character would not. The loop stops at the first length of 1048576 or more.
  for (int i = 0; payload.size() < (1 << 20); ++i) payload += std::to_string(i) + ",";
  // The write cannot finish before this thread has drained most of the payload, so writing from
  // this thread would deadlock.
  auto writing = std::async(std::launch::async, [&] { return server->Write(payload); });
  std::string received;
  while (received.size() < payload.size()) {
    std::string part = ReadSome(*client);
    // Without this stop the text of an error would be appended as if it were payload and the loop
    // would go on counting it.
    ASSERT_FALSE(part.starts_with("error:")) << part;
    received += part;
  }
  ASSERT_TRUE(writing.get());
  // A plain comparison, so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(received == payload);

  ASSERT_TRUE(server->Close());
  char buffer[8];
  // Everything the server wrote has been read by now, so the next thing the client can see is the
  // close itself.
  auto end = client->Read(buffer);
  ASSERT_FALSE(end);
  EXPECT_TRUE(protocol::IsEndOfStream(end.error())) << end.error().Text();
  auto written = client->Write("to nobody");
  EXPECT_FALSE(written);
  // I/O on a closed connection.
  ASSERT_TRUE(server->Close());
  // The second Close above succeeds as well. Reading from the end that was closed locally gives
  // the closed-connection error, not an end of stream.
  auto after_close = server->Read(buffer);
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().Text(), ClosedConnectionText());
  EXPECT_TRUE(IsFileClosing(after_close.error()));
}

TEST_P(WindowsPipeTest, CloseWakesAPendingReadAndListenerCloseWakesAccept) {
  const std::string name = UniqueName("wake");
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  auto pending = std::async(std::launch::async, [&] { return ReadSome(*server); });
  // A timeout shows that the read has not returned before the close, so the result below is the
  // work of Close and not of an earlier failure.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);  // nothing to read: it waits
  ASSERT_TRUE(server->Close());
  // The woken read reports the same text as a read begun after the close.
  EXPECT_EQ(pending.get(), "error: " + ClosedConnectionText());

  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
  EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(listener->Close());
  auto accepted = accepting.get();
  ASSERT_FALSE(accepted);
  // The fallback words the two cases differently: an accept that was waiting is told the pipe was
  // closed, one begun afterwards gets "invalid argument". The regular pipe uses one text for both.
  // IsListenerClosed has to recognise all of them, so callers should test with it and not by text.
  EXPECT_EQ(accepted.error().Text(), Fallback() ? "Pipe has been closed." : "use of closed network connection");
  EXPECT_TRUE(IsListenerClosed(accepted.error()));
  auto again = listener->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            Fallback() ? "accept " + name + ": invalid argument" : "use of closed network connection");
  EXPECT_TRUE(IsListenerClosed(again.error()));
  ASSERT_TRUE(listener->Close());
  // The name is free again.
  EXPECT_TRUE(Listen(name));
}

// Runs a copy of this program that holds `name` until the returned event is set.
class PipeHolder {
 public:
  // Creates the events, starts the child and returns once the child has signalled that it holds
  // the name, has exited, or 30 seconds have passed. Ask Holding() before relying on the pipe.
  PipeHolder(const std::string& name, bool fallback) {
    const std::wstring stem = L"quillon-test-holder-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++count_);
    // Both events are manual-reset and start unsignalled. They must exist before the child starts,
    // because the child only opens them by name and fails if they are not there.
    ready_.Reset(::CreateEventW(nullptr, TRUE, FALSE, (stem + L"-ready").c_str()));
    release_.Reset(::CreateEventW(nullptr, TRUE, FALSE, (stem + L"-release").c_str()));
    wchar_t program[MAX_PATH];
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The filter makes the child run the holder test alone. The string has to be a writable
    // buffer, since CreateProcessW may modify its command line.
    std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=PipeHolderProcess.HoldsThePipe";
    // The child's environment: this one's with the pipe, the events and the implementation to use.
    std::wstring environment;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      // The block is a run of null-terminated strings closed by an empty one, so each step skips
      // one string and its terminator.
      for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        // An inherited setting is dropped, leaving the value added below as the only one the child
        // can find.
        if (std::wstring_view(entry).starts_with(L"QUILLON_PIPE_FALLBACK=")) continue;
        // append copies up to the terminator but not the terminator itself, so it is added by
        // hand.
        environment.append(entry).push_back(L'\0');
      }
      ::FreeEnvironmentStringsW(block);
    }
    for (const std::wstring& entry : {L"QUILLON_TEST_HOLD_PIPE=" + Utf8ToWide(name),
                                      L"QUILLON_TEST_HOLD_EVENTS=" + stem,
                                      std::wstring(L"QUILLON_PIPE_FALLBACK=") + (fallback ? L"1" : L"0")}) {
      environment.append(entry).push_back(L'\0');
    }
    // The additional null is the empty string that ends the block.
    environment.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The Unicode flag is required because the block holds wide characters. No handles are
    // inherited; the child finds the events through the stem in its environment.
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                environment.data(), nullptr, &startup, &process) != 0;
    if (!started_) return;
    process_.Reset(process.hProcess);
    ::CloseHandle(process.hThread);
    // Waiting on the process too ends the wait early when the child fails before it signals. Only
    // index 0, the ready event, counts as holding; the child's exit gives WAIT_OBJECT_0 + 1, and a
    // timeout another value again.
    HANDLE waits[2] = {ready_.Get(), process_.Get()};
    holding_ = ::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  // Releases the child and waits for it to exit, so that the pipe name is normally free once the
  // holder is gone. The test that uses it serves the same name right afterwards.
  ~PipeHolder() {
    ::SetEvent(release_.Get());
    if (process_) ::WaitForSingleObject(process_.Get(), 30000);
  }
  bool Holding() const { return holding_; }

 private:
  static inline int count_ = 0;
  UniqueHandle ready_, release_, process_;
  bool started_ = false;
  bool holding_ = false;
};

// Not a test of its own: the process PipeHolder starts runs it.
TEST(PipeHolderProcess, HoldsThePipe) {
  const char* name = std::getenv("QUILLON_TEST_HOLD_PIPE");
  const char* events = std::getenv("QUILLON_TEST_HOLD_EVENTS");
  // In an ordinary run of the whole program the variables are unset and this test is skipped.
  if (name == nullptr || events == nullptr) GTEST_SKIP() << "runs only in the process another test starts";
  // GetPipeServer obeys QUILLON_PIPE_FALLBACK, which the parent sets, so the child holds the name
  // with the implementation under test. The listener lives until the end of the test body and
  // keeps the name taken that long.
  auto listener = GetPipeServer().CreatePipe(name, nullptr);
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::wstring stem = Utf8ToWide(events);
  UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, (stem + L"-ready").c_str()));
  // Signalling comes only after the pipe exists and both events are open. The wait that follows is
  // limited to 60 seconds, so the child ends even if its parent dies without releasing it.
  UniqueHandle release(::OpenEventW(SYNCHRONIZE, FALSE, (stem + L"-release").c_str()));
  ASSERT_TRUE(ready && release);
  ::SetEvent(ready.Get());
  ::WaitForSingleObject(release.Get(), 60000);
}

TEST_P(WindowsPipeTest, ANameServedAlreadyIsRefusedInThisProcessAndFromAnother) {
  const std::string name = UniqueName("taken");
  {
    // The inner scope destroys this listener before the other process tries to take the same name.
    auto first = Listen(name);
    ASSERT_TRUE(first);
    auto second = Server().CreatePipe(name, nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "open " + name + ": address already in use");
  }
  {
    PipeHolder holder(name, Fallback());
    ASSERT_TRUE(holder.Holding());
    auto taken = Server().CreatePipe(name, nullptr);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Text(), "open " + name + ": address already in use");
  }
  EXPECT_TRUE(Listen(name));
}

TEST_P(WindowsPipeTest, ManyClientsAreServedOneConnectionEach) {
  const std::string name = UniqueName("many");
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  constexpr int kClients = 16;
  // Accepts one client after another and gives each connection a thread of its own, so a slow
  // client does not hold up the next accept.
  auto serving = std::async(std::launch::async, [&] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kClients; ++i) {
      auto conn = listener->Accept();
      // A failed accept ends the loop but still reaches the joins; the count returned then falls
      // short of kClients and fails the last check.
      if (!conn) break;
      echoes.emplace_back([conn = std::shared_ptr<Conn>(std::move(*conn))] {
        std::string word = ReadSome(*conn);
        (void)conn->Write("echo " + word);
      });
    }
    // Destroying a std::thread that is still joinable terminates the program, so every one is
    // joined before the vector goes.
    for (auto& echo : echoes) echo.join();
    return echoes.size();
  });
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the tasks run.
    clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto conn = Client().DialPipe(name, 10s);
      if (!conn) return "error: " + conn.error().Text();
      if (auto written = (*conn)->Write("client " + std::to_string(i)); !written) {
        return "error: " + written.error().Text();
      }
      return ReadSome(**conn);
    }));
  }
  // Client 7 must get back "echo client 7", so answers that crossed between connections would be
  // noticed.
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(clients[i].get(), "echo client " + std::to_string(i));
  EXPECT_EQ(serving.get(), static_cast<std::size_t>(kClients));
}

TEST_P(WindowsPipeTest, NamesThatAreNotPipesAndPipesThatDoNotExist) {
  // In order: no pipe prefix, a prefix with nothing after it, a backslash inside the name, and a
  // pipe on another machine. Both creating and dialling must refuse each with the same text.
  for (const std::string bad : {"CoreToEventlog", R"(\\.\pipe\)", R"(\\.\pipe\a\b)", R"(\\server\pipe\x)"}) {
    auto created = Server().CreatePipe(bad, nullptr);
    ASSERT_FALSE(created) << bad;
    auto dialled = Client().DialPipe(bad, 1s);
    ASSERT_FALSE(dialled) << bad;
    const std::string text = Fallback() ? "Invalid pipe address '" + bad + "'." : "open " + bad + ": invalid pipe name";
    EXPECT_EQ(created.error().Text(), text);
    EXPECT_EQ(dialled.error().Text(), text);
  }

  const std::string missing = UniqueName("missing");
  const auto started = Clock::now();
  auto dialled = Client().DialPipe(missing, 500ms);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(dialled);
  if (Fallback()) {
    // Retried until the limit.
    EXPECT_EQ(dialled.error().Text(), "Timed out waiting for pipe '" + missing + "' to come available");
    EXPECT_TRUE(IsTimeout(dialled.error()));
    // The bound lies below the 500 ms limit to leave room for timer granularity. The regular pipe
    // must return before the same mark, since it fails at once when the name does not exist.
    EXPECT_GE(took, 400ms);
  } else {
    EXPECT_EQ(dialled.error().Text(), "open " + missing + ": no such file or directory");
    EXPECT_FALSE(IsTimeout(dialled.error()));
    EXPECT_LT(took, 400ms);
  }
}

TEST_P(WindowsPipeTest, TheFallbackIgnoresTheSettingsAndTheRegularPipeConvertsTheDescriptor) {
  PipeConfig system_only;
  // A protected access list with a single entry that grants full access to the system account.
  system_only.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)";
  const std::string name = UniqueName("system-only");
  auto listener = Listen(name, &system_only);
  ASSERT_TRUE(listener);
  // The access list of the instance an accept offers: only the system account, or the default.
  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
  UniqueHandle opened;
  // The accept runs on another thread and may not offer its instance at once, so the open is
  // retried up to 100 times, 10 ms apart.
  for (int i = 0; i < 100 && !opened; ++i) {
    // Only READ_CONTROL is requested, because the owner of an object may read its descriptor even
    // when the access list does not name them. Read or write access would be refused under the
    // system-only list. The open also counts as the client that lets the accept finish.
    opened.Reset(::CreateFileW(Utf8ToWide(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!opened) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(opened) << ::GetLastError();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(opened.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Windows allocates the descriptor, and the text below, for the caller to free, hence an owner
  // for each.
  UniqueLocal owned(descriptor);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
  UniqueLocal owned_text(text);
  if (Fallback()) {
    EXPECT_NE(WideToUtf8(text), "D:P(A;OICI;GA;;;SY)");
  } else {
    EXPECT_EQ(WideToUtf8(text), "D:P(A;OICI;GA;;;SY)");
  }
  ASSERT_TRUE(accepting.get());

  PipeConfig malformed;
  // NOBODY is no valid account in a descriptor string, so the conversion fails. The fallback never
  // looks at the string and creates the pipe regardless.
  malformed.SecurityDescriptor = "D:P(A;;GA;;;NOBODY)";
  auto created = Server().CreatePipe(UniqueName("malformed"), &malformed);
  if (Fallback()) {
    EXPECT_TRUE(created) << created.error().Text();
  } else {
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Text().starts_with("convert D:P(A;;GA;;;NOBODY): ")) << created.error().Text();
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(created.error().Text().size(), std::string("convert D:P(A;;GA;;;NOBODY): ").size());
  }
}

TEST_P(WindowsPipeTest, NonAsciiNamesReachTheirPipe) {
  // The literal is split after \x9F because the following "e" is a hexadecimal digit and would
  // otherwise be read as part of the escape.
  const std::string name = UniqueName("Gr\xC3\xB6\xC3\x9F" "e-\xE6\x97\xA5\xE5\xBF\x97");
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client->Write("hello"));
  EXPECT_EQ(ReadSome(*server), "hello");
  // The name is the UTF-16 form of the UTF-8 text, not its bytes one by one.
  UniqueHandle opened(::CreateFileW(Utf8ToWide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  // Busy means that the name was found but its instance is taken by the pair; a wrongly converted
  // name would give a not-found error instead. No other Windows call belongs between the open and
  // this check, as it could overwrite the last error.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
}

// The label completes the name, as in
// BothImplementations/WindowsPipeTest.NonAsciiNamesReachTheirPipe/Regular.
INSTANTIATE_TEST_SUITE_P(BothImplementations, WindowsPipeTest, ::testing::Values(kRegular, kFallback),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the regular implementation ----------------------------------------------------------------

class RegularPipeTest : public PipeFixture<::testing::Test> {
 protected:
  const Implementation& Pipes() const override { return kRegular; }
};

TEST_F(RegularPipeTest, DeadlinesCutOffPendingOperationsAndFailUntilReset) {
  const std::string name = UniqueName("deadline");
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  // A deadline in the past fails the read at once, even with data waiting.
  ASSERT_TRUE(client->Write("data"));
  // The refused read leaves "data" in the pipe; an empty Deadline removes the limit, and the next
  // read delivers it.
  server->SetReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(ReadSome(*server), "error: i/o timeout");
  server->SetReadDeadline(Deadline{});
  EXPECT_EQ(ReadSome(*server), "data");

  // A pending read is cut off when a deadline set while it waits passes.
  auto pending = std::async(std::launch::async, [&] { return ReadSome(*server); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  server->SetDeadline(Clock::now() + 20ms);
  EXPECT_EQ(pending.get(), "error: i/o timeout");
  // An expired deadline keeps failing later reads until it is replaced; it is not used up by the
  // read it cut off.
  EXPECT_EQ(ReadSome(*server), "error: i/o timeout");
  char buffer[8];
  auto timed_out = server->Read(buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsTimeout(timed_out.error()));
  // Nothing was lost to the cancelled read.
  server->SetDeadline(Deadline{});
  ASSERT_TRUE(client->Write("more"));
  EXPECT_EQ(ReadSome(*server), "more");

  client->SetWriteDeadline(Clock::now() - 1s);
  auto written = client->Write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "i/o timeout");
}

TEST_F(RegularPipeTest, MessageModeConnectionsCloseTheirWriteSide) {
  const std::string name = UniqueName("message");
  const PipeConfig config = BufferedConfig(/*message_mode=*/true);
  auto listener = Listen(name, &config);
  ASSERT_TRUE(listener);
  auto [client, server] = Pair(*listener, name);
  ASSERT_TRUE(client && server);

  ASSERT_TRUE(server->Write("last"));
  // Placed between the data and the close so that an end of stream sent by mistake would not go
  // unnoticed in the order of writes the connection allows.
  ASSERT_TRUE(server->Write(""));  // an empty write sends nothing, in particular no end of stream
  ASSERT_TRUE(server->CloseWrite());
  // Data written before CloseWrite arrives ahead of the end of stream, which then repeats on each
  // further read.
  EXPECT_EQ(ReadSome(*client), "last");
  EXPECT_EQ(ReadSome(*client), "error: EOF");
  EXPECT_EQ(ReadSome(*client), "error: EOF");
  // Unlike Close, a second CloseWrite is an error, with the same text as a write after it.
  auto again = server->CloseWrite();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "pipe has been closed for write");
  auto written = server->Write("late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "pipe has been closed for write");

  // The dialled end knows the pipe's type and closes its write side too; the other direction stays.
  ASSERT_TRUE(client->CloseWrite());
  EXPECT_EQ(ReadSome(*server), "error: EOF");

  // A byte-type pipe has no write side to close.
  const std::string bytes_name = UniqueName("bytes");
  auto bytes_listener = Listen(bytes_name);
  ASSERT_TRUE(bytes_listener);
  auto [bytes_client, bytes_server] = Pair(*bytes_listener, bytes_name);
  ASSERT_TRUE(bytes_client && bytes_server);
  EXPECT_FALSE(bytes_client->CloseWrite());
  EXPECT_FALSE(bytes_server->CloseWrite());
}

TEST_F(RegularPipeTest, DialWaitsOnlyWhileEveryInstanceIsBusy) {
  const std::string name = UniqueName("busy");
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  // No accept is waiting, so no instance takes a client.
  auto busy = Client().DialPipe(name, 50ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "i/o timeout");
  EXPECT_TRUE(IsTimeout(busy.error()));

  // A dial without a limit waits until an accept offers an instance.
  auto waiting = std::async(std::launch::async, [&] { return Client().DialPipe(name, std::nullopt); });
  // Still waiting after 200 ms, four times the limit at which the dial above gave up.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  auto late = waiting.get();
  ASSERT_TRUE(late) << late.error().Text();
  ASSERT_TRUE((*late)->Write("late"));
  EXPECT_EQ(ReadSome(**accepted), "late");
}

// ---- the fallback --------------------------------------------------------------------------------

TEST(FallbackPipeTest, DeadlinesConcernOnlyOperationsStartedAfterThem) {
  const std::string name = UniqueName("fallback-deadline");
  auto listener = FallbackPipeServer().CreatePipe(name, nullptr);
  ASSERT_TRUE(listener) << listener.error().Text();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  auto client = FallbackPipeClient().DialPipe(name, 5s);
  ASSERT_TRUE(client) << client.error().Text();
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().Text();

  // Started after a passed deadline: data that is there is still read; with nothing there the read
  // times out at once instead of waiting.
  ASSERT_TRUE((*client)->Write("data"));
  (*server)->SetReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(ReadSome(**server), "data");
  // With the pipe empty the expired deadline takes effect. The fallback's message names the pipe,
  // where the regular one says only "i/o timeout".
  EXPECT_EQ(ReadSome(**server), "error: Pipe IO timed out waiting for '" + name + "'");
  (*server)->SetReadDeadline(Deadline{});

  // A deadline set while a read waits does not cut that read off.
  auto pending = std::async(std::launch::async, [&] { return ReadSome(**server); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  (*server)->SetReadDeadline(Clock::now() + 10ms);
  // The deadline passed about 190 ms before this wait ends, yet the read is still pending; only
  // the write below completes it.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE((*client)->Write("after"));
  EXPECT_EQ(pending.get(), "after");

  // One that starts with a deadline ahead is cut off when it passes, and nothing is lost.
  (*server)->SetReadDeadline(Clock::now() + 50ms);
  char buffer[8];
  auto timed_out = (*server)->Read(buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsTimeout(timed_out.error()));
  (*server)->SetReadDeadline(Deadline{});
  ASSERT_TRUE((*client)->Write("kept"));
  EXPECT_EQ(ReadSome(**server), "kept");
}

TEST(FallbackPipeTest, DialReachesAPipeThatAppearsWithinTheLimit) {
  const std::string name = UniqueName("late");
  auto dialling = std::async(std::launch::async, [&] { return FallbackPipeClient().DialPipe(name, 10s); });
  // The name does not exist yet, and the fallback goes on trying instead of failing as the regular
  // dial does.
  EXPECT_EQ(dialling.wait_for(300ms), std::future_status::timeout);
  auto listener = FallbackPipeServer().CreatePipe(name, nullptr);
  ASSERT_TRUE(listener) << listener.error().Text();
  // The dial completes although nobody has called Accept: the fallback's first instance can be
  // connected to from creation on.
  auto dialled = dialling.get();
  ASSERT_TRUE(dialled) << dialled.error().Text();
  // The first accept takes the client that connected to the first instance before it.
  ASSERT_TRUE((*dialled)->Write("early"));
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(ReadSome(**accepted), "early");
}

TEST(FallbackPipeTest, AcceptSkipsClientsThatLeftBeforeTheirTurn) {
  const std::string name = UniqueName("skip");
  auto listener = FallbackPipeServer().CreatePipe(name, nullptr);
  ASSERT_TRUE(listener) << listener.error().Text();
  // Connected to the first instance and gone before any accept.
  auto gone = FallbackPipeClient().DialPipe(name, 5s);
  ASSERT_TRUE(gone) << gone.error().Text();
  ASSERT_TRUE((*gone)->Close());

  // The first instance is still tied to the departed client, so the accept has to pass over it and
  // serve the one that stays.
  auto accepting = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  auto stays = FallbackPipeClient().DialPipe(name, 5s);
  if (!stays) (void)(*listener)->Close();  // lets the waiting accept end
  ASSERT_TRUE(stays) << stays.error().Text();
  ASSERT_TRUE((*stays)->Write("still here"));
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(ReadSome(**accepted), "still here");
}

// With QUILLON_PIPE_FALLBACK=1 (or a kernel32 without CancelIoEx) the getters hand out the fallback.
TEST(PipeSwitchTest, GettersFollowTheEnvironment) {
  const char* value = std::getenv("QUILLON_PIPE_FALLBACK");
  // Only the exact value "1" selects the fallback; "0", which PipeHolder passes for the regular
  // pipe, counts the same as unset.
  const bool fallback = value != nullptr && std::string(value) == "1";
  EXPECT_EQ(UsePipeFallback(), fallback);
  // A name both implementations refuse shows by its error text which one the getter returned,
  // without creating a pipe.
  auto created = GetPipeServer().CreatePipe("CoreToEventlog", nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(),
            fallback ? "Invalid pipe address 'CoreToEventlog'." : "open CoreToEventlog: invalid pipe name");
}

}  // namespace
}  // namespace quillon::transport::windows
