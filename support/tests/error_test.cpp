/*
 * Exercises an error value that holds a text and, optionally, a system code, a typed detail and a
 * cause. Wrapping links errors into a chain: Text joins the links, the Find functions search down
 * the chain, and SystemCode and OwnDetail look only at the outermost link. The later tests cover
 * the numbering a code belongs to and results that hold either a value or an error.
 */
#include "support/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillon {
namespace {

struct BufferTooSmall : ErrorDetail {
  explicit BufferTooSmall(std::size_t bytes) : needed(bytes) {}
  std::size_t needed;
};

TEST(ErrorTest, WrappedErrorReadsContextColonCause) {
  Error cause("file has already been closed", 6);
  Error wrapped = Error::Wrap("read pipe", cause);
  Error twice = Error::Wrap("deliver", wrapped);

  EXPECT_EQ(twice.Text(), "deliver: read pipe: file has already been closed");
  EXPECT_EQ(twice.OwnText(), "deliver");
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Text(), "read pipe: file has already been closed");
  EXPECT_EQ(twice.Root().Text(), "file has already been closed");
  // Neither wrapper was given a code, so the outermost error has none; the 6 is found two links
  // further down.
  EXPECT_FALSE(twice.SystemCode().has_value());
  EXPECT_EQ(twice.FindSystemCode(), 6u);
}

TEST(ErrorTest, WrapWithEmptyContextKeepsCauseText) {
  // An empty context also drops the separator; otherwise the text would read ": inner".
  EXPECT_EQ(Error::Wrap("", Error("inner")).Text(), "inner");
}

TEST(ErrorTest, DetailIsFoundThroughWrapping) {
  Error sized = Error("insufficient buffer", 122).WithDetail(std::make_shared<BufferTooSmall>(4096));
  Error wrapped = Error::Wrap("render", sized);

  const auto* detail = wrapped.Find<BufferTooSmall>();
  ASSERT_NE(detail, nullptr);
  // The detail comes back as its concrete type, so the number stored two calls earlier can be read
  // from it.
  EXPECT_EQ(detail->needed, 4096u);
  EXPECT_TRUE(wrapped.Is<BufferTooSmall>());
  EXPECT_FALSE(Error("other").Is<BufferTooSmall>());
}

TEST(ErrorTest, HiddenWrapShowsOnlyItsOwnTextButKeepsTheCause) {
  Error sized = Error("insufficient buffer", 122).WithDetail(std::make_shared<BufferTooSmall>(64));
  Error hidden = Error::WrapHidden("ErrRender", sized);
  // Hiding cuts only the text at this link. The code 122 and the detail below it are still found
  // by the searches that follow.
  EXPECT_EQ(hidden.Text(), "ErrRender");
  ASSERT_NE(hidden.Cause(), nullptr);
  EXPECT_EQ(hidden.Cause()->Text(), "insufficient buffer");
  EXPECT_EQ(hidden.FindSystemCode(), 122u);
  ASSERT_NE(hidden.Find<BufferTooSmall>(), nullptr);
  // Only the wrapper's own detail counts as its own.
  EXPECT_EQ(hidden.OwnDetail<BufferTooSmall>(), nullptr);
  EXPECT_NE(sized.OwnDetail<BufferTooSmall>(), nullptr);
  // Wrapped again in the ordinary way, the hidden wrapper reads as its own text.
  EXPECT_EQ(Error::Wrap("draw", hidden).Text(), "draw: ErrRender");
}

TEST(ErrorTest, ErrnoErrorCarriesCodeAndSystemText) {
  Error error = ErrnoError("open /nope", ENOENT);
  EXPECT_EQ(error.Text(), "open /nope: no such file or directory");
  EXPECT_EQ(error.SystemCode(), static_cast<std::uint32_t>(ENOENT));
}

TEST(ErrorTest, ACodeIsReadOnlyInItsOwnNumbering) {
  // ENOENT and the Windows "file not found" are both 2: neither may pass for the other.
  const Error from_errno = ErrnoError("open", ENOENT);
  EXPECT_EQ(from_errno.SystemCodeSpace(), CodeSpace::kErrno);
  EXPECT_EQ(from_errno.ErrnoCode(), ENOENT);
  EXPECT_FALSE(from_errno.WindowsCode().has_value());

  const Error from_windows("The system cannot find the file specified.", 2);
  // A number passed straight to the constructor counts as a Windows code, whereas ErrnoError files
  // its number under errno.
  EXPECT_EQ(from_windows.SystemCodeSpace(), CodeSpace::kWindows);
  EXPECT_EQ(from_windows.WindowsCode(), 2u);
  EXPECT_FALSE(from_windows.ErrnoCode().has_value());

  const Error plain("no code");
  EXPECT_FALSE(plain.SystemCodeSpace().has_value());
  EXPECT_FALSE(plain.WindowsCode().has_value());
  EXPECT_FALSE(plain.ErrnoCode().has_value());
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // Odd input leaves early with an error, so the division below is exact: 8 gives 4, and 3 gives
    // "odd".
    if (n % 2 != 0) return Fail("odd");
    return n / 2;
  };
  EXPECT_EQ(half(8).value(), 4);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace quillon
