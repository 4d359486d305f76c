// The whole plugin as the agent sees it: the real quillon executable with its own pipe directory and
// event store, an agent on the delivery pipe, events written into the store, commands on the plugin's
// pipe, signals and exit statuses.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <iterator>
#include <set>
#include <sstream>

#include "support/base64.h"
#include "tests/plugin_harness.h"
#include "tools/agent/agent_simulator.h"

namespace quillon::e2e {
namespace {

constexpr std::string_view kCommandPipe = "E2ECommands";
constexpr std::string_view kEventPipe = "E2EEvents";
constexpr std::string_view kDataPath = "/e2e/data";
// MD5 of "QuillonE2E", the provider of the test events.
constexpr std::string_view kProviderDigest = "e652d296758c5a4b2203e91dafe16170";

Json Rule(int id, std::string source, std::vector<std::string> event_ids, Json extra = Json::object()) {
  Json rule = {{"ruleID", id},
               {"collector", "winlog"},
               {"originID", "origin-" + std::to_string(id)},
               {"eventDetails",
                {{"channel", "Application"},
                 {"source", std::move(source)},
                 {"eventIDs", std::move(event_ids)},
                 {"severity", {3, 4, 5}}}}};
  for (auto& [key, value] : extra.items()) {
    if (key == "eventDetails") {
      for (auto& [detail, detail_value] : value.items()) rule["eventDetails"][detail] = detail_value;
    } else {
      rule[key] = value;
    }
  }
  return rule;
}

// Short delivery windows and no start-up pause for the readers.
Json Config(const std::vector<Json>& rules, Json settings = Json::object()) {
  Json config = {{"pluginPath",
                  {{"shutdown", "/eventlog/shutdown"},
                   {"reload", "/eventlog/config/refresh"},
                   {"addRule", "/eventlog/add_rule"},
                   {"deleteRule", "/eventlog/delete_rule"}}},
                 {"agentPath", {{"data", kDataPath}}},
                 {"logLevel", "DEBUG"},
                 {"globalFetchTime", "15m"},
                 {"shutdownTimeout", "5s"},
                 {"timeCheck", 200},
                 {"minSleepStartupInSeconds", "-1"},
                 {"maxSleepStartupInSeconds", "-1"},
                 {"rules", Json(rules)}};
  for (auto& [key, value] : settings.items()) config[key] = value;
  return config;
}

// Seconds since the epoch of an RFC 3339 time ("Z" or a numeric offset).
std::optional<double> ParseRfc3339(const std::string& text) {
  static const RE2 form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(?:Z|([+-])(\d\d):(\d\d)))");
  std::tm parts{};
  // Groups that may not take part are read as text: an absent group reads as empty.
  std::string fraction, sign, offset_hours, offset_minutes;
  if (!RE2::FullMatch(text, form, &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                      &parts.tm_min, &parts.tm_sec, &fraction, &sign, &offset_hours, &offset_minutes)) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  double seconds = static_cast<double>(::timegm(&parts));
  if (!fraction.empty()) seconds += std::stod("0" + fraction);
  if (!sign.empty()) {
    const double offset = std::stoi(offset_hours) * 3600.0 + std::stoi(offset_minutes) * 60.0;
    seconds += sign == "+" ? -offset : offset;
  }
  return seconds;
}

double WallNow() {
  return static_cast<double>(NowNs()) / 1e9;
}

// Writes `bytes` on a fresh connection to the Unix socket at `path`, half-closes it, and reads
// whatever comes back until the peer closes. Writing stops early when the peer stops reading; what
// it answered is still read.
std::optional<std::string> RawExchange(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const timeval timeout{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// A time a few seconds back, at a whole second plus `fraction_ns`, so that its text form is known.
std::int64_t RecentTime(std::int64_t fraction_ns) {
  return (NowNs() / 1'000'000'000 - 5) * 1'000'000'000 + fraction_ns;
}

struct Answer {
  int status = 0;
  std::string code;  // Orvane-Plugin-Error-Code
  std::string content_type;
  std::string body;
};

class PluginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Valid());
    pipes_ = UsePipesAndStoreIn(dir_);
    ASSERT_TRUE(platform::standin::EventStore::Open(Db()).has_value());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- plugin log ----\n"
                << LogText() << "---- standard error ----\n"
                << ReadFile(dir_.File("plugin.err")) << "--------\n";
    }
  }

  std::string Db() const { return dir_.File("eventlog.db"); }
  std::string ConfigPath() const { return dir_.File("quillon_cfg.json"); }
  std::string StatusPath() const { return dir_.File("quillon_status.json"); }
  std::string LogText() const { return ReadFile(dir_.File("quillon.log")); }
  std::filesystem::path CommandSocket() const { return pipes_ / kCommandPipe; }

  // Writes `config` and starts the plugin as the agent does; waits until its command pipe is there.
  void StartPlugin(const Json& config) {
    WriteFile(ConfigPath(), config.dump(2));
    StartPluginOnWrittenConfig();
  }
  void StartPluginOnWrittenConfig() {
    std::error_code ignored;
    std::filesystem::remove(CommandSocket(), ignored);
    std::filesystem::remove(dir_.File("quillon.log"), ignored);
    plugin_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(plugin_->Start({QUILLON_BINARY, ConfigPath(), dir_.File("quillon.log"),
                                PipeName(kCommandPipe), PipeName(kEventPipe), PipeName("E2ELogger")},
                               dir_.Path(), dir_.File("plugin.out"), dir_.File("plugin.err")));
    ASSERT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(CommandSocket()) || !plugin_->Running(); }, 10s));
    ASSERT_TRUE(plugin_->Running()) << "the plugin ended with " << plugin_->Wait(0ms).value_or(-1);
  }

  std::optional<Answer> ToAnswer(Result<protocol::Response> response) {
    if (!response) {
      ADD_FAILURE() << "no answer: " << response.error().Text();
      return std::nullopt;
    }
    Answer answer;
    answer.status = response->Status;
    answer.code = response->Headers.GetKeyValue("Orvane-Plugin-Error-Code");
    answer.content_type = response->Headers.GetKeyValue("Content-Type");
    if (response->Body) answer.body = protocol::ReadAll(*response->Body).value_or("");
    return answer;
  }
  std::optional<Answer> Send(const protocol::Request& request) {
    return ToAnswer(tools::SendCommand(PipeName(kCommandPipe), request, 10s));
  }
  std::optional<Answer> SendRaw(const std::string& bytes) {
    return ToAnswer(tools::SendRaw(PipeName(kCommandPipe), bytes, 10s));
  }
  std::optional<Answer> SendCommand(const std::string& command, const std::string& rule_json = "",
                                    bool in_body = false) {
    auto request = tools::CommandRequest(command, rule_json, tools::CommandPaths{}, in_body);
    EXPECT_TRUE(request.has_value());
    if (!request) return std::nullopt;
    return Send(*request);
  }

  // Stops the plugin with SIGTERM and returns its exit status.
  std::optional<int> StopPlugin() {
    plugin_->Signal(SIGTERM);
    return plugin_->Wait(10s);
  }

  ScratchDir dir_;
  std::filesystem::path pipes_;
  std::unique_ptr<ChildProcess> plugin_;
};

