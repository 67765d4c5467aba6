#include "core/work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/cancel.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// An item that holds the worker until its cancel fires (a peer that never answers).
std::function<void()> Stall(std::promise<void>& started, std::atomic<bool>& cancelled) {
  return [&started, &cancelled] {
    started.set_value();
    while (!CurrentCancel().Stopped()) std::this_thread::sleep_for(1ms);
    cancelled = true;
  };
}

TEST(WorkQueue, RunsItemsInOrderAndDrainsThemAtStop) {
  std::vector<int> ran;
  WorkQueue q("test", 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Post([&ran, i] { ran.push_back(i); }));
  q.Stop(5s);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(q.Post([] {}));  // stopped: nothing more is taken
}

TEST(WorkQueue, AStalledItemHoldsOneThreadAndAtMostTheCapacity) {
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  std::atomic<int> ran{0};
  WorkQueue q("test", 2);
  ASSERT_TRUE(q.Post(Stall(started, cancelled)));
  started.get_future().wait();
  EXPECT_TRUE(q.Post([&ran] { ++ran; }));
  EXPECT_TRUE(q.Post([&ran] { ++ran; }));
  EXPECT_FALSE(q.Post([&ran] { ++ran; }));  // full
  EXPECT_EQ(q.pending(), 2u);

  // Stop waits out the grace, then stops the stalled item and drops the waiting ones.
  auto begun = std::chrono::steady_clock::now();
  q.Stop(200ms);
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q.pending(), 0u);
}

}  // namespace
}  // namespace core
