/*
 * Writes log bytes to the standard streams and hands out one shared writer for each stream.
 */
#include "log/writer.h"

namespace quillon::logging {

Status StandardStreamWriter::Write(std::string_view bytes) {
  if (auto written = WriteStandardStream(stream_, bytes); !written)
    return Fail(Error::Wrap("write", written.error()));
  return Ok();
}

// The local static is built at the first call, once even if threads race.
std::shared_ptr<Writer> StandardOutput() {
  static const auto writer = std::make_shared<StandardStreamWriter>(StandardStream::kOutput);
  return writer;
}

std::shared_ptr<Writer> StandardError() {
  static const auto writer = std::make_shared<StandardStreamWriter>(StandardStream::kError);
  return writer;
}

}  // namespace quillon::logging
