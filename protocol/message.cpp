/*
 * Stores header values by name and turns a response into an error answer. Lookups and Remove
 * search the map without creating entries, while the setters and AddKeyValue create a missing
 * name. SetError reads the old body to its end before it installs the new one, so the previous
 * stream is used up.
 */
#include "protocol/message.h"

#include "support/base64.h"

namespace quillon::protocol {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto found = entries_.find(key);
  // SetKeyValues can store an empty list under a name, so front() needs this second test.
  if (found == entries_.end() || found->second.empty()) return {};
  return found->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return {};
  return found->second;
}

void Headers::SetKeyValue(const HeaderKey& key, std::string value) {
  entries_[key] = std::vector<std::string>{std::move(value)};
}

void Headers::SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
  entries_[key] = std::move(values);
}

void Headers::AddKeyValue(const HeaderKey& key, std::string value) {
  entries_[key].push_back(std::move(value));
}

void Headers::Remove(std::string_view key) {
  if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
}

Status Response::SetError(ResponseStatus status, const Error& error) {
  return SetError(status, error, error.Text());
}

Status Response::SetError(ResponseStatus status, const Error& error, std::string_view detailed_form) {
  Status = status;
  Headers.SetKeyValue(std::string(kErrorCodeHeader), error.Text());
  Headers.SetKeyValue("Content-Type", "text/plain");
  std::string body(detailed_form);
  quillon::Status outcome = Ok();
  // A null body skips this block. An empty but present one still adds the heading line, with
  // nothing after it.
  if (Body) {
    auto old_body = ReadAll(*Body);
    if (old_body) {
      body += "\nContent (Base64 Encoded):\n";
      body += EncodeBase64(*old_body);
    } else {
      outcome = Fail(Error::Wrap("read the previous body", old_body.error()));
    }
  }
  Body = MakeBody(std::move(body));
  return outcome;
}

}  // namespace quillon::protocol
