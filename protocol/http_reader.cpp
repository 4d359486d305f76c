// Reading messages with Boost.Beast's HTTP/1.1 parser, fed from our own streams. The parser's own
// header container keeps field offsets in 16 bits and throws on a value of 64 KiB, so the fields go
// straight into our header map instead, with limits of our own.
#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <exception>
#include <new>

#include "protocol/http.h"

namespace quillon::protocol {
namespace {

namespace http = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;

Error Malformed(std::string text) {
  return Error(std::move(text)).WithDetail(std::make_shared<MalformedMessageDetail>());
}

Error MalformedMessage(const error_code& code) {
  return Malformed(code.message());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view View(string_view text) {
  return std::string_view(text.data(), text.size());
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One message as the parser reports it: start line, fields under their canonical names, and the body
// held in memory. A field value beyond kMaxHeaderValueBytes stops the parse with `refusal` set.
constexpr std::uint64_t kBodyReserveBytes = std::uint64_t{1} << 20;

template <bool kIsRequest>
class MessageParser final : public http::basic_parser<kIsRequest> {
 public:
  MessageParser() {
    // The head is bounded before the parser sees it (BufferHead); this only backs that up.
    this->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 1));
    this->body_limit(kMaxBodyBytes);
    this->eager(true);
  }

  std::string target;
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> refusal;

 private:
  void on_request_impl(http::verb, string_view, string_view request_target, int, error_code&) override {
    target.assign(request_target.data(), request_target.size());
  }
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    std::string_view trimmed = TrimBlanks(View(value));
    if (trimmed.size() > kMaxHeaderValueBytes) {
      refusal = fmt::format("header field value larger than {} bytes", kMaxHeaderValueBytes);
      ec = http::error::header_limit;
      return;
    }
    headers.AddKeyValue(CanonicalHeaderKey(View(name)), std::string(trimmed));
  }
  void on_header_impl(error_code&) override {}
  // A declared length beyond the body limit is refused before any byte of the body is awaited, and
  // room is made for at most kBodyReserveBytes up front: a peer that declares a large body and sends
  // little does not get memory set aside for what it declared.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (*length > kMaxBodyBytes) {
      ec = http::error::body_limit;
      return;
    }
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReserveBytes)));
  }
  std::size_t on_body_impl(string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

// When the parser asks for more, it is handed at least this many unconsumed bytes next time (unless
// the stream ends first). The parser re-reads a pending last chunk ("0\r\n") from its start and
// asserts that it then sees at least 5 bytes; 4 (the last chunk and one byte of the trailer) trips
// that assertion. No message can end within fewer bytes than this after the parser asked for more:
// a chunked body ends with at least "0\r\n\r\n", a header block is longer.
constexpr std::size_t kMinBytesAfterNeedMore = 5;

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Reads until the blank line that ends the message head is buffered, so that no head beyond
// kMaxHeaderBytes is ever held. Bytes stay in `in` for the parser. The end of the stream is left for
// the parser to judge (nothing at all, or a truncated head).
Status BufferHead(BufferedReader& in) {
  std::size_t searched = 0;  // no end of head starts before this offset
  for (;;) {
    std::string_view data = in.Buffered();
    std::size_t end = data.find(kEndOfHead, searched);
    if (end != std::string_view::npos) {
      if (end + kEndOfHead.size() > kMaxHeaderBytes) break;
      return Ok();
    }
    if (data.size() >= kMaxHeaderBytes) break;
    searched = data.size() < kEndOfHead.size() ? 0 : data.size() - (kEndOfHead.size() - 1);
    auto filled = in.Fill();
    if (!filled) return IsEndOfStream(filled.error()) ? Ok() : Fail(filled.error());
  }
  return Fail(Malformed(fmt::format("message header larger than {} bytes", kMaxHeaderBytes)));
}

// Feeds `parser` from `in` until one message is complete. Bytes after the message stay in `in`.
template <class Parser>
Status ParseOne(BufferedReader& in, Parser& parser, const std::function<void()>& head_read) {
  if (Status head = BufferHead(in); !head) return head;
  error_code code;
  bool received_any = !in.Buffered().empty();
  bool need_more = in.Buffered().empty();
  bool parser_asked = false;
  bool head_reported = false;
  for (;;) {
    while (need_more) {
      auto filled = in.Fill();
      if (!filled) {
        if (!IsEndOfStream(filled.error())) return Fail(filled.error());
        if (!received_any) return Fail(EndOfStream());
        parser.put_eof(code);
        if (code) return Fail(MalformedMessage(code));
        return Ok();
      }
      received_any = true;
      need_more = parser_asked && in.Buffered().size() < kMinBytesAfterNeedMore;
    }
    std::string_view data = in.Buffered();
    std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), code);
    in.Consume(used);
    if (!head_reported && parser.is_header_done()) {
      head_reported = true;
      if (head_read) head_read();
    }
    parser_asked = code == http::error::need_more;
    if (parser_asked) {
      code = {};
      need_more = true;
      continue;
    }
    if (parser.refusal) return Fail(Malformed(*parser.refusal));
    if (code) return Fail(MalformedMessage(code));
    if (parser.is_done()) return Ok();
    need_more = in.Buffered().empty();
  }
}