// ---- delivery ----------------------------------------------------------------------------------

TEST_F(PluginE2E, ALoneEventArrivesOneToTwoSecondsAfterItIsWrittenWithItsEventIdHeadersAndExactBody) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  // Any provider, except those the filter on the source keeps out.
  StartPlugin(
      Config({Rule(7, "", {"4101", "4102"},
                   {{"filters", Json::array({Json{{"field", "source"}, {"negativeMatch", "^Blocked"}}})}})},
             {{"timeCheck", 1000}}));

  // Two events the rule does not take, written before the one it takes so they would come first: one
  // the filter drops, one with an id outside the rule.
  const std::string evt = QUILLON_EVT_BINARY;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i", "4101", "-p", "BlockedSource", "-m", "filtered out"},
        std::vector<std::string>{"-i", "4999", "-p", "QuillonE2E", "-m", "other id"}}) {
    std::vector<std::string> argv = {evt, "write"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run = RunTool(argv, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::int64_t created = RecentTime(250'000'000);
  ToolRun written =
      RunTool({evt, "write", "-c", "Application", "-p", "QuillonE2E", "-i", "4101", "-l", "information",
               "--computer", "e2e-host", "--time", platform::standin::FormatSystemTime(created), "-m",
               "disk <full> & \"hot\" \xC3\xA9"},
              dir_);
  const SteadyTime written_at = std::chrono::steady_clock::now();
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "Application 3\n");

  ASSERT_TRUE(agent.AwaitDeliveries(1, 6s));
  const Delivery delivery = agent.Deliveries().front();
  const double delay = SecondsBetween(written_at, delivery.at);
  EXPECT_GE(delay, 0.9);
  EXPECT_LE(delay, 3.0);

  EXPECT_EQ(delivery.body,
            R"({"hostname":"e2e-host","source":"QuillonE2E","legacySourceName":"","channel":"Application",)"
            R"("facility":18,"severity":5,"logLevel":"Information","eventID":4101,)"
            R"("message":"disk \u003cfull\u003e \u0026 \"hot\" )"
            "\xC3\xA9"
            R"(","xmlView":"","createdAt":")" +
                Rfc3339Utc(created) + R"(","duplications":0,"originID":"origin-7"})");

  EXPECT_EQ(delivery.path, kDataPath);
  const auto ids = delivery.headers.GetKeyValues("Orvane-Plugin-Event-Id");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"eventlog_event4101", "eventlog_event4101_fac18",
                                   "eventlog_event4101_sev5", "eventlog_event4101_sev5_fac18",
                                   "eventlog_event4101_sev5_fac18_source" + std::string(kProviderDigest)}));
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(delivery.headers.GetKeyValue("User-Agent"), "longRunningPlugin");
  EXPECT_EQ(delivery.headers.GetKeyValue("Orvane-Plugin-Broker-Path"), "/eventLog");
  EXPECT_EQ(delivery.headers.GetKeyValue("Orvane-Plugin-Persist-Data"), "true");
  EXPECT_TRUE(RE2::FullMatch(delivery.headers.GetKeyValue("X-Request-Id"),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << delivery.headers.GetKeyValue("X-Request-Id");
  // The header block in the order the agent reads it.
  const std::string head = delivery.raw.substr(0, delivery.raw.find("\r\n\r\n") + 2);
  EXPECT_TRUE(RE2::FullMatch(head,
                             "POST /e2e/data HTTP/1\\.1\r\n"
                             "Host: ?\r\n"
                             "User-Agent: longRunningPlugin\r\n"
                             "Content-Length: [0-9]+\r\n"
                             "Orvane-Plugin-Broker-Path: /eventLog\r\n"
                             "(Orvane-Plugin-Event-Id: eventlog_event4101[_a-z0-9]*\r\n){5}"
                             "Orvane-Plugin-Persist-Data: true\r\n"
                             "X-Request-Id: [-0-9a-f]{36}\r\n"))
      << head;

  // The agent took it: the status file records the delivery and the last record read.
  ASSERT_TRUE(WaitUntil([&] { return Json::parse(ReadFile(StatusPath()), nullptr, false).is_object(); }, 3s));
  const Json status = Json::parse(ReadFile(StatusPath()));
  const auto delivered = ParseRfc3339(status.value("lastSuccessEvent", ""));
  ASSERT_TRUE(delivered) << status.dump();
  EXPECT_NEAR(*delivered, WallNow(), 10.0);
  EXPECT_EQ(status["lastEvtRecordID"], Json::parse(R"([{"channelName":"Application","recordId":3}])"));

  // Nothing else comes.
  EXPECT_FALSE(agent.AwaitDeliveries(2, 1500ms)) << agent.Deliveries()[1].body;
  EXPECT_EQ(StopPlugin(), 0);
}

TEST_F(PluginE2E, AnAnswerOf500LeavesTheStatusFileAloneAndAnAnswerOf200RewritesIt) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  agent.SetStatus(500);
  const std::string before =
      "{\n   \"lastSuccessEvent\": \"0001-01-01T00:00:00Z\",\n   \"lastEvtRecordID\": null\n}\n";
  WriteFile(StatusPath(), before);
  StartPlugin(Config({Rule(1, "QuillonE2E", {"4101"})}));

  WriteEvents(Db(), {{.message = "refused"}});
  ASSERT_TRUE(agent.AwaitDeliveries(1, 5s));
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("agent Core response: 500") != std::string::npos; }, 3s));
  // A write would follow the answer at once; give it a moment to show.
  EXPECT_FALSE(WaitUntil([&] { return ReadFile(StatusPath()) != before; }, 500ms)) << ReadFile(StatusPath());

  agent.SetStatus(200);
  const double accepted_from = WallNow();
  const auto records = WriteEvents(Db(), {{.message = "accepted"}});
  ASSERT_EQ(records, std::vector<std::uint64_t>{2});
  ASSERT_TRUE(agent.AwaitDeliveries(2, 5s));
  EXPECT_EQ(agent.Deliveries()[1].Events().at(0)["message"], "accepted");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(StatusPath()) != before; }, 3s));
  ASSERT_TRUE(WaitUntil([&] { return Json::parse(ReadFile(StatusPath()), nullptr, false).is_object(); }, 1s));
  const Json status = Json::parse(ReadFile(StatusPath()));
  const auto delivered = ParseRfc3339(status.value("lastSuccessEvent", ""));
  ASSERT_TRUE(delivered) << status.dump();
  EXPECT_GE(*delivered, accepted_from - 1.0);
  EXPECT_LE(*delivered, WallNow() + 1.0);
  EXPECT_EQ(status["lastEvtRecordID"], Json::parse(R"([{"channelName":"Application","recordId":2}])"));
  EXPECT_EQ(StopPlugin(), 0);
}

