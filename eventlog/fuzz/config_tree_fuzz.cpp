// Fuzz target: the reader configuration tree read from JSON and unpacked into both readers'
// settings. A tree that makes a reader of the Windows Event Log API makes a query that the event-log
// stand-in accepts for the same channel.
#include <cstdint>

#include "eventlog/config_tree.h"
#include "eventlog/factory.h"
#include "platform/standin/event_query.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const std::string_view json = fuzz::Text(data, size);
  auto tree = eventlog::ConfigTree::FromJSON(json);
  if (!tree) return 0;
  (void)eventlog::PrepareEventLogging(*tree);
  auto setup = eventlog::PrepareWinEventLog(*tree);
  if (!setup) return 0;
  QUILLON_FUZZ_CHECK(!setup->config.Name.empty(), json);
  auto query = platform::standin::EventQuery::Parse(setup->config.Name, setup->query);
  QUILLON_FUZZ_CHECK(query.has_value(), query.error().Text() + "\n" + setup->query);
  return 0;
}
