// The command server over a real pipe: every command, every error answer, and a server that keeps
// serving whatever a client sends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/command_readers.h"
#include "agent/event_log_server.h"
#include "agent/handlers.h"
#include "config/current_config.h"
#include "support/base64.h"
#include "support/system.h"
#include "support/tests/test_folder.h"
#include "tools/agent/agent_simulator.h"
#include "transport/pipe.h"

namespace quillon::agent {
namespace {

using namespace std::chrono_literals;

const std::string kServerPipe = R"(\\.\pipe\CoreToEventlog)";
const std::string kAgentPipe = R"(\\.\pipe\EventlogToCore)";

// Keeps one entry for each Write call, so a "line" in the counts below is one call. The server's
// threads write while the test thread reads, hence the mutex, and Lines returns a copy so that
// callers can search it without holding the lock.
class LineWriter final : public logging::Writer {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(bytes);
    return Ok();
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A logger of its own whose lines are kept.
class ServerLog {
 public:
  // Configured to discard its output until SetWriter puts the LineWriter in. The level is debug
  // because the tests also count lines that are not errors, such as "send response after add
  // rule".
  ServerLog() : registry_(logging::Environment{.process_name = [] { return std::string("quillon"); }}) {
    logging::Config settings;
    settings.Name = "command-server-test";
    settings.ServiceName = "QUILLON";
    settings.LogLevel = logging::kDebug;
    settings.Destination = logging::kDiscard;
    log_ = &registry_.Create(settings).log;
    log_->SetWriter(writer_);
  }
  logging::Log& Log() { return *log_; }
  // How many lines hold `text`.
  std::size_t Count(std::string_view text) const {
    auto lines = writer_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : writer_->Lines()) text += line;
    return text;
  }

 private:
  logging::Registry registry_;
  logging::Log* log_ = nullptr;
  std::shared_ptr<LineWriter> writer_ = std::make_shared<LineWriter>();
};

// The starting point the tests count from: one rule, and no "shutdownTimeout". Adding either
// changes results further down; the first shutdown test, for one, expects the missing time-out to
// be logged as one that cannot be parsed.
const char* const kConfig = R"({
  "pluginPath": {"shutdown": "/eventlog/shutdown", "reload": "/eventlog/config/refresh",
                 "addRule": "/eventlog/add_rule", "deleteRule": "/eventlog/delete_rule"},
  "agentPath": {"data": "/eventlog/data"},
  "rules": [{"ruleID": 1, "collector": "winlog", "eventDetails": {"channel": "System", "eventIDs": ["7036"]}}]
})";

// Has to describe the same rule as kConfig, because the delete command that sends it is expected
// to find it there.
const char* const kStoredRule =
    R"({"ruleID": 1, "collector": "winlog", "eventDetails": {"channel": "System", "eventIDs": ["7036"]}})";
// Differs from the stored rule in ID and channel, so adding it is accepted. "Application" occurs
// nowhere in kConfig; tests poll the file for that word to learn whether this rule has been
// written or removed.
const char* const kNewRule =
    R"({"ruleID": 2, "collector": "winlog", "eventDetails": {"channel": "Application"},
        "filters": [{"field": "message", "positiveMatch": "\\d+ failed"}]})";

struct Answer {
  protocol::ResponseStatus status = 0;
  protocol::Headers headers;
  std::string body;
};

