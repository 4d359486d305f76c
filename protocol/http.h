// The HTTP/1.1 form of requests and responses on a byte stream, and the client and server adapters
// that the delivery side and the command server use.
//
// Reading uses a standard HTTP/1.1 parser; writing produces fixed bytes that the agent relies on:
//
//   POST <target> HTTP/1.1          HTTP/1.1 <status> <reason>
//   Host:                           Connection: close
//   User-Agent: <value>             <other headers, sorted by name, one line per value>
//   Content-Length: <n>             (blank line)
//   <other headers, sorted>         <body, ended by the end of the stream>
//   (blank line)
//   <body>
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"
#include "protocol/stream.h"
#include "support/error.h"

namespace quillon::protocol {

// A message head (start line, header fields and the blank line that ends them) larger than this is
// refused; so is one header field value (blanks around it left out) larger than kMaxHeaderValueBytes.
// Both leave room for a rule of 512 KiB sent Base64-encoded (about 683 KiB) in one header within
// the 1 MiB a command may take.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHeaderValueBytes = std::size_t{768} << 10;
// A body larger than this is refused.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{64} << 20;

// Marks an error of the HTTP reader: the bytes on the stream are not a valid message.
class MalformedMessageDetail final : public ErrorDetail {};

// A header name in canonical form: the first letter and every letter after a hyphen upper case,
// the others lower case. A name with a byte not allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The percent-decoded path of a request target, without the query.
Result<std::string> DecodedTargetPath(std::string_view target);

// The standard reason phrase of `status`; empty for a code without one.
std::string_view ReasonPhrase(ResponseStatus status);

// The media type of `data` by the WHATWG MIME sniffing rules (only the first 512 bytes count).
std::string DetectContentType(std::string_view data);

// Writes `request` as one HTTP/1.1 "POST" message (the request bytes above). The body is read.
Status WriteRequest(const Request& request, Writer& stream);

// Reads one HTTP/1.1 request: canonical header names, the body framed by Content-Length or chunked
// coding and held in memory. The end of the stream before the first byte is EndOfStream().
// `stream` is read through a BufferedReader: pass one to keep bytes that follow the message.
// `head_read`, when given, is called once the head has been read, before the body.
Result<Request> ReadRequest(Reader& stream, const std::function<void()>& head_read = nullptr);

// Writes `response` in the answer form above. The body is read completely first; when that fails
// nothing is written.
Status responseSerializeRaw(Response& response, Writer& stream);

// Reads one HTTP/1.1 response; its body (framed by Content-Length, chunked coding or the end of the
// stream) is held in memory.
Result<Response> responseDeserializeRaw(Reader& stream);

class Client {
 public:
  virtual ~Client() = default;
  virtual Status SendRequest(const Request& request) = 0;
  virtual Result<Response> ReceiveResponse() = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual Result<Request> ReceiveRequest() = 0;
  // Adds routes after those registered before; the first registered match wins.
  virtual void RegisterRoutes(std::vector<Route> routes) = 0;
  virtual Status SendResponse(Response& response) = 0;
  virtual void SetReqRespStream(Reader& reader, Writer& writer) = 0;
};

// Matches decoded request paths against registered route paths exactly. A segment "{name}" of a
// route path matches one non-empty segment and captures it; a route path that does not begin with
// "/" or has braces anywhere else never matches.
class PathRouter {
 public:
  // Registers `path`; returns its index (registration order).
  std::size_t Add(std::string_view path);
  struct Match {
    std::size_t index;
    std::map<std::string, std::string> variables;
  };
  // The first registered path that matches `decoded_path`.
  std::optional<Match> Find(std::string_view decoded_path) const;

 private:
  struct Segment {
    std::string text;
    bool variable = false;
  };
  struct Pattern {
    bool valid = false;
    std::vector<Segment> segments;
  };
  std::vector<Pattern> patterns_;
};

// The client adapter: writes requests to one stream and reads the answer from another (both the same
// pipe connection in practice). The streams must outlive the adapter.
class clientHTTP final : public Client {
 public:
  clientHTTP(Writer& request_stream, Reader& response_stream)
      : reqStream(&request_stream), resStream(&response_stream) {}
  Status SendRequest(const Request& request) override;
  Result<Response> ReceiveResponse() override;

 private:
  Writer* reqStream;
  Reader* resStream;
};

// The server adapter for one connection: reads a request, finds its route, writes the answer. The
// streams must outlive the adapter.
class serverHTTP final : public Server {
 public:
  serverHTTP(Reader& request_stream, Writer& response_stream) {
    SetReqRespStream(request_stream, response_stream);
  }
  Result<Request> ReceiveRequest() override;
  void RegisterRoutes(std::vector<Route> routes) override;
  Status SendResponse(Response& response) override;
  void SetReqRespStream(Reader& reader, Writer& writer) override;
  // Called once the head of the request has been read (a reader gives the body a longer time).
  void SetHeadReadHandler(std::function<void()> handler) { headRead_ = std::move(handler); }

 private:
  Reader* reqStream = nullptr;
  std::function<void()> headRead_;
  std::unique_ptr<BufferedReader> buffered_;  // wraps reqStream unless it already buffers
  Writer* resStream = nullptr;
  std::vector<Route> routeMap;            // by router index
  std::unique_ptr<PathRouter> muxRouter;  // made by the first RegisterRoutes
};

}  // namespace quillon::protocol
