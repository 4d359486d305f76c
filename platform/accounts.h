// Account lookup of the local machine: a security identifier (SID) in its text form ("S-1-5-18") is
// converted to its binary form, and the binary form is looked up to the account's name, its domain and
// its kind. Failures carry the Windows error number (kErrorInvalidSid, kErrorNoneMapped, ...) as their
// system code and the system's text for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon::platform {

// The kinds of account the lookup reports (the Windows SID_NAME_USE numbers).
enum class AccountKind : std::uint32_t {
  kUser = 1,
  kGroup = 2,
  kDomain = 3,
  kAlias = 4,
  kWellKnownGroup = 5,
  kDeletedAccount = 6,
  kInvalid = 7,
  kUnknown = 8,
  kComputer = 9,
  kLabel = 10,
};

struct Account {
  std::string name;
  std::string domain;
  AccountKind kind = AccountKind::kUnknown;

  bool operator==(const Account&) const = default;
};

// The binary form of a SID: revision (1), sub-authority count, 48-bit identifier authority in big-endian
// order, then each 32-bit sub-authority in little-endian order.
using SidBytes = std::vector<std::uint8_t>;

class AccountLookup {
 public:
  virtual ~AccountLookup() = default;

  // Converts the text form of a SID to its binary form. A text that is not a SID fails with
  // kErrorInvalidSid.
  virtual Result<SidBytes> ConvertStringSidToSid(std::string_view sid_text) const = 0;

  // Looks the account of a binary SID up on the local machine. Malformed bytes fail with
  // kErrorInvalidSid, a SID without an account with kErrorNoneMapped.
  virtual Result<Account> LookupAccountSid(std::span<const std::uint8_t> sid) const = 0;
};

// The lookup of this machine (process-wide, thread-safe).
AccountLookup& LocalAccounts();

// The text form of a binary SID ("S-1-5-32-544"); fails with kErrorInvalidSid for malformed bytes.
Result<std::string> SidToString(std::span<const std::uint8_t> sid);

}  // namespace quillon::platform