// Runs one read so that nothing it throws (an allocation that fails) leaves the reader.
template <class Read>
auto Guarded(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return Fail(Malformed("message too large for the memory available"));
  } catch (const std::exception& failure) {
    return Fail(Malformed(failure.what()));
  }
}

// Parses one message from `stream`, through a buffer of its own unless the stream is one.
template <class Parser>
Status ParseFrom(Reader& stream, Parser& parser, const std::function<void()>& head_read) {
  if (auto* buffered = dynamic_cast<BufferedReader*>(&stream)) return ParseOne(*buffered, parser, head_read);
  BufferedReader own(stream);
  return ParseOne(own, parser, head_read);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  for (unsigned char c : key) {
    bool token = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

Result<std::string> DecodedTargetPath(std::string_view target) {
  std::string_view path = target;
  if (!path.empty() && path.front() != '/') {
    // Absolute form "scheme://authority/path"; anything else (such as "*") has no usable path.
    std::size_t scheme_end = path.find("://");
    if (scheme_end == std::string_view::npos) return std::string(path.substr(0, path.find('?')));
    std::size_t path_start = path.find('/', scheme_end + 3);
    path = path_start == std::string_view::npos ? std::string_view() : path.substr(path_start);
  }
  path = path.substr(0, path.find('?'));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    int high = i + 2 < path.size() ? HexValue(path[i + 1]) : -1;
    int low = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return Fail(Error(fmt::format("invalid URL escape \"{}\"", path.substr(i, 3)))
                      .WithDetail(std::make_shared<MalformedMessageDetail>()));
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

Result<Request> ReadRequest(Reader& stream, const std::function<void()>& head_read) {
  return Guarded([&]() -> Result<Request> {
    MessageParser<true> parser;
    if (auto parsed = ParseFrom(stream, parser, head_read); !parsed) return Fail(parsed.error());

    Request request;
    request.Path = std::move(parser.target);
    // The router needs a decodable path; a target that is not one is a malformed request.
    if (auto path = DecodedTargetPath(request.Path); !path) return Fail(path.error());
    request.Headers = std::move(parser.headers);
    request.Body = MakeBody(std::move(parser.body));
    return request;
  });
}

Result<Response> responseDeserializeRaw(Reader& stream) {
  return Guarded([&]() -> Result<Response> {
    MessageParser<false> parser;
    if (auto parsed = ParseFrom(stream, parser, nullptr); !parsed) return Fail(parsed.error());

    Response response;
    response.Status = static_cast<ResponseStatus>(parser.status);
    response.Headers = std::move(parser.headers);
    response.Body = MakeBody(std::move(parser.body));
    response.TransactionID = response.Headers.GetKeyValue(kRequestIdHeader);
    return response;
  });
}

}  // namespace quillon::protocol
