#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/base/timer.h"

namespace orvex::link {

// HeartbeatTimer is a resettable one-shot timer: Reset(d) (re)arms it to run
// the callback once after d on the timer service's thread; Stop disarms it.
// Stopping does not wait for a callback that has already started. Safe from
// any thread, including from inside its own callback.
class HeartbeatTimer {
 public:
  explicit HeartbeatTimer(std::function<void()> callback,
                          base::TimerService& timers = base::TimerService::Default());
  ~HeartbeatTimer();
  HeartbeatTimer(const HeartbeatTimer&) = delete;
  HeartbeatTimer& operator=(const HeartbeatTimer&) = delete;

  void Reset(std::chrono::nanoseconds d);
  void Reset(base::TimerService::Clock::time_point when);
  void Stop();

 private:
  base::Mutex mu_;
  std::optional<base::TimerService::Handle> timer_ GUARDED_BY(mu_);
  const std::function<void()> callback_;
  base::TimerService& timers_;
};

}  // namespace orvex::link
