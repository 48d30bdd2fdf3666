/*
 * Admits requests to model groups: a request either gets a lease on the least loaded candidate at
 * once or waits in its group's queue until a pump step grants a slot or its time runs out.
 * admitRequest makes the first attempt and enqueues under mu, then unlocks and blocks on the
 * item's channel, where the pump offers the outcome after taking the item out of the queue. Both
 * paths choose with findAvailableNodeLocked and then count with reserveCandidateLocked under one
 * hold of mu. Fresh items, dirty slots and version changes tell the pump which waiting requests to
 * look at, in arrival order.
 */
#include <algorithm>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/queue_reservation.h"

namespace orvex::dispatch {

namespace {

// Order of equally good candidates: provider id, then node id (byte-wise).
bool candidateLess(const candidateNode& a, const candidateNode& b) {
  // Node ids are compared only between equal provider ids, so candidates without a provider id
  // sort ahead of those with one.
  if (a.providerID != b.providerID) return a.providerID < b.providerID;
  return a.nodeID() < b.nodeID();
}

// The group count of a node-mode slot (the node alone).
int64_t countOf(const slotCounts& m, const std::string& nodeID) {
  // The view finds the slot without building a slotID. Its empty provider part has to match the
  // slotID{slot, ""} keys that reserveCandidateLocked writes.
  auto it = m.find(providerResourceKeyLess::view{nodeID, std::string_view()});
  return it == m.end() ? 0 : it->second;
}

int64_t countOf(const slotCounts& m, const slotID& slot) {
  auto it = m.find(slot);
  return it == m.end() ? 0 : it->second;
}

base::Error groupError(const std::string& groupKey, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("model group {}: {}", base::Quote(groupKey), cause.Message()), cause);
}

}  // namespace

base::Error queueTimeoutError(const std::string& groupKey) { return groupError(groupKey, errQueueTimeout); }

// ---- Groups and policy ----

modelQueueGroup& modelQueueManager::getOrCreateGroupLocked(const std::string& key, const groupPolicy& policy) {
  // The given policy is normalized and stored only when the group is created; later calls change
  // it through updateGroupPolicyLocked. Groups sit behind unique_ptr because queued items keep a
  // raw pointer to theirs, which must hold when the map grows.
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    auto g = std::make_unique<modelQueueGroup>();
    g->key = key;
    g->policy = normalizeGroupPolicy(policy);
    it = groups_.emplace(key, std::move(g)).first;
  }
  return *it->second;
}

// Merges rather than replaces: a maxQueue of zero or less keeps the old limit, and a time-out that
// is not positive counts only with queueTimeoutSet. With 30 s stored, {0, unset} keeps 30 s, while
// {0, set} stores 0 and new waits then get no timer from the policy.
void modelQueueManager::updateGroupPolicyLocked(modelQueueGroup& g, const groupPolicy& p) {
  if (p.maxQueue > 0) g.policy.maxQueue = p.maxQueue;
  if (p.queueTimeout > std::chrono::nanoseconds::zero()) {
    g.policy.queueTimeout = p.queueTimeout;
    g.policy.queueTimeoutSet = true;
  } else if (p.queueTimeoutSet) {
    g.policy.queueTimeout = p.queueTimeout;
    g.policy.queueTimeoutSet = true;
  }
}

// ---- Candidate choice ----

modelQueueManager::liveView modelQueueManager::liveViewLocked(const candidateNode& c) {
  // The candidate's own figures are the answer when it names no provider, has no entry, or there
  // is no store to ask.
  liveView v;
  v.eligible = true;
  v.capacity = c.capacity;
  v.longCapacity = c.longContextCapacity;
  v.priority = c.priority;
  if (c.providerID.empty() || !store_ || !c.entry) return v;
  // From here the store decides: a missing record, a provider absent from it or a disabled
  // provider all leave the view ineligible.
  v.eligible = false;
  v.record = store_->FindByID(c.entry->NodeID);
  if (!v.record) return v;
  for (const auto& p : v.record->Providers) {
    if (p.ID != c.providerID) continue;
    if (!config::ProviderEnabled(p)) return v;
    v.eligible = true;
    v.capacity = p.Capacity;
    v.longCapacity = p.LongContextCapacity;
    v.priority = p.Priority;
    // Points into the record held by this same view, so it may be used only while the view is
    // alive.
    v.provider = &p;
    return v;
  }
  return v;
}

// Returns a copy even for an ineligible candidate, with its fields as they came, so the caller has
// to check the bool before using it.
std::pair<candidateNode, bool> modelQueueManager::liveCandidateLocked(const candidateNode& c) {
  const liveView v = liveViewLocked(c);
  candidateNode live = c;
  if (v.provider != nullptr) applyProviderDispatchFields(live, *v.provider);
  return {std::move(live), v.eligible};
}

namespace {

// c's slot is s, without building a slot.
bool slotEquals(const candidateNode& c, const slotID& s) {
  return c.nodeID() == s.nodeID && c.providerID == s.providerID;
}

}  // namespace

