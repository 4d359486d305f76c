// quillon-evt as an operator runs it: the built program in a process of its own on a scratch store,
// judged by its exit status and what it prints.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/standin/event_xml.h"
#include "platform/standin/wevt_standin.h"
#include "platform/tests/wevt_test_support.h"
#include "platform/win_errors.h"
#include "support/system.h"

#ifdef QUILLON_EVT_TOOL
namespace quillon::platform::standin {
namespace {

// What the tool promises: 0 done, 1 the operation failed, 2 the command line is wrong.
constexpr int kDone = 0;
constexpr int kFailed = 1;
// Code 1 also covers values typed on the command line: the tests expect a bad level, event id,
// time, SID or account type to end in 1. Code 2 is for a missing or unknown option or command,
// options that exclude each other, and `--count 0`.
constexpr int kUsage = 2;

struct ToolRun {
  // Starts at a value that is none of the three promised codes, so a run that never filled it in
  // fails a comparison with any of them.
  int status = -1;
  std::string out;
  std::string err;
};

// Inside single quotes the shell expands nothing, but a single quote cannot be escaped there
// either. So each one closes the quoting, adds an escaped quote and opens it again: `it's` becomes
// `'it'\''s'`. An empty text becomes `''` and so still reaches the tool as an argument.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Serves the trace texts and the expected usage line, not the shell: nothing is quoted here. An
// empty list gives an empty text.
std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// A newline at the end of the text makes no extra entry: "a\nb\n" gives two lines and an empty
// text gives none. A test that cares about the last newline has to compare the whole output
// instead.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each call of Tool starts a new process, so what one call leaves for the next has to be in the
// store file. The tests rely on this to check one command with the help of another.
class EvtToolTest : public testing::ScratchStore {
 protected:
  // Runs the tool on the scratch store with standard input from `input` (a file) or nothing.
  ToolRun Tool(const std::vector<std::string>& arguments, const std::string& input = "/dev/null") {
    // Both names are the same for every run and the shell truncates the files, so their text is
    // copied into the ToolRun before another run can overwrite it.
    const auto out = directory_ / "tool.out";
    const auto err = directory_ / "tool.err";
    // The program, the store path and each argument are quoted separately, so spaces, backslashes
    // and angle brackets arrive as typed and cannot split an argument or start a redirection.
    std::string command = fmt::format("{} --db {}", ShellQuoted(QUILLON_EVT_TOOL), ShellQuoted(db_.string()));
    for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
    // With /dev/null as input, a command that reads standard input meets its end at once instead
    // of waiting for a terminal.
    command += fmt::format(" < {} > {} 2> {}", ShellQuoted(input), ShellQuoted(out.string()),
                           ShellQuoted(err.string()));
    // std::system returns a wait status, not the exit code itself, and has to be taken apart with
    // the macros below.
    const int status = std::system(command.c_str());
    ToolRun run;
    // Anything but a normal exit of the shell, including a failure to start it, becomes -1, so it
    // cannot pass for one of the promised codes.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Read(out);
    run.err = Read(err);
    return run;
  }

  // The temporary stream is closed at the end of its statement, so the file is complete before its
  // path is handed out. Binary mode keeps the bytes as given, and using a name again replaces the
  // file.
  std::string File(const std::string& name, const std::string& text) {
    std::ofstream(directory_ / name, std::ios::binary) << text;
    return (directory_ / name).string();
  }

  // How many accounts the store file holds, whatever their SID text.
  int AccountRows() {
    sqlite3* db = nullptr;
    // Stays -1 if the store cannot be opened or the query fails, so a test that expects 0 rows
    // cannot pass by accident.
    int rows = -1;
    // Opening read-only also means that a missing store is an error here and not a new, empty
    // database.
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // SQLite calls the function once per result row with the columns as text. A count gives
      // exactly one row, so values[0] is there and not null.
      sqlite3_exec(
          db, "SELECT count(*) FROM accounts",
          [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::atoi(values[0]);
            // Zero lets sqlite3_exec go on; another value would make it stop with an error.
            return 0;
          },
          &rows, nullptr);
    }
    // Done after a failed open too, since SQLite usually hands out a handle even then; closing a
    // null one does nothing.
    sqlite3_close(db);
    return rows;
  }

