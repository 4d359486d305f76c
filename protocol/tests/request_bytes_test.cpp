/*
 * Checks the exact bytes that WriteRequest, called directly or through clientHTTP::SendRequest,
 * puts on the wire. The output starts with the request line, Host, User-Agent if set, and the
 * body's framing; the remaining headers follow in sorted order, then the body. Writers in memory
 * collect the output, which is compared as a whole with literals or golden files, and some tests
 * feed it back to ReadRequest. Failure cases cover requests refused before output starts, a body
 * shorter than announced and a writer that fails.
 */
#include <gtest/gtest.h>

#include "protocol/http.h"
#include "protocol/tests/test_streams.h"

namespace quillon::protocol {
namespace {

using testing::ReadGolden;
using testing::WithCrlfHead;

// Counts calls besides collecting text, so tests can tell one combined write from several, and a
// refused request from one that was partly written.
class CountingWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    ++writes;
    text.append(bytes);
    return Ok();
  }
  int writes = 0;
  std::string text;
};

// Shared by the golden, the failing writer and the round-trip tests. A change here also needs
// delivery_request.http and the literals in the round-trip test to be changed.
Request DeliveryRequest() {
  Request request;
  request.Path = "/eventlog/data";
  request.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  request.Headers.SetKeyValue("Orvane-Plugin-Broker-Path", "/eventLog");
  request.Headers.SetKeyValue("Orvane-Plugin-Persist-Data", "true");
  request.Headers.SetKeyValue("X-Request-Id", "0f8a2a5e-3c1b-4d7e-9a7f-2b1c3d4e5f60");
  request.Headers.SetKeyValues("Orvane-Plugin-Event-Id", {"eventlog_event7036", "eventlog_event7036_fac17"});
  request.Body =
      MakeBody(R"({"hostname":"HOST-01","channel":"System","eventID":7036,"message":"service started"})");
  return request;
}

TEST(RequestBytesTest, DeliveryRequestMatchesGoldenInOneWrite) {
  CountingWriter out;
  // An empty reader will do, because SendRequest succeeds without waiting for a response.
  MemoryReader no_answer("");
  clientHTTP client(out, no_answer);
  ASSERT_TRUE(client.SendRequest(DeliveryRequest()));
  EXPECT_EQ(out.text, WithCrlfHead(ReadGolden("delivery_request.http")));
  EXPECT_EQ(out.writes, 1);
}

TEST(RequestBytesTest, NamesGoOutAsStoredSortedByByteOrder) {
  Request request;
  request.Path = "/eventlog/add_rule?x=1";
  request.Headers.SetKeyValue("User-Agent", "agent");
  request.Headers.SetKeyValue("orvane-plugin-task-input", "e30=");
  request.Headers.SetKeyValue("Zeta", "z");
  request.Headers.SetKeyValue("Alpha", "a");
  request.Body = MakeBody("x");
  StringWriter out;
  ASSERT_TRUE(WriteRequest(request, out));
  // Sorting compares bytes, so capitals come before small letters and "orvane-..." lands after
  // "Zeta". Names are written as stored; canonical spelling is applied when a message is read, not
  // here. Host, User-Agent and Content-Length have fixed places ahead of the sorted part.
  EXPECT_EQ(out.Text(),
            "POST /eventlog/add_rule?x=1 HTTP/1.1\r\nHost: \r\nUser-Agent: agent\r\nContent-Length: 1\r\n"
            "Alpha: a\r\nZeta: z\r\norvane-plugin-task-input: e30=\r\n\r\nx");
}

TEST(RequestBytesTest, ValuesAreCleanedOfLineBreaksAndOuterBlanks) {
  Request request;
  request.Path = "/p";
  request.Headers.SetKeyValue("User-Agent", " \tagent\r\n");
  request.Headers.SetKeyValue("X-Note", "one\r\nInjected: yes");
  request.Headers.SetKeyValues("X-Pad", {"\t padded \t", "", "a\nb"});
  request.Body = MakeBody("b");
  StringWriter out;
  ASSERT_TRUE(WriteRequest(request, out));
  // Each CR or LF turns into one space, so "\r\n" leaves two: "one\r\nInjected: yes" stays a
  // single header line instead of becoming two. Blanks at both ends are trimmed, and an empty
  // value still gets its own line.
  EXPECT_EQ(out.Text(),
            "POST /p HTTP/1.1\r\nHost: \r\nUser-Agent: agent\r\nContent-Length: 1\r\n"
            "X-Note: one  Injected: yes\r\nX-Pad: padded\r\nX-Pad: \r\nX-Pad: a b\r\n\r\nb");
}

TEST(RequestBytesTest, ReservedNamesAreNotRepeated) {
  Request request;
  request.Path = "/p";
  request.Headers.SetKeyValue("User-Agent", "agent");
  // The writer works out Host and framing itself and drops stored entries of these names. The body
  // has 4 bytes, so the line says 4; passing on 999 would leave the receiver waiting for bytes
  // that never come.
  request.Headers.SetKeyValue("Host", "evil");
  request.Headers.SetKeyValue("Content-Length", "999");
  request.Headers.SetKeyValue("Transfer-Encoding", "gzip");
  request.Headers.SetKeyValue("Trailer", "X");
  request.Body = MakeBody("body");
  StringWriter out;
  ASSERT_TRUE(WriteRequest(request, out));
  EXPECT_EQ(out.Text(), "POST /p HTTP/1.1\r\nHost: \r\nUser-Agent: agent\r\nContent-Length: 4\r\n\r\nbody");
}