// Ranks by lowest load, then lowest priority number, then rotation among what is left, and
// reserves nothing. With loads 1, 0, 0 and priorities 0, 5, 5 the second candidate displaces the
// first, since load is compared before priority, and the third ties with it. Returns nullopt when
// no candidate has room.
std::optional<candidateNode> modelQueueManager::findAvailableNodeLocked(modelQueueGroup& g,
                                                                        const std::vector<candidateNode>& candidates,
                                                                        bool long_) {
  // The set of best candidates, as references to the list with their live
  // views (only the one chosen is copied).
  struct option {
    const candidateNode* c;
    liveView live;
  };
  std::vector<option> best;
  int64_t bestLoad = 0;
  int64_t bestPriority = 0;
  for (const auto& c : candidates) {
    liveView live = liveViewLocked(c);
    if (!live.eligible || live.capacity <= 0) continue;
    int64_t load = 0;
    if (!c.providerID.empty()) {
      // The load comes from a record keyed by node and provider, so requests of other groups count
      // too. In the branch without a provider id, the load is this group's alone.
      providerResourceState* res = resourceForLocked(c, live.capacity, live.longCapacity);
      if (res == nullptr || !res->canReserve(long_)) continue;
      load = res->inFlight;
    } else {
      const std::string& slot = c.nodeID();
      load = countOf(g.inflight, slot);
      if (load >= live.capacity) continue;
      // A long capacity of zero sets no separate limit: long requests are then bounded by the
      // ordinary capacity only.
      if (long_ && live.longCapacity > 0 && countOf(g.longInflight, slot) >= live.longCapacity) continue;
    }
    if (best.empty() || load < bestLoad) {
      best.clear();
      bestLoad = load;
      bestPriority = live.priority;
      best.push_back(option{&c, std::move(live)});
    } else if (load == bestLoad) {
      if (live.priority < bestPriority) {
        best.clear();
        bestPriority = live.priority;
        best.push_back(option{&c, std::move(live)});
      } else if (live.priority == bestPriority) {
        best.push_back(option{&c, std::move(live)});
      }
    }
  }
  if (best.empty()) return std::nullopt;
  // Sorting makes the rotation below independent of the order in which the caller or resolver
  // listed the candidates.
  std::stable_sort(best.begin(), best.end(), [](const option& a, const option& b) { return candidateLess(*a.c, *b.c); });
  size_t pick = 0;
  if (!g.lastSelectedSlot.nodeID.empty() || !g.lastSelectedSlot.providerID.empty()) {
    // Takes the one after the slot used last. For A, B, C with B last, pick is 2 (C); with C last,
    // (2 + 1) % 3 gives 0 (A). If the last slot is not among the best, the first is taken.
    for (size_t i = 0; i < best.size(); ++i) {
      if (slotEquals(*best[i].c, g.lastSelectedSlot)) {
        pick = (i + 1) % best.size();
        break;
      }
    }
  }
  candidateNode chosen = *best[pick].c;
  if (best[pick].live.provider != nullptr) applyProviderDispatchFields(chosen, *best[pick].live.provider);
  return chosen;
}

// ---- Reservation ----

std::optional<uint64_t> modelQueueManager::reserveCandidateLocked(modelQueueGroup& g, candidateNode& c, bool long_) {
  // Eligibility and room are checked again here, because the store can change between the choice
  // and the reservation. Each nullopt return comes before any counter is touched, so a refusal
  // needs no undoing.
  const liveView live = liveViewLocked(c);
  if (!live.eligible || live.capacity <= 0) return std::nullopt;
  if (!c.providerID.empty()) {
    providerResourceState* res = resourceForLocked(c, live.capacity, live.longCapacity);
    if (res == nullptr || !res->canReserve(long_)) return std::nullopt;
    if (res->orphan) {
      // Requests that left this provider out while it was an orphan may use it again.
      res->orphan = false;
      // Waiting requests filed under this slot are looked at again, now that
      // queuedCandidatesLocked no longer filters it out.
      markProviderSlotDirtyLocked(res->nodeID, res->providerID);
    }
    // The live view's priority, adapter, type and path; the record's capacities.
    if (live.provider != nullptr) applyProviderDispatchFields(c, *live.provider);
    // Has to happen before newLeaseLocked, which decides from c.longContextCapacity whether the
    // lease is a long one.
    c.capacity = res->capacity;
    c.longContextCapacity = res->longCapacity;
    res->reserve(long_);
  } else {
    const std::string& slot = c.nodeID();
    if (countOf(g.inflight, slot) >= live.capacity) return std::nullopt;
    // A long request takes a long slot only where a long limit exists; otherwise it counts in
    // inflight alone.
    const bool longSlot = long_ && live.longCapacity > 0;
    if (longSlot && countOf(g.longInflight, slot) >= live.longCapacity) return std::nullopt;
    ++g.inflight[slotID{slot, ""}];
    if (longSlot) ++g.longInflight[slotID{slot, ""}];
  }
  return newLeaseLocked(g.key, c, long_);
}

