/*
 * Exercises exceptions that carry a code, an optional inner error, optional data and the call
 * stack recorded when New ran. They convert to plain errors and can be found again in a chain of
 * wrapped errors. The stack tests call small helpers whose frames are kept or inlined on purpose,
 * then resolve the recorded addresses to names and lines. The rendering test builds its expected
 * text from the same resolver, so it checks the layout and not the symbol names.
 */
#include "support/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quillon {
namespace {

// Set by MakeCodedError on each call and read by the stack test afterwards, so the expected line
// follows the source when it moves.
int g_new_line = 0;

// Not inlined and not a tail call, so that it is the frame that called New.
[[gnu::noinline]] Exception MakeCodedError(std::optional<Error> inner) {
  // The call to New has to stay on the very next line. Anything put between the two, even a
  // comment, makes the expected line number wrong.
  g_new_line = __LINE__ + 1;
  Exception made = Exception::New("JSONFileNotFound", std::move(inner));
  asm volatile("" ::: "memory");
  return made;
}

// Builds a stack of known depth: the call for depth n leaves n + 1 frames of this function below
// MakeCodedError.
[[gnu::noinline]] Exception MakeDeep(int depth) {
  if (depth == 0) return MakeCodedError(std::nullopt);
  Exception made = MakeDeep(depth - 1);
  // Work left after the recursive call keeps the compiler from turning it into a jump, which would
  // remove the frames being counted.
  asm volatile("" ::: "memory");
  return made;
}

TEST(ExceptionTest, CarriesCodeInnerAndNoData) {
  const Exception coded = MakeCodedError(Error("open status.json: no such file or directory", ENOENT));
  EXPECT_EQ(coded.Error(), "JSONFileNotFound");
  EXPECT_EQ(coded.GetErrorCode(), "JSONFileNotFound");
  ASSERT_NE(coded.GetInnerError(), nullptr);
  EXPECT_EQ(coded.GetInnerError()->Text(), "open status.json: no such file or directory");
  EXPECT_FALSE(coded.GetData().has_value());
  // With no inner error the getter returns null, so callers have to test the pointer before using
  // it.
  EXPECT_EQ(MakeCodedError(std::nullopt).GetInnerError(), nullptr);

  const Exception with_data = coded.WithData({{"path", "status.json"}});
  ASSERT_TRUE(with_data.GetData().has_value());
  // The data is optional as a whole, so its presence is asserted before the table is read.
  EXPECT_EQ(with_data.GetData()->at("path"), "status.json");
  EXPECT_FALSE(coded.GetData().has_value()) << "WithData leaves the original alone";
}

TEST(ExceptionTest, ConvertsToAnErrorWhoseTextIsTheCode) {
  // The conversion to Error is implicit; the code becomes the text, and the inner error becomes
  // the cause with its system code intact.
  const Error error = MakeCodedError(Error("open status.json: no such file or directory", ENOENT));
  EXPECT_EQ(error.Text(), "JSONFileNotFound");
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(error.Cause()->Text(), "open status.json: no such file or directory");
  EXPECT_EQ(error.FindSystemCode(), static_cast<std::uint32_t>(ENOENT));

  // Wrapped by a caller, the code reads as the cause and stays findable.
  const Error wrapped = Error::Wrap("read status", error);
  EXPECT_EQ(wrapped.Text(), "read status: JSONFileNotFound");
  // The search starts at a plain wrapper and returns a pointer to the exception stored further
  // down the chain.
  const Exception* found = FindException(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetErrorCode(), "JSONFileNotFound");
  EXPECT_TRUE(HasErrorCode(wrapped, "JSONFileNotFound"));
  EXPECT_FALSE(HasErrorCode(wrapped, "JSONBlankString"));
  EXPECT_FALSE(HasErrorCode(Error("JSONFileNotFound"), "JSONFileNotFound")) << "a plain text is no code";
  EXPECT_EQ(FindException(Error("plain")), nullptr);

  // A code wrapping another code: both are found along the chain.
  const Error nested = Exception::New("ErrEventLogMsgListener", error);
  // The inner code is missing from the text, since a code reads as its own text only, yet both
  // codes can be looked up.
  EXPECT_EQ(nested.Text(), "ErrEventLogMsgListener");
  EXPECT_TRUE(HasErrorCode(nested, "ErrEventLogMsgListener"));
  EXPECT_TRUE(HasErrorCode(nested, "JSONFileNotFound"));
}

TEST(ExceptionTest, StackStartsAtTheCallerOfNew) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows frames are named by module and offset: the process reads no symbols";
#endif
  const Exception coded = MakeCodedError(std::nullopt);
  ASSERT_FALSE(coded.Callers().empty());
  // The first recorded address lies in the function that called New, not in New itself.
  const StackFrame frame = ResolveFrame(coded.Callers()[0]);
  // Resolved names may carry a namespace or a signature, so only a part of the name is compared.
  EXPECT_NE(frame.function.find("MakeCodedError"), std::string::npos) << frame.function;
#if defined(QUILLON_HAVE_LIBBACKTRACE)
  EXPECT_TRUE(frame.file.ends_with("support/tests/exception_test.cpp")) << frame.file;
  EXPECT_EQ(frame.line, g_new_line);
  // The next frame is this test.
  ASSERT_GE(coded.Callers().size(), 2u);
  EXPECT_NE(ResolveFrame(coded.Callers()[1]).function.find("StackStartsAtTheCallerOfNew"), std::string::npos)
      << ResolveFrame(coded.Callers()[1]).function << " " << ResolveFrame(coded.Callers()[1]).file;
#endif
}

int g_inlined_line = 0;

