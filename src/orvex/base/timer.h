#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "orvex/base/deadline.h"

namespace orvex::base {

// One thread with an ordered set of deadlines that runs one-shot callbacks.
// Far cheaper than a thread per timer: an idle link or a waiting request costs
// one entry. Callbacks run on the service's thread, one at a time, and must
// not block for long (hand blocking work such as a link send to another
// thread). Schedule and Stop are safe from any thread, including from inside
// a callback. The destructor stops the thread and drops pending callbacks.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service (created on first use, joined at exit).
  static TimerService& Default();

  class Entry;
  // A handle to one scheduled callback. Stop() cancels it if it has not
  // started yet and returns true in that case; it does not wait for a
  // callback that is already running. Copies refer to the same timer; an
  // empty handle's Stop() returns false.
  class Handle {
   public:
    Handle() = default;
    bool Stop();
    bool Pending() const;

   private:
    friend class TimerService;
    Handle(TimerService* svc, std::shared_ptr<Entry> e) : svc_(svc), e_(std::move(e)) {}
    TimerService* svc_ = nullptr;
    std::shared_ptr<Entry> e_;
  };

  Handle At(Clock::time_point when, std::function<void()> cb);
  Handle After(std::chrono::nanoseconds d, std::function<void()> cb) { return At(DeadlineAfter(d), std::move(cb)); }

  // Number of timers scheduled and not yet fired or stopped.
  size_t PendingCount() const;

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  bool Cancel(const std::shared_ptr<Entry>& e);
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Entry>> timers_;  // guarded by mu_
  uint64_t seq_ = 0;                              // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::thread thread_;
};

class TimerService::Entry {
 public:
  std::function<void()> cb;  // guarded by the service's mu_ until it fires
  Key key;                   // guarded by the service's mu_
  bool pending = true;       // guarded by the service's mu_
};

}  // namespace orvex::base
