/*
 * Holds the queue's value helpers, the manager's teardown and setters, and the table of capacity
 * and work in flight for each node and provider. A resource record appears when a candidate first
 * needs it or when a store is reconciled, and it is dropped once the store no longer lists it and
 * nothing is in flight. Installing a store reconciles the records first, then marks the groups
 * dirty and pumps them, so waiting requests meet the new capacities. The lookups at the end take
 * mu and return values, not references into the tables.
 */
#include <algorithm>

#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

// A timeout of 0 or less gives the default time_point rather than now, so callers must test for
// that value before comparing it with the clock.
queueClock::time_point deadlineFrom(queueClock::time_point now, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return queueClock::time_point{};
  // Compares against the room left before max, because adding first could overflow; a huge timeout
  // ends at max.
  if (timeout > queueClock::time_point::max() - now) return queueClock::time_point::max();
  return now + timeout;
}

// A queueTimeout of 0 means the default unless queueTimeoutSet says it was chosen. The result has
// that flag set, so a second pass keeps an explicit 0. A maxQueue of 0 or less always becomes the
// default.
groupPolicy normalizeGroupPolicy(const groupPolicy& p) {
  groupPolicy out;
  out.maxQueue = p.maxQueue > 0 ? p.maxQueue : kDefaultMaxQueue;
  out.queueTimeout = (p.queueTimeout > std::chrono::nanoseconds::zero() || p.queueTimeoutSet) ? p.queueTimeout
                                                                                               : kDefaultQueueTimeout;
  out.queueTimeoutSet = true;
  return out;
}

// Gives "n1" for a slot without a provider and "n1:p1" for one with a provider.
std::string slotText(const slotID& s) {
  return s.providerID.empty() ? s.nodeID : s.nodeID + ":" + s.providerID;
}

// Cuts at the last colon, so "a:b:p1" gives "a:b". Text with no colon, or with its only colon in
// front, comes back whole.
std::string slotKeyNodeID(const std::string& slotKey) {
  const auto pos = slotKey.rfind(':');
  if (pos == std::string::npos || pos < 1) return slotKey;
  return slotKey.substr(0, pos);
}

// ---- providerResourceState ----

bool providerResourceState::canReserve(bool long_) const {
  // The test is >= because a configuration change can lower capacity below the work already
  // running: with 3 in flight and a new capacity of 2, two releases are needed before this passes.
  if (!enabled || inFlight >= capacity) return false;
  // A longCapacity of 0 or less sets no separate limit; long work then needs only an ordinary
  // slot.
  if (long_ && longCapacity > 0 && longInFlight >= longCapacity) return false;
  return true;
}

// Checks nothing itself, so canReserve must have passed under the same hold of mu. Long work takes
// an ordinary slot and, where a long limit exists, a long one too.
void providerResourceState::reserve(bool long_) {
  ++inFlight;
  if (long_ && longCapacity > 0) ++longInFlight;
}

// The floors at zero matter when the long limit changes midway: work reserved while longCapacity
// was 0 left longInFlight at 0, and its release after the limit became 2 must not take it to -1.
void providerResourceState::release(bool long_) {
  if (inFlight > 0) --inFlight;
  if (long_ && longInFlight > 0) --longInFlight;
}

// ---- modelQueueManager: construction and seams ----

modelQueueManager::modelQueueManager(node::NodeStorePtr store) : store_(std::move(store)) {}

// Collects the waiters under the locks but finishes them after both are released, so the code run
// by finish does not execute with a lock held.
modelQueueManager::~modelQueueManager() {
  // Asynchronous waiters still queued learn that the queue is gone.
  // (Their settlers cannot be at work: each holds the manager while it is.)
  std::vector<std::shared_ptr<queueWaiter>> waiters;
  {
    base::MutexLock rl(readyMu_);
    waiters.swap(ready_);
  }
  std::vector<std::shared_ptr<queueWaiter>> holds;  // the items' holds, dropped last
  // Emptying asyncOwner here also makes the loop over pending_ skip these items, so no waiter is
  // finished twice.
  for (auto& w : waiters) holds.push_back(std::move(w->item->asyncOwner));
  {
    base::MutexLock l(mu);
    for (auto& [seq, item] : pending_) {
      if (item->asyncOwner) waiters.push_back(std::move(item->asyncOwner));
    }
  }
  for (auto& w : waiters) w->finish(queueWaiter::ending::shutdown);
}

