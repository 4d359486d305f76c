// The message lookup by record number against the event log stand-in.
#include "processor/message_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "eventlog/tests/reader_test_support.h"
#include "platform/win_errors.h"

namespace quillon::processor {
namespace {

using platform::standin::EventDocument;
using platform::standin::EventFields;
using platform::standin::Publisher;

// The lookup runs through an EventAPI built on the fixture's own api_, so hooks and counters set
// on api_ and failures injected into standin_ reach the calls the lookup makes. Events are written
// through writer_ into the same log.
class MessageLookupTest : public eventlog::testing::ScratchEventLog {
 protected:
  // The base set-up comes first because the lines after it use api_ and writer_, which are
  // inherited.
  void SetUp() override {
    ScratchEventLog::SetUp();
    lookup_api_ = std::make_unique<EventAPI>(api_);
    // "Svc" has messages for ids 1 to 3 only, and the failing cases count on id 99 having none. In
    // these texts %1 stands for the first data value of the event.
    ASSERT_TRUE(writer_->PutPublisher(
        Publisher{.name = "Svc",
                  .messages = {{1, "Service %1 started."}, {2, "Service %1 stopped."}, {3, "Long: %1"}}}));
  }

  // Gives the record number the log assigned, or 0 after a failed append. The failure is reported
  // with EXPECT because a gtest ASSERT can only be used in a function returning void.
  std::uint64_t Write(std::string provider, std::uint32_t id,
                      std::vector<std::pair<std::string, std::string>> data,
                      std::string channel = "Application") {
    EventFields fields{.provider = std::move(provider), .event_id = id, .level = 4, .data = std::move(data)};
    fields.channel = std::move(channel);
    fields.time_created_ns = 1'765'000'000'000'000'000;
    std::vector<EventDocument> events;
    events.push_back(EventDocument::Build(fields));
    auto ids = writer_->Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }

  // Passes no UnfoundMessages, so repeated lookups of the same record each go to the API again.
  Result<std::string> Lookup(std::string_view channel, std::uint64_t record) {
    return getEventMessageUsingAPI(*lookup_api_, channel, record, log_.Log());
  }