// Runs a real server against a folder of its own. SetUp fills in server_ but starts nothing, so a
// test can still change time-outs, routes and the configuration before Start, which puts Process
// on the serving_ thread. From then on the test acts as the client. Shutdown tests join serving_
// before they look at exits_ or status_writes_, since the status write and the exit come after the
// answer.
class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root =
        MakeUniqueDirectory((std::filesystem::temp_directory_path() / "quillon-command-test-").string());
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    SetEnvironmentValue("QUILLON_PIPE_DIR", root_ + "/pipes");
    config_path_ = root_ + "/quillon_cfg.json";
    WriteConfig(kConfig);
    current_ = std::make_unique<config::CurrentConfig>(
        config_path_, [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
        &log_.Log());
    auto loaded = current_->LoadConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();

    // A copy of the loaded configuration: tests change its routes and time-out without touching
    // the one current_ holds.
    server_.Cfg = std::make_shared<config::QuillonConfig>(**loaded);
    server_.Logger = &log_.Log();
    server_.CancelFunc = [ctx = ctx_] { ctx->Cancel(); };
    // As the event processor does once its reading tasks have ended at the stop: the delivery task's
    // stop then knows that nothing more will come.
    ctx_->OnCancel([this] { events_.Close(); });
    server_.GlobalWait = &wait_;
    server_.AgentToPluginPipe = kServerPipe;
    server_.PluginToAgentPipe = kAgentPipe;
    server_.ReloadEventProcCh = &reload_;
    server_.EventCh = &events_;
    server_.Current = current_.get();
    // The default exit ends the process on the spot, and the test program with it; this one
    // records the status and returns. It is called away from the test thread, hence the lock.
    server_.Links.exit = [this](int status) {
      std::lock_guard lock(mutex_);
      exits_.push_back(status);
    };
    // Replaces the writing of the real status file: it counts the calls and fails them on demand,
    // so the path after a failed write can be tested too.
    server_.Links.writeStatus = [this](SystemTime) -> Status {
      std::lock_guard lock(mutex_);
      ++status_writes_;
      if (status_write_fails_) return Fail("disk full");
      return Ok();
    };
  }

  // The order matters. Cancelling makes Process return, the join ends its use of the fixture, and
  // the wait lets the tasks a test has added finish before the folder goes. Tests that joined
  // serving_ themselves leave it not joinable. The wait has no bound, so a test must let its own
  // tasks end.
  void TearDown() override {
    ctx_->Cancel();
    if (serving_.joinable()) serving_.join();
    wait_.Wait();
    UnsetEnvironmentValue("QUILLON_PIPE_DIR");
    quillon::testing::RemoveTree(root_);
  }

  // The pipe is created on the test thread, before serving_ exists, so a client may dial as soon
  // as Start returns. listener_ stays with the fixture because Process gets only a reference to
  // it. A failed ASSERT_TRUE here leaves Start but not the test that called it.
  void Start() {
    auto listener = transport::GetPipeServer().CreatePipe(kServerPipe, nullptr);
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    listener_ = std::move(*listener);
    serving_ = std::thread([this] { server_.Process(ctx_, *listener_); });
  }

  void WriteConfig(const std::string& text) { std::ofstream(config_path_, std::ios::binary) << text; }
  std::string ConfigText() const {
    std::ifstream in(config_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The error text is streamed only when the expectation fails, so error() is not called on a good
  // response. A failed one gives an empty Answer with status 0, and the caller's checks on status
  // or body then fail as well.
  static Answer ToAnswer(Result<protocol::Response> response) {
    EXPECT_TRUE(response.has_value()) << response.error().Text();
    if (!response) return {};
    Answer answer{response->Status, response->Headers, ""};
    if (response->Body) answer.body = protocol::ReadAll(*response->Body).value_or("(unreadable)");
    return answer;
  }
  // Sends a well-formed command, with the rule in the task-input header or, with in_body, in the
  // body. The paths come from a default CommandPaths, which therefore has to agree with
  // "pluginPath" in kConfig.
  Answer Command(const std::string& command, const std::string& rule_json = "", bool in_body = false) {
    auto request = tools::CommandRequest(command, rule_json, tools::CommandPaths{}, in_body);
    EXPECT_TRUE(request.has_value());
    return ToAnswer(tools::SendCommand(kServerPipe, *request, 10s));
  }
  Answer Raw(const std::string& bytes) { return ToAnswer(tools::SendRaw(kServerPipe, bytes, 10s)); }

  std::unique_ptr<transport::Conn> Dial() {
    auto conn = transport::GetPipeClient().DialPipe(kServerPipe, 10s);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }
  // Everything the server writes until it closes the connection.
  static std::string ReadToEnd(transport::Conn& conn) {
    // One deadline covers the whole loop rather than each read. A time-out ends the loop just as a
    // closed connection does, so a server that keeps the connection open shows up as a 10 s wait
    // and whatever text came until then.
    conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string text;
    char buffer[4096];
    for (;;) {
      auto count = conn.Read(buffer);
      if (!count) break;
      text.append(buffer, *count);
    }
    return text;
  }

  // Takes a waiting signal without blocking. Calling it also makes room: a successful command that
  // finds a signal still in the channel holds back its answer until that signal is taken, so tests
  // that send several commands drain the channel in between.
  bool TakeReloadSignal() { return reload_.TryReceive().has_value(); }

  std::string root_;
  std::string config_path_;
  ServerLog log_;
  ContextPtr ctx_ = Context::Background()->WithTransactionId("test-run");
  WaitGroup wait_;
  processor::ReloadChannel reload_{processor::kReloadChannelCapacity};
  processor::EventQueue events_{processor::kEventQueueCapacity};
  std::unique_ptr<config::CurrentConfig> current_;
  EventLogServer server_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread serving_;

  // Guards the three members below; a test may set status_write_fails_ without it only before
  // Start.
  std::mutex mutex_;
  std::vector<int> exits_;
  int status_writes_ = 0;
  bool status_write_fails_ = false;
};

// Checks the add in the answer, the file and the snapshot in memory. The add travels in the header
// and the delete in the body, so both ways of carrying a rule are used. Rule 1 is deleted after
// rule 2 was added, which leaves rule 2 as the only entry.
TEST_F(CommandServerTest, AnswersEachCommandWithItsWordAndSignalsTheProcessor) {
  Start();
  Answer reloaded = Command("reload");
  EXPECT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body, "RELOADED");
  EXPECT_EQ(reloaded.headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_TRUE(TakeReloadSignal());

  Answer added = Command("add-rule", kNewRule);  // in the task-input header
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "RULE ADDED");
  EXPECT_TRUE(TakeReloadSignal());
  auto file = config::ParseConfig(ConfigText());
  ASSERT_TRUE(file.has_value()) << ConfigText();
  ASSERT_EQ(file->RuleList().size(), 2u);
  EXPECT_EQ(file->RuleList()[1], *config::ParseRule(kNewRule));
  EXPECT_EQ(current_->Snapshot()->RuleList(), file->RuleList());

  Answer deleted = Command("delete-rule", kStoredRule, /*in_body=*/true);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "RULE DELETED");
  EXPECT_TRUE(TakeReloadSignal());
  file = config::ParseConfig(ConfigText());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->RuleList().size(), 1u);
  EXPECT_EQ(file->RuleList()[0].ruleID, 2);

  EXPECT_EQ(log_.Count("send response after add rule"), 1u);
  EXPECT_EQ(log_.Count("send response after delete rule"), 1u);
  EXPECT_EQ(log_.Count("ERROR"), 0u) << log_.Text();
  EXPECT_TRUE(exits_.empty());
}

