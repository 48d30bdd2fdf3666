/*
 * Keeps callbacks in a map sorted by due time and runs them on one thread, which sleeps until the
 * first is due. At inserts an entry, Loop removes and runs it, and Cancel takes it out earlier.
 * The entry's pending flag, changed under mu_, decides whether Loop or Cancel gets the callback.
 */
#include "orvex/base/timer.h"


namespace orvex::base {

TimerService::TimerService() {
  thread_ = std::thread([this] { Loop(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    timers_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerService& TimerService::Default() {
  static TimerService svc;
  return svc;
}

TimerService::Handle TimerService::At(Clock::time_point when, std::function<void()> cb) {
  auto e = std::make_shared<Entry>();
  e->cb = std::move(cb);
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      e->pending = false;
      return Handle(this, e);
    }
    // The sequence number keeps keys unique: two timers for the same instant get, say, 1 and 2,
    // and fire in that order.
    e->key = {when, ++seq_};
    auto it = timers_.emplace(e->key, e).first;
    // Only a new earliest timer shortens the sleep, so others need no wake-up.
    wake = it == timers_.begin();
  }
  if (wake) cv_.notify_one();
  return Handle(this, e);
}

bool TimerService::Cancel(const std::shared_ptr<Entry>& e) {
  // Declared before the lock, so destroyed after its release; captured objects may then call the
  // service from their destructors.
  std::function<void()> drop;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  if (!e->pending) return false;
  e->pending = false;
  timers_.erase(e->key);
  drop.swap(e->cb);
  return true;
}

size_t TimerService::PendingCount() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

bool TimerService::Handle::Stop() {
  if (!e_ || svc_ == nullptr) return false;
  return svc_->Cancel(e_);
}

bool TimerService::Handle::Pending() const {
  if (!e_ || svc_ == nullptr) return false;
  std::lock_guard lk(svc_->mu_);
  return e_->pending;
}

void TimerService::Loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = timers_.begin();
    const auto now = Clock::now();
    if (it->first.first > now) {
      // Wait on a copy: the entry may be stopped (and erased) meanwhile.
      const Clock::time_point when = it->first.first;
      cv_.wait_until(lk, when);
      continue;
    }
    std::shared_ptr<Entry> e = std::move(it->second);
    timers_.erase(it);
    // From here Stop returns false, even though the callback has yet to start.
    e->pending = false;
    std::function<void()> cb;
    cb.swap(e->cb);
    lk.unlock();
    if (cb) cb();
    cb = nullptr;  // release captures before retaking the lock
    lk.lock();
  }
}

}  // namespace orvex::base