 private:
  // A file that cannot be opened reads as an empty text, not as an error.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Points the plugin's event-log stand-in at a store for the life of the object.
class StoreForThisProcess {
 public:
  // The old value is copied into a string before the variable is set, because the pointer from
  // getenv may no longer be valid afterwards. The environment belongs to the whole process, so
  // objects of this class have to be nested, not interleaved.
  explicit StoreForThisProcess(const std::filesystem::path& db) {
    if (const char* previous = std::getenv("QUILLON_EVENTLOG_DB")) previous_ = previous;
    SetEnvironmentValue("QUILLON_EVENTLOG_DB", db.string());
  }
  // A variable that was not set before is removed again and not left as an empty one, which a
  // reader of the environment could tell apart.
  ~StoreForThisProcess() {
    if (previous_) {
      SetEnvironmentValue("QUILLON_EVENTLOG_DB", *previous_);
    } else {
      UnsetEnvironmentValue("QUILLON_EVENTLOG_DB");
    }
  }

 private:
  // Empty when the variable did not exist, which differs from having existed with an empty text.
  std::optional<std::string> previous_;
};

// The names a help text lists under "Subcommands:".
std::vector<std::string> SubcommandsListed(const std::string& help) {
  // Collects the first word of each indented line below the heading. With "Subcommands:" followed
  // by "  add   Adds one", the result is just "add"; without the heading it is empty.
  std::vector<std::string> names;
  bool listing = false;
  for (const std::string& line : Lines(help)) {
    if (line == "Subcommands:") {
      listing = true;
    } else if (listing && line.starts_with("  ")) {
      // Extraction skips the indentation and stops at the next blank, which leaves the description
      // out.
      std::istringstream(line) >> names.emplace_back();
    } else if (listing) {
      // The first line that is not indented by two spaces ends the list, an empty one included, so
      // indented lines of a later section are not taken for commands.
      break;
    }
  }
  // Sorted so that the comparison does not depend on the order in which the help prints the
  // commands.
  std::ranges::sort(names);
  return names;
}

// The table is used twice: as the commands to run and as the source of the subcommands each help
// text must list. A command added to the tool but not to the table, or the other way round,
// therefore fails at its parent.
TEST_F(EvtToolTest, HelpOfEveryCommandExitsZeroAndShowsItsUsage) {
  // Every command of the tool by the words that name it; the commands of a group are the entries
  // one word longer that start with the group's words.
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"write"},
      {"import"},
      {"publisher"},
      {"publisher", "add"},
      {"publisher", "list"},
      {"publisher", "remove"},
      {"source"},
      {"source", "add"},
      {"account"},
      {"account", "add"},
      {"list"},
      {"clear"},
      {"channels"},
      {"channels", "add"},
      {"rules"},
      {"outage"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE("quillon-evt " + Joined(command));
    // The empty entry is the tool itself, run with nothing but the help option.
    std::vector<std::string> arguments = command;
    arguments.push_back("--help");
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.status, kDone);
    EXPECT_EQ(run.err, "");
    // A command the tool does not have gets the help of its parent, which names the parent.
    std::vector<std::string> words = {"quillon-evt"};
    words.insert(words.end(), command.begin(), command.end());
    // For the entry publisher, add this looks for "Usage: quillon-evt publisher add [OPTIONS]", so
    // the full path of the command has to be there.
    EXPECT_NE(run.out.find("Usage: " + Joined(words) + " [OPTIONS]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Options:\n  -h,--help"), std::string::npos) << run.out;

    std::vector<std::string> children;
    for (const auto& other : commands) {
      // The length is compared first because std::equal reads as many words from `other` as
      // `command` has. For publisher this picks add, list and remove; for the empty entry it picks
      // the commands of one word.
      if (other.size() == command.size() + 1 && std::equal(command.begin(), command.end(), other.begin())) {
        children.push_back(other.back());
      }
    }
    std::ranges::sort(children);
    // A command without subcommands has no children in the table, so its help must list none.
    EXPECT_EQ(SubcommandsListed(run.out), children) << run.out;
  }
}