TEST_F(PluginE2E, RepeatsWithinTheWindowFoldIntoOneEventWithTheCountAndTheirDistinctMessages) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  // A one-second window; a folding entry is held for minutes unless its joined text would reach 30
  // bytes, which the fourth event below does.
  StartPlugin(Config({Rule(5, "QuillonE2E", {"500"})}, {{"timeCheck", 1000}, {"maxMessageLength", 30}}));

  const std::int64_t t0 = RecentTime(0);
  const std::string overflow = "gamma-gamma-gamma-gamma";
  WriteEvents(Db(), {{.event_id = 500, .message = "alpha", .time_ns = t0},
                     {.event_id = 500, .message = "beta", .time_ns = t0 + 100'000'000},
                     {.event_id = 500, .message = "alpha", .time_ns = t0 + 200'000'000},
                     {.event_id = 500, .message = overflow, .time_ns = t0 + 300'000'000}});

  ASSERT_TRUE(agent.AwaitAccounted(4, 6s)) << agent.AccountedEvents();
  const auto events = agent.Events();
  ASSERT_EQ(events.size(), 2u);
  // The folded entry goes out when the overflowing event arrives, under that event's fields.
  EXPECT_EQ(events[0]["eventID"], 500);
  EXPECT_EQ(events[0]["message"], "alpha; beta");
  EXPECT_EQ(events[0]["duplications"], 2);
  EXPECT_EQ(events[0]["createdAt"], Rfc3339Utc(t0 + 300'000'000));
  EXPECT_EQ(events[0]["originID"], "origin-5");
  // The overflowing event starts a new entry and goes out alone.
  EXPECT_EQ(events[1]["message"], overflow);
  EXPECT_EQ(events[1]["duplications"], 0);
  EXPECT_EQ(events[1]["createdAt"], Rfc3339Utc(t0 + 300'000'000));
  EXPECT_EQ(agent.AccountedEvents(), 4);
  EXPECT_EQ(StopPlugin(), 0);
}

TEST_F(PluginE2E, FlushModeSendsEachPeriodsEventsAsOneArrayFoldedByEventId) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  StartPlugin(Config({Rule(3, "QuillonE2E", {"1", "2"})}, {{"flushInterval", 1}}));

  const std::int64_t t0 = RecentTime(0);
  WriteEvents(Db(), {{.event_id = 1, .message = "a", .time_ns = t0},
                     {.event_id = 2, .message = "b", .time_ns = t0},
                     {.event_id = 1, .message = "c", .time_ns = t0}});

  ASSERT_TRUE(agent.AwaitAccounted(3, 5s)) << agent.AccountedEvents();
  const auto deliveries = agent.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  const Json batch = Json::parse(deliveries[0].body);
  ASSERT_TRUE(batch.is_array()) << deliveries[0].body;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["eventID"], 1);
  EXPECT_EQ(batch[0]["message"], "a; c");
  EXPECT_EQ(batch[0]["duplications"], 1);
  EXPECT_EQ(batch[1]["eventID"], 2);
  EXPECT_EQ(batch[1]["message"], "b");
  EXPECT_EQ(batch[1]["duplications"], 0);

  std::set<std::string> expected;
  for (int id : {1, 2}) {
    const std::string e = "eventlog_event" + std::to_string(id);
    expected.insert({e, e + "_fac18", e + "_sev5", e + "_sev5_fac18",
                     e + "_sev5_fac18_source" + std::string(kProviderDigest)});
  }
  const auto ids = deliveries[0].headers.GetKeyValues("Orvane-Plugin-Event-Id");
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  EXPECT_EQ(StopPlugin(), 0);
}

