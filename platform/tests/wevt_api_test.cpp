// Scenario tests of the event-log stand-in: what the reader and the message lookup rely on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include "platform/standin/event_store.h"
#include "platform/standin/wevt_standin.h"
#include "platform/tests/wevt_test_support.h"
#include "platform/win_errors.h"

namespace quillon::platform::standin {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// Nanoseconds since the start of 1970 in UTC, the same base as time_created_ns, so ages can be
// subtracted directly.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both parts go into the XML unescaped, so a condition with a less-than sign has to be passed in
// its escaped form.
std::string SelectQuery(std::string_view channel, std::string_view conditions) {
  return fmt::format(
      "<QueryList>\n  <Query Id=\"0\">\n    <Select Path=\"{}\">{}</Select>\n  </Query>\n</QueryList>",
      channel, conditions);
}

// Keeps two connections to one store: api_ reads as the plugin would, writer_ adds events as
// another program would. Subscriptions share signal_, so a test with a reader thread waits on that
// one object.
class WevtApiTest : public testing::ScratchStore {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so the tests can use the
  // three members without checking them.
  void SetUp() override {
    ScratchStore::SetUp();
    auto api = StandinWevtApi::Open(db_);
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    auto writer = EventStore::Open(db_);  // a connection of its own, as another program has
    ASSERT_TRUE(writer);
    writer_ = std::move(*writer);
    auto signal = EventObject::Create();
    ASSERT_TRUE(signal);
    signal_ = std::move(*signal);
  }
  // Both connections are let go before the base class finishes with the store.
  void TearDown() override {
    api_.reset();
    writer_.reset();
    ScratchStore::TearDown();
  }

  // Returns the number the store gave the event, or 0 when the write failed; numbering starts at
  // 1, so 0 cannot be mistaken for a record. The age moves only the event's time: an old event
  // still gets the next number.
  std::uint64_t Write(std::string channel, std::string provider, std::uint32_t id, std::uint8_t level = 4,
                      std::int64_t age_seconds = 0,
                      std::vector<std::pair<std::string, std::string>> data = {}) {
    EventFields fields;
    fields.channel = std::move(channel);
    fields.provider = std::move(provider);
    fields.event_id = id;
    fields.level = level;
    // The test of rendering information expects this keyword to be shown as Classic.
    fields.keywords = 0x80000000000000;
    fields.time_created_ns = NowNs() - age_seconds * kSecondNs;
    fields.computer = "host";
    fields.data = std::move(data);
    std::vector<EventDocument> events;
    events.push_back(EventDocument::Build(fields));
    // Append takes a list and answers with the numbers of its events; here there is one of each.
    auto ids = writer_->Append(events, {});
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->front() : 0;
  }

  // A subscription that starts after a bookmark needs a bookmark handle even when there is no
  // position yet, so an empty text makes an empty bookmark, which means the oldest record.
  EvtHandle Subscribe(std::string_view query, std::string_view bookmark_xml = "") {
    auto bookmark = api_->CreateBookmark(bookmark_xml);
    EXPECT_TRUE(bookmark) << bookmark.error().Text();
    // The channel argument stays empty because the query names its own channel.
    auto subscription = api_->Subscribe(signal_, "", query, *bookmark, kEvtSubscribeStartAfterBookmark);
    // Closed right after subscribing: the position has been taken over by then, and the tests that
    // count open handles expect none left from here.
    EXPECT_TRUE(api_->Close(*bookmark));
    EXPECT_TRUE(subscription) << subscription.error().Text();
    return subscription.value_or(kNoEvtHandle);
  }

  // The buffer is in bytes, so 16384 of them hold 8192 UTF-16 units with the terminator. No render
  // context is needed to get a whole event as XML.
  std::string RenderXml(EvtHandle event) {
    std::vector<std::byte> buffer(16384);
    auto used = api_->Render(kNoEvtHandle, event, kEvtRenderEventXml, buffer);
    EXPECT_TRUE(used) << used.error().Text();
    return used ? testing::FromUtf16(buffer.data(), used->buffer_used) : "";
  }

  // A text that does not parse is reported and gives 0, so a list of numbers shows where it stood.
  static std::uint64_t RecordIdOf(const std::string& xml) {
    auto event = EventDocument::Parse(xml);
    EXPECT_TRUE(event) << xml;
    return event ? event->Fields().record_id : 0;
  }

  // Reads until ERROR_NO_MORE_ITEMS; returns the record numbers in the order received.
  std::vector<std::uint64_t> Drain(EvtHandle result_set, std::size_t batch = 3) {
    std::vector<std::uint64_t> records;
    std::vector<EvtHandle> handles(batch);
    while (true) {
      // A timeout of 0 makes the call return at once. It may deliver fewer events than there are
      // handles, so just the first *count entries are valid.
      auto count = api_->Next(result_set, handles, 0, 0);
      if (!count) {
        // Any error ends the loop, but only the one for nothing left is accepted. The subscription
        // stays usable, and a later Drain goes on behind the last event read.
        EXPECT_EQ(count.error().SystemCode(), kErrorNoMoreItems) << count.error().Text();
        return records;
      }
      for (std::uint32_t i = 0; i < *count; ++i) {
        records.push_back(RecordIdOf(RenderXml(handles[i])));
        // The caller owns the handles it receives; without this the tests that end with a count of
        // 0 open handles would fail.
        EXPECT_TRUE(api_->Close(handles[i]));
      }
    }
  }

