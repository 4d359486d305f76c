// How pipe names, security descriptors and the pipe directory map onto Unix-domain sockets.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>

#include "support/error.h"
#include "transport/pipe_errors.h"

namespace quillon::transport::posix {

// The pipe directory from the environment (not checked or created).
Result<std::string> PipeDirectoryPath();

// Checks that `directory` is a real directory that is safe to keep sockets in. For a listener
// (`for_listener`) it is created owner-only when missing and must belong to this user with no access
// for group and others; for a client it may also belong to the superuser and must not be writable by
// group or others.
Status CheckPipeDirectory(const std::string& directory, bool for_listener);

// The <Name> of a pipe name (portable, pipe_errors.h).
using transport::PipeBaseName;

// The socket path for `pipe_name`, in a checked pipe directory. Errors read "open <name>: <reason>".
Result<std::string> SocketPathForPipe(std::string_view pipe_name, bool for_listener);

// The users a pipe admits.
struct PeerPolicy {
  std::set<uid_t> allowed;
  bool Allows(uid_t uid) const { return allowed.count(uid) != 0; }
};

// The policy of a pipe created by `owner` with the SDDL text `sddl` (empty: owner and superuser).
// An SDDL text outside what this system can express fails with "convert <sddl>: <reason>".
Result<PeerPolicy> PolicyFromSddl(std::string_view sddl, uid_t owner);

}  // namespace quillon::transport::posix