// User and system CPU time a running process has used, from /proc/<pid>/stat.
std::optional<double> CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold blanks.
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(after_name + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
  if (values.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

TEST_F(PluginE2E, HugeTimingsAreCappedWithAWarningAndTheIdlePluginUsesNoCpu) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  // Both timers run: the ticking task (timeCheck) and, in flush mode, the flush timer.
  StartPlugin(Config({Rule(3, "QuillonE2E", {"1"})}, {{"timeCheck", 9223372036854},
                                                      {"flushInterval", 9223372036},
                                                      {"maxTime", 9223372036854775807},
                                                      {"globalFetchTime", "2000000h"}}));
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("Start send events") != std::string::npos; }, 10s))
      << LogText();
  std::this_thread::sleep_for(500ms);  // past start-up
  const auto before = CpuSeconds(plugin_->Pid());
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(2s);
  const auto after = CpuSeconds(plugin_->Pid());
  ASSERT_TRUE(after);
  RecordProperty("idle_cpu_seconds", std::to_string(*after - *before));
  EXPECT_LT(*after - *before, 0.5) << "CPU seconds used while idle for 2 s";

  const std::string log = LogText();
  for (const std::string_view line :
       {"\"timeCheck\" 9223372036854 ms is beyond its maximum of 3600000 ms: using 3600000 ms",
        "\"flushInterval\" 9223372036 s is beyond its maximum of 86400 s: using 86400 s",
        "\"maxTime\" 9223372036854775807 min is beyond its maximum of 1440 min: using 1440 min",
        "\"globalFetchTime\" 2000000h0m0s is beyond its maximum of 8760h0m0s: using 8760h0m0s"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(StopPlugin(), 0);
}

// Puts `xml` in place of a stored event's text, as a damaged store would leave it.
void DamageStoredEvent(const std::string& db_path, std::uint64_t record, std::string_view xml) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "UPDATE events SET xml = '" + std::string(xml) + "' WHERE record_id = " +
                          std::to_string(record) +
                          " AND channel_id = (SELECT id FROM channels WHERE name = 'Application')";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

// What a crash, a damaged status file and a damaged event leave behind does not stop a start: the
// unparsable status file is kept aside with a warning, unfinished temporaries go, the damaged event
// is reported and the events around it arrive, and the new status file is 0644 under umask 000.
TEST_F(PluginE2E, AStartCopesWithDamagedFilesAndEventsAndWritesTheStatusFile0644) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  WriteFile(StatusPath(), "{\"lastSuccessEvent\": \"2026-");
  WriteFile(ConfigPath() + ".tmp-AbC123", "{\"half");
  WriteFile(StatusPath() + ".tmp-0a1b2c3d4e5f", "");
  const std::int64_t t0 = RecentTime(0);
  const auto ids = WriteEvents(Db(), {{.event_id = 1, .message = "before", .time_ns = t0},
                                      {.event_id = 1, .message = "damaged", .time_ns = t0},
                                      {.event_id = 1, .message = "after", .time_ns = t0}});
  ASSERT_EQ(ids.size(), 3u);
  DamageStoredEvent(Db(), ids[1], "<Event><System><EventRecordID>" + std::to_string(ids[1]) + "</Even");

  const mode_t saved = ::umask(000);
  StartPlugin(Config({Rule(3, "QuillonE2E", {"1"})}));
  ::umask(saved);
  ASSERT_TRUE(agent.AwaitAccounted(2, 5s)) << agent.AccountedEvents();
  std::vector<std::string> messages;
  for (const Delivery& delivery : agent.Deliveries()) {
    for (const Json& event : delivery.Events()) messages.push_back(event["message"]);
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"after", "before"}));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(StatusPath()); }, 5s));
  EXPECT_EQ(StopPlugin(), 0);

  const std::string log = LogText();
  EXPECT_NE(log.find("channel Application: cannot decode record " + std::to_string(ids[1]) + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cannot be parsed (JSONFailedToDeserialize"), std::string::npos) << log;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) { return name.find(".tmp-") != std::string::npos; }),
            0);
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& name) { return name.starts_with("quillon_status.json.corrupt-"); }),
      1);
  struct stat info {};
  ASSERT_EQ(::stat(StatusPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(PluginE2E, EventsWithAnXmlViewAreSentAtOnceAndNeverFolded) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  // With a five-second tick a held-back event would need at least five seconds.
  StartPlugin(Config({Rule(6, "QuillonE2E", {"600"}, {{"eventDetails", {{"captureXMLView", true}}}})},
                     {{"timeCheck", 5000}}));

  const std::int64_t t0 = RecentTime(0);
  const SteadyTime written_at = std::chrono::steady_clock::now();
  const auto records =
      WriteEvents(Db(), {{.event_id = 600, .message = "first", .time_ns = t0},
                         {.event_id = 600, .message = "second", .time_ns = t0 + 100'000'000}});
  ASSERT_EQ(records.size(), 2u);

  ASSERT_TRUE(agent.AwaitDeliveries(2, 4s)) << agent.Deliveries().size();
  const auto deliveries = agent.Deliveries();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LT(SecondsBetween(written_at, deliveries[i].at), 4.0);
    const Json event = Json::parse(deliveries[i].body);
    ASSERT_TRUE(event.is_object()) << deliveries[i].body;
    EXPECT_EQ(event["message"], i == 0 ? "first" : "second");
    EXPECT_EQ(event["duplications"], 0);
    const std::string xml = event["xmlView"];
    EXPECT_NE(xml.find("<Event"), std::string::npos) << xml;
    EXPECT_NE(xml.find("QuillonE2E"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<EventRecordID>" + std::to_string(records[i]) + "</EventRecordID>"),
              std::string::npos)
        << xml;
  }
  EXPECT_EQ(StopPlugin(), 0);
}

TEST_F(PluginE2E, AnUnreachableAgentEndsTheProcessWithStatusZeroAfterAboutSixSeconds) {
  StartPlugin(Config({Rule(1, "QuillonE2E", {"4101"})}));
  const SteadyTime written_at = std::chrono::steady_clock::now();
  WriteEvents(Db(), {{.message = "nobody listens"}});

  const auto status = plugin_->Wait(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  const double lasted = SecondsBetween(written_at, plugin_->EndedAt());
  EXPECT_GE(lasted, 5.5);
  EXPECT_LE(lasted, 12.0);
  const std::string log = LogText();
  std::size_t dial_failures = 0;
  for (auto at = log.find("error dialing pipe"); at != std::string::npos;
       at = log.find("error dialing pipe", at + 1)) {
    ++dial_failures;
  }
  EXPECT_EQ(dial_failures, 3u) << log;
  // The last line says why the process ended, and where the agent's socket was looked for.
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(last.find("ERROR"), std::string::npos) << last;
  EXPECT_NE(last.find("can not be reached after 3 attempts: exiting"), std::string::npos) << last;
  EXPECT_NE(last.find("(pipe folder "), std::string::npos) << last;
}

// ---- commands ----------------------------------------------------------------------------------

TEST_F(PluginE2E, EveryCommandErrorIsAnsweredAndLeavesTheConfigurationAsItWas) {
  const Json kept = Rule(1, "QuillonE2E", {"4101"});
  StartPlugin(Config({kept}));
  const std::string config_before = ReadFile(ConfigPath());

  auto header_input = [](std::string path, std::string value) {
    protocol::Request request;
    request.Path = std::move(path);
    request.Headers.SetKeyValue("Orvane-Plugin-Task-Input", std::move(value));
    return request;
  };
  protocol::Request no_input;
  no_input.Path = "/eventlog/add_rule";
  protocol::Request unknown;
  unknown.Path = "/eventlog/unknown";
  Json bad_pattern = Rule(
      2, "Other", {"1"}, {{"filters", Json::array({Json{{"field", "source"}, {"positiveMatch", "(?P<x"}}})}});

  struct Case {
    std::string name;
    protocol::Request request;
    int status;
    std::string code;  // empty: any non-empty code
  };
  const Case cases[] = {
      {"unknown route", unknown, 404, "ErrInvalidPluginPath"},
      {"task input header present but empty", header_input("/eventlog/add_rule", ""), 500,
       "taskInput is blank"},
      {"no task input at all", no_input, 500, "taskInput is blank"},
      {"not Base64", header_input("/eventlog/add_rule", "%%% not base64 %%%"), 500, ""},
      {"rule with wrong types",
       header_input("/eventlog/add_rule", EncodeBase64(R"({"ruleID":"seven","filters":3})")), 500, ""},
      {"pattern that does not compile", header_input("/eventlog/add_rule", EncodeBase64(bad_pattern.dump())),
       500, ""},
      {"rule already there", header_input("/eventlog/add_rule", EncodeBase64(kept.dump())), 500,
       "rule already exist"},
      {"delete a rule that is not there",
       header_input("/eventlog/delete_rule", EncodeBase64(Rule(9, "Nobody", {"9"}).dump())), 500,
       "rule does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Send(c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.code.empty()) {
      EXPECT_FALSE(answer->code.empty());
      EXPECT_NE(answer->code, "taskInput is blank");
    } else {
      EXPECT_EQ(answer->code, c.code);
    }
    EXPECT_EQ(answer->content_type, "text/plain");
    if (c.status == 404) {
      EXPECT_EQ(answer->body, "ErrInvalidPluginPath");
    }
    EXPECT_EQ(ReadFile(ConfigPath()), config_before);
  }

  {
    SCOPED_TRACE("malformed request");
    auto answer = SendRaw("THIS IS NOT HTTP\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->code, "ErrEventLogMsgListener");
  }
  {
    SCOPED_TRACE("requests cut short, too large, or empty on the wire");
    struct RawCase {
      std::string name;
      std::string bytes;
      bool answered;
    };
    const RawCase raw_cases[] = {
        {"truncated body", "POST /eventlog/config/refresh HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", true},
        {"larger than any command",
         "POST /eventlog/add_rule HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'A'),
         true},
        {"closed at once", "", false},
    };
    for (const RawCase& c : raw_cases) {
      SCOPED_TRACE(c.name);
      const auto answer = RawExchange(CommandSocket(), c.bytes);
      ASSERT_TRUE(answer);
      if (!c.answered) {
        EXPECT_EQ(*answer, "");
      } else {
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer->substr(0, 200);
        EXPECT_NE(answer->find("Orvane-Plugin-Error-Code: ErrEventLogMsgListener\r\n"), std::string::npos)
            << answer->substr(0, 400);
      }
      EXPECT_EQ(ReadFile(ConfigPath()), config_before);
    }
  }

  // Still serving after all of that, and the reload works.
  auto reloaded = SendCommand("reload");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 200);
  EXPECT_EQ(reloaded->body, "RELOADED");
  EXPECT_EQ(reloaded->content_type, "text/json");
  EXPECT_EQ(reloaded->code, "");
  EXPECT_EQ(ReadFile(ConfigPath()), config_before);

  // A reload of a file that cannot be read is refused and changes nothing; once the file is good
  // again the reload goes through.
  WriteFile(ConfigPath(), "{ not json");
  auto refused = SendCommand("reload");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_FALSE(refused->code.empty());
  EXPECT_EQ(ReadFile(ConfigPath()), "{ not json");
  WriteFile(ConfigPath(), config_before);

  // The agent tool says the same.
  ToolRun tool = RunTool({QUILLON_AGENT_BINARY, "send", "--pipe", PipeName(kCommandPipe), "reload"}, dir_);
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_NE(tool.out.find("HTTP 200 OK"), std::string::npos) << tool.out;
  EXPECT_NE(tool.out.find("RELOADED"), std::string::npos) << tool.out;
  EXPECT_TRUE(plugin_->Running());
}

TEST_F(PluginE2E, CurlOverTheUnixSocketGetsTheSameAnswers) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  StartPlugin(Config({Rule(1, "QuillonE2E", {"4101"})}));
  const std::string config_before = ReadFile(ConfigPath());
  const std::string socket = CommandSocket().string();

  ToolRun unknown = RunTool({"/usr/bin/curl", "-s", "-i", "--max-time", "10", "--unix-socket", socket, "-X",
                             "POST", "--data", "", "http://localhost/eventlog/unknown"},
                            dir_);
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_NE(unknown.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << unknown.out;
  EXPECT_NE(unknown.out.find("Orvane-Plugin-Error-Code: ErrInvalidPluginPath"), std::string::npos)
      << unknown.out;

  const Json added = Rule(2, "CurlSource", {"77"});
  ToolRun add = RunTool({"/usr/bin/curl", "-s", "-i", "--max-time", "10", "--unix-socket", socket, "-H",
                         "Orvane-Plugin-Task-Input: " + EncodeBase64(added.dump()), "-X", "POST", "--data",
                         "", "http://localhost/eventlog/add_rule"},
                        dir_);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("HTTP/1.1 200 OK"), std::string::npos) << add.out;
  EXPECT_TRUE(add.out.ends_with("RULE ADDED")) << add.out;
  EXPECT_NE(ReadFile(ConfigPath()), config_before);
  EXPECT_TRUE(plugin_->Running());
}

TEST_F(PluginE2E, AddAndDeleteRuleRewriteTheConfigurationFileAndRestartTheReaders) {
  RecordingAgent agent(PipeName(kEventPipe));
  ASSERT_TRUE(agent.Listening()) << agent.Error();
  // The kept rule asks for the XML view, so each of its events is sent at once: a restarted generation
  // reads the look-back window again, and markers written within the folding window of those repeats
  // would otherwise wait in a folding entry.
  const Json kept = Rule(1, "QuillonE2E", {"700"}, {{"eventDetails", {{"captureXMLView", true}}}});
  StartPlugin(Config({kept}));

  // Each reader of a new generation logs its start; events written after that reach the new readers.
  auto readers_started = [&] {
    const std::string log = LogText();
    std::size_t count = 0;
    for (auto at = log.find("run Application listener"); at != std::string::npos;
         at = log.find("run Application listener", at + 1)) {
      ++count;
    }
    return count;
  };
  auto received = [&](const std::string& message) {
    for (const Json& event : agent.Events()) {
      if (event["message"] == message) return true;
    }
    return false;
  };
  // Without a rule for it the new source's event is not taken; the marker after it is.
  WriteEvents(Db(), {{.provider = "NewSource", .event_id = 800, .message = "before the rule"},
                     {.event_id = 700, .message = "marker 1"}});
  ASSERT_TRUE(WaitUntil([&] { return received("marker 1"); }, 5s));
  EXPECT_FALSE(received("before the rule"));

  const Json added = Rule(8, "NewSource", {"800"}, {{"eventDetails", {{"captureXMLView", true}}}});
  const std::size_t first_generation = readers_started();
  auto add = SendCommand("add-rule", added.dump());
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 200);
  EXPECT_EQ(add->body, "RULE ADDED");
  Json written = Json::parse(ReadFile(ConfigPath()));
  ASSERT_EQ(written["rules"].size(), 2u) << written.dump();
  EXPECT_EQ(written["rules"][1]["ruleID"], 8);
  EXPECT_EQ(written["rules"][1]["eventDetails"]["source"], "NewSource");
  // The readers restart with the new rule (two readers now), and its events are taken.
  ASSERT_TRUE(WaitUntil([&] { return readers_started() == first_generation + 2; }, 5s));
  WriteEvents(Db(), {{.provider = "NewSource", .event_id = 800, .message = "after the add"},
                     {.event_id = 700, .message = "marker 2"}});
  EXPECT_TRUE(WaitUntil([&] { return received("after the add") && received("marker 2"); }, 5s));

  const std::size_t second_generation = readers_started();
  auto deleted = SendCommand("delete-rule", added.dump(), /*in_body=*/true);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, "RULE DELETED");
  written = Json::parse(ReadFile(ConfigPath()));
  ASSERT_EQ(written["rules"].size(), 1u) << written.dump();
  EXPECT_EQ(written["rules"][0]["ruleID"], 1);
  EXPECT_EQ(written["rules"][0]["eventDetails"]["source"], "QuillonE2E");

  ASSERT_TRUE(WaitUntil([&] { return readers_started() == second_generation + 1; }, 5s));
  WriteEvents(Db(), {{.provider = "NewSource", .event_id = 800, .message = "after the delete"},
                     {.event_id = 700, .message = "marker 3"}});
  ASSERT_TRUE(WaitUntil([&] { return received("marker 3"); }, 5s));
  EXPECT_FALSE(WaitUntil([&] { return received("after the delete"); }, 1500ms));

  // Deleting it again finds nothing.
  auto again = SendCommand("delete-rule", added.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(again->code, "rule does not exist");
  EXPECT_EQ(StopPlugin(), 0);
}