// Pins the exact bytes on the wire. The fields are in alphabetical order, X-Request-Id is sent
// empty even though the first request carried "abc", and no Content-Length is given: closing the
// connection marks the end of the body, which ReadToEnd relies on.
TEST_F(CommandServerTest, WritesTheAnswerBytesTheAgentReads) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write("POST /eventlog/config/refresh HTTP/1.1\r\nHost: \r\nX-Request-Id: abc\r\n\r\n"));
  EXPECT_EQ(
      ReadToEnd(*conn),
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nRELOADED");

  conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write("GET /eventlog/nowhere HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(*conn),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Orvane-Plugin-Error-Code: ErrInvalidPluginPath\r\nX-Request-Id: \r\n\r\nErrInvalidPluginPath");
}

// Sends each bad request to the same server and expects no change to the file, no reload signal
// and no end to the serving, which the rule added at the end proves.
TEST_F(CommandServerTest, BadCommandsGetTheirErrorAnswerAndChangeNothing) {
  Start();
  const std::string file_before = ConfigText();
  const auto add_header = [](const std::string& value) {
    return "POST /eventlog/add_rule HTTP/1.1\r\nOrvane-Plugin-Task-Input: " + value + "\r\n\r\n";
  };
  const auto add_body = [](const std::string& body) {
    return "POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // The expected text is taken from the parser itself, as it is from DecodeBase64 below, so the
  // test checks that the error reaches the header unchanged and not how it is worded.
  const auto parse_error = [](const std::string& json) { return config::ParseRule(json).error().Text(); };
  const std::string wrong_types = R"({"ruleID": "seven"})";
  const std::string bad_pattern =
      R"({"ruleID": 3, "filters": [{"field": "m", "positiveMatch": "(unclosed"}]})";
  const std::string not_an_object = "[1, 2]";

  struct Case {
    const char* name;
    std::string request;
    protocol::ResponseStatus status;
    std::string code;
  };
  // Ordered by where they fail: first in a handler, then for want of a route, then while the
  // request is still being read. The rule with ID 1 on channel "Security" is refused as existing,
  // so a different channel alone does not make it a new rule.
  const Case cases[] = {
      {"add without task input", "POST /eventlog/add_rule HTTP/1.1\r\n\r\n", 500, "taskInput is blank"},
      {"delete without task input", "POST /eventlog/delete_rule HTTP/1.1\r\n\r\n", 500, "taskInput is blank"},
      // The header wins even when it is empty and the body holds a good rule.
      {"empty task-input header, rule in body",
       "POST /eventlog/add_rule HTTP/1.1\r\norvane-plugin-task-input: \r\nContent-Length: " +
           std::to_string(EncodeBase64(kNewRule).size()) + "\r\n\r\n" + EncodeBase64(kNewRule),
       500, "taskInput is blank"},
      {"not Base64", add_header("not*base64"), 500, DecodeBase64("not*base64").error().Text()},
      {"Base64 without padding", add_body("e30"), 500, DecodeBase64("e30").error().Text()},
      {"wrong JSON types", add_header(EncodeBase64(wrong_types)), 500, parse_error(wrong_types)},
      {"pattern that does not compile", add_body(EncodeBase64(bad_pattern)), 500, parse_error(bad_pattern)},
      {"JSON that is not an object", add_header(EncodeBase64(not_an_object)), 500,
       parse_error(not_an_object)},
      {"add of a rule present on another channel",
       add_header(EncodeBase64(
           R"({"ruleID": 1, "collector": "winlog", "eventDetails": {"channel": "Security", "eventIDs": ["7036"]}})")),
       500, "rule already exist"},
      {"delete of a rule not present",
       "POST /eventlog/delete_rule HTTP/1.1\r\nOrvane-Plugin-Task-Input: " + EncodeBase64(kNewRule) +
           "\r\n\r\n",
       500, "rule does not exist"},
      {"unknown route", "POST /eventlog/unknown HTTP/1.1\r\n\r\n", 404, "ErrInvalidPluginPath"},
      {"route with a trailing slash", "POST /eventlog/add_rule/ HTTP/1.1\r\n\r\n", 404,
       "ErrInvalidPluginPath"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 500, "ErrEventLogMsgListener"},
      {"bad header line", "POST /eventlog/add_rule HTTP/1.1\r\nno colon here\r\n\r\n", 500,
       "ErrEventLogMsgListener"},
      {"bad chunked body", "POST /eventlog/add_rule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       500, "ErrEventLogMsgListener"},
  };
  for (const Case& c : cases) {
    Answer answer = Raw(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.headers.GetKeyValue("Orvane-Plugin-Error-Code"), c.code) << c.name;
    EXPECT_EQ(answer.headers.GetKeyValue("Content-Type"), "text/plain") << c.name;
    EXPECT_EQ(ConfigText(), file_before) << c.name;
    EXPECT_FALSE(TakeReloadSignal()) << c.name;
  }
  EXPECT_EQ(current_->Snapshot()->RuleList().size(), 1u);
  // Of the 15 cases, 10 fail in handlers and 3 in the reader, which makes 13 answers of 500; the 2
  // paths without a route make the 404s. A case added to the table moves these numbers.
  EXPECT_EQ(log_.Count("response failure: status 500"), 13u);
  EXPECT_EQ(log_.Count("response failure: status 404"), 2u);
  EXPECT_EQ(log_.Count("Response error"), 10u);  // the handlers' own failures

  // Still serving.
  EXPECT_EQ(Command("add-rule", kNewRule).body, "RULE ADDED");
}

// The error-code field carries just the code, so the body is where the cause has to be found: it
// must begin with the code and be longer than it.
TEST_F(CommandServerTest, AnUnreadableRequestIsAnsweredWithTheReadersReasonInTheBody) {
  Start();
  Answer answer = Raw("HELLO THERE\r\n\r\n");
  EXPECT_EQ(answer.status, 500);
  // The detailed form of the coded error: its code and, further on, the reader's error it wraps.
  EXPECT_EQ(answer.body.rfind("ErrEventLogMsgListener", 0), 0u) << answer.body;
  EXPECT_GT(answer.body.size(), std::string("ErrEventLogMsgListener").size()) << answer.body;
}

TEST_F(CommandServerTest, AConnectionClosedAtOnceGetsNoAnswerAndLeavesNoErrorLine) {
  Start();
  for (int i = 0; i < 3; ++i) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Close());
  }
  EXPECT_EQ(Command("reload").body, "RELOADED");
  EXPECT_EQ(log_.Count("ERROR"), 0u) << log_.Text();
}

// The first request announces 100 body bytes and sends 3, then waits, so the 300 ms limit has to
// end the reading. The client still gets an answer, although its request never became complete,
// and the body names the time-out.
TEST_F(CommandServerTest, AStalledRequestIsCutOffAndTheServerGoesOn) {
  server_.CommandTimeout = 300ms;
  Start();
  auto stalled = Dial();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Write("POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
  const std::string answer = ReadToEnd(*stalled);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Orvane-Plugin-Error-Code: ErrEventLogMsgListener\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("i/o timeout"), std::string::npos) << answer;

  // A client that sends nothing at all is cut off the same way and does not block the next one.
  auto silent = Dial();
  ASSERT_TRUE(silent);
  EXPECT_EQ(Command("reload").body, "RELOADED");
  EXPECT_NE(ReadToEnd(*silent).find("ErrEventLogMsgListener"), std::string::npos);
}

// The limit is 1 MiB (1,048,576 bytes) and the announced body is 8 MiB, in 128 chunks of 64 KiB.
// Writing happens on a second thread because the server may stop reading long before the end: a
// single thread could then be stuck in Write and never get to the answer.
TEST_F(CommandServerTest, AnOversizedRequestIsRefusedWithoutReadingItAll) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  const std::size_t body_size = 8 * kMaxCommandBytes;
  // The writer gives up once the server has closed the connection.
  std::thread writer([&conn, body_size] {
    if (!conn->Write("POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: " + std::to_string(body_size) +
                     "\r\n\r\n")) {
      return;
    }
    const std::string chunk(64 * 1024, 'A');
    for (std::size_t sent = 0; sent < body_size; sent += chunk.size()) {
      if (!conn->Write(chunk)) return;
    }
  });
  // Reading comes before the join, since the writer may be blocked until the server closes. No
  // ASSERT may stand between the thread's start and the join: returning early would destroy a
  // joinable std::thread, which terminates the program.
  const std::string answer = ReadToEnd(*conn);
  writer.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("command request larger than"), std::string::npos) << answer.substr(0, 400);
  EXPECT_EQ(Command("reload").body, "RELOADED");
}

