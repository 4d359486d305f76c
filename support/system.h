// Small facilities of the operating system the process asks about itself and its host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The path the program runs from: on Linux argument 0 as the process was started with it (so it may
// be relative to the starting directory), on Windows the executable's full path. UTF-8.
std::string ProgramPath();

// The host's name; nothing when the system does not tell.
std::optional<std::string> HostName();

// The running process's id.
std::uint32_t ProcessId();

// Sets an environment variable of this process (seen by getenv and by the processes it starts).
// Returns false when the system refuses.
bool SetEnvironmentValue(const std::string& name, const std::string& value);
// Removes an environment variable of this process.
bool UnsetEnvironmentValue(const std::string& name);

// Creates a new directory of a name no other has: `prefix` followed by six random characters.
// Returns its path, or nothing when it cannot be created.
std::optional<std::string> MakeUniqueDirectory(const std::string& prefix);

// The characters that separate the parts of a path: "/" on Linux, "\" and "/" on Windows.
std::string_view PathSeparators();

// Ends the process at once with `status`: no destructors, exit handlers or buffer flushes run, so
// threads still at work cannot trip over objects torn down under them.
[[noreturn]] void ExitProcessNow(int status);

}  // namespace quillon