TEST_F(EvtToolTest, BadInputAndWrongCommandLinesAreRefusedWithAMessageAndChangeNothing) {
  // The files fail at different depths: XML that ends too early, XML with the wrong elements, text
  // that is no XML, JSON that is cut off, and valid JSON whose content does not fit.
  const std::string cut = File("cut.xml", "<Event><System><Provider Name='P'/>");
  const std::string config = File("config.xml", "<config><rule name='x'/></config>");
  const std::string text = File("text.xml", "not XML at all\n");
  const std::string not_json = File("lines.jsonl", "{\"xml\": \"<Event/>\"\n");
  const std::string not_event = File("other.jsonl", "{\"xml\": \"<Other/>\"}\n");
  const std::string bad_json = File("bad.json", "{\"name\": \"Svc\", ");
  const std::string nameless = File("nameless.json", "{\"messages\": {\"1\": \"text\"}}");
  const std::string bad_message_id =
      File("bad-id.json", "{\"name\": \"Svc\", \"messages\": {\"x\": \"text\"}}");
  // `status` also decides which form of message is expected, in the loop further down.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;  // a part of what is printed on standard error
  };
  // Several numbers lie one step past a limit: level 256, event id 65536, account types 0 and 11,
  // and 4294967296 in a SID, which no longer fits 32 bits. The long SID has sixteen parts after
  // its authority, where Windows allows fifteen. SY is the short form of S-1-5-18, so the refusal
  // has to name the expanded SID.
  const Case cases[] = {
      {{"write", "-c", "Nowhere", "-p", "P", "-i", "1"}, kFailed, "channel 'Nowhere' does not exist"},
      {{"list", "Nowhere"}, kFailed, "channel 'Nowhere' does not exist"},
      {{"clear", "Nowhere"}, kFailed, "channel 'Nowhere' does not exist"},
      {{"write", "-p", "P", "-i", "1", "-l", "bogus"}, kFailed, "bad level 'bogus'"},
      {{"write", "-p", "P", "-i", "1", "-l", "256"}, kFailed, "bad level '256'"},
      {{"write", "-p", "P", "-i", "1", "-l", "-1"}, kFailed, "bad level '-1'"},
      {{"write", "-p", "P", "-i", "65536"},
       kFailed,
       "bad event id '65536': expected a number from 0 to 65535"},
      {{"write", "-p", "P", "-i", "12x"}, kFailed, "bad event id '12x'"},
      {{"write", "-p", "P", "-i", "-3"}, kFailed, "bad event id '-3'"},
      {{"write", "-p", "P", "-i", "1", "--time", "yesterday"}, kFailed, "bad --time: 'yesterday'"},
      {{"write", "-p", "P", "-i", "1", "--time", "2024-13-01T00:00:00Z"}, kFailed, "bad --time"},
      {{"import", cut}, kFailed, "cut.xml: malformed XML"},
      {{"import", config}, kFailed, "config.xml: malformed XML at offset 8: unexpected element rule"},
      {{"import", text}, kFailed, "text.xml: malformed XML at offset 0"},
      {{"import", not_json}, kFailed, "lines.jsonl line 1: expected a JSON object with an \"xml\" text"},
      {{"import", not_event}, kFailed, "other.jsonl line 1: event XML has no Event root element"},
      {{"import", (directory_ / "missing.xml").string()}, kFailed, "cannot read"},
      {{"publisher", "add", bad_json}, kFailed, "bad.json: publisher definition is not valid JSON"},
      {{"publisher", "add", nameless}, kFailed, "needs a non-empty \"name\""},
      {{"publisher", "add", bad_message_id}, kFailed, "has the key 'x', which is not a number"},
      {{"publisher", "remove", "Nobody"}, kFailed, "publisher 'Nobody' is not registered"},
      {{"account", "add", "--sid", "S-1-x-y", "--name", "x"}, kFailed, "bad SID 'S-1-x-y'"},
      {{"account", "add", "--sid", "S-2-5-21-1", "--name", "x"}, kFailed, "bad SID 'S-2-5-21-1'"},
      {{"account", "add", "--sid", "S-1-5-21-", "--name", "x"}, kFailed, "bad SID 'S-1-5-21-'"},
      {{"account", "add", "--sid", "S-1-5-21-4294967296", "--name", "x"}, kFailed, "bad SID"},
      {{"account", "add", "--sid", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "--name", "x"},
       kFailed,
       "bad SID"},
      {{"account", "add", "--sid", "bob", "--name", "x"}, kFailed, "bad SID 'bob'"},
      {{"account", "add", "--sid", "SY", "--name", "mine"},
       kFailed,
       "SID 'S-1-5-18' is the well-known account 'NT AUTHORITY\\SYSTEM': it cannot be registered"},
      {{"account", "add", "--sid", "S-1-5-21-1", "--name", "x", "--type", "0"},
       kFailed,
       "bad account type '0': use user, group, domain, alias, wellknowngroup, deleted, invalid, unknown, "
       "computer, label or a number from 1 to 10"},
      {{"account", "add", "--sid", "S-1-5-21-1", "--name", "x", "--type", "11"}, kFailed, "bad account type"},
      {{"account", "add", "--sid", "S-1-5-21-1", "--name", "x", "--type", "admin"},
       kFailed,
       "bad account type"},
      {{}, kUsage, "A subcommand is required"},
      {{"publisher"}, kUsage, "A subcommand is required"},
      {{"lst", "Application"}, kUsage, "unknown command 'lst'"},
      {{"publisher", "lst"}, kUsage, "unknown command 'lst'"},
      {{"write", "-i", "1"}, kUsage, "--provider is required"},
      {{"write", "-p", "P"}, kUsage, "--id is required"},
      {{"write", "-p", "P", "-i", "1", "--count", "0"}, kUsage, "--count"},
      {{"write", "-p", "P", "-i", "1", "--bogus"}, kUsage, "--bogus"},
      {{"write", "-p", "P", "-i", "1", "--time", "2024-05-01T10:00:00Z", "--age", "5"},
       kUsage,
       "--time excludes --age"},
      {{"list"}, kUsage, "channel is required"},
      {{"import"}, kUsage, "files is required"},
      {{"account", "add", "--name", "x"}, kUsage, "--sid is required"},
      {{"account", "add", "--sid", "S-1-5-21-1"}, kUsage, "--name is required"},
      {{"publisher", "remove"}, kUsage, "name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("quillon-evt " + Joined(c.arguments));
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status);
    // Messages belong on standard error, so a script that reads the output of the tool gets
    // nothing from a refused command.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The two codes come with different texts: a failure starts with the program's name, while a
    // wrong command line ends with a pointer to the help.
    if (c.status == kFailed) {
      EXPECT_TRUE(run.err.starts_with("quillon-evt: ")) << run.err;
    } else {
      EXPECT_NE(run.err.find("Run with --help for more information."), std::string::npos) << run.err;
    }
  }

  // None of them wrote anything.
  const ToolRun channels = Tool({"channels"});
  // The next record number is checked as well as the count: an event stored and then taken back
  // could leave no events but a number above 1.
  EXPECT_EQ(channels.out,
            "Application\t0 events\tnext record 1\nForwardedEvents\t0 events\tnext record 1\n"
            "Security\t0 events\tnext record 1\nSetup\t0 events\tnext record 1\n"
            "System\t0 events\tnext record 1\n");
  EXPECT_EQ(Tool({"publisher", "list"}).out, "");
  // Counted in the store file itself, as the tool's account group has no command that lists
  // accounts.
  EXPECT_EQ(AccountRows(), 0);
}

