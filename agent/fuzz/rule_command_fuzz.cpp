// Fuzz target: the rule an add-rule or delete-rule command carries (Base64 of the rule's JSON). The
// first byte chooses where it travels (even: the task-input header, odd: the body). A rule that
// reads is written back as part of a configuration and reads to the same rule, and its Base64
// encoding decodes to the bytes it encodes.
#include <cstdint>

#include "agent/handlers.h"
#include "config/config.h"
#include "log/logger.h"
#include "support/base64.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  fuzz::ByteReader in(fuzz::Text(data, size));
  const bool in_header = in.Take<std::uint8_t>() % 2 == 0;
  const std::string input(in.Rest());

  protocol::Request request;
  if (in_header) {
    request.Headers.SetKeyValue(std::string(agent::kTaskInputHeader), input);
  } else {
    request.Body = protocol::MakeBody(input);
  }
  auto rule = agent::readRuleRequest(logging::GetViaName(logging::kDiscardLoggerName), request);

  if (auto decoded = DecodeBase64(input)) {
    const std::string encoded = EncodeBase64(*decoded);
    auto again = DecodeBase64(encoded);
    QUILLON_FUZZ_CHECK(again.has_value(), encoded);
    QUILLON_FUZZ_CHECK(*again == *decoded, encoded);
  }
  if (!rule) return 0;

  config::QuillonConfig holder;
  holder.rules = std::vector<config::Rule>{*rule};
  const std::string written = config::SerializeConfig(holder);
  auto reread = config::ParseConfig(written);
  QUILLON_FUZZ_CHECK(reread.has_value(), reread.error().Text() + "\n" + written);
  QUILLON_FUZZ_CHECK(reread->RuleList().size() == 1 && reread->RuleList()[0] == *rule, written);
  return 0;
}