  std::shared_ptr<StandinWevtApi> api_;
  std::unique_ptr<EventStore> writer_;
  EventObjectPtr signal_;
};

TEST_F(WevtApiTest, SubscriptionReturnsExactlyTheSelectedEventsInRecordOrder) {
  // Seconds in an hour, as Write takes ages in seconds.
  constexpr std::int64_t kHours = 3600;
  std::vector<std::uint64_t> expected;
  expected.push_back(Write("Application", "Application Error", 1, 2));
  Write("Application", "Application Error", 1003, 2);  // suppressed
  expected.push_back(Write("Application", "Application Error", 1000, 3));
  Write("Application", "Application Error", 999, 2);                // outside the range
  Write("Application", "Application Error", 1500, 4);               // information
  Write("Application", "Other", 1500, 2);                           // other provider
  Write("System", "Application Error", 1500, 2);                    // other channel
  Write("Application", "Application Error", 1500, 2, 73 * kHours);  // too old
  // The window is 259,200,000 ms, which is 72 hours. Ages of 73 and 71 hours lie an hour to either
  // side, so the time the test takes cannot tip the result.
  expected.push_back(Write("Application", "Application Error", 2000, 2, 71 * kHours));
  expected.push_back(Write("Application", "Application Error", 1500, 3));

  // Covers both ends of the range with 1000 and 2000, and 999 just outside. Event 1003 passes
  // every condition of the select and is dropped by the suppress part alone.
  EvtHandle subscription = Subscribe(
      "<QueryList>\n  <Query Id=\"0\">\n    <Select "
      "Path=\"Application\">*[System[TimeCreated[timediff(@SystemTime) "
      "&lt;= 259200000] and (EventID=1 or (EventID &gt;= 1000 and EventID &lt;= 2000)) and (Level = 2 or "
      "Level = 3) "
      "and Provider[@Name='Application Error']]]</Select>\n    <Suppress "
      "Path=\"Application\">*[System[(EventID=1003)"
      "]]</Suppress>\n  </Query>\n</QueryList>");
  // The expected order is that of the record numbers, not of time: the event aged 71 hours comes
  // after newer ones because it was written later.
  EXPECT_EQ(Drain(subscription), expected);
  // Events written later are returned after the ones already read, never the old ones again.
  std::uint64_t later = Write("Application", "Application Error", 1, 2);
  EXPECT_EQ(Drain(subscription), std::vector<std::uint64_t>{later});
  EXPECT_TRUE(api_->Close(subscription));
  // The events were closed by Drain, the bookmark by Subscribe and the subscription just now, so
  // nothing may still be open.
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(WevtApiTest, FullBatchesWhileAnotherProgramWritesYieldEverySelectedEventOnceInOrder) {
  // After a full batch the next one is read ahead; the batch sizes vary so that a caller also asks
  // for fewer events than were read ahead, and half the events are not selected.
  constexpr int kEvents = 600;
  EvtHandle subscription = Subscribe(SelectQuery("Application", "*[System[EventID=7]]"));
  std::vector<std::uint64_t> expected;
  // Set once all events are in the store, it tells the reading loop that an empty answer can be
  // the final one.
  std::atomic<bool> written{false};
  // `expected` and writer_ belong to this thread until the join; the main thread touches neither
  // before that.
  std::thread writer([&] {
    for (int i = 0; i < kEvents; ++i) {
      // Even values of i give the selected id 7, odd ones 8: 300 of the 600 events should arrive.
      const std::uint64_t record = Write("Application", "A", i % 2 == 0 ? 7 : 8);
      if (i % 2 == 0) expected.push_back(record);
    }
    written = true;
  });
  std::vector<std::uint64_t> received;
  // Used in turn. After a batch of 8 comes a request for 1, so most of what was read ahead has to
  // be kept for the calls after it.
  const std::size_t sizes[] = {5, 3, 8, 1};
  for (std::size_t call = 0;; ++call) {
    // Read before the call to Next. If it were read after an empty answer, events written between
    // the two could be missed and the loop would end too early.
    const bool last_round = written.load();
    std::vector<EvtHandle> handles(sizes[call % std::size(sizes)]);
    auto count = api_->Next(subscription, handles, 0, 0);
    if (!count) {
      ASSERT_EQ(count.error().SystemCode(), kErrorNoMoreItems) << count.error().Text();
      if (last_round) break;
      // Nothing there yet but the writer is still busy, so it asks again at once, with the next
      // batch size.
      continue;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
      received.push_back(RecordIdOf(RenderXml(handles[i])));
      EXPECT_TRUE(api_->Close(handles[i]));
    }
  }
  writer.join();
  // Comparing the whole lists shows missing, repeated and misplaced events alike.
  EXPECT_EQ(received, expected);

  // A subscription closed while its next batch is being read ahead lets go of everything.
  for (int i = 0; i < 20; ++i) Write("Application", "A", 7);
  // Takes 4 of the 20 events, which leaves 16 to be read ahead while the subscription is closed.
  std::vector<EvtHandle> handles(4);
  auto count = api_->Next(subscription, handles, 0, 0);
  ASSERT_TRUE(count) << count.error().Text();
  ASSERT_EQ(*count, 4u);
  for (EvtHandle handle : handles) EXPECT_TRUE(api_->Close(handle));
  EXPECT_TRUE(api_->Close(subscription));
  // Events read ahead but not handed out must not show up as open handles.
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(WevtApiTest, SignalIsSetWhenAnotherConnectionWritesASelectedEvent) {
  EvtHandle subscription = Subscribe(SelectQuery("Application", "*[System[EventID=77]]"));
  // Starts from a subscription with nothing left to read, so the reader has to be told of the
  // later event by the signal.
  EXPECT_TRUE(Drain(subscription).empty());
  std::vector<std::uint64_t> received;
  // The signal says that reading may be worthwhile, not that an event is there, so the loop goes
  // back to waiting whenever Drain comes back empty.
  std::thread reader([&] {
    while (received.empty()) {
      ASSERT_TRUE(signal_->Wait());
      received = Drain(subscription);
    }
  });
  // Not selected by the query, so it may not appear in the result even if it is what woke the
  // reader.
  Write("Application", "A", 76);
  std::uint64_t wanted = Write("Application", "A", 77);
  // Joined before `received` is compared, as the reader thread fills it.
  reader.join();
  EXPECT_EQ(received, std::vector<std::uint64_t>{wanted});
  EXPECT_TRUE(api_->Close(subscription));
}

#ifdef QUILLON_EVT_TOOL
TEST_F(WevtApiTest, EventsWrittenByTheToolInAnotherProcessReachTheSubscription) {
  EvtHandle subscription =
      Subscribe(SelectQuery("Application", "*[System[Provider[@Name='ToolTest'] and Level=2]]"));
  EXPECT_TRUE(Drain(subscription).empty());
  std::vector<std::uint64_t> received;
  std::thread reader([&] {
    // One signal can stand for several events and one event may arrive alone, so the results are
    // collected until there are three.
    while (received.size() < 3) {
      ASSERT_TRUE(signal_->Wait());
      auto more = Drain(subscription);
      received.insert(received.end(), more.begin(), more.end());
    }
  });
  // The tool's output is thrown away. A return value of 0 from std::system means that the shell
  // ran and the tool ended with exit code 0.
  auto run = [&](const std::string& arguments) {
    std::string command =
        fmt::format("'{}' --db '{}' {} > /dev/null", QUILLON_EVT_TOOL, db_.string(), arguments);
    return std::system(command.c_str());
  };
  // A warning is not level 2, so record 1 stays out of the result; the two errors after it are
  // records 2 and 3.
  EXPECT_EQ(run("write -p ToolTest -i 5 -l warning"), 0);
  EXPECT_EQ(run("write -p ToolTest -i 6 -l error -d user=bob"), 0);
  EXPECT_EQ(run("write -p ToolTest -i 7 -l error --count 1"), 0);
  // Imported events too: an export of one selected event and one that is not.
  std::string exported;
  // The import adds records 4 and 5, of which just the first has the selected level.
  for (std::uint8_t level : {2, 4}) {
    EventFields fields;
    fields.channel = "Application";
    fields.provider = "ToolTest";
    fields.event_id = 8;
    fields.level = level;
    // One document per line; the file holds two of them in a row without a common root element.
    exported += EventDocument::Build(fields).Xml() + "\n";
  }
  const auto export_file = db_.parent_path() / "export.xml";
  std::ofstream(export_file) << exported;
  EXPECT_EQ(run(fmt::format("import '{}'", export_file.string())), 0);
  reader.join();
  // Record 1 is the warning and record 5 the imported event of level 4, so 2, 3 and 4 remain.
  EXPECT_EQ(received, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_TRUE(api_->Close(subscription));
}
#endif

TEST_F(WevtApiTest, RenderWritesNothingIntoATooSmallBufferAndReportsTheSizeNeeded) {
  // The text has two letters outside ASCII, so its length in UTF-8 differs from that in UTF-16: 7
  // bytes against 5 units.
  Write("Application", "Provider", 1, 4, 0, {{"text", "Grüße"}});
  auto query = api_->Query("Application", "*", kEvtQueryChannelPath);
  ASSERT_TRUE(query);
  EvtHandle event;
  ASSERT_EQ(api_->Next(*query, std::span(&event, 1), 0, 0).value_or(0), 1u);

  // Filled with a pattern so that even a partly written buffer would be noticed.
  std::vector<std::byte> small(64, std::byte{0xAB});
  auto refused = api_->Render(kNoEvtHandle, event, kEvtRenderEventXml, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().SystemCode(), kErrorInsufficientBuffer);
  EXPECT_EQ(refused.error().Text(), "The data area passed to a system call is too small.");
  ASSERT_NE(refused.error().Find<BufferTooSmall>(), nullptr);
  // A size in bytes with the terminator included, as the checks further down show.
  std::uint32_t needed = refused.error().Find<BufferTooSmall>()->Needed();
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::byte b) { return b == std::byte{0xAB}; }));

  // Tests the limit from both sides: one byte less is refused, exactly the stated size is enough.
  std::vector<std::byte> one_short(needed - 1);
  EXPECT_FALSE(api_->Render(kNoEvtHandle, event, kEvtRenderEventXml, one_short));
  std::vector<std::byte> exact(needed);
  auto used = api_->Render(kNoEvtHandle, event, kEvtRenderEventXml, exact);
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->buffer_used, needed);
  // The last unit is the terminator, two zero bytes, and it counts towards the size.
  EXPECT_EQ(exact[needed - 1], std::byte{0});
  EXPECT_EQ(exact[needed - 2], std::byte{0});
  std::string xml = testing::FromUtf16(exact.data(), exact.size());
  // The two letters cost one extra UTF-8 byte each, hence minus 2, and the terminator adds one
  // unit. For 100 UTF-8 bytes that would be 2 * 99 = 198 bytes.
  EXPECT_EQ(needed, 2 * (xml.size() - 1 /* ü and ß take two UTF-8 bytes, one unit */ - 1 + 1));
  EXPECT_NE(xml.find("<Data Name='text'>Grüße</Data>"), std::string::npos) << xml;
  EXPECT_TRUE(api_->Close(event));
  EXPECT_TRUE(api_->Close(*query));
}

