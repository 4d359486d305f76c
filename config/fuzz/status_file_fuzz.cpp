// Fuzz target: the status file reader. A file that reads without error is written again with what
// was read, and that file reads back to the same status.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "config/status_file.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const std::filesystem::path& scratch = fuzz::ScratchDirectory("status-file-fuzz");
  const std::filesystem::path input = scratch / "quillon_status.json";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const config::EvtStatusRead read = config::StatusFile(input.string()).Read();
  if (read.error) return 0;

  const config::StatusFile rewritten((scratch / "rewritten_status.json").string());
  auto written = rewritten.Write(read.status.LastSuccessEvent, read.status.LastEvtRecordID);
  QUILLON_FUZZ_CHECK(written.has_value(), written.error().Text());
  const config::EvtStatusRead reread = rewritten.Read();
  QUILLON_FUZZ_CHECK(!reread.error, reread.error->Text());
  QUILLON_FUZZ_CHECK(reread.status == read.status, config::FormatFields(read.status) + " read back as " +
                                                       config::FormatFields(reread.status));
  return 0;
}
