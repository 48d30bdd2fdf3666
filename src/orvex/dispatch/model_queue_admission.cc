#include <algorithm>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

namespace {

// Order of equally good candidates: provider id, then node id (byte-wise).
bool candidateLess(const candidateNode& a, const candidateNode& b) {
  if (a.providerID != b.providerID) return a.providerID < b.providerID;
  return a.nodeID() < b.nodeID();
}

int64_t countOf(const std::map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

base::Error groupError(const std::string& groupKey, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("model group {}: {}", base::Quote(groupKey), cause.Message()), cause);
}

}  // namespace

// ---- Groups and policy ----

modelQueueGroup& modelQueueManager::getOrCreateGroupLocked(const std::string& key, const groupPolicy& policy) {
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    auto g = std::make_unique<modelQueueGroup>();
    g->key = key;
    g->policy = normalizeGroupPolicy(policy);
    it = groups_.emplace(key, std::move(g)).first;
  }
  return *it->second;
}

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

std::pair<candidateNode, bool> modelQueueManager::liveCandidateLocked(const candidateNode& c) {
  candidateNode live = c;
  if (c.providerID.empty() || !store_ || !c.entry) return {std::move(live), true};
  auto rec = store_->FindByID(c.entry->NodeID);
  if (!rec) return {std::move(live), false};
  for (const auto& p : rec->Providers) {
    if (p.ID != c.providerID) continue;
    if (!config::ProviderEnabled(p)) return {std::move(live), false};
    applyProviderDispatchFields(live, p);
    return {std::move(live), true};
  }
  return {std::move(live), false};
}

std::optional<candidateNode> modelQueueManager::findAvailableNodeLocked(modelQueueGroup& g,
                                                                        const std::vector<candidateNode>& candidates,
                                                                        bool long_) {
  std::vector<candidateNode> best;
  int64_t bestLoad = 0;
  int64_t bestPriority = 0;
  for (const auto& c : candidates) {
    auto [live, eligible] = liveCandidateLocked(c);
    if (!eligible || live.capacity <= 0) continue;
    int64_t load = 0;
    if (!live.providerID.empty()) {
      providerResourceState* res = resourceForCandidateLocked(live);
      if (res == nullptr || !res->canReserve(long_)) continue;
      load = res->inFlight;
    } else {
      const std::string& slot = live.nodeID();
      load = countOf(g.inflight, slot);
      if (load >= live.capacity) continue;
      if (long_ && live.longContextCapacity > 0 && countOf(g.longInflight, slot) >= live.longContextCapacity) continue;
    }
    if (best.empty() || load < bestLoad) {
      best.clear();
      best.push_back(std::move(live));
      bestLoad = load;
      bestPriority = best.back().priority;
    } else if (load == bestLoad) {
      if (live.priority < bestPriority) {
        best.clear();
        bestPriority = live.priority;
        best.push_back(std::move(live));
      } else if (live.priority == bestPriority) {
        best.push_back(std::move(live));
      }
    }
  }
  if (best.empty()) return std::nullopt;
  std::stable_sort(best.begin(), best.end(), candidateLess);
  size_t pick = 0;
  if (!g.lastSelectedSlot.empty()) {
    for (size_t i = 0; i < best.size(); ++i) {
      if (best[i].slotKey() == g.lastSelectedSlot) {
        pick = (i + 1) % best.size();
        break;
      }
    }
  }
  return std::move(best[pick]);
}

// ---- Reservation ----

std::optional<uint64_t> modelQueueManager::reserveCandidateLocked(modelQueueGroup& g, candidateNode& c, bool long_) {
  auto [live, eligible] = liveCandidateLocked(c);
  if (!eligible || live.capacity <= 0) return std::nullopt;
  if (!live.providerID.empty()) {
    providerResourceState* res = resourceForCandidateLocked(live);
    if (res == nullptr || !res->canReserve(long_)) return std::nullopt;
    res->orphan = false;
    c.capacity = res->capacity;
    c.longContextCapacity = res->longCapacity;
    c.priority = live.priority;
    c.adapter = live.adapter;
    c.providerType = live.providerType;
    c.executionPath = live.executionPath;
    res->reserve(long_);
  } else {
    const std::string& slot = live.nodeID();
    if (countOf(g.inflight, slot) >= live.capacity) return std::nullopt;
    const bool longSlot = long_ && live.longContextCapacity > 0;
    if (longSlot && countOf(g.longInflight, slot) >= live.longContextCapacity) return std::nullopt;
    ++g.inflight[slot];
    if (longSlot) ++g.longInflight[slot];
  }
  return newLeaseLocked(g.key, c, long_);
}