// Another process's readers of the store learn of the outage from the store's change marker.
TEST_F(EvtToolTest, OutageOnAndOffMakeTheServiceGoAwayAndComeBackForTheStoresReaders) {
  // Puts a record into Application before this process opens the store, so there is an oldest
  // record to ask for.
  ASSERT_EQ(Tool({"write", "-p", "Svc", "-i", "1"}).status, kDone);
  auto api = platform::standin::StandinWevtApi::Open(db_);
  ASSERT_TRUE(api) << api.error().Text();
  // Any error counts as no answer; which error it is gets checked separately once the service is
  // away.
  const auto answers = [&] { return (*api)->OldestRecordNumber("Application").has_value(); };
  // The change is made by another process and may be noticed late, so the state is polled every 5
  // ms for up to 10 seconds. The question is asked once more at the end, and that answer decides.
  const auto await = [&](bool expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers() != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return answers() == expected;
  };
  ASSERT_TRUE(answers());

  ToolRun run = Tool({"outage", "on"});
  ASSERT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "event log service away\n");
  ASSERT_TRUE(await(false));
  auto oldest = (*api)->OldestRecordNumber("Application");
  ASSERT_FALSE(oldest);
  // Readers must see the code Windows gives when the service cannot be reached, not just some
  // failure.
  EXPECT_EQ(oldest.error().SystemCode(), platform::kRpcServerUnavailable);

  run = Tool({"outage", "off"});
  ASSERT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "event log service back\n");
  EXPECT_TRUE(await(true));
  // A word other than on or off counts as a wrong command line, unlike a bad level, which ends in
  // 1.
  EXPECT_EQ(Tool({"outage", "maybe"}).status, kUsage);
}

