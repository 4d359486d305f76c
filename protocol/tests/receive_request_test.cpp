/*
 * Parses raw HTTP/1.1 bytes with ReadRequest, and in one test also with responseDeserializeRaw,
 * then checks the headers, the body or the error that comes back. In-memory readers take the place
 * of a connection, and several deliver the same bytes in small pieces or never stop, so results
 * must not depend on how reads are split. The tests keep kinds of failure apart: end of stream
 * before the first byte, malformed messages, and errors of the stream itself, which pass through
 * unchanged. Size limits are probed from both sides of the boundary.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/http.h"
#include "protocol/tests/test_streams.h"

namespace quillon::protocol {
namespace {

TEST(ReceiveRequestTest, HeaderNamesAreCanonical) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A letter is raised at the start of the name and after '-', and lowered elsewhere. '_' and '.'
  // do not begin a new word, so "x_y.z" becomes "X_y.z", and a leading digit uses up the first
  // position, so "1st" keeps its small 's'. Names holding a space or a quote are not valid header
  // names and come back unchanged.
  for (const Case& c : std::vector<Case>{{"orvane-plugin-task-input", "Orvane-Plugin-Task-Input"},
                                         {"X-REQUEST-ID", "X-Request-Id"},
                                         {"content-type", "Content-Type"},
                                         {"a--b", "A--B"},
                                         {"x_y.z", "X_y.z"},
                                         {"1st-try", "1st-Try"},
                                         {"has space", "has space"},
                                         {"quote\"d", "quote\"d"}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
  }
}

TEST(ReceiveRequestTest, ReadsHeadersAndBodyWhateverThePieceSize) {
  // Host is present but empty, and X-Multi comes twice in different spellings. Content-Length 5
  // covers exactly "hello".
  const std::string bytes =
      "POST /eventlog/add_rule?source=agent HTTP/1.1\r\nHost: \r\norvane-plugin-task-input: e30=\r\n"
      "x-request-id: 11\r\nX-Multi: a\r\nx-multi: b\r\nContent-Length: 5\r\n\r\nhello";
  // One byte at a time splits every CRLF and name, 7 cuts at shifting places, and 4096 is more
  // than the whole message, so it can arrive in a single read.
  for (std::size_t piece : {1u, 7u, 4096u}) {
    testing::PieceReader in(bytes, piece);
    auto request = ReadRequest(in);
    ASSERT_TRUE(request) << request.error().Text();
    EXPECT_EQ(request->Path, "/eventlog/add_rule?source=agent");
    EXPECT_EQ(request->Headers.GetKeyValue("Orvane-Plugin-Task-Input"), "e30=");
    // Both spellings are stored under the canonical name, with the values in order of arrival.
    EXPECT_EQ(request->Headers.GetKeyValues("X-Multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(request->Headers.GetKeyValue("X-Request-Id"), "11");
    // Parsing alone leaves these empty: the X-Request-Id header is not copied into TransactionID,
    // the query "source=agent" stays in Path, and a Route is filled in by
    // serverHTTP::ReceiveRequest, which knows the registered routes.
    EXPECT_TRUE(request->TransactionID.empty());
    EXPECT_TRUE(request->Params.empty());
    EXPECT_FALSE(request->Route.has_value());
    EXPECT_EQ(ReadAll(*request->Body).value(), "hello");
  }
}

TEST(ReceiveRequestTest, BodyFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  };
  // Chunk sizes are hexadecimal and an extension after ';' is skipped: "4" takes "e30=" and
  // "A;ext=1" takes the ten digits, 14 body bytes in all. Trailer lines are consumed without
  // reaching the body. A request with neither a length nor chunking has an empty body; it is not
  // read to the end of the stream as a response would be.
  for (const Case& c : std::vector<Case>{
           {"chunked",
            "POST /p HTTP/1.1\r\nTransfer-Encoding: "
            "chunked\r\n\r\n4\r\ne30=\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n",
            "e30=0123456789"},
           {"chunked with trailer",
            "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", "x"},
           {"no length, no body", "POST /p HTTP/1.1\r\nHost: a\r\n\r\n", ""},
           {"zero length", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
           {"get without body", "GET /p HTTP/1.1\r\n\r\n", ""},
           {"empty chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
           {"empty chunked with trailer",
            "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", ""},
       }) {
    MemoryReader in(c.bytes);
    auto request = ReadRequest(in);
    ASSERT_TRUE(request) << c.name << ": " << request.error().Text();
    EXPECT_EQ(ReadAll(*request->Body).value(), c.body) << c.name;
    // The same bytes arriving in small pieces, as a slow peer sends them.
    for (std::size_t piece : {1u, 2u, 3u}) {
      // Pieces this small break inside CRLF pairs, chunk size lines and the blank line that closes
      // the last chunk, so the parser has to keep its place between reads.
      testing::PieceReader pieces(c.bytes, piece);
      auto pieced = ReadRequest(pieces);
      ASSERT_TRUE(pieced) << c.name << " in pieces of " << piece << ": " << pieced.error().Text();
      EXPECT_EQ(ReadAll(*pieced->Body).value(), c.body) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(ReceiveRequestTest, EndOfStreamBeforeTheFirstByteIsToldApart) {
  MemoryReader empty("");
  auto nothing = ReadRequest(empty);
  ASSERT_FALSE(nothing);
  // A caller can take this error as a peer that closed without starting another request, rather
  // than as a broken message.
  EXPECT_TRUE(IsEndOfStream(nothing.error()));

  // A single byte is enough to count as a started message, so the same end of stream is now
  // reported as malformed.
  MemoryReader one_byte("P");
  auto partial = ReadRequest(one_byte);
  ASSERT_FALSE(partial);
  EXPECT_FALSE(IsEndOfStream(partial.error()));
  EXPECT_TRUE(partial.error().Is<MalformedMessageDetail>());
}

TEST(ReceiveRequestTest, StreamErrorsComeBackUnchanged) {
  // The start line arrives whole and the stream then fails in the middle of the head. The caller
  // must get the read error with its own text, not a complaint about a malformed message.
  testing::PieceReader in("POST /p HTTP/1.1\r\n", 4, Error("read: connection reset by peer"));
  auto request = ReadRequest(in);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().Text(), "read: connection reset by peer");
}

TEST(ReceiveRequestTest, BadInputFailsWithoutCrashOrHang) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // All of these must fail in ReadRequest itself, the truncated bodies included, so a request that
  // is returned already has its complete body behind it. Two different lengths, or a length
  // together with chunking, are refused because the end of the body would be ambiguous.
  for (const Case& c : std::vector<Case>{
           {"request line without version", "POST /p\r\n\r\n"},
           {"request line with junk", "POST /p HTTP/1.1 extra\r\n\r\n"},
           {"bad version", "POST /p HTTP/x.y\r\n\r\n"},
           {"space in method", "PO ST /p HTTP/1.1\r\n\r\n"},
           {"header block without end", "POST /p HTTP/1.1\r\nA: b\r\n"},
           {"invalid header name", "POST /p HTTP/1.1\r\nBad Name: x\r\n\r\n"},
           {"header without colon", "POST /p HTTP/1.1\r\nNoColon\r\n\r\n"},
           {"conflicting content length",
            "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
           {"negative content length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
           {"non-numeric content length", "POST /p HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab"},
           {"length and chunked",
            "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
           {"truncated body", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
           {"truncated chunk", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
           {"missing last chunk", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
           {"bad chunk size", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
           {"invalid escape in target", "POST /a%zzb HTTP/1.1\r\n\r\n"},
           {"binary garbage", std::string("\x00\xff\x10\r\n\r\n", 6)},
       }) {
    MemoryReader in(c.bytes);
    auto request = ReadRequest(in);
    ASSERT_FALSE(request) << c.name;
    // Several inputs simply run out halfway. Reporting those as end of stream would make a cut-off
    // message look like an orderly close.
    EXPECT_FALSE(IsEndOfStream(request.error())) << c.name;
    EXPECT_FALSE(request.error().Text().empty()) << c.name;
  }
}

TEST(ReceiveRequestTest, OversizedHeaderBlockIsCapped) {
  // A header block that never ends: the reader gives up after about 1 MiB instead of buffering forever.
  testing::EndlessReader in("POST /p HTTP/1.1\r\nX-Long: ");
  auto request = ReadRequest(in);
  ASSERT_FALSE(request);
  EXPECT_TRUE(request.error().Is<MalformedMessageDetail>());
  // The lower bound shows that the reader did not give up before the limit. The upper bound leaves
  // room for two buffer chunks of read-ahead.
  EXPECT_GE(in.Total(), kMaxHeaderBytes);
  EXPECT_LE(in.Total(), kMaxHeaderBytes + 2 * BufferedReader::kChunkSize);
}

// A message whose head (start line through the blank line) is exactly `head_size` bytes, its fields
// no longer than the value limit, followed by a body of "ok".
std::string MessageWithHead(const std::string& start_line, std::size_t head_size) {
  std::string head = start_line + "Content-Length: 2\r\n";
  const std::string name = "X-Fill: ";
  // Adds full-size filler fields until the rest fits into one. With the POST start line the head
  // begins at 34 + 19 = 53 bytes; for 1,048,576 bytes that leaves room for 1,048,521, so one field
  // of 786,442 goes in and the last one takes 262,079, of which 262,069 are value. The arithmetic
  // is unsigned, so head_size must leave space for the blank line and at least one empty field.
  for (;;) {
    const std::size_t room = head_size - head.size() - 2;  // the blank line comes last
    const std::size_t field = name.size() + 2;            // name and line end, without a value
    if (room <= field + kMaxHeaderValueBytes) {
      head += name + std::string(room - field, 'w') + "\r\n";
      break;
    }
    head += name + std::string(kMaxHeaderValueBytes, 'w') + "\r\n";
  }
  return head + "\r\nok";
}

TEST(ReceiveRequestTest, HeadAndFieldValueLimitsHoldToTheByteForRequestsAndResponses) {
  struct Case {
    const char* name;
    std::string message;
    const char* refusal;  // empty when the message is read
  };
  const auto with_value = [](const std::string& start_line, std::size_t size) {
    return start_line + "Orvane-Plugin-Task-Input: " + std::string(size, 'A') + "\r\nContent-Length: 2\r\n\r\nok";
  };
  for (const std::string start_line : {"POST /eventlog/add_rule HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n"}) {
    const bool request = start_line.starts_with("POST");
    // Two separate limits are tested. The value limit counts the value without its name, while the
    // head limit counts everything from the start line through the blank line. The oversized head
    // keeps its single values within their own limit, so that the head check is the one that
    // refuses it.
    const std::vector<Case> cases = {
        // The size at which the parser's own header container used to throw.
        {"value of 65,534 bytes", with_value(start_line, 65534), ""},
        {"value at the limit", with_value(start_line, kMaxHeaderValueBytes), ""},
        {"value one byte over", with_value(start_line, kMaxHeaderValueBytes + 1),
         "header field value larger than 786432 bytes"},
        {"head at the limit", MessageWithHead(start_line, kMaxHeaderBytes), ""},
        {"head one byte over", MessageWithHead(start_line, kMaxHeaderBytes + 1),
         "message header larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
      // The limit has to fall on the same byte whether the message trickles in or is offered in
      // one read.
      for (std::size_t piece : {std::size_t{4096}, c.message.size()}) {
        testing::PieceReader in(c.message, piece);
        const std::string what = std::string(c.name) + (request ? " (request" : " (response") + ", pieces of " +
                                 std::to_string(piece) + ")";
        Headers headers;
        Body body;
        Error error("");
        bool read = false;
        // ReadRequest and responseDeserializeRaw return different result types, so a generic
        // lambda copies the parts the checks need into common variables. The single '=' in the
        // condition is an assignment: it records the outcome for the checks below.
        const auto take = [&](auto message) {
          if ((read = message.has_value())) {
            headers = message->Headers;
            body = message->Body;
          } else {
            error = message.error();
          }
        };
        if (request) {
          take(ReadRequest(in));
        } else {
          take(responseDeserializeRaw(in));
        }
        // The refusal is a plain char pointer, so it is wrapped to compare its text rather than
        // its address.
        if (std::string_view(c.refusal).empty()) {
          ASSERT_TRUE(read) << what << ": " << error.Text();
          EXPECT_EQ(ReadAll(*body).value(), "ok") << what;
          std::size_t value_bytes = 0;
          for (const auto& [name, values] : headers)
            for (const std::string& value : values) value_bytes += value.size();
          // Every value arrives whole: the fillers ('A', 'w') and the length "2".
          const auto filler = std::count(c.message.begin(), c.message.end(), 'A') +
                              std::count(c.message.begin(), c.message.end(), 'w');
          EXPECT_EQ(value_bytes, static_cast<std::size_t>(filler) + 1) << what;
        } else {
          ASSERT_FALSE(read) << what;
          EXPECT_TRUE(error.Is<MalformedMessageDetail>()) << what;
          EXPECT_EQ(error.Text(), c.refusal) << what;
        }
      }
    }
  }
}

TEST(ReceiveRequestTest, EndlessBodiesAreCapped) {
  struct Case {
    const char* name;
    std::string head;
  };
  // The first case declares 64 GiB up front; the second announces a chunk of 2^44 - 1 bytes. The
  // stream behind both never ends, so without a cap on the body the read would go on until memory
  // ran out.
  for (const Case& c : std::vector<Case>{
           {"declared too large", "POST /p HTTP/1.1\r\nContent-Length: 68719476736\r\n\r\n"},
           {"endless chunk", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n"},
       }) {
    testing::EndlessReader in(c.head);
    auto request = ReadRequest(in);
    ASSERT_FALSE(request) << c.name;
    EXPECT_TRUE(request.error().Is<MalformedMessageDetail>()) << c.name;
    EXPECT_LE(in.Total(), kMaxBodyBytes + 2 * BufferedReader::kChunkSize) << c.name;
  }
}

TEST(ReceiveRequestTest, BytesAfterOneRequestStayForTheNext) {
  MemoryReader raw(
      "POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxPOST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\ny");
  // Both requests must go through one BufferedReader: it may read past the end of the first
  // message, and the surplus is kept there for the next call.
  BufferedReader in(raw);
  auto first = ReadRequest(in);
  auto second = ReadRequest(in);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Path, "/a");
  EXPECT_EQ(ReadAll(*second->Body).value(), "y");
  auto third = ReadRequest(in);
  ASSERT_FALSE(third);
  // The second body ends exactly where the data does, so the third call finds no byte at all and
  // reports a plain end of stream.
  EXPECT_TRUE(IsEndOfStream(third.error()));
}

}  // namespace
}  // namespace quillon::protocol
