// The code tables of rules: severity codes (0 to 5) and facility codes (0 to 23).
//
// Facility codes 16 to 19 name the event-log channels "Security", "System", "Application" and
// "CustomLog" (any other channel); the others carry the syslog facility texts. The reverse tables
// compare texts exactly. The text "security/authorization messages" belongs to codes 4 and 10; the
// reverse table gives 4.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillon::config {

const std::map<std::int64_t, std::string>& severityNames();
const std::map<std::string, std::int64_t, std::less<>>& severityByName();
const std::map<std::int64_t, std::string>& facilityNames();
const std::map<std::string, std::int64_t, std::less<>>& facilityByName();

inline constexpr std::int64_t kFacilityCustomLog = 19;

}  // namespace quillon::config
