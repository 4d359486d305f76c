// The event store's change marker: a file beside the database that every writer touches after a
// commit (the database files themselves change before a commit becomes visible), and a watch that
// tells readers in any process about it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "support/error.h"

namespace quillon::platform::standin {

// Creates the marker when it does not exist yet; it must exist before anyone watches it.
Status CreateChangeMarker(const std::filesystem::path& marker);
// Marks a commit. A failed touch merely delays the readers until the next write.
void TouchChangeMarker(const std::filesystem::path& marker);

// Calls `on_change` on a thread of its own after every touch of the marker, by any process (touches
// close together may be told once), and after every Poke.
class ChangeMarkerWatch {
 public:
  static Result<std::unique_ptr<ChangeMarkerWatch>> Start(const std::filesystem::path& marker,
                                                          std::function<void()> on_change);
  // Stops the thread; no call of `on_change` runs once this returns.
  ~ChangeMarkerWatch();
  ChangeMarkerWatch(const ChangeMarkerWatch&) = delete;
  ChangeMarkerWatch& operator=(const ChangeMarkerWatch&) = delete;

  // Calls `on_change` once more, as a touch would.
  void Poke();

  struct Impl;

 private:
  explicit ChangeMarkerWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform::standin
