/*
 * Builds the lookup tables between numeric codes and their texts, in both directions. The
 * code-to-text maps are written out as literals, and Reverse derives the text-to-code maps from
 * them, so an edit to a literal changes both directions. Each table is a function-local static: it
 * is built on the first call of its function and then shared by reference.
 */
#include "config/code_tables.h"

namespace quillon::config {
namespace {

std::map<std::string, std::int64_t, std::less<>> Reverse(const std::map<std::int64_t, std::string>& forward) {
  // The transparent comparator lets callers search with a string_view without building a
  // std::string.
  std::map<std::string, std::int64_t, std::less<>> reverse;
  // Walks the codes in ascending order and keeps the first code of a shared text.
  for (const auto& [code, text] : forward) reverse.emplace(text, code);
  return reverse;
}

}  // namespace

const std::map<std::int64_t, std::string>& severityNames() {
  static const std::map<std::int64_t, std::string> table = {
      {0, "Emergency"}, {1, "Alert"}, {2, "Critical"}, {3, "Error"}, {4, "Warning"}, {5, "Information"},
  };
  return table;
}

const std::map<std::string, std::int64_t, std::less<>>& severityByName() {
  static const auto table = Reverse(severityNames());
  return table;
}

const std::map<std::int64_t, std::string>& facilityNames() {
  static const std::map<std::int64_t, std::string> table = {
      {0, "kernel messages"},
      {1, "user-level messages"},
      {2, "mail system"},
      {3, "system daemons"},
      {4, "security/authorization messages"},
      {5, "messages generated internally by syslogd"},
      {6, "line printer subsystem"},
      {7, "network news subsystem"},
      {8, "UUCP subsystem"},
      {9, "clock daemon"},
      {10, "security/authorization messages"},
      {11, "FTP daemon"},
      {12, "NTP subsystem"},
      {13, "log audit"},
      {14, "log alert"},
      {15, "clock daemon (note 2)"},
      {16, "Security"},
      {17, "System"},
      {18, "Application"},
      {19, "CustomLog"},
      {20, "local use 4  (local4)"},
      {21, "local use 5  (local5)"},
      {22, "local use 6  (local6)"},
      {23, "local use 7  (local7)"},
  };
  return table;
}

// Holds 23 entries for the 24 codes, because two codes share one text.
const std::map<std::string, std::int64_t, std::less<>>& facilityByName() {
  static const auto table = Reverse(facilityNames());
  return table;
}

}  // namespace quillon::config