uint64_t modelQueueManager::newLeaseLocked(const std::string& groupKey, const candidateNode& c, bool long_) {
  providerLease lease;
  // Incremented before use; trackLease reads an id of 0 as no lease.
  lease.id = ++leaseSeq_;
  lease.groupKey = groupKey;
  lease.nodeID = c.nodeID();
  lease.providerID = c.providerID;
  // Tells whether the long limit applies, not just whether the request was long. For a node
  // without a provider this agrees with longInflight, which reserveCandidateLocked raises under
  // the same condition.
  lease.long_ = long_ && c.longContextCapacity > 0;
  lease.state = leaseReserved;
  lease.link = c.entry;
  const uint64_t id = lease.id;
  leases_.emplace(id, std::move(lease));
  return id;
}

base::Error runInFlightError(const std::string& runID) {
  return base::Error::Wrap(fmt::format("run {} is already in flight", base::Quote(runID)), ErrRunInFlight);
}

// A run id can be held by a live lease, a direct run or a claim, and any of these refuses a new
// claim. The insert stands last in the condition so that the id is claimed only once the other
// checks have passed. An index entry whose lease is gone does not block, and an empty id is not
// tracked at all.
base::Status modelQueueManager::claimRun(const std::string& runID) {
  if (runID.empty()) return base::Status();
  base::MutexLock l(mu);
  const auto tracked = leaseByRun_.find(runID);
  if ((tracked != leaseByRun_.end() && leases_.count(tracked->second) > 0) || directRuns_.count(runID) > 0 ||
      !claimedRuns_.insert(runID).second) {
    return runInFlightError(runID);
  }
  return base::Status();
}

base::Status modelQueueManager::holdDirectRun(const std::string& runID,
                                              const std::weak_ptr<const node::NodeEntry>& link) {
  if (runID.empty()) return base::Status();
  base::MutexLock l(mu);
  const auto tracked = leaseByRun_.find(runID);
  // The same exclusion from the other side: a claimed id has to be unclaimed before it can be held
  // as a direct run. The emplace is last, so a refusal leaves directRuns_ unchanged.
  if ((tracked != leaseByRun_.end() && leases_.count(tracked->second) > 0) || claimedRuns_.count(runID) > 0 ||
      !directRuns_.emplace(runID, link).second) {
    return runInFlightError(runID);
  }
  return base::Status();
}

void modelQueueManager::dropDirectRun(const std::string& runID) {
  base::MutexLock l(mu);
  directRuns_.erase(runID);
}

size_t modelQueueManager::directRunCount() {
  base::MutexLock l(mu);
  return directRuns_.size();
}

// Drops the claim and leaves leaseByRun_ alone. Calling trackLease first and this afterwards keeps
// the run id taken throughout; the other order leaves a gap in which a second claim would succeed.
void modelQueueManager::unclaimRun(const std::string& runID) {
  if (runID.empty()) return;
  base::MutexLock l(mu);
  claimedRuns_.erase(runID);
}

// False means that another live lease already has this run id. True is no proof of tracking: a
// zero lease id, an empty run id and a lease that is gone or released also return true, with
// nothing changed.
bool modelQueueManager::trackLease(uint64_t leaseID, const std::string& runID) {
  if (leaseID == 0 || runID.empty()) return true;
  base::MutexLock l(mu);
  auto it = leases_.find(leaseID);
  if (it == leases_.end() || it->second.state == leaseReleased) return true;
  if (auto other = leaseByRun_.find(runID);
      other != leaseByRun_.end() && other->second != leaseID && leases_.count(other->second) > 0) {
    return false;  // that id's lease stays reachable by its own run only
  }
  providerLease& lease = it->second;
  if (!lease.runID.empty() && lease.runID != runID) {
    // Tracked again under another id: the old index entry must not keep
    // pointing at this lease.
    if (auto old = leaseByRun_.find(lease.runID); old != leaseByRun_.end() && old->second == leaseID) {
      leaseByRun_.erase(old);
    }
  }
  lease.state = leaseTracked;
  lease.runID = runID;
  // Also overwrites an entry left by a lease that no longer exists, which the check above let
  // through.
  leaseByRun_[runID] = leaseID;
  return true;
}

// ---- Queue ----

namespace {

// kind, the length of a, ':', a, b: reversible whatever bytes a and b hold.
std::string indexKey(char kind, const std::string& a, const std::string& b) {
  // The length fixes where a ends: for kind 'p', ("ab", "c") gives "p2:abc" and ("a", "bc") gives
  // "p1:abc", which would be equal without it. The 24 spare bytes cover the kind, a length of up
  // to 20 digits and the colon.
  std::string k;
  k.reserve(24 + a.size() + b.size());
  k.push_back(kind);
  k.append(std::to_string(a.size())).push_back(':');
  k.append(a).append(b);
  return k;
}

}  // namespace

// The kind letter keeps provider slots and group slots apart in the maps they share, even when
// both id strings are the same.
std::string providerSlotIndexKey(const std::string& nodeID, const std::string& providerID) {
  return indexKey('p', nodeID, providerID);
}

std::string groupSlotIndexKey(const std::string& groupKey, const std::string& nodeID) {
  return indexKey('g', groupKey, nodeID);
}