TEST_F(PluginE2E, TheShutdownCommandAnswersStopNowAndEndsTheProcessWithStatusZero) {
  struct Case {
    std::string target;
    std::string shutdown_timeout;
  };
  // The exact shutdown path records the status file itself after its answer; with a query string the
  // process stops as on a signal, which records it at the end.
  for (const Case& c : {Case{"/eventlog/shutdown", "5s"}, Case{"/eventlog/shutdown?now=1", "5s"},
                        Case{"/eventlog/shutdown", ""}}) {
    SCOPED_TRACE(c.target + " with shutdownTimeout \"" + c.shutdown_timeout + "\"");
    std::filesystem::remove(StatusPath());
    StartPlugin(Config({Rule(1, "QuillonE2E", {"4101"})}, {{"shutdownTimeout", c.shutdown_timeout}}));
    const double asked_at = WallNow();
    protocol::Request request;
    request.Path = c.target;
    auto answer = Send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "STOP NOW");
    EXPECT_EQ(answer->content_type, "text/json");
    EXPECT_EQ(plugin_->Wait(10s), 0);
    // Without a time-out the wait for the tasks has no limit, which the log says.
    EXPECT_EQ(LogText().find("shutdownTimeout cannot be parsed") != std::string::npos,
              c.shutdown_timeout.empty());
    const Json status = Json::parse(ReadFile(StatusPath()), nullptr, false);
    ASSERT_TRUE(status.is_object()) << ReadFile(StatusPath());
    const auto stopped = ParseRfc3339(status.value("lastSuccessEvent", ""));
    ASSERT_TRUE(stopped) << status.dump();
    EXPECT_GE(*stopped, asked_at - 1.0);
    EXPECT_LE(*stopped, WallNow() + 1.0);
  }
}

