#include "eventlog/diagnostics.h"

namespace quillon::eventlog {

Diagnostics& Diagnostics::Process() {
  static Diagnostics* const diagnostics = [] {
    logging::Config config;
    config.Name = std::string(kDiagnosticsLoggerName);
    config.Destination = logging::kDiscard;
    config.LogLevel = logging::kDebug;
    // Create hands back the registered logger also when the name is taken.
    return new Diagnostics(logging::Registry::Process().Create(std::move(config)).log);
  }();
  return *diagnostics;
}

}  // namespace quillon::eventlog
