/*
 * Exercises an event log kept in SQLite: the store, the threaded importer that feeds it, the XML
 * document type both pass around, the splitter that cuts exports into events, and the command line
 * tool on top. Store tests open a database at the fixture's path, append events built by a few
 * helpers, and read them back by channel id and record number. XML tests need no database; they
 * compare different ways of reading the same document, and a random generator sets the parser's
 * text against what pugixml writes. The importer tests depend on an order of calls: Add until it
 * refuses, then Finish, then Failure and Written, and after that the store's contents.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <pugixml.hpp>
#include <random>
#include <span>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/accounts.h"
#include "platform/standin/event_importer.h"
#include "platform/standin/event_store.h"
#include "platform/tests/wevt_test_support.h"
#include "platform/win_errors.h"
#include "support/system.h"

namespace quillon::platform::standin {
namespace {

using EventStoreTest = testing::ScratchStore;

// The smallest event the store tests need. The two data items, one named and one without a name,
// become the insertion strings "bob" and "42", which later tests expect in rendered messages such
// as "seven bob". No record number is set, since the store gives one when the event is appended.
EventDocument Event(std::string channel, std::string provider, std::uint32_t id, std::uint8_t level = 4) {
  EventFields fields;
  fields.channel = std::move(channel);
  fields.provider = std::move(provider);
  fields.event_id = id;
  fields.level = level;
  fields.time_created_ns = 1'700'000'000'123'456'700;
  fields.computer = "host";
  fields.data = {{"user", "bob"}, {"", "42"}};
  return EventDocument::Build(fields);
}

// Appends and returns the record numbers in the order of the events. A failure is reported as a
// non-fatal one and gives an empty list, so the caller's comparison fails as well instead of
// reading a value that is not there. Tests that expect a refusal call the store's own Append,
// because this helper would count the refusal as an error.
std::vector<std::uint64_t> Append(EventStore& store, std::vector<EventDocument> events,
                                  const AppendOptions& options = {}) {
  auto ids = store.Append(events, options);
  EXPECT_TRUE(ids) << ids.error().Text();
  return ids.value_or(std::vector<std::uint64_t>{});
}

// Numbers are counted per channel, so the batch gets 1 in Application, 1 in System and 2 for the
// lower-case "application". Clearing removes two events but leaves the counter alone: the next
// event gets 3, not 1, and the channel then reports 3 as its oldest record and 4 as its next.
TEST_F(EventStoreTest, RecordNumbersStartAtOnePerChannelAndKeepGrowingAfterClear) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store) << store.error().Text();
  std::vector<EventDocument> batch;
  batch.push_back(Event("Application", "A", 1));
  batch.push_back(Event("System", "A", 2));
  batch.push_back(Event("application", "A", 3));  // channel names ignore case
  EXPECT_EQ(Append(**store, std::move(batch)), (std::vector<std::uint64_t>{1, 1, 2}));

  auto cleared = (*store)->ClearChannel("Application");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2u);
  std::vector<EventDocument> more;
  more.push_back(Event("Application", "A", 4));
  EXPECT_EQ(Append(**store, std::move(more)), (std::vector<std::uint64_t>{3}));

  auto channel = (*store)->FindChannel("APPLICATION");
  // A lookup can fail, or it can succeed and find nothing. Both layers have to be tested before
  // the channel is read through the double dereference.
  ASSERT_TRUE(channel && *channel);
  // The name comes back in the store's own spelling, neither in the capitals of this lookup nor in
  // the lower case of the third event.
  EXPECT_EQ((*channel)->name, "Application");
  EXPECT_EQ((*channel)->event_count, 1u);
  EXPECT_EQ((*channel)->oldest_record, 3u);
  EXPECT_EQ((*channel)->next_record, 4u);

  // The stored XML carries the number and the channel the log gave the event.
  auto events = (*store)->ReadForward((*channel)->id, 0, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_NE(events->front().xml.find("<EventRecordID>3</EventRecordID>"), std::string::npos);
  EXPECT_NE(events->front().xml.find("<Channel>Application</Channel>"), std::string::npos);
}

TEST_F(EventStoreTest, LargeBatchesKeepEveryEventWithItsOwnFieldsAndNumber) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // Batches of sizes around the number of rows written at once, events alternating between two
  // channels (one named in other cases), some of them forwarded and rendered on the way in.
  auto publisher = PublisherFromJson(R"({"name": "P7", "messages": {"7": "seven %1"}})");
  // The publisher has to be in the store before the first batch: forwarded events are rendered as
  // they are appended, so one stored afterwards would leave event 7 without its message.
  ASSERT_TRUE(publisher && (*store)->PutPublisher(*publisher));
  std::map<std::string, std::vector<std::uint32_t>> written;  // event ids per channel, in order
  std::uint32_t next_id = 1;
  // The sizes add up to 262 events, and next_id runs on from batch to batch. An event's id
  // therefore identifies it in the whole test, and its channel, provider and level can be worked
  // out again from the id when it is read back.
  for (std::size_t size : {1u, 31u, 32u, 33u, 65u, 100u}) {
    std::vector<EventDocument> batch;
    std::vector<std::uint64_t> expected_numbers;
    for (std::size_t i = 0; i < size; ++i, ++next_id) {
      // Multiples of 3 go to System, the remaining multiples of 7 to ForwardedEvents and the rest
      // to Application. The order of the tests matters: 21 is a multiple of both and lands in
      // System, though it still gets provider P7 below.
      const char* channel = next_id % 3 == 0   ? "SYSTEM"
                            : next_id % 7 == 0 ? "ForwardedEvents"
                                               : "Application";
      // The map tells upper from lower case while the store does not, so the key must be the
      // store's spelling. With "SYSTEM" as the key, the later comparison of stored.channel with
      // the key would fail.
      const char* stored_as = next_id % 3 == 0 ? "System" : channel;
      EventDocument event = Event(channel, next_id % 7 == 0 ? "P7" : fmt::format("P{}", next_id), next_id,
                                  static_cast<std::uint8_t>(next_id % 5));
      batch.push_back(std::move(event));
      written[stored_as].push_back(next_id);
      // Nothing is cleared here, so the nth event of a channel has number n, and the length of the
      // list after the push is the number to expect. With ids 1 to 4, event 4 is the third for
      // Application (after 1 and 2) and gets 3.
      expected_numbers.push_back(written[stored_as].size());
    }
    EXPECT_EQ(Append(**store, std::move(batch)), expected_numbers) << size;
  }
  for (const auto& [channel, ids] : written) {
    SCOPED_TRACE(channel);
    auto info = (*store)->FindChannel(channel);
    ASSERT_TRUE(info && *info);
    // The limit of 1000 is above the 262 events written in all, so no channel's list is cut short
    // and the size check below is exact.
    auto events = (*store)->ReadForward((*info)->id, 0, 1000);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const StoredEvent& stored = (*events)[i];
      EXPECT_EQ(stored.channel, channel);
      EXPECT_EQ(stored.record_id, i + 1);
      EXPECT_EQ(stored.event_id, ids[i]);
      EXPECT_EQ(stored.level, ids[i] % 5);
      EXPECT_EQ(stored.provider, ids[i] % 7 == 0 ? "P7" : fmt::format("P{}", ids[i]));
      EXPECT_EQ(stored.computer, "host");
      auto reread = EventDocument::Parse(stored.xml);
      ASSERT_TRUE(reread) << reread.error().Text();
      EXPECT_EQ(reread->Fields().event_id, ids[i]);
      EXPECT_EQ(reread->Fields().record_id, i + 1);
      EXPECT_EQ(reread->Fields().channel, channel);
      // Rendering information is added for the ForwardedEvents channel alone. Events of provider
      // P7 in System, such as 21, must come back without it.
      EXPECT_EQ(reread->HasRenderingInfo(), channel == "ForwardedEvents");
      // P7 defines a message for id 7 and no other, so 14 is forwarded and rendered without this
      // text. The %1 in "seven %1" takes the first insertion string, "bob".
      if (ids[i] == 7) {
        EXPECT_NE(stored.xml.find("<Message>seven bob</Message>"), std::string::npos);
      }
    }
  }
}

// The event ids of a channel's events, oldest first.
std::vector<std::uint32_t> EventIdsIn(EventStore& store, std::string_view channel) {
  std::vector<std::uint32_t> ids;
  auto info = store.FindChannel(channel);
  EXPECT_TRUE(info && *info);
  // The EXPECT above records a failure but does not leave the function, and the ASSERT macros
  // cannot be used where a value is returned. This return keeps the next line from reading a
  // channel that was not found.
  if (!info || !*info) return ids;
  auto events = store.ReadForward((*info)->id, 0, 10'000);
  EXPECT_TRUE(events);
  // A failed read has been reported by the EXPECT already; the empty vector lets the loop run over
  // nothing.
  for (const StoredEvent& event : events.value_or(std::vector<StoredEvent>{})) ids.push_back(event.event_id);
  return ids;
}

// Many small batches in flight at once, parsed on several threads: every event is written once, in
// the order it was added.
TEST_F(EventStoreTest, ImporterWritesEveryEventInTheOrderAdded) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // The two settings that decide how the work is cut up: how many events make a batch, and how
  // many threads parse.
  struct Case {
    std::size_t batch_size;
    std::size_t parsers;
  };
  std::uint32_t next_id = 1;
  std::vector<std::uint32_t> expected;
  // The sizes leave different remainders of 200 events for Finish: batches of 3 leave two events
  // over, batches of 7 leave four, and a batch of 1000 never fills, so Finish has to write all of
  // them. Single events on four parsers give the order the most chances to go wrong.
  for (const Case& c : {Case{3, 1}, Case{1, 4}, Case{7, 3}, Case{1000, 2}}) {
    EventImporter importer(**store, {}, c.batch_size, c.parsers);
    for (int i = 0; i < 200; ++i, ++next_id) {
      // The second argument is the event's place, made up of the number of the input and the
      // position in it. The importer hands it back in Failure to say which event was refused; it
      // has no influence on the record number.
      ASSERT_TRUE(importer.Add(Event("Application", "P", next_id).Xml(), {0, next_id}));
      expected.push_back(next_id);
    }
    auto written = importer.Finish();
    ASSERT_TRUE(written) << written.error().Text();
    // The count belongs to one importer, so it is 200 in each case although the store goes on
    // growing to 800 events.
    EXPECT_EQ(*written, 200u) << c.batch_size << " " << c.parsers;
  }
  EXPECT_EQ(EventIdsIn(**store, "Application"), expected);
}

// An event that cannot be parsed ends the import: every event before it is written, those of its own
// batch included, and the first bad event in input order is told, however the parsing threads ran.
TEST_F(EventStoreTest, ImporterStopsAtTheFirstBadEventAndKeepsEveryEventBeforeIt) {
  // How far the parsers are ahead when the bad event is met differs from run to run, so the
  // scenario is repeated to give different thread timings a chance to show.
  for (int run = 0; run < 20; ++run) {
    // Each run needs an empty channel, as the ids are compared with the whole of its contents. The
    // store and the importer of the run before are locals of the loop body, so they are gone
    // before the file is removed.
    std::filesystem::remove(db_);
    auto store = EventStore::Open(db_);
    ASSERT_TRUE(store);
    // With batches of four, event 11 is the third of the batch 9 to 12. Events 9 and 10 must be
    // written although their batch could not be completed, which gives the 10 expected below.
    EventImporter importer(**store, {}, 4, 3);
    for (std::uint32_t id = 1; id <= 40; ++id) {
      // Events 25 and 30 are bad too, so another parser may meet one of them first. Event 25 fails
      // with the same text as 11, which is why the position has to be checked and not just the
      // message.
      std::string xml = id == 11 || id == 25 ? "<Event><System><Level>300</Level></System></Event>"
                        : id == 30           ? "<Event><System>"
                                             : Event("System", "P", id).Xml();
      // Add answers false when the import takes no more events. Parsing runs behind the caller, so
      // the id at which this happens is not fixed and the loop makes no claim about it.
      if (!importer.Add(xml, {1, id})) break;
    }
    auto finished = importer.Finish();
    // Finish returns the bare error and Failure the same error together with its kind and place.
    // Failure is read after Finish, when the outcome is settled.
    ASSERT_FALSE(finished);
    auto failure = importer.Failure();
    ASSERT_TRUE(failure && failure->event);
    EXPECT_EQ(failure->kind, ImportFailure::Kind::kBadEvent);
    EXPECT_EQ(failure->event->input, 1u);
    EXPECT_EQ(failure->event->position, 11u);
    EXPECT_EQ(failure->error.Text(), "Level '300' is not a number that fits the field");
    EXPECT_EQ(finished.error().Text(), failure->error.Text());
    EXPECT_EQ(importer.Written(), 10u);
    EXPECT_EQ(EventIdsIn(**store, "System"), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

// A batch that cannot be written ends the import: the failure names the event it is about, the
// events before it in its batch are written, and a bad event after it is not what is told, however
// far parsing got.
TEST_F(EventStoreTest, ImporterStopsAtABatchThatCannotBeWritten) {
  for (int run = 0; run < 10; ++run) {
    std::filesystem::remove(db_);
    auto store = EventStore::Open(db_);
    ASSERT_TRUE(store);
    // Batches of two put the event for the missing channel at position 4, second in its batch
    // behind id 23. The parts before it are the batch 21 and 22 and the single event 23, hence the
    // three written events.
    EventImporter importer(**store, {}, 2, 2);
    std::vector<std::string> texts;
    for (std::uint32_t id : {21u, 22u, 23u}) texts.push_back(Event("System", "P", id).Xml());
    texts.push_back(Event("Nowhere", "P", 24).Xml());
    // The malformed event has id 30, which is position 10. A parser can reach it before the writer
    // has refused position 4, and the answer must be position 4 all the same.
    for (std::uint32_t id = 25; id < 60; ++id) {
      texts.push_back(id == 30 ? "<Event/>" : Event("System", "P", id).Xml());
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!importer.Add(texts[i], {0, i + 1})) break;
    }
    auto finished = importer.Finish();
    ASSERT_FALSE(finished);
    auto failure = importer.Failure();
    ASSERT_TRUE(failure);
    // The kind tells a refusal by the store from an event that did not parse. The event at
    // position 4 is sound XML; it is the missing channel that stops it.
    EXPECT_EQ(failure->kind, ImportFailure::Kind::kNotWritten);
    ASSERT_TRUE(failure->event);
    EXPECT_EQ(failure->event->position, 4u);
    EXPECT_EQ(failure->error.Text(), "channel 'Nowhere' does not exist");
    EXPECT_EQ(importer.Written(), 3u);
    EXPECT_EQ(EventIdsIn(**store, "System"), (std::vector<std::uint32_t>{21, 22, 23}));
  }
}

// Several batches fail at once, each at its own event (parsing and writing both): the first in input
// order is told and exactly the events before it are written, whatever the batch sizes and threads.
TEST_F(EventStoreTest, ImporterWritesExactlyTheEventsBeforeTheFirstRefusedOne) {
  // One scenario: where the refused event stands and the error text it must give. The text also
  // decides which faulty event the loop below puts at that position, so a text that matches none
  // of its conditions would leave the event valid.
  struct Case {
    std::string name;
    std::size_t refused;  // the position of the first refused event, from 1
    std::string error;
  };
  // The positions are chosen against the batch sizes below. With batches of four, position 6 is
  // the second event of the batch 5 to 8 and 13 is the first after three full batches; with
  // batches of five, 6 is the first of its batch.
  const Case cases[] = {
      {"a bad event first", 1, "event XML has no System element"},
      {"a bad event mid-batch", 6, "event XML has no System element"},
      {"a channel that does not exist mid-batch", 7, "channel 'Nowhere' does not exist"},
      {"an event without a channel", 9, std::string(kEventWithoutChannel)},
      {"a bad event right after a batch", 13, "event XML has no System element"},
  };
  for (const Case& c : cases) {
    // A size of 1 makes each event its own batch, 4 and 5 move the batch borders around the
    // refused event, and 250 is more than the 20 events, so everything ends up in one batch that
    // Finish has to hand over.
    for (std::size_t batch : {1u, 4u, 5u, 250u}) {
      std::filesystem::remove(db_);
      auto store = EventStore::Open(db_);
      ASSERT_TRUE(store);
      EventImporter importer(**store, {}, batch, 3);
      for (std::uint32_t id = 1; id <= 20; ++id) {
        std::string xml = Event("Application", "P", id).Xml();
        if (id == c.refused && c.error.starts_with("event XML")) xml = "<Event/>";
        if (id == c.refused && c.error.starts_with("channel")) xml = Event("Nowhere", "P", id).Xml();
        if (id == c.refused && c.error == kEventWithoutChannel) xml = Event("", "P", id).Xml();
        // A later bad event is never the one told.
        if (id == 17) xml = "<Event><System>";
        if (!importer.Add(xml, {0, id})) break;
      }
      SCOPED_TRACE(c.name + ", batches of " + std::to_string(batch));
      EXPECT_FALSE(importer.Finish());
      auto failure = importer.Failure();
      ASSERT_TRUE(failure && failure->event);
      EXPECT_EQ(failure->event->position, c.refused);
      EXPECT_EQ(failure->error.Text(), c.error);
      EXPECT_EQ(importer.Written(), c.refused - 1);
      // For a refusal at position 1 the vector is empty and iota does nothing, which matches a
      // channel without events. For position 6 it holds 1 to 5.
      std::vector<std::uint32_t> before(c.refused - 1);
      std::iota(before.begin(), before.end(), 1u);
      EXPECT_EQ(EventIdsIn(**store, "Application"), before);
    }
  }
}

TEST_F(EventStoreTest, ImporterFinishedAfterTheInputFailedKeepsEveryEventAdded) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // Ten events in batches of four leave two that do not fill a batch. They are written because
  // Finish hands over the partial batch.
  EventImporter importer(**store, {}, 4, 2);
  for (std::uint32_t id = 1; id <= 10; ++id) {
    ASSERT_TRUE(importer.Add(Event("Application", "P", id).Xml(), {0, id}));
  }
  // The caller's input went bad here: what was added is imported all the same.
  EXPECT_EQ(importer.Finish(), 10u);
  EXPECT_EQ(importer.Written(), 10u);
  EXPECT_FALSE(importer.Failure());
  // Finish closes the importer for good: a later Add is refused, and the final check shows that
  // event 11 did not reach the store.
  EXPECT_FALSE(importer.Add(Event("Application", "P", 11).Xml(), {0, 11}));
  EXPECT_EQ(EventIdsIn(**store, "Application"), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The log is copied into the database while the store stays open, not only when it is closed:
// the database file grows as events are written.
TEST_F(EventStoreTest, WrittenEventsReachTheDatabaseFileWhileTheStoreIsOpen) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // Some 24 KB per event (the text and its insertion string), 24 MB in all: past the size at which
  // the log is copied.
  EventFields fields;
  fields.channel = "Application";
  fields.provider = "Bulky";
  fields.data = {{"payload", std::string(12'000, 'x')}};
  for (int batch = 0; batch < 20; ++batch) {
    // One document is copied fifty times. That is enough here, since the store gives each copy its
    // own record number and the test looks at volume, not at content.
    std::vector<EventDocument> events(50, EventDocument::Build(fields));
    Append(**store, std::move(events));
  }
  // The wait has an end, so a store that does not copy its log fails the check after 30 seconds
  // instead of hanging. The steady clock keeps the limit right when the system time is changed
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::uintmax_t size = 0;
  // The file is measured again on each round because copying may still be going on after the last
  // Append returned. 8 MB is well below the 24 MB written, so the whole log need not have been
  // copied. The variable keeps the last measurement for the check after the loop.
  while ((size = std::filesystem::file_size(db_)) < 8'000'000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(size, 8'000'000u);
  EXPECT_EQ(EventIdsIn(**store, "Application").size(), 1000u);
}

// Whatever bound a reader passes, reading a channel yields its own events only, also beside
// channels numbered before and after it.
TEST_F(EventStoreTest, ReadingAChannelNeverReachesIntoAnother) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // Each of the three channels gets records 1, 2 and 3. With equal numbers on both sides, a read
  // that runs past its channel shows up as an extra entry such as System 1 after Application 3.
  std::vector<EventDocument> batch;
  for (const char* channel : {"Application", "System", "Setup"}) {
    for (std::uint32_t i = 1; i <= 3; ++i) batch.push_back(Event(channel, "P", i));
  }
  Append(**store, std::move(batch));
  for (const char* channel : {"Application", "System", "Setup"}) {
    SCOPED_TRACE(channel);
    auto info = (*store)->FindChannel(channel);
    ASSERT_TRUE(info && *info);
    const std::int64_t id = (*info)->id;
    // Reduces a read to pairs of channel name and record number. The numbers alone would not do,
    // as they are the same in the three channels.
    auto channels_of = [](const Result<std::vector<StoredEvent>>& events) {
      std::vector<std::pair<std::string, std::uint64_t>> read;
      for (const StoredEvent& event : events.value_or(std::vector<StoredEvent>{})) {
        read.emplace_back(event.channel, event.record_id);
      }
      return read;
    };
    using Read = std::vector<std::pair<std::string, std::uint64_t>>;
    const Read all{{channel, 1}, {channel, 2}, {channel, 3}};
    const Read newest_first{{channel, 3}, {channel, 2}, {channel, 1}};
    // The bounds run from just past the last record to values at the edge of the integer types.
    // SQLite integers are signed with 64 bits, so INT64_MAX is the largest it can hold, and
    // UINT64_MAX would become -1 if it were simply cast; it must still mean a bound above every
    // record.
    for (std::uint64_t bound :
         {std::uint64_t{4}, std::uint64_t{1} << 40, std::uint64_t{INT64_MAX}, UINT64_MAX}) {
      SCOPED_TRACE(bound);
      EXPECT_EQ(channels_of((*store)->ReadBackward(id, bound, 100)), newest_first);
      EXPECT_EQ(channels_of((*store)->ReadForward(id, bound, 100)), Read{});
    }
    EXPECT_EQ(channels_of((*store)->ReadForward(id, 0, 100)), all);
    // Reading backward leaves out the bound itself: from 1 it finds nothing although record 1
    // exists, and from 4 it starts with 3.
    EXPECT_EQ(channels_of((*store)->ReadBackward(id, 1, 100)), Read{});
    EXPECT_EQ((*info)->event_count, 3u);
  }
}

TEST_F(EventStoreTest, UnknownChannelFailsTheWholeBatchUnlessCreationIsAsked) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  std::vector<EventDocument> batch;
  batch.push_back(Event("Application", "A", 1));
  batch.push_back(Event("Custom/Operational", "A", 2));
  // The batch is passed without a move because the same events are appended again below with
  // different options.
  auto refused = (*store)->Append(batch, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("channel 'Custom/Operational' does not exist"), std::string::npos);
  auto application = (*store)->FindChannel("Application");
  EXPECT_EQ((*application)->event_count, 0u) << "nothing of a failed batch is kept";

  // The second option allows missing channels to be created, and the empty first one leaves each
  // event in the channel it names. Application starts at 1 here, which shows that the refused
  // batch did not use up a number either.
  EXPECT_EQ(Append(**store, std::move(batch), AppendOptions{"", true}), (std::vector<std::uint64_t>{1, 1}));
  auto custom = (*store)->FindChannel("Custom/Operational");
  ASSERT_TRUE(custom && *custom);
}

TEST_F(EventStoreTest, ValuesAreStoredVerbatimNeverAsSql) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // The text would close a string literal and drop the events table if it were pasted into a
  // statement. It is sent through an event's provider, a publisher's name and a channel lookup,
  // and reading the events back afterwards shows that the table is still there.
  const std::string hostile = "x'); DROP TABLE events; --";
  std::vector<EventDocument> batch;
  batch.push_back(Event("Application", hostile, 1));
  Append(**store, std::move(batch));
  Publisher publisher;
  publisher.name = hostile;
  ASSERT_TRUE((*store)->PutPublisher(publisher));
  auto found = (*store)->FindPublisher(hostile);
  ASSERT_TRUE(found && *found);
  auto channel = (*store)->FindChannel("Application");
  auto events = (*store)->ReadForward((*channel)->id, 0, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().provider, hostile);
  // Calling value() insists that the lookup itself worked, so the check is about the empty result
  // inside it: no such channel, rather than an error.
  EXPECT_FALSE((*store)->FindChannel(hostile).value());
}

TEST_F(EventStoreTest, ForwardedEventsGetRenderingInfoFromThePublisher) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // The publisher names one message and one task and nothing else. "Logon" therefore comes from
  // its definition, while "Error", "Info" and "Classic" in the expected text are standard names
  // used where a publisher gives none.
  auto publisher = PublisherFromJson(R"({"name": "Svc", "messages": {"7": "User %1 did %2"},
                                         "tasks": {"3": "Logon"}})");
  ASSERT_TRUE(publisher) << publisher.error().Text();
  ASSERT_TRUE((*store)->PutPublisher(*publisher));
  EventFields fields;
  fields.channel = "ForwardedEvents";
  fields.provider = "Svc";
  fields.event_id = 7;
  fields.level = 2;
  fields.task = 3;
  fields.keywords = 0x80000000000000;
  fields.data = {{"user", "bob <b>"}, {"what", "login"}};
  std::vector<EventDocument> batch;
  batch.push_back(EventDocument::Build(fields));
  Append(**store, std::move(batch));
  auto channel = (*store)->FindChannel("ForwardedEvents");
  auto events = (*store)->ReadForward((*channel)->id, 0, 1);
  ASSERT_TRUE(events && events->size() == 1);
  const std::string& xml = events->front().xml;
  // The block is compared as one string, so the order of its elements and its place as the last
  // child of Event are part of what is checked. The insertion string "bob <b>" has to be escaped
  // in the message, or its markup would become an element of the document.
  EXPECT_NE(
      xml.find(
          "<RenderingInfo Culture='en-US'><Message>User bob &lt;b&gt; did login</Message>"
          "<Level>Error</Level><Task>Logon</Task><Opcode>Info</Opcode><Channel>ForwardedEvents</Channel>"
          "<Provider>Svc</Provider><Keywords><Keyword>Classic</Keyword></Keywords></RenderingInfo></Event>"),
      std::string::npos)
      << xml;
}

TEST_F(EventStoreTest, EventsKeepTheMessageInputsTheirXmlHolds) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  auto publisher = PublisherFromJson(R"({"name": "Svc", "messages": {"7": "User %1 did %2"}})");
  ASSERT_TRUE(publisher && (*store)->PutPublisher(*publisher));
  std::vector<EventDocument> batch;
  batch.push_back(Event("Application", "Svc", 7));
  // Each text is parsed both ways, once as an ordinary document and once for the store, since the
  // store takes its message inputs from either kind. The three texts cover UserData, an event that
  // already carries rendering information, and one without any data.
  for (const char* xml :
       {"<Event><System><Provider Name='Svc'/><EventID>8</EventID><Channel>Application</Channel></System>"
        "<UserData><Log xmlns='urn:x'><A>x &amp; y</A><B></B></Log></UserData></Event>",
        "<Event><System><Provider Name='Svc'/><EventID>9</EventID><Channel>Application</Channel></System>"
        "<EventData><Data>one</Data></EventData><RenderingInfo Culture='en-US'><Message>m</Message>"
        "</RenderingInfo></Event>",
        "<Event><System><Provider Name='Svc'/><EventID>10</EventID><Channel>Application</Channel></System>"
        "</Event>"}) {
    auto parsed = EventDocument::Parse(xml);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    batch.push_back(*std::move(parsed));
    std::string text = xml;
    auto for_store = EventDocument::ParseForStore(text);
    ASSERT_TRUE(for_store) << for_store.error().Text();
    batch.push_back(*std::move(for_store));
  }
  Append(**store, std::move(batch));
  std::vector<EventDocument> forwarded;
  forwarded.push_back(Event("ForwardedEvents", "Svc", 7));  // rendered on the way in
  Append(**store, std::move(forwarded));

  std::size_t read = 0;
  for (const char* name : {"Application", "ForwardedEvents"}) {
    auto channel = (*store)->FindChannel(name);
    ASSERT_TRUE(channel && *channel);
    auto events = (*store)->ReadForward((*channel)->id, 0, 10);
    ASSERT_TRUE(events);
    for (const StoredEvent& event : *events) {
      ++read;
      auto from_xml = MessageInputsOf(event.xml);
      ASSERT_TRUE(from_xml) << event.xml;
      // The inputs are kept beside the XML so that a message can be formatted without parsing it.
      // They have to agree with what the XML gives, both in the strings and in whether rendering
      // information is present.
      ASSERT_TRUE(event.message_inputs) << event.xml;
      EXPECT_EQ(event.message_inputs->has_rendering_info, from_xml->has_rendering_info) << event.xml;
      EXPECT_EQ(event.message_inputs->Decode().insertion_strings, from_xml->insertion_strings) << event.xml;
    }
  }
  // One built event, three texts parsed two ways and one forwarded event make eight. Without the
  // count, a channel that came back empty would pass the loop unnoticed.
  EXPECT_EQ(read, 8u);
}

// A store from before events kept their message inputs, and before they were keyed by channel and
// record number: it is brought up to date when opened, keeping every event and its number.
TEST_F(EventStoreTest, AStoreOfAnEarlierLayoutKeepsItsEventsAndTakesNewOnes) {
  {
    // The old layout is written through SQLite directly, because EventStore would create tables of
    // the present one. The connection is closed before the store opens the same file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // Setup holds records 4 and 5 with 6 as its next number, as if the first three had been
    // cleared. A conversion that counted the rows or numbered them anew would give different
    // bounds, which the checks on Setup below would show.
    const char* old_schema = R"sql(
      CREATE TABLE channels (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
                             next_record_id INTEGER NOT NULL DEFAULT 1);
      CREATE TABLE events (channel_id INTEGER NOT NULL REFERENCES channels(id), record_id INTEGER NOT NULL,
        provider TEXT NOT NULL, provider_guid TEXT NOT NULL, qualifiers INTEGER, event_id INTEGER NOT NULL,
        version INTEGER NOT NULL, level INTEGER NOT NULL, task INTEGER NOT NULL, opcode INTEGER NOT NULL,
        keywords INTEGER NOT NULL, time_created INTEGER NOT NULL, process_id INTEGER NOT NULL,
        thread_id INTEGER NOT NULL, computer TEXT NOT NULL, user_sid TEXT NOT NULL, xml TEXT NOT NULL,
        UNIQUE (channel_id, record_id));
      INSERT INTO channels(id, name, next_record_id) VALUES (1, 'Application', 2), (2, 'Setup', 6);
      INSERT INTO events VALUES (1, 1, 'Svc', '', NULL, 7, 0, 4, 0, 0, 0, 0, 0, 0, 'host', '',
        '<Event><System><Provider Name=''Svc''/><EventID>7</EventID></System><EventData><Data>old</Data></EventData></Event>');
      INSERT INTO events VALUES (2, 4, 'Svc', '', NULL, 8, 0, 4, 0, 0, 0, 0, 0, 0, 'host', '', '<Event/>');
      INSERT INTO events VALUES (2, 5, 'Svc', '', NULL, 9, 0, 4, 0, 0, 0, 0, 0, 0, 'host', '', '<Event/>');
    )sql";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store) << store.error().Text();
  std::vector<EventDocument> batch;
  batch.push_back(Event("Application", "Svc", 7));
  // The next number was 2 in the old table, so the new event continues from it rather than
  // starting again at 1.
  EXPECT_EQ(Append(**store, std::move(batch)), (std::vector<std::uint64_t>{2}));
  auto events = (*store)->ReadForward(1, 0, 10);
  ASSERT_TRUE(events && events->size() == 2);
  EXPECT_FALSE(events->at(0).message_inputs);  // read from its XML when a message is formatted
  EXPECT_EQ(MessageInputsOf(events->at(0).xml)->insertion_strings, std::vector<std::string>{"old"});
  // The event appended after the conversion has its inputs stored, in contrast to the old one
  // beside it. Both kinds of row live in the same channel, and readers have to cope with either.
  ASSERT_TRUE(events->at(1).message_inputs);
  EXPECT_EQ(events->at(1).message_inputs->Decode().insertion_strings, (std::vector<std::string>{"bob", "42"}));

  // The other channel, whose first records were cleared: numbers, bounds and reading both ways.
  auto setup = (*store)->FindChannel("Setup");
  ASSERT_TRUE(setup && *setup);
  // The rows of a channel refer to its id, so the conversion has to keep it; the calls with the
  // plain ids 1 and 2 in this test depend on that.
  EXPECT_EQ((*setup)->id, 2);
  EXPECT_EQ(std::tuple((*setup)->event_count, (*setup)->oldest_record, (*setup)->newest_record,
                       (*setup)->next_record),
            std::tuple(2u, 4u, 5u, 6u));
  EXPECT_EQ(EventIdsIn(**store, "Setup"), (std::vector<std::uint32_t>{8, 9}));
  auto backwards = (*store)->ReadBackward(2, 6, 10);
  ASSERT_TRUE(backwards && backwards->size() == 2);
  EXPECT_EQ(std::pair(backwards->at(0).record_id, backwards->at(1).record_id), std::pair(5ul, 4ul));
  // Record 4 exists in Setup and not in Application, and 3 is missing from Setup. The three calls
  // together show that a record is looked up by channel and number, not by number alone.
  EXPECT_TRUE(*(*store)->HasRecord(2, 4));
  EXPECT_FALSE(*(*store)->HasRecord(2, 3));
  EXPECT_FALSE(*(*store)->HasRecord(1, 4));
  std::vector<EventDocument> more;
  more.push_back(Event("Setup", "Svc", 10));
  EXPECT_EQ(Append(**store, std::move(more)), (std::vector<std::uint64_t>{6}));
  // Clearing takes the two old events and the new one, and the next check shows that the
  // neighbouring channel keeps both of its own.
  EXPECT_EQ(*(*store)->ClearChannel("Setup"), 3u);
  EXPECT_EQ(EventIdsIn(**store, "Application"), (std::vector<std::uint32_t>{7, 7}));

  // Opened again, nothing is done twice.
  store->reset();
  // The store above was released first, so this one starts from the file alone. A conversion that
  // ran a second time could double or lose rows, which the same two ids rule out.
  auto reopened = EventStore::Open(db_);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(EventIdsIn(**reopened, "Application"), (std::vector<std::uint32_t>{7, 7}));
}

TEST_F(EventStoreTest, PublishersAndAccountsRoundTrip) {
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  auto publisher = PublisherFromJson(
      R"({"name": "Svc", "guid": "{1}", "messages": {"1": "m %1"}, "levels": {"2": "Bad"},
          "opcodes": {"9": "Nine"}, "keywords": {"0x10": "Ten"}})");
  ASSERT_TRUE(publisher);
  ASSERT_TRUE((*store)->PutPublisher(*publisher));
  // Publishers are stored as "Svc" and found as "svc", then removed as "SVC", so names ignore case
  // here as well. The keyword key "0x10" is read as hexadecimal and found under 16.
  auto found = (*store)->FindPublisher("svc");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->messages.at(1), "m %1");
  EXPECT_EQ((*found)->levels.at(2), "Bad");
  EXPECT_EQ((*found)->keywords.at(0x10), "Ten");
  EXPECT_EQ((*store)->RemovePublisher("SVC").value(), true);
  // Removing a publisher that is no longer there is not an error; the result says false instead of
  // true.
  EXPECT_EQ((*store)->RemovePublisher("SVC").value(), false);

  ASSERT_TRUE((*store)->PutAccount({"S-1-5-21-1-2-3-1001", "bob", "CORP", 1}));
  // The SID is looked up with a lower-case "s" although it was stored with a capital one. An
  // unknown SID gives an empty result, not a failure.
  auto account = (*store)->FindAccountBySid("s-1-5-21-1-2-3-1001");
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->name, "bob");
  EXPECT_EQ((*account)->domain, "CORP");
  EXPECT_FALSE((*store)->FindAccountBySid("S-1-5-21-9").value());
}

TEST_F(EventStoreTest, LocalAccountLookupFindsAccountsRegisteredInTheStore) {
  const char* previous = std::getenv("QUILLON_EVENTLOG_DB");
  // The value is copied at once, because changing the variable may invalidate the pointer from
  // getenv. After this line the pointer serves just to tell whether the variable was set at all.
  const std::string saved = previous != nullptr ? previous : "";
  SetEnvironmentValue("QUILLON_EVENTLOG_DB", db_.string());
  {
    // The inner block closes the store before the lookup runs, so the account has to be found
    // through the database file that the variable names, not through an object this test still
    // holds.
    auto store = EventStore::Open(db_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->PutAccount({"S-1-5-21-7-8-9-1105", "carol", "LAB", 1}));
  }
  AccountLookup& accounts = LocalAccounts();
  auto registered = accounts.LookupAccountSid(*accounts.ConvertStringSidToSid("S-1-5-21-7-8-9-1105"));
  auto unknown = accounts.LookupAccountSid(*accounts.ConvertStringSidToSid("S-1-5-21-7-8-9-1106"));
  auto well_known = accounts.LookupAccountSid(*accounts.ConvertStringSidToSid("S-1-5-18"));
  // The variable is put back before the ASSERTs below. One that failed earlier would leave the
  // function, and tests run later in this process would use this database.
  if (previous != nullptr) {
    SetEnvironmentValue("QUILLON_EVENTLOG_DB", saved);
  } else {
    UnsetEnvironmentValue("QUILLON_EVENTLOG_DB");
  }

  ASSERT_TRUE(registered.has_value()) << registered.error().Text();
  EXPECT_EQ(*registered, (platform::Account{"carol", "LAB", AccountKind::kUser}));
  ASSERT_FALSE(unknown.has_value());
  // An unregistered SID gives the Windows error for a name that cannot be mapped, the code callers
  // of the real lookup would see. S-1-5-18 was not registered either, yet it is found, because it
  // is a well-known SID.
  EXPECT_EQ(unknown.error().SystemCode(), kErrorNoneMapped);
  ASSERT_TRUE(well_known.has_value());
  EXPECT_EQ(well_known->name, "SYSTEM");
}

TEST_F(EventStoreTest, PublisherDefinitionErrorsAreReadable) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "not valid JSON"},
      {R"({"messages": {}})", "\"name\""},
      {R"({"name": "A", "messages": {"x1": "m"}})", "'x1', which is not a number"},
      {R"({"name": "A", "levels": {"1": 5}})", "must be a text"},
  };
  // The expected texts are fragments: each case checks that the message points at the offending
  // key or rule, and leaves the rest of the wording free.
  for (const auto& [json, expected] : cases) {
    auto publisher = PublisherFromJson(json);
    ASSERT_FALSE(publisher) << json;
    EXPECT_NE(publisher.error().Text().find(expected), std::string::npos) << publisher.error().Text();
  }
}

TEST(EventXmlTest, ParsesSystemFieldsAndRefusesBadNumbersAndTimes) {
  auto event = EventDocument::Parse(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='P' Guid='{G}'/><EventID Qualifiers='16384'>7036</EventID><Level>4</Level>"
      "<Task>3</Task><Keywords>0x8080000000000000</Keywords>"
      "<TimeCreated SystemTime='2019-05-01T12:20:30.1234567+02:00'/><EventRecordID>99</EventRecordID>"
      "<Execution ProcessID='4' ThreadID='8'/><Channel>System</Channel><Computer>pc</Computer>"
      "<Security UserID='S-1-5-18'/></System><EventData><Data Name='a'> "
      "</Data><Data>b\r\nc</Data></EventData>"
      "</Event>");
  ASSERT_TRUE(event) << event.error().Text();
  const EventFields& f = event->Fields();
  EXPECT_EQ(f.provider, "P");
  EXPECT_EQ(f.qualifiers, 16384);
  EXPECT_EQ(f.event_id, 7036u);
  EXPECT_EQ(f.keywords, 0x8080000000000000u);
  // The offset is taken into account: 12:20 at +02:00 is 10:20 in UTC. The seven decimals are
  // units of 100 ns, so .1234567 becomes 123456700 ns and is printed with nine digits.
  EXPECT_EQ(FormatSystemTime(f.time_created_ns), "2019-05-01T10:20:30.123456700Z");
  EXPECT_EQ(f.record_id, 99u);
  EXPECT_EQ(f.thread_id, 8u);
  EXPECT_EQ(f.user_sid, "S-1-5-18");
  // A value made of a single blank survives, and so does the carriage return, which an XML reader
  // that normalises line ends would drop. Messages are built from these strings, so neither may be
  // trimmed.
  EXPECT_EQ(event->InsertionStrings(), (std::vector<std::string>{" ", "b\r\nc"}));

  const char* bad[] = {
      "<Event><System><Level>300</Level></System></Event>",
      "<Event><System><EventID>x</EventID></System></Event>",
      "<Event><System><TimeCreated SystemTime='2019-13-01T00:00:00Z'/></System></Event>",
      "<Event><System><TimeCreated SystemTime='2019-01-01T00:00:00'/></System></Event>",
      "<Event><EventData/></Event>",
      "<Other><System/></Other>",
      "<Event><System>",
  };
  // The list covers a level that does not fit eight bits, an id that is not a number, month 13, a
  // time without a zone, a missing System element, a wrong root and a text that is cut off. Each
  // must be refused rather than read with a default value.
  for (const char* xml : bad) EXPECT_FALSE(EventDocument::Parse(xml)) << xml;
}

TEST(EventXmlTest, BuiltDocumentsReadBackToTheSameTextAndFields) {
  // Values the serializer escapes: markup characters, quotes, control characters, line breaks.
  EventFields plain;
  plain.channel = "Application";
  plain.provider = "P";
  plain.event_id = 1;
  // Besides the markup characters, the values reach the upper limits of their fields: level 255
  // for eight bits and process id 4294967295 for 32. The top bit of the keywords is set too, which
  // a detour through a signed number would have to preserve.
  EventFields tricky;
  tricky.channel = "Custom/A&B <x>";
  tricky.provider = "It's \"quoted\" & <odd>";
  tricky.provider_guid = "{G}";
  tricky.event_source_name = "src'1";
  tricky.qualifiers = 16384;
  tricky.event_id = 65535;
  tricky.version = 2;
  tricky.level = 255;
  tricky.task = 12544;
  tricky.opcode = 7;
  tricky.keywords = 0x8020000000000000;
  tricky.time_created_ns = 1'700'000'000'123'456'700;
  tricky.record_id = 12;
  tricky.process_id = 4294967295u;
  tricky.thread_id = 8;
  tricky.computer = "pc\x01";
  tricky.user_sid = "S-1-5-18";
  tricky.data = {{"a'b", "x & y < z > w"}, {"", " "}, {"tab", "1\t2\r\n3\x02"}, {"empty", ""}, {"", "Grüße"}};
  for (const EventFields& fields : {plain, tricky}) {
    EventDocument built = EventDocument::Build(fields);
    auto parsed = EventDocument::Parse(built.Xml());
    ASSERT_TRUE(parsed) << parsed.error().Text() << "\n" << built.Xml();
    // The layout the parser writes, but for empty values: a built element keeps its end tag.
    std::string expected = built.Xml();
    // The builder writes an empty value as a start and an end tag and the parser as one empty tag,
    // so the expected text is adjusted for the places where this occurs. Computer is empty in the
    // plain event, and the item named "empty" is the one in the tricky event.
    for (const char* name : {"Computer", "Data Name='empty'"}) {
      const std::string element = std::string("<") + name + ">";
      // The end tag carries the element's name without its attributes, so the text is cut at the
      // first blank: "Data Name='empty'" gives "</Data>". For "Computer" no blank is found and the
      // whole name is used.
      const std::string end_tag =
          std::string("</") + std::string(name).substr(0, std::string(name).find(' ')) + ">";
      if (auto at = expected.find(element + end_tag); at != std::string::npos) {
        expected.replace(at, element.size() + end_tag.size(), std::string("<") + name + "/>");
      }
    }
    EXPECT_EQ(parsed->Xml(), expected);
    const EventFields& f = parsed->Fields();
    EXPECT_EQ(f.channel, fields.channel);
    EXPECT_EQ(f.provider, fields.provider);
    EXPECT_EQ(f.provider_guid, fields.provider_guid);
    EXPECT_EQ(f.event_source_name, fields.event_source_name);
    EXPECT_EQ(f.qualifiers, fields.qualifiers);
    EXPECT_EQ(f.event_id, fields.event_id);
    EXPECT_EQ(f.version, fields.version);
    EXPECT_EQ(f.level, fields.level);
    EXPECT_EQ(f.task, fields.task);
    EXPECT_EQ(f.opcode, fields.opcode);
    EXPECT_EQ(f.keywords, fields.keywords);
    EXPECT_EQ(f.time_created_ns, fields.time_created_ns);
    EXPECT_EQ(f.record_id, fields.record_id);
    EXPECT_EQ(f.process_id, fields.process_id);
    EXPECT_EQ(f.thread_id, fields.thread_id);
    EXPECT_EQ(f.computer, fields.computer);
    EXPECT_EQ(f.user_sid, fields.user_sid);
    EXPECT_EQ(f.data, fields.data);
    EXPECT_EQ(parsed->InsertionStrings(), built.InsertionStrings());
  }
}

TEST(EventXmlTest, StampingRecordNumberAndChannelKeepsTheRestOfTheDocument) {
  const std::string tail =
      "<Computer>pc</Computer></e:System><e:UserData><Info><A>one</A><B>two</B></Info></e:UserData>"
      "</e:Event>";
  struct Case {
    const char* name;
    std::string xml;
  };
  // The cases differ in what the stamp has to replace: text, nothing at all, an empty tag, the
  // first of several, or a CDATA section. Since reading also takes the first of repeated elements,
  // a stamp written into the second would leave the old value visible after rereading.
  const Case cases[] = {
      {"both present, indented, prefixed",
       "<e:Event xmlns:e='http://schemas.microsoft.com/win/2004/08/events/event'>\n  <e:System>\n"
       "    <e:Provider Name='P'/><e:EventID>5</e:EventID>\n    <e:EventRecordID>99</e:EventRecordID>\n"
       "    <e:Channel>Old</e:Channel>\n    " +
           tail},
      {"both missing",
       "<e:Event xmlns:e='x'><e:System><e:Provider Name='P'/><e:EventID>5</e:EventID>"
       "<e:TimeCreated SystemTime='2020-01-01T00:00:00Z'/><e:Execution ProcessID='1' ThreadID='2'/>" +
           tail},
      {"empty tags",
       "<e:Event xmlns:e='x'><e:System><e:Provider Name='P'/><e:EventID>5</e:EventID>"
       "<e:EventRecordID/><e:Channel/>" +
           tail},
      {"repeated: the first of each counts",
       "<e:Event xmlns:e='x'><e:System><e:Provider Name='P'/><e:EventID>5</e:EventID>"
       "<e:EventRecordID>1</e:EventRecordID><e:EventRecordID>2</e:EventRecordID>"
       "<e:Channel>Old</e:Channel><e:Channel>Older</e:Channel>" +
           tail},
      {"channel before record number, texts in CDATA",
       "<e:Event xmlns:e='x'><e:System><e:Provider Name='P&gt;'/><e:Channel><![CDATA[Old]]></e:Channel>"
       "<e:EventID>5</e:EventID><e:EventRecordID><![CDATA[1]]></e:EventRecordID>" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = EventDocument::Parse(c.xml);
    ASSERT_TRUE(document) << document.error().Text();
    // Twice each, so that a stamp that changes the length moves what follows it correctly.
    document->SetRecordId(7);
    // The first values are replaced at once: the number grows from one digit to twelve while the
    // channel shrinks from a long name to "Sec&". Each change shifts the rest of the text, so a
    // position remembered from before the stamp would damage what follows. The "&" and "<" must
    // also be escaped on the way in.
    document->SetChannel("Long & <new> channel");
    document->SetRecordId(123456789012);
    document->SetChannel("Sec&");
    EXPECT_EQ(document->Fields().record_id, 123456789012u);
    EXPECT_EQ(document->Fields().channel, "Sec&");
    auto reread = EventDocument::Parse(document->Xml());
    ASSERT_TRUE(reread) << reread.error().Text() << "\n" << document->Xml();
    EXPECT_EQ(reread->Fields().record_id, 123456789012u) << document->Xml();
    EXPECT_EQ(reread->Fields().channel, "Sec&") << document->Xml();
    EXPECT_EQ(reread->Fields().provider, document->Fields().provider);
    EXPECT_EQ(reread->Fields().event_id, 5u);
    EXPECT_EQ(reread->Fields().computer, "pc");
    EXPECT_EQ(reread->InsertionStrings(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(document->InsertionStrings(), (std::vector<std::string>{"one", "two"}));
    // Reading the stamped text again must give the very same text, so stamping leaves a document
    // in the form the parser itself would write.
    EXPECT_EQ(reread->Xml(), document->Xml());
  }
}

// The same document with a comment after the root's start tag: comments are dropped when reading,
// so both must read to the same text and fields, whichever way each is read.
std::string WithComment(const std::string& xml) {
  // The first ">" is taken for the end of the root's start tag: "<Event><System>" becomes
  // "<Event><!-- exported --><System>". That holds for texts that begin with the root element,
  // whose attributes contain no ">"; a declaration in front would get the comment after itself
  // instead.
  const std::size_t start_tag_end = xml.find('>') + 1;
  return xml.substr(0, start_tag_end) + "<!-- exported -->" + xml.substr(start_tag_end);
}

// `b` may be parsed for the store, which keeps no EventData items: then only its insertion strings
// are compared.
void ExpectSameDocument(const EventDocument& a, const EventDocument& b) {
  EXPECT_EQ(a.Xml(), b.Xml());
  const EventFields& x = a.Fields();
  const EventFields& y = b.Fields();
  EXPECT_EQ(x.provider, y.provider);
  EXPECT_EQ(x.provider_guid, y.provider_guid);
  EXPECT_EQ(x.event_source_name, y.event_source_name);
  EXPECT_EQ(x.qualifiers, y.qualifiers);
  EXPECT_EQ(x.event_id, y.event_id);
  EXPECT_EQ(x.version, y.version);
  EXPECT_EQ(x.level, y.level);
  EXPECT_EQ(x.task, y.task);
  EXPECT_EQ(x.opcode, y.opcode);
  EXPECT_EQ(x.keywords, y.keywords);
  EXPECT_EQ(x.time_created_ns, y.time_created_ns);
  EXPECT_EQ(x.record_id, y.record_id);
  EXPECT_EQ(x.process_id, y.process_id);
  EXPECT_EQ(x.thread_id, y.thread_id);
  EXPECT_EQ(x.channel, y.channel);
  EXPECT_EQ(x.computer, y.computer);
  EXPECT_EQ(x.user_sid, y.user_sid);
  std::string storage;
  // The strings come back as a view, either into the storage passed in or into something the
  // document holds. When the view points into the storage, the document has just encoded them from
  // its items, so the items exist and can be compared. Otherwise it was parsed for the store and
  // its item list is empty.
  if (b.EncodedInsertionStrings(storage).data() == storage.data()) {
    EXPECT_EQ(x.data, y.data);
  }
  EXPECT_EQ(a.HasRenderingInfo(), b.HasRenderingInfo());
  EXPECT_EQ(a.InsertionStrings(), b.InsertionStrings());
  std::string a_storage;
  // Both views have to be alive for the comparison, so each side has its own storage; with a
  // shared one the second call could overwrite what the first view points to.
  EXPECT_EQ(a.EncodedInsertionStrings(a_storage), b.EncodedInsertionStrings(storage));
}

// Parses both forms, compares them, then stamps both and compares again.
void ExpectReadAlike(const std::string& xml) {
  auto plain = EventDocument::Parse(xml);
  auto commented = EventDocument::Parse(WithComment(xml));
  std::string text = xml;  // parsed where it lies
  auto for_store = EventDocument::ParseForStore(text);
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_TRUE(commented) << commented.error().Text();
  ASSERT_TRUE(for_store) << for_store.error().Text();
  ExpectSameDocument(*plain, *commented);
  ExpectSameDocument(*plain, *for_store);
  // The form for the store leaves out the item list and keeps just the encoded strings. This pins
  // that down, as ExpectSameDocument accepts either.
  EXPECT_TRUE(for_store->Fields().data.empty());
  // The loop goes over pointers to the documents inside the results, so the stamps change those
  // documents themselves and not copies. That is what makes the texts compared afterwards the
  // stamped ones.
  for (EventDocument* document : {&*plain, &*commented, &*for_store}) {
    document->SetRecordId(123456789012);
    document->SetChannel("Stamped & <new>");
  }
  EXPECT_EQ(plain->Xml(), commented->Xml());
  EXPECT_EQ(plain->Xml(), for_store->Xml());
}

TEST(EventXmlTest, EveryFormOfAnExportedEventReadsToTheSameDocument) {
  EventFields fields;
  fields.channel = "Custom/A&B <x>";
  fields.provider = "It's \"quoted\" & <odd>";
  fields.provider_guid = "{G}";
  fields.qualifiers = 16384;
  fields.event_id = 4624;
  fields.keywords = 0x8020000000000000;
  fields.time_created_ns = 1'700'000'000'123'456'700;
  fields.computer = "pc\x01";
  fields.user_sid = "S-1-5-18";
  fields.data = {{"a'b", "x & y < z > w"}, {"", " "}, {"tab", "1\t2\r\n3\x02"}, {"empty", ""}};
  struct Case {
    const char* name;
    std::string xml;
  };
  // The second case is picked out by its index for the spot checks below, so a new case belongs
  // after it or the index has to change.
  const Case cases[] = {
      {"as this system writes it", EventDocument::Build(fields).Xml()},
      {"indented, double quotes, references of every kind",
       "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\r\n"
       "  <System>\n"
       "    <Provider Name=\"It's &quot;x&quot; &amp; &lt;y&gt;\" Guid = '{G}' EventSourceName=\"a>b\" />\n"
       "    <EventID Qualifiers=\"16384\">7036</EventID>\n"
       "    <Level>4</Level>\n"
       "    <Keywords>0x8080000000000000</Keywords>\n"
       "    <TimeCreated SystemTime=\"2019-05-01T12:20:30.1234567+02:00\"/>\n"
       "    <EventRecordID>99</EventRecordID>\n"
       "    <Execution ProcessID='4' ThreadID=\"8\"></Execution>\n"
       "    <Channel>Sys&#x41;&#66;</Channel >\n"
       "    <Computer>pc&#1;&#x9;</Computer>\n"
       "    <Security UserID=\"S-1-5-18\"></Security>\n"
       "  </System>\n"
       "  <EventData>\n"
       "    <Data Name=\"a\"> </Data>\n"
       "    <Data>b\r\nc &gt; d > e \"' ]]></Data>\n"
       "    <Data></Data>\n"
       "    <Data Name='q\"&apos;'>Gr\xC3\xBC\xC3\x9F"
       "e &#x1F600; &#233;</Data>\n"
       "    <Data>\x01\x1F</Data>\n"
       "  </EventData>\n"
       "</Event>\r\n"},
      {"prefixed names, UserData and RenderingInfo",
       "<e:Event xmlns:e='http://schemas.microsoft.com/win/2004/08/events/event'><e:System>"
       "<e:Provider Name='P'/><e:EventID>5</e:EventID><e:Channel>Old</e:Channel>"
       "<e:EventRecordID>7</e:EventRecordID><e:Computer/></e:System>"
       "<e:UserData><u:Info xmlns:u='urn:x'><u:A>one</u:A><u:B>  </u:B><u:C/></u:Info></e:UserData>"
       "<e:RenderingInfo Culture='en-US'><e:Message>Hi</e:Message></e:RenderingInfo></e:Event>"},
      {"what the fast reading leaves to the XML library",
       "<Event><System><Provider Name='tab\there'/><EventID>1</EventID><Channel>C</Channel></System>"
       "<EventData><Data><![CDATA[<raw> & text]]></Data><Data>&#X41;&unknown;</Data>"
       "<Data>x<b/>y</Data></EventData></Event>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReadAlike(c.xml);
  }

  // Spot checks of the compact text itself.
  auto indented = EventDocument::Parse(cases[1].xml);
  ASSERT_TRUE(indented);
  // Attributes are written in single quotes, so an apostrophe inside becomes a reference while
  // double quotes stay as they are. A ">" is left alone in an attribute but escaped in text, as
  // the next check shows. The indentation between elements is gone.
  EXPECT_NE(
      indented->Xml().find("<Provider Name='It&apos;s \"x\" &amp; &lt;y>' Guid='{G}' EventSourceName='a>b'/>"
                           "<EventID Qualifiers='16384'>7036</EventID>"),
      std::string::npos)
      << indented->Xml();
  // References are resolved and written anew: "&#x41;&#66;" turns into "AB", "&#x9;" into a plain
  // tab, and the control character 1 into "&#01;" with two digits. Line breaks inside a value stay
  // as they were, and an empty element becomes a single tag.
  EXPECT_NE(
      indented->Xml().find("<Execution ProcessID='4' ThreadID='8'/><Channel>SysAB</Channel>"
                           "<Computer>pc&#01;\t</Computer><Security UserID='S-1-5-18'/></System>"
                           "<EventData><Data Name='a'> </Data><Data>b\r\nc &gt; d &gt; e \"' ]]&gt;</Data>"
                           "<Data/>"),
      std::string::npos)
      << indented->Xml();
  EXPECT_EQ(indented->Fields().provider, "It's \"x\" & <y>");
  EXPECT_EQ(indented->Fields().channel, "SysAB");
  // The expected bytes are the UTF-8 forms of the two numeric references, four bytes for 1F600 and
  // two for 233. The literal is split before the "e" because a hexadecimal escape takes every hex
  // digit that follows, and "\x9Fe" would be one oversized character.
  EXPECT_EQ(indented->Fields().data.at(3),
            (std::pair<std::string, std::string>("q\"'",
                                                 "Gr\xC3\xBC\xC3\x9F"
                                                 "e \xF0\x9F\x98\x80 \xC3\xA9")));
  EXPECT_EQ(indented->Fields().data.at(4).second, "\x01\x1F");

  // Malformed documents fail however they are written.
  const char* bad[] = {
      "<Event><System></Event></System>",
      "<Event><System a='1'b='2'/></Event>",
      "<Event><System a=1/></Event>",
      "<Event><System><EventID>1</EventID></System>",
  };
  // The four texts have crossed end tags, two attributes without a blank between them, a value
  // without quotes, and a root that is not closed.
  for (const char* xml : bad) EXPECT_FALSE(EventDocument::Parse(xml)) << xml;
}

TEST(EventXmlTest, FixtureEventsReadAlikeInEveryForm) {
  const std::filesystem::path fixture =
      std::filesystem::path(QUILLON_SHARED_FIXTURES) / "windows-events-sample.jsonl";
  if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "shared fixture not present";
  std::ifstream in(fixture);
  std::size_t events = 0;
  // Each line is a JSON object of its own with the event under "xml". The counter moves with the
  // lines, so the final check on 40 notices a fixture that was cut short or could not be read.
  for (std::string line; std::getline(in, line); ++events) {
    const std::string xml = nlohmann::json::parse(line)["xml"].get<std::string>();
    SCOPED_TRACE(xml.substr(0, 200));
    ExpectReadAlike(xml);
    // The compact text reads back to itself.
    auto parsed = EventDocument::Parse(xml);
    ASSERT_TRUE(parsed);
    auto again = EventDocument::Parse(parsed->Xml());
    ASSERT_TRUE(again);
    ExpectSameDocument(*parsed, *again);
  }
  EXPECT_EQ(events, 40u);
}

// Random event documents, half of them written the way the XML library writes (as exports are),
// the others in every other way XML allows, for comparing the text kept for an event with what
// the library writes for the same document.
class RandomEventXml {
 public:
  // The same seed gives the same documents, so a failure can be repeated. The documents also
  // depend on the order of the random draws: one more call to Chance anywhere changes all that
  // come after it.
  explicit RandomEventXml(unsigned seed) : random_(seed) {}

  // Writes one event and first settles its style: whether it keeps to the library's way of
  // writing, and whether its names carry a prefix. The rest is a run of elements with random
  // presence and content. Counts of zero to two for EventRecordID and Channel give documents where
  // stamping must insert, replace, or choose the first of two.
  std::string Next() {
    compact_ = Chance(2);
    prefix_ = Chance(4) ? "e:" : "";
    std::string xml;
    if (Loose(8)) xml += "<?xml version='1.0'?>";
    Open(xml, "Event", {{"xmlns" + std::string(prefix_.empty() ? "" : ":e"), "urn:event"}});
    if (Chance(8)) Element(xml, "System", {}, "");           // an empty System before the one with the fields
    if (Chance(10)) Element(xml, "Channel", {}, "outside");  // not in System: never stamped
    Open(xml, "System", {});
    Element(xml, "Provider", {{"Name", AttributeText()}, {"Guid", "{G}"}}, "");
    if (Chance(8)) Element(xml, "Unknown", {}, Element("Channel", "deeper"));  // never stamped either
    if (Chance(8)) Element(xml, "Channel", {{"a", AttributeText()}}, Text());  // the channel comes first
    Element(xml, "EventID", {}, std::to_string(Pick(70000)));
    for (int i = Pick(3); i > 0; --i)
      Element(xml, "EventRecordID", {}, StampedContent(std::to_string(Pick(1000))));
    Element(xml, "Level", {}, std::to_string(Pick(6)));
    for (int i = Pick(3); i > 0; --i) Element(xml, "Channel", {}, StampedContent(Text()));
    Element(xml, "Computer", {}, Text());
    if (Chance(3)) Element(xml, "Unknown", {{"a", AttributeText()}}, Text());
    Element(xml, "Security", {{"UserID", AttributeText()}}, "");
    Close(xml, "System");
    if (Chance(6)) Element(xml, "System", {}, Element("Channel", Text()));  // a second System
    Open(xml, "EventData", {});
    for (int i = Pick(5); i > 0; --i) Element(xml, "Data", {{"Name", AttributeText()}}, Text());
    Close(xml, "EventData");
    Close(xml, "Event");
    return xml;
  }

 private:
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  // Gives 0 to below - 1, so below must be at least 1. Pick(3) used as a count therefore means
  // none, one or two, and Chance(8) is true once in eight calls on average.
  int Pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  bool Chance(int one_in) { return Pick(one_in) == 0; }
  // A chance of writing something the library does not write, in a document not written its way.
  bool Loose(int one_in) { return !compact_ && Chance(one_in); }

  // Adds a line break or a comment ahead of a tag, which reading drops between elements. Element
  // calls it before its start tag but not before its end tag, where the addition would become part
  // of the content.
  void Between(std::string& xml) {
    if (Loose(3)) xml += Chance(2) ? "\n  " : "<!-- c -->";
  }
  // Leaves the tag open after the attributes, because the caller decides between ">" and "/>".
  void StartTag(std::string& xml, const std::string& name, const Attributes& attributes) {
    Between(xml);
    xml += "<" + prefix_ + name;
    for (const auto& [attribute, value] : attributes) {
      // A value with an apostrophe needs double quotes, and one with a double quote needs single
      // ones. No piece used for attribute values contains a bare apostrophe, so a value that would
      // need both does not arise.
      const bool double_quoted =
          value.find('\'') != std::string::npos || (value.find('"') == std::string::npos && Loose(3));
      const char quote = double_quoted ? '"' : '\'';
      xml += Loose(6) ? "  " : " ";
      xml += attribute + (Loose(6) ? " = " : "=") + quote + value + quote;
    }
  }
  void Open(std::string& xml, const std::string& name, const Attributes& attributes) {
    StartTag(xml, name, attributes);
    xml += Loose(8) ? " >" : ">";
  }
  void Close(std::string& xml, const std::string& name) {
    Between(xml);
    xml += "</" + prefix_ + name + (Loose(8) ? " >" : ">");
  }
  void Element(std::string& xml, const std::string& name, const Attributes& attributes,
               const std::string& content) {
    StartTag(xml, name, attributes);
    // In the library's style an element without content is a single empty tag. In the loose style
    // half of them are written as a start and an end tag, which reading has to treat as the same
    // thing.
    if (content.empty() && !Loose(2)) {
      xml += Loose(4) ? " />" : "/>";
    } else {
      xml += ">" + content + "</" + prefix_ + name + ">";
    }
  }
  // Returns the element as text instead of appending it, so that it can serve as the content of
  // another one.
  std::string Element(const std::string& name, const std::string& content) {
    std::string xml;
    Element(xml, name, {}, content);
    return xml;
  }
  // What stands in an element that gets stamped: mostly one text, sometimes none, more or other.
  std::string StampedContent(const std::string& text) {
    // Four of the eight draws give plain text. The others cover what a stamp must clear away:
    // nothing, a CDATA section, blanks alone, and text with an element in the middle. Replacing
    // just the first text node would go wrong on the last of these.
    switch (Pick(8)) {
      case 0:
        return "";
      case 1:
        return "<![CDATA[" + text + "]]>";
      case 2:
        return " \t";
      case 3:
        return text + Element("x", "") + "1";
      default:
        return text;
    }
  }
  // Joins zero to `most` pieces drawn at random, where the first list holds forms the library
  // itself writes and the second holds other spellings of the same kind of content.
  std::string Pieces(std::span<const char* const> compact, std::span<const char* const> loose, int most) {
    std::string text;
    for (int i = Pick(most + 1); i > 0; --i) {
      // Now and then a document written the library's way holds one piece written otherwise.
      const bool loose_piece = compact_ ? Chance(16) : Chance(2);
      text += loose_piece ? loose[Pick(static_cast<int>(loose.size()))]
                          : compact[Pick(static_cast<int>(compact.size()))];
    }
    return text;
  }
  std::string Text() {
    // What belongs in which list follows the library's output for text: tabs and line breaks stand
    // as they are, other control characters are two-digit references, and ">" is escaped. A bare
    // ">" or "&#x41;" is read the same way but written differently, so it belongs to the loose
    // list.
    static const char* const compact[] = {
        "a",        "Security",      " ",           "\t", "\n", "\r\n",     "&amp;", "&lt;",
        "&gt;",     "&#01;",         "&#31;",       "\"", "'",  "\xC3\xA9", "]]",    "<b/>",
        "<b>y</b>", "<![CDATA[x]]>", "<![CDATA[]]>"};
    static const char* const loose[] = {"&apos;", "&quot;", "&#1;",     "&#09;",   "&#13;",     "&#32;",
                                        "&#x41;", ">",      "<!--c-->", "<b></b>", "<b >z</b >"};
    return Pieces(compact, loose, 5);
  }
  std::string AttributeText() {
    // For attribute values the lists are partly the other way round: here the library writes tabs
    // and line breaks as references and leaves ">" bare. A piece copied from the text lists
    // without a check could end up on the wrong side.
    static const char* const compact[] = {"a",     " ",     "&amp;", "&lt;", "&apos;",  "&#01;",
                                          "&#09;", "&#10;", ">",     "\"",   "\xC3\xA9"};
    static const char* const loose[] = {"\t", "&gt;", "&quot;", "&#9;", "&#x41;", "\n"};
    return Pieces(compact, loose, 4);
  }

  std::mt19937 random_;
  // Set again for each document by Next and consulted through Loose, so one document keeps one
  // style from start to end, apart from the rare stray piece in Pieces.
  bool compact_ = false;
  std::string prefix_;
};

// The document as the XML library writes it after reading it the way events are read.
std::optional<std::string> LibraryText(const std::string& xml, const char* record_id, const char* channel) {
  // Serves as the reference the parser is measured against. Null for both values means that the
  // document is written back unstamped. No result means that the library refuses the text, or that
  // an element to be stamped is missing.
  pugi::xml_document document;
  // The flags come from the code being tested, so both sides agree on what is kept when reading; a
  // difference found later is then one of reading or writing, not of options.
  if (!document.load_buffer(xml.data(), xml.size(), EventParseFlags(), pugi::encoding_utf8))
    return std::nullopt;
  auto local = [](const char* name) {
    const char* colon = std::strchr(name, ':');
    return std::string_view(colon != nullptr ? colon + 1 : name);
  };
  // Looks at direct children only, in document order and without regard to the prefix, so a
  // Channel deeper down or outside System is not found. A null node has no children in pugixml, so
  // a missing System simply leads to a missing element below.
  auto first = [&](pugi::xml_node parent, std::string_view name) {
    for (pugi::xml_node child : parent.children()) {
      if (child.type() == pugi::node_element && local(child.name()) == name) return child;
    }
    return pugi::xml_node();
  };
  // Stamping replaces all the content of the first EventRecordID and Channel of the first System.
  pugi::xml_node system = first(document.document_element(), "System");
  for (auto [name, value] : {std::pair{"EventRecordID", record_id}, std::pair{"Channel", channel}}) {
    if (value == nullptr) continue;
    pugi::xml_node element = first(system, name);
    if (!element) return std::nullopt;  // stamping inserts it: not compared here
    // All children go, not just the first text, because the content may be mixed. From "12<x/>1" a
    // single text node with the new value is left.
    element.remove_children();
    element.append_child(pugi::node_pcdata).set_value(value);
  }
  std::ostringstream out;
  // Raw output without a declaration and with single quotes is the compact form that the event
  // documents use, so the two texts can be compared byte for byte.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_attribute_single_quote,
                pugi::encoding_utf8);
  return out.str();
}

// The text with every element that holds one empty text written as an empty element: the same
// document to every reader, and what a text such as "&#0;" turns into once stamping reads it anew.
std::string WithoutEmptyTexts(std::string xml) {
  // In "<a></a>" the search stops at the ">" of the start tag, finds the name "a" behind the last
  // "<", and replaces everything from there on, giving "<a/>". The search then goes on behind that
  // place.
  for (std::size_t at = xml.find("></"); at != std::string::npos; at = xml.find("></", at + 1)) {
    const std::size_t start = xml.rfind('<', at);
    const std::size_t name_end = xml.find_first_of(" />", start);
    const std::string name = xml.substr(start + 1, name_end - start - 1);
    // The same three characters also occur after an end tag, as in "</b></a>", and after an empty
    // tag, as in "<b/></a>". Neither is an element without content, so both are left alone.
    const bool start_tag = xml[start + 1] != '/' && xml[at - 1] != '/';
    if (start_tag && xml.compare(at + 3, name.size() + 1, name + ">") == 0) {
      xml.replace(at, 3 + name.size() + 1, "/>");
    }
  }
  return xml;
}

TEST(EventXmlTest, EventTextIsKeptOrWrittenAsTheXmlLibraryWritesItAndStampedAlike) {
  // The documents and the choices made about them come from two separate generators, both with
  // fixed seeds. Drawing another channel or inserted piece does not change which documents are
  // produced.
  RandomEventXml generator(20261217);
  std::mt19937 random(17);
  auto pick = [&](std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
  };
  // Channel names stamped in, awkward ones too: blank, a control character, a NUL (which ends it).
  const std::string channels[] = {"Stamped & <new>", "", " ", "\t\n\r", "x\x01y", std::string("a\0b", 3)};
  // Counts how many texts were accepted, how many of them were already in the library's form, and
  // how many could be compared after stamping. The limits at the end depend on these three.
  int compared = 0;
  int kept = 0;
  int stamped = 0;
  // Checks one text against the library, first as read and then after stamping. An ASSERT in here
  // leaves the lambda and not the test, so the remaining rounds still run.
  auto check = [&](const std::string& xml) {
    SCOPED_TRACE(xml);
    const std::optional<std::string> written = LibraryText(xml, nullptr, nullptr);
    auto plain = EventDocument::Parse(xml);
    if (!plain) {
      // Refused for its XML exactly when the library refuses it; otherwise for a field's value.
      EXPECT_EQ(plain.error().Text().starts_with("malformed event XML"), !written) << plain.error().Text();
      return;
    }
    ASSERT_TRUE(written);
    ++compared;
    if (*written == xml) ++kept;
    // One comparison covers both routes: a text already in the library's form must come back
    // unchanged, and any other must be written the way the library writes it.
    EXPECT_EQ(plain->Xml(), *written);
    std::string text = xml;
    auto for_store = EventDocument::ParseForStore(text);
    ASSERT_TRUE(for_store);
    EXPECT_EQ(for_store->Xml(), *written);

    // Where the elements to stamp are missing, stamping adds them: only the result is compared.
    const std::string& channel = channels[pick(std::size(channels))];
    // The channel goes through c_str, so a name with a NUL in it is cut there on the reference
    // side as well.
    const std::optional<std::string> expected = LibraryText(xml, "123456789012", channel.c_str());
    if (expected) ++stamped;
    for (EventDocument* document : {&*plain, &*for_store}) {
      document->SetRecordId(7);
      document->SetChannel("Long & <new> channel");
      document->SetRecordId(123456789012);
      document->SetChannel(channel);
      // Without a reference text, because an element had to be inserted, the checks on the reread
      // fields below still apply.
      if (expected) {
        EXPECT_EQ(WithoutEmptyTexts(document->Xml()), WithoutEmptyTexts(*expected));
      }
      auto reread = EventDocument::Parse(document->Xml());
      ASSERT_TRUE(reread) << document->Xml();
      EXPECT_EQ(reread->Fields().record_id, 123456789012u) << document->Xml();
      // The channel expected after rereading ends at the first NUL, so "a\0b" reads back as "a". A
      // name of nothing but blanks, tabs and line breaks reads back as empty.
      const std::string up_to_nul = channel.substr(0, channel.find('\0'));
      const bool blank = up_to_nul.find_first_not_of(" \t\r\n") == std::string::npos;
      EXPECT_EQ(reread->Fields().channel, blank ? "" : up_to_nul) << document->Xml();
    }
  };
  // What may stand one time too many in a text the library wrote.
  const std::string slips[] = {" ",
                               "\t",
                               "x",
                               "&#00;",
                               "&#0;",
                               "&#13;",
                               "&#x41;",
                               "<!---->",
                               "\xEF\xBB\xBF",
                               ">",
                               "'",
                               "\"",
                               "&amp;",
                               "<b/>",
                               "</b>",
                               "]]>",
                               "<![CDATA[]]>",
                               "/",
                               "=",
                               std::string(1, '\0')};
  // Each round checks a generated document and then a damaged copy of the library's version of it.
  // The copy is close to the compact form but often not quite in it, or no longer well formed,
  // which is where accepting a text unchanged by mistake would show.
  for (int round = 0; round < 3000; ++round) {
    const std::string xml = generator.Next();
    check(xml);
    // The library's own text with one slip somewhere in it, or after it.
    if (std::optional<std::string> written = LibraryText(xml, nullptr, nullptr)) {
      const std::string& slip = slips[pick(std::size(slips))];
      // One round in eight puts the extra piece after the end of the document, a place the random
      // choice would seldom hit. Otherwise each position from the very start to the very end is
      // possible.
      const std::size_t at = round % 8 == 0 ? written->size() : pick(written->size() + 1);
      check(written->substr(0, at) + slip + written->substr(at));
    }
  }
  // The cases above are all there: texts kept as they came, others written anew, stamps.
  EXPECT_GT(kept, 150);
  // Lower limits for each route, here for the texts that had to be written anew. If a change to
  // the generator made nearly all documents take one route, the comparisons would still pass but
  // no longer cover the other.
  EXPECT_GT(compared - kept, 300);
  EXPECT_GT(stamped, 800);
}

// Collects events until the input ends or the splitter refuses it. An empty result from Next is
// the regular end, a failed one an error; in that case the events found before it are still
// returned and the message goes to `error` if the caller passed one.
std::vector<std::string> SplitAll(const std::string& input, std::string* error = nullptr) {
  std::istringstream in(input);
  EventXmlSplitter splitter(in);
  std::vector<std::string> events;
  while (true) {
    auto next = splitter.Next();
    if (!next) {
      if (error != nullptr) *error = next.error().Text();
      return events;
    }
    if (!*next) return events;
    events.emplace_back(**next);
  }
}

TEST(EventXmlTest, SplitterHandsOutEachEventOfAnExport) {
  const std::string a = "<Event xmlns='x'><System><EventID>1</EventID></System></Event>";
  // A search for the end tag alone would cut this event short: "</Event>" stands in a CDATA
  // section and in a comment, and an attribute value contains ">".
  const std::string b =
      "<Event xmlns=\"x\"><System Note=\"a > b\"><EventID>2</EventID></System>"
      "<EventData><Data><![CDATA[</Event> <Event>]]></Data><!-- </Event> --><Data/></EventData></Event>";
  const std::string c = "<e:Event xmlns:e='x'><e:System><e:EventID>3</e:EventID></e:System></e:Event>";
  // Elements named like the event inside it, and names that only begin like it.
  const std::string d =
      "<Event><UserData><Event a='/>'><Event/><Eventual></Eventual></Event ></UserData><Events/></Event>";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> events;
  };
  // In the second case a byte order mark, a declaration and comments surround the events, and
  // there is more than one enclosing element, one of them empty. The events must come out exactly
  // as they stand in the input, without the blanks around them.
  const Case cases[] = {
      {"one after another", a + "\r\n" + b + c + "\r\n" + d, {a, b, c, d}},
      {"inside an enclosing element with a declaration and comments",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\n<!-- export -->\n<Events>\n  " + a +
           "\n  <!-- x -->" + b + "\n</Events>\n<Events/>\n<More>" + c + "</More>",
       {a, b, c}},
      {"nothing but blanks", " \r\n", {}},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.name);
    std::string error;
    EXPECT_EQ(SplitAll(c_.input, &error), c_.events);
    EXPECT_EQ(error, "");
  }

  // Events that straddle the pieces the input is read in come out whole and in order.
  std::string big;
  EventFields fields;
  fields.channel = "Application";
  fields.provider = "P";
  // The padding goes from 0 to 300 characters in steps of 50, so the events differ in length and
  // the borders between pieces fall at different places inside them.
  for (int i = 0; i < 400; ++i) {
    fields.record_id = static_cast<std::uint64_t>(i + 1);
    fields.data = {{"padding", std::string(static_cast<std::size_t>(i % 7) * 50, 'x')}};
    big += EventDocument::Build(fields).Xml() + "\n";
  }
  // Makes sure that the input is more than three times 64 KB; a shorter one could fit into a few
  // pieces and leave the borders untested.
  ASSERT_GT(big.size(), 3u * 64 * 1024);
  auto events = SplitAll(big);
  ASSERT_EQ(events.size(), 400u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto event = EventDocument::Parse(events[i]);
    ASSERT_TRUE(event) << event.error().Text();
    EXPECT_EQ(event->Fields().record_id, i + 1);
  }
}

TEST(EventXmlTest, SplitterRefusesWhatIsNotAnExport) {
  const std::string event = "<Event><System/></Event>";
  // The offsets can be checked by hand: the event is 24 characters long, so text after it starts
  // at 24, and behind "<A>" the wrong end tag starts at 27. For a tag or comment that is cut off,
  // the offset is where that markup begins, 7 being the length of "<Event>". The third case shows
  // that events may be enclosed by one level of element, not two.
  const std::pair<std::string, std::string> cases[] = {
      {"junk" + event, "malformed XML at offset 0: text outside an Event element"},
      {event + "junk", "malformed XML at offset 24: text outside an Event element"},
      {"<A><B>" + event + "</B></A>", "malformed XML at offset 3: unexpected element B"},
      {"<A>" + event + "</B>", "malformed XML at offset 27: unexpected end tag B"},
      {"<A>" + event, "the input ends inside element A"},
      {"<Event><System>", "malformed XML at offset 0: the input ends inside element Event"},
      {"<Event><System a='>", "malformed XML at offset 7: the input ends inside a tag"},
      {"<Event><!-- never closed", "malformed XML at offset 7: the input ends inside markup"},
  };
  for (const auto& [input, expected] : cases) {
    std::string error;
    SplitAll(input, &error);
    EXPECT_NE(error.find(expected), std::string::npos) << input << " gave: " << error;
  }
}

TEST(EventXmlTest, TemplatesTakeInsertionStringsInOrder) {
  // Eleven strings are needed to tell "%11" from "%1" followed by a "1": the first gives "k", the
  // second would give "a1". "%12" has no string and stays as written.
  const std::vector<std::string> inserts = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  EXPECT_EQ(ExpandTemplate("%1 and %2", inserts), "a and b");
  EXPECT_EQ(ExpandTemplate("%11-%10", inserts), "k-j");
  EXPECT_EQ(ExpandTemplate("%1!s! is 100%%%n", inserts), "a is 100%\r\n");
  EXPECT_EQ(ExpandTemplate("%12 stays", inserts), "%12 stays");
  EXPECT_EQ(ExpandTemplate("ends with %", inserts), "ends with %");
  // Text that came out of "%%" is not looked at again. From "%%1" remains "%1", and it is not
  // replaced by the first string.
  EXPECT_EQ(ExpandTemplate("%%1 %x %", inserts), "%1 %x %");
  EXPECT_EQ(ExpandTemplate("", inserts), "");
}

// Builds runs of tags for deeply nested input; zero repetitions give an empty text.
std::string Repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(EventXmlTest, MessageInputsComeFromTheRootsFirstEventDataOrUserData) {
  // The expected strings follow one rule: each item contributes its own direct text. In the case
  // with EventData below UserData, that inner element has no text of its own and gives "", and
  // "no" further down does not appear. The forty nested elements near the end give "" for the same
  // reason, and the item after them must still be found.
  const struct {
    std::string xml;
    bool has_rendering_info;
    std::vector<std::string> inserts;
  } cases[] = {
      {"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>1</EventID>"
       "</System><EventData><Data Name='a'>x &amp; y</Data><Data>two</Data></EventData></Event>",
       false,
       {"x & y", "two"}},
      {"<Event><System/><UserData><Log xmlns='urn:u'><A>1</A><B/></Log></UserData></Event>",
       false,
       {"1", ""}},
      // An EventData element below UserData is an item like any other.
      {"<Event><UserData><X><EventData><Data>no</Data></EventData><Y>yes</Y></X></UserData></Event>",
       false,
       {"", "yes"}},
      {"<Event><System/><EventData><Data>v</Data></EventData><RenderingInfo Culture='en-US'>"
       "<Message>m</Message></RenderingInfo></Event>",
       true,
       {"v"}},
      {"<e:Event xmlns:e='urn:e'><e:System/><e:EventData><e:Data>p</e:Data></e:EventData></e:Event>",
       false,
       {"p"}},
      // Markup characters that are not tags: in CDATA and in attribute values.
      {"<Event><EventData><Data><![CDATA[</EventData><RenderingInfo>]]></Data></EventData></Event>",
       false,
       {"</EventData><RenderingInfo>"}},
      {"<Event><EventData><Data Name='a>b'>q</Data></EventData></Event>", false, {"q"}},
      {"<Event><EventData><Data>first</Data></EventData><EventData><Data>second</Data></EventData></Event>",
       false,
       {"first"}},
      // What stored documents do not hold is read all the same.
      {"<?xml version='1.0'?><!-- c --><Event><EventData><Data>c</Data></EventData></Event>", false, {"c"}},
      {"  <Event><EventData><Data>  spaced  </Data></EventData></Event>\r\n", false, {"  spaced  "}},
      {"<Event><EventData/></Event>", false, {}},
      {"<Event/>", false, {}},
      {"<Event><EventData><Data>" + Repeated("<a>", 40) + Repeated("</a>", 40) + "</Data><Data>deep</Data>" +
           "</EventData></Event>",
       false,
       {"", "deep"}},
  };
  for (const auto& c : cases) {
    auto inputs = MessageInputsOf(c.xml);
    ASSERT_TRUE(inputs) << c.xml << ": " << inputs.error().Text();
    EXPECT_EQ(inputs->has_rendering_info, c.has_rendering_info) << c.xml;
    EXPECT_EQ(inputs->insertion_strings, c.inserts) << c.xml;
  }
  // A wrong root, a missing end, a mismatched end tag, plain text and an empty input are errors.
  // They differ from "<Event/>", which is accepted and has no strings.
  for (std::string_view bad : {"<Other/>", "<Event><EventData>", "<Event></Other>", "text", ""}) {
    EXPECT_FALSE(MessageInputsOf(bad)) << bad;
  }
}

#ifdef QUILLON_EVT_TOOL
TEST_F(EventStoreTest, ToolImportsExportsAndJsonLinesAndStopsAtABadEvent) {
  // Binary mode keeps the line ends as given. The stream is a temporary, so the file is closed at
  // the end of the statement and complete before the tool is started.
  auto write_file = [&](const std::string& name, const std::string& text) {
    std::ofstream(directory_ / name, std::ios::binary) << text;
    return (directory_ / name).string();
  };
  // Runs the tool through the shell with standard output and standard error in one file, so
  // messages of either kind can be compared. Returns the exit code, or -1 if the process did not
  // exit by itself, which no expected value matches.
  auto run = [&](const std::string& arguments, std::string& output) {
    const auto out = directory_ / "tool.out";
    std::string command =
        fmt::format("'{}' --db '{}' {} > '{}' 2>&1", QUILLON_EVT_TOOL, db_.string(), arguments, out.string());
    int status = std::system(command.c_str());
    std::ifstream in(out);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The events carry record numbers of their own, such as 500, which the store has to replace. If
  // they were left unset, the renumbering would not be visible.
  auto event_xml = [](const std::string& channel, std::uint32_t id, std::uint64_t record_id) {
    EventDocument event = Event(channel, "Importer", id);
    event.SetRecordId(record_id);
    return event.Xml();
  };
  const std::string exported = write_file(
      "export.xml", "<?xml version='1.0'?>\n<Events>\n" + event_xml("System", 10, 500) + "\n" +
                        event_xml("System", 11, 501) + "\n" + event_xml("System", 12, 502) + "\n</Events>\n");
  // Two JSON lines with an empty line between them, which the import has to skip: the count
  // printed below is five, three from the XML file and two from here.
  const std::string lines =
      write_file("events.jsonl", nlohmann::json{{"xml", event_xml("Application", 20, 7)}}.dump() + "\n\n" +
                                     nlohmann::json{{"xml", event_xml("Application", 21, 8)}}.dump() + "\n");
  std::string output;
  ASSERT_EQ(run(fmt::format("import '{}' '{}'", exported, lines), output), 0) << output;
  EXPECT_EQ(output, "imported 5 events\n");

  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  // Reads a channel as pairs of record number and event id, and checks on the way that the stored
  // XML carries the same number as the row. The store stays open while the tool writes from its
  // own process, so later calls also show that its events become visible here.
  auto ids_in = [&](const std::string& channel) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ids;  // record number, event id
    auto info = (*store)->FindChannel(channel);
    auto events = (*store)->ReadForward((*info)->id, 0, 10'000);
    for (const StoredEvent& event : *events) {
      EXPECT_EQ(event.provider, "Importer");
      auto reread = EventDocument::Parse(event.xml);
      EXPECT_TRUE(reread && reread->Fields().record_id == event.record_id) << event.xml;
      ids.emplace_back(event.record_id, event.event_id);
    }
    return ids;
  };
  using Ids = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  EXPECT_EQ(ids_in("System"), (Ids{{1, 10}, {2, 11}, {3, 12}}));
  EXPECT_EQ(ids_in("Application"), (Ids{{1, 20}, {2, 21}}));

  // The dash makes the tool read standard input. The events name Application, but the option -c
  // puts them into Setup, where they are numbered from 1, and -q suppresses the closing message.
  ASSERT_EQ(run(fmt::format("import -q -c Setup - < '{}'", lines), output), 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_EQ(ids_in("Setup"), (Ids{{1, 20}, {2, 21}}));

  // The bad event is reported by its place; the events before it are imported, and counted.
  const std::string bad = write_file(
      "bad.xml", event_xml("System", 13, 1) + "<Event><System><Level>300</Level></System></Event>");
  EXPECT_EQ(run(fmt::format("import '{}'", bad), output), 1);
  EXPECT_EQ(output, fmt::format("quillon-evt: {} event 2: Level '300' is not a number that fits the field (1 "
                                "event before it was imported)\n",
                                bad));
  // The three events from the first import and the one before the bad event. The counts further
  // down build on each other, so a change to one import shifts all the later ones.
  EXPECT_EQ(ids_in("System").size(), 4u);
  const std::string first_bad = write_file("first.xml", "<Event/>" + event_xml("System", 13, 1));
  EXPECT_EQ(run(fmt::format("import '{}'", first_bad), output), 1);
  // With nothing imported the message has its own wording, and the System channel stays at four
  // events.
  EXPECT_EQ(output,
            fmt::format("quillon-evt: {} event 1: event XML has no System element (nothing was imported)\n",
                        first_bad));
  // Here the input itself breaks off, so the splitter fails and not the parser, and the message
  // gives an offset instead of an event number. The complete event before the cut is still
  // imported, which makes five.
  const std::string cut = write_file("cut.xml", event_xml("System", 13, 1) + "<Event><System>");
  EXPECT_EQ(run(fmt::format("import '{}'", cut), output), 1);
  EXPECT_NE(output.find("cut.xml: malformed XML at offset"), std::string::npos) << output;
  EXPECT_NE(output.find("(1 event before it was imported)"), std::string::npos) << output;
  EXPECT_EQ(ids_in("System").size(), 5u);

  // A bad event after full batches: they are written, and the message counts them.
  std::string good;
  for (int i = 0; i < 2000; ++i) good += event_xml("System", 15, 1);
  const std::string late = write_file("late.xml", good + "<Event/>" + event_xml("System", 16, 1));
  EXPECT_EQ(run(fmt::format("import '{}'", late), output), 1);
  // The plural differs from the message for a single event. The valid event behind the bad one is
  // not imported, so the channel grows by 2000 to 2005.
  EXPECT_NE(output.find("late.xml event 2001: event XML has no System element (2000 events before it were "
                        "imported)"),
            std::string::npos)
      << output;
  EXPECT_EQ(ids_in("System").size(), 2005u);

  // Events for a channel that does not exist fail to be written: the import stops at the first of
  // them, with every event before it imported, those of its batch too, and what went wrong after it
  // in the input is not told.
  std::string unwritable;
  for (int i = 0; i < 300; ++i) unwritable += event_xml("System", 17, 1);
  for (int i = 0; i < 1000; ++i) unwritable += event_xml("Nowhere", 14, 1);
  // Two more faults follow the events that cannot be written, one for the parser and one for the
  // splitter. Both lie behind event 301 and must not appear in the message.
  const std::string nowhere = write_file("nowhere.xml", unwritable + "<Event/><Event>");
  EXPECT_EQ(run(fmt::format("import '{}'", nowhere), output), 1);
  EXPECT_EQ(output, fmt::format("quillon-evt: importing: {} event 301: channel 'Nowhere' does not exist (300 "
                                "events before it were imported)\n",
                                nowhere));
  EXPECT_EQ(ids_in("System").size(), 2305u);

  // A bad event is told before a failure to read further on, even among events not yet parsed.
  const std::string early = write_file(
      "early.xml", event_xml("System", 18, 1) + "<Event/>" + event_xml("System", 18, 1) + "<Event><System>");
  EXPECT_EQ(run(fmt::format("import '{}'", early), output), 1);
  // The cut at the end of this short file may be met while event 2 still waits to be parsed. The
  // earlier event has to be the one reported, so the tool cannot simply print the first failure it
  // happens to notice.
  EXPECT_EQ(output, fmt::format("quillon-evt: {} event 2: event XML has no System element (1 event before it "
                                "was imported)\n",
                                early));
  EXPECT_EQ(ids_in("System").size(), 2306u);

  // Several files: the events of the files before the refused one count too; an event without a
  // channel is told with the option that gives it one, and imports with it.
  const std::string no_channel =
      write_file("no_channel.jsonl", nlohmann::json{{"xml", event_xml("Setup", 30, 1)}}.dump() + "\n" +
                                         nlohmann::json{{"xml", event_xml("", 31, 2)}}.dump() + "\n");
  // The three events of the first file and the one before the refused event give four. In a file
  // of JSON lines the place is given as a line, not as an event number.
  EXPECT_EQ(run(fmt::format("import '{}' '{}'", exported, no_channel), output), 1);
  EXPECT_EQ(output,
            fmt::format("quillon-evt: importing: {} line 2: the event names no channel; give one with "
                        "--channel (4 events before it were imported)\n",
                        no_channel));
  EXPECT_EQ(ids_in("System").size(), 2309u);
  EXPECT_EQ(run(fmt::format("import -q --channel Setup '{}'", no_channel), output), 0) << output;
  // Setup had two events from standard input and one from the refused import; the second attempt
  // adds both events of the file, the first of them once more.
  EXPECT_EQ(ids_in("Setup").size(), 5u);
}
#endif

TEST_F(EventStoreTest, ImportedFixtureEventsKeepEverySystemField) {
  const std::filesystem::path fixture =
      std::filesystem::path(QUILLON_SHARED_FIXTURES) / "windows-events-sample.jsonl";
  if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "shared fixture not present";
  auto store = EventStore::Open(db_);
  ASSERT_TRUE(store);
  std::ifstream in(fixture);
  std::vector<EventDocument> events;
  // The texts are kept beside the parsed events so that what comes out of the store is compared
  // with the input itself, not with documents that have already passed through Append.
  std::vector<std::string> originals;
  for (std::string line; std::getline(in, line);) {
    auto object = nlohmann::json::parse(line);
    originals.push_back(object["xml"].get<std::string>());
    auto event = EventDocument::Parse(originals.back());
    ASSERT_TRUE(event) << event.error().Text();
    events.push_back(std::move(*event));
  }
  ASSERT_EQ(events.size(), 40u);
  // The first option puts all events into Application, whatever channel they name. The second can
  // stay false because that channel exists in a new store.
  auto ids = (*store)->Append(events, AppendOptions{"Application", false});
  ASSERT_TRUE(ids) << ids.error().Text();
  auto channel = (*store)->FindChannel("Application");
  auto stored = (*store)->ReadForward((*channel)->id, 0, 100);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 40u);
  for (std::size_t i = 0; i < stored->size(); ++i) {
    auto before = EventDocument::Parse(originals[i]);
    auto after = EventDocument::Parse((*stored)[i].xml);
    ASSERT_TRUE(after) << after.error().Text();
    const EventFields& a = before->Fields();
    const EventFields& b = after->Fields();
    SCOPED_TRACE(originals[i].substr(0, 200));
    EXPECT_EQ(b.provider, a.provider);
    EXPECT_EQ(b.provider_guid, a.provider_guid);
    EXPECT_EQ(b.event_source_name, a.event_source_name);
    EXPECT_EQ(b.qualifiers, a.qualifiers);
    EXPECT_EQ(b.event_id, a.event_id);
    EXPECT_EQ(b.version, a.version);
    EXPECT_EQ(b.level, a.level);
    EXPECT_EQ(b.task, a.task);
    EXPECT_EQ(b.opcode, a.opcode);
    EXPECT_EQ(b.keywords, a.keywords);
    EXPECT_EQ(b.time_created_ns, a.time_created_ns);
    EXPECT_EQ(b.process_id, a.process_id);
    EXPECT_EQ(b.thread_id, a.thread_id);
    EXPECT_EQ(b.computer, a.computer);
    EXPECT_EQ(b.user_sid, a.user_sid);
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(after->InsertionStrings(), before->InsertionStrings());
    // Channel and record number are the two fields the store replaces, so they are compared with
    // the new values and not with the original. The numbers follow the order of the batch.
    EXPECT_EQ(b.record_id, i + 1);
    EXPECT_EQ(b.channel, "Application");
  }
}

}  // namespace
}  // namespace quillon::platform::standin
