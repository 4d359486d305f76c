// quillon-evt: the event-log tool for operators and tests. It works on the event store that the
// event-log stand-in reads (QUILLON_EVENTLOG_DB, or --db).
//
// Exit statuses: 0 done; 1 the operation failed (unknown channel, bad XML or JSON, bad value, store
// error); 2 the command line is wrong.
#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "eventlog/factory.h"
#include "platform/accounts.h"
#include "platform/standin/accounts_standin.h"
#include "platform/standin/change_marker.h"
#include "platform/standin/event_importer.h"
#include "platform/standin/event_store.h"
#include "platform/standin/event_xml.h"
#include "platform/standin/eventlogging_standin.h"
#include "platform/standin/publisher.h"
#include "platform/standin/wevt_standin.h"
#include "processor/rules_dry_run.h"
#include "support/system.h"
#include "support/xml_parser_pages.h"

namespace quillon::tools::evt {
namespace {

using platform::standin::Account;
using platform::standin::AppendOptions;
using platform::standin::EventDocument;
using platform::standin::EventFields;
using platform::standin::EventStore;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Events parsed and written together by import, each batch in one transaction. Small batches keep
// the memory of the batches on their way small; a transaction's own cost is small beside 250 rows.
constexpr std::size_t kImportBatch = 250;

// A failure of the operation; main prints it and exits with kExitFailed.
struct Failure {
  std::string text;
};

// Being marked noreturn lets functions such as ParseLevel end with this call instead of a return
// value. The exception normally travels up to Main; RunImport catches it earlier, to keep the
// events it has already read.
[[noreturn]] void FailWith(std::string text) {
  throw Failure{std::move(text)};
}

// Unwraps a result or ends the operation. The context goes in front of the error, as in "opening
// the event store: <reason>", so it should say what was being done.
template <typename T>
T Check(Result<T> result, std::string_view context) {
  if (!result) FailWith(fmt::format("{}: {}", context, result.error().Text()));
  return std::move(*result);
}
// The same for operations that give no value.
void Check(Status status, std::string_view context) {
  if (!status) FailWith(fmt::format("{}: {}", context, status.error().Text()));
}

// An empty path means --db was not given, and the store's default location is used.
std::unique_ptr<EventStore> OpenStore(const std::string& db) {
  std::filesystem::path path = db.empty() ? EventStore::DefaultPath() : std::filesystem::path(db);
  return Check(EventStore::Open(path), "opening the event store");
}

// Returns the whole input as one text, with "-" standing for standard input. An empty file gives
// an empty text rather than a failure, so it is up to the caller's parser to refuse it.
std::string ReadInput(const std::string& file) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) FailWith(fmt::format("cannot read {}", file));
    text << in.rdbuf();
  }
  return text.str();
}

// Reads a decimal number, or a hexadecimal one after 0x or 0X: "0x1F" gives 31. The caller's max
// must fit into T, since the cast at the end would cut off a larger value.
template <typename T>
T ParseUnsigned(std::string_view what, std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  int base = 10;
  // The prefix counts only when something follows it. A bare "0x" stays decimal, parsing stops at
  // the x, and the text is refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Parsing must use up every character, so "12a" is refused. A sign or a leading space is refused
  // too, as from_chars accepts neither for an unsigned number, and a value beyond 64 bits comes
  // back as an error instead of wrapping.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > max) {
    FailWith(fmt::format("bad {} '{}': expected a number from 0 to {}", what, text, max));
  }
  return static_cast<T>(value);
}

// Names are tried first and without regard to case, so "Warning" gives 3. Text that starts with a
// digit goes to ParseUnsigned, which refuses 256; anything else gets the message that lists the
// names.
std::uint8_t ParseLevel(const std::string& text) {
  static const std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"critical", 1}, {"error", 2}, {"warning", 3}, {"information", 4}, {"info", 4}, {"verbose", 5}};
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    return ParseUnsigned<std::uint8_t>("level", text, 255);
  }
  FailWith(fmt::format(
      "bad level '{}': use a number from 0 to 255 or critical, error, warning, information, verbose", text));
}