// A request whose head (request line through the blank line) is exactly `head_size` bytes, filled with
// "X-Fill" fields no longer than the value limit.
std::string RequestWithHead(const std::string& request_line, std::size_t head_size) {
  std::string head = request_line;
  const std::string name = "X-Fill: ";
  for (;;) {
    // The last 2 bytes are kept for the blank line, and a field costs 10 bytes besides its value
    // ("X-Fill: " and the line end). For a 40-byte request line and a head_size of 100, room is 58
    // and the value gets 48 bytes; 40 + 58 + 2 gives 100. The sizes are unsigned, so at least 10
    // bytes of room must be left for the last field, or the subtraction wraps.
    const std::size_t room = head_size - head.size() - 2;
    const std::size_t field = name.size() + 2;
    if (room <= field + protocol::kMaxHeaderValueBytes) {
      head += name + std::string(room - field, 'w') + "\r\n";
      break;
    }
    head += name + std::string(protocol::kMaxHeaderValueBytes, 'w') + "\r\n";
  }
  return head + "\r\n";
}

// Each limit is tried at its last accepted size and one byte above it, so a comparison that is off
// by one shows up in either direction.
TEST_F(CommandServerTest, LargeHeadersAreServedUpToTheirLimitsAndRefusedBeyond) {
  Start();
  const std::string reload_line = "POST /eventlog/config/refresh HTTP/1.1\r\n";
  const auto with_value = [&](std::size_t size) {
    return reload_line + "X-Fill: " + std::string(size, 'w') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    protocol::ResponseStatus status;
    std::string refusal;  // in the answer's body when refused
  };
  const Case cases[] = {
      {"value of 65,534 bytes", with_value(65534), 200, ""},
      {"value at the limit", with_value(protocol::kMaxHeaderValueBytes), 200, ""},
      {"value one byte over", with_value(protocol::kMaxHeaderValueBytes + 1), 500,
       "header field value larger than"},
      {"head at the limit", RequestWithHead(reload_line, protocol::kMaxHeaderBytes), 200, ""},
      {"head one byte over", RequestWithHead(reload_line, protocol::kMaxHeaderBytes + 1), 500,
       "message header larger than"},
  };
  for (const Case& c : cases) {
    Answer answer = Raw(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, "RELOADED") << c.name;
      // Taken after each served reload, or the next one would wait for room in the channel.
      EXPECT_TRUE(TakeReloadSignal()) << c.name;
    } else {
      EXPECT_EQ(answer.headers.GetKeyValue("Orvane-Plugin-Error-Code"), "ErrEventLogMsgListener") << c.name;
      EXPECT_NE(answer.body.find(c.refusal), std::string::npos) << c.name << ": " << answer.body.substr(0, 300);
      EXPECT_FALSE(TakeReloadSignal()) << c.name;
    }
  }

  // A rule of 400 KB travels in the task-input header.
  const std::string rule = R"({"ruleID": 9, "collector": "winlog", "description": ")" + std::string(400000, 'd') +
                           R"(", "eventDetails": {"channel": "Application"}})";
  // Base64 turns every 3 bytes into 4, so this rule of about 400,100 bytes becomes a header value
  // of about 533,500 bytes, still below the 1 MiB a whole command may take.
  Answer added = Command("add-rule", rule);
  EXPECT_EQ(added.status, 200) << added.headers.GetKeyValue("Orvane-Plugin-Error-Code");
  EXPECT_EQ(added.body, "RULE ADDED");
  EXPECT_TRUE(TakeReloadSignal());
  auto file = config::ParseConfig(ConfigText());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->RuleList().size(), 2u);
  EXPECT_EQ(file->RuleList()[1].description.size(), 400000u);
  EXPECT_EQ(Command("reload").body, "RELOADED");
}

