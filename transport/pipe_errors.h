// The errors both pipe implementations of every system return, so that their texts and kinds stay
// the same everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>


#include "support/error.h"
#include "transport/pipe.h"

namespace quillon::transport {

// "file has already been closed" (IsFileClosing).
Error FileClosingError();
// "use of closed network connection" (IsListenerClosed).
Error ListenerClosedError();
// "convert <sddl>: <reason>", carrying an SddlConversionDetail; `cause` (when given) stays reachable.
Error SddlConversionError(std::string_view sddl, std::string reason);
// "open <name>: <cause>".
Error OpenPipeError(std::string_view pipe_name, Error cause);

// The <Name> of "\\.\pipe\<Name>", or the error "invalid pipe name" when the name has another form,
// or a <Name> that is empty, starts with "." or holds "/", "\" or NUL.
Result<std::string> PipeBaseName(std::string_view pipe_name);

namespace fallback {

// An error of the fallback implementation: `text`, a time-out when `timeout` is set.
Error PipeError(std::string text, bool timeout);

Error InvalidPipeAddressError(std::string_view name);
Error DialTimedOutError(std::string_view name);
Error IoTimedOutError(std::string_view name);
Error PipeClosedError();

// The pause between two attempts to reach a pipe that is missing or busy.
inline constexpr std::chrono::milliseconds kDialRetryInterval{100};

}  // namespace fallback
}  // namespace quillon::transport