// An empty function brings back the real clock. The given one is called with mu held.
void modelQueueManager::setClock(std::function<Clock::time_point()> now) {
  base::MutexLock l(mu);
  now_ = std::move(now);
}

modelQueueManager::Clock::time_point modelQueueManager::nowLocked() { return now_ ? now_() : Clock::now(); }

void modelQueueManager::setRegistry(std::shared_ptr<const node::Registry> registry) {
  base::MutexLock l(mu);
  registry_ = std::move(registry);
  // Lets the presence of a registry be tested without taking mu; it is stored after registry_ has
  // its new value.
  hasRegistry_.store(registry_ != nullptr, std::memory_order_release);
  ++versionID_;  // answers given so far were never meant to be reused
  cachesStale_ = true;
  // Only marks the groups; unlike setStoreLocked, this does not pump them.
  markAllDirtyLocked();
}

// Takes no lock, so it can also be called by a thread that already holds mu.
void modelQueueManager::noteConfigChanged() { configGen_.fetch_add(1, std::memory_order_acq_rel); }

// ---- Resource records ----

providerResourceState* modelQueueManager::resourceForCandidateLocked(const candidateNode& c) {
  return resourceForLocked(c, c.capacity, c.longContextCapacity);
}

// Finds or creates the record for a candidate's pair. Null means that a store is set and does not
// list the pair; without a store, the given figures are accepted as they are. The pointer leads
// into resources_, where reconcileResourcesLocked may erase the record, so it must not be kept
// across a reconcile.
providerResourceState* modelQueueManager::resourceForLocked(const candidateNode& c, int64_t capacity,
                                                            int64_t longCapacity) {
  if (auto it = resources_.find(providerResourceKeyLess::view{c.nodeID(), c.providerID}); it != resources_.end()) {
    return &it->second;
  }
  if (store_) {
    auto rec = store_->FindByID(c.nodeID());
    if (!rec) return nullptr;
    const bool listed = std::any_of(rec->Providers.begin(), rec->Providers.end(),
                                    [&](const config::NodeProviderConf& p) { return p.ID == c.providerID; });
    if (!listed) return nullptr;
  }
  providerResourceKey key{c.nodeID(), c.providerID};
  providerResourceState st;
  st.nodeID = key.nodeID;
  st.providerID = key.providerID;
  st.capacity = capacity;
  st.longCapacity = longCapacity;
  st.enabled = true;
  st.orphan = false;
  // Work this pair already holds under a group's own counters (the largest
  // of them, not their sum) counts against the new record.
  const slotID slot = slotOf(c);
  for (const auto& [name, g] : groups_) {
    // Two groups holding 2 and 3 on this slot start the record at 3.
    if (auto it = g->inflight.find(slot); it != g->inflight.end()) st.inFlight = std::max(st.inFlight, it->second);
    if (auto it = g->longInflight.find(slot); it != g->longInflight.end()) {
      st.longInFlight = std::max(st.longInFlight, it->second);
    }
  }
  auto [it, inserted] = resources_.emplace(std::move(key), std::move(st));
  return &it->second;
}

// Marks every record as an orphan, clears the mark on those the store lists, then erases the idle
// ones still marked. An orphan with work in flight stays, so that its release still finds the
// record; a later reconcile can drop it. Without a store the records are left alone.
void modelQueueManager::reconcileResourcesLocked() {
  if (!store_) return;
  for (auto& [key, st] : resources_) st.orphan = true;
  for (const auto& rec : store_->All()) {
    if (!rec) continue;
    for (const auto& p : rec->Providers) {
      if (p.ID.empty()) continue;
      providerResourceKey key{rec->ID, p.ID};
      auto it = resources_.find(key);
      if (it == resources_.end()) {
        providerResourceState st;
        st.nodeID = rec->ID;
        st.providerID = p.ID;
        it = resources_.emplace(std::move(key), std::move(st)).first;
      }
      // Updated in place: work in flight keeps its slots against the new figures.
      it->second.capacity = p.Capacity;
      it->second.longCapacity = p.LongContextCapacity;
      it->second.enabled = config::ProviderEnabled(p);
      it->second.orphan = false;
    }
  }
  std::erase_if(resources_, [](const auto& kv) { return kv.second.orphan && kv.second.inFlight == 0; });
}

