// The one error value of the code base, and the result types built on it.
//
// An Error is a text, an optional system error code (a Windows error number on the OS seams,
// errno for POSIX calls), an optional wrapped cause and an optional typed detail. Operations that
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

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::uint32_t system_code) : text_(std::move(text)), system_code_(system_code) {}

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
  // The own system code.
  std::optional<std::uint32_t> SystemCode() const { return system_code_; }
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

// An error for a failed POSIX call: "<context>: <strerror text>", carrying errno as its code.
Error ErrnoError(std::string_view context, int errno_value);
// The system's text for an errno value ("no such file or directory").
std::string ErrnoText(int errno_value);

}  // namespace quillon
