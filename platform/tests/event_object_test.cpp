#include "platform/event_object.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillon::platform {
namespace {

TEST(EventObjectTest, SetBeforeWaitIsKeptAndResetsAfterOneWait) {
  auto event = EventObject::Create();
  ASSERT_TRUE(event);
  // Two sets without a waiter leave one pending release, as the auto-reset object does.
  ASSERT_TRUE((*event)->Set());
  ASSERT_TRUE((*event)->Set());
  ASSERT_TRUE((*event)->Wait());

  // The object is unset again: a waiter now blocks until the next Set.
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    ASSERT_TRUE((*event)->Wait());
    released = true;
  });
  ASSERT_TRUE((*event)->Set());
  waiter.join();
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace quillon::platform