// ---- start and stop ----------------------------------------------------------------------------

TEST_F(PluginE2E, ARestartResumesBehindTheRecordIdsOfTheStatusFile) {
  // The agent tool this time, printing one line per event it takes.
  const std::string agent_out = dir_.File("agent.jsonl");
  ChildProcess agent;
  ASSERT_TRUE(agent.Start({QUILLON_AGENT_BINARY, "serve", "--pipe", PipeName(kEventPipe), "--out", agent_out},
                          dir_.Path(), dir_.File("agent.out"), dir_.File("agent.err")));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pipes_ / kEventPipe); }, 5s));
  auto messages = [&] {
    std::vector<std::string> found;
    std::istringstream lines(ReadFile(agent_out));
    for (std::string line; std::getline(lines, line);) {
      const Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event.contains("message")) found.push_back(event["message"]);
    }
    return found;
  };

  const Json config = Config({Rule(1, "QuillonE2E", {"900", "901"})});
  StartPlugin(config);
  WriteEvents(Db(), {{.event_id = 900, .message = "first"}, {.event_id = 901, .message = "second"}});
  ASSERT_TRUE(WaitUntil([&] { return messages().size() == 2; }, 5s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Json status = Json::parse(ReadFile(StatusPath()), nullptr, false);
        return status.is_object() &&
               status["lastEvtRecordID"] == Json::parse(R"([{"channelName":"Application","recordId":2}])");
      },
      3s))
      << ReadFile(StatusPath());
  EXPECT_EQ(StopPlugin(), 0);

  // Forget the last delivery so that the look-back alone would take the first two again: only the
  // record ids keep them out.
  Json status = Json::parse(ReadFile(StatusPath()));
  status["lastSuccessEvent"] = "0001-01-01T00:00:00Z";
  WriteFile(StatusPath(), status.dump(3));
  WriteEvents(Db(), {{.event_id = 900, .message = "third"}});

  StartPlugin(config);
  ASSERT_TRUE(WaitUntil([&] { return messages().size() >= 3; }, 5s));
  EXPECT_FALSE(WaitUntil([&] { return messages().size() > 3; }, 1s));
  EXPECT_EQ(messages(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(StopPlugin(), 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << ReadFile(dir_.File("agent.err"));
}

TEST_F(PluginE2E, ATakenCommandPipeIsReportedToTheAgentsErrorsPathAndEndsWithStatusTwo) {
  for (const bool agent_listens : {true, false}) {
    SCOPED_TRACE(agent_listens ? "agent listens" : "no agent");
    std::optional<RecordingAgent> agent;
    if (agent_listens) {
      agent.emplace(PipeName(kEventPipe));
      ASSERT_TRUE(agent->Listening()) << agent->Error();
    }
    auto taken = transport::GetPipeServer().CreatePipe(PipeName(kCommandPipe), nullptr);
    ASSERT_TRUE(taken) << taken.error().Text();

    WriteFile(ConfigPath(), Config({Rule(1, "QuillonE2E", {"4101"})}).dump(2));
    ChildProcess plugin;
    ASSERT_TRUE(plugin.Start({QUILLON_BINARY, ConfigPath(), dir_.File("quillon.log"), PipeName(kCommandPipe),
                              PipeName(kEventPipe), PipeName("E2ELogger")},
                             dir_.Path(), dir_.File("plugin.out"), dir_.File("plugin.err")));
    EXPECT_EQ(plugin.Wait(15s), 2);
    const std::string err = ReadFile(dir_.File("plugin.err"));
    EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
    EXPECT_NE(LogText().find("Error while creating pipe"), std::string::npos);

    if (agent_listens) {
      const auto deliveries = agent->Deliveries();
      ASSERT_EQ(deliveries.size(), 1u);
      EXPECT_EQ(deliveries[0].path, kDataPath);
      EXPECT_EQ(deliveries[0].headers.GetKeyValue("Orvane-Plugin-Broker-Path"), "/errors");
      EXPECT_EQ(deliveries[0].headers.GetKeyValue("User-Agent"), "longRunningPlugin");
      EXPECT_FALSE(deliveries[0].headers.Has("Orvane-Plugin-Event-Id"));
      EXPECT_NE(deliveries[0].body.find("address already in use"), std::string::npos) << deliveries[0].body;
      EXPECT_NE(err.find(deliveries[0].body), std::string::npos) << err;
    }
    (void)(*taken)->Close();
  }
}

TEST_F(PluginE2E, ACommandPipeSocketAnotherProgramListensOnEndsWithStatusTwoAndStaysItsOwn) {
  // Another program (not a Quillon) listens on the command pipe's socket.
  const int foreign = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(foreign, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", CommandSocket().c_str());
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(foreign, 8), 0);

  WriteFile(ConfigPath(), Config({Rule(1, "QuillonE2E", {"4101"})}).dump(2));
  ChildProcess plugin;
  ASSERT_TRUE(plugin.Start({QUILLON_BINARY, ConfigPath(), dir_.File("quillon.log"), PipeName(kCommandPipe),
                            PipeName(kEventPipe), PipeName("E2ELogger")},
                           dir_.Path(), dir_.File("plugin.out"), dir_.File("plugin.err")));
  EXPECT_EQ(plugin.Wait(15s), 2);
  const std::string err = ReadFile(dir_.File("plugin.err"));
  EXPECT_NE(err.find("open " + PipeName(kCommandPipe) + ": address already in use"), std::string::npos) << err;

  // The socket still belongs to the program: a client reaches it, and it reaches the client.
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::send(client, "?", 1, MSG_NOSIGNAL), 1);
  // Connections queued before the client's (the plugin's check of the socket) come first.
  bool reached = false;
  for (int i = 0; i < 4 && !reached; ++i) {
    const int accepted = ::accept(foreign, nullptr, nullptr);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    reached = ::recv(accepted, &byte, 1, 0) == 1 && byte == '?';
    ::close(accepted);
  }
  EXPECT_TRUE(reached);
  ::close(client);
  ::close(foreign);
}

// The three ways of an orderly stop.
enum class StopBy { kInterrupt, kTermination, kShutdownCommand };

std::string StopName(StopBy how) {
  switch (how) {
    case StopBy::kInterrupt:
      return "SIGINT";
    case StopBy::kTermination:
      return "SIGTERM";
    case StopBy::kShutdownCommand:
      return "shutdown command";
  }
  return "?";
}

// Accepts connections on the agent's pipe and never reads or answers.
class SilentAgent {
 public:
  explicit SilentAgent(const std::string& pipe) {
    auto listener = transport::GetPipeServer().CreatePipe(pipe, nullptr);
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) {
          if (transport::IsListenerClosed(conn.error())) return;
          continue;
        }
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(*conn));
      }
    });
  }
  ~SilentAgent() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  bool Listening() const { return listener_ != nullptr; }
  std::size_t Connections() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  std::unique_ptr<transport::Listener> listener_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<transport::Conn>> held_;
};

