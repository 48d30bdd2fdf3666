#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvex/base/chan.h"
#include "orvex/base/context.h"
#include "orvex/base/error.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/timer.h"
#include "orvex/dispatch/provider_resolution.h"
#include "orvex/node/registry.h"
#include "orvex/node/store.h"
#include "orvex/runtime.pb.h"

namespace orvex::dispatch {

// Queue failures; callers match them with base::Is through the wrapping
// ("model group %q: queue is full", "provider pool: queue timeout", ...).
inline const base::Error errQueueFull{"queue is full"};
inline const base::Error errQueueTimeout{"queue timeout"};
// "model group %q: queue timeout", wrapping errQueueTimeout.
base::Error queueTimeoutError(const std::string& groupKey);

// Why an admitted request did or did not wait (the queue reason of its
// dispatch record): "dispatched" when it was placed at once; otherwise the
// reason it waited before it was placed: "capacity_full" (every candidate's
// slots were taken) or "long_context_capacity_full" (a candidate had normal
// slots free but its long-context slots were taken). A request that waited
// and then did not get a slot has no queue reason, only its error.
inline const std::string kQueueReasonDispatched = "dispatched";
inline const std::string kQueueReasonCapacityFull = "capacity_full";
inline const std::string kQueueReasonLongContextCapacityFull = "long_context_capacity_full";

using queueClock = std::chrono::steady_clock;

// now + timeout, or the zero instant (no deadline) when timeout is 0 or less.
queueClock::time_point deadlineFrom(queueClock::time_point now, std::chrono::nanoseconds timeout);

// The policy a new group starts with: limit 16 unless stated, time-out 30s
// unless stated (an explicitly stated 0 means no time-out).
groupPolicy normalizeGroupPolicy(const groupPolicy& p);

// The node part of a slot key: the text before the last ':' when that colon
// is not the first character, else the whole key.
std::string slotKeyNodeID(const std::string& slotKey);

// Keys of the manager's slot index: a provider record, or a group's
// node-mode slot.
std::string providerSlotIndexKey(const std::string& nodeID, const std::string& providerID);
std::string groupSlotIndexKey(const std::string& groupKey, const std::string& nodeID);

// Identifies one shared provider capacity record.
struct providerResourceKey {
  std::string nodeID;
  std::string providerID;
  auto operator<=>(const providerResourceKey&) const = default;
};

// Orders resource keys and lets the resource map be searched with a
// (node id, provider id) pair of views, without building a key.
struct providerResourceKeyLess {
  using is_transparent = void;
  using view = std::pair<std::string_view, std::string_view>;
  static view v(const providerResourceKey& k) { return {k.nodeID, k.providerID}; }
  static const view& v(const view& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return v(a) < v(b);
  }
};

// A slot: (node id, provider id), the provider id empty for a node-mode
// slot. Kept as a pair, never joined into one text, so that node ids that
// contain ':' cannot be confused with a node's provider slot.
using slotID = providerResourceKey;
inline slotID slotOf(const candidateNode& c) { return slotID{c.nodeID(), c.providerID}; }
// The slot's text for display: the node id, or node id + ":" + provider id.
std::string slotText(const slotID& s);
// Per-group counts by slot.
using slotCounts = std::map<slotID, int64_t, providerResourceKeyLess>;

// The capacity record of one (node, provider) pair, shared by every model
// group that places work on it. Guarded by the owning manager's mutex.
struct providerResourceState {
  std::string nodeID;
  std::string providerID;
  int64_t capacity = 0;
  int64_t longCapacity = 0;  // 0 or less: no separate long-context limit
  int64_t inFlight = 0;      // long requests included; never below 0
  int64_t longInFlight = 0;  // never below 0
  bool enabled = true;
  bool orphan = false;  // no longer configured (or its node went away); kept until it drains

