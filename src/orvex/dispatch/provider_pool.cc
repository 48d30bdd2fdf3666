/*
 * Carries one provider-pool request from run id claims, through a single queue admission, to
 * either a run or a tunnel. SubmitProviderPool strings the steps together: prepareProviderPool
 * claims and resolves without waiting, the queue grants a slot on one candidate, and
 * dispatchAdmittedProviderPool branches on that candidate's execution path. Once admission
 * succeeds, the slot is held by a queueReservation passed by reference down the chosen branch, and
 * a step that fails must release it with a reason of its own. The optional prepare hooks run
 * between the reservation and the send.
 */
#include "orvex/dispatch/provider_pool.h"

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/queue_reservation.h"
#include "orvex/dispatch/service.h"

namespace orvex::dispatch {

base::Result<providerPoolStart> prepareProviderPool(const Service& svc, const ProviderPoolDispatchRequest& request) {
  // Checked first because both run id claims below are made against this queue.
  if (!svc.queue()) return base::Error("model queue is not configured");
  // Caller-chosen run ids are held before admission: an id already in flight
  // is refused before a slot is taken.
  providerPoolStart out;
  auto runClaimed = claimRunID(svc.queue(), request.Run.RunID);
  if (!runClaimed.ok()) return runClaimed.error();
  out.claim = std::move(*runClaimed);
  // With equal ids the first claim already covers both. A second claim on the same id would find
  // it in flight and refuse the request because of its own first claim. Ids "a" and "a" therefore
  // take one claim, "a" and "b" take two.
  if (request.Tunnel.RunID != request.Run.RunID) {
    auto tunnelClaimed = claimRunID(svc.queue(), request.Tunnel.RunID);
    if (!tunnelClaimed.ok()) return tunnelClaimed.error();
    out.tunnelClaim = std::move(*tunnelClaimed);
  }
  auto resolved = svc.resolveQueueCandidates(request.Run);
  if (!resolved.ok()) return resolved.error();

  // One admission whatever the chosen provider's path: a pool request never
  // takes two slots and never waits twice.
  modelQueueManager::request& a = out.admission;
  a.groupKey = request.Run.ModelGroupKey;
  a.adapter = request.Run.Adapter;
  a.target = request.Run.Target;
  // Pool resolution fills in candidates but leaves its policy at the defaults, so the policy for
  // pool requests has to come from the runtime configuration. Node-mode resolution settles a
  // policy itself.
  a.policy = request.Run.ProviderPool ? svc.runtimeConfigSnapshot().providerPoolPolicy : resolved->policy;
  a.candidates = std::move(resolved->candidates);
  a.resolveCandidates = svc.resolveQueueCandidatesClosure(request.Run);
  // An exact match: an empty value or "Long" counts as not long.
  a.long_ = request.Run.ContextClass == "long";
  a.providerPool = request.Run.ProviderPool;
  // The caller's own queue bounds, on top of the pool's.
  a.callerMaxQueue = request.Run.MaxQueue;
  a.callerQueueTimeout = durationFromMS(request.Run.QueueTimeoutMS);
  return out;
}

base::Result<ProviderPoolDispatchResult> dispatchAdmittedProviderPool(Service& svc, const base::Context& ctx,
                                                                      const ProviderPoolDispatchRequest& request,
                                                                      const modelQueueManager::admission& admitted) {
  const candidateNode& selected = admitted.candidate;
  // Taken before anything that can fail, so that each return below either releases the slot or has
  // passed the reservation on.
  queueReservation reservation = newQueueReservation(svc.queue(), selected);
  // A provider's own adapter and model name win over the request's. If the run asks for target "m"
  // and the catalog maps the provider to "m-7b", the work goes out for "m-7b". Candidates without
  // a provider leave both fields empty and keep the request's values.
  const std::string adapter = selected.adapter.empty() ? request.Run.Adapter : selected.adapter;
  const std::string target = selected.servedTarget.empty() ? request.Run.Target : selected.servedTarget;

  if (selected.executionPath == kExecutionPathNormalized) {
    // The hook works on a copy, so the caller's request stays as submitted even if the hook
    // changes fields or fails.
    SubmitRunRequest runRequest = request.Run;
    if (request.PrepareRun) {
      auto prepared = request.PrepareRun(std::move(runRequest));
      if (!prepared.ok()) {
        reservation.release(kReleasePrepareRunError);
        return prepared.error();
      }
      runRequest = std::move(*prepared);
    }
    return dispatchProviderPoolRun(svc, ctx, std::move(runRequest), adapter, target, selected, admitted.reason,
                                   reservation);
  }
  if (selected.executionPath == kExecutionPathProviderTunnel) {
    return dispatchProviderPoolTunnel(svc, request, adapter, target, selected, admitted.reason, reservation);
  }
  // Neither branch took the reservation, so it is given back here. An empty path, which node-mode
  // candidates have, also ends up at this point.
  reservation.release(kReleaseUnknownExecutionPath);
  return base::Error(
      fmt::format("unknown execution path {} for provider-pool dispatch", base::Quote(selected.executionPath)));
}

base::Result<ProviderPoolDispatchResult> Service::SubmitProviderPool(const base::Context& ctx,
                                                                     ProviderPoolDispatchRequest request) {
  auto start = prepareProviderPool(*this, request);
  if (!start.ok()) return start.error();
  // Only the admission member is moved out. The rest of start stays in scope until the dispatch
  // returns, which keeps the run id claims held throughout the wait and the send. An error up to
  // here leaves no reservation to release.
  auto admitted = queue_->admitRequest(ctx, std::move(start->admission));
  if (!admitted.ok()) return admitted.error();
  return dispatchAdmittedProviderPool(*this, ctx, request, *admitted);
}

base::Result<ProviderPoolDispatchResult> dispatchProviderPoolRun(Service& svc, const base::Context& /*ctx*/,
                                                                 SubmitRunRequest runRequest,
                                                                 const std::string& adapter,
                                                                 const std::string& target,
                                                                 const candidateNode& selected,
                                                                 const std::string& queueReason,
                                                                 queueReservation& reservation) {
  auto handle = dispatchAdmittedRun(svc, std::move(runRequest), adapter, target, selected, queueReason, reservation);
  // No release here: dispatchAdmittedRun has already released the reservation with the reason of
  // the step that failed.
  if (!handle.ok()) return handle.error();
  ProviderPoolDispatchResult result;
  result.Path = kExecutionPathNormalized;
  // Read before the handle is moved into the result on the next line; afterwards the handle would
  // be empty.
  result.DispatchInfo = (*handle)->Dispatch();
  result.Run = std::move(*handle);
  return result;
}

base::Result<ProviderPoolDispatchResult> dispatchProviderPoolTunnel(Service& svc,
                                                                    const ProviderPoolDispatchRequest& request,
                                                                    const std::string& adapter,
                                                                    const std::string& target,
                                                                    const candidateNode& selected,
                                                                    const std::string& queueReason,
                                                                    queueReservation& reservation) {
  // The tunnel's own fields (run id, node reference, method, path, headers,
  // body or body builder, stream flag, time-out) with the run's admission
  // fields and the chosen provider's adapter and served target.
  SubmitProviderTunnelRequest tunnel = request.Tunnel;
  // From here the run's fields overwrite whatever the tunnel request carried, so a differing
  // SessionID or MaxQueue in request.Tunnel is lost. This is done before PrepareTunnel, which
  // therefore sees the merged request and may still change it.
  tunnel.ProviderPool = true;
  tunnel.ModelGroupKey = request.Run.ModelGroupKey;
  tunnel.SessionID = request.Run.SessionID;
  tunnel.MaxQueue = request.Run.MaxQueue;
  tunnel.QueueTimeoutMS = request.Run.QueueTimeoutMS;
  tunnel.Metadata = request.Run.Metadata;
  tunnel.EstimatedInputTokens = request.Run.EstimatedInputTokens;
  tunnel.ContextClass = request.Run.ContextClass;
  tunnel.Adapter = adapter;
  tunnel.Target = target;
  if (request.PrepareTunnel) {
    auto prepared = request.PrepareTunnel(std::move(tunnel));
    if (!prepared.ok()) {
      reservation.release(kReleasePrepareTunnelError);
      return prepared.error();
    }
    tunnel = std::move(*prepared);
  }
  // adapter and target stay the chosen provider's, whatever PrepareTunnel did.
  auto handle = dispatchAdmittedTunnel(svc, tunnel, adapter, target, selected, queueReason, reservation);
  // As on the run path, the reservation was already released by the failing step inside
  // dispatchAdmittedTunnel.
  if (!handle.ok()) return handle.error();
  ProviderPoolDispatchResult result;
  result.Path = kExecutionPathProviderTunnel;
  result.DispatchInfo = (*handle)->Dispatch();
  result.Tunnel = std::move(*handle);
  return result;
}

}  // namespace orvex::dispatch