void modelQueueManager::setStore(node::NodeStorePtr store) {
  // Declared before the lock so that it is destroyed after it: delivery happens once mu is free.
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  setStoreLocked(std::move(store));
}

void modelQueueManager::setStoreLocked(node::NodeStorePtr store) {
  store_ = std::move(store);
  if (store_) reconcileResourcesLocked();
  markAllDirtyLocked();
  pumpAllLocked();
}

void modelQueueManager::applyRuntimeConfigLocked(node::NodeStorePtr store, const groupPolicy& providerPoolPolicy) {
  // Set before the store, because setStoreLocked pumps and that pump should see the new policy.
  providerPoolPolicy_ = providerPoolPolicy;
  setStoreLocked(std::move(store));
  // The caller holds mu and releases it later than any operation of ours
  // could look: outcomes this pump produced for asynchronous waiters are
  // delivered from the timer thread, once mu is free.
  bool waiting = false;
  {
    // Takes readyMu_ while mu is held, so code holding readyMu_ must not then wait for mu.
    base::MutexLock rl(readyMu_);
    waiting = !ready_.empty();
  }
  if (waiting) {
    // The weak pointer keeps the timer from prolonging the manager's life. If the manager is gone
    // by then, its destructor has already finished the waiters.
    std::weak_ptr<modelQueueManager> self = weak_from_this();
    base::TimerService::Default().At(Clock::now(), [self] {
      if (auto m = self.lock()) m->deliverReady();
    });
  }
}

// ---- Introspection ----

std::optional<modelQueueManager::groupStats> modelQueueManager::groupInfo(const std::string& groupKey) {
  base::MutexLock l(mu);
  auto it = groups_.find(groupKey);
  if (it == groups_.end()) return std::nullopt;
  const modelQueueGroup& g = *it->second;
  groupStats s;
  s.policy = g.policy;
  s.queued = g.queue.size();
  s.lastSelectedSlot = slotText(g.lastSelectedSlot);
  s.adapter = g.adapter;
  s.target = g.target;
  for (const auto& [slot, n] : g.inflight) s.inflight[slotText(slot)] = n;
  for (const auto& [slot, n] : g.longInflight) s.longInflight[slotText(slot)] = n;
  return s;
}

std::optional<providerResourceState> modelQueueManager::resourceState(const std::string& nodeID,
                                                                      const std::string& providerID) {
  base::MutexLock l(mu);
  auto it = resources_.find(providerResourceKey{nodeID, providerID});
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

// The record's address as a number, or 0 if there is none. Comparing two results shows whether a
// record was updated in place; it tells nothing once the record has been erased.
uintptr_t modelQueueManager::resourceIdentity(const std::string& nodeID, const std::string& providerID) {
  base::MutexLock l(mu);
  auto it = resources_.find(providerResourceKey{nodeID, providerID});
  return it == resources_.end() ? 0 : reinterpret_cast<uintptr_t>(&it->second);
}

size_t modelQueueManager::resourceCount() {
  base::MutexLock l(mu);
  return resources_.size();
}

std::optional<providerLease> modelQueueManager::leaseInfo(uint64_t leaseID) {
  base::MutexLock l(mu);
  auto it = leases_.find(leaseID);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> modelQueueManager::leaseForRun(const std::string& runID) {
  base::MutexLock l(mu);
  auto it = leaseByRun_.find(runID);
  if (it == leaseByRun_.end()) return std::nullopt;
  return it->second;
}

size_t modelQueueManager::liveLeaseCount() {
  base::MutexLock l(mu);
  return leases_.size();
}

modelQueueManager::leaseCounts modelQueueManager::leaseStats() {
  base::MutexLock l(mu);
  // Reads the three figures under one lock, so they belong to the same moment.
  return leaseCounts{leaseSeq_, leaseReleases_, leases_.size()};
}

size_t modelQueueManager::pendingCount() {
  base::MutexLock l(mu);
  return pending_.size();
}

groupPolicy modelQueueManager::providerPoolPolicySnapshot() {
  base::MutexLock l(mu);
  return providerPoolPolicy_;
}

// Gives the store as of this call; setStore may install another one right afterwards.
node::NodeStorePtr modelQueueManager::storeSnapshot() {
  base::MutexLock l(mu);
  return store_;
}

}  // namespace orvex::dispatch