[[gnu::always_inline]] inline Exception InlinedHelper() {
  // As in MakeCodedError, the call to New must directly follow this line.
  g_inlined_line = __LINE__ + 1;
  return Exception::New("ErrInlined");
}

// Kept out of line so that a real frame exists for the inlined helper to be folded into.
[[gnu::noinline]] Exception CallsInlinedHelper() {
  Exception made = InlinedHelper();
  asm volatile("" ::: "memory");
  return made;
}

TEST(ExceptionTest, InlinedFunctionsAreFramesOfTheirOwn) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows frames are named by module and offset: the process reads no symbols";
#endif
  const Exception coded = CallsInlinedHelper();
  ASSERT_FALSE(coded.Callers().empty());
  // One return address can stand for several source functions, so this call returns a list with
  // the innermost function first.
  const std::vector<StackFrame> frames = ResolveFrames(coded.Callers()[0]);
#if defined(QUILLON_HAVE_LIBBACKTRACE)
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "InlinedHelper");
  EXPECT_EQ(frames[0].line, g_inlined_line);
  EXPECT_NE(frames[1].function.find("CallsInlinedHelper"), std::string::npos) << frames[1].function;
  EXPECT_TRUE(frames[1].file.ends_with("support/tests/exception_test.cpp")) << frames[1].file;
  // The rendering lists both.
  const std::string rendered = FormatException(coded, "%+v");
  // The tabs and the line feed are part of the search because "InlinedHelper" alone also occurs
  // inside "CallsInlinedHelper".
  EXPECT_LT(rendered.find("\t\tInlinedHelper\n"), rendered.find("CallsInlinedHelper"));
#else
  // Without line information the inlined helper may not be listed, so only the last, outermost
  // entry is checked.
  EXPECT_NE(frames.back().function.find("CallsInlinedHelper"), std::string::npos) << frames.back().function;
#endif
}

TEST(ExceptionTest, StackKeepsAtMost32Frames) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows frames are named by module and offset: the process reads no symbols";
#endif
  // Depths 50 down to 0 give 51 frames of MakeDeep plus one of MakeCodedError, well over the
  // limit. The frames kept are the innermost ones.
  const Exception deep = MakeDeep(50);
  ASSERT_EQ(deep.Callers().size(), Exception::kMaxCallers);
  EXPECT_NE(ResolveFrame(deep.Callers()[0]).function.find("MakeCodedError"), std::string::npos);
  EXPECT_NE(ResolveFrame(deep.Callers()[1]).function.find("MakeDeep"), std::string::npos);
}

TEST(ExceptionTest, UnknownAddressesResolveToUnknown) {
  const StackFrame frame = ResolveFrame(0);
  EXPECT_EQ(frame.function, "unknown");
  EXPECT_EQ(frame.file, "unknown");
  EXPECT_EQ(frame.line, 0);
}

std::string Frame(const StackFrame& frame) {
  return "\t\t" + frame.function + "\n\t" + frame.file + ":" + std::to_string(frame.line) + "\n";
}
std::string Frame(std::uintptr_t address) {
  return Frame(ResolveFrame(address));
}
// Walks the inlined functions of each address too, which is what "%+v" prints; "%v" prints a
// single frame.
std::string AllFrames(const Exception& exception) {
  std::string out;
  for (auto address : exception.Callers()) {
    for (const auto& frame : ResolveFrames(address)) out += Frame(frame);
  }
  return out;
}

TEST(ExceptionTest, RendersTheVerbs) {
  // The keys are given as b, then a, so the expected "a:1 b:two" shows that the data is printed in
  // key order.
  const Exception inner = MakeCodedError(std::nullopt).WithData({{"b", "two"}, {"a", "1"}});
  const Exception outer = Exception::New("ErrEventLogMsgListener", inner);
  const Exception plain_inner = Exception::New("JSONFailedToDeserialize", Error("unexpected end of input"));

  const std::string all_inner_frames = AllFrames(inner);
  const std::string all_outer_frames = AllFrames(outer);

  struct Case {
    // Points at the locals above, which outlive the table.
    const Exception* exception;
    std::string verb;
    std::string want;
  };
  // "%s" gives the code and a line feed, and verbs outside the known set give nothing. An inner
  // exception is rendered in full with the same verb and followed by one more line feed, while a
  // plain inner error adds just its text.
  const Case cases[] = {
      {&outer, "%s", "ErrEventLogMsgListener\n"},
      {&outer, "%d", ""},
      {&outer, "%q", ""},
      {&plain_inner, "%v",
       "JSONFailedToDeserialize\n" + Frame(plain_inner.Callers()[0]) + "unexpected end of input\n"},
      {&inner, "%v", "JSONFileNotFound\n\tdata-map[a:1 b:two]\n" + Frame(inner.Callers()[0])},
      {&inner, "%+v", "JSONFileNotFound\n\tdata-map[a:1 b:two]\n" + all_inner_frames},
      {&outer, "%v",
       "ErrEventLogMsgListener\n" + Frame(outer.Callers()[0]) + "JSONFileNotFound\n\tdata-map[a:1 b:two]\n" +
           Frame(inner.Callers()[0]) + "\n"},
      {&outer, "%+v",
       "ErrEventLogMsgListener\n" + all_outer_frames + "JSONFileNotFound\n\tdata-map[a:1 b:two]\n" +
           all_inner_frames + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatException(*c.exception, c.verb), c.want) << c.verb;

  // An empty data table prints nothing.
  EXPECT_EQ(FormatException(MakeCodedError(std::nullopt).WithData({}), "%v").find("data-"),
            std::string::npos);
}

}  // namespace
}  // namespace quillon
