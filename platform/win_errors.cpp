/*
 * Pairs a Windows error number with its WinErrorText, unknown numbers included.
 */
#include "platform/win_errors.h"

namespace quillon::platform {

Error WinError(std::uint32_t code) {
  return Error(WinErrorText(code), code);
}

}  // namespace quillon::platform
