#include "orvex/agent/capacity_guard.h"

namespace orvex::agent {

CapacityGuard::CapacityGuard(int capacity, int maxQueue, std::chrono::milliseconds queueTimeout)
    : capacity_(capacity > 0 ? capacity : 1), maxQueue_(maxQueue > 0 ? maxQueue : 0), queueTimeout_(queueTimeout) {}

base::Status CapacityGuard::Acquire(const base::Signal& cancel) {
  base::MutexLock lk(mu_);
  if (inFlight_ < capacity_ && queued_ == 0) {
    ++inFlight_;
    return base::Status();
  }
  if (queued_ >= maxQueue_) return base::Error("queue is full");
  const uint64_t ticket = nextTicket_++;
  ++queued_;
  const auto deadline = std::chrono::steady_clock::now() + queueTimeout_;
  // Served in arrival order: a waiter goes only when it is the oldest one.
  auto mine = [&]() NO_THREAD_SAFETY_ANALYSIS { return ticket == serving_ && inFlight_ < capacity_; };
  bool got = cv_.wait_until(lk.Native(), cancel.Token(), deadline, mine);
  --queued_;
  if (got) {
    ++inFlight_;
    ++serving_;
    while (abandoned_.erase(serving_) > 0) ++serving_;
    cv_.notify_all();
    return base::Status();
  }
  // Leaving the line: if it was this waiter's turn, hand it to the next one.
  // Tickets that gave up are skipped by counting them as served.
  abandoned_.insert(ticket);
  while (abandoned_.erase(serving_) > 0) ++serving_;
  cv_.notify_all();
  if (cancel.Raised()) return base::Error("cancelled");
  return base::Error("queue timeout");
}

bool CapacityGuard::TryAcquire() {
  base::MutexLock lk(mu_);
  if (inFlight_ >= capacity_ || queued_ > 0) return false;
  ++inFlight_;
  return true;
}

void CapacityGuard::Release() {
  {
    base::MutexLock lk(mu_);
    if (inFlight_ > 0) --inFlight_;
  }
  cv_.notify_all();
}

int CapacityGuard::InFlight() const {
  base::MutexLock lk(mu_);
  return inFlight_;
}

int CapacityGuard::Queued() const {
  base::MutexLock lk(mu_);
  return queued_;
}

}  // namespace orvex::agent
