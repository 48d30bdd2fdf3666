// Run submission: the direct path to one named node and the queued path
// through model-group admission.

#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_pool.h"
#include "orvex/dispatch/queue_reservation.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/dispatch/service.h"
#include "orvex/events/bus.h"
#include "orvex/link/tcp_client.h"

namespace orvex::dispatch {
namespace {

// The dispatch record of a run as sent. The provider fields and the queue
// reason stay empty on the direct path.
RunDispatch runDispatchFor(const node::NodeEntryPtr& entry, const SubmitRunRequest& request,
                           const orvex::RunRequest& sent) {
  RunDispatch d;
  d.RunID = sent.run_id();
  d.NodeID = entry ? entry->NodeID : std::string();
  d.NodeLabel = node::DisplayLabel(entry);
  d.ModelGroupKey = request.ModelGroupKey;
  d.Adapter = sent.adapter();
  d.Target = sent.target();
  d.SessionID = sent.session_id();
  d.Background = sent.background();
  d.TimeoutSec = sent.timeout_sec();
  d.EstimatedInputTokens = request.EstimatedInputTokens;
  d.ContextClass = request.ContextClass;
  return d;
}

}  // namespace

base::Status sendToNode(const node::NodeEntryPtr& entry, const google::protobuf::Message& m) {
  if (!entry || !entry->Client) return ErrNodeClientNotConnected;
  return entry->Client->Send(m);
}

base::Result<std::shared_ptr<RunResult>> Service::SubmitRun(const base::Context& ctx, SubmitRunRequest request) {
  if (request.ProviderPool && !request.ModelGroupKey.empty() && queue_) {
    return submitRunQueued(ctx, std::move(request));
  }
  return submitRunDirect(std::move(request));
}

base::Result<runSubscription> Service::subscribeRun(const std::string& runID, const std::string& nodeID,
                                                    bool background) const {
  if (background) return runSubscription{};
  if (!events_) return ErrEventBusNotConfigured;
  auto run = events_->SubscribeRun(runID, kRunEventBuffer);
  auto node = events_->SubscribeNode(nodeID, kNodeEventBuffer);
  return runSubscription{std::move(run.queue), std::move(node.queue), std::move(run.cancel), std::move(node.cancel)};
}

base::Result<std::shared_ptr<RunResult>> Service::submitRunDirect(SubmitRunRequest request) {
  auto entry = ResolveNode(request.NodeRef);
  if (!entry.ok()) return entry.error();
  auto built = BuildRunRequest(request);
  if (!built.ok()) return built.error();
  // A registered node whose link is not attached gets a clean error before
  // anything is set up.
  if (!(*entry)->Client) return ErrNodeClientNotConnected;
  // The run id stays in flight until the run's terminal event or its link's
  // end: a second submission under it (on any path) is refused, so that it
  // can never read this run's events.
  if (queue_) {
    if (auto held = queue_->holdDirectRun(built->RunID, *entry); !held.ok()) return held.error();
  }
  auto dropHold = [&] {
    if (queue_) queue_->dropDirectRun(built->RunID);
  };

  auto sub = subscribeRun(built->RunID, (*entry)->NodeID, request.Background);
  if (!sub.ok()) {
    dropHold();
    return sub.error();
  }
  // The subscription exists before the request leaves, so no event of the
  // run can arrive before the caller's queues do; the link's work knows the
  // run before it leaves, so the link's end reaches it whenever it comes.
  links_->addRun(*entry, built->RunID);
  if (auto st = sendToNode(*entry, built->Request); !st.ok()) {
    links_->removeRun(*entry, built->RunID);
    dropHold();
    sub->close();
    return st.error();
  }
  return std::shared_ptr<RunResult>(
      newRunHandle(runDispatchFor(*entry, request, built->Request), std::move(*sub)));
}

base::Result<queuedRunStart> prepareQueuedRun(const Service& svc, SubmitRunRequest request) {
  // The run id is known (and held) before admission: a second run under an
  // id already in flight is refused before it takes a slot.
  if (request.RunID.empty()) request.RunID = NewRunID();
  auto claim = claimRunID(svc.queue(), request.RunID);
  if (!claim.ok()) return claim.error();
  auto resolved = svc.resolveQueueCandidates(request);
  if (!resolved.ok()) return resolved.error();

  queuedRunStart out;
  out.claim = std::move(*claim);
  modelQueueManager::request& a = out.admission;
  a.groupKey = request.ModelGroupKey;
  a.adapter = request.Adapter;
  a.target = request.Target;
  a.candidates = std::move(resolved->candidates);
  a.policy = svc.runtimeConfigSnapshot().providerPoolPolicy;
  a.resolveCandidates = svc.resolveQueueCandidatesClosure(request);
  a.long_ = request.ContextClass == "long";
  a.providerPool = request.ProviderPool;
  // The caller's own queue bounds, on top of the pool's.
  a.callerMaxQueue = request.MaxQueue;
  a.callerQueueTimeout = durationFromMS(request.QueueTimeoutMS);
  out.request = std::move(request);
  return out;
}

base::Result<std::shared_ptr<RunResult>> dispatchQueuedRun(Service& svc, SubmitRunRequest request,
                                                           const modelQueueManager::admission& admitted) {
  const candidateNode& selected = admitted.candidate;
  queueReservation reservation = newQueueReservation(svc.queue(), selected);
  const std::string adapter = selected.adapter.empty() ? request.Adapter : selected.adapter;
  const std::string target = selected.servedTarget.empty() ? request.Target : selected.servedTarget;
  auto handle = dispatchAdmittedRun(svc, std::move(request), adapter, target, selected, admitted.reason,
                                    reservation);
  if (!handle.ok()) return handle.error();
  return std::shared_ptr<RunResult>(std::move(*handle));
}

base::Result<std::shared_ptr<RunResult>> Service::submitRunQueued(const base::Context& ctx, SubmitRunRequest request) {
  auto start = prepareQueuedRun(*this, std::move(request));
  if (!start.ok()) return start.error();
  auto admitted = queue_->admitRequest(ctx, std::move(start->admission));
  if (!admitted.ok()) return admitted.error();
  return dispatchQueuedRun(*this, std::move(start->request), *admitted);
}

base::Result<std::shared_ptr<RunHandle>> dispatchAdmittedRun(Service& svc, SubmitRunRequest request,
                                                             const std::string& adapter, const std::string& target,
                                                             const candidateNode& selected,
                                                             const std::string& queueReason,
                                                             queueReservation& reservation) {
  request.Adapter = adapter;
  request.Target = target;
  auto built = svc.BuildRunRequest(request);
  if (!built.ok()) {
    reservation.release(kReleaseBuildError);
    return built.error();
  }
  if (!reservation.track(built->RunID)) {
    reservation.release(kReleaseDuplicateRun);
    return runInFlightError(built->RunID);
  }

  auto sub = svc.subscribeRun(built->RunID, selected.nodeID(), request.Background);
  if (!sub.ok()) {
    reservation.release(kReleaseNoEventBus);
    return sub.error();
  }
  svc.links()->addRun(selected.entry, built->RunID);
  if (auto st = sendToNode(selected.entry, built->Request); !st.ok()) {
    svc.links()->removeRun(selected.entry, built->RunID);
    reservation.release(kReleaseSendError);
    sub->close();
    return st.error();
  }
  // From here on the run's terminal event or its node's disconnect releases
  // the lease; closing the handle only ends the caller's subscriptions.
  reservation.handOff();

  RunDispatch d = runDispatchFor(selected.entry, request, built->Request);
  d.ProviderID = selected.providerID;
  d.ProviderType = selected.providerType;
  d.ExecutionPath = selected.executionPath;
  d.QueueReason = queueReason;
  return newRunHandle(std::move(d), std::move(*sub));
}

}  // namespace orvex::dispatch
