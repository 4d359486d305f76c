/*
 * Checks exact header lookup and the error answers that SetError builds, calling both directly
 * without a connection. Each test makes its own objects, and a resulting body is read once with
 * ReadAll because reading uses the stream up.
 */
#include <gtest/gtest.h>

#include "protocol/http.h"
#include "protocol/message.h"
#include "protocol/tests/test_streams.h"

namespace quillon::protocol {
namespace {

TEST(HeadersTest, NamesAreExactAndValuesKeepTheirOrder) {
  Headers headers;
  headers.SetKeyValues("Orvane-Plugin-Event-Id", {"eventlog_event1", "eventlog_event1_fac17"});
  headers.SetKeyValue("content-type", "text/json");

  EXPECT_EQ(headers.GetKeyValue("Orvane-Plugin-Event-Id"), "eventlog_event1");
  EXPECT_EQ(headers.GetKeyValues("Orvane-Plugin-Event-Id"),
            (std::vector<std::string>{"eventlog_event1", "eventlog_event1_fac17"}));
  // No case folding in either direction.
  EXPECT_EQ(headers.GetKeyValue("Content-Type"), "");
  EXPECT_EQ(headers.GetKeyValue("content-type"), "text/json");
  EXPECT_TRUE(headers.GetKeyValues("orvane-plugin-event-id").empty());

  // SetKeyValue replaces the whole list, so both earlier values must be gone.
  headers.SetKeyValue("Orvane-Plugin-Event-Id", "only");
  EXPECT_EQ(headers.GetKeyValues("Orvane-Plugin-Event-Id"), std::vector<std::string>{"only"});
  // An empty list still leaves the name present: Has is true although the first value reads as an
  // empty string.
  headers.SetKeyValues("Empty", {});
  EXPECT_TRUE(headers.Has("Empty"));
  EXPECT_EQ(headers.GetKeyValue("Empty"), "");
}

TEST(HeadersTest, FreshResponseIsOkWithNoHeaders) {
  Response response;
  EXPECT_EQ(response.Status, 200);
  EXPECT_TRUE(response.Headers.Empty());
  EXPECT_EQ(response.Body, nullptr);
}

TEST(SetErrorTest, WithoutBodyTheBodyIsTheErrorsDetailedForm) {
  Response response;
  // The returned status tells only whether an old body could be read. There is none here, so it
  // must be success.
  ASSERT_TRUE(response.SetError(500, Error("taskInput is blank")));
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Headers.GetKeyValue("Orvane-Plugin-Error-Code"), "taskInput is blank");
  EXPECT_EQ(response.Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(ReadAll(*response.Body).value(), "taskInput is blank");
}

TEST(SetErrorTest, OldBodyIsAppendedInBase64) {
  struct Case {
    std::string old_body;
    std::string expected;
  };
  // The inputs cover Base64 without padding ("abc"), with padding ("ab"), an empty but present
  // body, and raw bytes: FF 00 10 splits into the values 63, 48, 0 and 16, which gives "/wAQ". The
  // explicit length 3 keeps the zero byte in the string.
  for (const Case& c : std::vector<Case>{
           {"abc", "ErrEventLogMsgListener\nContent (Base64 Encoded):\nYWJj"},
           {"ab", "ErrEventLogMsgListener\nContent (Base64 Encoded):\nYWI="},
           {"", "ErrEventLogMsgListener\nContent (Base64 Encoded):\n"},
           {std::string("\xff\x00\x10", 3), "ErrEventLogMsgListener\nContent (Base64 Encoded):\n/wAQ"},
       }) {
    Response response;
    // A type set beforehand shows that SetError replaces it and does not add a second value.
    response.Headers.SetKeyValue("Content-Type", "text/json");
    response.Body = MakeBody(c.old_body);
    ASSERT_TRUE(response.SetError(500, Error("ErrEventLogMsgListener")));
    EXPECT_EQ(ReadAll(*response.Body).value(), c.expected) << c.old_body;
    EXPECT_EQ(response.Headers.GetKeyValue("Content-Type"), "text/plain");
  }
}

TEST(SetErrorTest, DetailedFormAndWrappedErrorText) {
  Response response;
  Error error = Error::Wrap("ErrEventLogMsgListener", Error("partial message"));
  // The detailed form goes only into the body; the header keeps the error's own text, with the
  // outer and inner parts joined by ": ".
  ASSERT_TRUE(response.SetError(500, error, "code: ErrEventLogMsgListener\ninner: partial message"));
  EXPECT_EQ(response.Headers.GetKeyValue("Orvane-Plugin-Error-Code"),
            "ErrEventLogMsgListener: partial message");
  EXPECT_EQ(ReadAll(*response.Body).value(), "code: ErrEventLogMsgListener\ninner: partial message");
}

TEST(SetErrorTest, UnreadableOldBodyIsReportedAndLeftOut) {
  Response response;
  // The stream ends in an error instead of the end of data, so ReadAll returns no partial text.
  response.Body = std::make_shared<testing::PieceReader>("xy", 1, Error("read: connection reset"));
  auto outcome = response.SetError(500, Error("boom"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "read the previous body: read: connection reset");
  EXPECT_EQ(response.Status, 500);
  // Neither "xy" nor the Base64 heading may appear, yet the status and the new body are set
  // despite the reported failure.
  EXPECT_EQ(ReadAll(*response.Body).value(), "boom");
}

}  // namespace
}  // namespace quillon::protocol
