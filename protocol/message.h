// The records the plugin and the agent exchange: requests, responses, their header map and the
// routes that bind a command path to its handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/stream.h"
#include "support/error.h"

namespace quillon::protocol {

using HeaderKey = std::string;

// Header fields by name. Names are compared byte for byte and never changed by this map; iteration
// is in ascending byte order of the names.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // The first value under `key`; empty when the name is absent or has no values.
  std::string GetKeyValue(std::string_view key) const;
  // Every value under `key`; empty when absent.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces the values under `key` by the one `value`.
  void SetKeyValue(const HeaderKey& key, std::string value);
  // Replaces the values under `key` by `values`.
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values);
  // Appends `value` to the values under `key`.
  void AddKeyValue(const HeaderKey& key, std::string value);

  bool Has(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  void Remove(std::string_view key);
  bool Empty() const { return entries_.empty(); }
  const Map& Entries() const { return entries_; }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

  bool operator==(const Headers&) const = default;

 private:
  Map entries_;
};

// An HTTP status code: 200 success, 404 no route, 500 failed or unreadable command.
using ResponseStatus = int;
inline constexpr ResponseStatus kStatusOK = 200;
inline constexpr ResponseStatus kStatusNotFound = 404;
inline constexpr ResponseStatus kStatusInternalServerError = 500;

using Parameters = std::map<std::string, std::vector<std::string>>;

struct Request;
struct Response;

// A command handler: the answer, or the error the server turns into an error answer.
using HandleRoute = std::function<Result<Response>(Request&)>;

struct Route {
  std::string Path;  // a literal path beginning with "/"
  HandleRoute Handle;
};

struct Request {
  // Outgoing: the request target. Received: the target as read, with "?" and the query if any.
  std::string Path;
  protocol::Headers Headers;
  protocol::Body Body;
  // Always empty on received requests; unused on outgoing ones.
  Parameters Params;
  // Received requests: the registered route whose path matched, if any.
  std::optional<protocol::Route> Route;
  // Received requests: variables captured by "{name}" segments of the matched route's path.
  std::map<std::string, std::string> PathParams;
  // Never written; always empty on received requests (the sender puts its id in a header itself).
  std::string TransactionID;
};

struct Response {
  protocol::Headers Headers;
  protocol::Body Body;
  ResponseStatus Status = kStatusOK;
  // Written as the "X-Request-Id" header; on a received response, that header's first value.
  std::string TransactionID;

  // Turns this response into an error answer: the status, "Orvane-Plugin-Error-Code" with the
  // error's text, "Content-Type" "text/plain", and a body with `detailed_form` (the error's text
  // when not given). An existing body is kept after it, Base64-encoded. The response is always
  // changed; an error is returned only when the old body could not be read (it is then left out).
  quillon::Status SetError(ResponseStatus status, const Error& error);
  quillon::Status SetError(ResponseStatus status, const Error& error, std::string_view detailed_form);
};

inline constexpr std::string_view kErrorCodeHeader = "Orvane-Plugin-Error-Code";
inline constexpr std::string_view kRequestIdHeader = "X-Request-Id";

}  // namespace quillon::protocol
