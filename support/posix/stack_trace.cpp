// Call stacks with glibc's backtrace(), named by the compiler's libbacktrace when the toolchain ships
// it (function, file and line from the debug information), else by the dynamic linker's symbols.
#include "support/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(QUILLON_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

#include "support/exception.h"

namespace quillon {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

#if defined(QUILLON_HAVE_LIBBACKTRACE)
backtrace_state* DebugInfo() {
  // One state for the process; libbacktrace reads the executable's debug information lazily.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}
#endif

}  // namespace

std::size_t CaptureStack(void** frames, std::size_t capacity) {
  const int depth = backtrace(frames, static_cast<int>(capacity));
  return depth > 0 ? static_cast<std::size_t>(depth) : 0;
}

std::vector<StackFrame> ResolveFrames(std::uintptr_t return_address) {
  const StackFrame unknown{"unknown", "unknown", 0};
  if (return_address == 0) return {unknown};
  // A return address points after the call; the call itself is one byte earlier.
  const std::uintptr_t call_site = return_address - 1;
  std::vector<StackFrame> frames;
#if defined(QUILLON_HAVE_LIBBACKTRACE)
  if (backtrace_state* state = DebugInfo()) {
    // The debug information reports the innermost inlined function first and the function holding the
    // code last, all under their short names.
    backtrace_pcinfo(
        state, call_site,
        [](void* out, std::uintptr_t, const char* file, int line, const char* function) {
          StackFrame frame{function != nullptr ? Demangle(function) : "unknown", "unknown", 0};
          if (file != nullptr) {
            frame.file = file;
            frame.line = line;
          }
          static_cast<std::vector<StackFrame>*>(out)->push_back(std::move(frame));
          return 0;
        },
        [](void*, const char*, int) {}, &frames);
    if (frames.empty()) frames.push_back(unknown);
    // The symbol table has the qualified name of the function holding the code.
    std::string symbol;
    backtrace_syminfo(
        state, call_site,
        [](void* out, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
          if (name != nullptr) *static_cast<std::string*>(out) = Demangle(name);
        },
        [](void*, const char*, int) {}, &symbol);
    if (!symbol.empty()) frames.back().function = symbol;
  }
#endif
  if (frames.empty()) frames.push_back(unknown);
  if (frames.back().function == "unknown") {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(call_site), &info) != 0 && info.dli_sname != nullptr) {
      frames.back().function = Demangle(info.dli_sname);
    }
  }
  return frames;
}

}  // namespace quillon