  // Not the CapturedLog of processor::testing: here Lines() gives an object with its own Lines()
  // and Count().
  eventlog::testing::CapturedLog log_;
  std::unique_ptr<EventAPI> lookup_api_;
};

// The wanted record sits between two others, so picking the newest or a neighbour would give
// "Audio" or "Spooler" instead of "Themes".
TEST_F(MessageLookupTest, FindsTheRecordByNumberAndFormatsItsMessage) {
  Write("Svc", 1, {{"", "Spooler"}});
  std::uint64_t second = Write("Svc", 2, {{"", "Themes"}});
  Write("Svc", 1, {{"", "Audio"}});
  auto message = Lookup("Application", second);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_EQ(*message, "Service Themes stopped.");
  EXPECT_TRUE(log_.Lines().Lines().empty());
  EXPECT_EQ(standin_->OpenHandleCount(), 0u);  // query, context, event and metadata all closed
}

// The formatted text is 6 + 3000 = 3006 characters. Comparing all of it catches a cut-off tail as
// well as a failure to retry with a larger buffer.
TEST_F(MessageLookupTest, AMessageLongerThanTheDefaultBufferIsFormattedCompletely) {
  const std::string long_text(3000, 'z');
  std::uint64_t record = Write("Svc", 3, {{"", long_text}});
  auto message = Lookup("Application", record);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_EQ(*message, "Long: " + long_text);
}

// The records are prepared first, each built to stop the lookup at a chosen step, and the table
// then pairs them with the expected code and log text.
TEST_F(MessageLookupTest, EveryFailingStepIsLoggedAndReturnedWithAnEmptyMessage) {
  std::uint64_t known = Write("Svc", 1, {{"", "x"}});
  std::uint64_t no_metadata = Write("Unregistered", 1, {});
  std::uint64_t no_template = Write("Svc", 99, {});
  std::uint64_t null_provider = Write("", 1, {});
  // Must stay longer than the lookup's provider name buffer, or this case would get past the name
  // and fail later with a different code.
  std::uint64_t long_provider = Write(std::string(600, 'p'), 1, {});
  std::uint64_t unrenderable = Write("Svc", 1, {{"", "y"}});
  // The injected failure is tied to this one record, so the other "Application" cases still render
  // normally.
  standin_->InjectRenderFailure("Application", unrenderable, platform::kErrorInvalidData);
  std::uint64_t cleared_channel_record = Write("Svc", 1, {{"", "gone"}}, "System");
  // Clearing removes the record but leaves the channel known, so the query succeeds and the
  // failure appears only at EvtNext, unlike the unknown channel case.
  ASSERT_TRUE(writer_->ClearChannel("System"));

  struct Case {
    std::string name;
    std::string channel;
    std::uint64_t record;
    std::string log_message;
    std::optional<std::uint32_t> code;
    std::string error_text;  // checked when not empty
  };
  const Case cases[] = {
      {"unknown channel", "NoSuchChannel", known, "Unable to get handle from EvtQuery API",
       platform::kErrorEvtChannelNotFound, ""},
      {"record no longer there", "System", cleared_channel_record, "Unable to get handle from EvtNext API",
       platform::kErrorNoMoreItems, ""},
      {"record never there", "Application", 4242, "Unable to get handle from EvtNext API",
       platform::kErrorNoMoreItems, ""},
      {"provider without metadata", "Application", no_metadata,
       "Unable to get handle from EvtOpenPublisherMetadata API", platform::kErrorFileNotFound, ""},
      {"null provider name", "Application", null_provider,
       "Unable to get handle from EvtOpenPublisherMetadata API", platform::kErrorInvalidParameter, ""},
      {"no message for the id", "Application", no_template, "Unable to get message from EvtFormatMessage API",
       platform::kErrorEvtMessageNotFound, ""},
      {"provider name too long", "Application", long_provider, "Unable to get provider name.",
       platform::kErrorInsufficientBuffer, ""},
      {"rendering fails", "Application", unrenderable, "Unable to get provider name.",
       platform::kErrorInvalidData,
       "evtRenderProviderName: " + platform::WinErrorText(platform::kErrorInvalidData)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing across cases, so each one is measured against its own start: the
    // fourth begins with 3 lines and must end with 4.
    const std::size_t lines_before = log_.Lines().Lines().size();
    auto message = Lookup(c.channel, c.record);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().FindSystemCode(), c.code) << message.error().Text();
    if (!c.error_text.empty()) {
      EXPECT_EQ(message.error().Text(), c.error_text);
    }
    std::vector<std::string> lines = log_.Lines().Lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    const std::string& line = lines.back();
    EXPECT_NE(line.find(" EVENT-API "), std::string::npos) << line;
    // The returned error comes first in the line and the name of the failed step after it, so a
    // log reader sees both.
    EXPECT_NE(line.find("DEBUG  " + message.error().Text() + " " + c.log_message), std::string::npos) << line;
    // Checked within the loop so that a handle left open is blamed on the step that failed,
    // whichever handles had been opened before it.
    EXPECT_EQ(standin_->OpenHandleCount(), 0u);
  }
  // The buffer-size failure is typed so a caller could retry.
  auto too_long = Lookup("Application", long_provider);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is<eventlog::InsufficientBufferError>());
}

// Time moves only through clock.Advance, so expiry is tested without sleeping. All lookups here
// share one UnfoundMessages.
TEST_F(MessageLookupTest, WhatCannotSucceedIsRememberedForAWhileAfterItsLastUseAndWhatMayPassIsNot) {
  FakeClock clock;
  UnfoundMessages unfound(clock);
  auto lookup = [&](std::string_view channel, std::uint64_t record) {
    return getEventMessageUsingAPI(*lookup_api_, channel, record, log_.Log(), &unfound);
  };
  // Each lookup that was asked for logs its failure (at DEBUG); a remembered one says so instead.
  auto errors = [&] { return log_.Lines().Count(" DEBUG ") - log_.Lines().Count("not looked up again"); };
  const std::uint64_t first = Write("Unregistered", 1, {{"", "a"}});
  // Another record and another letter case than the first: a hit proves that the provider is what
  // is remembered, and that its name is compared without regard to case.
  const std::uint64_t second = Write("unregistered", 1, {{"", "b"}});  // the same provider, as Windows names it
  const std::uint64_t unrenderable = Write("Svc", 1, {{"", "y"}});
  standin_->InjectRenderFailure("Application", unrenderable, platform::kErrorInvalidData);
  const std::uint64_t gone = Write("Svc", 1, {{"", "gone"}}, "System");
  ASSERT_TRUE(writer_->ClearChannel("System"));

  // The first failure of each is asked for and logged.
  ASSERT_FALSE(lookup("Application", first));
  ASSERT_FALSE(lookup("System", gone));
  EXPECT_EQ(errors(), 2);
  // Only the unregistered provider gets as far as opening metadata; the cleared record already
  // fails at EvtNext.
  EXPECT_EQ(api_->MetadataOpensTotal(), 1);

  // The provider and the record are not asked for again: the same failure.
  for (auto [channel, record, code] : {std::tuple{"Application", second, platform::kErrorFileNotFound},
                                       std::tuple{"system", gone, platform::kErrorNoMoreItems}}) {
    // A remembered failure must carry the code of the real one, so callers need not know which
    // they got. The lower-case "system" shows that channel names ignore case too.
    auto again = lookup(channel, record);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().WindowsCode(), code) << channel;
  }
  // There are four DEBUG lines by now, two of them for remembered failures, which leaves 4 - 2 = 2
  // real lookups.
  EXPECT_EQ(errors(), 2);
  EXPECT_EQ(api_->MetadataOpensTotal(), 1);
  EXPECT_EQ(log_.Lines().Count("not looked up again"), 2);