// The qualified name matters: without it the function would call itself. A failed lookup gives
// "localhost".
std::string HostName() { return quillon::HostName().value_or("localhost"); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- write ---------------------------------------------------------------------------------

struct WriteOptions {
  // Numeric options are kept as text so that ParseUnsigned can read the 0x form and name the bad
  // option. A bad number is therefore a failed operation with exit status 1, not a command line
  // error. An empty text means the option was not given.
  std::string channel = "Application";
  std::string provider;
  std::string event_id;
  std::string level = "information";
  std::string task = "0";
  std::string opcode = "0";
  std::string keywords = "0x80000000000000";
  std::string qualifiers;
  std::string time;
  std::string age;
  std::string computer;
  std::string user;
  std::vector<std::string> data;
  std::string message;
  std::uint32_t count = 1;
};

// Every value is parsed before the store is opened, so a bad option fails without touching the
// store. The copies go into a single Append call, and one line with channel and record id is
// printed for each.
int RunWrite(const std::string& db, const WriteOptions& options) {
  EventFields fields;
  fields.channel = options.channel;
  fields.provider = options.provider;
  fields.event_id = ParseUnsigned<std::uint32_t>("event id", options.event_id, 0xFFFF);
  fields.level = ParseLevel(options.level);
  fields.task = ParseUnsigned<std::uint16_t>("task", options.task, 0xFFFF);
  fields.opcode = ParseUnsigned<std::uint8_t>("opcode", options.opcode, 0xFF);
  fields.keywords = ParseUnsigned<std::uint64_t>("keywords", options.keywords, UINT64_MAX);
  // The field is left alone unless the option is given, so not giving it and giving 0 remain
  // different requests.
  if (!options.qualifiers.empty()) {
    fields.qualifiers = ParseUnsigned<std::uint16_t>("qualifiers", options.qualifiers, 0xFFFF);
  }
  // The command line does not allow --time together with --age, so at most one of them is set
  // here.
  if (!options.time.empty()) {
    fields.time_created_ns = Check(platform::standin::ParseSystemTime(options.time), "bad --time");
  } else {
    fields.time_created_ns = NowNs();
    if (!options.age.empty()) {
      fields.time_created_ns -=
          static_cast<std::int64_t>(ParseUnsigned<std::uint64_t>("age", options.age, 1ULL << 40)) *
          1'000'000'000LL;
    }
  }
  fields.computer = options.computer.empty() ? HostName() : options.computer;
  fields.user_sid = options.user;
  fields.process_id = ProcessId();
  for (const std::string& pair : options.data) {
    // The split is at the first equals sign, so a value may hold more of them: "Query=a=b" gives
    // the name Query and the value "a=b". Text without one becomes an unnamed item.
    auto equals = pair.find('=');
    if (equals == std::string::npos) {
      fields.data.emplace_back("", pair);
    } else {
      fields.data.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
  }
  // The message comes after the --data items whatever the order on the command line, which matters
  // to readers that take items by position.
  if (!options.message.empty()) fields.data.emplace_back("", options.message);

  auto store = OpenStore(db);
  std::vector<EventDocument> events;
  // All copies are built from the same fields, creation time included, so they differ just in the
  // record ids the store hands out. They are all held in memory until Append returns.
  for (std::uint32_t i = 0; i < options.count; ++i) events.push_back(EventDocument::Build(fields));
  auto record_ids = Check(store->Append(events, AppendOptions{}), "writing the event");
  for (std::uint64_t record_id : record_ids) fmt::print("{} {}\n", options.channel, record_id);
  return 0;
}

// ---- import --------------------------------------------------------------------------------

// Reads the events of one input as it goes: exported XML (Event elements one after another,
// optionally inside enclosing elements) or JSON lines holding {"xml": "<Event ...>"}. Only the
// text of the current event is held; parsing it is the importer's.
class EventInput {
 public:
  // The form is decided once, here, and Next relies on it. Whitespace and a byte order mark in
  // front are consumed, while the first real character is merely peeked at, so the splitter or
  // getline still finds it. An empty input is not '{' and so goes to the splitter.
  EventInput(std::istream& in, std::string source) : in_(in), source_(std::move(source)), splitter_(in) {
    // The first character tells the form: JSON lines start with an object.
    while (true) {
      int c = in_.peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        in_.get();
      } else if (c == 0xEF) {  // a byte order mark
        // A read cut short by the end of the input leaves gcount below 3, so the comparison fails
        // and the input is refused. After a full mark the loop goes on, which allows whitespace
        // behind it.
        char mark[3];
        in_.read(mark, 3);
        if (std::string_view(mark, static_cast<std::size_t>(in_.gcount())) != "\xEF\xBB\xBF") {
          FailWith(fmt::format("{}: neither event XML nor JSON lines", source_));
        }
      } else {
        json_lines_ = c == '{';
        return;
      }
    }
  }

  struct Text {
    std::string_view xml;  // valid until the next call
    std::size_t position;  // the event's number, or its line for JSON lines
  };

  // The next event's text, or nothing at the end of the input.
  std::optional<Text> Next() {
    // In this form one line is one event. A line that is not an object with a text under "xml"
    // ends the import through FailWith, and the message carries its line number.
    if (json_lines_) {
      std::string line;
      while (std::getline(in_, line)) {
        ++line_;
        // The line was counted before it is skipped, so the position of a later event takes blank
        // lines into account.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // With exceptions turned off, bad JSON gives a discarded value, which the next check turns
        // into a message with source and line.
        auto object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object() || !object.contains("xml") ||
            !object["xml"].is_string()) {
          FailWith(fmt::format("{} line {}: expected a JSON object with an \"xml\" text", source_, line_));
        }
        // The JSON object goes away with this iteration, so its text is moved into the member that
        // the returned view points to. The next call replaces that member, which is why a view
        // lasts no longer than that.
        xml_ = std::move(object["xml"].get_ref<std::string&>());
        return Text{xml_, line_};
      }
      // getline fails both at the end of the input and on a read error; bad() tells them apart, so
      // a broken read is not taken for a complete input.
      if (in_.bad()) FailWith(fmt::format("cannot read {}", source_));
      return std::nullopt;
    }
    auto text = splitter_.Next();
    if (!text) FailWith(fmt::format("{}: {}", source_, text.error().Text()));
    // This check stands before the one for the end, as a read error could otherwise look like an
    // input that simply finished.
    if (in_.bad()) FailWith(fmt::format("cannot read {}", source_));
    if (!*text) return std::nullopt;
    // The number is raised before it is used, so the first event is number 1.
    return Text{**text, ++number_};
  }

  // How messages name an event of this input: "<source> event <number>" or "<source> line <line>".
  std::string Place() const { return fmt::format("{} {}", source_, json_lines_ ? "line" : "event"); }

 private:
  std::istream& in_;
  std::string source_;
  platform::standin::EventXmlSplitter splitter_;
  bool json_lines_ = false;
  std::size_t number_ = 0;  // events read
  std::size_t line_ = 0;    // lines read, for JSON lines
  std::string xml_;         // the current event's text, for JSON lines
};