TEST_F(EvtToolTest, WrittenEventsAreListedNewestFirstAndClearingKeepsTheNumbering) {
  // An empty input is an export that held no events: nothing to import, and no failure.
  const ToolRun empty = Tool({"import", File("empty.xml", "")});
  EXPECT_EQ(empty.status, kDone) << empty.err;
  EXPECT_EQ(empty.out, "imported 0 events\n");

  ToolRun run = Tool({"write", "-p", "Svc", "-i", "100", "-l", "error", "--time", "2024-05-01T10:00:00Z",
                      "--computer", "h1", "--user", "S-1-5-18", "-d", "user=bob", "-m", "it broke"});
  ASSERT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "Application 1\n");
  // One call with a count of 2 prints a line for each event and takes two consecutive numbers. No
  // level is given, and the listing below shows 4 for both events.
  run = Tool({"write", "-p", "Svc", "-i", "101", "--time", "2024-05-01T10:00:01.5Z", "--count", "2"});
  ASSERT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "Application 2\nApplication 3\n");
  // Each channel numbers its own records, so the first event in System is 1 although Application
  // is already at 3.
  run = Tool({"write", "-c", "System", "-p", "Kernel", "-i", "7", "-l", "warning"});
  ASSERT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "System 1\n");

  // The columns are record number, time with nine decimals, level, event id and provider,
  // separated by tabs. The typed 01.5 seconds comes back as 01.500000000.
  const std::vector<std::string> listed = {
      "3\t2024-05-01T10:00:01.500000000Z\t4\t101\tSvc",
      "2\t2024-05-01T10:00:01.500000000Z\t4\t101\tSvc",
      "1\t2024-05-01T10:00:00.000000000Z\t2\t100\tSvc",
  };
  run = Tool({"list", "Application"});
  EXPECT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(Lines(run.out), listed);
  run = Tool({"list", "Application", "-n", "2"});
  // The limit keeps the newest events, so records 3 and 2 remain.
  EXPECT_EQ(Lines(run.out), std::vector<std::string>(listed.begin(), listed.begin() + 2));

  // Each event's XML on a line of its own, newest first, as the store keeps it.
  run = Tool({"list", "Application", "--xml"});
  ASSERT_EQ(run.status, kDone) << run.err;
  const std::vector<std::string> documents = Lines(run.out);
  ASSERT_EQ(documents.size(), 3u) << run.out;
  std::vector<std::uint64_t> record_ids;
  for (const std::string& xml : documents) {
    auto event = EventDocument::Parse(xml);
    ASSERT_TRUE(event) << xml << ": " << event.error().Text();
    record_ids.push_back(event->Fields().record_id);
  }
  EXPECT_EQ(record_ids, (std::vector<std::uint64_t>{3, 2, 1}));
  // Taken as a value because the parsed document is a temporary that is gone after this statement.
  // The last line of the listing is the oldest event, record 1.
  const EventFields oldest = EventDocument::Parse(documents.back())->Fields();
  EXPECT_EQ(oldest.channel, "Application");
  EXPECT_EQ(oldest.provider, "Svc");
  EXPECT_EQ(oldest.event_id, 100u);
  EXPECT_EQ(oldest.level, 2);
  // 1,714,557,600 seconds after the start of 1970 is 2024-05-01 10:00:00 UTC, here in nanoseconds.
  EXPECT_EQ(oldest.time_created_ns, 1'714'557'600'000'000'000);
  EXPECT_EQ(oldest.computer, "h1");
  EXPECT_EQ(oldest.user_sid, "S-1-5-18");
  // The -d option gives a named item, split at the equals sign; the -m text follows as an item
  // without a name.
  EXPECT_EQ(oldest.data,
            (std::vector<std::pair<std::string, std::string>>{{"user", "bob"}, {"", "it broke"}}));
  EXPECT_EQ(Lines(Tool({"list", "Application", "--xml", "-n", "1"}).out),
            std::vector<std::string>{documents.front()});

  ASSERT_EQ(Tool({"channels", "add", "Custom"}).status, kDone);
  run = Tool({"channels"});
  EXPECT_EQ(run.status, kDone) << run.err;
  // The next number is one above the highest given out: 4 after three events in Application, 2
  // after one in System. Channels are listed by name, so Custom stands second although it was
  // added last.
  EXPECT_EQ(run.out,
            "Application\t3 events\tnext record 4\nCustom\t0 events\tnext record 1\n"
            "ForwardedEvents\t0 events\tnext record 1\nSecurity\t0 events\tnext record 1\n"
            "Setup\t0 events\tnext record 1\nSystem\t1 events\tnext record 2\n");

  // Clearing empties the channel, and its numbering goes on where it was.
  run = Tool({"clear", "Application"});
  EXPECT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "cleared 3 events from Application\n");
  EXPECT_EQ(Tool({"list", "Application"}).out, "");
  EXPECT_NE(Tool({"channels"}).out.find("Application\t0 events\tnext record 4\n"), std::string::npos);
  // Number 4 and not 1: a record number given out before the clearing is not used again for
  // another event.
  EXPECT_EQ(Tool({"write", "-p", "Svc", "-i", "102"}).out, "Application 4\n");
  const std::vector<std::string> after = Lines(Tool({"list", "Application"}).out);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("4\t")) << after[0];
  // Clearing one channel leaves the events of the others in place.
  EXPECT_EQ(Lines(Tool({"list", "System"}).out).size(), 1u);
}

