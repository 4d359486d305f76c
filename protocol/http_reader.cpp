// Reading messages with Boost.Beast's HTTP/1.1 parser, fed from our own streams.
#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "protocol/http.h"

namespace quillon::protocol {
namespace {

namespace http = boost::beast::http;

Error MalformedMessage(const boost::system::error_code& code) {
  return Error(code.message()).WithDetail(std::make_shared<MalformedMessageDetail>());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// When the parser asks for more, it is handed at least this many unconsumed bytes next time (unless
// the stream ends first). The parser re-reads a pending last chunk ("0\r\n") from its start and
// asserts that it then sees at least 5 bytes; 4 (the last chunk and one byte of the trailer) trips
// that assertion. No message can end within fewer bytes than this after the parser asked for more:
// a chunked body ends with at least "0\r\n\r\n", a header block is longer.
constexpr std::size_t kMinBytesAfterNeedMore = 5;

// Feeds `parser` from `in` until one message is complete. Bytes after the message stay in `in`.
template <class Parser>
Status ParseOne(BufferedReader& in, Parser& parser) {
  boost::system::error_code code;
  bool received_any = !in.Buffered().empty();
  bool need_more = in.Buffered().empty();
  bool parser_asked = false;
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
    parser_asked = code == http::error::need_more;
    if (parser_asked) {
      code = {};
      need_more = true;
      continue;
    }
    if (code) return Fail(MalformedMessage(code));
    if (parser.is_done()) return Ok();
    need_more = in.Buffered().empty();
  }
}

template <class Fields>
void CopyFields(const Fields& fields, Headers& headers) {
  for (const auto& field : fields) {
    auto name = field.name_string();
    auto value = field.value();
    headers.AddKeyValue(CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                        std::string(value.data(), value.size()));
  }
}

BufferedReader& Buffer(Reader& stream, std::unique_ptr<BufferedReader>& own) {
  if (auto* buffered = dynamic_cast<BufferedReader*>(&stream)) return *buffered;
  own = std::make_unique<BufferedReader>(stream);
  return *own;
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

Result<Request> ReadRequest(Reader& stream) {
  std::unique_ptr<BufferedReader> own;
  BufferedReader& in = Buffer(stream, own);
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(kMaxBodyBytes);
  parser.eager(true);
  if (auto parsed = ParseOne(in, parser); !parsed) return Fail(parsed.error());

  auto message = parser.release();
  Request request;
  request.Path = std::string(message.target().data(), message.target().size());
  // The router needs a decodable path; a target that is not one is a malformed request.
  if (auto path = DecodedTargetPath(request.Path); !path) return Fail(path.error());
  CopyFields(message.base(), request.Headers);
  request.Body = MakeBody(std::move(message.body()));
  return request;
}

Result<Response> responseDeserializeRaw(Reader& stream) {
  std::unique_ptr<BufferedReader> own;
  BufferedReader& in = Buffer(stream, own);
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(kMaxBodyBytes);
  parser.eager(true);
  if (auto parsed = ParseOne(in, parser); !parsed) return Fail(parsed.error());

  auto message = parser.release();
  Response response;
  response.Status = static_cast<ResponseStatus>(message.result_int());
  CopyFields(message.base(), response.Headers);
  response.Body = MakeBody(std::move(message.body()));
  response.TransactionID = response.Headers.GetKeyValue(kRequestIdHeader);
  return response;
}

}  // namespace quillon::protocol
