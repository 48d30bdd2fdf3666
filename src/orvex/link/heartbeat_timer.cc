/*
 * Keeps at most one armed timer in timer_, guarded by mu_: both Reset forms stop the old handle
 * before storing a new one, and the destructor disarms through Stop.
 */
#include "orvex/link/heartbeat_timer.h"

#include <utility>

#include "orvex/base/deadline.h"

namespace orvex::link {

HeartbeatTimer::HeartbeatTimer(std::function<void()> callback, base::TimerService& timers)
    : callback_(std::move(callback)), timers_(timers) {}

HeartbeatTimer::~HeartbeatTimer() { Stop(); }

void HeartbeatTimer::Reset(std::chrono::nanoseconds d) { Reset(base::DeadlineAfter(d)); }

void HeartbeatTimer::Reset(base::TimerService::Clock::time_point when) {
  base::MutexLock lk(mu_);
  if (timer_) timer_->Stop();
  timer_ = timers_.At(when, callback_);
}

void HeartbeatTimer::Stop() {
  std::optional<base::TimerService::Handle> t;
  {
    base::MutexLock lk(mu_);
    // Leaves timer_ empty, so a second Stop finds nothing to do.
    t.swap(timer_);
  }
  if (t) t->Stop();
}

}  // namespace orvex::link