void modelQueueManager::indexItemLocked(queueItem& item, const modelQueueGroup& g,
                                        const std::vector<candidateNode>& candidates) {
  // Filing replaces the earlier filing, so the old entries and their counts have to go first.
  unindexItemLocked(item);
  for (const auto& c : candidates) {
    std::string key = c.providerID.empty() ? groupSlotIndexKey(g.key, c.nodeID())
                                           : providerSlotIndexKey(c.nodeID(), c.providerID);
    slotEntry& e = slotIndex_[key];
    // Two candidates on the same slot file the item once. Counting the second one would leave the
    // totals too high, since unindexItemLocked subtracts once for each slot.
    if (!e.items.emplace(item.enqueueSeq, &item).second) continue;
    // unindexItemLocked works this out again from the item, so long_ and the presence of a
    // resolver must not change while the item is filed.
    const bool byResolver = static_cast<bool>(item.resolveCandidates);
    e.longItems += item.long_ ? 1 : 0;
    e.resolverItems += byResolver ? 1 : 0;
    e.resolverLongItems += byResolver && item.long_ ? 1 : 0;
    item.indexedSlots.push_back(std::move(key));
  }
}

void modelQueueManager::unindexItemLocked(queueItem& item) {
  for (const auto& key : item.indexedSlots) {
    auto it = slotIndex_.find(key);
    if (it == slotIndex_.end()) continue;
    slotEntry& e = it->second;
    if (e.items.erase(item.enqueueSeq) == 0) continue;
    const bool byResolver = static_cast<bool>(item.resolveCandidates);
    e.longItems -= item.long_ ? 1 : 0;
    e.resolverItems -= byResolver ? 1 : 0;
    e.resolverLongItems -= byResolver && item.long_ ? 1 : 0;
    // Empty entries are dropped, so a dirty slot that nobody waits for is discarded by
    // nextDirtyItemLocked.
    if (e.items.empty()) slotIndex_.erase(it);
  }
  item.indexedSlots.clear();
}

void modelQueueManager::enqueueItemLocked(modelQueueGroup& g, const queueItemPtr& item, candidateResolver resolver) {
  // The sequence number is the key in the queue, the pending map and the slot index, and it only
  // grows, so walking those maps by key gives arrival order.
  item->enqueueSeq = ++enqueueSeq_;
  item->resolveCandidates = std::move(resolver);
  item->group = &g;
  item->queued = true;
  item->cacheValid = false;
  g.queue.emplace(item->enqueueSeq, item);
  // g.queue and pending_ hold shared references, while slotIndex_ and freshItems_ hold raw
  // pointers. The raw ones must therefore be cleared whenever an item leaves the queue, as
  // removeQueuedItemLocked does.
  pending_.emplace(item->enqueueSeq, item);
  // A default time point stands for no deadline; removal applies the same test.
  if (item->deadline != Clock::time_point{}) deadlines_.emplace(item->deadline, item->enqueueSeq);
  if (item->providerPool) ++pendingPool_;
  // Filed under the candidates it came with until its resolver answers; the
  // next pump looks at it whatever changed.
  indexItemLocked(*item, g, item->candidates);
  freshItems_.emplace(item->enqueueSeq, item.get());
}

void modelQueueManager::removeItemLocked(const std::string& groupKey, const queueItemPtr& item) {
  auto it = groups_.find(groupKey);
  if (it == groups_.end()) return;
  removeQueuedItemLocked(*it->second, item);
}

void modelQueueManager::removeQueuedItemLocked(modelQueueGroup& g, const queueItemPtr& itemRef) {
  const queueItemPtr item = itemRef;  // itemRef may be one of the references erased below
  // Makes a second removal harmless: a waiter that gives up just after the pump took its item out
  // must not lower pendingPool_ again.
  if (!item->queued || item->group != &g) return;
  const uint64_t seq = item->enqueueSeq;
  g.queue.erase(seq);
  pending_.erase(seq);
  if (item->deadline != Clock::time_point{}) deadlines_.erase({item->deadline, seq});
  if (item->providerPool) --pendingPool_;
  freshItems_.erase(seq);
  unindexItemLocked(*item);
  item->queued = false;
}

int64_t modelQueueManager::pendingProviderPoolCountLocked() { return pendingPool_; }

std::vector<pendingRef> modelQueueManager::pendingItemsLocked() {
  std::vector<pendingRef> out;
  out.reserve(pending_.size());
  for (const auto& [seq, item] : pending_) out.push_back(pendingRef{item->group, item});  // arrival order
  return out;
}

void modelQueueManager::renewAnswerLocked(queueItem& item) {
  if (!item.resolveCandidates) return;
  // With tracking on, an answer is reused until versionID_ moves. Without tracking the resolver is
  // asked at every look.
  if (trackingLocked() && item.cacheValid && item.cacheVersion == versionID_) return;
  auto resolved = item.resolveCandidates();
  // A failed answer and an empty one are treated alike: the item stays queued but is filed under
  // no slot, so after this look only a mark of all requests brings it back.
  item.cacheUsable = resolved.ok() && !resolved->empty();
  item.cachedCandidates = item.cacheUsable ? std::move(*resolved) : std::vector<candidateNode>{};
  item.cacheVersion = versionID_;
  item.cacheValid = trackingLocked();
  // Files the item under the new candidates, so that later changes to those slots find it.
  if (item.queued && item.group != nullptr) indexItemLocked(item, *item.group, item.cachedCandidates);
}

