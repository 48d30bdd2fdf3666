/*
 * Exercises the slot limit, the bounded queue and the ways a waiter can leave it. Threads are used
 * where a call must block while the test goes on, and the tests wait for Queued() to reach the
 * expected count before the next step instead of sleeping.
 */
#include "orvex/agent/capacity_guard.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvex::agent {
namespace {

using namespace std::chrono_literals;

using testutil::WaitUntil;

TEST(CapacityGuard, FullQueueRefusesAtOnce) {
  CapacityGuard g(1, 0, 10s);
  base::Signal never;
  ASSERT_TRUE(g.Acquire(never).ok());
  // The one slot is held and the queue length is 0, so the refusal names the queue and does not
  // wait out the 10 s.
  auto st = g.Acquire(never);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "queue is full");
  g.Release();
  EXPECT_TRUE(g.Acquire(never).ok());
}

TEST(CapacityGuard, WaiterTimesOutOrIsCancelled) {
  CapacityGuard g(1, 4, 50ms);
  base::Signal never;
  ASSERT_TRUE(g.Acquire(never).ok());
  auto st = g.Acquire(never);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "queue timeout");

  CapacityGuard slow(1, 4, 60s);
  ASSERT_TRUE(slow.Acquire(never).ok());
  base::Signal cancel;
  std::thread t([&] {
    auto r = slow.Acquire(cancel);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "cancelled");
  });
  ASSERT_TRUE(WaitUntil([&] { return slow.Queued() == 1; }));
  cancel.Raise();
  t.join();
  EXPECT_EQ(slow.Queued(), 0);
  // The cancelled waiter never held a slot; the one in use belongs to the first Acquire.
  EXPECT_EQ(slow.InFlight(), 1);
}

TEST(CapacityGuard, WaitersGetSlotsInArrivalOrderEvenWhenOneGivesUp) {
  CapacityGuard g(1, 8, 60s);
  base::Signal never;
  ASSERT_TRUE(g.Acquire(never).ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  base::Signal quitter;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const base::Signal& sig = i == 1 ? quitter : never;
      if (!g.Acquire(sig).ok()) return;
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      g.Release();
    });
    // Starts the next thread only once this one is queued, which fixes the arrival order as 0, 1,
    // 2, 3.
    ASSERT_TRUE(WaitUntil([&] { return g.Queued() == i + 1; }));
  }
  quitter.Raise();  // waiter 1 leaves the line before its turn
  ASSERT_TRUE(WaitUntil([&] { return g.Queued() == 3; }));
  // The single slot now passes from 0 to 2 to 3, each releasing it for the next.
  g.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(g.InFlight(), 0);
}

}  // namespace
}  // namespace orvex::agent
