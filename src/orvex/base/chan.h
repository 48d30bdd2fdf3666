#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "orvex/base/notify_batch.h"

namespace orvex::base {

enum class ChanStatus {
  kOk,       // the value was put or taken
  kFull,     // TryOffer: no room
  kEmpty,    // TryTake: nothing queued
  kClosed,   // Offer: the channel is closed; Take: closed and drained
  kAborted,  // one of the abort tokens was raised first
  kTimeout,  // the deadline passed first
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A bounded FIFO hand-off queue. Offer blocks while full, Take blocks while
// empty; both give up when one of their abort tokens (a Signal's or a
// Context's) is raised or the deadline passes. Close() wakes everybody:
// later offers fail, takers drain what is queued and then see kClosed.
// Safe for any number of concurrent producers and consumers. At most four
// abort tokens per wait.
//
// A consumer that must not block a thread (an event-driven reader) installs
// a notify function with SetNotify: it is called after every value put and
// once when the channel closes, always without the channel's lock held, and
// the consumer then drains with TryTake. The function may run on any
// producer's thread and must not block; it can still be running when
// SetNotify(nullptr) returns, so it captures what it touches by shared or
// weak ownership. A function installed as batched only wakes its consumer
// and settles nothing itself: while a NotifyBatch is open on the producing
// thread it is called once, when the batch closes, however many values were
// put meanwhile. Any other is called after every put, before the put returns.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Installs (or, with an empty function, removes) the notify function. When
  // values are already queued or the channel is closed it is called once at
  // once, so that nothing put before the call goes unnoticed. batched: see
  // the class comment.
  void SetNotify(std::function<void()> fn, bool batched = false) {
    std::shared_ptr<const notifier> call;
    {
      std::lock_guard lk(mu_);
      notify_ = fn ? std::make_shared<const notifier>(notifier{std::move(fn), batched}) : nullptr;
      if (notify_ && (closed_ || !q_.empty())) call = notify_;
    }
    if (call) call->fn();
  }

  // Non-blocking offer: kOk, kFull or kClosed. On failure v is left untouched.
  ChanStatus TryOffer(T& v) {
    std::shared_ptr<const notifier> call;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ChanStatus::kClosed;
      if (q_.size() >= cap_) return ChanStatus::kFull;
      q_.push_back(std::move(v));
      if (takers_ > 0) not_empty_.notify_one();
      call = notify_;
    }
    tell(call);
    return ChanStatus::kOk;
  }
  ChanStatus TryOffer(T&& v) { return TryOffer(v); }