uint64_t modelQueueManager::newLeaseLocked(const std::string& groupKey, const candidateNode& c, bool long_) {
  providerLease lease;
  lease.id = ++leaseSeq_;
  lease.groupKey = groupKey;
  lease.nodeID = c.nodeID();
  lease.providerID = c.providerID;
  lease.long_ = long_ && c.longContextCapacity > 0;
  lease.state = leaseReserved;
  const uint64_t id = lease.id;
  leases_.emplace(id, std::move(lease));
  return id;
}

void modelQueueManager::trackLease(uint64_t leaseID, const std::string& runID) {
  if (leaseID == 0 || runID.empty()) return;
  base::MutexLock l(mu);
  auto it = leases_.find(leaseID);
  if (it == leases_.end() || it->second.state == leaseReleased) return;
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
  leaseByRun_[runID] = leaseID;
}

// ---- Queue ----

void modelQueueManager::enqueueItemLocked(modelQueueGroup& g, const queueItemPtr& item, candidateResolver resolver) {
  item->enqueueSeq = ++enqueueSeq_;
  item->resolveCandidates = std::move(resolver);
  item->group = &g;
  item->queued = true;
  g.queue.emplace(item->enqueueSeq, item);
}

void modelQueueManager::removeItemLocked(const std::string& groupKey, const queueItemPtr& item) {
  auto it = groups_.find(groupKey);
  if (it == groups_.end()) return;
  removeQueuedItemLocked(*it->second, item);
}

void modelQueueManager::removeQueuedItemLocked(modelQueueGroup& g, const queueItemPtr& item) {
  if (!item->queued || item->group != &g) return;
  g.queue.erase(item->enqueueSeq);
  item->queued = false;
}

int64_t modelQueueManager::pendingProviderPoolCountLocked() {
  int64_t n = 0;
  for (const auto& [key, g] : groups_) {
    for (const auto& [seq, item] : g->queue) {
      if (item->providerPool) ++n;
    }
  }
  return n;
}

std::vector<pendingRef> modelQueueManager::pendingItemsLocked() {
  std::vector<pendingRef> out;
  for (const auto& [key, g] : groups_) {  // keys ascending
    for (const auto& [seq, item] : g->queue) out.push_back(pendingRef{g.get(), item});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const pendingRef& a, const pendingRef& b) { return a.item->enqueueSeq < b.item->enqueueSeq; });
  return out;
}

std::pair<std::vector<candidateNode>, bool> modelQueueManager::resolveQueuedCandidatesLocked(queueItem& item) {
  if (!item.resolveCandidates) return {item.candidates, true};
  auto resolved = item.resolveCandidates();
  if (!resolved.ok() || resolved->empty()) return {{}, false};
  std::vector<candidateNode> out;
  out.reserve(resolved->size());
  for (auto& c : *resolved) {
    if (c.entry) {
      auto it = resources_.find(providerResourceKey{c.entry->NodeID, c.providerID});
      if (it != resources_.end() && it->second.orphan) continue;
    }
    out.push_back(std::move(c));
  }
  return {std::move(out), true};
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
      const std::string slot = c.slotKey();
      inFlight = countOf(g.inflight, slot);
      longInFlight = countOf(g.longInflight, slot);
      capacity = c.capacity;
      longCapacity = c.longContextCapacity;
    }
    if (inFlight < capacity && longCapacity > 0 && longInFlight >= longCapacity) {
      return kQueueReasonLongContextCapacityFull;
    }
  }
  return kQueueReasonCapacityFull;
}

