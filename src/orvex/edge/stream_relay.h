#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "orvex/base/chan.h"
#include "orvex/base/notify_batch.h"
#include "orvex/base/thread_cache.h"
#include "orvex/base/timer.h"
#include "orvex/edge/http_server.h"

// Moves the items of a stream (a tunnel's frames, a run's events) from the
// channel the node link fills to one HTTP response, without a thread of its
// own: the channel's notify function schedules the relay on the response's
// strand, which takes what is queued and hands each item to the route's
// hooks. While the client has more than the stream buffer unsent the relay
// takes nothing more, so the channel (and behind it the stream's byte-bounded
// buffer in the dispatch service) holds the rest; the node link itself never
// waits for a client.
namespace orvex::edge {

enum class RelayEnd {
  kTerminal,  // an item ended the stream (onItem returned true)
  kClosed,    // the channel was closed and drained without a terminal item
  kGone,      // the client went away
  kStopped,   // the server is stopping and the drain period is over
  kTimeout,   // nothing came for the idle time
};

template <class T>
struct RelayHooks {
  // One item, on the strand; true when it ends the stream.
  std::function<bool(const T& item)> onItem;
  // Exactly once, with why the relay ended: on the strand, or, once the
  // server has stopped, on the thread that found it stopped.
  std::function<void(RelayEnd)> onEnd;
};

// Thread safety: Start may be called from any thread; everything else runs
// on the exchange's strand. The relay keeps itself alive until it has ended.
template <class T>
class StreamRelay : public std::enable_shared_from_this<StreamRelay<T>> {
 public:
  using Queue = base::Chan<T>;

  static void Start(std::shared_ptr<HttpExchange> ex, std::shared_ptr<Queue> queue, std::chrono::nanoseconds idle,
                    RelayHooks<T> hooks) {
    auto r = std::shared_ptr<StreamRelay>(new StreamRelay(std::move(ex), std::move(queue), idle, std::move(hooks)));
    r->self_ = r;
    std::weak_ptr<StreamRelay> weak = r;
    r->stop_.emplace(r->ex_->Context().Done(), [weak] {
      if (auto s = weak.lock()) s->schedule();
    });
    // Batched: it only schedules the relay, so items put together (the
    // frames of one read of the node link) wake it once. Told by the close
    // of the reader's batch, the relay runs at once when the reader is on
    // the connection's own I/O thread (no lock is held then): the first
    // byte leaves without a trip through the I/O context.
    r->queue_->SetNotify(
        [weak] {
          if (auto s = weak.lock()) s->schedule(base::NotifyBatch::Closing());
        },
        /*batched=*/true);
    r->armIdle();
    r->schedule();
  }

 private:
  StreamRelay(std::shared_ptr<HttpExchange> ex, std::shared_ptr<Queue> queue, std::chrono::nanoseconds idle,
              RelayHooks<T> hooks)
      : ex_(std::move(ex)), queue_(std::move(queue)), idle_(idle), hooks_(std::move(hooks)) {}

  // Coalesces wake-ups: one pump on the strand at a time. With noLockHeld
  // the pump may run before schedule returns (see HttpExchange::Dispatch).
  void schedule(bool noLockHeld = false) {
    if (scheduled_.exchange(true)) return;
    auto self = this->shared_from_this();
    auto fn = [self] {
      self->scheduled_.store(false);
      self->pump();
    };
    const bool posted = noLockHeld ? ex_->Dispatch(std::move(fn)) : ex_->Post(std::move(fn));
    if (!posted) {
      // The server has stopped and runs nothing more: the route's clean-up
      // (closing the tunnel, cancelling the run) still has to run, but not
      // here: a notify function may be called under its channel's owner's
      // lock.
      try {
        base::ThreadCache::Default().Run([self] {
          std::lock_guard lk(self->mu_);
          self->finish(RelayEnd::kGone);
        });
      } catch (const std::exception&) {
        // No thread to be had at shutdown: the handles' destructors close
        // the tunnel or run when the relay goes.
      }
    }
  }

  void pump() {
    std::lock_guard lk(mu_);
    if (ended_) return;
    if (ex_->Context().Err()) {
      finish(ex_->Gone() ? RelayEnd::kGone : RelayEnd::kStopped);
      return;
    }
    if (timedOut_.load()) {
      finish(RelayEnd::kTimeout);
      return;
    }
    while (!ended_) {
      if (ex_->Unsent() > ex_->StreamBuffer()) {
        auto self = this->shared_from_this();
        ex_->OnWritable([self] { self->pump(); });
        return;
      }
      T item;
      const auto st = queue_->TryTake(item);
      if (st == base::ChanStatus::kEmpty) return;
      if (st != base::ChanStatus::kOk) {
        finish(RelayEnd::kClosed);
        return;
      }
      lastItem_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      if (hooks_.onItem(item)) finish(RelayEnd::kTerminal);
    }
  }

  void finish(RelayEnd why) {
    if (ended_) return;
    ended_ = true;
    {
      std::lock_guard tl(timerMu_);
      idleTimer_.Stop();
    }
    queue_->SetNotify(nullptr);
    // No longer told of the context's end: the end hook usually ends the
    // response, which ends the context, and a callback still registered then
    // would cost a wake-up call on the way (one system call per response).
    // Waits for the callback if it is running on another thread (it only
    // schedules a pump).
    stop_.reset();
    hooks_.onEnd(why);
    // Let go of everything; the stop callback may still be running.
    self_.reset();
  }

  void armIdle() {
    if (idle_ <= std::chrono::nanoseconds::zero()) return;
    lastItem_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    scheduleIdleCheck(idle_);
  }
  void scheduleIdleCheck(std::chrono::nanoseconds after) {
    std::weak_ptr<StreamRelay> weak = this->shared_from_this();
    std::lock_guard tl(timerMu_);
    idleTimer_ = base::TimerService::Default().After(after, [weak] {
      auto s = weak.lock();
      if (!s) return;
      const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                         std::chrono::steady_clock::duration(s->lastItem_.load());
      if (since < s->idle_) {
        s->scheduleIdleCheck(s->idle_ - since);
        return;
      }
      s->timedOut_.store(true);
      s->schedule();
    });
  }

  const std::shared_ptr<HttpExchange> ex_;
  const std::shared_ptr<Queue> queue_;
  const std::chrono::nanoseconds idle_;
  RelayHooks<T> hooks_;
  // Serialises the pump and the end: they run on the strand, except the
  // end of a relay whose server has stopped. Recursive: a hook may end the
  // exchange, which can call back into the relay.
  std::recursive_mutex mu_;
  std::shared_ptr<StreamRelay> self_;  // until the relay has ended; guarded by mu_
  bool ended_ = false;                 // guarded by mu_
  std::optional<std::stop_callback<std::function<void()>>> stop_;  // set by Start, reset by finish (under mu_)
  std::mutex timerMu_;
  base::TimerService::Handle idleTimer_;  // guarded by timerMu_
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> timedOut_{false};
  std::atomic<int64_t> lastItem_{0};
};

}  // namespace orvex::edge