// The pointer leads to the item's own list or to scratch, so it holds only until the answer is
// renewed or scratch changes. Candidates of a request without a resolver are not filtered for
// orphans. If all cached candidates are orphans, the result is an empty list that still counts as
// usable.
std::pair<const std::vector<candidateNode>*, bool> modelQueueManager::queuedCandidatesLocked(
    queueItem& item, std::vector<candidateNode>& scratch) {
  if (!item.resolveCandidates) return {&item.candidates, true};
  renewAnswerLocked(item);
  if (!item.cacheUsable) return {nullptr, false};
  // Candidates on provider records that became orphans are left out.
  auto isOrphan = [this](const candidateNode& c) REQUIRES(mu) {
    if (!c.entry) return false;
    auto it = resources_.find(providerResourceKeyLess::view{c.entry->NodeID, c.providerID});
    return it != resources_.end() && it->second.orphan;
  };
  const auto& list = item.cachedCandidates;
  if (std::none_of(list.begin(), list.end(), isOrphan)) return {&list, true};
  scratch.clear();
  for (const auto& c : list) {
    if (!isOrphan(c)) scratch.push_back(c);
  }
  return {&scratch, true};
}

std::pair<std::vector<candidateNode>, bool> modelQueueManager::resolveQueuedCandidatesLocked(queueItem& item) {
  std::vector<candidateNode> scratch;
  auto [list, usable] = queuedCandidatesLocked(item, scratch);
  if (!usable) return {{}, false};
  // Only scratch may be moved from; the other lists belong to the item and are copied.
  if (list == &scratch) return {std::move(scratch), true};
  return {*list, true};
}

// ---- Admission ----

std::string modelQueueManager::queueReasonLocked(modelQueueGroup& g, const std::vector<candidateNode>& candidates,
                                                 bool long_) {
  if (!long_) return kQueueReasonCapacityFull;
  for (const auto& c : candidates) {
    if (c.capacity < 1) continue;
    int64_t inFlight = 0, capacity = 0, longInFlight = 0, longCapacity = 0;
    if (!c.providerID.empty()) {
      providerResourceState* res = resourceForCandidateLocked(c);
      if (res == nullptr) continue;
      inFlight = res->inFlight;
      capacity = res->capacity;
      longInFlight = res->longInFlight;
      longCapacity = res->longCapacity;
    } else {
      const slotID slot = slotOf(c);
      inFlight = countOf(g.inflight, slot);
      longInFlight = countOf(g.longInflight, slot);
      capacity = c.capacity;
      longCapacity = c.longContextCapacity;
    }
    // The long reason needs a candidate where an ordinary request would still fit: 2 of 4 in
    // flight with 1 of 1 long gives it, while 4 of 4 in flight falls through to the general
    // reason.
    if (inFlight < capacity && longCapacity > 0 && longInFlight >= longCapacity) {
      return kQueueReasonLongContextCapacityFull;
    }
  }
  return kQueueReasonCapacityFull;
}

// Sets either answer or item, never both. The item comes back not yet queued; admitRequest
// enqueues it under the same hold of mu, so the limits checked here still apply at that point.
modelQueueManager::admitStart modelQueueManager::startAdmissionLocked(request& req, const base::Context& ctx) {
  admitStart out;
  const std::string& groupKey = req.groupKey;
  modelQueueGroup& g = getOrCreateGroupLocked(groupKey, req.policy);
  updateGroupPolicyLocked(g, req.policy);
  // The first non-empty adapter and target stay with the group; later requests do not replace
  // them.
  if (g.adapter.empty()) g.adapter = req.adapter;
  if (g.target.empty()) g.target = req.target;

  if (auto chosen = findAvailableNodeLocked(g, req.candidates, req.long_)) {
    auto leaseID = reserveCandidateLocked(g, *chosen, req.long_);
    // The candidate stopped qualifying between choice and reservation. The request is answered
    // with an error instead of being queued.
    if (!leaseID) {
      out.answer = base::Error(fmt::format("model group {}: candidate ineligible", base::Quote(groupKey)));
      return out;
    }
    chosen->leaseID = *leaseID;
    g.lastSelectedSlot = slotOf(*chosen);
    out.answer = admission{std::move(*chosen), kQueueReasonDispatched};
    return out;
  }

  if (req.providerPool) {
    // Pool requests are limited by how many of them wait across all groups; others are limited by
    // the length of this group's queue, in which pool requests count as well.
    const int64_t limit = providerPoolPolicy_.maxQueue > 0 ? providerPoolPolicy_.maxQueue : kDefaultMaxQueue;
    if (pendingProviderPoolCountLocked() >= limit) {
      out.answer = base::Error::Wrap(fmt::format("provider pool: {}", errQueueFull.Message()), errQueueFull);
      return out;
    }
  } else if (static_cast<int64_t>(g.queue.size()) >= g.policy.maxQueue) {
    out.answer = groupError(groupKey, errQueueFull);
    return out;
  }
  // The caller's own limit, on top of the policy's.
  if (req.callerMaxQueue > 0 && static_cast<int64_t>(g.queue.size()) >= req.callerMaxQueue) {
    out.answer = groupError(groupKey, errQueueFull);
    return out;
  }

  auto item = std::make_shared<queueItem>();
  // Has to be worked out before req.candidates is moved into the item below.
  item->reason = queueReasonLocked(g, req.candidates, req.long_);
  std::chrono::nanoseconds timeout = (req.providerPool && providerPoolPolicy_.queueTimeoutSet)
                                         ? providerPoolPolicy_.queueTimeout
                                         : g.policy.queueTimeout;
  // The caller can shorten a limit but not lengthen it. With a policy of 30 s, a caller's 10 s
  // gives 10 s and 60 s gives 30 s; with a policy of 0 the caller's 60 s is used.
  if (req.callerQueueTimeout > std::chrono::nanoseconds::zero() &&
      (timeout <= std::chrono::nanoseconds::zero() || req.callerQueueTimeout < timeout)) {
    timeout = req.callerQueueTimeout;
  }
  item->deadline = deadlineFrom(nowLocked(), timeout);
  item->candidates = std::move(req.candidates);
  item->long_ = req.long_;
  item->providerPool = req.providerPool;
  // Lets the pump see that the caller has gone without waking the waiting thread.
  item->abandoned = ctx.Done();
  item->group = &g;
  out.item = item;
  out.timeout = timeout;
  return out;
}