TEST_F(WevtApiTest, ProviderNameValueRecordPointsIntoTheSameBuffer) {
  // The three events are for a plain name, no name at all and a name with letters outside ASCII.
  Write("Application", "Microsoft-Windows-Kernel-General", 12);
  Write("Application", "", 13);
  Write("Application", "Dienst-Grüße", 14);
  std::string path = "Event/System/Provider/@Name";
  // A context for values fixes which paths are rendered; with one path there is one value record
  // at the start of the buffer.
  auto context = api_->CreateRenderContext(std::span(&path, 1), kEvtRenderContextValues);
  ASSERT_TRUE(context) << context.error().Text();
  auto query = api_->Query("Application", "*", kEvtQueryChannelPath);
  EvtHandle events[3];
  ASSERT_EQ(api_->Next(*query, events, 0, 0).value_or(0), 3u);

  std::vector<std::byte> buffer(1024);
  auto used = api_->Render(*context, events[0], kEvtRenderEventValues, buffer);
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->property_count, 1u);
  std::uint64_t address = 0;
  // Puts the 64-bit address together from bytes 0 to 7, the highest first, as the record is
  // little-endian. Going byte by byte asks nothing of the buffer's alignment.
  for (int i = 7; i >= 0; --i) address = (address << 8) | static_cast<std::uint8_t>(buffer[i]);
  std::uint32_t type = 0;
  // The type is in bytes 12 to 15 of the record, read in the same way.
  for (int i = 15; i >= 12; --i) type = (type << 8) | static_cast<std::uint8_t>(buffer[i]);
  EXPECT_EQ(type, kEvtVarTypeString);
  auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  // The record holds a real address in this process, not an offset. It has to lie behind the
  // record itself and inside the part that was written.
  ASSERT_GE(address, start + kEvtVariantSize);
  ASSERT_LT(address, start + used->buffer_used);
  // Subtracting the start of the buffer turns the address into an offset, so the text is read
  // through the buffer and not through the bare number.
  EXPECT_EQ(testing::FromUtf16(buffer.data() + (address - start), buffer.size() - (address - start)),
            "Microsoft-Windows-Kernel-General");
  // The name has 32 characters; with the terminator that is 33 units of two bytes behind the
  // record.
  EXPECT_EQ(used->buffer_used, kEvtVariantSize + 2 * (32 + 1));

  // Room for the record but not for the text: this must be refused and must ask for the size the
  // full rendering used.
  std::vector<std::byte> tiny(kEvtVariantSize);
  auto refused = api_->Render(*context, events[0], kEvtRenderEventValues, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Find<BufferTooSmall>()->Needed(), used->buffer_used);

  // No provider name: a null value, address 0.
  std::fill(buffer.begin(), buffer.end(), std::byte{0xFF});
  ASSERT_TRUE(api_->Render(*context, events[1], kEvtRenderEventValues, buffer));
  // The buffer was filled with 0xFF before, so zeros here were really written.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], std::byte{0});
  EXPECT_EQ(buffer[12], std::byte{kEvtVarTypeNull});

  // A name whose UTF-8 is longer than its UTF-16: the size asked for is that of its units.
  auto sized = api_->Render(*context, events[2], kEvtRenderEventValues, tiny);
  ASSERT_FALSE(sized);
  const std::size_t needed = sized.error().Find<BufferTooSmall>()->Needed();
  // The name has 12 units but 14 bytes in UTF-8. Sizing by UTF-8 would ask for 2 * 15 bytes of
  // text instead of 2 * 13.
  EXPECT_EQ(needed, kEvtVariantSize + 2 * (12 + 1));
  std::vector<std::byte> exact(needed);
  ASSERT_TRUE(api_->Render(*context, events[2], kEvtRenderEventValues, exact));
  // The text follows directly behind the record, and the buffer of exactly the requested size
  // holds it in full.
  EXPECT_EQ(testing::FromUtf16(exact.data() + kEvtVariantSize, exact.size() - kEvtVariantSize),
            "Dienst-Grüße");

  for (EvtHandle handle : {events[0], events[1], events[2], *query, *context})
    EXPECT_TRUE(api_->Close(handle));
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(WevtApiTest, BookmarksResumeBehindTheirRecord) {
  // Gives records 1 to 5, which the bookmarks below refer to by number.
  for (int i = 0; i < 5; ++i) Write("Application", "A", 100 + i);
  const std::string all = SelectQuery("Application", "*");
  auto bookmark_at = [](std::uint64_t record) {
    return fmt::format(
        "<BookmarkList><Bookmark Channel=\"Application\" RecordId=\"{}\" IsCurrent=\"True\"/>"
        "</BookmarkList>",
        record);
  };
  struct Case {
    std::string name;
    std::string bookmark;
    std::vector<std::uint64_t> expected;
  };
  // A position counts for its own channel only: record 4 of System says nothing about Application,
  // so reading starts at record 1. Behind the newest record there is nothing to read, which is not
  // an error.
  std::vector<Case> cases = {
      {"empty bookmark starts at the oldest record", "", {1, 2, 3, 4, 5}},
      {"behind record 3", bookmark_at(3), {4, 5}},
      {"behind the newest", bookmark_at(5), {}},
      {"bookmark of another channel starts at the oldest",
       "<BookmarkList><Bookmark Channel='System' RecordId='4' IsCurrent='true'/></BookmarkList>",
       {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    EvtHandle subscription = Subscribe(all, c.bookmark);
    EXPECT_EQ(Drain(subscription), c.expected) << c.name;
    EXPECT_TRUE(api_->Close(subscription));
  }

  // A bookmark taken from an event renders as XML that positions a new subscription behind it.
  EvtHandle subscription = Subscribe(all, bookmark_at(1));
  EvtHandle event;
  // Behind record 1 the first event is record 2, and the bookmark is moved onto that one.
  ASSERT_EQ(api_->Next(subscription, std::span(&event, 1), 0, 0).value_or(0), 1u);
  auto bookmark = api_->CreateBookmark("");
  ASSERT_TRUE(api_->UpdateBookmark(*bookmark, event));
  std::vector<std::byte> buffer(1024);
  auto used = api_->Render(kNoEvtHandle, *bookmark, kEvtRenderBookmark, buffer);
  ASSERT_TRUE(used);
  std::string bookmark_xml = testing::FromUtf16(buffer.data(), used->buffer_used);
  // Compared in full because this text is stored and passed back later; the line breaks are CR LF.
  EXPECT_EQ(bookmark_xml,
            "<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='2' "
            "IsCurrent='true'/>\r\n</BookmarkList>");
  for (EvtHandle handle : {event, *bookmark, subscription}) EXPECT_TRUE(api_->Close(handle));
  EvtHandle resumed = Subscribe(all, bookmark_xml);
  // Record 2 itself is not repeated: a bookmark names the last event already dealt with.
  EXPECT_EQ(Drain(resumed), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_TRUE(api_->Close(resumed));

  // Once the bookmarked record is gone, reading starts at the oldest remaining record.
  ASSERT_TRUE(writer_->ClearChannel("Application"));
  Write("Application", "A", 106);
  Write("Application", "A", 107);
  // The events left are 6 and 7. Record 3 was cleared and 100 never existed. The second is the
  // telling case: nothing comes after 100, so starting behind that number would give an empty
  // result.
  for (std::uint64_t gone : {3u, 100u}) {
    EvtHandle after_clear = Subscribe(all, bookmark_at(gone));
    EXPECT_EQ(Drain(after_clear), (std::vector<std::uint64_t>{6, 7})) << "bookmark at " << gone;
    EXPECT_TRUE(api_->Close(after_clear));
  }
  // A record number that is not a number is refused when the bookmark is made, not later when
  // subscribing.
  EXPECT_FALSE(api_->CreateBookmark("<BookmarkList><Bookmark Channel='A' RecordId='x'/></BookmarkList>"));
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(WevtApiTest, InjectedFaultsComeBackWithTheirWindowsCodes) {
  for (int i = 0; i < 4; ++i) Write("Application", "Svc", 1);
  EvtHandle subscription = Subscribe(SelectQuery("Application", "*"));
  std::vector<EvtHandle> handles(100);

  api_->InjectMaxBatch(3);
  // Asks for 100 events with a limit of 3. The limit applies to the number of handles offered, not
  // to the number of events that are there.
  auto too_many = api_->Next(subscription, handles, 0, 0);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().SystemCode(), kRpcInvalidBound);
  EXPECT_EQ(too_many.error().Text(), "The array bounds are invalid.");
  // One handle more than the limit, although there are just four events to return.
  too_many = api_->Next(subscription, std::span(handles).first(4), 0, 0);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().SystemCode(), kRpcInvalidBound);
  // A batch as large as the bound is fine; it takes the first three events, the fourth is left.
  auto at_bound = api_->Next(subscription, std::span(handles).first(3), 0, 0);
  ASSERT_TRUE(at_bound);
  ASSERT_EQ(*at_bound, 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(api_->Close(handles[i]));
  auto rest = api_->Next(subscription, std::span(handles).first(3), 0, 0);
  ASSERT_TRUE(rest);
  ASSERT_EQ(*rest, 1u);
  EXPECT_TRUE(api_->Close(handles[0]));
  // Lifts the limit, so that the calls further down can offer all 100 handles again.
  api_->InjectMaxBatch(std::nullopt);
  // This subscription has read all four events, so the next part starts a new one with an empty
  // bookmark.
  EXPECT_TRUE(api_->Close(subscription));
  subscription = Subscribe(SelectQuery("Application", "*"));  // the four events again

  // Applies to one call: the next Next fails and the one after it works again.
  api_->InjectInvalidOperation(1);
  auto invalid = api_->Next(subscription, handles, 0, 0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().SystemCode(), kErrorInvalidOperation);

  // The faults above consumed nothing: all four events are still there.
  api_->InjectRenderFailure("application", 2, kErrorInvalidData);
  auto count = api_->Next(subscription, handles, 0, 0);
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, 4u);
  std::vector<std::byte> buffer(4096);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto rendered = api_->Render(kNoEvtHandle, handles[i], kEvtRenderEventXml, buffer);
    // The fault was set for record 2, which is index 1 in this batch. The channel was given in
    // small letters, so its name is matched without regard to case.
    EXPECT_EQ(rendered.has_value(), i != 1) << "record " << i + 1;
    if (!rendered) {
      EXPECT_EQ(rendered.error().SystemCode(), kErrorInvalidData);
    }
    // An event that could not be rendered still has an open handle and is closed like the others.
    EXPECT_TRUE(api_->Close(handles[i]));
  }

  ASSERT_TRUE(writer_->PutPublisher(Publisher{.name = "Svc"}));
  // Opened once before the fault is set, which shows that the later failure comes from the fault
  // and not from a missing registration.
  auto metadata = api_->OpenPublisherMetadata("Svc", 0);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(api_->Close(*metadata));
  // Again matched without regard to case: the publisher is registered as Svc.
  api_->InjectMissingMetadata("svc");
  auto missing = api_->OpenPublisherMetadata("Svc", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), kErrorEvtPublisherMetadataNotFound);
  EXPECT_TRUE(api_->Close(subscription));
}

