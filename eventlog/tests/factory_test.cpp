/*
 * Checks how a reader API is chosen, how configuration trees become settings or error texts, and
 * how filters become an event query. The registry tests register producers of RecordingReader, so
 * the reader returned by New reveals which producer ran. The configuration tests call readConfig
 * or one of the Prepare functions directly and compare whole error strings, which makes the
 * wording and order of messages part of what is tested. The last test joins both halves: it
 * registers the real producers and expects their configuration errors to come back through New.
 */
#include "eventlog/factory.h"

#include <gtest/gtest.h>

#include "support/error_list.h"

namespace quillon::eventlog {
namespace {

using namespace std::chrono_literals;

// A reader that only remembers what it was made from.
class RecordingReader final : public EventLog {
 public:
  RecordingReader(std::string api, std::string name) : api_(std::move(api)), name_(std::move(name)) {}
  Status Open(const EventLogState&) override { return Ok(); }
  Result<std::vector<Record>> Read() override { return std::vector<Record>{}; }
  Status Close() override { return Ok(); }
  std::string Name() const override { return name_; }
  const std::string& api() const { return api_; }

 private:
  std::string api_;
  std::string name_;
};

// Builds a producer whose readers carry the given label. The lambda copies the label because it is
// called long after this function has returned, and a reference to the parameter would dangle by
// then.
EventLogProducer Producer(std::string api) {
  return [api](const ConfigTree& tree) -> Result<std::unique_ptr<EventLog>> {
    ConfigCommon common;
    // Passes std::nullopt where other calls pass a set of valid keys, since this producer needs
    // just the common settings. A failure is handed back unchanged, so New's caller sees the
    // original error.
    if (auto status = readConfig(tree, common, std::nullopt); !status) return Fail(status.error());
    return std::make_unique<RecordingReader>(api, common.Name);
  };
}

// The cast is unchecked, so the reader must come from Producer() above. Calling this with a reader
// made by RegisterAvailableApis would be undefined behaviour.
std::string ApiOf(const std::unique_ptr<EventLog>& reader) {
  return static_cast<const RecordingReader&>(*reader).api();
}

// The key list as it appears in error messages: alphabetical and joined with a comma and a space.
// It has to match the text produced for kWinEventLogKeys, so adding a key there means adding it
// here, and to EveryKeyIsUnpacked below.
const std::string kValidKeys =
    "api, batch_read_size, event_id, fields, fields_under_root, forwarded, ignore_older, include_xml, level, "
    "name, processors, provider, record_id, tags";

// With nothing registered, New reports an error instead of returning a null reader.
TEST(FactoryTest, NoRegisteredApi) {
  ApiRegistry registry;
  auto reader = registry.New(ConfigTree{{"name", "Application"}});
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().Text(), "No event log API is available on this system");
}

// The APIs are registered in the reverse of their priority order, so the expected Names() shows
// sorting by priority rather than by registration. The lower number wins: 0 comes before 1.
TEST(FactoryTest, PicksTheApiByNameOrPriority) {
  ApiRegistry registry;
  std::vector<std::string> debug;
  // The callback writes into a local vector by reference, so that vector has to stay alive for
  // every New call below.
  registry.SetDebugLog([&debug](const std::string& line) { debug.push_back(line); });
  registry.Register("eventlogging", 1, Producer("eventlogging"));
  registry.Register("wineventlog", 0, Producer("wineventlog"));
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"wineventlog", "eventlogging"}));

  auto preferred = registry.New(ConfigTree{{"name", "Application"}});
  ASSERT_TRUE(preferred.has_value()) << preferred.error().Text();
  EXPECT_EQ(ApiOf(*preferred), "wineventlog");
  EXPECT_EQ((*preferred)->Name(), "Application");
  EXPECT_EQ(debug,
            std::vector<std::string>{"Using highest priority API, wineventlog, for event log Application"});

  // Dropped so that the next comparison sees just the lines logged by the lookup by name.
  debug.clear();
  // "EventLogging" finds the API registered as "eventlogging", so case does not matter. The log
  // shows candidates visited in priority order: wineventlog is checked first and passed over, then
  // eventlogging matches.
  auto named = registry.New(ConfigTree{{"name", "System"}, {"api", "EventLogging"}});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(ApiOf(*named), "eventlogging");
  EXPECT_EQ(debug, (std::vector<std::string>{"Checking wineventlog", "Checking eventlogging",
                                             "Using eventlogging API for event log System"}));

  // An unknown API name is an error; New does not fall back to the one with the highest priority.
  auto other = registry.New(ConfigTree{{"name", "System"}, {"api", "other"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "other API is not available");

  // A list where text is expected fails while the common settings are unpacked, and the message
  // names the key at fault.
  auto bad_common = registry.New(ConfigTree{{"name", ConfigValue::List{}}});
  ASSERT_FALSE(bad_common.has_value());
  EXPECT_EQ(bad_common.error().Text(),
            "Failed unpacking config. type mismatch (expected text, found list) accessing 'name'");
}

// EXPECT_DEATH runs the block in a child process and matches the text against its error output, so
// the abort leaves the other tests running. The registry is created inside the block to keep all
// of its state in that child. The two registrations differ in name and share priority 0, which
// shows that the priority alone causes the clash.
TEST(FactoryDeathTest, SecondApiUnderTakenPriorityStopsTheProcess) {
  EXPECT_DEATH(
      {
        ApiRegistry registry;
        registry.Register("wineventlog", 0, Producer("a"));
        registry.Register("other", 0, Producer("b"));
      },
      "wineventlog API is already registered with priority 0. Cannot register other");
}

// Pins down the contract of retry: run, call the handler on failure, then run at most once more.
// For {false, true} with a working handler, run 1 fails, the handler is called once and run 2
// succeeds, giving 2 runs and 1 handled error. When the handler itself fails there is no second
// run, although the script holds a success for it.
TEST(FactoryTest, RetryRunsOnceMoreAfterTheHandlerSucceeds) {
  struct Case {
    const char* name;
    std::vector<bool> runs;  // outcome of each run of the operation
    bool handler_ok;
    bool expect_ok;
    int expect_runs;
    int expect_handled;
  };
  const Case cases[] = {
      {"first run succeeds", {true}, true, true, 1, 0},
      {"second run succeeds", {false, true}, true, true, 2, 1},
      {"second run fails", {false, false}, true, false, 2, 1},
      {"handler fails", {false, true}, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0, handled = 0;
    auto status = retry(
        [&]() -> Status {
          // Using at() means a run beyond the scripted outcomes throws std::out_of_range instead
          // of reading past the end, so an extra retry shows up as a failure.
          bool ok = c.runs.at(runs);
          // Incremented before the message is built, so the first failure reads "run 1 failed".
          ++runs;
          if (ok) return Ok();
          return Fail("run " + std::to_string(runs) + " failed");
        },
        [&](const Error& error) -> Status {
          ++handled;
          EXPECT_EQ(error.Text(), "run 1 failed");
          if (c.handler_ok) return Ok();
          return Fail("handler failed");
        });
    EXPECT_EQ(status.has_value(), c.expect_ok);
    if (!status) {
      // The first error is the one reported in both failing cases. With {false, false} the second
      // run yields "run 2 failed", and with a failing handler there is "handler failed", yet
      // neither text reaches the caller.
      EXPECT_EQ(status.error().Text(), "run 1 failed");
    }
    EXPECT_EQ(runs, c.expect_runs);
    EXPECT_EQ(handled, c.expect_handled);
  }
}

// Checking does not stop at the first unknown key: both are collected into one error list.
// "Timeout" is reported as 'timeout', so keys are compared and printed in lower case. A plain "x"
// for tags raises no error, so single text is accepted where a list is possible.
TEST(ReadConfigTest, UnknownKeysAreAllReportedInTreeOrder) {
  WinEventLogConfig config;
  auto status = readConfig(ConfigTree{{"name", "Application"}, {"Timeout", 5}, {"tags", "x"}, {"zz", 1}},
                           config, kWinEventLogKeys);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "2 errors: Invalid event log key 'timeout' found. Valid keys are " +
                                       kValidKeys + "; Invalid event log key 'zz' found. Valid keys are " +
                                       kValidKeys);
  // An ASSERT, because the next line dereferences the pointer that Find returns.
  ASSERT_NE(status.error().Find<ErrorListDetail>(), nullptr);
  EXPECT_EQ(status.error().Find<ErrorListDetail>()->errors.size(), 2u);
}

// Unpacking errors take precedence over unknown keys. The first two rows also contain "bogus",
// which is not a valid key, but their expected texts do not mention it.
TEST(ReadConfigTest, UnpackingFailureIsReportedAlone) {
  struct Case {
    ConfigTree tree;
    std::string error;
  };
  // An error in one value ends with the key it came from, while a missing name concerns the whole
  // tree and ends with "accessing config". The -1 row shows that a negative number is refused for
  // an unsigned field rather than wrapped to a huge record ID.
  const Case cases[] = {
      {{{"name", "Application"}, {"ignore_older", "1 hour"}, {"bogus", 1}},
       "Failed unpacking config. time: unknown unit \" hour\" in duration \"1 hour\" accessing "
       "'ignore_older'"},
      {{{"bogus", 1}}, "Failed unpacking config. 1 error: event log is missing a 'name' accessing config"},
      {{{"name", "Security"}, {"record_id", -1}},
       "Failed unpacking config. negative value -1 for an unsigned field accessing 'record_id'"},
      {{{"name", "Security"}, {"include_xml", "yes"}},
       "Failed unpacking config. invalid boolean 'yes' accessing 'include_xml'"},
      {{{"name", "Security"}, {"batch_read_size", "many"}},
       "Failed unpacking config. invalid integer 'many' accessing 'batch_read_size'"},
  };
  for (const Case& c : cases) {
    WinEventLogConfig config;
    auto status = readConfig(c.tree, config, kWinEventLogKeys);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

TEST(WinEventLogConfigTest, DefaultsAndQueryForAChannelAlone) {
  auto setup = PrepareWinEventLog(ConfigTree{{"name", "Application"}});
  ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  const WinEventLogConfig& config = setup->config;
  EXPECT_EQ(config.Name, "Application");
  EXPECT_EQ(config.BatchReadSize, 100);
  EXPECT_FALSE(config.IncludeXML);
  // Unset is a state of its own, distinct from false: it leaves the decision to the channel name,
  // as ForwardedChannelKeepsItsOwnRendering shows.
  EXPECT_FALSE(config.Forwarded.has_value());
  EXPECT_FALSE(config.KeepsOwnRendering());
  EXPECT_EQ(config.SimpleQuery.RecordID, 0u);
  // With no filter set, the select expression is a bare * and there is no Suppress element.
  EXPECT_EQ(setup->query,
            "<QueryList>\n  <Query Id=\"0\">\n    <Select Path=\"Application\">*</Select>\n  "
            "</Query>\n</QueryList>");
}

// Sets every key listed in kValidKeys, so a key that is accepted but not unpacked, or rejected by
// mistake, has a place to show up.
TEST(WinEventLogConfigTest, EveryKeyIsUnpacked) {
  auto setup = PrepareWinEventLog(ConfigTree{{"api", "wineventlog"},
                                             {"name", "Security"},
                                             {"batch_read_size", 0},
                                             {"include_xml", "true"},
                                             {"forwarded", false},
                                             {"ignore_older", "15m"},
                                             {"record_id", std::uint64_t{18446744073709551615u}},
                                             {"event_id", "4624,-4625"},
                                             {"level", "Error, Warning"},
                                             {"provider", ConfigValue::List{"A", "B"}},
                                             {"fields", ConfigTree{{"x", 1}}},
                                             {"fields_under_root", true},
                                             {"tags", ConfigValue::List{"t"}},
                                             {"processors", ConfigValue::List{}}});
  ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  const WinEventLogConfig& config = setup->config;
  EXPECT_EQ(config.API, "wineventlog");
  // An explicit 0 is kept and not replaced by the default of 100.
  EXPECT_EQ(config.BatchReadSize, 0);
  EXPECT_TRUE(config.IncludeXML);
  // Compares an optional with false, which holds only if it is set and contains false; an unset
  // optional would fail here.
  EXPECT_EQ(config.Forwarded, false);
  EXPECT_EQ(config.SimpleQuery.IgnoreOlder, 15min);
  // The largest 64-bit unsigned value, which would not survive a detour through a signed integer
  // or a double.
  EXPECT_EQ(config.SimpleQuery.RecordID, 18446744073709551615u);
  // Traces each filter into the query: 15m becomes 900000 milliseconds, Error and Warning become
  // levels 2 and 3, and the two providers are joined with "or". The minus in "4624,-4625" moves
  // 4625 out of the Select and into a Suppress element.
  EXPECT_EQ(setup->query,
            "<QueryList>\n  <Query Id=\"0\">\n"
            "    <Select Path=\"Security\">*[System[TimeCreated[timediff(@SystemTime) &lt;= 900000] and "
            "EventID=4624 "
            "and (Level = 2 or Level = 3) and Provider[@Name='A' or @Name='B']]]</Select>\n"
            "    <Suppress Path=\"Security\">*[System[(EventID=4625)]]</Suppress>\n"
            "  </Query>\n</QueryList>");
}

TEST(WinEventLogConfigTest, ForwardedChannelKeepsItsOwnRendering) {
  struct Case {
    ConfigTree tree;
    bool keeps_own_rendering;
  };
  // An explicit setting beats the channel name in both directions, and the name counts only in its
  // exact case, so "forwardedevents" does not qualify. The text "t" is accepted as true.
  const Case cases[] = {
      {{{"name", "ForwardedEvents"}}, true},
      {{{"name", "ForwardedEvents"}, {"forwarded", false}}, false},
      {{{"name", "Application"}, {"forwarded", "t"}}, true},
      {{{"name", "forwardedevents"}}, false},
  };
  for (const Case& c : cases) {
    auto setup = PrepareWinEventLog(c.tree);
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->config.KeepsOwnRendering(), c.keeps_own_rendering) << setup->config.Name;
  }
}

// Only the first entry decides. {"", "B"} drops the whole list, including B, whereas {"A", ""}
// keeps both entries and its condition. Plain text behaves like a list of one.
TEST(WinEventLogConfigTest, EmptyFirstProviderMeansAllProviders) {
  struct Case {
    ConfigValue provider;
    std::vector<std::string> providers;
    bool has_condition;
  };
  const Case cases[] = {
      {"", {}, false},
      {ConfigValue::List{""}, {}, false},
      {ConfigValue::List{"", "B"}, {}, false},
      {ConfigValue::List{"A", ""}, {"A", ""}, true},
      {"Application Error", {"Application Error"}, true},
  };
  for (const Case& c : cases) {
    auto setup = PrepareWinEventLog(ConfigTree{{"name", "Application"}, {"provider", c.provider}});
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->config.SimpleQuery.Provider, c.providers);
    EXPECT_EQ(setup->query.find("Provider[") != std::string::npos, c.has_condition) << setup->query;
  }
}

// A bare number counts seconds, so 3600 and "1h" must give the same query. The closing bracket in
// the searched text ends the number, so a longer value such as 36000000 would not match.
TEST(WinEventLogConfigTest, IgnoreOlderAsSecondsOrText) {
  auto number = PrepareWinEventLog(ConfigTree{{"name", "System"}, {"ignore_older", 3600}});
  auto text = PrepareWinEventLog(ConfigTree{{"name", "System"}, {"ignore_older", "1h"}});
  ASSERT_TRUE(number.has_value() && text.has_value());
  EXPECT_EQ(number->config.SimpleQuery.IgnoreOlder, 1h);
  EXPECT_EQ(number->query, text->query);
  EXPECT_NE(number->query.find("&lt;= 3600000]"), std::string::npos);
}

// Both bad filters are reported together, event ID first. The doubled comma in "1,,2" leaves an
// empty component, hence the empty quotes in the message.
TEST(WinEventLogConfigTest, QueryErrorsStopTheConstructor) {
  auto setup = PrepareWinEventLog(ConfigTree{{"name", "System"}, {"event_id", "1,,2"}, {"level", "bad"}});
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().Text(),
            "2 errors: invalid event ID query component (''); invalid level ('bad') for query");
}

