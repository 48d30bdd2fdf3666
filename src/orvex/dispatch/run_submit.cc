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

  auto sub = subscribeRun(built->RunID, (*entry)->NodeID, request.Background);
  if (!sub.ok()) return sub.error();
  // The subscription exists before the request leaves, so no event of the
  // run can arrive before the caller's queues do; the link's work knows the
  // run before it leaves, so the link's end reaches it whenever it comes.
  links_->addRun(*entry, built->RunID);
  if (auto st = sendToNode(*entry, built->Request); !st.ok()) {
    links_->removeRun(*entry, built->RunID);
    sub->close();
    return st.error();
  }
  return std::shared_ptr<RunResult>(
      newRunHandle(runDispatchFor(*entry, request, built->Request), std::move(*sub)));
}

base::Result<std::shared_ptr<RunResult>> Service::submitRunQueued(const base::Context& ctx, SubmitRunRequest request) {
  // The run id is known (and held) before admission: a second run under an
  // id already in flight is refused before it takes a slot.
  if (request.RunID.empty()) request.RunID = NewRunID();
  auto claim = claimRunID(queue_, request.RunID);
  if (!claim.ok()) return claim.error();
  auto resolved = resolveQueueCandidates(request);
  if (!resolved.ok()) return resolved.error();
  const bool long_ = request.ContextClass == "long";
  const groupPolicy policy = runtimeConfigSnapshot().providerPoolPolicy;

  auto admitted = queue_->admitWithReason(ctx, request.ModelGroupKey, request.Adapter, request.Target,
                                          std::move(resolved->candidates), policy,
                                          resolveQueueCandidatesClosure(request), long_, request.ProviderPool);
  if (!admitted.ok()) return admitted.error();
  const candidateNode& selected = admitted->candidate;
  queueReservation reservation = newQueueReservation(queue_, selected);

  const std::string adapter = selected.adapter.empty() ? request.Adapter : selected.adapter;
  const std::string target = selected.servedTarget.empty() ? request.Target : selected.servedTarget;
  auto handle = dispatchAdmittedRun(*this, std::move(request), adapter, target, selected, admitted->reason,
                                    reservation);
  if (!handle.ok()) return handle.error();
  return std::shared_ptr<RunResult>(std::move(*handle));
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
