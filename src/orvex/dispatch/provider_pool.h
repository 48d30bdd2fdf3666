#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orvex/base/context.h"
#include "orvex/base/result.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_resolution.h"
#include "orvex/dispatch/provider_tunnel.h"
#include "orvex/dispatch/queue_reservation.h"
#include "orvex/dispatch/run_types.h"

// Provider-pool submission: one request that describes the work both as a run
// and as a provider tunnel, admitted once and dispatched by the execution
// path of the provider that admission chose.
namespace orvex::dispatch {

class Service;

// The path a provider-pool request took: "normalized" (a run) or
// "provider_tunnel" (a tunnel).
using providerPoolPath = std::string;

// Last-moment adjustments, called only for the path that was chosen, after a
// slot has been reserved: on the submitting thread, or for
// SubmitProviderPoolAsync on a task of the caller's executor.
using prepareTunnelFunc =
    std::function<base::Result<SubmitProviderTunnelRequest>(SubmitProviderTunnelRequest request)>;
using prepareRunFunc = std::function<base::Result<SubmitRunRequest>(SubmitRunRequest request)>;

// The work as a run and as a tunnel. Run's ModelGroupKey, Adapter, Target,
// ContextClass, ProviderPool, MaxQueue, QueueTimeoutMS, SessionID, Metadata
// and EstimatedInputTokens also drive admission and the tunnel variant.
struct ProviderPoolDispatchRequest {
  SubmitRunRequest Run;
  SubmitProviderTunnelRequest Tunnel;
  prepareTunnelFunc PrepareTunnel;  // optional
  prepareRunFunc PrepareRun;        // optional
};

// Which path was taken, its handle, and the dispatch record (the same values
// the handle's Dispatch() reports).
struct ProviderPoolDispatchResult {
  providerPoolPath Path;
  std::shared_ptr<RunResult> Run;              // "normalized" only
  std::shared_ptr<ProviderTunnelResult> Tunnel;  // "provider_tunnel" only
  RunDispatch DispatchInfo;
};

// The lease release reasons of the admitted paths' failure steps.
inline constexpr const char* kReleaseBuildError = "build-error";
inline constexpr const char* kReleaseDuplicateRun = "duplicate-run";
inline constexpr const char* kReleaseNoEventBus = "no-event-bus";
inline constexpr const char* kReleaseSendError = "send-error";
inline constexpr const char* kReleasePrepareRunError = "prepare-run-error";
inline constexpr const char* kReleasePrepareTunnelError = "prepare-tunnel-error";
inline constexpr const char* kReleaseUnknownExecutionPath = "unknown-execution-path";
// An admitted asynchronous submission whose executor destroyed its task unrun.
inline constexpr const char* kReleaseExecutorDropped = "executor-dropped";

// Dispatches an admitted run to the selected candidate: the request's adapter
// and target become the given ones, the wire request is built, the lease is
// tracked under the run id, the run's events are subscribed, the request is
// sent and the reservation handed off. Every failure releases the
// reservation with its step's reason. Shared by the queued run path and the
// provider-pool run path.
base::Result<std::shared_ptr<RunHandle>> dispatchAdmittedRun(Service& svc, SubmitRunRequest request,
                                                             const std::string& adapter, const std::string& target,
                                                             const candidateNode& selected,
                                                             const std::string& queueReason,
                                                             queueReservation& reservation);

// The admitted tunnel's counterpart: builds the tunnel request for adapter and
// target, tracks the lease, opens the tunnel and hands the reservation off
// (the tunnel's release action owns the lease from then on).
base::Result<std::shared_ptr<ProviderTunnelHandle>> dispatchAdmittedTunnel(
    Service& svc, const SubmitProviderTunnelRequest& request, const std::string& adapter, const std::string& target,
    const candidateNode& selected, const std::string& queueReason, queueReservation& reservation);

// What a queued submission holds from before admission to its dispatch:
// its run id claim(s) and its admission request.
struct queuedRunStart {
  SubmitRunRequest request;  // with its run id
  runClaim claim;
  modelQueueManager::request admission;
};
struct providerPoolStart {
  runClaim claim;
  runClaim tunnelClaim;
  modelQueueManager::request admission;
};

// The queued run path in two steps around admission: claim the run id and
// resolve the candidates (no waiting), then dispatch what admission granted
// (may block on the node's link). Shared by SubmitRun and SubmitRunAsync.
base::Result<queuedRunStart> prepareQueuedRun(const Service& svc, SubmitRunRequest request);
base::Result<std::shared_ptr<RunResult>> dispatchQueuedRun(Service& svc, SubmitRunRequest request,
                                                           const modelQueueManager::admission& admitted);
// The provider-pool path in the same two steps (SubmitProviderPool and
// SubmitProviderPoolAsync).
base::Result<providerPoolStart> prepareProviderPool(const Service& svc, const ProviderPoolDispatchRequest& request);
base::Result<ProviderPoolDispatchResult> dispatchAdmittedProviderPool(Service& svc, const base::Context& ctx,
                                                                      const ProviderPoolDispatchRequest& request,
                                                                      const modelQueueManager::admission& admitted);

base::Result<ProviderPoolDispatchResult> dispatchProviderPoolRun(Service& svc, const base::Context& ctx,
                                                                 SubmitRunRequest runRequest,
                                                                 const std::string& adapter,
                                                                 const std::string& target,
                                                                 const candidateNode& selected,
                                                                 const std::string& queueReason,
                                                                 queueReservation& reservation);
base::Result<ProviderPoolDispatchResult> dispatchProviderPoolTunnel(Service& svc,
                                                                    const ProviderPoolDispatchRequest& request,
                                                                    const std::string& adapter,
                                                                    const std::string& target,
                                                                    const candidateNode& selected,
                                                                    const std::string& queueReason,
                                                                    queueReservation& reservation);

}  // namespace orvex::dispatch
