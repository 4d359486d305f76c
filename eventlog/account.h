// Completes the account of an event's security identifier from the local machine.
#pragma once

#include "eventlog/event.h"
#include "platform/accounts.h"
#include "support/error.h"

namespace quillon::eventlog {

// Fills Name, Domain and Type of `sid` from its Identifier by a lookup on the local machine. Succeeds
// without doing anything when `sid` is null or has no Identifier. A failed conversion or lookup returns
// the system error and leaves the three fields unchanged.
Status PopulateAccount(SID* sid, const platform::AccountLookup& accounts = platform::LocalAccounts());

}  // namespace quillon::eventlog
