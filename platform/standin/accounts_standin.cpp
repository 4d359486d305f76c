/*
 * Answers which account a SID belongs to. A SID text is parsed into the binary form, and turning
 * that back into text gives the one spelling used as the key of the account table. A lookup tries
 * the table first and then the resolver, if one is installed; for the process-wide instance that
 * resolver queries the event store. A shared mutex guards the table and the resolver, while the
 * store-backed resolver has a mutex of its own.
 */
#include "platform/standin/accounts_standin.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/standin/event_store.h"
#include "platform/win_errors.h"

namespace quillon::platform {
namespace {

Error InvalidSid() {
  return WinError(kErrorInvalidSid);
}
Error NoneMapped() {
  return WinError(kErrorNoneMapped);
}

// Succeeds only when the whole text is one number that fits the type of `out`. from_chars reports
// overflow through `ec` but stops quietly at the first foreign character, so the end check is what
// rejects "18x". Leading zeros pass, so "007" gives 7.
template <typename Number>
bool ParseNumber(std::string_view text, Number& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The SDDL abbreviations that Windows also accepts in place of a SID text.
std::string_view ExpandAlias(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"NU", "S-1-5-2"},
      {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},      {"AN", "S-1-5-7"},      {"AU", "S-1-5-11"},
      {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"BA", "S-1-5-32-544"},
      {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"BO", "S-1-5-32-551"}, {"RD", "S-1-5-32-555"},
  };
  // Only a whole, upper-case match counts; any other text is returned unchanged and left for
  // ParseSid to judge.
  for (const auto& [alias, sid] : kAliases) {
    if (text == alias) return sid;
  }
  return text;
}

// Builds the binary SID: revision, sub-authority count, six authority bytes with the highest
// first, then four bytes per sub-authority with the lowest first. "S-1-0x5-18" splits into "1",
// "0x5" and "18" and becomes 01 01, 00 00 00 00 00 05, 12 00 00 00 in hex.
Result<SidBytes> ParseSid(std::string_view text) {
  text = ExpandAlias(text);
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return Fail(InvalidSid());
  text.remove_prefix(2);

  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dash = text.find('-');
    // For the last part `dash` is npos and substr takes all that is left. A trailing or doubled
    // dash yields an empty part, which ParseNumber later refuses.
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  constexpr std::size_t kMaxSubAuthorities = 15;
  // The first two parts are the revision and the authority, so 2 to 17 parts are accepted and
  // "S-1-5", with no sub-authorities, passes. The upper limit also keeps the count within its
  // single byte.
  if (parts.size() < 2 || parts.size() > 2 + kMaxSubAuthorities) return Fail(InvalidSid());

  std::uint8_t revision = 0;
  if (!ParseNumber(parts[0], revision) || revision != 1) return Fail(InvalidSid());

  std::uint64_t authority = 0;
  std::string_view authority_text = parts[1];
  if (authority_text.starts_with("0x") || authority_text.starts_with("0X")) {
    // The prefix is cut off because from_chars does not accept "0x" even in base 16. The shift
    // refuses values that need more than the six bytes written below.
    if (!ParseNumber(authority_text.substr(2), authority, 16) || authority >> 48 != 0)
      return Fail(InvalidSid());
  } else {
    // A decimal authority must fit 32 bits; larger ones are accepted only in the hexadecimal form.
    std::uint32_t decimal = 0;
    if (!ParseNumber(authority_text, decimal)) return Fail(InvalidSid());
    authority = decimal;
  }

  SidBytes sid;
  sid.reserve(8 + 4 * (parts.size() - 2));
  sid.push_back(revision);
  sid.push_back(static_cast<std::uint8_t>(parts.size() - 2));
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(authority >> shift));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint32_t sub = 0;
    if (!ParseNumber(parts[i], sub)) return Fail(InvalidSid());
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<std::uint8_t>(sub >> shift));
  }
  return sid;
}

}  // namespace

// The trip through the binary form gives AddAccount and RemoveAccount the same key text that
// LookupAccountSid derives from a binary SID, however the caller spelled it.
Result<std::string> CanonicalSidText(std::string_view sid_text) {
  auto bytes = ParseSid(sid_text);
  if (!bytes) return Fail(bytes.error());
  return SidToString(*bytes);
}