base::Result<modelQueueManager::admission> modelQueueManager::admitWithReason(
    const base::Context& ctx, const std::string& groupKey, const std::string& adapter, const std::string& target,
    std::vector<candidateNode> candidates, groupPolicy policy, candidateResolver resolveCandidates, bool long_,
    bool providerPool) {
  base::MutexLock l(mu);
  modelQueueGroup& g = getOrCreateGroupLocked(groupKey, policy);
  updateGroupPolicyLocked(g, policy);
  if (g.adapter.empty()) g.adapter = adapter;
  if (g.target.empty()) g.target = target;

  if (auto chosen = findAvailableNodeLocked(g, candidates, long_)) {
    auto leaseID = reserveCandidateLocked(g, *chosen, long_);
    if (!leaseID) return base::Error(fmt::format("model group {}: candidate ineligible", base::Quote(groupKey)));
    chosen->leaseID = *leaseID;
    g.lastSelectedSlot = chosen->slotKey();
    return admission{std::move(*chosen), kQueueReasonDispatched};
  }

  if (providerPool) {
    const int64_t limit = providerPoolPolicy_.maxQueue > 0 ? providerPoolPolicy_.maxQueue : kDefaultMaxQueue;
    if (pendingProviderPoolCountLocked() >= limit) {
      return base::Error::Wrap(fmt::format("provider pool: {}", errQueueFull.Message()), errQueueFull);
    }
  } else if (static_cast<int64_t>(g.queue.size()) >= g.policy.maxQueue) {
    return groupError(groupKey, errQueueFull);
  }

  auto item = std::make_shared<queueItem>();
  item->reason = queueReasonLocked(g, candidates, long_);
  const std::chrono::nanoseconds timeout = (providerPool && providerPoolPolicy_.queueTimeoutSet)
                                               ? providerPoolPolicy_.queueTimeout
                                               : g.policy.queueTimeout;
  item->deadline = deadlineFrom(nowLocked(), timeout);
  item->candidates = std::move(candidates);
  item->long_ = long_;
  item->providerPool = providerPool;
  const std::string reason = item->reason;
  enqueueItemLocked(g, item, std::move(resolveCandidates));
  l.Unlock();

  // Wait for the pump's outcome, the queue time-out or the end of ctx. The
  // time-out counts from the moment the request was queued.
  base::Deadline waitDeadline;
  if (timeout > std::chrono::nanoseconds::zero()) waitDeadline = deadlineFrom(queueClock::now(), timeout);
  admitResult out;
  const base::ChanStatus st = item->waitCh.Take(out, {ctx.Done()}, waitDeadline);
  if (st == base::ChanStatus::kOk) {
    if (out.candidate) return admission{std::move(*out.candidate), reason};
    return out.err.value_or(groupError(groupKey, errQueueTimeout));
  }

  // Gave up: take the item out of its queue, then give back a slot that the
  // pump may have handed over in the meantime.
  l.Lock();
  removeQueuedItemLocked(g, item);
  l.Unlock();
  admitResult raced;
  if (item->waitCh.TryTake(raced) == base::ChanStatus::kOk && raced.candidate) {
    releaseLease(raced.candidate->leaseID, "queue-abandoned");
  }
  if (st == base::ChanStatus::kTimeout) return groupError(groupKey, errQueueTimeout);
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

// ---- Pump ----

void modelQueueManager::timeOutItemLocked(const pendingRef& ref) {
  removeQueuedItemLocked(*ref.group, ref.item);
  admitResult r;
  r.err = groupError(ref.group->key, errQueueTimeout);
  (void)ref.item->waitCh.TryOffer(r);
}

bool modelQueueManager::tryDispatchLocked(const pendingRef& ref) {
  queueItem& item = *ref.item;
  modelQueueGroup& g = *ref.group;
  auto [candidates, usable] = resolveQueuedCandidatesLocked(item);
  if (!usable) return false;
  auto chosen = findAvailableNodeLocked(g, candidates, item.long_);
  if (!chosen) return false;
  auto leaseID = reserveCandidateLocked(g, *chosen, item.long_);
  if (!leaseID) return false;
  chosen->leaseID = *leaseID;
  const std::string slot = chosen->slotKey();
  removeQueuedItemLocked(g, ref.item);
  admitResult r;
  r.candidate = std::move(*chosen);
  if (item.waitCh.TryOffer(r) != base::ChanStatus::kOk) {
    releaseLeaseLocked(*leaseID);
    return true;
  }
  g.lastSelectedSlot = slot;
  return true;
}

bool modelQueueManager::pumpOnceLocked() {
  const std::vector<pendingRef> pending = pendingItemsLocked();
  if (pending.empty()) return false;
  const Clock::time_point now = nowLocked();
  for (const auto& ref : pending) {
    const auto deadline = ref.item->deadline;
    if (deadline != Clock::time_point{} && deadline < now) {
      timeOutItemLocked(ref);
      return true;
    }
  }
  for (const auto& ref : pending) {
    if (tryDispatchLocked(ref)) return true;
  }
  return false;
}

void modelQueueManager::pumpAllLocked() {
  while (pumpOnceLocked()) {
  }
}

}  // namespace orvex::dispatch
