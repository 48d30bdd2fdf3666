/*
 * Checks that adding a duration to a steady clock time stops at the ends of the clock instead of
 * overflowing, and that waits built on such deadlines really last. A table covers the arithmetic.
 * The largest duration is then given to a signal wait, a timer and a context in turn; each is seen
 * to be still waiting after a short pause and is then ended by hand.
 */
#include "orvex/base/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "orvex/base/context.h"
#include "orvex/base/signal.h"
#include "orvex/base/timer.h"

namespace orvex::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SaturatingAdd, LargeDurationsStopAtTheEndsOfTheClock) {
  // One reading serves both the computed and the expected times; two readings would differ.
  const Clock::time_point now = Clock::now();
  // The edge is one tick wide: max - now lands exactly on max, and 1ns more must be cut back to
  // it. An hour is 3.6e12 nanoseconds, so hours::max() has to be limited before it is converted.
  const struct {
    const char* name;
    Clock::time_point got;
    Clock::time_point want;
  } cases[] = {
      {"ordinary", SaturatingAdd(now, 5s), now + 5s},
      {"negative", SaturatingAdd(now, -5s), now - 5s},
      {"largest nanoseconds", SaturatingAdd(now, std::chrono::nanoseconds::max()), Clock::time_point::max()},
      {"largest hours (other unit)", SaturatingAdd(now, std::chrono::hours::max()), Clock::time_point::max()},
      {"just too large", SaturatingAdd(now, Clock::time_point::max() - now + 1ns), Clock::time_point::max()},
      {"just fits", SaturatingAdd(now, Clock::time_point::max() - now), Clock::time_point::max()},
      {"smallest nanoseconds", SaturatingAdd(now, std::chrono::nanoseconds::min()), Clock::time_point::min()},
      {"smallest hours (other unit)", SaturatingAdd(now, std::chrono::hours::min()), Clock::time_point::min()},
      {"from the largest", SaturatingAdd(Clock::time_point::max(), 1ns), Clock::time_point::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // DeadlineAfter takes no starting time, so this checks for a deadline over a century away
  // (876,000 hours) rather than an exact value.
  EXPECT_GT(DeadlineAfter(std::chrono::nanoseconds::max()), Clock::now() + std::chrono::hours(24 * 365 * 100));
}

// Each wait below used to end at once: now() + d wrapped into the past.
TEST(SaturatingAdd, WaitsOfTheLargestDurationDoNotEndByThemselves) {
  // Signal::WaitFor waits until the signal is raised.
  Signal sig;
  // The async policy forces a separate thread; a deferred call would not start until get().
  auto waited = std::async(std::launch::async, [&] { return sig.WaitFor(std::chrono::nanoseconds::max()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  sig.Raise();
  EXPECT_TRUE(waited.get());

  // TimerService::After stays pending.
  std::atomic<bool> fired{false};
  auto h = TimerService::Default().After(std::chrono::nanoseconds::max(), [&] { fired = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h.Pending());
  EXPECT_FALSE(fired.load());
  // True means the timer was stopped before it fired. Its callback refers to a local variable, so
  // it must not stay pending past this test.
  EXPECT_TRUE(h.Stop());

  // WithTimeout gives a live context with the largest deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ctx.Err().has_value());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), Clock::time_point::max());
  cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled()));
}

}  // namespace
}  // namespace orvex::base