StandinAccountLookup::StandinAccountLookup() {
  struct WellKnown {
    const char* sid;
    const char* name;
    const char* domain;
    AccountKind kind;
  };
  // These texts become table keys without passing through CanonicalSidText, so a new entry must
  // already be spelled the way SidToString writes it, or lookups will miss it.
  static constexpr WellKnown kWellKnown[] = {
      {"S-1-0-0", "NULL SID", "", AccountKind::kWellKnownGroup},
      {"S-1-1-0", "Everyone", "", AccountKind::kWellKnownGroup},
      {"S-1-2-0", "LOCAL", "", AccountKind::kWellKnownGroup},
      {"S-1-2-1", "CONSOLE LOGON", "", AccountKind::kWellKnownGroup},
      {"S-1-3-0", "CREATOR OWNER", "", AccountKind::kWellKnownGroup},
      {"S-1-3-1", "CREATOR GROUP", "", AccountKind::kWellKnownGroup},
      {"S-1-5-1", "DIALUP", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-2", "NETWORK", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-3", "BATCH", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-4", "INTERACTIVE", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-6", "SERVICE", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-7", "ANONYMOUS LOGON", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-9", "ENTERPRISE DOMAIN CONTROLLERS", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-10", "SELF", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-14", "REMOTE INTERACTIVE LOGON", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-15", "This Organization", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-17", "IUSR", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-18", "SYSTEM", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", AccountKind::kWellKnownGroup},
      {"S-1-5-32-544", "Administrators", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-32-545", "Users", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-32-546", "Guests", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-32-547", "Power Users", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-32-551", "Backup Operators", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-32-555", "Remote Desktop Users", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-32-573", "Event Log Readers", "BUILTIN", AccountKind::kAlias},
      {"S-1-5-80-0", "ALL SERVICES", "NT SERVICE", AccountKind::kWellKnownGroup},
      {"S-1-5-90-0", "Window Manager", "Window Manager", AccountKind::kWellKnownGroup},
      {"S-1-16-0", "Untrusted Mandatory Level", "Mandatory Label", AccountKind::kLabel},
      {"S-1-16-4096", "Low Mandatory Level", "Mandatory Label", AccountKind::kLabel},
      {"S-1-16-8192", "Medium Mandatory Level", "Mandatory Label", AccountKind::kLabel},
      {"S-1-16-12288", "High Mandatory Level", "Mandatory Label", AccountKind::kLabel},
      {"S-1-16-16384", "System Mandatory Level", "Mandatory Label", AccountKind::kLabel},
  };
  for (const WellKnown& entry : kWellKnown) {
    accounts_.emplace(entry.sid, Account{entry.name, entry.domain, entry.kind});
  }
}

Result<SidBytes> StandinAccountLookup::ConvertStringSidToSid(std::string_view sid_text) const {
  return ParseSid(sid_text);
}

Result<Account> StandinAccountLookup::LookupAccountSid(std::span<const std::uint8_t> sid) const {
  auto text = SidToString(sid);
  if (!text) return Fail(text.error());
  Resolver resolver;
  {
    // A shared lock lets lookups run side by side. The account is copied out while the lock is
    // held, and the resolver is copied too, so that a concurrent SetResolver cannot replace it in
    // the middle of a call.
    std::shared_lock lock(mutex_);
    if (auto found = accounts_.find(*text); found != accounts_.end()) return found->second;
    resolver = resolver_;
  }
  // The resolver runs outside the lock so it may call back into this lookup.
  if (resolver) {
    // The answer is not stored in the table, so the resolver is asked again each time and changes
    // behind it show up at once.
    if (auto account = resolver(*text)) return *std::move(account);
  }
  return Fail(NoneMapped());
}

Status StandinAccountLookup::AddAccount(std::string_view sid_text, Account account) {
  auto canonical = CanonicalSidText(sid_text);
  if (!canonical) return Fail(canonical.error());
  // Taken only after the text has been parsed, so a bad SID fails without holding up lookups.
  std::unique_lock lock(mutex_);
  accounts_.insert_or_assign(*std::move(canonical), std::move(account));
  return Ok();
}

// A text that is not a SID is ignored. Only the table entry goes: an installed resolver may still
// supply an account for the same SID.
void StandinAccountLookup::RemoveAccount(std::string_view sid_text) {
  auto canonical = CanonicalSidText(sid_text);
  if (!canonical) return;
  std::unique_lock lock(mutex_);
  if (auto found = accounts_.find(*canonical); found != accounts_.end()) accounts_.erase(found);
}

void StandinAccountLookup::SetResolver(Resolver resolver) {
  std::unique_lock lock(mutex_);
  resolver_ = std::move(resolver);
}

namespace {

// Asks the event store for accounts registered with `quillon-evt account add`. The store is opened on
// the first question and kept while QUILLON_EVENTLOG_DB names the same store; a store that cannot be
// opened answers nothing (and is tried again).
class StoreAccountResolver {
 public:
  std::optional<Account> operator()(std::string_view sid_text) {
    // Held for the whole query, so callers on several threads take turns with the one store and
    // cannot swap it while another is using it.
    std::lock_guard lock(mutex_);
    const auto path = standin::EventStore::DefaultPath();
    if (!store_ || store_->Path() != path) {
      // The old store is let go before the new one is opened. If opening fails, `store_` stays
      // null, which is what makes the next call try again.
      store_.reset();
      auto opened = standin::EventStore::Open(path);
      if (!opened) return std::nullopt;
      store_ = std::move(*opened);
    }
    auto found = store_->FindAccountBySid(sid_text);
    // The outer check is for a failed query and the inner one for a SID with no account. Both
    // become nullopt, so LookupAccountSid reports kErrorNoneMapped in either case.
    if (!found || !*found) return std::nullopt;
    const auto& stored = **found;
    return Account{stored.name, stored.domain, static_cast<AccountKind>(stored.type)};
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<standin::EventStore> store_;
};

}  // namespace

StandinAccountLookup& StandinAccounts() {
  // The initializer runs once, even when several threads arrive together, so the resolver is in
  // place before anyone gets the reference, and a later call does not overwrite one installed
  // since.
  static StandinAccountLookup& instance = [&]() -> StandinAccountLookup& {
    static StandinAccountLookup lookup;
    // std::function needs a callable that can be copied, which the mutex in StoreAccountResolver
    // prevents, hence the shared pointer. It also means that the copy LookupAccountSid makes on
    // each table miss uses the same open store.
    lookup.SetResolver([resolver = std::make_shared<StoreAccountResolver>()](std::string_view sid_text) {
      return (*resolver)(sid_text);
    });
    return lookup;
  }();
  return instance;
}

AccountLookup& LocalAccounts() {
  return StandinAccounts();
}

}  // namespace quillon::platform