TEST_F(WevtApiTest, PublisherTemplatesRenderMessagesAndRenderingInfo) {
  // Record 1 fits this template, record 2 has an id without one, and record 3 names a publisher
  // that is not registered.
  auto publisher = PublisherFromJson(R"({"name": "Svc", "messages": {"7": "User %1 logged on from %2."},
      "levels": {"4": "Info"}, "tasks": {"12": "Logon"}, "opcodes": {"0": "Info"},
      "keywords": {"0x1": "Custom"}})");
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(writer_->PutPublisher(*publisher));
  Write("Application", "Svc", 7, 4, 0, {{"TargetUserName", "bob"}, {"IpAddress", "10.0.0.1"}});
  Write("Application", "Svc", 8);
  Write("Application", "Unregistered", 7);
  auto query = api_->Query("Application", "*", kEvtQueryChannelPath);
  EvtHandle events[3];
  ASSERT_EQ(api_->Next(*query, events, 0, 0).value_or(0), 3u);
  auto metadata = api_->OpenPublisherMetadata("Svc", 0);
  ASSERT_TRUE(metadata) << metadata.error().Text();

  // Sizing in UTF-16 units: ask with no buffer, then with what was asked for.
  auto sizing = api_->FormatMessage(*metadata, events[0], 0, kEvtFormatMessageEvent, {});
  ASSERT_FALSE(sizing);
  EXPECT_EQ(sizing.error().SystemCode(), kErrorInsufficientBuffer);
  // FormatMessage counts in UTF-16 units, while Render counts in bytes; the buffer below is
  // therefore twice as large as this number.
  std::uint32_t units = sizing.error().Find<BufferTooSmall>()->Needed();
  const std::string message = "User bob logged on from 10.0.0.1.";
  // The message is plain ASCII, so its length in bytes equals its units; one more is for the
  // terminator.
  EXPECT_EQ(units, message.size() + 1);
  // One unit short: the same answer, and nothing written.
  std::vector<std::byte> buffer(units * 2, std::byte{0x5a});
  // The buffer is cut by one whole unit, two bytes, so the text alone would fit but not its
  // terminator.
  auto short_by_one = api_->FormatMessage(*metadata, events[0], 0, kEvtFormatMessageEvent,
                                          std::span(buffer).first((units - 1) * 2));
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().SystemCode(), kErrorInsufficientBuffer);
  EXPECT_EQ(short_by_one.error().Find<BufferTooSmall>()->Needed(), units);
  // Every byte must still hold the pattern, the ones behind the shortened part included.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), std::byte{0x5a}),
            static_cast<std::ptrdiff_t>(buffer.size()));
  auto written = api_->FormatMessage(*metadata, events[0], 0, kEvtFormatMessageEvent, buffer);
  ASSERT_TRUE(written);
  // The number returned on success includes the terminator too, so it equals the number asked for
  // before.
  EXPECT_EQ(*written, units);
  EXPECT_EQ(testing::FromUtf16(buffer.data(), buffer.size()), message);

  std::vector<std::byte> big(16384);
  auto xml_units = api_->FormatMessage(*metadata, events[0], 0, kEvtFormatMessageXml, big);
  ASSERT_TRUE(xml_units);
  std::string xml = testing::FromUtf16(big.data(), *xml_units * 2);
  // Level and opcode texts come from the publisher. It has a text for task 12 alone and the event
  // sets no task, so None is shown; the event's keyword is not the publisher's 0x1, so Custom does
  // not appear.
  EXPECT_NE(
      xml.find(
          "<EventData><Data Name='TargetUserName'>bob</Data><Data Name='IpAddress'>10.0.0.1</Data>"
          "</EventData><RenderingInfo Culture='en-US'><Message>User bob logged on from 10.0.0.1.</Message>"
          "<Level>Info</Level><Task>None</Task><Opcode>Info</Opcode><Channel>Application</Channel>"
          "<Provider>Svc</Provider><Keywords><Keyword>Classic</Keyword></Keywords></RenderingInfo></Event>"),
      std::string::npos)
      << xml;

  // No template for the id: the message fails with the system's code, the XML comes without Message.
  auto no_template = api_->FormatMessage(*metadata, events[1], 0, kEvtFormatMessageEvent, big);
  ASSERT_FALSE(no_template);
  EXPECT_EQ(no_template.error().SystemCode(), kErrorEvtMessageNotFound);
  xml_units = api_->FormatMessage(*metadata, events[1], 0, kEvtFormatMessageXml, big);
  ASSERT_TRUE(xml_units);
  xml = testing::FromUtf16(big.data(), *xml_units * 2);
  // Level follows straight after the opening element, which shows that Message is left out and not
  // written empty.
  EXPECT_NE(xml.find("<RenderingInfo Culture='en-US'><Level>Info</Level>"), std::string::npos) << xml;

  auto unregistered = api_->OpenPublisherMetadata("Unregistered", 0);
  ASSERT_FALSE(unregistered);
  // A publisher that was never registered gives a different code from the injected missing
  // metadata, where the publisher itself is known.
  EXPECT_EQ(unregistered.error().SystemCode(), kErrorFileNotFound);
  for (EvtHandle handle : {events[0], events[1], events[2], *metadata, *query})
    EXPECT_TRUE(api_->Close(handle));
}

