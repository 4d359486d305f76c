// The account lookup of this machine's stand-in: a table of accounts by SID text that starts with the
// well-known SIDs of every Windows machine and can be extended (directly, or by a resolver that is asked
// for SIDs the table does not hold, for example one backed by the event store).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/accounts.h"

namespace quillon::platform {

class StandinAccountLookup final : public AccountLookup {
 public:
  // Asked for a SID (canonical text form) that the table does not hold; nullopt means no account.
  using Resolver = std::function<std::optional<Account>(std::string_view sid_text)>;

  // A lookup that knows the well-known SIDs.
  StandinAccountLookup();

  Result<SidBytes> ConvertStringSidToSid(std::string_view sid_text) const override;
  Result<Account> LookupAccountSid(std::span<const std::uint8_t> sid) const override;

  // Adds or replaces the account of a SID; a text that is not a SID fails with kErrorInvalidSid.
  Status AddAccount(std::string_view sid_text, Account account);
  // Removes the account of a SID from the table (no effect when it has none).
  void RemoveAccount(std::string_view sid_text);
  // Installs (or, with an empty function, removes) the resolver.
  void SetResolver(Resolver resolver);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
  Resolver resolver_;
};

// The instance behind LocalAccounts() on this machine.
StandinAccountLookup& StandinAccounts();

// The standard text form of a SID text, as the lookup keys its accounts: "s-1-5-21-007-1004",
// "S-1-0x5-18" and "SY" become "S-1-5-21-7-1004", "S-1-5-18" and "S-1-5-18". Whatever
// ConvertStringSidToSid accepts is accepted; any other text fails with kErrorInvalidSid.
Result<std::string> CanonicalSidText(std::string_view sid_text);

}  // namespace quillon::platform
