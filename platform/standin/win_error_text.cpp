// The texts Windows gives for the error numbers the stand-ins report, as a fixed table.
#include <fmt/format.h>

#include "platform/win_errors.h"

namespace quillon::platform {
namespace {

// Turns a Windows error number into its English text. WinErrorText scans a constant table of
// number and text pairs and returns a copy of the first match. A number outside the table still
// gets a sentence with the number in hex, so the result is never empty.
struct KnownError {
  std::uint32_t code;
  // Views a string literal, which lives as long as the program, so the table itself owns no
  // memory.
  std::string_view text;
};

// The order carries no meaning because the lookup is a plain scan, so a new entry can go anywhere;
// if a number appeared twice, the earlier entry would win. Texts are returned as written: the %1
// in the last one is not filled in.
constexpr KnownError kKnownErrors[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorNotFound, "Element not found."},
    {kErrorNoneMapped, "No mapping between account names and security IDs was done."},
    {kErrorInvalidSid, "The security ID structure is invalid."},
    {kErrorInternalError, "An internal error occurred."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kRpcServerUnavailable, "The RPC server is unavailable."},
    {kRpcInvalidBound, "The array bounds are invalid."},
    {kErrorInvalidOperation, "The operation identifier is not valid."},
    {kErrorEvtInvalidChannelPath, "The specified channel path is invalid."},
    {kErrorEvtInvalidQuery, "The specified query is invalid."},
    {kErrorEvtPublisherMetadataNotFound, "The publisher metadata cannot be found in the resource."},
    {kErrorEvtChannelNotFound, "The specified channel could not be found."},
    {kErrorEvtMessageNotFound,
     "The message resource is present but the message is not found in the string/message table"},
    {kErrorEvtMessageIdNotFound, "The message id for the desired message could not be found."},
    {kErrorEvtUnresolvedValueInsert, "The substitution string for insert index (%1) could not be found."},
};

}  // namespace

std::string WinErrorText(std::uint32_t code) {
  for (const auto& known : kKnownErrors) {
    if (known.code == code) return std::string(known.text);
  }
  // The number is printed in lowercase hex without padding: 1234, which the table lacks, ends up
  // as 0x4d2.
  return fmt::format(
      "The system cannot find message text for message number 0x{:x} in the message file for System.", code);
}

}  // namespace quillon::platform