TEST(EventLoggingConfigTest, DefaultsKeysAndValidation) {
  auto defaults = PrepareEventLogging(ConfigTree{{"name", "Application"}, {"ignore_older", "2h"}});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_EQ(defaults->ReadBufferSize, 524287u);
  EXPECT_EQ(defaults->FormatBufferSize, 65536u);
  EXPECT_EQ(defaults->IgnoreOlder, 2h);

  // Each size is one above its default (524287 and 65536), and both violations arrive in a single
  // error.
  auto too_large = PrepareEventLogging(
      ConfigTree{{"name", "Application"}, {"read_buffer_size", 524288}, {"format_buffer_size", 65537}});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().Text(),
            "Failed unpacking config. 2 errors: 'read_buffer_size' must be less than 524287 bytes; "
            "'format_buffer_size' must be less than 65536 bytes accessing config");

  // A valid key for the other API is unknown here, because each API has its own key list.
  auto query_key = PrepareEventLogging(ConfigTree{{"name", "Application"}, {"event_id", "1"}});
  ASSERT_FALSE(query_key.has_value());
  EXPECT_EQ(query_key.error().Text(),
            "1 error: Invalid event log key 'event_id' found. Valid keys are api, fields, fields_under_root, "
            "format_buffer_size, ignore_older, name, processors, read_buffer_size, record_id, tags");
}