// Events are parsed and written batch by batch as they are read, each batch in one transaction.
// The import stops at the first event that is refused (it cannot be read, parsed or written): every
// event before it is kept, and the message names it and says how many were imported.
int RunImport(const std::string& db, const std::vector<std::string>& files, const std::string& channel,
              bool create_channels, bool quiet) {
  using platform::standin::EventImporter;
  // The importer works on the store by reference. Declared after it, the importer is destroyed
  // first.
  auto store = OpenStore(db);
  EventImporter importer(*store, AppendOptions{channel, create_channels}, kImportBatch,
                         EventImporter::DefaultParsers());
  // Holds one entry per input opened so far. An event is handed to the importer with the index of
  // its input, and a failure gives that index back to look up the name here.
  std::vector<std::string> places;  // how each input names its events
  std::optional<std::string> input_failure;
  try {
    for (const std::string& file : files) {
      // EventInput keeps a reference to this stream, so the stream is declared first and lives for
      // the whole of this file's turn.
      std::ifstream opened;
      if (file != "-") {
        opened.open(file, std::ios::binary);
        if (!opened) FailWith(fmt::format("cannot read {}", file));
      }
      EventInput input(file == "-" ? std::cin : opened, file == "-" ? "standard input" : file);
      places.push_back(input.Place());
      bool added = true;
      while (added) {
        // There are three ways out of this loop: the input ends and the next file is opened, the
        // importer refuses the event and both loops stop, or reading throws a Failure that is
        // caught below. A refusal carries no reason here; it is asked for after Finish.
        auto text = input.Next();
        if (!text) break;
        added = importer.Add(text->xml, {places.size() - 1, text->position}).has_value();
      }
      if (!added) break;
    }
  } catch (const Failure& failure) {
    // The failure is kept instead of being passed on to Main, so that Finish still runs for the
    // events read before it.
    input_failure = failure.text;
  }
  // What was read before a failure of the input is imported as well; a failure is told below.
  (void)importer.Finish();
  // The count is taken after Finish so that it includes the last, partly filled batch: 600 events
  // make two batches of 250 and one of 100.
  const std::size_t written = importer.Written();
  // The first failure in input order is told: one the importer found lies before the place where
  // reading the input failed, as the events it found it in were read before.
  std::optional<std::string> text;
  bool about_an_event = input_failure.has_value();
  // A failure found by the importer takes precedence and also decides whether the message is about
  // one event. The input's own failure is used when the importer has none.
  if (auto failure = importer.Failure()) {
    std::string place;
    about_an_event = failure->event.has_value();
    if (failure->event) {
      // The place and the position together give, for example, "a.xml event 301: ".
      place = fmt::format("{} {}: ", places[failure->event->input], failure->event->position);
    }
    std::string reason = failure->error.Text();
    // The hint is added when --channel was not given, as that option supplies the channel the
    // event lacks.
    if (channel.empty() && reason == platform::standin::kEventWithoutChannel) {
      reason += "; give one with --channel";
    }
    text = failure->kind == platform::standin::ImportFailure::Kind::kBadEvent
               ? fmt::format("{}{}", place, reason)
               : fmt::format("importing: {}{}", place, reason);
  } else {
    text = input_failure;
  }
  if (text) {
    // The count tells the operator where to resume. If event 301 of a.xml is refused after 300
    // were written, the message ends with "(300 events before it were imported)". Every path in
    // this block throws, so a partial import exits with status 1.
    if (written == 0) FailWith(fmt::format("{} (nothing was imported)", *text));
    const std::string events = written == 1 ? "1 event" : fmt::format("{} events", written);
    // A failure about one event leaves every event before it imported; one about the store itself
    // (no event in particular) leaves what the batches before it held.
    if (about_an_event)
      FailWith(fmt::format("{} ({} before it {} imported)", *text, events, written == 1 ? "was" : "were"));
    FailWith(fmt::format("{} ({} {} imported)", *text, events, written == 1 ? "was" : "were"));
  }
  if (!quiet) fmt::print("imported {} events\n", written);
  return 0;
}

