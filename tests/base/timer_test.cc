#include "orvex/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "orvex/base/signal.h"

namespace orvex::base {
namespace {

using namespace std::chrono_literals;

TEST(TimerServiceTest, FiresInDeadlineOrder) {
  TimerService svc;
  std::mutex mu;
  std::vector<int> order;
  Signal done;
  // Deadlines from one base instant: a slow scheduling thread must not reorder them.
  const auto base = TimerService::Clock::now();
  svc.At(base + 30ms, [&] {
    std::lock_guard lk(mu);
    order.push_back(3);
    done.Raise();
  });
  svc.At(base + 10ms, [&] {
    std::lock_guard lk(mu);
    order.push_back(1);
  });
  svc.At(base + 20ms, [&] {
    std::lock_guard lk(mu);
    order.push_back(2);
  });
  ASSERT_TRUE(done.WaitFor(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerServiceTest, StopPreventsTheCallbackAndFreesTheEntry) {
  TimerService svc;
  std::atomic<int> fired{0};
  auto h = svc.After(200ms, [&] { fired++; });
  EXPECT_TRUE(h.Pending());
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(h.Stop());
  EXPECT_EQ(svc.PendingCount(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.load(), 0);
}

TEST(TimerServiceTest, StopAfterFiringReportsFalse) {
  TimerService svc;
  Signal done;
  auto h = svc.After(1ms, [&] { done.Raise(); });
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_FALSE(h.Stop());
}

TEST(TimerServiceTest, CallbackMayScheduleAndStopTimers) {
  TimerService svc;
  Signal done;
  TimerService::Handle later;
  svc.After(1ms, [&] {
    later = svc.After(1h, [] {});
    EXPECT_TRUE(later.Stop());
    svc.After(1ms, [&] { done.Raise(); });
  });
  EXPECT_TRUE(done.WaitFor(5s));
}

TEST(TimerServiceTest, StoppingTheTimerTheServiceWaitsForIsSafe) {
  // The service thread sleeps until the earliest deadline; stopping that very
  // timer meanwhile must not leave the sleep reading the erased entry (the
  // address sanitizer build catches it).
  TimerService svc;
  for (int i = 0; i < 50; ++i) {
    // Far enough ahead that a slow machine cannot fire it before the Stop.
    auto h = svc.After(10s, [] {});
    std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(h.Stop());
  }
  Signal done;
  svc.After(1ms, [&] { done.Raise(); });
  EXPECT_TRUE(done.WaitFor(5s));
}

TEST(TimerServiceTest, DestructionDropsPendingTimers) {
  std::atomic<int> fired{0};
  {
    TimerService svc;
    svc.After(1h, [&] { fired++; });
  }
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace orvex::base