TEST_F(WevtApiTest, RenderingPreparedAheadIsTheRenderingOfThePublisherHandleAskedFor) {
  // Events read ahead come with their XML rendered for the publisher handle the caller used last;
  // they must read exactly as when rendered on request, and a new handle (here after the publisher's
  // texts changed) must get its own texts, not the prepared ones.
  auto publisher = PublisherFromJson(R"({"name": "Prep", "messages": {"7": "first %1"}})");
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(writer_->PutPublisher(*publisher));
  // Thirty events are several batches of 4, so most of them can be prepared ahead. The numbered
  // names make every rendering different.
  for (int i = 0; i < 30; ++i) Write("Application", "Prep", 7, 4, 0, {{"Who", "user" + std::to_string(i)}});
  EvtHandle subscription = Subscribe(SelectQuery("Application", "*[System[Provider[@Name='Prep']]]"));

  std::vector<std::byte> buffer(16384);
  auto format_xml = [&](EvtHandle metadata, EvtHandle event) {
    // All calls share one buffer, so the text is copied into a string before the next call
    // overwrites it.
    auto units = api_->FormatMessage(metadata, event, 0, kEvtFormatMessageXml, buffer);
    EXPECT_TRUE(units) << units.error().Text();
    return units ? testing::FromUtf16(buffer.data(), *units * 2) : std::string();
  };
  // Reads the subscription in batches of 4, pausing after each so that the next one is read ahead,
  // and formats each event with `metadata`: as soon as it is read, or once all are read.
  auto read_formatted = [&](EvtHandle metadata, bool format_at_once) {
    std::vector<EvtHandle> read;
    std::vector<std::string> texts;
    std::vector<EvtHandle> handles(4);
    while (true) {
      auto count = api_->Next(subscription, handles, 0, 0);
      // Ends on any error without looking at its code; the counts of 30 further down show whether
      // reading stopped too early.
      if (!count) break;
      for (std::uint32_t i = 0; i < *count; ++i) {
        // Formatting at once makes this publisher handle the one used last, which is what the next
        // batch is prepared for.
        if (format_at_once) texts.push_back(format_xml(metadata, handles[i]));
        read.push_back(handles[i]);
      }
      // Gives the reading ahead time to finish, so that prepared texts are likely to be used. The
      // expected texts are the same without the pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The handles stay open until here, as events formatted at the end still need theirs.
    for (EvtHandle handle : read) {
      if (!format_at_once) texts.push_back(format_xml(metadata, handle));
      EXPECT_TRUE(api_->Close(handle));
    }
    return texts;
  };

  auto first = api_->OpenPublisherMetadata("Prep", 0);
  ASSERT_TRUE(first);
  const std::vector<std::string> read = read_formatted(*first, true);
  // The same events through a query, which renders every one on request.
  auto query = api_->Query("Application", "*", kEvtQueryChannelPath);
  ASSERT_TRUE(query);
  std::vector<std::string> on_request;
  std::vector<EvtHandle> handles(30);
  auto count = api_->Next(*query, handles, 0, 0);
  ASSERT_EQ(count.value_or(0), 30u);
  for (EvtHandle handle : handles) {
    on_request.push_back(format_xml(*first, handle));
    EXPECT_TRUE(api_->Close(handle));
  }
  // The texts have to match in full: whether an event was prepared ahead may not be visible to the
  // caller.
  EXPECT_EQ(read, on_request);
  ASSERT_EQ(read.size(), 30u);
  EXPECT_NE(read[29].find("<Message>first user29</Message>"), std::string::npos) << read[29];

  // Replaces the publisher under the same name. The handle opened earlier stays open, so old and
  // new texts are both in play from here on.
  publisher = PublisherFromJson(R"({"name": "Prep", "messages": {"7": "second %1"}})");
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(writer_->PutPublisher(*publisher));
  for (int i = 0; i < 30; ++i) Write("Application", "Prep", 7, 4, 0, {{"Who", "later" + std::to_string(i)}});
  // Opened after the change, so this handle stands for the new texts.
  auto second = api_->OpenPublisherMetadata("Prep", 0);
  ASSERT_TRUE(second);
  // All are read while the first handle is the one the events were last formatted with.
  const std::vector<std::string> later = read_formatted(*second, false);
  ASSERT_EQ(later.size(), 30u);
  for (std::size_t i = 0; i < later.size(); ++i) {
    // A text prepared for the first handle would say "first" here.
    EXPECT_NE(later[i].find("<Message>second later" + std::to_string(i) + "</Message>"), std::string::npos)
        << later[i];
  }
  for (EvtHandle handle : {*first, *second, *query, subscription}) EXPECT_TRUE(api_->Close(handle));
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

TEST_F(WevtApiTest, ForwardedEventsCarryTheirRenderingInfo) {
  auto publisher = PublisherFromJson(R"({"name": "Remote", "messages": {"9": "Remote said %1"}})");
  ASSERT_TRUE(writer_->PutPublisher(*publisher));
  // The data item has no name; it fills %1 by its position.
  Write("ForwardedEvents", "Remote", 9, 3, 0, {{"", "hello"}});
  EvtHandle subscription = Subscribe(SelectQuery("ForwardedEvents", "*"));
  EvtHandle event;
  ASSERT_EQ(api_->Next(subscription, std::span(&event, 1), 0, 0).value_or(0), 1u);
  // This is plain rendering, with no publisher handle involved, yet the message is already part of
  // the XML for this channel.
  std::string xml = RenderXml(event);
  // The publisher defines no level texts, so Warning for level 3 is the standard name.
  EXPECT_NE(
      xml.find("<RenderingInfo Culture='en-US'><Message>Remote said hello</Message><Level>Warning</Level>"),
      std::string::npos)
      << xml;
  // Without publisher metadata the message comes from the event itself.
  std::vector<std::byte> buffer(1024);
  auto units = api_->FormatMessage(kNoEvtHandle, event, 0, kEvtFormatMessageEvent, buffer);
  ASSERT_TRUE(units) << units.error().Text();
  EXPECT_EQ(testing::FromUtf16(buffer.data(), *units * 2), "Remote said hello");
  EXPECT_TRUE(api_->Close(event));
  EXPECT_TRUE(api_->Close(subscription));
}

TEST_F(WevtApiTest, BadQueriesAndUnknownChannelsGiveWindowsCodes) {
  // One bookmark serves all the cases, as a failed subscription leaves it usable.
  auto bookmark = api_->CreateBookmark("");
  struct Case {
    std::string query;
    std::uint32_t code;
  };
  // An unfinished condition, one on UserData and XML that breaks off all count as an invalid
  // query; a well-formed query for an unknown channel has a code of its own.
  const Case cases[] = {
      {SelectQuery("Application", "*[System[EventID=1"), kErrorEvtInvalidQuery},
      {SelectQuery("Application", "*[UserData[x]]"), kErrorEvtInvalidQuery},
      {"<QueryList><Query", kErrorEvtInvalidQuery},
      {SelectQuery("No-Such-Channel", "*"), kErrorEvtChannelNotFound},
  };
  for (const Case& c : cases) {
    auto subscription = api_->Subscribe(signal_, "", c.query, *bookmark, kEvtSubscribeStartAfterBookmark);
    ASSERT_FALSE(subscription) << c.query;
    EXPECT_EQ(subscription.error().SystemCode(), c.code) << c.query;
    // The text has to be the one that belongs to the code, without additions.
    EXPECT_EQ(subscription.error().Text(), WinErrorText(c.code));
  }
  // The channel is checked when the query is opened, so the caller learns of it before the first
  // read.
  auto query = api_->Query("No-Such-Channel", "*", kEvtQueryChannelPath | kEvtQueryReverseDirection);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().SystemCode(), kErrorEvtChannelNotFound);
  EXPECT_EQ(query.error().Text(), "The specified channel could not be found.");
  // Asking to start after a bookmark without passing one is a wrong argument, not a start at the
  // oldest record.
  auto no_bookmark = api_->Subscribe(signal_, "", SelectQuery("Application", "*"), kNoEvtHandle,
                                     kEvtSubscribeStartAfterBookmark);
  ASSERT_FALSE(no_bookmark);
  EXPECT_EQ(no_bookmark.error().SystemCode(), kErrorInvalidParameter);
  EXPECT_TRUE(api_->Close(*bookmark));
  // A closed handle is invalid from then on, and closing it again is reported as such.
  auto closed_twice = api_->Close(*bookmark);
  ASSERT_FALSE(closed_twice);
  EXPECT_EQ(closed_twice.error().SystemCode(), kErrorInvalidHandle);
}

TEST_F(WevtApiTest, QueryByRecordNumberNewestFirst) {
  for (int i = 0; i < 4; ++i) Write("Application", "A", 10 + i);
  auto by_record = api_->Query("Application", "Event/System[EventRecordID=3]",
                               kEvtQueryChannelPath | kEvtQueryReverseDirection);
  ASSERT_TRUE(by_record) << by_record.error().Text();
  // A batch size of 1 makes Drain ask again after the single hit and shows that the end is
  // reported properly.
  EXPECT_EQ(Drain(*by_record, 1), std::vector<std::uint64_t>{3});
  auto newest_first = api_->Query("Application", "*", kEvtQueryChannelPath | kEvtQueryReverseDirection);
  // Four events in batches of 3 keep the reverse order across the border between two batches.
  EXPECT_EQ(Drain(*newest_first, 3), (std::vector<std::uint64_t>{4, 3, 2, 1}));
  auto gone = api_->Query("Application", "Event/System[EventRecordID=99]", 0x201);
  // A record number that does not exist gives a result set without events, not an error.
  EXPECT_TRUE(Drain(*gone).empty());
  for (EvtHandle handle : {*by_record, *newest_first, *gone}) EXPECT_TRUE(api_->Close(handle));
}

// A query that names record numbers reads only the records in their range, found through their keys;
// what it selects is what testing every event would select.
TEST_F(WevtApiTest, QueriesByRecordNumberReadOnlyTheRecordsTheyCanSelect) {
  std::vector<EventDocument> events;
  // Gives records 1 to 200 of a new store, so the loop variable and the record number agree.
  for (std::uint32_t n = 1; n <= 200; ++n) {
    // Odd records have event id 1, even ones 2.
    events.push_back(EventDocument::Build(EventFields{
        .provider = "A", .event_id = 2 - n % 2, .level = 4, .time_created_ns = NowNs(), .channel = "Application"}));
  }
  ASSERT_TRUE(writer_->Append(events, {}));
  // Two selects and a suppress in one query. The range goes from 20 to 22 and takes in 21, so
  // three records are read and two returned.
  const std::string structured =
      "<QueryList><Query Id='0' Path='Application'><Select>*[System[EventRecordID=20]]</Select>"
      "<Select>*[System[EventRecordID=22]]</Select><Suppress>*[System[EventRecordID=21]]</Suppress>"
      "</Query></QueryList>";
  // `rows_read` is the size of the record range, not of the result. Record 10 or 12 reads 10 to
  // 12, three rows for two hits; up to 7 but not 5 reads seven for six. Record 121 is read and
  // then dropped, as odd records have id 1. Ranges beyond 200 or below 1 read nothing.
  const struct {
    std::string query;
    bool newest_first;
    std::vector<std::uint64_t> selected;
    std::uint64_t rows_read;
  } cases[] = {
      {"Event/System[EventRecordID=120]", true, {120}, 1},
      {"*[System[(EventRecordID=120) and (EventID=2)]]", false, {120}, 1},
      {"*[System[EventRecordID=121 and EventID=2]]", true, {}, 1},
      {"*[System[EventRecordID>=195]]", false, {195, 196, 197, 198, 199, 200}, 6},
      {"*[System[EventRecordID<4]]", true, {3, 2, 1}, 3},
      {"*[System[EventRecordID=10 or EventRecordID=12]]", false, {10, 12}, 3},
      {"*[System[EventRecordID>150 and EventRecordID<=152]]", true, {152, 151}, 2},
      {"*[System[EventRecordID!=5 and EventRecordID<=7]]", false, {1, 2, 3, 4, 6, 7}, 7},
      {"*[System[EventRecordID=500]]", true, {}, 0},
      {"*[System[EventRecordID>200]]", false, {}, 0},
      {"*[System[EventRecordID<1]]", true, {}, 0},
      {structured, false, {20, 22}, 3},
  };
  for (const auto& c : cases) {
    // The counter runs on across the cases, so its value before each query is subtracted.
    const std::uint64_t rows_before = RowsDecoded();
    auto result_set = api_->Query("Application", c.query,
                                  kEvtQueryChannelPath | (c.newest_first ? kEvtQueryReverseDirection : 0));
    ASSERT_TRUE(result_set) << c.query << ": " << result_set.error().Text();
    EXPECT_EQ(Drain(*result_set), c.selected) << c.query;
    // Taken after Drain, so reads made while fetching count as well as those made when opening the
    // query.
    EXPECT_EQ(RowsDecoded() - rows_before, c.rows_read) << c.query;
    EXPECT_TRUE(api_->Close(*result_set));
  }
}

TEST_F(WevtApiTest, CloseFromAnotherThreadWhileTheReaderWaits) {
  // Where the close meets the reader depends on timing, so it is tried repeatedly.
  for (int round = 0; round < 20; ++round) {
    EvtHandle subscription = Subscribe(SelectQuery("Application", "*[System[EventID=5]]"));
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      // The reader's loop: read until nothing is left, then wait for the signal.
      std::vector<EvtHandle> handles(10);
      while (true) {
        auto count = api_->Next(subscription, handles, 0, 0);
        if (count) {
          for (std::uint32_t i = 0; i < *count; ++i) (void)api_->Close(handles[i]);
          continue;
        }
        // Nothing left is the normal reason to wait. Any other error means here that the handle is
        // no longer valid, and that is how the loop ends.
        if (count.error().SystemCode() != kErrorNoMoreItems) break;  // closed under us
        ASSERT_TRUE(signal_->Wait());
      }
      ended = true;
    });
    // In even rounds there is an event to fetch, so the close may come while the reader is busy;
    // in odd rounds there is none and it is more likely to be waiting.
    if (round % 2 == 0) Write("Application", "A", 5);
    ASSERT_TRUE(signal_->Set());
    ASSERT_TRUE(api_->Close(subscription));
    // Needed after the close: the reader may have used up the earlier signal, found nothing and
    // gone back to waiting. Without this one it would not wake to see that the handle is gone, and
    // the join would not return.
    ASSERT_TRUE(signal_->Set());
    reader.join();
    EXPECT_TRUE(ended);
  }
  // Events the reader had fetched when the subscription was closed must be closed too, whichever
  // side came first.
  EXPECT_EQ(api_->OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace quillon::platform::standin