class OrderlyStopE2E : public PluginE2E {
 protected:
  // Stops the plugin the given way; for the shutdown command the answer must be "STOP NOW".
  void Stop(StopBy how) {
    switch (how) {
      case StopBy::kInterrupt:
        ASSERT_TRUE(plugin_->Signal(SIGINT));
        break;
      case StopBy::kTermination:
        ASSERT_TRUE(plugin_->Signal(SIGTERM));
        break;
      case StopBy::kShutdownCommand: {
        protocol::Request request;
        request.Path = "/eventlog/shutdown";
        auto answer = Send(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "STOP NOW");
        break;
      }
    }
  }

  // A fresh start: no events and no resume points from the run before.
  void Fresh() {
    ASSERT_TRUE((*platform::standin::EventStore::Open(Db()))->ClearChannel("Application").has_value());
    std::filesystem::remove(StatusPath());
  }

  // Waits until the reading task has taken `count` records (each is logged when read).
  bool AwaitRead(std::size_t count) {
    return WaitUntil(
        [&] {
          const std::string log = LogText();
          std::size_t found = 0;
          for (std::size_t at = 0; (at = log.find("Initial event captured data", at)) != std::string::npos; ++at)
            ++found;
          return found >= count;
        },
        5s);
  }
};

TEST_F(OrderlyStopE2E, AFoldingEntryThatIsNotDueYetGoesOutFoldedAtEveryKindOfStopThenTheStatusIsWritten) {
  for (const StopBy how : {StopBy::kInterrupt, StopBy::kTermination, StopBy::kShutdownCommand}) {
    SCOPED_TRACE(StopName(how));
    RecordingAgent agent(PipeName(kEventPipe));
    ASSERT_TRUE(agent.Listening()) << agent.Error();
    Fresh();
    // A one-second window; a folding entry would be held for five minutes.
    StartPlugin(Config({Rule(1, "QuillonE2E", {"4625", "4624"})}, {{"timeCheck", 1000}}));

    // Three failed logons within the window fold; the lone logon after them shows they were taken.
    const std::int64_t t0 = RecentTime(0);
    const auto records =
        WriteEvents(Db(), {{.event_id = 4625, .message = "logon failed: alice", .time_ns = t0},
                           {.event_id = 4625, .message = "logon failed: bob", .time_ns = t0 + 100'000'000},
                           {.event_id = 4625, .message = "logon failed: carol", .time_ns = t0 + 200'000'000},
                           {.event_id = 4624, .message = "logon: dave", .time_ns = t0 + 300'000'000}});
    ASSERT_EQ(records.size(), 4u);
    ASSERT_TRUE(agent.AwaitDeliveries(1, 5s));
    ASSERT_EQ(agent.Events().at(0)["message"], "logon: dave");

    const double asked_at = WallNow();
    const SteadyTime stopped = std::chrono::steady_clock::now();
    Stop(how);
    const auto status = plugin_->Wait(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(SecondsBetween(stopped, plugin_->EndedAt()), 5.0);

    // Sent as the ticking task would have sent it when due: the count, every message, the time of
    // the last of them and the fields of the last whose message was appended.
    const auto events = agent.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["eventID"], 4625);
    EXPECT_EQ(events[1]["message"], "logon failed: alice; logon failed: bob; logon failed: carol");
    EXPECT_EQ(events[1]["duplications"], 2);
    EXPECT_EQ(events[1]["createdAt"], Rfc3339Utc(t0 + 200'000'000));
    EXPECT_EQ(agent.AccountedEvents(), 4);

    // The status file is written after that last delivery, whatever the kind of stop.
    const Json written = Json::parse(ReadFile(StatusPath()), nullptr, false);
    ASSERT_TRUE(written.is_object()) << ReadFile(StatusPath());
    EXPECT_EQ(written["lastEvtRecordID"],
              (Json::array({{{"channelName", "Application"}, {"recordId", records.back()}}})));
    const auto last_success = ParseRfc3339(written.value("lastSuccessEvent", ""));
    ASSERT_TRUE(last_success) << written.dump();
    EXPECT_GE(*last_success, asked_at - 1.0);
    if (how != StopBy::kShutdownCommand) {
      EXPECT_NE(LogText().find("server listener has been closed"), std::string::npos);
    }
  }
}

