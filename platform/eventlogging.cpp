/*
 * Turns a Windows error number into an Error: the numbers in a small local table get their text
 * from it, and the rest go to WinError.
 */
#include "platform/eventlogging.h"

#include "platform/win_errors.h"

namespace quillon::platform {

namespace {

struct KnownEventLoggingError {
  std::uint32_t code;
  std::string_view text;
};

// Texts are message templates: EventLoggingError copies %1 and %2 as they stand and fills in no
// values.
constexpr KnownEventLoggingError kEventLoggingErrors[] = {
    {kErrorHandleEOF, "Reached the end of the file."},
    {kErrorModNotFound, "The specified module could not be found."},
    {kErrorBadExeFormat, "%1 is not a valid Win32 application."},
    {kErrorMoreData, "More data is available."},
    {kErrorMrMidNotFound,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {kErrorEventlogFileCorrupt, "The event log file is corrupted."},
    {kErrorEventlogFileChanged, "The event log file has changed between read operations."},
    {kErrorUnsupportedType, "Data of this type is not supported."},
};

}  // namespace

Error EventLoggingError(std::uint32_t code) {
  for (const auto& known : kEventLoggingErrors) {
    if (known.code == code) return Error(std::string(known.text), code);
  }
  // Reached only when no table entry has this code.
  return WinError(code);
}

}  // namespace quillon::platform