// ---- publishers, accounts ------------------------------------------------------------------

int RunPublisherAdd(const std::string& db, const std::string& file) {
  // The definition is read and checked before the store is opened, so a bad file leaves the store
  // alone. Parse errors are prefixed with the file name.
  auto publisher = Check(platform::standin::PublisherFromJson(ReadInput(file)), file);
  auto store = OpenStore(db);
  Check(store->PutPublisher(publisher), "registering the publisher");
  fmt::print("publisher {} registered ({} messages)\n", publisher.name, publisher.messages.size());
  return 0;
}

int RunPublisherList(const std::string& db, bool json) {
  auto store = OpenStore(db);
  // Check returns the list by value, and the range loop keeps that temporary alive until the loop
  // ends.
  for (const auto& publisher : Check(store->Publishers(), "listing publishers")) {
    if (json) {
      fmt::print("{}\n", platform::standin::PublisherToJson(publisher));
    } else {
      fmt::print("{}\t{} messages\n", publisher.name, publisher.messages.size());
    }
  }
  return 0;
}

int RunPublisherRemove(const std::string& db, const std::string& name) {
  auto store = OpenStore(db);
  // Two outcomes are told apart: a store error ends inside Check, while a false value means there
  // was no such publisher, which is reported as a failure too.
  if (!Check(store->RemovePublisher(name), "removing the publisher")) {
    FailWith(fmt::format("publisher '{}' is not registered", name));
  }
  return 0;
}

// The account kinds the lookup reports, by the names the tool takes for them.
constexpr std::pair<std::string_view, platform::AccountKind> kAccountTypes[] = {
    {"user", platform::AccountKind::kUser},
    {"group", platform::AccountKind::kGroup},
    {"domain", platform::AccountKind::kDomain},
    {"alias", platform::AccountKind::kAlias},
    {"wellknowngroup", platform::AccountKind::kWellKnownGroup},
    {"deleted", platform::AccountKind::kDeletedAccount},
    {"invalid", platform::AccountKind::kInvalid},
    {"unknown", platform::AccountKind::kUnknown},
    {"computer", platform::AccountKind::kComputer},
    {"label", platform::AccountKind::kLabel},
};

// "user, group, ... or a number from 1 to 10".
std::string AccountTypeChoices() {
  // Building the list from the table keeps the help text and the error message in step with what
  // ParseAccountType accepts.
  std::string names;
  for (const auto& [name, kind] : kAccountTypes) names += fmt::format("{}, ", name);
  // Cuts the ", " left behind the last name. The table must not be empty, or the size would wrap
  // below zero.
  names.resize(names.size() - 2);
  // The bounds are the first and last entries of the table, so the table has to stay in ascending
  // order without gaps for this text to be true.
  return fmt::format("{} or a number from {} to {}", names,
                     static_cast<std::uint32_t>(std::begin(kAccountTypes)->second),
                     static_cast<std::uint32_t>(std::rbegin(kAccountTypes)->second));
}

// Accepts a name or a number and returns the number. Spaces, hyphens and case are ignored in
// names, so "Well-Known Group" matches "wellknowngroup".
std::uint32_t ParseAccountType(const std::string& text) {
  std::string lower;
  for (char c : text) {
    if (c != ' ' && c != '-') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const auto& [name, kind] : kAccountTypes) {
    if (lower == name) return static_cast<std::uint32_t>(kind);
  }
  std::uint32_t number = 0;
  // The number is read from the original text, not from the stripped one. Otherwise "-1" would
  // lose its hyphen and pass as 1.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc() && end == text.data() + text.size()) {
    // A number must belong to an entry of the table, so 0 and other values without a kind are
    // refused, just like an unknown name.
    for (const auto& [name, kind] : kAccountTypes) {
      if (number == static_cast<std::uint32_t>(kind)) return number;
    }
  }
  FailWith(fmt::format("bad account type '{}': use {}", text, AccountTypeChoices()));
}