TEST_F(OrderlyStopE2E, FlushModeSendsTheGatheredBatchAtTheStop) {
  for (const StopBy how : {StopBy::kTermination, StopBy::kShutdownCommand}) {
    SCOPED_TRACE(StopName(how));
    RecordingAgent agent(PipeName(kEventPipe));
    ASSERT_TRUE(agent.Listening()) << agent.Error();
    Fresh();
    // A flush period far beyond the test: only the stop can send the batch.
    StartPlugin(Config({Rule(3, "QuillonE2E", {"1", "2"})}, {{"flushInterval", 3600}}));
    const std::int64_t t0 = RecentTime(0);
    const auto records = WriteEvents(Db(), {{.event_id = 1, .message = "a", .time_ns = t0},
                                            {.event_id = 2, .message = "b", .time_ns = t0},
                                            {.event_id = 1, .message = "c", .time_ns = t0}});
    ASSERT_EQ(records.size(), 3u);
    ASSERT_TRUE(AwaitRead(3));
    EXPECT_TRUE(agent.Deliveries().empty());

    Stop(how);
    EXPECT_EQ(plugin_->Wait(10s), 0);
    const auto deliveries = agent.Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    const Json batch = Json::parse(deliveries[0].body);
    ASSERT_TRUE(batch.is_array()) << deliveries[0].body;
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["message"], "a; c");
    EXPECT_EQ(batch[0]["duplications"], 1);
    EXPECT_EQ(batch[1]["message"], "b");
    const Json written = Json::parse(ReadFile(StatusPath()), nullptr, false);
    EXPECT_EQ(written["lastEvtRecordID"],
              (Json::array({{{"channelName", "Application"}, {"recordId", records.back()}}})))
        << ReadFile(StatusPath());
  }
}

TEST_F(OrderlyStopE2E, AnAgentThatNeverAnswersHoldsTheStopNoLongerThanItsDeadline) {
  for (const StopBy how : {StopBy::kTermination, StopBy::kShutdownCommand}) {
    SCOPED_TRACE(StopName(how));
    SilentAgent agent(PipeName(kEventPipe));
    ASSERT_TRUE(agent.Listening());
    Fresh();
    StartPlugin(Config({Rule(1, "QuillonE2E", {"11", "12", "13", "14", "15"})}, {{"shutdownTimeout", "2s"}}));
    // Five lone events: the first delivery waits for an answer that never comes, the others wait
    // behind it.
    std::vector<EventSpec> events;
    for (std::uint32_t id = 11; id <= 15; ++id) events.push_back({.event_id = id, .message = "held"});
    WriteEvents(Db(), events);
    ASSERT_TRUE(WaitUntil([&] { return agent.Connections() >= 1; }, 5s));

    const SteadyTime stopped = std::chrono::steady_clock::now();
    Stop(how);
    EXPECT_EQ(plugin_->Wait(10s), 0);
    const double took = SecondsBetween(stopped, plugin_->EndedAt());
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 3.5);
    // After a signal the process waits for the delivery side, which skips what is left; the shutdown
    // command answers and ends the process when its time-out runs out, which is the same moment.
    if (how == StopBy::kTermination) {
      EXPECT_NE(LogText().find("the stop's time is up"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quillon::e2e
