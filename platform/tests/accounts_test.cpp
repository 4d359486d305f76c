#include "platform/accounts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/standin/accounts_standin.h"
#include "platform/standin/event_store.h"
#include "platform/standin/sqlite_setup.h"
#include "platform/tests/wevt_test_support.h"
#include "platform/win_errors.h"

namespace quillon::platform {
namespace {

TEST(AccountsTest, SidTextRoundTripsThroughBinaryForm) {
  StandinAccountLookup accounts;
  struct Case {
    std::string text;
    std::string canonical;
    SidBytes bytes;
  };
  const Case cases[] = {
      {"S-1-5-18", "S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-5-32-544", "S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
      {"s-1-1-0", "S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"SY", "S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-5-21-4294967295",
       "S-1-5-21-4294967295",
       {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"S-1-0x123456789ABC-7",
       "S-1-0x123456789ABC-7",
       {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = accounts.ConvertStringSidToSid(c.text);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.bytes);
    auto text = SidToString(*bytes);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.canonical);
  }
}

TEST(AccountsTest, MalformedSidTextIsInvalidSid) {
  StandinAccountLookup accounts;
  for (std::string_view text :
       {"", "S", "S-", "S-1", "X-1-5-18", "S-2-5-18", "S-1--18", "S-1-5-18-", "S-1-5-abc", "S-1-5-+18",
        "S-1-5-4294967296", "S-1-4294967296-1", "S-1-0x1000000000000-1",
        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "bob"}) {
    SCOPED_TRACE(text);
    auto bytes = accounts.ConvertStringSidToSid(text);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().SystemCode(), kErrorInvalidSid);
    EXPECT_EQ(bytes.error().Text(), WinErrorText(kErrorInvalidSid));
  }
}

TEST(AccountsTest, MalformedSidBytesAreInvalidSid) {
  StandinAccountLookup accounts;
  const SidBytes cases[] = {
      {},
      {1, 1, 0, 0, 0, 0, 0, 5},               // one sub-authority announced, none present
      {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},  // unknown revision
      {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0},
  };
  for (const SidBytes& bytes : cases) {
    auto account = accounts.LookupAccountSid(bytes);
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().SystemCode(), kErrorInvalidSid);
  }
}

TEST(AccountsTest, WellKnownSidsResolve) {
  StandinAccountLookup accounts;
  struct Case {
    std::string sid;
    Account account;
  };
  const Case cases[] = {
      {"S-1-5-18", {"SYSTEM", "NT AUTHORITY", AccountKind::kWellKnownGroup}},
      {"S-1-5-19", {"LOCAL SERVICE", "NT AUTHORITY", AccountKind::kWellKnownGroup}},
      {"S-1-5-20", {"NETWORK SERVICE", "NT AUTHORITY", AccountKind::kWellKnownGroup}},
      {"S-1-5-32-544", {"Administrators", "BUILTIN", AccountKind::kAlias}},
      {"S-1-1-0", {"Everyone", "", AccountKind::kWellKnownGroup}},
      {"S-1-16-12288", {"High Mandatory Level", "Mandatory Label", AccountKind::kLabel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    auto bytes = accounts.ConvertStringSidToSid(c.sid);
    ASSERT_TRUE(bytes.has_value());
    auto account = accounts.LookupAccountSid(*bytes);
    ASSERT_TRUE(account.has_value()) << account.error().Text();
    EXPECT_EQ(*account, c.account);
  }
}

TEST(AccountsTest, UnknownSidIsNoneMappedUntilAddedOrResolved) {
  StandinAccountLookup accounts;
  auto bytes = accounts.ConvertStringSidToSid("S-1-5-21-1-2-3-1001");
  ASSERT_TRUE(bytes.has_value());

  auto missing = accounts.LookupAccountSid(*bytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().SystemCode(), kErrorNoneMapped);
  EXPECT_EQ(missing.error().Text(), WinErrorText(kErrorNoneMapped));

  // The resolver is asked with the canonical text and only for SIDs the table lacks.
  std::vector<std::string> asked;
  accounts.SetResolver([&](std::string_view sid) -> std::optional<Account> {
    asked.emplace_back(sid);
    if (sid == "S-1-5-21-1-2-3-1001") return Account{"alice", "CORP", AccountKind::kUser};
    return std::nullopt;
  });
  auto resolved = accounts.LookupAccountSid(*bytes);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->name, "alice");
  ASSERT_TRUE(accounts.LookupAccountSid(*accounts.ConvertStringSidToSid("S-1-5-18")).has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"S-1-5-21-1-2-3-1001"});

  // A table entry wins over the resolver, and removing it falls back to the resolver again.
  ASSERT_TRUE(accounts.AddAccount("s-1-5-21-1-2-3-1001", {"bob", "WORK", AccountKind::kUser}).has_value());
  EXPECT_EQ(accounts.LookupAccountSid(*bytes)->name, "bob");
  accounts.RemoveAccount("S-1-5-21-1-2-3-1001");
  EXPECT_EQ(accounts.LookupAccountSid(*bytes)->name, "alice");
  accounts.SetResolver(nullptr);
  EXPECT_FALSE(accounts.LookupAccountSid(*bytes).has_value());

  auto bad = accounts.AddAccount("not a sid", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().SystemCode(), kErrorInvalidSid);
}

using AccountStoreTest = standin::testing::ScratchStore;

// The SID texts of the accounts in the store file, as kept there.
std::vector<std::string> StoredSids(const std::filesystem::path& db) {
  std::vector<std::string> sids;
  sqlite3* connection = nullptr;
  const std::string file_name = standin::SqliteFileName(db);
  if (sqlite3_open_v2(file_name.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        connection, "SELECT sid FROM accounts ORDER BY sid",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
          return 0;
        },
        &sids, nullptr);
  }
  sqlite3_close(connection);
  return sids;
}

TEST_F(AccountStoreTest, StoreKeepsAccountsUnderTheStandardSidTextAndRefusesTextThatIsNoSid) {
  auto opened = standin::EventStore::Open(db_);
  ASSERT_TRUE(opened) << opened.error().Text();
  standin::EventStore& store = **opened;
  struct Case {
    std::string typed;
    std::string standard;
    std::string other_form;  // another text of the same SID
  };
  const Case cases[] = {
      {"s-1-5-21-007-7-7-1004", "S-1-5-21-7-7-7-1004", "S-1-5-21-7-07-7-1004"},
      {"S-1-0x5-21-1-2-3-500", "S-1-5-21-1-2-3-500", "s-1-5-21-1-2-3-0500"},
      {"S-1-0x123456789abc-7", "S-1-0x123456789ABC-7", "s-1-0X123456789ABC-007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(store.PutAccount({c.typed, "name of " + c.standard, "LAB", 1}));
    for (const std::string& text : {c.standard, c.typed, c.other_form}) {
      auto found = store.FindAccountBySid(text);
      ASSERT_TRUE(found) << found.error().Text();
      ASSERT_TRUE(*found) << text;
      EXPECT_EQ((*found)->name, "name of " + c.standard);
    }
  }
  for (std::string_view text : {"S-1-x-y", "S-2-5-21-1", "S-1-5-21-", "S-1-5-21-4294967296", "bob"}) {
    SCOPED_TRACE(text);
    auto put = store.PutAccount({std::string(text), "x", "", 1});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().FindSystemCode(), kErrorInvalidSid);
    EXPECT_EQ(put.error().Text(), fmt::format("bad SID '{}': {}", text, WinErrorText(kErrorInvalidSid)));
    auto found = store.FindAccountBySid(text);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ(StoredSids(db_),
            (std::vector<std::string>{"S-1-0x123456789ABC-7", "S-1-5-21-1-2-3-500", "S-1-5-21-7-7-7-1004"}));
}

}  // namespace
}  // namespace quillon::platform