TEST_F(CommandServerTest, RuleBase64MustBePadded) {
  Start();
  // The length is what counts here: 76 bytes are 25 groups of three and one byte over, which
  // Base64 writes as 104 characters ending in "==". Changing the text can change the padding, and
  // the ASSERT below then stops the test.
  const std::string rule = R"({"ruleID": 5, "collector": "winlog", "eventDetails": {"channel": "Setup12"}})";
  std::string padded = EncodeBase64(rule);
  ASSERT_EQ(padded.substr(padded.size() - 2), "==");  // so that one and two '=' can be left out
  struct Case {
    const char* name;
    std::string input;
    bool in_body;
    std::string code;  // empty for success
  };
  // In the last two cases the bad character stands at index 4, right behind four good ones, and
  // that is the position the error names.
  const Case cases[] = {
      {"padded, in the header", padded, false, ""},
      {"one '=' missing", padded.substr(0, padded.size() - 1), false,
       DecodeBase64(padded.substr(0, padded.size() - 1)).error().Text()},
      {"two '=' missing", padded.substr(0, padded.size() - 2), false,
       DecodeBase64(padded.substr(0, padded.size() - 2)).error().Text()},
      {"two '=' missing, in the body", padded.substr(0, padded.size() - 2), true,
       DecodeBase64(padded.substr(0, padded.size() - 2)).error().Text()},
      {"a character outside the alphabet", "eyJy*WxlSUQiOiA1fQ==", false, "illegal base64 data at input byte 4"},
      {"URL-safe alphabet", "eyJy_WxlSUQiOiA1fQ==", false, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    const std::string request =
        c.in_body ? "POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: " + std::to_string(c.input.size()) +
                        "\r\n\r\n" + c.input
                  : "POST /eventlog/add_rule HTTP/1.1\r\nOrvane-Plugin-Task-Input: " + c.input + "\r\n\r\n";
    Answer answer = Raw(request);
    if (c.code.empty()) {
      EXPECT_EQ(answer.body, "RULE ADDED") << c.name;
      EXPECT_TRUE(TakeReloadSignal()) << c.name;
      // Taken out again, so that the next case could add it once more.
      ASSERT_EQ(Command("delete-rule", rule).body, "RULE DELETED") << c.name;
      EXPECT_TRUE(TakeReloadSignal()) << c.name;
    } else {
      EXPECT_EQ(answer.status, 500) << c.name;
      EXPECT_EQ(answer.headers.GetKeyValue("Orvane-Plugin-Error-Code"), c.code) << c.name;
      EXPECT_FALSE(TakeReloadSignal()) << c.name;
    }
  }
  // The unpadded ones name where the incomplete group starts.
  EXPECT_EQ(cases[1].code, "illegal base64 data at input byte " + std::to_string(padded.size() - 4));
  // Only the rule from kConfig is left: the padded one was deleted again and the refused ones
  // never got in.
  EXPECT_EQ(current_->Snapshot()->RuleList().size(), 1u);
}

// A rule ID given as text makes the file unreadable as a configuration. The reload must then leave
// the snapshot alone and send no signal, or the processor would restart its readers for rules that
// were never loaded.
TEST_F(CommandServerTest, AFailedReloadAnswersTheReadErrorAndKeepsTheRules) {
  Start();
  WriteConfig(R"({"rules": [{"ruleID": "one"}]})");
  Answer answer = Command("reload");
  EXPECT_EQ(answer.status, 500);
  EXPECT_FALSE(answer.headers.GetKeyValue("Orvane-Plugin-Error-Code").empty());
  EXPECT_FALSE(TakeReloadSignal());
  ASSERT_NE(current_->Snapshot(), nullptr);
  EXPECT_EQ(current_->Snapshot()->RuleList().size(), 1u);
  EXPECT_EQ(log_.Count("Response error"), 1u);

  // A rule edit still works on the configuration that was current before.
  WriteConfig(kConfig);
  EXPECT_EQ(Command("add-rule", kNewRule).body, "RULE ADDED");
}

// Memory must not run ahead of the file when a write fails. The same add is sent twice: if the
// first had stayed in memory, the second would be refused with "rule already exist".
TEST_F(CommandServerTest, ARuleChangeWhoseWriteFailsIsAnsweredAndCanBeSentAgain) {
  Start();
  std::filesystem::remove(config_path_);
  std::filesystem::create_directory(config_path_);  // the file cannot be opened for writing now
  Answer failed = Command("add-rule", kNewRule);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.headers.GetKeyValue("Orvane-Plugin-Error-Code").find("open " + config_path_),
            std::string::npos);
  EXPECT_FALSE(TakeReloadSignal());

  // No file is left at all now, so the two rules found afterwards were both written from memory,
  // the stored one included.
  std::filesystem::remove(config_path_);
  EXPECT_EQ(Command("add-rule", kNewRule).body, "RULE ADDED");
  auto file = config::ParseConfig(ConfigText());
  ASSERT_TRUE(file.has_value()) << ConfigText();
  EXPECT_EQ(file->RuleList().size(), 2u);
}

