// Kernel-style event objects: the wake-up signal a subscription sets when new events can be read.
//
// An event object is auto-reset: Set() lets exactly one Wait() return (a waiting one, or the next
// one to come), after which the object is unset again. It starts unset and has no name. Several
// owners may hold it at once (the reader that waits on it and the subscription that sets it), so it
// is handed around as a shared pointer; the last owner releases it.
#pragma once

#include <memory>

#include "support/error.h"

namespace quillon::platform {

class EventObject {
 public:
  // Creates an unnamed, auto-reset event object that is initially not set.
  static Result<std::shared_ptr<EventObject>> Create();

  ~EventObject();
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;

  // Sets the object: one waiter, present or future, is released and the object resets.
  Status Set();
  // Waits without a time limit until the object is set, then resets it.
  Status Wait();

  struct Impl;

 private:
  explicit EventObject(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using EventObjectPtr = std::shared_ptr<EventObject>;

}  // namespace quillon::platform