// Presence flags are passed in, so the outcome does not depend on the system running the test.
// Names are expected in priority order, and an empty registry is a valid result.
TEST(FactoryTest, TheApisPresentAreRegistered) {
  struct Case {
    ApiPresence presence;
    std::vector<std::string> names;
  } cases[] = {
      {{.winEventLog = true, .eventLogging = true}, {"wineventlog", "eventlogging"}},
      {{.winEventLog = false, .eventLogging = true}, {"eventlogging"}},
      {{.winEventLog = false, .eventLogging = false}, {}},
  };
  for (const Case& c : cases) {
    ApiRegistry registry;
    RegisterAvailableApis(registry, c.presence);
    EXPECT_EQ(registry.Names(), c.names);
  }
}

TEST(FactoryTest, AvailableApisCheckConfigurationAndQuery) {
  ApiRegistry registry;
  // Called without presence flags, which is expected to register both APIs.
  RegisterAvailableApis(registry);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"wineventlog", "eventlogging"}));

  struct Case {
    ConfigTree tree;
    std::string error;
  };
  // Configuration and query failures come before any reader is built.
  const Case cases[] = {
      {{{"name", "Application"}, {"api", "eventlogging"}, {"include_xml", true}},
       "1 error: Invalid event log key 'include_xml' found. Valid keys are api, fields, fields_under_root, "
       "format_buffer_size, ignore_older, name, processors, read_buffer_size, record_id, tags"},
      {{{"name", "Application"}, {"timeout", 1}},
       "1 error: Invalid event log key 'timeout' found. Valid keys are " + kValidKeys},
      {{{"name", "Application"}, {"level", "bad"}}, "1 error: invalid level ('bad') for query"},
      // Only the Windows Event Log reader knows "event_id": its query rejects the bad value.
      {{{"name", "Application"}, {"api", "WINEVENTLOG"}, {"event_id", "x"}},
       "1 error: invalid event ID query component ('x')"},
      {{{"api", "wineventlog"}},
       "Failed unpacking config. 1 error: event log is missing a 'name' accessing config"},
  };
  for (const Case& c : cases) {
    // The key list in each message reveals which producer ran. The "timeout" row names no API and
    // gets the wineventlog keys, since that API has the highest priority; "WINEVENTLOG" shows
    // again that case is ignored.
    auto reader = registry.New(c.tree);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quillon::eventlog
