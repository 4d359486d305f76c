#include "support/json_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "support/ids.h"

namespace quillon {
namespace {

Error FromException(const std::exception& thrown) {
  return Error(thrown.what());
}

// "<" ">" and "&" only occur inside strings of a JSON text, so escaping every occurrence is exact.
std::string EscapeHtmlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> Encode(const JSONValue& value) {
  try {
    return EscapeHtmlCharacters(value.Dump(3)) + "\n";
  } catch (const std::exception& thrown) {
    return Fail(Exception::New(kErrJSONFailedToSerialize, FromException(thrown)));
  } catch (...) {
    return Fail(Exception::New(kErrJSONFailedToSerialize, Error("unknown encoder failure")));
  }
}

// A file descriptor closed on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now and reports the result (a delayed write error shows up here).
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool HasNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

Result<std::string> ReadWholeFile(std::string_view path) {
  const std::string name(path);
  if (HasNul(path)) return Fail(PathError("open", name, EINVAL));
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return Fail(PathError("open", name, errno));
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Writes all of `bytes`; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Truncates `path` (creating it) and writes the text in place.
Status WriteInPlace(const std::string& path, std::string_view text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.Valid()) return Fail(Exception::New(kErrJSONFileCreateError, PathError("open", path, errno)));
  if (const int failed = WriteAll(file.Get(), text); failed != 0) {
    return Fail(Exception::New(kErrJSONFailedToSerialize, PathError("write", path, failed)));
  }
  if (file.Close() != 0)
    return Fail(Exception::New(kErrJSONFailedToSerialize, PathError("close", path, errno)));
  return Ok();
}

std::string RandomSuffix() {
  std::uint8_t bytes[6];
  FillRandomBytes(bytes, sizeof bytes);
  std::string out;
  for (const auto byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace

Error PathError(std::string_view operation, std::string_view path, int errno_value) {
  return Error(fmt::format("{} {}: {}", operation, path, ErrnoText(errno_value)),
               static_cast<std::uint32_t>(errno_value))
      .WithDetail(
          std::make_shared<const PathErrorDetail>(std::string(operation), std::string(path), errno_value));
}

std::optional<std::string> GetOsErrorMessage(const Error& error) {
  const auto* detail = error.Find<PathErrorDetail>();
  if (detail == nullptr) return std::nullopt;
  switch (detail->error_number) {
    case ENOENT:
      return std::string(kJSONFileNotFound);
    case EACCES:
    case EPERM:
      return std::string(kJSONFilePermissionDenied);
    default:
      return std::nullopt;
  }
}

Status Serialize(std::ostream& writer, const JSONValue& value) {
  auto text = Encode(value);
  if (!text) return Fail(text.error());
  writer.write(text->data(), static_cast<std::streamsize>(text->size()));
  if (!writer)
    return Fail(Exception::New(kErrJSONFailedToSerialize, Error("write: the output stream failed")));
  return Ok();
}

Status Deserialize(const JSONTarget& target, std::istream& reader) {
  if (target.Empty()) return Fail(Exception::New(kJSONNotAPointerOrNil));
  // Find the start of the first value without consuming it.
  int next = reader.peek();
  while (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
    reader.get();
    next = reader.peek();
  }
  if (next == std::char_traits<char>::eof() || next == ']' || next == '}') {
    return Fail(Exception::New(kJSONInvalidStream));
  }
  try {
    nlohmann::ordered_json value;
    reader >> value;  // reads one value and leaves the rest of the stream alone
    target.Assign(value);
  } catch (const std::exception& thrown) {
    return Fail(Exception::New(kJSONFailedToDeserialize, FromException(thrown)));
  } catch (...) {
    return Fail(Exception::New(kJSONFailedToDeserialize, Error("unknown decoder failure")));
  }
  return Ok();
}

Status DeserializerJSON::ReadFile(const JSONTarget& target, std::string_view path) const {
  if (path.empty()) return Fail(Exception::New(kJSONEmptyFilePath));
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    const std::string code =
        GetOsErrorMessage(bytes.error()).value_or(std::string(kJSONInvalidFilePathOrUnableToRead));
    return Fail(Exception::New(code, bytes.error()));
  }
  std::istringstream reader(std::move(*bytes));
  return Deserialize(target, reader);
}

Status DeserializerJSON::ReadString(const JSONTarget& target, std::string_view text) const {
  if (text.empty()) return Fail(Exception::New(kJSONBlankString));
  std::istringstream reader{std::string(text)};
  return Deserialize(target, reader);
}

Status SerializerJSON::Write(std::ostream& writer, const JSONValue& value) const {
  return Serialize(writer, value);
}

Result<std::string> SerializerJSON::WriteByteStream(const JSONValue& value) const {
  std::ostringstream buffer;
  if (auto written = Serialize(buffer, value); !written) return Fail(written.error());
  buffer.flush();
  if (!buffer) return Fail(Exception::New(kErrFlushData, Error("flush: the memory buffer failed")));
  return std::move(buffer).str();
}

Status SerializerJSON::WriteFile(std::string_view path_view, const JSONValue& value) const {
  if (path_view.empty()) return Fail(Exception::New(kJSONEmptyFilePath));
  const std::string path(path_view);
  if (HasNul(path)) return Fail(Exception::New(kErrJSONFileCreateError, PathError("open", path, EINVAL)));
  // Encode first: a value that cannot be encoded leaves the file as it was.
  auto text = Encode(value);
  if (!text) return Fail(text.error());

  // A symbolic link is written through, as truncating it would; anything else is replaced whole.
  struct stat existing {};
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISLNK(existing.st_mode)) return WriteInPlace(path, *text);

  const std::string temporary = path + ".tmp-" + RandomSuffix();
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.Valid()) return WriteInPlace(path, *text);  // e.g. a directory we may not create in
  auto discard = [&](Error error) {
    ::unlink(temporary.c_str());
    return Fail(std::move(error));
  };
  // An existing file keeps its permissions, as it would when truncated.
  if (exists && S_ISREG(existing.st_mode) && ::fchmod(file.Get(), existing.st_mode & 07777) != 0) {
    return discard(Exception::New(kErrJSONFileCreateError, PathError("chmod", temporary, errno)));
  }
  if (const int failed = WriteAll(file.Get(), *text); failed != 0) {
    return discard(Exception::New(kErrJSONFailedToSerialize, PathError("write", temporary, failed)));
  }
  if (file.Close() != 0)
    return discard(Exception::New(kErrJSONFailedToSerialize, PathError("close", temporary, errno)));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return discard(Exception::New(kErrJSONFileCreateError, PathError("rename", path, errno)));
  }
  return Ok();
}

}  // namespace quillon
