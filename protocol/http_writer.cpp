// The bytes this system writes. They are fixed because the agent parses them, so they are built
// here rather than by a general HTTP writer.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <string>

#include "protocol/http.h"

namespace quillon::protocol {
namespace {

namespace http = boost::beast::http;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Line breaks inside a value become spaces; surrounding spaces and tabs go.
std::string CleanValue(std::string_view value) {
  std::string cleaned(value);
  for (char& c : cleaned) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::size_t first = cleaned.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  std::size_t last = cleaned.find_last_not_of(" \t");
  return cleaned.substr(first, last - first + 1);
}

bool IsValidTarget(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Appends "name: value\r\n" for every header except those in `excluded`.
template <std::size_t N>
Status AppendHeaderLines(std::string& out, const Headers& headers,
                         const std::array<std::string_view, N>& excluded) {
  for (const auto& [name, values] : headers) {
    bool skip = false;
    for (std::string_view excluded_name : excluded) skip = skip || name == excluded_name;
    if (skip) continue;
    // A name is written as stored; one that is not a valid field name could break the framing.
    if (!IsValidHeaderName(name)) return Fail(fmt::format("invalid header field name \"{}\"", name));
    for (const std::string& value : values) {
      out += name;
      out += ": ";
      out += CleanValue(value);
      out += "\r\n";
    }
  }
  return Ok();
}

// The most a request writes at once beyond its head.
constexpr std::size_t kWritePiece = 64 * 1024;

constexpr std::array<std::string_view, 5> kRequestExcluded = {"Host", "User-Agent", "Content-Length",
                                                              "Transfer-Encoding", "Trailer"};
constexpr std::array<std::string_view, 3> kResponseExcluded = {"Content-Length", "Transfer-Encoding",
                                                               "Trailer"};

}  // namespace

std::string_view ReasonPhrase(ResponseStatus status) {
  if (status < 100 || status > 999) return {};
  auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  std::string_view reason(phrase.data(), phrase.size());
  if (reason == "<unknown-status>") return {};
  return reason;
}

Status WriteRequest(const Request& request, Writer& stream) {
  if (!IsValidTarget(request.Path)) {
    return Fail(fmt::format("invalid request target \"{}\"", request.Path));
  }
  std::string out;
  out.reserve(4096);
  out += "POST ";
  out += request.Path;
  out += " HTTP/1.1\r\nHost: \r\n";
  if (std::string agent = CleanValue(request.Headers.GetKeyValue("User-Agent")); !agent.empty()) {
    out += "User-Agent: " + agent + "\r\n";
  }

  // An in-memory body with at least one byte goes with its length; any other body is chunked.
  std::uint64_t sized_length = 0;
  bool chunked = false;
  if (request.Body) {
    auto known = request.Body->KnownRemaining();
    if (known && *known > 0) {
      sized_length = *known;
      out += fmt::format("Content-Length: {}\r\n", sized_length);
    } else {
      chunked = true;
      out += "Transfer-Encoding: chunked\r\n";
    }
  } else {
    out += "Content-Length: 0\r\n";
  }
  if (auto added = AppendHeaderLines(out, request.Headers, kRequestExcluded); !added) return added;
  out += "\r\n";

  if (sized_length > 0) {
    // The body follows the head in pieces of bounded size, so a large body is never copied whole; a
    // small request still goes out in one write.
    std::uint64_t remaining = sized_length;
    while (remaining > 0) {
      const std::size_t filled = out.size();
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kWritePiece));
      out.resize(filled + wanted);
      auto count = request.Body->Read(std::span(out.data() + filled, wanted));
      if (!count) {
        if (IsEndOfStream(count.error())) return Fail("request body ended before its announced length");
        return Fail(count.error());
      }
      if (*count == 0) return Fail("request body ended before its announced length");
      out.resize(filled + *count);
      remaining -= *count;
      if (out.size() >= kWritePiece || remaining == 0) {
        if (auto written = stream.Write(out); !written) return written;
        out.clear();
      }
    }
    return Ok();
  }
  if (chunked) {
    char chunk[BufferedReader::kChunkSize];
    for (;;) {
      auto count = request.Body->Read(chunk);
      if (!count) {
        if (!IsEndOfStream(count.error())) return Fail(count.error());
        break;
      }
      out += fmt::format("{:x}\r\n", *count);
      out.append(chunk, *count);
      out += "\r\n";
      if (out.size() >= BufferedReader::kChunkSize) {
        if (auto written = stream.Write(out); !written) return written;
        out.clear();
      }
    }
    out += "0\r\n\r\n";
  }
  return stream.Write(out);
}

Status responseSerializeRaw(Response& response, Writer& stream) {
  Headers fields = response.Headers;
  ResponseStatus status = kStatusOK;
  fields.SetKeyValue(std::string(kRequestIdHeader), response.TransactionID);
  bool frozen = false;
  if (response.Status != kStatusOK) {
    status = response.Status;
    frozen = true;
  }
  if (status < 100 || status > 999) return Fail(fmt::format("invalid status code {}", status));

  std::optional<std::string> body;
  if (response.Body) {
    auto bytes = ReadAll(*response.Body, kMaxBodyBytes);
    if (!bytes) return Fail(bytes.error());
    body = std::move(*bytes);
    if (!frozen && !body->empty() && !fields.Has("Content-Type") && !fields.Has("Transfer-Encoding")) {
      fields.SetKeyValue("Content-Type", DetectContentType(*body));
    }
  }

  std::string head = fmt::format("HTTP/1.1 {:03d} {}\r\nConnection: close\r\n", status, ReasonPhrase(status));
  if (auto added = AppendHeaderLines(head, fields, kResponseExcluded); !added) return added;
  head += "\r\n";
  // The answer goes out in pieces, head then body; the reader takes the end of the stream as the end
  // of the body.
  if (auto written = stream.Write(head); !written) return written;
  if (body && !body->empty()) return stream.Write(*body);
  return Ok();
}

}  // namespace quillon::protocol
