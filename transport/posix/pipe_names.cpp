/*
 * Turns a pipe name into a Unix-domain socket path and an SDDL text into the set of user ids a
 * pipe admits. For a path, the base name and the directory from the environment are joined and
 * measured first, and the directory is checked last, because for a listener that check may create
 * it. The SDDL part takes a small subset of the syntax and fails on the rest; entry flags and
 * rights are checked as text, while the account of each entry fills the policy.
 */
#include "transport/posix/pipe_names.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "transport/pipe.h"
#include "transport/pipe_errors.h"

namespace quillon::transport::posix {
namespace {

Error SddlError(std::string_view sddl, std::string reason) {
  return SddlConversionError(sddl, std::move(reason));
}

// Accepts a hex mask or a run of two-letter codes: "GRGW" is read as GR and GW, while "GRW" fails
// on its odd length and a bare "0x" for want of digits.
bool IsRightsText(std::string_view rights) {
  if (rights.empty()) return false;
  if (rights.starts_with("0x") || rights.starts_with("0X")) {
    return rights.size() > 2 &&
           rights.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  if (rights.size() % 2 != 0) return false;
  static constexpr std::string_view kRights[] = {"GA", "GR", "GW", "GX", "FA", "FR", "FW", "FX",
                                                 "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC"};
  for (std::size_t i = 0; i < rights.size(); i += 2) {
    bool known = false;
    for (std::string_view right : kRights) known = known || rights.substr(i, 2) == right;
    if (!known) return false;
  }
  return true;
}

// Empty flags pass, since the loop has nothing to look at; empty rights, by contrast, are refused
// above.
bool IsAceFlagsText(std::string_view flags) {
  if (flags.size() % 2 != 0) return false;
  static constexpr std::string_view kFlags[] = {"OI", "CI", "NP", "IO", "ID"};
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    bool known = false;
    for (std::string_view flag : kFlags) known = known || flags.substr(i, 2) == flag;
    if (!known) return false;
  }
  return true;
}

}  // namespace

Result<std::string> PipeDirectoryPath() {
  if (const char* configured = std::getenv("QUILLON_PIPE_DIR"); configured && *configured) {
    // A relative QUILLON_PIPE_DIR is an error rather than skipped, so a wrong setting shows up; a
    // relative XDG_RUNTIME_DIR just falls through to /tmp.
    if (configured[0] != '/') return Fail("QUILLON_PIPE_DIR is not an absolute path");
    return std::string(configured);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::string(runtime) + "/quillon";
  }
  return fmt::format("/tmp/quillon-{}", ::geteuid());
}

Status CheckPipeDirectory(const std::string& directory, bool for_listener) {
  // An existing entry (EEXIST) is fine here because the checks below judge it either way. Just the
  // last path component is created, so a missing parent fails.
  if (for_listener && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("pipe directory " + directory, errno));
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test instead
  // of being judged by its target.
  if (::lstat(directory.c_str(), &info) != 0) return Fail(ErrnoError("pipe directory " + directory, errno));
  if (!S_ISDIR(info.st_mode)) return Fail(fmt::format("pipe directory {} is not a directory", directory));
  uid_t me = ::geteuid();
  if (for_listener) {
    if (info.st_uid != me) return Fail(fmt::format("pipe directory {} belongs to another user", directory));
    if ((info.st_mode & 077) != 0) {
      return Fail(fmt::format("pipe directory {} is open to other users (mode {:o})", directory,
                              info.st_mode & 0777));
    }
  } else {
    if (info.st_uid != me && info.st_uid != 0) {
      return Fail(fmt::format("pipe directory {} belongs to another user", directory));
    }
    // Clients are held to less than listeners: mode 0755 passes here (0755 & 022 is 0) but fails
    // the listener's 077 mask, and 0775 fails both.
    if ((info.st_mode & 022) != 0) {
      return Fail(fmt::format("pipe directory {} is writable by other users (mode {:o})", directory,
                              info.st_mode & 0777));
    }
  }
  return Ok();
}

Result<std::string> SocketPathForPipe(std::string_view pipe_name, bool for_listener) {
  auto opening = [&](const Error& cause) { return Error::Wrap(fmt::format("open {}", pipe_name), cause); };
  auto base = PipeBaseName(pipe_name);
  if (!base) return Fail(opening(base.error()));
  auto directory = PipeDirectoryPath();
  if (!directory) return Fail(opening(directory.error()));
  std::string path = *directory + "/" + *base;
  // The >= keeps one byte for the terminating NUL: with a 108-byte sun_path, 107 characters fit
  // and 108 fail. SocketAddress copies the path without a length check of its own, so it relies on
  // this one.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Fail(opening(ErrnoError("", ENAMETOOLONG)));
  if (auto checked = CheckPipeDirectory(*directory, for_listener); !checked) {
    return Fail(opening(checked.error()));
  }
  return path;
}

Result<PeerPolicy> PolicyFromSddl(std::string_view sddl, uid_t owner) {
  PeerPolicy policy;
  // An empty text and a bare "D:" differ: the first admits the owner and the superuser, the second
  // skips both loops and returns an empty set that admits nobody.
  if (sddl.empty()) {
    policy.allowed = {owner, 0};
    return policy;
  }
  if (!sddl.starts_with("D:")) return Fail(SddlError(sddl, "only a discretionary access list is supported"));
  std::string_view rest = sddl.substr(2);
  // Access-list flags: protected and auto-inherit flags do not change who may connect.
  while (!rest.empty() && rest.front() != '(') {
    if (rest.starts_with("P")) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("AI") || rest.starts_with("AR")) {
      rest.remove_prefix(2);
    } else {
      return Fail(SddlError(sddl, "the security descriptor syntax is invalid"));
    }
  }
  while (!rest.empty()) {
    std::size_t close = rest.find(')');
    if (rest.front() != '(' || close == std::string_view::npos) {
      return Fail(SddlError(sddl, "the security descriptor syntax is invalid"));
    }
    // For "(A;;GA;;;OW)" the bracket is at index 11, so this takes the 10 characters between the
    // brackets, which split into A, "", GA, "", "" and OW.
    std::string_view ace = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    for (std::size_t begin = 0;;) {
      std::size_t semicolon = ace.find(';', begin);
      // At the last field semicolon is npos; the count is then larger than what remains, and
      // substr stops at the end.
      fields.push_back(ace.substr(begin, semicolon - begin));
      if (semicolon == std::string_view::npos) break;
      begin = semicolon + 1;
    }
    if (fields.size() != 6 || !IsAceFlagsText(fields[1]) || !IsRightsText(fields[2])) {
      return Fail(SddlError(sddl, "the security descriptor syntax is invalid"));
    }
    if (fields[0] != "A")
      return Fail(SddlError(sddl, fmt::format("unsupported entry type \"{}\"", fields[0])));
    if (!fields[3].empty() || !fields[4].empty()) {
      return Fail(SddlError(sddl, "object entries are not supported"));
    }
    std::string_view account = fields[5];
    // Several accounts fold onto two user ids, 0 and the owner; the set absorbs repeats.
    if (account == "SY" || account == "BA") {
      policy.allowed.insert(0);
    } else if (account == "OW" || account == "CO") {
      policy.allowed.insert(owner);
    } else {
      return Fail(SddlError(sddl, fmt::format("unsupported account \"{}\"", account)));
    }
  }
  return policy;
}

}  // namespace quillon::transport::posix