TEST_F(EvtToolTest, PublisherAddedFromJsonIsListedUntilRemoved) {
  const nlohmann::json definition = {
      {"name", "Svc"},
      {"messages", {{"100", "Service %1 failed"}, {"101", "Service %1 started"}}},
      {"levels", {{"2", "Bad"}}},
  };
  ToolRun run = Tool({"publisher", "add", File("svc.json", definition.dump())});
  ASSERT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(run.out, "publisher Svc registered (2 messages)\n");
  // From standard input too.
  run = Tool({"publisher", "add", "-"}, File("other.json", R"({"name": "Other"})"));
  ASSERT_EQ(run.status, kDone) << run.err;

  run = Tool({"publisher", "list"});
  EXPECT_EQ(run.status, kDone) << run.err;
  // Ordered by name, not by registration: Other was added second and comes first.
  EXPECT_EQ(run.out, "Other\t0 messages\nSvc\t2 messages\n");
  run = Tool({"publisher", "list", "--json"});
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  // Parsing without exceptions turns bad text into a discarded value. Index 1 is Svc, because the
  // order is the same as in the plain list.
  const auto listed = nlohmann::json::parse(lines[1], nullptr, false);
  EXPECT_EQ(listed.value("name", ""), "Svc");
  // JSON values are compared, so spacing and the order of the keys do not matter.
  EXPECT_EQ(listed["messages"], definition["messages"]);
  EXPECT_EQ(listed["levels"], definition["levels"]);

  // Names compare without regard to case, as on Windows.
  run = Tool({"publisher", "remove", "svc"});
  EXPECT_EQ(run.status, kDone) << run.err;
  EXPECT_EQ(Tool({"publisher", "list"}).out, "Other\t0 messages\n");
  // A second removal fails, even with the name written as it was registered, which shows that the
  // first one really took it out.
  EXPECT_EQ(Tool({"publisher", "remove", "Svc"}).status, kFailed);
}