void modelQueueManager::abandonWait(const std::string& groupKey, const queueItemPtr& item) {
  {
    // Declared before the lock, so it is destroyed after mu has been released.
    deliverOnExit deliver{this};
    base::MutexLock l(mu);
    removeItemLocked(groupKey, item);
  }
  admitResult raced;
  // The order matters: once the item is out of the queue the pump cannot grant it any more, so a
  // grant made earlier is already in the channel and is found here. Trying the channel first could
  // miss one and leave its slot taken.
  if (item->waitCh.TryTake(raced) == base::ChanStatus::kOk && raced.candidate) {
    releaseLease(raced.candidate->leaseID, "queue-abandoned");
  }
}

base::Result<modelQueueManager::admission> modelQueueManager::takeOutcome(const base::Context& ctx,
                                                                          const std::string& groupKey,
                                                                          admitResult out, const std::string& reason) {
  // An outcome without a candidate is an error; one that carries no error of its own is reported
  // as a time-out.
  if (!out.candidate) return out.err.value_or(groupError(groupKey, errQueueTimeout));
  // Granted as the caller's context ended: the caller is gone, the slot
  // goes to the next waiter.
  if (auto err = ctx.Err()) {
    releaseLease(out.candidate->leaseID, "queue-abandoned");
    return *err;
  }
  return admission{std::move(*out.candidate), reason};
}

base::Result<modelQueueManager::admission> modelQueueManager::admitWithReason(
    const base::Context& ctx, const std::string& groupKey, const std::string& adapter, const std::string& target,
    std::vector<candidateNode> candidates, groupPolicy policy, candidateResolver resolveCandidates, bool long_,
    bool providerPool) {
  request req;
  req.groupKey = groupKey;
  req.adapter = adapter;
  req.target = target;
  req.candidates = std::move(candidates);
  req.policy = policy;
  req.resolveCandidates = std::move(resolveCandidates);
  req.long_ = long_;
  req.providerPool = providerPool;
  return admitRequest(ctx, std::move(req));
}

base::Result<modelQueueManager::admission> modelQueueManager::admitRequest(const base::Context& ctx, request req) {
  base::MutexLock l(mu);
  admitStart start = startAdmissionLocked(req, ctx);
  if (start.answer) return std::move(*start.answer);
  const queueItemPtr item = start.item;
  const std::string reason = item->reason;
  enqueueItemLocked(*item->group, item, std::move(req.resolveCandidates));
  // The wait's own timer: the time-out counts from the moment the request
  // was queued, like the item's deadline.
  base::Deadline waitDeadline;
  // Set only for a positive time-out; otherwise the wait ends with an outcome or with ctx. It
  // reads queueClock directly, whereas the item's deadline was taken from nowLocked().
  if (start.timeout > std::chrono::nanoseconds::zero()) waitDeadline = deadlineFrom(queueClock::now(), start.timeout);
  // The pump needs mu to grant a slot, so the wait below must not hold it.
  l.Unlock();

  // Wait for the pump's outcome, the queue time-out or the end of ctx.
  admitResult out;
  const base::ChanStatus st = item->waitCh.Take(out, {ctx.Done()}, waitDeadline);
  if (st == base::ChanStatus::kOk) return takeOutcome(ctx, req.groupKey, std::move(out), reason);

  // Gave up: take the item out of its queue, then give back a slot that the
  // pump may have handed over in the meantime.
  abandonWait(req.groupKey, item);
  if (st == base::ChanStatus::kTimeout) return groupError(req.groupKey, errQueueTimeout);
  return ctx.Err().value_or(base::ErrCanceled());
}