int RunAccountAdd(const std::string& db, const Account& account_in, const std::string& type) {
  // A copy is taken because the SID is rewritten and the type filled in below.
  Account account = account_in;
  // Kept under its standard text, as lookups ask for it; the store would refuse a bad SID too, but
  // an operator is told what a SID looks like before any store is opened.
  auto sid = platform::CanonicalSidText(account.sid);
  if (!sid) {
    FailWith(
        fmt::format("bad SID '{}': expected S-1-<authority>-<sub-authority>... with up to 15 "
                    "sub-authorities, each a number below 4294967296 (the authority may also be "
                    "0x and up to 12 hexadecimal digits)",
                    account.sid));
  }
  account.sid = *std::move(sid);
  // A well-known SID is named by the lookup itself, before any registered account is asked.
  const platform::StandinAccountLookup well_known;
  if (auto bytes = well_known.ConvertStringSidToSid(account.sid)) {
    if (auto known = well_known.LookupAccountSid(*bytes)) {
      // The message joins domain and name with a backslash, and leaves the backslash out when the
      // domain is empty.
      FailWith(fmt::format("SID '{}' is the well-known account '{}{}{}': it cannot be registered",
                           account.sid, known->domain, known->domain.empty() ? "" : "\\", known->name));
    }
  }
  // The type is parsed after the SID checks and still before the store is opened, so a bad type
  // changes nothing either.
  account.type = ParseAccountType(type);
  auto store = OpenStore(db);
  Check(store->PutAccount(account), "registering the account");
  return 0;
}

// ---- classic event sources -----------------------------------------------------------------

// A message table from JSON: {"1000": "Service %1 started", "0xC0000409": "..."}.
platform::standin::MessageTable ReadMessageTable(const std::string& file) {
  // Parsing runs without exceptions, so malformed text and a value that is not an object end in
  // the same message.
  auto json = nlohmann::json::parse(ReadInput(file), nullptr, false);
  if (json.is_discarded() || !json.is_object()) FailWith(fmt::format("{}: expected a JSON object", file));
  platform::standin::MessageTable table;
  for (const auto& [key, text] : json.items()) {
    if (!text.is_string()) FailWith(fmt::format("{}: the message {} is not a text", file, key));
    // Ids are compared as numbers, not as text. Keys "0x3E8" and "1000" both mean 1000 and share
    // one entry; as the JSON object is walked in key order, the text of "1000" comes later and
    // stays.
    table[ParseUnsigned<std::uint32_t>("message id", key, UINT32_MAX)] = text.get<std::string>();
  }
  return table;
}

// The command line ties some of these together: messages and write come as a pair or not at all,
// and no_files cannot be combined with messages.
struct SourceOptions {
  std::string log;
  std::string source;
  std::vector<std::string> files;
  std::string messages;
  std::string write;
  bool no_files = false;
};

// The message file is written before the source is registered, so a file that cannot be written
// leaves no registration pointing to it.
int RunSourceAdd(const std::string& db, const SourceOptions& options) {
  std::vector<std::string> files;
  if (!options.messages.empty()) {
    // The path is made absolute because the registration is read later, possibly by a process with
    // another working directory, where a relative path would lead elsewhere.
    const std::filesystem::path written = std::filesystem::absolute(options.write);
    Check(platform::standin::WriteMessageFile(written, ReadMessageTable(options.messages)),
          "writing the message file");
    // The written file takes the first place, in front of the --file paths.
    files.push_back(written.string());
  }
  files.insert(files.end(), options.files.begin(), options.files.end());
  // An absent value and an empty one are different: --no-files registers the source without the
  // value, while giving no files at all registers it with an empty text.
  std::optional<std::string> value;
  if (!options.no_files) {
    std::string joined;
    // Paths are joined with semicolons and none at either end, so "a.dll" and "b.dll" give
    // "a.dll;b.dll".
    for (const std::string& file : files) joined += (joined.empty() ? "" : ";") + file;
    value = joined;
  }
  auto store = OpenStore(db);  // the registry lives in the store's database
  Check(platform::standin::RegisterEventSource(store->Path(), options.log, options.source, value),
        "registering the event source");
  fmt::print("{}\\{}\\{} EventMessageFile={}\n", platform::standin::kEventLogSourcesKey, options.log,
             options.source, value ? *value : "(none)");
  return 0;
}

// ---- list, clear, channels, outage ---------------------------------------------------------

