// Fuzz target: the subscription query made from a rule (the rule's JSON is the input), as a generation
// of readers makes it. Every query that is built is one the event-log stand-in accepts, over the
// rule's channel.
#include <cstdint>

#include "config/config.h"
#include "eventlog/factory.h"
#include "log/logger.h"
#include "platform/standin/event_query.h"
#include "processor/event_processor.h"
#include "support/clock.h"
#include "support/context.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  auto rule = config::ParseRule(fuzz::Text(data, size));
  if (!rule) return 0;
  static const FakeClock clock;
  const config::QuillonConfig settings{.globalFetchTime = config::kDefaultGlobalFetchTime};
  auto tree = processor::newConfig(Context::Background(), logging::GetViaName(logging::kDiscardLoggerName),
                                   *rule, settings, /*api_present=*/true, config::EvtStatus{}, clock,
                                   /*resume_after=*/std::nullopt);
  if (!tree) return 0;
  auto setup = eventlog::PrepareWinEventLog(*tree);
  if (!setup) return 0;
  auto query = platform::standin::EventQuery::Parse("", setup->query);
  QUILLON_FUZZ_CHECK(query.has_value(), query.error().Text() + "\n" + setup->query);
  QUILLON_FUZZ_CHECK(query->Channel() == processor::ChannelNameOf(*rule), setup->query);
  return 0;
}