// The second command runs on another thread because it is expected to block: the reload's signal
// still fills the channel. Its rule is already in the file, yet the answer stays away until the
// old signal is taken, and then the command's own signal is waiting.
TEST_F(CommandServerTest, ARuleCommandWaitsUntilTheProcessorTookTheEarlierSignal) {
  Start();
  ASSERT_EQ(Command("reload").body, "RELOADED");  // its signal stays in the channel
  auto second = std::async(std::launch::async, [this] { return Command("add-rule", kNewRule); });
  // The rule is written before the handler waits for the channel.
  while (ConfigText().find("Application") == std::string::npos) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(TakeReloadSignal());
  EXPECT_EQ(second.get().body, "RULE ADDED");
  EXPECT_TRUE(TakeReloadSignal());
}

// Three commands share one path here, so the answer tells which of them was tried first. Had the
// add or delete handler got the request, it would have failed with "taskInput is blank", as no
// rule is sent.
TEST_F(CommandServerTest, RoutesAreTriedInShutdownReloadAddDeleteOrder) {
  server_.Cfg->pluginPath.addRule = server_.Cfg->pluginPath.reload;
  server_.Cfg->pluginPath.deleteRule = server_.Cfg->pluginPath.reload;
  Start();
  EXPECT_EQ(Raw("POST /eventlog/config/refresh HTTP/1.1\r\n\r\n").body, "RELOADED");
}

// ---- Many clients at once ----

TEST_F(CommandServerTest, CommandsAreAnsweredWhile200ClientsSitIdleAndOneTrickles) {
  // Longer than the test: only making room, not a deadline, can free the readers here. A command
  // queued behind the idle clients would wait for this deadline, so the bounds below sit far under it
  // and far over the answer time itself (printed; tens of milliseconds on a quiet machine), which a
  // loaded machine or the sanitizers stretch.
  server_.CommandHeadTimeout = 20s;
  server_.Cfg->shutdownTimeout = "5s";
  Start();
  std::vector<std::unique_ptr<transport::Conn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Dial());
    ASSERT_TRUE(idle.back());
  }
  // One byte per second of a reload request that would take 40 seconds to arrive.
  auto trickling = Dial();
  ASSERT_TRUE(trickling);
  // Declared after trickling, so it is stopped and joined before that connection is destroyed,
  // also when an ASSERT leaves the test early.
  std::jthread trickle([&trickling](std::stop_token stop) {
    const std::string request = "POST /eventlog/config/refresh HTTP/1.1\r\nX-Slow: 1234567890\r\n\r\n";
    for (char byte : request) {
      if (!trickling->Write(std::string(1, byte))) return;
      // One second in ten short naps, so a stop request is noticed within about 100 ms.
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      if (stop.stop_requested()) return;
    }
  });
  std::this_thread::sleep_for(1500ms);  // every client connected, the trickle has begun

  const auto timed = [this](const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    Answer answer = Command(command);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << command << " answered in " << took.count() << " ms with 201 clients connected\n";
    return std::pair{answer, took};
  };
  auto [reloaded, reload_time] = timed("reload");
  EXPECT_EQ(reloaded.body, "RELOADED");
  EXPECT_LT(reload_time, 5s);
  EXPECT_TRUE(TakeReloadSignal());

  // The earliest idle clients made room: they see their connection end without an answer.
  idle.front()->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  char byte;
  auto read = idle.front()->Read(std::span<char>(&byte, 1));
  ASSERT_FALSE(read);
  // An end of stream tells a close by the server apart from the 2 s read deadline, which would
  // fail the read as well.
  EXPECT_TRUE(protocol::IsEndOfStream(read.error())) << read.error().Text();

  auto [stopped, stop_time] = timed("shutdown");
  EXPECT_EQ(stopped.body, "STOP NOW");
  EXPECT_LT(stop_time, 5s);

  // The server closes every connection it is still reading and joins its readers before it returns.
  const auto stopping = std::chrono::steady_clock::now();
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  for (transport::Conn* still_read : {idle.back().get(), trickling.get()}) {
    still_read->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto ended = still_read->Read(std::span<char>(&byte, 1));
    ASSERT_FALSE(ended);
    EXPECT_TRUE(protocol::IsEndOfStream(ended.error())) << ended.error().Text();
  }
  // Neither the clients dropped to make room nor those closed at the stop may be logged as errors.
  EXPECT_EQ(log_.Count("ERROR"), 0u) << log_.Text();
  trickle.request_stop();
}