// Declares the event log service away ("on") or back ("off") for every reader of the store, as a
// service that stops or restarts does: their reads and subscriptions fail until it is back.
int RunOutage(const std::string& db, const std::string& state) {
  // The state lives in a marker file whose path is derived from the store's path, so it outlasts
  // this process and holds until "off" is run.
  auto store = OpenStore(db);
  const std::filesystem::path marker = platform::standin::ServiceOutageMarker(store->Path());
  if (state == "on") {
    // Nothing is written: the file's existence is the signal. Opening an existing file succeeds as
    // well, so saying "on" twice does no harm.
    std::ofstream created(marker);
    if (!created) FailWith(fmt::format("cannot create {}", marker.string()));
  } else {
    std::error_code error;
    // Removing a file that is not there is no error for this call, so "off" succeeds even when the
    // service was not away.
    std::filesystem::remove(marker, error);
    if (error) FailWith(fmt::format("cannot remove {}: {}", marker.string(), error.message()));
  }
  // The readers look at the marker when the store tells them of a change.
  platform::standin::TouchChangeMarker(EventStore::ChangeMarker(store->Path()));
  fmt::print("event log service {}\n", state == "on" ? "away" : "back");
  return 0;
}

int RunList(const std::string& db, const std::string& channel_name, std::size_t max, bool xml) {
  auto store = OpenStore(db);
  auto channel = Check(store->FindChannel(channel_name), "finding the channel");
  // An unknown channel is a successful lookup without a result, so it needs its own message apart
  // from store errors.
  if (!channel) FailWith(fmt::format("channel '{}' does not exist", channel_name));
  // Reading goes backward from the highest number a signed 64-bit integer can hold,
  // 9223372036854775807, which stands for "from the newest event".
  auto events = Check(store->ReadBackward(channel->id, UINT64_MAX >> 1, max), "reading events");
  for (const auto& event : events) {
    if (xml) {
      fmt::print("{}\n", event.xml);
    } else {
      fmt::print("{}\t{}\t{}\t{}\t{}\n", event.record_id,
                 platform::standin::FormatSystemTime(event.time_created_ns), event.level, event.event_id,
                 event.provider);
    }
  }
  return 0;
}

int RunClear(const std::string& db, const std::string& channel) {
  auto store = OpenStore(db);
  auto removed = Check(store->ClearChannel(channel), "clearing the channel");
  fmt::print("cleared {} events from {}\n", removed, channel);
  return 0;
}

int RunChannels(const std::string& db) {
  auto store = OpenStore(db);
  for (const auto& channel : Check(store->Channels(), "listing channels")) {
    fmt::print("{}\t{} events\tnext record {}\n", channel.name, channel.event_count, channel.next_record);
  }
  return 0;
}

int RunChannelAdd(const std::string& db, const std::string& name) {
  auto store = OpenStore(db);
  Check(store->CreateChannel(name), "creating the channel");
  return 0;
}

// ---- rules --------------------------------------------------------------------------------

int RunRules(const std::string& db, const std::string& config_path, bool match) {
  // The plugin's readers find the store the same way; --db must reach them too.
  if (!db.empty()) SetEnvironmentValue("QUILLON_EVENTLOG_DB", db);
  // The APIs are registered just when none are, so a second call in the same process does not add
  // them again.
  if (eventlog::Apis().Empty()) eventlog::RegisterAvailableApis(eventlog::Apis());
  processor::RulesDryRunOptions options;
  options.match = match;
  Check(processor::RunRulesDryRun(config_path, options, std::cout), "rules");
  // The report went through std::cout, so it is flushed here before success is returned.
  std::cout.flush();
  return 0;
}

