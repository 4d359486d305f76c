/*
 * Covers both directions for responses: responseSerializeRaw turns a Response into bytes, and
 * responseDeserializeRaw parses such bytes again. The writer puts out the status line, Connection:
 * close and the sorted headers, with no length, so the end of the stream marks the end of the
 * body. It takes X-Request-Id from TransactionID and guesses a Content-Type in some cases. The
 * reader also accepts bodies framed by a length or by chunks. Refused or failing responses must
 * leave the output empty.
 */
#include <gtest/gtest.h>

#include "protocol/http.h"
#include "protocol/tests/test_streams.h"

namespace quillon::protocol {
namespace {

using testing::ReadGolden;
using testing::WithCrlfHead;

std::string Serialize(Response& response) {
  StringWriter out;
  auto written = responseSerializeRaw(response, out);
  // ASSERT_TRUE returns without a value and so can't be used in a function that returns a string.
  // EXPECT_TRUE records the failure, and the caller then compares whatever text was written.
  EXPECT_TRUE(written) << (written ? "" : written.error().Text());
  return out.Text();
}

// Leaves Status alone; the expected "200 OK" lines rely on the default of Response.
Response JsonAnswer(std::string body) {
  Response response;
  response.Headers.SetKeyValue("Content-Type", "text/json");
  response.Body = MakeBody(std::move(body));
  return response;
}

TEST(ResponseBytesTest, AnswersMatchGoldenFiles) {
  Response reload = JsonAnswer("RELOADED");
  EXPECT_EQ(Serialize(reload), WithCrlfHead(ReadGolden("reload_answer.http")));

  Response failed;
  // SetError can fail, so its result is checked before the response is used.
  ASSERT_TRUE(failed.SetError(500, Error("taskInput is blank")));
  EXPECT_EQ(Serialize(failed), WithCrlfHead(ReadGolden("error_answer.http")));

  Response not_found;
  ASSERT_TRUE(not_found.SetError(404, Error("ErrInvalidPluginPath")));
  EXPECT_EQ(Serialize(not_found), WithCrlfHead(ReadGolden("not_found_answer.http")));
}

TEST(ResponseBytesTest, RequestIdAlwaysPresentAndTakenFromTheTransactionId) {
  Response response = JsonAnswer("RULE ADDED");
  response.Headers.SetKeyValue("X-Request-Id", "from-a-header");
  // TransactionID wins over an X-Request-Id already in the headers, and the line appears once, not
  // twice.
  response.TransactionID = "tx-1";
  EXPECT_EQ(Serialize(response),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: tx-1\r\n\r\n"
            "RULE ADDED");

  Response bare;
  // With no id at all the header still goes out with an empty value, so a peer can count on
  // finding the line.
  EXPECT_EQ(Serialize(bare), "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n");
}

TEST(ResponseBytesTest, ContentTypeIsSniffedOnlyForUntypedSuccessBodies) {
  struct Case {
    ResponseStatus status;
    std::optional<std::string> content_type;
    std::string body;
    std::string expected_type_line;  // empty: no Content-Type line
  };
  // A type is guessed from the leading bytes of a non-empty 200 body without a Content-Type. A
  // type that is already set stays, even when the body looks like HTML, and the error statuses
  // here get no type line. The gzip sample needs its explicit length because it contains a zero
  // byte, where a plain literal would end.
  for (const Case& c : std::vector<Case>{
           {200, std::nullopt, "<html><body>hi</body></html>", "Content-Type: text/html; charset=utf-8\r\n"},
           {200, std::nullopt, "STOP NOW", "Content-Type: text/plain; charset=utf-8\r\n"},
           {200, std::nullopt, std::string("\x1f\x8b\x08\x00", 4), "Content-Type: application/x-gzip\r\n"},
           {200, "text/json", "<html>", "Content-Type: text/json\r\n"},
           {200, std::nullopt, "", ""},
           {500, std::nullopt, "<html>", ""},
           {404, std::nullopt, "plain", ""},
       }) {
    Response response;
    response.Status = c.status;
    if (c.content_type) response.Headers.SetKeyValue("Content-Type", *c.content_type);
    response.Body = MakeBody(c.body);
    std::string expected = "HTTP/1.1 " + std::to_string(c.status) + " " +
                           std::string(ReasonPhrase(c.status)) + "\r\nConnection: close\r\n" +
                           c.expected_type_line + "X-Request-Id: \r\n\r\n" + c.body;
    EXPECT_EQ(Serialize(response), expected) << c.body;
  }
}

TEST(ResponseBytesTest, LengthAndFramingHeadersAreNeverWritten) {
  Response response = JsonAnswer("RELOADED");
  // Even the correct length, 8 for "RELOADED", is left out. A Transfer-Encoding line would be
  // worse, as the body is written raw and a reader would look for chunk sizes in it.
  response.Headers.SetKeyValue("Content-Length", "8");
  response.Headers.SetKeyValue("Transfer-Encoding", "chunked");
  response.Headers.SetKeyValue("Trailer", "X");
  response.Headers.SetKeyValues("orvane-plugin-lower", {"a", "b\r\nc"});
  EXPECT_EQ(Serialize(response),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n"
            "orvane-plugin-lower: a\r\norvane-plugin-lower: b  c\r\n\r\nRELOADED");
}

TEST(ResponseBytesTest, UnreadableBodyWritesNothing) {
  Response response;
  // The stream gives "abc" byte by byte and then fails. The output stays empty because the whole
  // body is read before anything is written, so a peer never sees a success line followed by half
  // an answer.
  response.Body = std::make_shared<testing::PieceReader>("abc", 1, Error("read: i/o error"));
  StringWriter out;
  auto written = responseSerializeRaw(response, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "read: i/o error");
  EXPECT_EQ(out.Text(), "");
}

TEST(ResponseBytesTest, BadHeaderNameOrStatusIsRefused) {
  Response bad_name = JsonAnswer("x");
  bad_name.Headers.SetKeyValue("X\r\nSet-Cookie", "1");
  // Both refusals share this writer, so the final check covers the two of them.
  StringWriter out;
  EXPECT_FALSE(responseSerializeRaw(bad_name, out));
  Response bad_status;
  // A status line needs a three-digit code, which 42 is not.
  bad_status.Status = 42;
  EXPECT_FALSE(responseSerializeRaw(bad_status, out));
  EXPECT_EQ(out.Text(), "");
}

TEST(ResponseBytesTest, ReasonPhrases) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(ReasonPhrase(503), "Service Unavailable");
  // An unassigned code gets an empty phrase, not an error.
  EXPECT_EQ(ReasonPhrase(299), "");
}

TEST(ResponseReadTest, RoundTripWithCanonicalNames) {
  Response sent = JsonAnswer("RULE DELETED");
  sent.TransactionID = "abc-123";
  sent.Headers.SetKeyValue("orvane-plugin-broker-path", "/errors");
  MemoryReader in(Serialize(sent));
  auto received = responseDeserializeRaw(in);
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_EQ(received->Status, 200);
  // Unlike ReadRequest, the response reader does copy X-Request-Id into TransactionID, so the id
  // survives the round trip.
  EXPECT_EQ(received->TransactionID, "abc-123");
  EXPECT_EQ(received->Headers.GetKeyValue("Orvane-Plugin-Broker-Path"), "/errors");
  EXPECT_EQ(received->Headers.GetKeyValue("Connection"), "close");
  EXPECT_EQ(ReadAll(*received->Body).value(), "RULE DELETED");
}

TEST(ResponseReadTest, BodyFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
    ResponseStatus status;
  };
  // With no length the body runs to the end of the stream, line breaks included. With
  // Content-Length: 3 it stops after "abc" and leaves "TRAILING" out. A 204 has no body.
  for (const Case& c : std::vector<Case>{
           {"until end of stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nline1\r\nline2",
            "line1\r\nline2", 200},
           {"content length", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nabcTRAILING",
            "abc", 500},
           {"chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde",
            200},
           {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
       }) {
    testing::PieceReader in(c.bytes, 3);
    auto received = responseDeserializeRaw(in);
    ASSERT_TRUE(received) << c.name << ": " << received.error().Text();
    EXPECT_EQ(received->Status, c.status) << c.name;
    EXPECT_EQ(ReadAll(*received->Body).value(), c.body) << c.name;
  }
}

TEST(ResponseReadTest, BadResponsesFail) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A body may end with the stream only if nothing announced its size; a short counted body or an
  // unfinished chunk is an error. The long number with leading zeros is about 1.6e18, which still
  // fits into 64 bits, so an overflow check alone would not stop it and the body limit has to.
  for (const Case& c : std::vector<Case>{
           {"truncated content length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
           {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
           {"head without end", "HTTP/1.1 200 OK\r\nX-A: b\r\n"},
           {"not a status line", "HTTP/1.1 OK\r\n\r\n"},
           {"garbage", "\x01\x02\x03 hello\r\n\r\n"},
           {"declared one byte over the body limit",
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\nabc"},
           {"declared far beyond memory, with leading zeros",
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 00000000001623340224473290069\r\n\r\nabc"},
       }) {
    MemoryReader in(c.bytes);
    auto received = responseDeserializeRaw(in);
    ASSERT_FALSE(received) << c.name;
    EXPECT_FALSE(IsEndOfStream(received.error())) << c.name;
  }
  // Just as for requests, a stream with no bytes at all is the case reported as end of stream.
  MemoryReader empty("");
  auto nothing = responseDeserializeRaw(empty);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(IsEndOfStream(nothing.error()));
}

}  // namespace
}  // namespace quillon::protocol
