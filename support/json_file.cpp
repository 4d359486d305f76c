/*
 * Reads and writes JSON, turning decoder, encoder and file failures into coded results instead of
 * exceptions. Both read methods end in Deserialize, which skips leading blanks, parses one value
 * and hands it to the target. All writes go through Encode, which builds the complete text before
 * a stream or file is touched. File errors get their code from the PathErrorDetail they carry.
 */
#include "support/json_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <sstream>

namespace quillon {
namespace {

Error FromException(const std::exception& thrown) {
  return Error(thrown.what());
}

// "<" ">" and "&" only occur inside strings of a JSON text, so escaping every occurrence is exact.
std::string EscapeHtmlCharacters(const std::string& text) {
  // Each escaped character grows from one byte to six, so the reserved size is only a starting
  // point. Bytes of multi-byte UTF-8 characters are all 0x80 or above and pass through unchanged.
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
    // Escaping has to follow the dump: done earlier, the encoder would escape the backslashes
    // again. The strict error handler makes the dump throw on invalid UTF-8, which lands in the
    // catch below.
    return EscapeHtmlCharacters(value.Dump(3)) + "\n";
  } catch (const std::exception& thrown) {
    return Fail(Exception::New(kErrJSONFailedToSerialize, FromException(thrown)));
  } catch (...) {
    return Fail(Exception::New(kErrJSONFailedToSerialize, Error("unknown encoder failure")));
  }
}

// The system calls take C strings, which would end at the first NUL and so name a different file.
bool HasNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> GetOsErrorMessage(const Error& error) {
  const auto* detail = error.Find<PathErrorDetail>();
  // Without a path detail the result is empty, and ReadFile falls back to its general code.
  if (detail == nullptr) return std::nullopt;
  if (detail->NotFound()) return std::string(kJSONFileNotFound);
  if (detail->AccessDenied()) return std::string(kJSONFilePermissionDenied);
  return std::nullopt;
}

Status Serialize(std::ostream& writer, const JSONValue& value) {
  // Since encoding comes first, a value that cannot be encoded leaves nothing in the stream.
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
  // These four are the only blanks JSON allows between tokens. Peeking leaves the first other
  // character for the parser.
  while (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
    reader.get();
    next = reader.peek();
  }
  // Empty or all-blank input ends here, as does a stray closing bracket. Other bad input, such as
  // "x", reaches the parser and comes back as kJSONFailedToDeserialize.
  if (next == std::char_traits<char>::eof() || next == ']' || next == '}') {
    return Fail(Exception::New(kJSONInvalidStream));
  }
  try {
    nlohmann::ordered_json value;
    reader >> value;  // reads one value and leaves the rest of the stream alone
    // Runs only after the whole value has parsed, so a syntax error leaves the target untouched. A
    // decoder that throws midway may already have changed part of it.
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
  auto bytes = LocalFileSystem().ReadFile(path);
  if (!bytes) {
    const std::string code =
        GetOsErrorMessage(bytes.error()).value_or(std::string(kJSONInvalidFilePathOrUnableToRead));
    return Fail(Exception::New(code, bytes.error()));
  }
  std::istringstream reader(std::move(*bytes));
  return Deserialize(target, reader);
}

Status DeserializerJSON::ReadString(const JSONTarget& target, std::string_view text) const {
  // Catches only a text of length zero; a single blank passes and fails later as
  // kJSONInvalidStream.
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
  // Checked before encoding, so a bad path is reported even when the value could not be encoded
  // either.
  if (HasNul(path)) return Fail(Exception::New(kErrJSONFileCreateError, PathError("open", path, EINVAL)));
  // Encode first: a value that cannot be encoded leaves the file as it was.
  auto text = Encode(value);
  if (!text) return Fail(text.error());

  auto written = LocalFileSystem().WriteFileAtomically(path, *text);
  if (written) return Ok();
  const auto* step = written.error().Find<PathErrorDetail>();
  // The names must match the operations the file system reports: "write", "flush" and "close" fall
  // through to the serialize code. An error without a path detail counts as a failed creation.
  const bool creating =
      step == nullptr || step->operation == "open" || step->operation == "chmod" || step->operation == "rename";
  return Fail(Exception::New(creating ? kErrJSONFileCreateError : kErrJSONFailedToSerialize, written.error()));
}

}  // namespace quillon