// Occupies every reader with an incomplete head, so the reload can be read only if one of them is
// given up. The pause between clients fixes their order, and with it which one is the oldest:
// partial.front().
TEST_F(CommandServerTest, WhenEveryReaderHoldsPartOfACommandTheOldestMakesRoom) {
  server_.CommandHeadTimeout = 20s;
  Start();
  const std::string request_line = "POST /eventlog/config/refresh HTTP/1.1\r\n";
  std::vector<std::unique_ptr<transport::Conn>> partial;
  for (std::size_t i = 0; i < kCommandReaders; ++i) {
    partial.push_back(Dial());
    ASSERT_TRUE(partial.back());
    ASSERT_TRUE(partial.back()->Write(request_line));
    std::this_thread::sleep_for(20ms);  // accepted and read one after another
  }
  std::this_thread::sleep_for(200ms);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Command("reload").body, "RELOADED");
  // Far under the 20 s head deadline the command would otherwise wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(TakeReloadSignal());
  EXPECT_EQ(ReadToEnd(*partial.front()), "");  // closed without an answer
  // The request line is 40 bytes, so the text to find ends in "after 40 bytes". Exactly one such
  // line means that one new command costs one waiting client.
  EXPECT_EQ(log_.Count("command connection dropped for a newer one after " +
                       std::to_string(request_line.size()) + " bytes"),
            1u)
      << log_.Text();

  // The next one is still being read: the rest of its request gets its answer.
  ASSERT_TRUE(partial[1]->Write("\r\n"));
  EXPECT_NE(ReadToEnd(*partial[1]).find("RELOADED"), std::string::npos);
  EXPECT_TRUE(TakeReloadSignal());
}

