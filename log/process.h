// Facts about the running process, computed on first use and kept for its life.
#pragma once

#include <string>
#include <string_view>

namespace quillon::logging {

// The base name of argument 0 of the process (for example "quillon"; on Windows, of the
// executable's path: "quillon.exe").
const std::string& ProcessName();
// The directory part of argument 0 as it was given (not made absolute); empty when argument 0 has
// no directory part.
const std::string& InvocationPath();
// The machine's host name; `fallback` when it cannot be determined (not kept, so a later call
// tries again).
std::string Hostname(std::string_view fallback);

// The base name and the directory part of a path as the process facts split argument 0: the text
// after the last separator ("/"; on Windows also "\"), and the text before it ("/" or "C:\" for a
// file in a root, "" for none).
std::string BaseName(std::string_view path);
std::string DirectoryPart(std::string_view path);

}  // namespace quillon::logging
