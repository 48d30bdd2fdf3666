#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/context.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/config/config.h"
#include "orvex/control.pb.h"
#include "orvex/dispatch/provider_resolution.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/dispatch/stream_limits.h"
#include "orvex/node/registry.h"
#include "orvex/node/store.h"
#include "orvex/runtime.pb.h"

namespace orvex::events {
class Bus;
}

namespace orvex::dispatch {

class modelQueueManager;
class providerTunnelRouter;
class linkWork;
class RunResult;
class ProviderTunnelResult;
class ProviderTunnelHandle;
struct runSubscription;
struct SubmitProviderTunnelRequest;
struct ProviderPoolDispatchRequest;
struct ProviderPoolDispatchResult;
struct UsageStatusRequest;
struct UsageStatusView;
struct NodeCommandRequestSpec;
struct NodeCommandView;
struct NodeSnapshot;
struct HealthStatusView;

// The product of BuildRunRequest: the wire request and its run id.
struct BuiltRunRequest {
  orvex::RunRequest Request;
  std::string RunID;
};

// The dispatch service: what the edge's front ends call to get work done on
// worker nodes (runs, provider tunnels, provider pools, node and edge
// commands, snapshots) and what the edge's connection handling feeds with run
// events, tunnel frames and disconnects.
//
// Thread safety: every operation may be called from any number of threads at
// once. The service has no thread of its own: blocking submissions block on
// their callers' threads, asynchronous ones run their blocking steps on the
// caller's executor, run ends and disconnects arrive on link threads, and the
// queue pump runs inside whichever call freed capacity or changed the
// configuration. Build it with New() and keep it alive as long as any call or
// handle may use it.
//
// Streams: a reader that falls behind never holds up a node link. A tunnel
// whose reader is more than its watermark behind ends with an ERROR frame
// (kTunnelReaderBehindError), a run's event stream whose reader is more than
// the bus's run stream limit behind ends with an "error" event
// (events::kRunStreamOverflowError); either way the node is sent a cancel
// and GetStreamStats counts it. SetStreamLimits sets both limits.
//
// Lock order: the queue manager's mutex, then mu_ (configuration), then the
// registry's or the node store's lock. Nothing that holds mu_ calls into the
// queue.
// A submission refused because its executor destroyed its task without
// running it (the slot it held, if any, has been given back).
inline const base::Error ErrSubmissionDropped{"submission dropped by its executor"};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::shared_ptr<node::Registry> registry, std::shared_ptr<events::Bus> events);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Runs ----
  // Direct path (a named node) or, with ProviderPool and a ModelGroupKey on a
  // service that has a queue, the queued path through admission.
  base::Result<std::shared_ptr<RunResult>> SubmitRun(const base::Context& ctx, SubmitRunRequest request);
  base::Result<BuiltRunRequest> BuildRunRequest(const SubmitRunRequest& request) const;
  base::Result<node::NodeEntryPtr> ResolveNode(const std::string& ref) const;
  // Called by the edge for every RunEvent from a node (after publishing it).
  void HandleRunLifecycleEvent(const std::shared_ptr<const orvex::RunEvent>& event);
  // Called by the edge when a node's link has ended; entry is the registry
  // entry that link was wired with (WireNodeLink does this). Only the leases
  // granted on that link are released, also when the node has reconnected
  // meanwhile on another link. Every run in flight on the link gets a
  // terminal "error" RunEvent on the bus whose error is ErrorTextForDisconnect
  // (so its handle's reader returns at once), and every open tunnel on it
  // ends with an ERROR frame carrying the same text.
  void HandleNodeDisconnect(const node::NodeEntryPtr& entry, const std::string& reason);
  // Called by the edge right after Registry::Register(entry): the waiting
  // requests the node can serve are offered its free slots at once.
  void HandleNodeRegistered(const std::string& nodeID);

  // ---- Provider tunnels and pools ----
  base::Result<std::shared_ptr<ProviderTunnelResult>> SubmitProviderTunnel(const base::Context& ctx,
                                                                           SubmitProviderTunnelRequest request);
  // Called by the edge for every ProviderTunnelFrame from any node; never
  // waits (a tunnel whose reader fell behind is ended instead, see
  // providerTunnelShared).
  void RouteProviderTunnelFrame(const std::shared_ptr<const orvex::ProviderTunnelFrame>& frame);
  base::Result<ProviderPoolDispatchResult> SubmitProviderPool(const base::Context& ctx,
                                                              ProviderPoolDispatchRequest request);

  // ---- Asynchronous submission (callers that must not block a thread) ----
  // Runs a task on the caller's pool of threads. It must not run the task
  // inline and must not block; it should run every task once. A task it
  // destroys unrun (or a throw) still ends the submission: its slot goes
  // back and done gets ErrSubmissionDropped on the destroying thread.
  using SubmitExecutor = std::function<void(std::function<void()>)>;
  using RunCompletion = std::function<void(base::Result<std::shared_ptr<RunResult>>)>;
  using ProviderPoolCompletion = std::function<void(base::Result<ProviderPoolDispatchResult>)>;
  // SubmitRun and SubmitProviderPool without a waiting thread: done is
  // called exactly once, from a task run by exec, with the result the
  // blocking call gives for the same request and context. The call itself
  // only claims the run id and resolves the candidates; while the request
  // waits in the model queue no thread waits for it (its admission, queue
  // time-out and the end of ctx each settle it), and everything that may
  // block (building and sending the request, opening the tunnel, the
  // PrepareRun and PrepareTunnel hooks, the direct path as a whole) runs on
  // exec. When ctx ends while the request is queued it leaves the queue at
  // once, takes no slot, and done gets the context's error. The service
  // must be owned by a shared_ptr (New).
  void SubmitRunAsync(const base::Context& ctx, SubmitRunRequest request, SubmitExecutor exec, RunCompletion done);
  void SubmitProviderPoolAsync(const base::Context& ctx, ProviderPoolDispatchRequest request, SubmitExecutor exec,
                               ProviderPoolCompletion done);

  // ---- Node and edge commands ----
  base::Result<UsageStatusView> UsageStatus(const base::Context& ctx, UsageStatusRequest request);
  base::Result<NodeCommandView> Capabilities(NodeCommandRequestSpec spec);
  base::Result<orvex::EdgeCommandResponse> ExecuteCommand(
      const base::Context& ctx, const orvex::EdgeCommandRequest& request,
      const std::function<void(const orvex::EdgeCommandEvent&)>& onEvent);

  // ---- Snapshots, capabilities, health ----
  std::vector<NodeSnapshot> ListNodeSnapshots() const;
  base::Result<NodeSnapshot> ResolveNodeSnapshot(const std::string& ref) const;
  std::vector<orvex::EdgeCapabilitySummary> GetCapabilities() const;
  std::vector<orvex::EdgeDomainAgentSummary> GetDomainAgents() const;
  HealthStatusView HealthStatus() const;

  // ---- Stream flow control (stream_limits.h) ----
  // Sets the watermark of tunnels opened from now on and the run stream
  // limit of the service's bus (all run streams, open ones included); 0
  // fields mean the defaults.
  void SetStreamLimits(StreamLimits limits);
  StreamLimits GetStreamLimits() const;
  dispatch::StreamStats GetStreamStats() const;

  // ---- Runtime configuration ----
  void SetNodeStore(node::NodeStorePtr store);
  void SetModelCatalog(const std::vector<config::ModelCatalogEntry>& catalog);
  void SetRuntimeConfig(node::NodeStorePtr store, const std::vector<config::ModelCatalogEntry>& catalog,
                        groupPolicy policy);

  // ---- Internal operations (used inside the dispatch package and by its tests) ----
  // Store, a private copy of the catalog and the pool policy, read together.
  runtimeConfig runtimeConfigSnapshot() const EXCLUDES(mu_);
  base::Result<resolvedCandidates> resolveQueueCandidates(const SubmitRunRequest& req) const;
  candidateResolver resolveQueueCandidatesClosure(SubmitRunRequest req) const;
  base::Result<resolvedCandidates> resolveProviderPoolCandidates(
      const SubmitRunRequest& req, const node::NodeStorePtr& store,
      const std::vector<config::ModelCatalogEntry>& catalog) const;
  base::Result<std::shared_ptr<RunResult>> submitRunDirect(SubmitRunRequest request);
  base::Result<std::shared_ptr<RunResult>> submitRunQueued(const base::Context& ctx, SubmitRunRequest request);
  base::Result<runSubscription> subscribeRun(const std::string& runID, const std::string& nodeID,
                                             bool background) const;
  base::Result<std::shared_ptr<ProviderTunnelHandle>> openProviderTunnel(
      const node::NodeEntryPtr& entry, const orvex::ProviderTunnelRequest& tunnelRequest,
      const SubmitProviderTunnelRequest& callerRequest, const std::string& queueReason, uint64_t leaseID,
      const std::string& providerID, const std::string& providerType, const std::string& executionPath);
  base::Result<NodeCommandView> sendNodeCommand(const NodeCommandRequestSpec& spec, orvex::NodeCommandType cmdType,
                                                const std::string& idPrefix);

  // HandleNodeDisconnect for a link named by its node id and its entry held
  // weakly (the entry may already be gone when the link reports its end).
  void handleLinkEnd(const std::string& nodeID, const std::weak_ptr<const node::NodeEntry>& link,
                     const std::string& reason);

  const std::shared_ptr<node::Registry>& registry() const { return registry_; }
  const std::shared_ptr<linkWork>& links() const { return links_; }
  const std::shared_ptr<events::Bus>& events() const { return events_; }
  // The model queue manager; null when the service was built without an event bus.
  const std::shared_ptr<modelQueueManager>& queue() const { return queue_; }
  const std::shared_ptr<providerTunnelRouter>& tunnels() const { return tunnels_; }

 private:
  const std::shared_ptr<node::Registry> registry_;
  const std::shared_ptr<events::Bus> events_;          // may be null
  const std::shared_ptr<modelQueueManager> queue_;     // present exactly when events_ is
  const std::shared_ptr<providerTunnelRouter> tunnels_;
  const std::shared_ptr<linkWork> links_;  // runs and tunnels in flight per node link
  const std::shared_ptr<streamCounters> streamCounters_;
  std::atomic<size_t> tunnelWatermark_{kDefaultTunnelWatermarkBytes};
  std::function<void()> removeRunOverflowListener_;  // set in the constructor, called in the destructor

  mutable base::SharedMutex mu_;
  node::NodeStorePtr nodeStore_ GUARDED_BY(mu_);
  ModelCatalogPtr modelCatalog_ GUARDED_BY(mu_);  // published whole, never changed
  groupPolicy providerPoolPolicy_ GUARDED_BY(mu_);
};

// New builds a service over a registry and an optional event bus; with a bus
// it also gets a model queue manager.
std::shared_ptr<Service> New(std::shared_ptr<node::Registry> registry, std::shared_ptr<events::Bus> events);

// The error text of work ended by its node's link ending: "node
// disconnected: <reason>" (the link's disconnect reason, for example
// "remote_closed" or "heartbeat_timeout"), or "node disconnected" without one.
std::string ErrorTextForDisconnect(const std::string& reason);

// cloneModelCatalog copies every entry and its provider map.
std::vector<config::ModelCatalogEntry> cloneModelCatalog(const std::vector<config::ModelCatalogEntry>& catalog);

}  // namespace orvex::dispatch
