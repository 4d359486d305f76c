/*
 * Builds pipe errors and recognises them again by the detail object each one carries, so that
 * callers test a kind and not a text. Each predicate looks for the detail type that a factory
 * attaches: what FileClosingError adds is what IsFileClosing finds. PipeBaseName judges a pipe
 * name by its text alone and returns a bare reason, which OpenPipeError can wrap with the name.
 */
#include "transport/pipe_errors.h"

#include <memory>

namespace quillon::transport {

Error TimeoutError() {
  return Error(std::string(kErrTimeout)).WithDetail(std::make_shared<TimeoutDetail>());
}
bool IsTimeout(const Error& error) {
  // A TimeoutDetail means a time-out by its mere presence. A PipeErrorDetail does not, since
  // PipeClosedError carries one too, so its flag decides.
  if (error.Is<TimeoutDetail>()) return true;
  const auto* fallback = error.Find<PipeErrorDetail>();
  return fallback != nullptr && fallback->Timeout();
}
bool IsFileClosing(const Error& error) {
  return error.Is<FileClosingDetail>();
}
bool IsListenerClosed(const Error& error) {
  return error.Is<ListenerClosedDetail>();
}

Error FileClosingError() {
  return Error(std::string(kErrFileClosing)).WithDetail(std::make_shared<FileClosingDetail>());
}
Error ListenerClosedError() {
  return Error(std::string(kErrListenerClosed)).WithDetail(std::make_shared<ListenerClosedDetail>());
}

Error SddlConversionError(std::string_view sddl, std::string reason) {
  // The text is put together first because `reason` is moved into the detail below.
  std::string text = "convert " + std::string(sddl) + ": " + reason;
  return Error(std::move(text))
      .WithDetail(std::make_shared<SddlConversionDetail>(std::string(sddl), std::move(reason)));
}

Error OpenPipeError(std::string_view pipe_name, Error cause) {
  return Error::Wrap("open " + std::string(pipe_name), std::move(cause));
}

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\";
constexpr std::string_view kPipeKeyword = "pipe\\";

// Folds only A to Z, whatever the locale; all other bytes must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<std::string> PipeBaseName(std::string_view pipe_name) {
  // Prefix and keyword take 4 + 5 = 9 characters, so a name of 9 or fewer has no <Name>. This
  // check also keeps base.front() below valid: "\\.\PIPE\a" has 10 characters and gives "a".
  if (pipe_name.size() <= kPipePrefix.size() + kPipeKeyword.size() || !pipe_name.starts_with(kPipePrefix) ||
      !EqualsIgnoringCase(pipe_name.substr(kPipePrefix.size(), kPipeKeyword.size()), kPipeKeyword)) {
    return Fail("invalid pipe name");
  }
  std::string_view base = pipe_name.substr(kPipePrefix.size() + kPipeKeyword.size());
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // the NUL.
  if (base.front() == '.' || base.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Fail("invalid pipe name");
  }
  return std::string(base);
}

namespace fallback {

Error PipeError(std::string text, bool timeout) {
  return Error(std::move(text)).WithDetail(std::make_shared<PipeErrorDetail>(timeout));
}

Error InvalidPipeAddressError(std::string_view name) {
  return PipeError("Invalid pipe address '" + std::string(name) + "'.", false);
}

Error DialTimedOutError(std::string_view name) {
  return PipeError("Timed out waiting for pipe '" + std::string(name) + "' to come available", true);
}

Error IoTimedOutError(std::string_view name) {
  return PipeError("Pipe IO timed out waiting for '" + std::string(name) + "'", true);
}

Error PipeClosedError() {
  return PipeError("Pipe has been closed.", false);
}

}  // namespace fallback
}  // namespace quillon::transport
