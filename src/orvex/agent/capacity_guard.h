#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>

#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/base/thread_annotations.h"

namespace orvex::agent {

// CapacityGuard is an adapter's own limit on the node: at most `capacity`
// pieces of work run at once, at most `maxQueue` wait for a slot, and none
// waits longer than the queue time-out. Waiters are served in arrival order.
// Safe from any thread.
class CapacityGuard {
 public:
  CapacityGuard(int capacity, int maxQueue, std::chrono::milliseconds queueTimeout);

  // Takes a slot, waiting when all are busy. Errors: "queue is full",
  // "queue timeout", "cancelled" (cancel raised while waiting).
  base::Status Acquire(const base::Signal& cancel);
  // Takes a free slot when nobody waits for one; never waits.
  bool TryAcquire();
  void Release();

  int Capacity() const { return capacity_; }
  int InFlight() const;
  int Queued() const;

 private:
  const int capacity_;
  const int maxQueue_;
  const std::chrono::milliseconds queueTimeout_;

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  int inFlight_ GUARDED_BY(mu_) = 0;
  int queued_ GUARDED_BY(mu_) = 0;
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;  // arrival order of waiters
  uint64_t serving_ GUARDED_BY(mu_) = 0;     // the oldest waiter still waiting
  std::set<uint64_t> abandoned_ GUARDED_BY(mu_);  // waiters that gave up before their turn
};

}  // namespace orvex::agent