  // A failure that may pass is asked for every time.
  ASSERT_FALSE(lookup("Application", unrenderable));
  ASSERT_FALSE(lookup("Application", unrenderable));
  // Both rendering failures were real lookups, taking the count from 2 to 4.
  EXPECT_EQ(errors(), 4);

  // Each use keeps the provider remembered for the time to live from then on.
  clock.Advance(std::chrono::seconds(100));
  ASSERT_FALSE(lookup("Application", second));
  clock.Advance(std::chrono::seconds(100));
  ASSERT_FALSE(lookup("Application", first));
  // The last lookup comes 200 seconds after the loop above but only 100 after the previous use.
  // This tells renewal from a fixed expiry as long as kUnfoundTimeToLive lies between 100 and 200
  // seconds.
  EXPECT_EQ(api_->MetadataOpensTotal(), 1);

  // Once forgotten, the provider is asked again: registered meanwhile, it gives the message, and what
  // expired has been cleared away.
  ASSERT_TRUE(writer_->PutPublisher(Publisher{.name = "Unregistered", .messages = {{1, "Registered: %1."}}}));
  clock.Advance(kUnfoundTimeToLive + std::chrono::seconds(1));
  auto found = lookup("Application", first);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, "Registered: a.");
  EXPECT_EQ(api_->MetadataOpensTotal(), 2);
  // Zero means the cleared record's entry went as well, although nobody asked for that record
  // again.
  EXPECT_EQ(unfound.Size(), 0u);
  EXPECT_EQ(standin_->OpenHandleCount(), 0u);
}

TEST_F(MessageLookupTest, AFaultInsideTheLookupIsCaughtLoggedAndGivesAnEmptyMessageWithoutError) {
  std::uint64_t record = Write("Svc", 1, {{"", "x"}});
  // An API that reports success without handing out an event.
  api_->next_hook = [](platform::EvtHandle,
                       std::span<platform::EvtHandle>) -> std::optional<Result<std::uint32_t>> {
    // An exhausted query normally ends with kErrorNoMoreItems, so success with a count of zero is
    // a state the lookup meets only through this hook.
    return Result<std::uint32_t>(0u);
  };
  auto message = Lookup("Application", record);
  // Unlike the failing steps, a caught fault gives a successful result with an empty string; the
  // log line is what tells it from a message that is really empty.
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "");
  std::vector<std::string> lines = log_.Lines().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" EVENT-API "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Panic while querying event message,Error: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stack trace is "), std::string::npos);
#if !defined(_WIN32)  // Windows names a frame by module and offset only
  EXPECT_NE(lines[0].find("getEventMessageUsingAPI"), std::string::npos) << lines[0];
#endif
  // The query was already open when the fault struck, so its handle has to be closed while the
  // stack unwinds.
  EXPECT_EQ(standin_->OpenHandleCount(), 0u);
}

