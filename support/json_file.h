// Reading and writing JSON files and texts with coded failures (see exception.h):
//
//   "JSONEmptyFilePath"                  a file operation was given an empty path
//   "JSONFileNotFound"                   reading: the file does not exist (wraps the system error)
//   "JSONFilePermissionDenied"           reading: access denied (wraps the system error)
//   "JSONInvalidFilePathOrUnableToRead"  reading failed for any other reason (wraps the system error)
//   "JSONBlankString"                    reading from an empty text
//   "JSONNotAPointerOrNil"               the target of a read is a null pointer
//   "JSONInvalidStream"                  the input holds no JSON value
//   "JSONFailedToDeserialize"            the value could not be decoded into the target (wraps why)
//   "ErrJSONFileCreateError"             writing: the file could not be created (wraps the system error)
//   "ErrJSONFailedToSerialize"           writing: the value could not be encoded or written (wraps why)
//   "ErrFlushData"                       writing to memory: the final flush failed
//
// Output is indented by three blanks, writes "<", ">" and "&" inside strings as \u003c, \u003e and
// \u0026, and ends with one line feed. A read decodes the first JSON value of its input and ignores
// anything after it.
#pragma once

#include <concepts>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/exception.h"
#include "support/file_system.h"

namespace quillon {

inline constexpr std::string_view kJSONEmptyFilePath = "JSONEmptyFilePath";
inline constexpr std::string_view kJSONFileNotFound = "JSONFileNotFound";
inline constexpr std::string_view kJSONFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr std::string_view kJSONInvalidFilePathOrUnableToRead = "JSONInvalidFilePathOrUnableToRead";
inline constexpr std::string_view kJSONBlankString = "JSONBlankString";
inline constexpr std::string_view kJSONNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr std::string_view kJSONInvalidStream = "JSONInvalidStream";
inline constexpr std::string_view kJSONFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr std::string_view kErrJSONFileCreateError = "ErrJSONFileCreateError";
inline constexpr std::string_view kErrJSONFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr std::string_view kErrFlushData = "ErrFlushData";

// Where a read puts its value: any T* that nlohmann-json can decode into (a from_json for T, or a
// json or ordered_json value, which keeps the document's key order). A null pointer makes an empty target,
// which reads refuse.
class JSONTarget {
 public:
  template <typename T>
  requires(!std::same_as<T, JSONTarget>)
      JSONTarget(T* target) {  // NOLINT: implicit so that reads take &value
    if (target == nullptr) return;
    if constexpr (requires(const nlohmann::ordered_json& j, T& t) { j.get_to(t); }) {
      assign_ = [target](const nlohmann::ordered_json& j) { j.get_to(*target); };
    } else {
      static_assert(
          requires(const nlohmann::json& j, T& t) { j.get_to(t); }, "the target type needs a from_json");
      assign_ = [target](const nlohmann::ordered_json& j) { nlohmann::json(j).get_to(*target); };
    }
  }
  JSONTarget(std::nullptr_t) {}  // NOLINT

  bool Empty() const { return !assign_; }
  // Decodes `value` into the target; may throw the decoder's exceptions.
  void Assign(const nlohmann::ordered_json& value) const { assign_(value); }

 private:
  std::function<void(const nlohmann::ordered_json&)> assign_;
};

// A value to write: anything nlohmann-json can encode (a to_json for T, or a json value). A record type
// keeps its fields in the order its to_json adds them when that to_json accepts an ordered_json (write
// it as a template over the json type); one that only fills the sorted json type (as the library's
// NLOHMANN_DEFINE_TYPE_* macros do) comes out with sorted keys. It refers to the value,
// so it lives only as long as the call it is passed to.
class JSONValue {
 public:
  template <typename T>
  requires(!std::same_as<T, JSONValue>)
      JSONValue(const T& value) {  // NOLINT: implicit so that writes take the value itself
    if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
      dump_ = [&value](int indent) {
        return nlohmann::ordered_json(value).dump(indent, ' ', false,
                                                  nlohmann::json::error_handler_t::strict);
      };
    } else {
      static_assert(std::is_constructible_v<nlohmann::json, const T&>, "the value type needs a to_json");
      dump_ = [&value](int indent) {
        return nlohmann::json(value).dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
      };
    }
  }

  // The encoded text; may throw the encoder's exceptions.
  std::string Dump(int indent) const { return dump_(indent); }

 private:
  std::function<std::string(int)> dump_;
};

// Encodes `value` into `writer` (three-blank indent, escaped <, > and &, final line feed).
Status Serialize(std::ostream& writer, const JSONValue& value);
// Decodes the first JSON value of `reader` into `target`.
Status Deserialize(const JSONTarget& target, std::istream& reader);

// The reading side.
class Deserializer {
 public:
  virtual ~Deserializer() = default;
  virtual Status ReadFile(const JSONTarget& target, std::string_view path) const = 0;
  virtual Status ReadString(const JSONTarget& target, std::string_view text) const = 0;
};

// The writing side.
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual Status Write(std::ostream& writer, const JSONValue& value) const = 0;
  virtual Result<std::string> WriteByteStream(const JSONValue& value) const = 0;
  virtual Status WriteFile(std::string_view path, const JSONValue& value) const = 0;
};

class DeserializerJSON final : public Deserializer {
 public:
  // Reads the whole file, then decodes it. A file error is checked before the target.
  Status ReadFile(const JSONTarget& target, std::string_view path) const override;
  Status ReadString(const JSONTarget& target, std::string_view text) const override;
};

class SerializerJSON final : public Serializer {
 public:
  Status Write(std::ostream& writer, const JSONValue& value) const override;
  Result<std::string> WriteByteStream(const JSONValue& value) const override;
  // Creates the file or replaces its content through LocalFileSystem().WriteFileAtomically
  // (support/file_system.h: one complete text at any moment, flushed to disk, 0644 for a new file).
  // A failure to create, set up or rename the temporary file is "ErrJSONFileCreateError", one while
  // writing or flushing it "ErrJSONFailedToSerialize"; either leaves the previous content.
  Status WriteFile(std::string_view path, const JSONValue& value) const override;
};

// For a file-system error (one carrying a PathErrorDetail): "JSONFileNotFound" when the file does not
// exist, "JSONFilePermissionDenied" when access is denied; otherwise nothing.
std::optional<std::string> GetOsErrorMessage(const Error& error);

}  // namespace quillon
