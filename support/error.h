// The one error value of the code base, and the result types built on it.
//
// An Error is a text, an optional system error code (a Windows error number on the OS seams,
// errno for POSIX calls, and it says which of the two), an optional wrapped cause and an optional
// typed detail. Operations that
// can fail return Result<T> (std::expected<T, Error>) or Status; nothing is thrown across modules.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Typed information an error may carry so callers can test for a kind of failure, for example the
// buffer size an OS call asked for. Derive from it; find it with Error::Find<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// The numbering a system code belongs to. The two overlap (2 is ENOENT and also "file not found"
// on Windows, 13 is EACCES and "the data is invalid"), so a code is only compared within its own.
enum class CodeSpace : std::uint8_t { kWindows, kErrno };

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::uint32_t system_code, CodeSpace space = CodeSpace::kWindows)
      : text_(std::move(text)), system_code_(system_code), code_space_(space) {}

  // Wraps `cause` under a context text; Text() reads "context: cause". The cause stays reachable.
  static Error Wrap(std::string context, Error cause);
  // Wraps `cause` under a text that stands alone: Text() is `text`, while the cause stays reachable
  // through Cause(), Find() and FindSystemCode(). Coded errors use it so their text is just the code.
  static Error WrapHidden(std::string text, Error cause);

  // Returns a copy of this error that carries `detail`.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const&;
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) &&;

  // The full text: the own text, then ": " and the cause's full text for a wrapped error.
  std::string Text() const;
  // The own text without the cause.
  const std::string& OwnText() const { return text_; }
  // The own system code, of either numbering.
  std::optional<std::uint32_t> SystemCode() const { return system_code_; }
  // The numbering of the own system code; nothing without one.
  std::optional<CodeSpace> SystemCodeSpace() const {
    return system_code_ ? std::optional<CodeSpace>(code_space_) : std::nullopt;
  }
  // The own system code when it is a Windows error number.
  std::optional<std::uint32_t> WindowsCode() const {
    return code_space_ == CodeSpace::kWindows ? system_code_ : std::nullopt;
  }
  // The own system code when it is an errno value.
  std::optional<int> ErrnoCode() const {
    if (!system_code_ || code_space_ != CodeSpace::kErrno) return std::nullopt;
    return static_cast<int>(*system_code_);
  }
  // The first system code along the chain of causes, starting with this error.
  std::optional<std::uint32_t> FindSystemCode() const;
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this error when nothing is wrapped).
  const Error& Root() const;

  // The first detail of type T along the chain of causes, starting with this error; null if none.
  template <typename T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* found = dynamic_cast<const T*>(e->detail_.get())) return found;
    }
    return nullptr;
  }
  // The detail of type T that this error itself carries, ignoring its causes; null if none.
  template <typename T>
  const T* OwnDetail() const {
    return dynamic_cast<const T*>(detail_.get());
  }
  template <typename T>
  bool Is() const {
    return Find<T>() != nullptr;
  }

 private:
  std::string text_;
  std::optional<std::uint32_t> system_code_;
  CodeSpace code_space_ = CodeSpace::kWindows;
  std::shared_ptr<const Error> cause_;
  bool cause_in_text_ = true;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline Status Ok() { return {}; }

// An error for a failed POSIX or C runtime call: "<context>: <strerror text>", carrying errno as
// its code (in the errno numbering).
Error ErrnoError(std::string_view context, int errno_value);
// The system's text for an errno value ("no such file or directory").
std::string ErrnoText(int errno_value);

}  // namespace quillon