  bool canReserve(bool long_) const;
  void reserve(bool long_);
  void release(bool long_);
  // (inFlight, longInFlight).
  std::pair<int64_t, int64_t> snapshotCounts() const { return {inFlight, longInFlight}; }
};

enum leaseState : uint8_t {
  leaseReserved = 0,
  leaseTracked = 1,
  leaseReleased = 2,
};

// One admitted request's hold on a slot.
struct providerLease {
  uint64_t id = 0;  // ids start at 1; 0 means no lease
  std::string groupKey;
  std::string nodeID;
  std::string providerID;  // empty for a candidate without a provider
  bool long_ = false;      // a long-context slot was counted
  leaseState state = leaseReserved;
  std::string runID;  // set once tracked
  // The node link (registry entry) the slot was granted on: only the end of
  // that link releases the lease, not the end of another link of the node.
  std::weak_ptr<const node::NodeEntry> link;
};

// Two references name the same node link when they share one entry object,
// also once that entry is gone.
template <class A, class B>
bool sameLink(const A& a, const B& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// A run id that is already in flight (tracked by a live lease, claimed by a
// submission on its way to admission, or held by a run sent on the direct
// path). Matched with base::Is through the message 'run %q is already in
// flight'.
inline const base::Error ErrRunInFlight{"run is already in flight"};

// What the callers of admission read in the queue-outcome metric: the queue
// reasons above for a request that was placed, and for one that was not:
inline const std::string kQueueOutcomeQueueFull = "queue_full";        // refused, its queue was full
inline const std::string kQueueOutcomeQueueTimeout = "queue_timeout";  // waited past its queue time-out
inline const std::string kQueueOutcomeCancelled = "cancelled";  // its context ended (client gone, edge stopping)
inline const std::string kQueueOutcomeNoProvider = "no_provider";  // no connected node serves it
inline const std::string kQueueOutcomeError = "error";              // any other failure
// The outcome label of a failed submission (never one of the queue reasons).
std::string queueOutcomeOf(const base::Error& err);
// The help text of the queue-outcome counter, naming what each label counts.
extern const char* const kQueueOutcomesHelp;

// What the pump hands to a waiting request: a candidate holding a lease, or
// an error.
struct admitResult {
  std::optional<candidateNode> candidate;
  std::optional<base::Error> err;
};

struct modelQueueGroup;
struct queueWaiter;

// One waiting request. Owned by the manager while queued (and shared with its
// waiter, who reads the outcome from waitCh); fields other than waitCh are
// guarded by the manager's mutex.
struct queueItem {
  std::vector<candidateNode> candidates;  // as known at enqueue; narrowed by node disconnects
  candidateResolver resolveCandidates;    // optional live resolver
  base::Chan<admitResult> waitCh{1};      // written once by the pump, read by the waiter
  queueClock::time_point deadline{};      // zero: no time-out
  bool long_ = false;
  bool providerPool = false;
  std::string reason;
  // Raised when the waiter's context ends: the pump never grants a slot to
  // a request whose caller has gone, it drops it from the queue instead.
  std::stop_token abandoned;
  // The asynchronous waiter (admitAsync) while it is not settled; empty for a
  // blocking waiter. Written before the item is queued, then taken only by
  // the one that settles the waiter.
  std::shared_ptr<queueWaiter> asyncOwner;
  uint64_t enqueueSeq = 0;
  modelQueueGroup* group = nullptr;  // the group it waits in (groups are never removed)
  bool queued = false;               // still in its group's queue

  // The resolver's last answer and the configuration version it was given
  // under; reused while that version holds (see modelQueueManager).
  bool cacheValid = false;
  bool cacheUsable = false;
  uint64_t cacheVersion = 0;
  std::vector<candidateNode> cachedCandidates;
  // Slot index keys this item is filed under (see modelQueueManager).
  std::vector<std::string> indexedSlots;
};
using queueItemPtr = std::shared_ptr<queueItem>;

// The queue, policy and per-group counters of one model group.
struct modelQueueGroup {
  std::string key;
  groupPolicy policy;
  std::map<uint64_t, queueItemPtr> queue;    // waiting requests by enqueueSeq (oldest first)
  slotCounts inflight;  // slot -> count (candidates without a provider)
  slotCounts longInflight;
  slotID lastSelectedSlot;  // empty node id: none yet
  std::string adapter;  // of the first admission that named one
  std::string target;   // likewise
};

// A (group, item) pair of the pump's walk.
struct pendingRef {
  modelQueueGroup* group = nullptr;
  queueItemPtr item;
};

// Queued pressure on one provider: waiting requests that it could serve.
struct providerPressure {
  int64_t queued = 0;
  int64_t longQueued = 0;
};
using providerPressureMap = std::map<std::string, std::map<std::string, providerPressure>>;

// The admission gate of the dispatch service: per-model-group queues with
// their policies, the leases of admitted requests and the shared per-provider
// capacity records. One per Service.
//
// Thread safety: safe for concurrent use. One mutex (mu) guards every group,
// item, lease and resource record. Operations without the Locked suffix take
// it for their whole body (admission releases it while it waits); Locked ones
// expect the caller to hold it. mu is taken before the Service's
// configuration lock and before the registry's and the node store's locks:
// resolvers and store lookups run with mu held, and nothing holding one of
// those later locks may call into the manager.
//
// The pump runs inside every operation that frees capacity or changes the
// configuration, on the caller's thread, with mu held; there is no thread of
// its own. The outcomes it hands to asynchronous waiters (admitAsync) are
// delivered by that same operation once it has released mu (after
// applyRuntimeConfigLocked, whose caller holds mu, from the timer thread). It serves waiting requests in global arrival order and skips those
// that cannot be placed. To keep a release cheap however many requests wait,
// the manager remembers what changed since the last pump: after a pump no
// waiting request can be placed, so the next one only looks at requests that
// arrived since, at requests filed under a slot that was given back (and
// only while that slot is free), or at every request when the configuration,
// the node store's records, the registry's nodes or a node's connection
// changed. Resolvers are re-run only when the configuration version changed
// since their last answer (see setRegistry). The requests chosen, their order
// and every outcome are those of a walk over all waiting requests from the
// earliest at every step.
class modelQueueManager : public std::enable_shared_from_this<modelQueueManager> {
 public:
  using Clock = queueClock;

  explicit modelQueueManager(node::NodeStorePtr store);
  ~modelQueueManager();
  modelQueueManager(const modelQueueManager&) = delete;
  modelQueueManager& operator=(const modelQueueManager&) = delete;

  struct admission {
    candidateNode candidate;  // candidate.leaseID holds the lease
    std::string reason;
  };

  // Places the request on the least-loaded free candidate at once, or queues
  // it and blocks until the pump hands it a slot, its queue time-out passes
  // or ctx ends. long_ marks a long-context request, providerPool a
  // provider-pool request (pool queue limit and time-out apply).
  base::Result<admission> admitWithReason(const base::Context& ctx, const std::string& groupKey,
                                          const std::string& adapter, const std::string& target,
                                          std::vector<candidateNode> candidates, groupPolicy policy,
                                          candidateResolver resolveCandidates, bool long_, bool providerPool)
      EXCLUDES(mu);
  base::Result<candidateNode> admit(const base::Context& ctx, const std::string& groupKey, const std::string& adapter,
                                    const std::string& target, std::vector<candidateNode> candidates,
                                    groupPolicy policy, candidateResolver resolveCandidates, bool long_,
                                    bool providerPool) EXCLUDES(mu);

  // One admission's inputs. callerMaxQueue and callerQueueTimeout are the
  // request's own bounds (a run's max_queue and queue_timeout_ms), applied on
  // top of whatever the group's or the provider pool's policy says: with
  // callerMaxQueue > 0 the request is refused ("model group %q: queue is
  // full") when that many requests already wait in its group; with
  // callerQueueTimeout > 0 it waits at most that long (the shorter of it and
  // the policy's time-out). 0 or less: not stated.
  struct request {
    std::string groupKey;
    std::string adapter;
    std::string target;
    std::vector<candidateNode> candidates;
    groupPolicy policy;
    candidateResolver resolveCandidates;  // optional
    bool long_ = false;
    bool providerPool = false;
    int64_t callerMaxQueue = 0;
    std::chrono::nanoseconds callerQueueTimeout{0};
  };
  // admitWithReason over a request record (blocks while the request waits).
  base::Result<admission> admitRequest(const base::Context& ctx, request req) EXCLUDES(mu);

  // The same admission without a waiting thread. done is called exactly
  // once with the result admitWithReason would give:
  //  - at once, on the calling thread before admitAsync returns, when the
  //    request is placed or refused without waiting;
  //  - otherwise on the thread that settles the wait, with no lock of the
  //    manager held: the thread whose release or configuration change let
  //    the pump place it (a node link's receive thread, a releasing caller),
  //    the process-wide timer thread (queue time-out, or a context deadline)
  //    or the thread that cancelled ctx.
  // done must not block (hand blocking work to another thread). When ctx
  // ends while the request waits it leaves the queue at once and done gets
  // the context's error; a slot the pump granted at that moment goes back to
  // the queue ("queue-abandoned") and to the next waiter. If the manager is
  // destroyed first, done gets "model queue is shut down". The manager must
  // be owned by a shared_ptr.
  using admitCallback = std::function<void(base::Result<admission>)>;
  void admitAsync(const base::Context& ctx, request req, admitCallback done) EXCLUDES(mu);

  // ---- Run ids ----
  // Reserves a run id for a submission before admission: fails with
  // 'run %q is already in flight' (wrapping ErrRunInFlight) while another
  // submission holds it or a live lease is tracked under it. An empty id is
  // never claimed. The submission gives its claim back with unclaimRun once
  // its lease is tracked or it has failed.
  base::Status claimRun(const std::string& runID) EXCLUDES(mu);
  void unclaimRun(const std::string& runID) EXCLUDES(mu);
  // A run sent on the direct path (no lease) keeps its id in flight from
  // before its send until its terminal event (releaseRun) or the end of the
  // link it was sent on (releaseLink); claimRun refuses the id meanwhile.
  // holdDirectRun fails like claimRun; dropDirectRun gives the id back after
  // a failed send.
  base::Status holdDirectRun(const std::string& runID, const std::weak_ptr<const node::NodeEntry>& link)
      EXCLUDES(mu);
  void dropDirectRun(const std::string& runID) EXCLUDES(mu);
  size_t directRunCount() EXCLUDES(mu);

  // ---- Leases and slots ----
  // Binds the lease to a run or tunnel id. False (and nothing changed) when
  // another live lease is already tracked under that id; true otherwise,
  // also when there is nothing to do (lease 0, empty id, lease released).
  bool trackLease(uint64_t leaseID, const std::string& runID) EXCLUDES(mu);
  void releaseLease(uint64_t leaseID, const std::string& reason) EXCLUDES(mu);
  void releaseRun(const std::string& runID, const std::string& reason) EXCLUDES(mu);
  // Every lease and count of the node, on whatever link (the manager's own
  // form of a node's departure; the service reports link ends with releaseLink).
  void releaseNode(const std::string& nodeID, const std::string& reason) EXCLUDES(mu);
  // The end of one node link: gives back the slots of the leases granted on
  // that link only (one by one, so counts stay exact), drops that link from
  // the waiting requests' stored candidates and pumps. While no other link of
  // the node is registered, the node's provider records become orphans (a
  // waiting request's resolver skips them) until the node registers again.
  void releaseLink(const std::string& nodeID, const std::weak_ptr<const node::NodeEntry>& link,
                   const std::string& reason) EXCLUDES(mu);
  // A node (re)registered: its provider records that are still configured
  // stop being orphans, and the waiting requests it can serve are offered its
  // free slots at once.
  void nodeRegistered(const std::string& nodeID) EXCLUDES(mu);
  void releaseSlotWithLong(const std::string& groupKey, const std::string& nodeID, const std::string& providerID,
                           bool longSlot) EXCLUDES(mu);

  // Replaces the node store, reconciles the provider records with it and
  // pumps the queue.
  void setStore(node::NodeStorePtr store) EXCLUDES(mu);

  // ---- Snapshots ----
  std::vector<orvex::ProviderSnapshot> getSnapshotForNode(const std::string& nodeID, const node::NodeRecord& record)
      EXCLUDES(mu);
  int64_t longInFlightForProvider(const std::string& nodeID, const std::string& providerID) EXCLUDES(mu);

  // ---- Configuration seams ----
  // The clock of queue deadlines (steady_clock::now by default). Tests only.
  void setClock(std::function<Clock::time_point()> now) EXCLUDES(mu);
  // The registry that queued items' resolvers read. Once set, resolvers are
  // re-run only when the registry's nodes, the node store's records or the
  // resolution configuration (noteConfigChanged) changed since their last
  // answer; unset, every resolver runs at every look.
  void setRegistry(std::shared_ptr<const node::Registry> registry) EXCLUDES(mu);
  bool hasRegistry() const { return hasRegistry_.load(std::memory_order_acquire); }
  // Tells the manager that what resolvers read (catalog, store, policy) has
  // changed. Takes no lock; runs no pump.
  void noteConfigChanged();

  // ---- Introspection (tests, snapshots) ----
  // Slots appear as their display text (slotText).
  struct groupStats {
    groupPolicy policy;
    size_t queued = 0;
    std::string lastSelectedSlot;
    std::string adapter;
    std::string target;
    std::map<std::string, int64_t> inflight;
    std::map<std::string, int64_t> longInflight;
  };
  std::optional<groupStats> groupInfo(const std::string& groupKey) EXCLUDES(mu);
  std::optional<providerResourceState> resourceState(const std::string& nodeID, const std::string& providerID)
      EXCLUDES(mu);
  // The address of a resource record (to tell an in-place update from a new record); 0 when absent.
  uintptr_t resourceIdentity(const std::string& nodeID, const std::string& providerID) EXCLUDES(mu);
  size_t resourceCount() EXCLUDES(mu);
  std::optional<providerLease> leaseInfo(uint64_t leaseID) EXCLUDES(mu);
  std::optional<uint64_t> leaseForRun(const std::string& runID) EXCLUDES(mu);
  size_t liveLeaseCount() EXCLUDES(mu);
  // Every lease granted, and every release that ended a live lease, by
  // reason. A lease ends once: grants == sum(releases) + live.
  struct leaseCounts {
    uint64_t grants = 0;
    std::map<std::string, uint64_t> releases;
    size_t live = 0;
  };
  leaseCounts leaseStats() EXCLUDES(mu);
  size_t pendingCount() EXCLUDES(mu);
  groupPolicy providerPoolPolicySnapshot() EXCLUDES(mu);
  node::NodeStorePtr storeSnapshot() EXCLUDES(mu);

  // ---- Operations under mu (the Service's runtime refresh holds mu around them) ----
  base::Mutex mu;

  modelQueueGroup& getOrCreateGroupLocked(const std::string& key, const groupPolicy& policy) REQUIRES(mu);
  void updateGroupPolicyLocked(modelQueueGroup& g, const groupPolicy& p) REQUIRES(mu);
  std::optional<candidateNode> findAvailableNodeLocked(modelQueueGroup& g, const std::vector<candidateNode>& candidates,
                                                       bool long_) REQUIRES(mu);
  // (refreshed copy of the candidate, still eligible?)
  std::pair<candidateNode, bool> liveCandidateLocked(const candidateNode& c) REQUIRES(mu);
  void enqueueItemLocked(modelQueueGroup& g, const queueItemPtr& item, candidateResolver resolver) REQUIRES(mu);
  void removeItemLocked(const std::string& groupKey, const queueItemPtr& item) REQUIRES(mu);
  void removeQueuedItemLocked(modelQueueGroup& g, const queueItemPtr& item) REQUIRES(mu);
  int64_t pendingProviderPoolCountLocked() REQUIRES(mu);
  std::vector<pendingRef> pendingItemsLocked() REQUIRES(mu);
  // (candidate list, usable?)
  std::pair<std::vector<candidateNode>, bool> resolveQueuedCandidatesLocked(queueItem& item) REQUIRES(mu);
  bool pumpOnceLocked() REQUIRES(mu);
  void pumpAllLocked() REQUIRES(mu);

  // (resource record, found); may create the record (seeded from the group counters).
  providerResourceState* resourceForCandidateLocked(const candidateNode& c) REQUIRES(mu);
  // The lease id, or nothing when the slot could not be reserved; updates the candidate.
  std::optional<uint64_t> reserveCandidateLocked(modelQueueGroup& g, candidateNode& c, bool long_) REQUIRES(mu);
  uint64_t newLeaseLocked(const std::string& groupKey, const candidateNode& c, bool long_) REQUIRES(mu);
  // Frees the lease and its slot; counts the release under reason. False
  // when the lease is not live (never granted, or already released).
  bool releaseLeaseLocked(uint64_t leaseID, const std::string& reason) REQUIRES(mu);
  void dropLeasesForNodeLocked(const std::string& nodeID, const std::string& reason) REQUIRES(mu);
  modelQueueGroup* decrementSlotLocked(const std::string& groupKey, const std::string& nodeID,
                                       const std::string& providerID, bool longSlot) REQUIRES(mu);
  void releaseSlotLocked(const std::string& groupKey, const std::string& nodeID, const std::string& providerID,
                         bool longSlot) REQUIRES(mu);
  // setStore's steps under mu: replace the store, reconcile the provider
  // records (when there is a store) and pump.
  void setStoreLocked(node::NodeStorePtr store) REQUIRES(mu);
  // The runtime refresh (Service::SetRuntimeConfig): store and pool policy
  // replaced, provider records reconciled, queue pumped.
  void applyRuntimeConfigLocked(node::NodeStorePtr store, const groupPolicy& providerPoolPolicy) REQUIRES(mu);
  void reconcileResourcesLocked() REQUIRES(mu);

  providerPressureMap providerQueuePressureLocked() REQUIRES(mu);
  // (in flight, queued) of a legacy adapter snapshot.
  std::pair<int64_t, int64_t> getStatsForAdapterLocked(const std::string& nodeID, const node::NodeRecord& record,
                                                       const std::string& adapterName) REQUIRES(mu);

 private:
  friend struct queueWaiter;

  // What the admission does under mu before any wait: an immediate answer
  // (placed or refused), or the queued item and its effective time-out.
  struct admitStart {
    std::optional<base::Result<admission>> answer;
    queueItemPtr item;
    std::chrono::nanoseconds timeout{0};
  };
  admitStart startAdmissionLocked(request& req, const base::Context& ctx) REQUIRES(mu);
  // The waiter's side of a wait that has ended without an outcome (time-out
  // or context end): takes the item out of its queue and gives back a slot
  // the pump may have handed over meanwhile.
  void abandonWait(const std::string& groupKey, const queueItemPtr& item) EXCLUDES(mu);
  // An outcome the waiter takes: a granted slot whose waiter's context has
  // ended meanwhile goes back; the context's error is the answer then.
  base::Result<admission> takeOutcome(const base::Context& ctx, const std::string& groupKey, admitResult out,
                                      const std::string& reason);

  // Asynchronous waiters whose outcome the pump has put on their channel,
  // settled by deliverReady once mu is released (the pump offers outcomes
  // with mu held; a waiter's completion must run without it).
  void noteReady(std::shared_ptr<queueWaiter> w) EXCLUDES(readyMu_);
  void deliverReady() EXCLUDES(mu, readyMu_);
  // Runs deliverReady when it goes out of scope: declared before the
  // MutexLock of every operation that may pump, so it runs after the unlock.
  struct deliverOnExit {
    modelQueueManager* m;
    ~deliverOnExit() { m->deliverReady(); }
  };

  // What resolvers and live candidate views read, summarised: when it
  // changes, cached resolver answers are stale and every waiting request
  // needs a new look.
  struct worldVersion {
    uint64_t config = 0;
    const void* store = nullptr;
    uint64_t storeGeneration = 0;
    uint64_t registryGeneration = 0;
    bool operator==(const worldVersion&) const = default;
  };
  // A slot given back since the last pump; requests filed under it with an
  // arrival number below cursor have been looked at since.
  struct dirtySlot {
    uint64_t cursor = 0;
    bool provider = false;  // a provider record (else a group's node-mode slot)
    providerResourceKey key;
  };

  // A candidate's live view without copying it: eligibility and the
  // capacities and priority from the provider's current entry (kept alive
  // by record), or the candidate's own when it has no provider, the manager
  // no store, or the candidate no node entry.
  struct liveView {
    bool eligible = false;
    int64_t capacity = 0;
    int64_t longCapacity = 0;
    int64_t priority = 0;
    const config::NodeProviderConf* provider = nullptr;
    node::NodeRecordPtr record;
  };
  liveView liveViewLocked(const candidateNode& c) REQUIRES(mu);
  // resourceForCandidateLocked with the capacities a new record would get.
  providerResourceState* resourceForLocked(const candidateNode& c, int64_t capacity, int64_t longCapacity)
      REQUIRES(mu);

  Clock::time_point nowLocked() REQUIRES(mu);
  bool trackingLocked() const REQUIRES(mu) { return registry_ != nullptr; }
  worldVersion currentVersionLocked() REQUIRES(mu);
  void refreshVersionLocked() REQUIRES(mu);
  void markAllDirtyLocked() REQUIRES(mu);
  void markProviderSlotDirtyLocked(const std::string& nodeID, const std::string& providerID) REQUIRES(mu);
  void markGroupSlotDirtyLocked(const std::string& groupKey, const std::string& nodeID) REQUIRES(mu);
  void clearDirtyLocked() REQUIRES(mu);
  bool dirtySlotMayServeLocked(const dirtySlot& d) REQUIRES(mu);
  std::optional<uint64_t> nextDirtyItemLocked() REQUIRES(mu);
  void indexItemLocked(queueItem& item, const modelQueueGroup& g, const std::vector<candidateNode>& candidates)
      REQUIRES(mu);
  void unindexItemLocked(queueItem& item) REQUIRES(mu);
  // Asks the item's resolver again unless its last answer is current (and
  // files the item under the answer's slots).
  void renewAnswerLocked(queueItem& item) REQUIRES(mu);
  // The item's candidates without copying when nothing needs filtering:
  // (list, usable); the list lives in the item or in scratch.
  std::pair<const std::vector<candidateNode>*, bool> queuedCandidatesLocked(queueItem& item,
                                                                            std::vector<candidateNode>& scratch)
      REQUIRES(mu);
  // What providerQueuePressureLocked gives for the record's providers on one
  // node (provider id -> pressure), read from the slot index when every
  // resolver answer is current.
  std::map<std::string, providerPressure> nodeQueuePressureLocked(const std::string& nodeID,
                                                                  const node::NodeRecord& record) REQUIRES(mu);
  bool timeOutOneLocked(Clock::time_point now) REQUIRES(mu);
  void timeOutAllLocked(Clock::time_point now) REQUIRES(mu);
  bool stepLocked(Clock::time_point now) REQUIRES(mu);
  void timeOutItemLocked(const pendingRef& ref) REQUIRES(mu);
  // Places the item if one of its candidates can take it; true when dispatched.
  bool tryDispatchLocked(const pendingRef& ref) REQUIRES(mu);
  std::string queueReasonLocked(modelQueueGroup& g, const std::vector<candidateNode>& candidates, bool long_)
      REQUIRES(mu);

  std::map<std::string, std::unique_ptr<modelQueueGroup>> groups_ GUARDED_BY(mu);
  std::unordered_map<uint64_t, providerLease> leases_ GUARDED_BY(mu);
  std::unordered_map<std::string, uint64_t> leaseByRun_ GUARDED_BY(mu);
  std::unordered_set<std::string> claimedRuns_ GUARDED_BY(mu);
  // Direct-path runs in flight: run id -> the link it was sent on.
  std::unordered_map<std::string, std::weak_ptr<const node::NodeEntry>> directRuns_ GUARDED_BY(mu);
  uint64_t leaseSeq_ GUARDED_BY(mu) = 0;  // also the count of leases granted
  std::map<std::string, uint64_t> leaseReleases_ GUARDED_BY(mu);
  uint64_t enqueueSeq_ GUARDED_BY(mu) = 0;
  node::NodeStorePtr store_ GUARDED_BY(mu);
  std::map<providerResourceKey, providerResourceState, providerResourceKeyLess> resources_ GUARDED_BY(mu);
  groupPolicy providerPoolPolicy_ GUARDED_BY(mu);
  std::function<Clock::time_point()> now_ GUARDED_BY(mu);
  std::shared_ptr<const node::Registry> registry_ GUARDED_BY(mu);
  std::atomic<bool> hasRegistry_{false};
  std::atomic<uint64_t> configGen_{0};

  // Every waiting request by arrival number, those with a deadline by
  // deadline, and the number of waiting provider-pool requests.
  std::map<uint64_t, queueItemPtr> pending_ GUARDED_BY(mu);
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_ GUARDED_BY(mu);
  int64_t pendingPool_ GUARDED_BY(mu) = 0;
  // Slot index: slot key -> arrival numbers of the requests whose known
  // candidates use that slot (provider records by node and provider;
  // node-mode slots by group and node).
  struct slotEntry {
    std::map<uint64_t, queueItem*> items;
    int64_t longItems = 0;         // of them long-context requests
    int64_t resolverItems = 0;     // of them filed by a resolver's answer
    int64_t resolverLongItems = 0;
  };
  std::unordered_map<std::string, slotEntry> slotIndex_ GUARDED_BY(mu);
  // What changed since the last complete pump.
  std::map<uint64_t, queueItem*> freshItems_ GUARDED_BY(mu);
  std::map<std::string, dirtySlot> dirtySlots_ GUARDED_BY(mu);
  bool dirtyAll_ GUARDED_BY(mu) = false;
  uint64_t dirtyAllCursor_ GUARDED_BY(mu) = 0;
  worldVersion lastVersion_ GUARDED_BY(mu);
  uint64_t versionID_ GUARDED_BY(mu) = 1;
  // Some resolver answer may be older than versionID_ (until a walk over
  // every waiting request has looked at each of them again).
  bool cachesStale_ GUARDED_BY(mu) = false;

  // A leaf lock (taken inside mu by the pump's notifications, and alone).
  base::Mutex readyMu_;
  std::vector<std::shared_ptr<queueWaiter>> ready_ GUARDED_BY(readyMu_);
};

// An asynchronous admission waiting in the queue (admitAsync): settled
// exactly once, by the first of its outcome on the item's channel, its queue
// time-out on the process-wide timer, the end of its context (a stop
// callback) or the manager's destruction. Whoever settles it completes it
// with no lock held.
//
// Thread safety: settled is the only gate; the fields below it are
// constant after start, except timer (guarded by mu) and the item's
// asyncOwner (taken by the settler only).
struct queueWaiter : std::enable_shared_from_this<queueWaiter> {
  enum class ending { outcome, timeout, cancelled, shutdown };

  std::weak_ptr<modelQueueManager> manager;
  queueItemPtr item;
  std::string groupKey;
  std::string reason;
  base::Context ctx = base::Context::Background();
  modelQueueManager::admitCallback done;
  std::atomic<bool> settled{false};

  base::Mutex mu;
  base::TimerService::Handle timer GUARDED_BY(mu);
  struct onStop {
    std::weak_ptr<queueWaiter> w;
    void operator()() noexcept;
  };
  std::optional<std::stop_callback<onStop>> stop;  // set once by the starter; destroyed with the waiter

  // Arms the time-out and the stop callback (either may settle it at once).
  void start(std::chrono::nanoseconds timeout);
  void finish(ending why);
};

// The provider snapshots of a record without any queue state.
std::vector<orvex::ProviderSnapshot> staticProviderCatalogSnapshots(const node::NodeRecord& record);

// (adapter name, ok): the legacy adapter snapshot under which a group keyed
// by (adapterType, target) is counted on a node.
std::pair<std::string, bool> resolveSnapshotAdapterName(const node::NodeRecord* record, const std::string& adapterType,
                                                        const std::string& target);

}  // namespace orvex::dispatch