TEST_F(MessageLookupTest, NextReportsAnInvalidOperationAsNoMoreItemsAndRefusesAnEmptyBatch) {
  Write("Svc", 1, {{"", "x"}});
  auto query = lookup_api_->EvtQuery(0, "Application", "", kEvtQueryChannelPathReverse);
  ASSERT_TRUE(query);
  auto none = lookup_api_->EvtNext(*query, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "maxHandles must be greater than 0");
  // Applies to one call only: the next EvtNext meets it, and the one after that works on the same
  // query and still finds the event.
  standin_->InjectInvalidOperation(1);
  auto invalid = lookup_api_->EvtNext(*query, 5);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().SystemCode(), platform::kErrorNoMoreItems);
  auto events = lookup_api_->EvtNext(*query, 5);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  // Event handles belong to the caller of EvtNext and are closed one by one, apart from the query
  // itself.
  for (platform::EvtHandle handle : *events) EXPECT_TRUE(lookup_api_->EvtClose(handle));
  EXPECT_TRUE(lookup_api_->EvtClose(*query));
  // A values context is built from the paths to render, so an empty list is refused.
  EXPECT_FALSE(lookup_api_->EvtCreateRenderContext({}, kEvtRenderContextValues));
}

// A rendered value record: the 8-byte address of the text, then the text itself.
std::vector<std::byte> ValueRecord(std::size_t size, std::uint64_t address_offset, bool null = false,
                                   std::uint64_t absolute = 0) {
  std::vector<std::byte> buffer(size);
  const char16_t text[] = u"Svc";
  // The copy includes the terminating zero: 4 units of 2 bytes fill bytes 16 to 23, so size must
  // be at least 24.
  std::memcpy(buffer.data() + 16, text, sizeof text);
  // A nonzero absolute address wins over null, and null wins over the offset.
  std::uint64_t address = absolute != 0 ? absolute
                          : null        ? 0
                                        : reinterpret_cast<std::uintptr_t>(buffer.data()) + address_offset;
  // Stores the address low byte first: 0x1234 puts 0x34 in byte 0 and 0x12 in byte 1.
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<std::byte>((address >> (8 * i)) & 0xFF);
  // Returning the local vector keeps its heap block, so the stored address still points into the
  // result. A copy of the vector would point into the block of the original.
  return buffer;
}

TEST(ReadStringTest, ReadsTheTextTheValueRecordPointsAt) {
  auto good = ValueRecord(64, 16);
  EXPECT_EQ(readString(good), "Svc");
  EXPECT_EQ(offset(good), 16u);

  auto null = ValueRecord(64, 0, /*null=*/true);
  // readString turns the null variant into an empty text, while offset reports it as an error that
  // IsNullEvtVariant recognises.
  EXPECT_EQ(readString(null), "");
  ASSERT_FALSE(offset(null));
  EXPECT_TRUE(IsNullEvtVariant(offset(null).error()));
  EXPECT_EQ(offset(null).error().Text(), "null EVT_VARIANT data");

  // Offset 65 lies beyond the end address, start + 64, of the 64-byte buffer.
  auto outside = ValueRecord(64, 65);
  const auto start = reinterpret_cast<std::uintptr_t>(outside.data());
  auto beyond = readString(outside);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(
      beyond.error().Text(),
      fmt::format("invalid pointer {:x}: cannot dereference an address outside of the buffer [{:x}:{:x}]",
                  start + 65, start, start + 64));

  auto below = ValueRecord(64, 0, false, 8);  // an address below the buffer
  ASSERT_FALSE(readString(below));
  EXPECT_NE(readString(below).error().Text().find("invalid pointer 8: "), std::string::npos);

  // Four bytes cannot hold the 8-byte address.
  std::vector<std::byte> short_buffer(4);
  EXPECT_FALSE(readString(short_buffer));
}

TEST(PooledConversionTest, ConvertsThroughPooledBuffersAndRefusesOddLengths) {
  const std::uint8_t text[] = {'h', 0, 'i', 0, 0, 0, 'x', 0};
  auto converted = UTF16BytesToString(text);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, "hi");  // stops at the zero unit
  // Taken as a baseline, because the pool may already hold buffers from other tests in this
  // process.
  const std::size_t idle = PooledByteBuffersIdle();
  EXPECT_GE(idle, 1u);  // the buffer went back to the pool
  auto odd = UTF16BytesToString(std::span<const std::uint8_t>(text, 3));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "input buffer must have an even length (length=3)");
  EXPECT_EQ(PooledByteBuffersIdle(), idle);  // returned on the failing path too

  PooledByteBuffer first = NewPooledByteBuffer();
  first->Write("abc");
  first.Free();
  // If the second call returned the buffer again, two later users could be handed the same one.
  first.Free();  // freeing twice does nothing
  PooledByteBuffer again = NewPooledByteBuffer();
  EXPECT_EQ(again->Len(), 0u);  // handed out reset
  EXPECT_GE(again->Cap(), kPooledBufferSize);
}

}  // namespace
}  // namespace quillon::processor
