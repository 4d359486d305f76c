// Coded errors: a short, stable upper-camel-case code ("JSONFileNotFound"), the error it wraps, the
// call stack where it was made and an optional data table. Callers compare codes, so an Exception turns
// into an Error whose text is the code alone; the wrapped error stays reachable as its cause and the
// Exception itself as a detail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillon {

class Exception {
 public:
  using Data = std::map<std::string, std::string>;
  static constexpr std::size_t kMaxCallers = 32;

  // Makes a coded error and records the call stack, starting with the code that called New.
  [[gnu::noinline]] static Exception New(std::string_view code,
                                         std::optional<quillon::Error> inner = std::nullopt);

  // The code alone; the inner error's text is not part of it.
  const std::string& Error() const { return error_code_; }
  // Absent for every error made with New.
  const std::optional<Data>& GetData() const { return data_; }
  const std::string& GetErrorCode() const { return error_code_; }
  // Null when nothing is wrapped.
  const quillon::Error* GetInnerError() const { return inner_ ? &*inner_ : nullptr; }
  // Return addresses, innermost first, at most kMaxCallers.
  const std::vector<std::uintptr_t>& Callers() const { return callers_; }

  // A copy that carries `data`.
  Exception WithData(Data data) const;

  // The Error form: Text() is the code, Cause() is the inner error, and the Exception is found with
  // FindException().
  quillon::Error ToError() const;
  operator quillon::Error() const { return ToError(); }  // NOLINT: converting is the point

 private:
  Exception(std::string code, std::optional<quillon::Error> inner, std::vector<std::uintptr_t> callers)
      : error_code_(std::move(code)), inner_(std::move(inner)), callers_(std::move(callers)) {}

  std::string error_code_;
  std::optional<quillon::Error> inner_;
  std::vector<std::uintptr_t> callers_;
  std::optional<Data> data_;
};

// The detail an Error made from an Exception carries.
struct ExceptionDetail : ErrorDetail {
  explicit ExceptionDetail(Exception made_from) : exception(std::move(made_from)) {}
  Exception exception;
};

// The first Exception along the error's chain of causes; null if none.
const Exception* FindException(const Error& error);

// True when the error or one of its causes is an Exception with this code.
bool HasErrorCode(const Error& error, std::string_view code);

// One resolved stack frame; "unknown" and 0 for what the platform cannot tell.
struct StackFrame {
  std::string function;
  std::string file;
  int line = 0;
};
// The frames at one return address, innermost first: the functions inlined there, then the function
// that holds the code (under its qualified name). Never empty.
std::vector<StackFrame> ResolveFrames(std::uintptr_t return_address);
// The innermost of them.
StackFrame ResolveFrame(std::uintptr_t return_address);

// The printf-style renderings: "%s" is the code and a line feed; "%v" adds the data table, the innermost
// frame and the inner error; "%+v" renders data and inner error with "%+v" as well and lists every
// recorded frame (inlined functions as frames of their own). Any other verb renders nothing.
std::string FormatException(const Exception& exception, std::string_view verb);

}  // namespace quillon