TEST_F(EvtToolTest, AccountAddedByTheToolIsFoundByTheAccountLookupUnderItsStandardSid) {
  // `typed` goes to the tool and `standard` to the lookup, so a row passes only if the store keeps
  // the SID in its standard form.
  struct Case {
    std::string typed;
    std::string standard;
    std::string type;
    AccountKind kind;
  };
  // Leading zeros are dropped and do not mean octal: 007 becomes 7 and 01005 becomes 1005. An
  // authority in hex turns decimal when it is small, so 0x5 becomes 5, while 0x123456789abc does
  // not fit 32 bits and stays hex with capital letters. Types are given as names in either case
  // and as a number.
  const Case cases[] = {
      {"S-1-5-21-7-7-7-1004", "S-1-5-21-7-7-7-1004", "user", AccountKind::kUser},
      {"s-1-5-21-007-8-8-01005", "S-1-5-21-7-8-8-1005", "Computer", AccountKind::kComputer},
      {"S-1-0x5-21-9-9-9-513", "S-1-5-21-9-9-9-513", "2", AccountKind::kGroup},
      {"S-1-0x000000000005-21-9-9-9-4294967295", "S-1-5-21-9-9-9-4294967295", "deleted",
       AccountKind::kDeletedAccount},
      {"S-1-0x123456789abc-7", "S-1-0x123456789ABC-7", "well-known group", AccountKind::kWellKnownGroup},
  };
  // Set before the account lookup is first used here, so that it works on the scratch store. The
  // tool gets the same file through --db.
  StoreForThisProcess store(db_);
  AccountLookup& accounts = LocalAccounts();
  auto lookup = [&](const std::string& sid_text) -> Result<platform::Account> {
    auto sid = accounts.ConvertStringSidToSid(sid_text);
    if (!sid) return Fail(sid.error());
    return accounts.LookupAccountSid(*sid);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The name contains the standard SID, so an account found under the wrong SID would not
    // compare equal.
    const ToolRun run = Tool({"account", "add", "--sid", c.typed, "--name", "name of " + c.standard,
                              "--domain", "LAB", "--type", c.type});
    EXPECT_EQ(run.status, kDone) << run.err;
    EXPECT_EQ(run.err, "");
    auto account = lookup(c.standard);
    ASSERT_TRUE(account) << account.error().Text();
    EXPECT_EQ(*account, (platform::Account{"name of " + c.standard, "LAB", c.kind}));
  }

  // Another form of a registered SID names the same account, which it replaces.
  ASSERT_EQ(Tool({"account", "add", "--sid", "S-1-5-21-0007-7-7-1004", "--name", "renamed"}).status, kDone);
  auto renamed = lookup("S-1-5-21-7-7-7-1004");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  // Domain and type were left out this time. The result has no domain and is a user, so nothing of
  // the earlier LAB entry is merged in.
  EXPECT_EQ(*renamed, (platform::Account{"renamed", "", AccountKind::kUser}));
  // 1005 is registered under 7-8-8, not under 7-7-7, so a lookup that looked at the last number
  // alone would wrongly find it.
  auto unknown = lookup("S-1-5-21-7-7-7-1005");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().SystemCode(), kErrorNoneMapped);
}

}  // namespace
}  // namespace quillon::platform::standin
#endif
