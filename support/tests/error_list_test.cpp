/*
 * Exercises joining several errors into one, either straight from a vector or through a builder
 * that turns into a status. Both routes end in the same text, a count followed by the messages
 * with semicolons between them, and the single errors stay reachable through a detail object.
 */
#include "support/error_list.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(ErrorListTest, TextCountsAndJoinsTheErrors) {
  struct Case {
    std::vector<Error> errors;
    std::string text;
  };
  const Case cases[] = {
      {{Error("invalid level 9")}, "1 error: invalid level 9"},
      {{Error("invalid level 9"), Error("empty channel")}, "2 errors: invalid level 9; empty channel"},
      {{Error("a"), Error::Wrap("b", Error("c")), Error("d")}, "3 errors: a; b: c; d"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinErrors(c.errors).Text(), c.text);
}

TEST(ErrorListTest, IndividualErrorsStayReachable) {
  // The wrapper has no detail of its own, so Find has to go down to its cause to reach the list.
  Error joined = Error::Wrap("build query", JoinErrors({Error("first", 87), Error("second")}));
  const auto* detail = joined.Find<ErrorListDetail>();
  ASSERT_NE(detail, nullptr);
  ASSERT_EQ(detail->errors.size(), 2u);
  EXPECT_EQ(detail->errors[0].Text(), "first");
  EXPECT_EQ(detail->errors[0].SystemCode(), 87u);
  EXPECT_EQ(detail->errors[1].Text(), "second");
  EXPECT_EQ(joined.Text(), "build query: 2 errors: first; second");
}

TEST(ErrorListTest, BuilderIsOkUntilSomethingIsAdded) {
  ErrorList list;
  EXPECT_TRUE(list.Empty());
  // With nothing added the list converts to success, so no check for emptiness is needed before
  // converting.
  EXPECT_TRUE(list.ToStatus().has_value());
  list.Add(Error("bad provider"));
  list.Add(Error("bad event id \"x\""));
  EXPECT_EQ(list.Size(), 2u);
  Status status = list.ToStatus();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "2 errors: bad provider; bad event id \"x\"");
}

}  // namespace
}  // namespace quillon