TEST(RequestBytesTest, BodiesWithoutKnownLengthAreChunked) {
  struct Case {
    const char* name;
    Body body;
    std::string expected_tail;
  };
  // An empty body object and a null body are framed differently: the first is sent as chunked with
  // just the closing chunk, the second as Content-Length: 0. For a stream, each read becomes a
  // chunk, so 11 bytes in pieces of 5 give chunks of 5, 5 and 1.
  std::vector<Case> cases = {
      {"empty in-memory body", MakeBody(""), "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"stream of unknown length", std::make_shared<testing::PieceReader>("hello world", 5),
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n"},
      {"no body", nullptr, "Content-Length: 0\r\n\r\n"},
  };
  for (Case& c : cases) {
    Request request;
    request.Path = "/p";
    request.Body = c.body;
    StringWriter out;
    ASSERT_TRUE(WriteRequest(request, out)) << c.name;
    EXPECT_EQ(out.Text(), "POST /p HTTP/1.1\r\nHost: \r\n" + c.expected_tail) << c.name;
  }
}

// A reader that says it holds more than it does.
class ShortReader final : public Reader {
 public:
  Result<std::size_t> Read(std::span<char> buffer) override {
    // Yields a single 'x' and then ends, although KnownRemaining reports 100 before and still 99
    // after.
    if (given_ || buffer.empty()) return Fail(EndOfStream());
    given_ = true;
    buffer[0] = 'x';
    return 1;
  }
  std::optional<std::uint64_t> KnownRemaining() const override { return given_ ? 99 : 100; }

 private:
  bool given_ = false;
};

TEST(RequestBytesTest, LargeBodiesArriveWholeBehindTheirLength) {
  // The middle three sizes step across 64 KiB, and the last one is several times that, so mistakes
  // at block borders would show.
  for (std::size_t size : {std::size_t{4000}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{65'537},
                           std::size_t{300'001}}) {
    std::string body(size, ' ');
    // The extra i / 977 shifts the 26-letter pattern every 977 bytes: index 977 holds 'c' where
    // the plain pattern would give 'b'. A block that is lost, doubled or swapped is therefore
    // likely to change the text.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
    Request request;
    request.Path = "/eventlog/data";
    request.Headers.SetKeyValue("X-Request-Id", "id");
    request.Body = MakeBody(body);
    CountingWriter out;
    ASSERT_TRUE(WriteRequest(request, out)) << size;
    EXPECT_EQ(out.text, "POST /eventlog/data HTTP/1.1\r\nHost: \r\nContent-Length: " + std::to_string(size) +
                            "\r\nX-Request-Id: id\r\n\r\n" + body)
        << size;
    // The number of writes is fixed only for the 4000-byte case; for larger bodies the test leaves
    // it open.
    if (size <= 4000) {
      EXPECT_EQ(out.writes, 1) << "a small request goes out in one write";
    }

    MemoryReader in(out.text);
    auto received = ReadRequest(in);
    ASSERT_TRUE(received) << size << ": " << received.error().Text();
    EXPECT_EQ(ReadAll(*received->Body).value(), body) << size;
  }

  Request lying;
  lying.Path = "/p";
  // The announced length comes from KnownRemaining, here 100, but one byte follows. The writer
  // must report this, since a receiver would otherwise wait for the other 99.
  lying.Body = std::make_shared<ShortReader>();
  StringWriter out;
  auto written = WriteRequest(lying, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "request body ended before its announced length");
}

TEST(RequestBytesTest, UnwritableRequestsFailBeforeAnyByte) {
  struct Case {
    std::string path;
    std::string header_name;
  };
  // A blank or line break in the path would break up the request line, and one in a header name
  // would break up the header. An empty path and an empty name are refused too.
  for (const Case& c : std::vector<Case>{{"", "X"},
                                         {"/a b", "X"},
                                         {"/a\r\nX: y", "X"},
                                         {"/ok", "Bad Name"},
                                         {"/ok", "X-A\r\nInjected"},
                                         {"/ok", ""}}) {
    Request request;
    request.Path = c.path;
    request.Headers.SetKeyValue(c.header_name, "v");
    request.Body = MakeBody("b");
    CountingWriter out;
    EXPECT_FALSE(WriteRequest(request, out)) << c.path << " / " << c.header_name;
    // Validation has to finish before the first write, so that a refused request leaves the stream
    // untouched.
    EXPECT_EQ(out.writes, 0);
  }
}

TEST(RequestBytesTest, WriterErrorIsReturned) {
  testing::FailingWriter out;
  MemoryReader no_answer("");
  clientHTTP client(out, no_answer);
  auto sent = client.SendRequest(DeliveryRequest());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "write: broken pipe");
}

TEST(RequestBytesTest, ReaderOfOurOwnBytesSeesTheSameRequest) {
  StringWriter out;
  ASSERT_TRUE(WriteRequest(DeliveryRequest(), out));
  MemoryReader in(out.Text());
  auto received = ReadRequest(in);
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_EQ(received->Path, "/eventlog/data");
  // The two values travel as two header lines and are gathered again under one name in the same
  // order.
  EXPECT_EQ(received->Headers.GetKeyValues("Orvane-Plugin-Event-Id"),
            (std::vector<std::string>{"eventlog_event7036", "eventlog_event7036_fac17"}));
  EXPECT_EQ(received->Headers.GetKeyValue("Host"), "");
  EXPECT_EQ(ReadAll(*received->Body).value(),
            R"({"hostname":"HOST-01","channel":"System","eventID":7036,"message":"service started"})");
}

}  // namespace
}  // namespace quillon::protocol
