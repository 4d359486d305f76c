/*
 * Makes coded errors that remember where they arose, and renders them. New stores bare return
 * addresses; they are turned into functions and lines only when FormatException prints them.
 * ToError puts a copy of the Exception into the Error's detail, and FindException, HasErrorCode
 * and RenderInner get it back from there.
 */
#include "support/exception.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "support/stack_trace.h"

namespace quillon {
namespace {

std::string RenderData(const Exception::Data& data) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + value;
  }
  return out + "]";
}

std::string RenderFrame(const StackFrame& frame) {
  return "\t\t" + frame.function + "\n\t" + frame.file + ":" + std::to_string(frame.line) + "\n";
}

// Only the error's own detail counts: with Find, a plain error wrapping a coded one would print as
// the coded one and lose its context text.
std::string RenderInner(const Error& inner, bool detailed) {
  if (const auto* coded = inner.OwnDetail<ExceptionDetail>()) {
    return FormatException(coded->exception, detailed ? "%+v" : "%v");
  }
  return inner.Text();
}

}  // namespace

Exception Exception::New(std::string_view code, std::optional<quillon::Error> inner) {
  // The capture may itself appear as a frame (sanitizers intercept it), so the stack starts at the
  // return address into our caller rather than at a fixed depth.
  const auto caller =
      reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  // The spare slots make up for frames that are captured before the caller and then skipped.
  std::array<void*, kMaxCallers + 8> frames{};
  const int depth = static_cast<int>(CaptureStack(frames.data(), frames.size()));
  std::vector<std::uintptr_t> callers;
  int start = 0;
  while (start < depth && reinterpret_cast<std::uintptr_t>(frames[start]) != caller) ++start;
  // The caller was not among the captured frames, so its address is kept alone and the stack is
  // never empty.
  if (start == depth) {
    callers.push_back(caller);
    start = depth;
  }
  for (int i = start; i < depth && callers.size() < kMaxCallers; ++i) {
    callers.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  return Exception(std::string(code), std::move(inner), std::move(callers));
}

Exception Exception::WithData(Data data) const {
  Exception copy = *this;
  copy.data_ = std::move(data);
  return copy;
}

quillon::Error Exception::ToError() const {
  quillon::Error error =
      inner_ ? quillon::Error::WrapHidden(error_code_, *inner_) : quillon::Error(error_code_);
  return std::move(error).WithDetail(std::make_shared<const ExceptionDetail>(*this));
}

const Exception* FindException(const Error& error) {
  const auto* detail = error.Find<ExceptionDetail>();
  return detail != nullptr ? &detail->exception : nullptr;
}

// Checks each link by itself, since FindException stops at the first Exception: with code "A"
// wrapping "B", it would never get to "B".
bool HasErrorCode(const Error& error, std::string_view code) {
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    const auto* detail = e->OwnDetail<ExceptionDetail>();
    if (detail != nullptr && detail->exception.GetErrorCode() == code) return true;
  }
  return false;
}

StackFrame ResolveFrame(std::uintptr_t return_address) {
  return ResolveFrames(return_address).front();
}

std::string FormatException(const Exception& exception, std::string_view verb) {
  if (verb == "%s") return exception.GetErrorCode() + "\n";
  if (verb != "%v" && verb != "%+v") return "";
  const bool detailed = verb == "%+v";
  std::string out = exception.GetErrorCode() + "\n";
  if (exception.GetData() && !exception.GetData()->empty()) {
    out += "\tdata-" + RenderData(*exception.GetData()) + "\n";
  }
  if (!detailed) {
    if (!exception.Callers().empty()) out += RenderFrame(ResolveFrame(exception.Callers().front()));
  } else {
    for (const auto address : exception.Callers()) {
      for (const auto& frame : ResolveFrames(address)) out += RenderFrame(frame);
    }
  }
  // A coded inner error goes through FormatException again with the same verb, so nested ones
  // unfold in turn; its text already ends in a line feed, so a blank line follows it.
  if (const quillon::Error* inner = exception.GetInnerError()) out += RenderInner(*inner, detailed) + "\n";
  return out;
}

}  // namespace quillon
