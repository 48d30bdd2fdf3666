#pragma once

#include <atomic>

#include "orvex/base/mutex.h"

namespace orvex::base {

// Runs an action at most once, as std::call_once does: a caller that comes
// while the action runs waits until it has run, and an action that throws
// leaves the next caller to run it. Unlike glibc's call_once it makes no
// system call when nobody waits (glibc wakes possible waiters with a futex
// call every time an action has run, which costs a system call per closed
// handle on the request path). Any thread; Run must not be re-entered from
// its own action.
class Once {
 public:
  template <class F>
  void Run(F&& action) {
    if (done_.load(std::memory_order_acquire)) return;
    MutexLock lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    action();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  Mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace orvex::base
