/*
 * Checks a one-shot, re-armable timer against the real clock: firing, replacement, disarming,
 * re-arming from inside the callback, and a delay too long to expire. Each test builds the timer
 * service before the timer that uses it. Results come back through atomics and signals, since a
 * callback can run on another thread than the test.
 */
#include "orvex/link/heartbeat_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvex/base/signal.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;

TEST(HeartbeatTimer, FiresOnceAfterTheDelay) {
  base::TimerService timers;
  std::atomic<int> fired{0};
  base::Signal done;
  HeartbeatTimer t([&] {
    fired++;
    done.Raise();
  }, timers);
  const auto start = std::chrono::steady_clock::now();
  t.Reset(30ms);
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(HeartbeatTimer, ResetReplacesTheArmedTimerAndStopDisarmsIt) {
  base::TimerService timers;
  std::atomic<int> fired{0};
  HeartbeatTimer t([&] { fired++; }, timers);
  t.Reset(40ms);
  t.Reset(40ms);
  t.Reset(40ms);
  // Long enough for all three armings to expire, so a Reset that left the earlier ones in place
  // would give 3.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), 1);  // only the last arming fired

  t.Reset(40ms);
  t.Stop();
  t.Stop();  // stopping a stopped timer is harmless
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(timers.PendingCount(), 0u);
}

TEST(HeartbeatTimer, CallbackMayRearmItsOwnTimer) {
  base::TimerService timers;
  std::atomic<int> fired{0};
  base::Signal done;
  HeartbeatTimer* self = nullptr;
  HeartbeatTimer t([&] {
    // Firings 1 and 2 re-arm and firing 3 raises done, so the count is exactly 3 when the wait
    // ends.
    if (++fired < 3) {
      self->Reset(5ms);
    } else {
      done.Raise();
    }
  }, timers);
  // Must be set before the first Reset, as the callback dereferences it.
  self = &t;
  t.Reset(5ms);
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(fired.load(), 3);
}

TEST(HeartbeatTimer, StopDoesNotWaitForARunningCallback) {
  base::TimerService timers;
  base::Signal entered;
  base::Signal release;
  HeartbeatTimer t([&] {
    entered.Raise();
    release.Wait();
  }, timers);
  t.Reset(1ms);
  // Makes sure the callback has started; a Stop that waited for it would hang, because release is
  // raised only afterwards.
  ASSERT_TRUE(entered.WaitFor(5s));
  t.Stop();  // returns although the callback is still running
  release.Raise();
}

}  // namespace
}  // namespace orvex::link

namespace orvex::link {
namespace {

TEST(HeartbeatTimer, TheLargestDelayNeverFires) {
  // now() + d used to wrap into the past and fire at once.
  base::TimerService timers;
  std::atomic<int> fired{0};
  HeartbeatTimer t([&] { fired++; }, timers);
  t.Reset(std::chrono::nanoseconds::max());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired.load(), 0);
  // One pending entry shows that the delay was armed, not silently dropped.
  EXPECT_EQ(timers.PendingCount(), 1u);
  t.Stop();
  EXPECT_EQ(timers.PendingCount(), 0u);
}

}  // namespace
}  // namespace orvex::link
