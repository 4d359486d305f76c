#include "log/writer.h"

#include <unistd.h>

#include <cerrno>

namespace quillon::logging {

Status DescriptorWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Ok();
}

std::shared_ptr<Writer> StandardOutput() {
  static const auto writer = std::make_shared<DescriptorWriter>(STDOUT_FILENO);
  return writer;
}

std::shared_ptr<Writer> StandardError() {
  static const auto writer = std::make_shared<DescriptorWriter>(STDERR_FILENO);
  return writer;
}

}  // namespace quillon::logging