// Works in two steps. Parsing fills the local variables and lets the chosen command store its work
// in action; the work runs after parsing has succeeded. This keeps the exit statuses apart: what
// goes wrong in the first step gives 2, what goes wrong in the second gives 1.
int Main(int argc, char** argv) {
  CLI::App app{
      "Writes, imports, lists and clears events of the Quillon event store; registers event sources.",
      "quillon-evt"};
  app.footer(
      "The store is QUILLON_EVENTLOG_DB, or $XDG_DATA_HOME/quillon/eventlog.db (~/.local/share/...).\n"
      "Exit status: 0 done, 1 the operation failed, 2 wrong command line.");
  app.require_subcommand(1);
  std::string db;
  app.add_option("--db", db, "event store file (overrides QUILLON_EVENTLOG_DB)");
  // The stored functions refer to the variables of this function, which is sound because action is
  // called before Main returns. A new command needs its variables declared at this level, not
  // inside its callback.
  std::function<int()> action;

  WriteOptions write;
  auto* write_command = app.add_subcommand("write", "Write one event (or --count copies)");
  write_command->add_option("-c,--channel", write.channel, "channel")->capture_default_str();
  write_command->add_option("-p,--provider", write.provider, "provider name")->required();
  write_command->add_option("-i,--id", write.event_id, "event id (0-65535)")->required();
  write_command
      ->add_option("-l,--level", write.level,
                   "level: 0-255 or critical, error, warning, information, verbose")
      ->capture_default_str();
  write_command->add_option("--task", write.task, "task number")->capture_default_str();
  write_command->add_option("--opcode", write.opcode, "opcode number")->capture_default_str();
  write_command->add_option("--keywords", write.keywords, "keyword mask")->capture_default_str();
  write_command->add_option("--qualifiers", write.qualifiers, "EventID qualifiers");
  auto* time_option =
      write_command->add_option("--time", write.time, "creation time (RFC 3339); default now");
  write_command->add_option("--age", write.age, "created this many seconds ago")->excludes(time_option);
  write_command->add_option("--computer", write.computer, "computer name; default this host");
  write_command->add_option("--user", write.user, "user SID (S-1-...)");
  write_command->add_option("-d,--data", write.data,
                            "EventData item Name=Value (repeatable; no '=' for unnamed)");
  write_command->add_option("-m,--message", write.message, "message text, written as an unnamed Data item");
  // The lower bound of 1 means a successful write has at least one event to report.
  write_command->add_option("--count", write.count, "write this many copies")
      ->check(CLI::Range(1u, 10000000u));
  write_command->callback([&] { action = [&] { return RunWrite(db, write); }; });

  std::vector<std::string> import_files;
  std::string import_channel;
  bool create_channels = false;
  bool import_quiet = false;
  auto* import_command = app.add_subcommand(
      "import", "Import event XML (wevtutil qe /f:xml export, one per line, or JSON lines)");
  import_command->add_option("files", import_files, "files to read; - for standard input")->required();
  import_command->add_option("-c,--channel", import_channel, "write all events into this channel");
  import_command->add_flag("--create-channels", create_channels, "create channels that do not exist");
  import_command->add_flag("-q,--quiet", import_quiet, "print nothing on success");
  import_command->callback([&] {
    action = [&] { return RunImport(db, import_files, import_channel, create_channels, import_quiet); };
  });

  auto* publisher_command = app.add_subcommand("publisher", "Register, list and remove publishers");
  publisher_command->require_subcommand(1);
  std::string publisher_file;
  auto* publisher_add = publisher_command->add_subcommand("add", "Register a publisher from a JSON file");
  publisher_add
      ->add_option("file", publisher_file,
                   "JSON: {\"name\":..., \"messages\":{\"1000\":\"text %1\"}, \"levels\":{...}, "
                   "\"tasks\":{...}, \"opcodes\":{...}, \"keywords\":{\"0x1\":...}}")
      ->required();
  publisher_add->callback([&] { action = [&] { return RunPublisherAdd(db, publisher_file); }; });
  bool publisher_json = false;
  auto* publisher_list = publisher_command->add_subcommand("list", "List registered publishers");
  publisher_list->add_flag("--json", publisher_json, "print each definition as JSON");
  publisher_list->callback([&] { action = [&] { return RunPublisherList(db, publisher_json); }; });
  std::string publisher_name;
  auto* publisher_remove = publisher_command->add_subcommand("remove", "Remove a publisher");
  publisher_remove->add_option("name", publisher_name, "publisher name")->required();
  publisher_remove->callback([&] { action = [&] { return RunPublisherRemove(db, publisher_name); }; });

  SourceOptions source;
  auto* source_command =
      app.add_subcommand("source", "Register classic event sources with their message files");
  source_command->require_subcommand(1);
  auto* source_add = source_command->add_subcommand(
      "add", "Register an event source of a log with its message files (replaces an earlier registration)");
  source_add->add_option("log", source.log, "event log, such as Application")->required();
  source_add->add_option("source", source.source, "event source name")->required();
  source_add->add_option("-f,--file", source.files,
                         "message file path, %VAR% references allowed (repeatable, kept in order)");
  // The two options need each other, so giving one alone is a command line error. RunSourceAdd
  // relies on this when it takes the write path as given whenever messages is.
  auto* messages_option = source_add->add_option(
      "--messages", source.messages, "JSON {\"<id>\": \"<text with %1..%99>\"} to write as a message file");
  auto* write_option =
      source_add->add_option("--write", source.write, "where to write the message file of --messages");
  messages_option->needs(write_option);
  write_option->needs(messages_option);
  source_add->add_flag("--no-files", source.no_files, "register the source without an EventMessageFile value")
      ->excludes(messages_option);
  source_add->callback([&] { action = [&] { return RunSourceAdd(db, source); }; });

  auto* account_command = app.add_subcommand("account", "Register accounts for SID lookup");
  account_command->require_subcommand(1);
  Account account;
  std::string account_type = "user";
  auto* account_add = account_command->add_subcommand("add", "Register an account under a SID");
  account_add->add_option("--sid", account.sid, "SID text, S-1-...")->required();
  account_add->add_option("--name", account.name, "account name")->required();
  account_add->add_option("--domain", account.domain, "domain name");
  account_add->add_option("--type", account_type, "account type: " + AccountTypeChoices())
      ->capture_default_str();
  account_add->callback([&] { action = [&] { return RunAccountAdd(db, account, account_type); }; });

  std::string list_channel;
  std::size_t list_max = 20;
  bool list_xml = false;
  auto* list_command = app.add_subcommand("list", "List the events of a channel, newest first");
  list_command->add_option("channel", list_channel, "channel")->required();
  list_command->add_option("-n,--max", list_max, "at most this many events")->capture_default_str();
  list_command->add_flag("--xml", list_xml, "print each event's XML");
  list_command->callback([&] { action = [&] { return RunList(db, list_channel, list_max, list_xml); }; });

  std::string outage_state;
  auto* outage_command = app.add_subcommand(
      "outage", "Make the event log service away (on) or back (off) for the readers of the store");
  // The check leaves two possible words, so RunOutage can treat whatever is not "on" as "off".
  outage_command->add_option("state", outage_state, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
  outage_command->callback([&] { action = [&] { return RunOutage(db, outage_state); }; });

  std::string clear_channel;
  auto* clear_command = app.add_subcommand("clear", "Remove all events of a channel (numbering goes on)");
  clear_command->add_option("channel", clear_channel, "channel")->required();
  clear_command->callback([&] { action = [&] { return RunClear(db, clear_channel); }; });

  auto* channels_command = app.add_subcommand("channels", "List channels, or add one");
  std::string new_channel;
  auto* channels_add = channels_command->add_subcommand("add", "Create a channel");
  channels_add->add_option("name", new_channel, "channel name")->required();
  channels_add->callback([&] { action = [&] { return RunChannelAdd(db, new_channel); }; });
  // This callback also runs for "channels add". The subcommand's callback comes first and has set
  // action by then, so the test keeps the listing from replacing it.
  channels_command->callback([&] {
    if (!action) action = [&] { return RunChannels(db); };
  });

  std::string rules_config;
  bool rules_match = false;
  auto* rules_command = app.add_subcommand(
      "rules", "Show what each rule of a configuration does: its reader, reader configuration and query");
  rules_command->add_option("config", rules_config, "the plugin's configuration file")->required();
  rules_command->add_flag(
      "--match", rules_match,
      "also read what the store holds now and print the JSON body of every event the rule "
      "keeps, one per line");
  rules_command->callback([&] { action = [&] { return RunRules(db, rules_config, rules_match); }; });

  // The help requests are caught first because they derive from ParseError and would otherwise end
  // with the usage status. For them, exit prints the help and returns 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // A mistyped command leaves its word unparsed, and the error would only say that a command is
    // required: the word is named instead.
    if (const auto unparsed = app.remaining(true);
        dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !unparsed.empty() &&
        !unparsed.front().starts_with("-")) {
      // Taken when a command is missing and the first leftover does not start with "-". For
      // "quillon-evt lst" this names "lst"; a leftover such as "--bogus" gets the library's own
      // message.
      fmt::print(stderr, "quillon-evt: unknown command '{}'\nRun with --help for more information.\n",
                 unparsed.front());
      return kExitUsage;
    }
    // The call is made for the message it prints. Its return value is dropped, since the library
    // has many codes of its own and this tool documents 2 for a wrong command line.
    app.exit(error);
    return kExitUsage;
  }
  try {
    // Without a chosen action there is nothing to run, and that counts as wrong usage.
    return action ? action() : kExitUsage;
  } catch (const Failure& failure) {
    // Failure does not derive from std::exception, so it needs this handler of its own. The one
    // below covers exceptions thrown by the libraries, which give the same exit status.
    fmt::print(stderr, "quillon-evt: {}\n", failure.text);
    return kExitFailed;
  } catch (const std::exception& error) {
    fmt::print(stderr, "quillon-evt: {}\n", error.what());
    return kExitFailed;
  }
}

}  // namespace
}  // namespace quillon::tools::evt

int main(int argc, char** argv) {
  // These process-wide settings are made before Main, and so before an import can start its
  // threads.
  quillon::KeepXmlParserPages();
#if defined(__GLIBC__)
  // An import's threads free a batch's memory and allocate the next one's right after: heaps that
  // were handed back to the system in between would have every page of it faulted in again.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  return quillon::tools::evt::Main(argc, argv);
}
