// Fuzz target: security descriptors of pipes. An accepted descriptor admits no one but the superuser
// and the pipe's owner; a refused one says which descriptor it could not convert.
#include <cstdint>

#include "support/fuzz/fuzz_support.h"
#include "transport/posix/pipe_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  constexpr uid_t kOwner = 4242;
  const std::string_view sddl = fuzz::Text(data, size);
  auto policy = transport::posix::PolicyFromSddl(sddl, kOwner);
  if (!policy) {
    QUILLON_FUZZ_CHECK(policy.error().Text().starts_with("convert "), policy.error().Text());
    return 0;
  }
  for (uid_t uid : policy->allowed) QUILLON_FUZZ_CHECK(uid == 0 || uid == kOwner, sddl);
  return 0;
}
