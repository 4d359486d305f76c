// Standard Base64 (RFC 4648 alphabet, "=" padding) as used by the command protocol.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace quillon {

// Encodes bytes with padding and without line breaks.
std::string EncodeBase64(std::string_view bytes);

// Decodes strictly: standard alphabet only, padding required, carriage returns and line feeds are
// skipped wherever they appear, anything else fails with the offset of the offending input byte.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quillon
