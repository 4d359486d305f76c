#include "support/json_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>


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

}  // namespace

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

  auto written = LocalFileSystem().WriteFileAtomically(path, *text);
  if (written) return Ok();
  const auto* step = written.error().Find<PathErrorDetail>();
  const bool creating =
      step == nullptr || step->operation == "open" || step->operation == "chmod" || step->operation == "rename";
  return Fail(Exception::New(creating ? kErrJSONFileCreateError : kErrJSONFailedToSerialize, written.error()));
}

}  // namespace quillon
