// Asynchronous submission: the queued and provider-pool paths with the wait
// in the model queue settled by events instead of a blocked thread, and
// every step that may block handed to the caller's executor.

#include <atomic>

#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_pool.h"
#include "orvex/dispatch/service.h"

namespace orvex::dispatch {
namespace {

// One submission's completion: done is called at most once, whichever of
// the task and its drop action gets there.
template <class T>
struct completion {
  Service::SubmitExecutor exec;
  std::function<void(base::Result<T>)> done;
  std::atomic<bool> called{false};

  void complete(base::Result<T> r) {
    if (called.exchange(true, std::memory_order_acq_rel)) return;
    auto cb = std::move(done);
    done = nullptr;
    if (cb) cb(std::move(r));
  }
};

// Runs the drop action when the executor destroys the task without running it.
struct dropGuard {
  std::function<void()> onDrop;
  std::atomic<bool> ran{false};
  ~dropGuard() {
    if (!ran.load(std::memory_order_acquire) && onDrop) onDrop();
  }
};

// Hands work to the executor; onDrop ends the submission if the task never runs.
template <class T>
void post(const std::shared_ptr<completion<T>>& c, std::function<void()> work, std::function<void()> onDrop) {
  auto guard = std::make_shared<dropGuard>();
  guard->onDrop = std::move(onDrop);
  std::function<void()> task = [guard, work = std::move(work)] {
    if (guard->ran.exchange(true, std::memory_order_acq_rel)) return;
    work();
  };
  guard.reset();  // the task holds the only reference
  try {
    c->exec(std::move(task));
  } catch (...) {
    // The task, destroyed unrun, has ended the submission.
  }
}

template <class T>
void postResult(const std::shared_ptr<completion<T>>& c, base::Result<T> r) {
  auto shared = std::make_shared<base::Result<T>>(std::move(r));
  post<T>(
      c, [c, shared] { c->complete(std::move(*shared)); }, [c, shared] { c->complete(*shared); });
}

const base::Error& serviceGone() {
  static const base::Error err("dispatch service is shut down");
  return err;
}

// The admitted slot's fate when the continuation cannot run: back to the queue.
template <class T>
std::function<void()> giveBack(const std::shared_ptr<completion<T>>& c, std::weak_ptr<modelQueueManager> queue,
                               uint64_t leaseID) {
  return [c, queue, leaseID] {
    if (auto q = queue.lock()) q->releaseLease(leaseID, kReleaseExecutorDropped);
    c->complete(ErrSubmissionDropped);
  };
}

}  // namespace

void Service::SubmitRunAsync(const base::Context& ctx, SubmitRunRequest request, SubmitExecutor exec,
                             RunCompletion done) {
  using T = std::shared_ptr<RunResult>;
  auto c = std::make_shared<completion<T>>();
  c->exec = std::move(exec);
  c->done = std::move(done);
  std::weak_ptr<Service> self = shared_from_this();

  if (!(request.ProviderPool && !request.ModelGroupKey.empty() && queue_)) {
    // The direct path sends at once: all of it on the executor.
    auto req = std::make_shared<SubmitRunRequest>(std::move(request));
    post<T>(
        c,
        [c, self, req] {
          auto svc = self.lock();
          if (!svc) return c->complete(serviceGone());
          c->complete(svc->submitRunDirect(std::move(*req)));
        },
        [c] { c->complete(ErrSubmissionDropped); });
    return;
  }

  auto start = prepareQueuedRun(*this, std::move(request));
  if (!start.ok()) return postResult<T>(c, start.error());
  // The run id claim lives in st until the run is dispatched or has failed.
  auto st = std::make_shared<queuedRunStart>(std::move(*start));
  modelQueueManager::request admission = std::move(st->admission);
  std::weak_ptr<modelQueueManager> queue = queue_;
  // Held by the queue while the request waits: the service and the queue
  // only weakly, so that a waiting request keeps neither alive.
  queue_->admitAsync(ctx, std::move(admission), [c, self, st, queue](base::Result<modelQueueManager::admission> r) {
    if (!r.ok()) return postResult<T>(c, r.error());
    auto admitted = std::make_shared<modelQueueManager::admission>(std::move(*r));
    const uint64_t leaseID = admitted->candidate.leaseID;
    post<T>(
        c,
        [c, self, st, queue, admitted] {
          auto svc = self.lock();
          if (!svc) {
            if (auto q = queue.lock()) q->releaseLease(admitted->candidate.leaseID, kReleaseExecutorDropped);
            return c->complete(serviceGone());
          }
          c->complete(dispatchQueuedRun(*svc, std::move(st->request), *admitted));
        },
        giveBack<T>(c, queue, leaseID));
  });
}

void Service::SubmitProviderPoolAsync(const base::Context& ctx, ProviderPoolDispatchRequest request,
                                      SubmitExecutor exec, ProviderPoolCompletion done) {
  using T = ProviderPoolDispatchResult;
  auto c = std::make_shared<completion<T>>();
  c->exec = std::move(exec);
  c->done = std::move(done);
  std::weak_ptr<Service> self = shared_from_this();

  auto start = prepareProviderPool(*this, request);
  if (!start.ok()) return postResult<T>(c, start.error());
  auto st = std::make_shared<providerPoolStart>(std::move(*start));
  modelQueueManager::request admission = std::move(st->admission);
  auto req = std::make_shared<ProviderPoolDispatchRequest>(std::move(request));
  std::weak_ptr<modelQueueManager> queue = queue_;
  queue_->admitAsync(ctx, std::move(admission),
                     [c, self, st, req, queue, ctx](base::Result<modelQueueManager::admission> r) {
                       if (!r.ok()) return postResult<T>(c, r.error());
                       auto admitted = std::make_shared<modelQueueManager::admission>(std::move(*r));
                       const uint64_t leaseID = admitted->candidate.leaseID;
                       auto dispatchNow = [c, self, st, req, queue, ctx, admitted] {
                             auto svc = self.lock();
                             if (!svc) {
                               if (auto q = queue.lock()) {
                                 q->releaseLease(admitted->candidate.leaseID, kReleaseExecutorDropped);
                               }
                               return c->complete(serviceGone());
                             }
                             c->complete(dispatchAdmittedProviderPool(*svc, ctx, *req, *admitted));
                       };
                       // Opening a tunnel never waits (the request leaves the
                       // link without waiting for it): it runs here, saving a
                       // hand-off. A run's submission may wait: the executor's.
                       if (admitted->candidate.executionPath == kExecutionPathProviderTunnel) return dispatchNow();
                       post<T>(c, std::move(dispatchNow), giveBack<T>(c, queue, leaseID));
                     });
}

}  // namespace orvex::dispatch
