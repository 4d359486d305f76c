// The delivery exchange with the agent done with bare socket calls and fixed bytes: the floor that a
// delivery of one event in a connection of its own is measured against.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "agent/delivery.h"
#include "processor/event_message.h"
#include "protocol/http.h"
#include "support/ids.h"

namespace quillon::bench {

// A service event of about the size the postponing table sends.
inline processor::EventLogMessage BenchEvent(std::int64_t id) {
  processor::EventLogMessage event;
  event.Hostname = "HOST-01";
  event.Source = "Service Control Manager";
  event.Channel = "System";
  event.Facility = 17;
  event.Severity = 4;
  event.LogLevel = "Information";
  event.EventID = id;
  event.Message = "The Print Spooler service entered the running state.";
  event.CreatedAt = SystemTime(std::chrono::seconds(1'769'596'315));
  event.OriginID = "rule-1";
  return event;
}

// The bytes of one delivery of `event` as the plugin writes it.
inline std::string DeliveryBytes(const processor::EventLogMessage& event) {
  protocol::Request request;
  request.Path = "/eventlog/data";
  request.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  request.Headers.SetKeyValue("Orvane-Plugin-Broker-Path", "/eventLog");
  request.Headers.SetKeyValue("Orvane-Plugin-Persist-Data", "true");
  request.Headers.SetKeyValue("X-Request-Id", GetTransactionID());
  request.Headers.SetKeyValues("Orvane-Plugin-Event-Id", agent::extractEventHeaders({event}));
  request.Body = protocol::MakeBody(processor::EventLogMessageJSON(event));
  protocol::StringWriter bytes;
  (void)protocol::WriteRequest(request, bytes);
  return bytes.Text();
}

// One exchange on a connection of its own: connect to the Unix-domain socket at `socket_path`, send
// `request`, read the answer to its end. False when any step fails.
inline bool RawExchange(const std::string& socket_path, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  char answer[4096];
  while (::read(fd, answer, sizeof answer) > 0) {
  }
  ::close(fd);
  return true;
}

}  // namespace quillon::bench