base::Result<candidateNode> modelQueueManager::admit(const base::Context& ctx, const std::string& groupKey,
                                                     const std::string& adapter, const std::string& target,
                                                     std::vector<candidateNode> candidates, groupPolicy policy,
                                                     candidateResolver resolveCandidates, bool long_,
                                                     bool providerPool) {
  auto r = admitWithReason(ctx, groupKey, adapter, target, std::move(candidates), policy,
                           std::move(resolveCandidates), long_, providerPool);
  if (!r.ok()) return r.error();
  return std::move(r->candidate);
}

// ---- Change tracking ----

modelQueueManager::worldVersion modelQueueManager::currentVersionLocked() {
  worldVersion v;
  v.config = configGen_.load(std::memory_order_acquire);
  // Read before anything a resolver then reads: a change made meanwhile
  // shows as a newer generation at the next look, never as an older answer.
  v.store = store_.get();
  // The store's address, kept above, tells apart two stores that happen to have the same
  // generation number.
  if (store_) v.storeGeneration = store_->Generation();
  if (registry_) v.registryGeneration = registry_->Generation();
  return v;
}

void modelQueueManager::refreshVersionLocked() {
  const worldVersion v = currentVersionLocked();
  // Nothing has moved, so cached answers and the progress of a running walk are kept.
  if (v == lastVersion_) return;
  lastVersion_ = v;
  ++versionID_;  // every cached resolver answer is stale now
  cachesStale_ = true;
  markAllDirtyLocked();
}

void modelQueueManager::markAllDirtyLocked() {
  dirtyAll_ = true;
  // Starts again from the earliest arrival even if a walk was under way, since requests already
  // passed may be placeable now.
  dirtyAllCursor_ = 0;
}

void modelQueueManager::markProviderSlotDirtyLocked(const std::string& nodeID, const std::string& providerID) {
  if (pending_.empty()) return;  // whoever arrives later is looked at anyway
  dirtySlot& d = dirtySlots_[providerSlotIndexKey(nodeID, providerID)];
  // An already dirty slot is rewound too: requests passed before this change have to be looked at
  // once more.
  d.cursor = 0;
  d.provider = true;
  d.key = providerResourceKey{nodeID, providerID};
}

void modelQueueManager::markGroupSlotDirtyLocked(const std::string& groupKey, const std::string& nodeID) {
  if (pending_.empty()) return;
  dirtySlot& d = dirtySlots_[groupSlotIndexKey(groupKey, nodeID)];
  d.cursor = 0;
  // The key stays unset, as dirtySlotMayServeLocked reads it only for provider slots.
  d.provider = false;
}

void modelQueueManager::clearDirtyLocked() {
  freshItems_.clear();
  dirtySlots_.clear();
  dirtyAll_ = false;
  dirtyAllCursor_ = 0;
}

bool modelQueueManager::dirtySlotMayServeLocked(const dirtySlot& d) {
  if (!d.provider) return true;  // node-mode capacities belong to each request's candidate
  auto it = resources_.find(d.key);
  // A full or disabled record serves nobody, long or not. Without a record
  // one may still be made on first use.
  return it == resources_.end() || it->second.canReserve(false);
}

std::optional<uint64_t> modelQueueManager::nextDirtyItemLocked() {
  // Takes the lowest sequence number that the three sources offer. With 3, 5, 7 and 9 waiting, 9
  // fresh, the full walk at cursor 6 (offering 7) and a dirty slot with items 3 and 5 at cursor 4
  // (offering 5), the result is 5.
  std::optional<uint64_t> next;
  auto consider = [&next](uint64_t seq) {
    if (!next || seq < *next) next = seq;
  };
  if (!freshItems_.empty()) consider(freshItems_.begin()->first);
  if (dirtyAll_) {
    auto it = pending_.lower_bound(dirtyAllCursor_);
    if (it == pending_.end()) {
      // Every waiting request was looked at (its resolver answer renewed) since.
      dirtyAll_ = false;
      cachesStale_ = false;
    } else {
      consider(it->first);
    }
  }
  for (auto it = dirtySlots_.begin(); it != dirtySlots_.end();) {
    // Requests filed under a slot that is full again cannot be placed through
    // it: before it was given back they could not be placed at all.
    auto idx = slotIndex_.find(it->first);
    std::map<uint64_t, queueItem*>::const_iterator first;
    // The tests run in this order because first may be read from idx only once idx is known to be
    // valid. A slot dropped here returns when it is marked dirty again.
    if (!dirtySlotMayServeLocked(it->second) || idx == slotIndex_.end() ||
        (first = idx->second.items.lower_bound(it->second.cursor)) == idx->second.items.end()) {
      it = dirtySlots_.erase(it);
      continue;
    }
    consider(first->first);
    ++it;
  }
  return next;
}

// ---- Pump ----

void modelQueueManager::timeOutItemLocked(const pendingRef& ref) {
  // The offer's result is ignored because the waiter may have ended on its own timer, and a
  // time-out holds no lease that would have to be given back.
  removeQueuedItemLocked(*ref.group, ref.item);
  admitResult r;
  r.err = groupError(ref.group->key, errQueueTimeout);
  (void)ref.item->waitCh.TryOffer(r);
}

