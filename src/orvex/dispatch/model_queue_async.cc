// Admission without a waiting thread: the outcome of a queued request reaches
// its caller through the item's channel (a notify function), its time-out
// through the process-wide timer service and the end of its context through
// a stop callback; the first of them settles the request.

#include <stdexcept>

#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

const char* const kQueueOutcomesHelp =
    "Provider-pool submissions by how admission ended: dispatched (placed at once), capacity_full and "
    "long_context_capacity_full (waited because every slot, or every long-context slot, was taken, then "
    "placed), queue_full (refused, queue full), queue_timeout (waited past the queue time-out), cancelled "
    "(the caller's context ended first), no_provider (no connected node serves the model), error (any other "
    "failure).";

std::string queueOutcomeOf(const base::Error& err) {
  if (base::Is(err, errQueueFull)) return kQueueOutcomeQueueFull;
  if (base::Is(err, errQueueTimeout)) return kQueueOutcomeQueueTimeout;
  if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) {
    return kQueueOutcomeCancelled;
  }
  const std::string& m = err.Message();
  if (m.starts_with("no connected nodes support") || m == "no nodes connected") return kQueueOutcomeNoProvider;
  return kQueueOutcomeError;
}

void modelQueueManager::admitAsync(const base::Context& ctx, request req, admitCallback done) {
  std::weak_ptr<modelQueueManager> self = weak_from_this();
  if (self.expired()) throw std::logic_error("modelQueueManager::admitAsync needs a manager owned by a shared_ptr");
  std::shared_ptr<queueWaiter> w;
  std::chrono::nanoseconds timeout{0};
  {
    base::MutexLock l(mu);
    admitStart start = startAdmissionLocked(req, ctx);
    if (start.answer) {
      l.Unlock();
      done(std::move(*start.answer));
      return;
    }
    w = std::make_shared<queueWaiter>();
    w->manager = self;
    w->item = start.item;
    w->groupKey = req.groupKey;
    w->reason = start.item->reason;
    w->ctx = ctx;
    w->done = std::move(done);
    start.item->asyncOwner = w;
    // Called by the pump, with mu held: the waiter is settled once mu is free.
    std::weak_ptr<queueWaiter> weak = w;
    start.item->waitCh.SetNotify([this, weak] {
      if (auto p = weak.lock()) noteReady(std::move(p));
    });
    enqueueItemLocked(*start.item->group, start.item, std::move(req.resolveCandidates));
    timeout = start.timeout;
  }
  w->start(timeout);
}

void modelQueueManager::noteReady(std::shared_ptr<queueWaiter> w) {
  base::MutexLock rl(readyMu_);
  ready_.push_back(std::move(w));
}

void modelQueueManager::deliverReady() {
  std::vector<std::shared_ptr<queueWaiter>> batch;
  {
    base::MutexLock rl(readyMu_);
    if (ready_.empty()) return;
    batch.swap(ready_);
  }
  for (auto& w : batch) w->finish(queueWaiter::ending::outcome);
}

void queueWaiter::onStop::operator()() noexcept {
  if (auto p = w.lock()) p->finish(ending::cancelled);
}

void queueWaiter::start(std::chrono::nanoseconds timeout) {
  if (timeout > std::chrono::nanoseconds::zero()) {
    // Counted from the moment the request was queued, like its deadline.
    std::weak_ptr<queueWaiter> weak = weak_from_this();
    const auto when = deadlineFrom(queueClock::now(), timeout);
    base::MutexLock l(mu);
    if (!settled.load(std::memory_order_acquire)) {
      timer = base::TimerService::Default().At(when, [weak] {
        if (auto p = weak.lock()) p->finish(ending::timeout);
      });
    }
  }
  // Runs onStop at once when ctx has already ended.
  const std::stop_token token = ctx.Done();
  if (token.stop_possible()) stop.emplace(token, onStop{weak_from_this()});
}

void queueWaiter::finish(ending why) {
  if (settled.exchange(true, std::memory_order_acq_rel)) return;
  base::TimerService::Handle t;
  {
    base::MutexLock l(mu);
    t = timer;
  }
  t.Stop();
  item->waitCh.SetNotify(nullptr);

  base::Result<modelQueueManager::admission> result = base::Error("model queue is shut down");
  std::shared_ptr<queueWaiter> owner;  // the item's hold on this waiter, dropped on the way out
  if (why != ending::shutdown) {
    if (auto m = manager.lock()) {
      switch (why) {
        case ending::outcome: {
          admitResult out;
          if (item->waitCh.TryTake(out) == base::ChanStatus::kOk) {
            result = m->takeOutcome(ctx, groupKey, std::move(out), reason);
          } else {
            result = queueTimeoutError(groupKey);  // not reached: the pump offers before it notifies
          }
          break;
        }
        case ending::timeout:
          m->abandonWait(groupKey, item);
          result = queueTimeoutError(groupKey);
          break;
        case ending::cancelled:
          m->abandonWait(groupKey, item);
          result = ctx.Err().value_or(base::ErrCanceled());
          break;
        case ending::shutdown:
          break;
      }
      // Out of every queue now: nobody else reads the item's hold.
      owner = std::move(item->asyncOwner);
    }
  }
  modelQueueManager::admitCallback cb = std::move(done);
  done = nullptr;
  if (cb) cb(std::move(result));
}

}  // namespace orvex::dispatch
