#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "orvex/base/deadline.h"

namespace orvex::base {

// A one-shot broadcast signal: raised at most once, observed by any number of
// threads. Waits elsewhere (channels, contexts) take its Token() and wake when
// it is raised. Safe for concurrent use.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal; later calls do nothing. Returns true for the call that raised it.
  bool Raise() { return src_.request_stop(); }
  bool Raised() const { return src_.stop_requested(); }
  std::stop_token Token() const { return src_.get_token(); }

  // Blocks until raised.
  void Wait() const;
  // Blocks until raised or the deadline; returns whether it was raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  bool WaitFor(std::chrono::nanoseconds d) const {
    return WaitUntil(DeadlineAfter(d));
  }

 private:
  std::stop_source src_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

inline void Signal::Wait() const {
  if (Raised()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, src_.get_token(), [] { return false; });
}

inline bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (Raised()) return true;
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, src_.get_token(), deadline, [] { return false; });
  return Raised();
}

}  // namespace orvex::base