bool modelQueueManager::timeOutOneLocked(Clock::time_point now) {
  // The earliest arrival among the expired requests.
  std::optional<uint64_t> first;
  // The map is ordered by deadline, so the walk stops at the first one not yet past; a deadline
  // equal to now is not expired. With deadlines 100 (seq 7) and 105 (seq 3) at now 110, seq 3 is
  // chosen although it expired later.
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first < now; ++it) {
    if (!first || it->second < *first) first = it->second;
  }
  if (!first) return false;
  queueItemPtr item = pending_.at(*first);
  timeOutItemLocked(pendingRef{item->group, item});
  return true;
}

void modelQueueManager::timeOutAllLocked(Clock::time_point now) {
  // Collected first, because timing out an item erases its entry from deadlines_ and would
  // invalidate the iterator.
  std::vector<uint64_t> expired;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first < now; ++it) expired.push_back(it->second);
  std::sort(expired.begin(), expired.end());  // earliest arrival first
  for (uint64_t seq : expired) {
    queueItemPtr item = pending_.at(seq);
    timeOutItemLocked(pendingRef{item->group, item});
  }
}

bool modelQueueManager::tryDispatchLocked(const pendingRef& ref) {
  queueItem& item = *ref.item;
  modelQueueGroup& g = *ref.group;
  // A request whose caller has gone never gets a slot: it leaves the queue
  // (its waiter reports the context's error) and the slot stays for the next.
  auto abandoned = [&]() REQUIRES(mu) {
    if (!item.abandoned.stop_requested()) return false;
    removeQueuedItemLocked(g, ref.item);
    return true;
  };
  if (abandoned()) return false;
  std::vector<candidateNode> scratch;
  auto [candidates, usable] = queuedCandidatesLocked(item, scratch);
  if (!usable) return false;
  auto chosen = findAvailableNodeLocked(g, *candidates, item.long_);
  if (!chosen) return false;
  // Asked again because the caller may have gone while the resolver and the choice ran. No slot
  // has been taken yet, so there is nothing to undo.
  if (abandoned()) return false;
  auto leaseID = reserveCandidateLocked(g, *chosen, item.long_);
  if (!leaseID) return false;
  chosen->leaseID = *leaseID;
  // Copied before chosen is moved into the result below.
  slotID slot = slotOf(*chosen);
  removeQueuedItemLocked(g, ref.item);
  admitResult r;
  r.candidate = std::move(*chosen);
  // If the offer fails the lease is given back, and true makes the pump step again for the freed
  // slot. lastSelectedSlot is updated only after a delivered grant, so a failed one does not
  // advance the rotation.
  if (item.waitCh.TryOffer(r) != base::ChanStatus::kOk) {
    releaseLeaseLocked(*leaseID, "waiter-gone");
    return true;
  }
  g.lastSelectedSlot = std::move(slot);
  return true;
}

// Performs at most one time-out or one dispatch. True asks the caller to step again; false means
// nothing that changed can be placed, and the dirty marks have been cleared.
bool modelQueueManager::stepLocked(Clock::time_point now) {
  if (timeOutOneLocked(now)) return true;
  // Walk what changed in arrival order; the first request that can be placed
  // is dispatched. A request that cannot be placed now stays so until
  // something else changes (placing others only takes slots), so every
  // source moves past it.
  while (auto seq = nextDirtyItemLocked()) {
    // This shared reference keeps the item alive while tryDispatchLocked erases it from the maps.
    queueItemPtr item = pending_.at(*seq);
    if (tryDispatchLocked(pendingRef{item->group, item})) return true;
    freshItems_.erase(*seq);
    // After request 5 could not be placed, cursors at 5 or lower become 6, while one already
    // further on stays. A dispatched request needs no such move, since it has left the maps.
    if (dirtyAll_ && dirtyAllCursor_ <= *seq) dirtyAllCursor_ = *seq + 1;
    for (auto& [key, d] : dirtySlots_) {
      if (d.cursor <= *seq) d.cursor = *seq + 1;
    }
  }
  clearDirtyLocked();
  return false;
}

bool modelQueueManager::pumpOnceLocked() {
  if (pending_.empty()) {
    clearDirtyLocked();
    return false;
  }
  if (trackingLocked()) {
    refreshVersionLocked();
  } else {
    // Without tracking a change could go unnoticed, so each step considers all waiting requests.
    markAllDirtyLocked();
  }
  return stepLocked(nowLocked());
}

void modelQueueManager::pumpAllLocked() {
  if (!trackingLocked()) {
    // Resolvers may answer differently at every look: every step walks all
    // waiting requests from the earliest.
    while (pumpOnceLocked()) {
    }
    return;
  }
  if (pending_.empty()) {
    clearDirtyLocked();
    return;
  }
  // The version and the time are read once for the whole run; a store or registry change made
  // during the loop is picked up by the next pump.
  refreshVersionLocked();
  const Clock::time_point now = nowLocked();
  timeOutAllLocked(now);  // time-outs before any dispatch, earliest arrival first
  while (stepLocked(now)) {
  }
}

}  // namespace orvex::dispatch
