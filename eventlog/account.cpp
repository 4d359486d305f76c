/*
 * Converts the textual identifier to its binary form, looks the account up with that, and writes
 * to the caller's struct only after both steps have succeeded.
 */
#include "eventlog/account.h"

namespace quillon::eventlog {

Status PopulateAccount(SID* sid, const platform::AccountLookup& accounts) {
  if (sid == nullptr || sid->Identifier.empty()) return Ok();
  auto binary = accounts.ConvertStringSidToSid(sid->Identifier);
  if (!binary) return Fail(binary.error());
  auto account = accounts.LookupAccountSid(*binary);
  if (!account) return Fail(account.error());
  sid->Name = std::move(account->name);
  sid->Domain = std::move(account->domain);
  sid->Type = static_cast<SIDType>(account->kind);
  return Ok();
}

}  // namespace quillon::eventlog