  // Blocking offer. On failure v is left untouched.
  ChanStatus Offer(T& v, std::initializer_list<std::stop_token> aborts = {}, Deadline deadline = {}) {
    std::shared_ptr<const notifier> call;
    bool put = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ChanStatus::kClosed;
      if (q_.size() < cap_) {
        q_.push_back(std::move(v));
        if (takers_ > 0) not_empty_.notify_one();
        call = notify_;
        put = true;
      }
    }
    if (put) {
      tell(call);
      return ChanStatus::kOk;
    }
    ChanStatus st;
    NotifyBatch::Flush();
    {
      Wakers w(this, aborts);
      std::unique_lock lk(mu_);
      if (q_.size() < cap_ && !closed_) {
        // Room appeared between the two locks.
        q_.push_back(std::move(v));
        if (takers_ > 0) not_empty_.notify_one();
        call = notify_;
        st = ChanStatus::kOk;
      } else {
        ++offerers_;
        st = WaitLoop(lk, not_full_, aborts, deadline, [&] { return closed_ || q_.size() < cap_; });
        --offerers_;
        if (st == ChanStatus::kOk) {
          if (closed_) return ChanStatus::kClosed;
          q_.push_back(std::move(v));
          if (takers_ > 0) not_empty_.notify_one();
          call = notify_;
        }
      }
    }
    tell(call);
    return st;
  }
  ChanStatus Offer(T&& v, std::initializer_list<std::stop_token> aborts = {}, Deadline deadline = {}) {
    return Offer(v, aborts, deadline);
  }

  // Non-blocking take: kOk, kEmpty, or kClosed (closed and drained).
  ChanStatus TryTake(T& out) {
    std::lock_guard lk(mu_);
    if (q_.empty()) return closed_ ? ChanStatus::kClosed : ChanStatus::kEmpty;
    out = std::move(q_.front());
    q_.pop_front();
    if (offerers_ > 0) not_full_.notify_one();
    return ChanStatus::kOk;
  }

  // Blocking take: kOk, kClosed (closed and drained), kAborted or kTimeout.
  ChanStatus Take(T& out, std::initializer_list<std::stop_token> aborts = {}, Deadline deadline = {}) {
    {
      std::lock_guard lk(mu_);
      if (!q_.empty()) {
        out = std::move(q_.front());
        q_.pop_front();
        if (offerers_ > 0) not_full_.notify_one();
        return ChanStatus::kOk;
      }
      if (closed_) return ChanStatus::kClosed;
    }
    NotifyBatch::Flush();
    Wakers w(this, aborts);
    std::unique_lock lk(mu_);
    ++takers_;
    ChanStatus st = WaitLoop(lk, not_empty_, aborts, deadline, [&] { return closed_ || !q_.empty(); });
    --takers_;
    if (st != ChanStatus::kOk) return st;
    if (q_.empty()) return ChanStatus::kClosed;
    out = std::move(q_.front());
    q_.pop_front();
    if (offerers_ > 0) not_full_.notify_one();
    return ChanStatus::kOk;
  }

  // Convenience: blocking take returning the value, or nothing when the
  // channel is closed and drained, aborted or timed out.
  std::optional<T> Take(std::initializer_list<std::stop_token> aborts = {}, Deadline deadline = {}) {
    T v{};
    if (Take(v, aborts, deadline) != ChanStatus::kOk) return std::nullopt;
    return v;
  }

  // Closes the channel; idempotent. Queued values stay readable.
  void Close() {
    std::shared_ptr<const notifier> call;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      not_empty_.notify_all();
      not_full_.notify_all();
      call = notify_;
    }
    tell(call);
  }

 private:
  struct notifier {
    std::function<void()> fn;
    bool batched = false;
  };

  // Calls the consumer's notify function, or, for a batched one, leaves it
  // to the batch open on this thread (NotifyBatch).
  static void tell(const std::shared_ptr<const notifier>& call) {
    if (!call) return;
    if (call->batched && NotifyBatch::Hold(NotifyBatch::Fn(call, &call->fn))) return;
    call->fn();
  }

  // Registers a wake-up with each abort token for the length of one wait.
  // Built before the channel lock is taken and destroyed after it is
  // released: a stop callback may run inline and takes the lock itself.
  struct Waker {
    Chan* c;
    void operator()() noexcept {
      std::lock_guard lk(c->mu_);
      c->not_empty_.notify_all();
      c->not_full_.notify_all();
    }
  };
  struct Wakers {
    std::optional<std::stop_callback<Waker>> cb[4];
    Wakers(Chan* c, std::initializer_list<std::stop_token> aborts) {
      size_t i = 0;
      for (const auto& t : aborts) {
        if (i == 4) break;
        if (t.stop_possible()) cb[i++].emplace(t, Waker{c});
      }
    }
  };

  template <class Pred>
  ChanStatus WaitLoop(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                      std::initializer_list<std::stop_token> aborts, Deadline deadline, Pred ready) {
    auto aborted = [&] {
      for (const auto& t : aborts) {
        if (t.stop_requested()) return true;
      }
      return false;
    };
    while (true) {
      if (ready()) return ChanStatus::kOk;
      if (aborted()) return ChanStatus::kAborted;
      if (deadline) {
        if (cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
          if (ready()) return ChanStatus::kOk;
          if (aborted()) return ChanStatus::kAborted;
          return ChanStatus::kTimeout;
        }
      } else {
        cv.wait(lk);
      }
    }
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int takers_ = 0;       // guarded by mu_
  int offerers_ = 0;     // guarded by mu_
  std::shared_ptr<const notifier> notify_;  // guarded by mu_
};

}  // namespace orvex::base