// The first part shows that a request still on its way holds nobody up, the second that a waiting
// handler holds up the commands read after its own.
TEST_F(CommandServerTest, CommandsRunOneAtATimeInTheOrderTheirRequestsWereRead) {
  Start();
  // Connected first, but its body is still missing: a reload that has not arrived yet.
  auto slow = Dial();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Write("POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(100ms);
  // Connected later and read at once: served while the first is still being read.
  EXPECT_EQ(Command("add-rule", kNewRule).body, "RULE ADDED");
  EXPECT_TRUE(TakeReloadSignal());
  // Completes the 4 announced bytes; only now has the first client's reload been read.
  ASSERT_TRUE(slow->Write("cd"));
  EXPECT_NE(ReadToEnd(*slow).find("RELOADED"), std::string::npos);
  EXPECT_TRUE(TakeReloadSignal());

  // A command whose handler waits holds back the next one, read meanwhile, until it has finished.
  ASSERT_EQ(Command("reload").body, "RELOADED");  // its signal stays in the channel
  // Three signals follow each other from here. Signal A of the reload above fills the channel, and
  // the delete writes the file and waits. Taking A lets the delete leave signal B and answer; the
  // second reload then runs, waits until B is taken, and leaves signal C.
  auto deleting = std::async(std::launch::async, [this] { return Command("delete-rule", kNewRule); });
  while (ConfigText().find("Application") != std::string::npos) std::this_thread::sleep_for(5ms);
  auto reloading = std::async(std::launch::async, [this] { return Command("reload"); });
  EXPECT_EQ(reloading.wait_for(300ms), std::future_status::timeout);
  // The delete must still be pending here, otherwise the check above would not show what holds the
  // reload back.
  EXPECT_EQ(deleting.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(TakeReloadSignal());  // the delete goes on and answers; then the reload runs
  EXPECT_EQ(deleting.get().body, "RULE DELETED");
  EXPECT_EQ(reloading.wait_for(300ms), std::future_status::timeout);  // waits for the delete's signal
  EXPECT_TRUE(TakeReloadSignal());
  EXPECT_EQ(reloading.get().body, "RELOADED");
  EXPECT_TRUE(TakeReloadSignal());
}

// Only the head limit is shortened; the command limit is left unset. The first client never ends
// its head and is cut off after 300 ms. The second ends its head at once and is then slow with its
// body, which the head limit must not touch.
TEST_F(CommandServerTest, AHeadMustArriveWithinTheHeadTimeAndABodyWithinTheCommandTime) {
  server_.CommandHeadTimeout = 300ms;
  Start();
  auto stalled_head = Dial();
  ASSERT_TRUE(stalled_head);
  ASSERT_TRUE(stalled_head->Write("POST /eventlog/config/refresh HTTP/1.1\r\nX-Slow: "));
  auto slow_body = Dial();
  ASSERT_TRUE(slow_body);
  ASSERT_TRUE(slow_body->Write("POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));

  const auto start = std::chrono::steady_clock::now();
  const std::string cut = ReadToEnd(*stalled_head);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(cut.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << cut;
  EXPECT_NE(cut.find("i/o timeout"), std::string::npos) << cut;
  EXPECT_LT(took, 3s);

  std::this_thread::sleep_for(300ms);  // the body comes after the head time has passed
  ASSERT_TRUE(slow_body->Write("{}"));
  EXPECT_NE(ReadToEnd(*slow_body).find("RELOADED"), std::string::npos);
}

// ---- Shutdown ----

TEST_F(CommandServerTest, ShutdownWithoutATimeOutWaitsForEveryTaskThenWritesTheStatusAndExits) {
  std::atomic<bool> task_ended{false};
  // Counted before the thread and the server start, so the shutdown cannot find an empty group and
  // answer early.
  wait_.Add();
  std::thread task([this, &task_ended] {
    ctx_->Wait();
    std::this_thread::sleep_for(50ms);  // a task that takes a moment to finish its work
    task_ended = true;
    wait_.Done();
  });
  Start();
  Answer answer = Command("shutdown");
  EXPECT_TRUE(task_ended);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "STOP NOW");
  EXPECT_TRUE(ctx_->Cancelled());
  // kConfig sets no time-out, which is logged once and leaves the wait without a bound.
  EXPECT_EQ(log_.Count("shutdownTimeout cannot be parsed"), 1u);
  serving_.join();  // Process returns: the context is cancelled
  task.join();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(status_writes_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

// A time-out beyond the maximum of an hour is used as an hour: the wait still waits for the tasks
// (a deadline computed from the raw value would overflow and give up at once).
TEST_F(CommandServerTest, AHugeShutdownTimeOutIsCappedAndStillWaitsForTheTasks) {
  // The largest whole number of hours that fits into signed 64-bit nanoseconds (2^63 ns is about
  // 2,562,047.8 h), so the value itself can be represented while adding it to the present time
  // need not be.
  server_.Cfg->shutdownTimeout = "2562047h";
  std::atomic<bool> task_ended{false};
  wait_.Add();
  std::thread task([this, &task_ended] {
    ctx_->Wait();
    std::this_thread::sleep_for(50ms);
    task_ended = true;
    wait_.Done();
  });
  Start();
  Answer answer = Command("shutdown");
  EXPECT_EQ(answer.body, "STOP NOW");
  EXPECT_TRUE(task_ended);
  EXPECT_EQ(log_.Count("\"shutdownTimeout\" 2562047h0m0s is beyond its maximum of 1h0m0s: using 1h0m0s"), 1u);
  EXPECT_EQ(log_.Count("shutdown exceeded limit"), 0u);
  serving_.join();
  task.join();
}

// The task ignores the cancellation and waits for release, so only the 200 ms limit can bring the
// answer. The status write fails on top of that, and the exit must still be called with 0.
TEST_F(CommandServerTest, ShutdownAnswersAfterItsTimeOutWhenATaskHangs) {
  server_.Cfg->shutdownTimeout = "200ms";
  status_write_fails_ = true;
  std::promise<void> release;
  wait_.Add();
  std::thread hanging([this, released = release.get_future()] {
    released.wait();
    wait_.Done();
  });
  Start();
  Answer answer = Command("shutdown");
  EXPECT_EQ(answer.body, "STOP NOW");
  EXPECT_EQ(log_.Count("shutdown exceeded limit"), 1u);
  EXPECT_EQ(log_.Count(" Error while writing to the file"), 1u);  // and the process ends all the same
  serving_.join();
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(exits_, std::vector<int>{0});
  }
  // Has to happen before TearDown, which waits for the group without a limit.
  release.set_value();
  hanging.join();
}

// The query is not part of the path that selects the handler, so the context is cancelled and
// "STOP NOW" is answered as usual. The status write and the exit do not follow, though: Process
// just returns.
TEST_F(CommandServerTest, ShutdownWithAQueryStringStopsWithoutEndingTheProcessItself) {
  server_.Cfg->shutdownTimeout = "5s";
  Start();
  Answer answer = Raw("POST /eventlog/shutdown?now=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.body, "STOP NOW");
  serving_.join();
  EXPECT_TRUE(ctx_->Cancelled());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(status_writes_, 0);
  EXPECT_TRUE(exits_.empty());
}

// ---- Stopping ----

TEST_F(CommandServerTest, CancellationEndsAPendingAcceptAtOnce) {
  Start();
  ASSERT_EQ(Command("reload").body, "RELOADED");  // the server is in its accept loop
  ctx_->Cancel();
  serving_.join();  // without a connection from the agent
  EXPECT_EQ(log_.Count("server listener has been closed"), 1u);
  EXPECT_EQ(log_.Count("error while accepting pipe"), 0u) << log_.Text();
  // listener_ is still alive in the fixture, so the failed dial shows that the stop itself closed
  // the pipe and did not leave that to the destructor.
  EXPECT_FALSE(transport::GetPipeClient().DialPipe(kServerPipe, 1s).has_value());
}

// An empty broker path or persist flag leaves its field out altogether rather than sending it
// empty, hence exactly one entry in the plain answer.
TEST(CreateResponseBodyTest, CarriesBrokerPathAndPersistFlagOnlyWhenGiven) {
  protocol::Response plain = CreateResponseBody("RELOADED", "", "", 200);
  EXPECT_EQ(plain.Headers.Entries().size(), 1u);
  EXPECT_EQ(plain.Headers.GetKeyValue("Content-Type"), "text/json");

  protocol::Response full = CreateResponseBody("boom", "/errors", "true", 500);
  EXPECT_EQ(full.Status, 500);
  EXPECT_EQ(full.Headers.GetKeyValue("Orvane-Plugin-Broker-Path"), "/errors");
  EXPECT_EQ(full.Headers.GetKeyValue("Orvane-Plugin-Persist-Data"), "true");
  EXPECT_EQ(protocol::ReadAll(*full.Body).value_or(""), "boom");
}

}  // namespace
}  // namespace quillon::agent
