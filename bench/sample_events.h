// Events the store and reader benchmarks fill their stores with.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "platform/standin/event_xml.h"

namespace quillon::bench {

// A security logon with a dozen named data items, about 1.5 KB of XML, in the Application channel.
inline platform::standin::EventFields LogonEventFields(std::size_t n, std::uint32_t event_id = 4624) {
  platform::standin::EventFields fields;
  fields.channel = "Application";
  fields.provider = "Microsoft-Windows-Security-Auditing";
  fields.provider_guid = "{54849625-5478-4994-A5BA-3E3B0328C30D}";
  fields.event_id = event_id;
  fields.level = 4;
  fields.task = 12544;
  fields.keywords = 0x8020000000000000;
  fields.time_created_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(n) * 1'000'000;
  fields.computer = "WORKSTATION-01.corp.example.com";
  fields.user_sid = "S-1-5-18";
  fields.process_id = 612;
  fields.thread_id = 4;
  const char* names[] = {"SubjectUserSid", "SubjectUserName",  "SubjectDomainName", "SubjectLogonId",
                         "TargetUserSid",  "TargetUserName",   "TargetDomainName",  "TargetLogonId",
                         "LogonType",      "LogonProcessName", "WorkstationName",   "IpAddress"};
  for (const char* name : names) fields.data.emplace_back(name, fmt::format("value-{}-{}", name, n % 97));
  return fields;
}

}  // namespace quillon::bench
