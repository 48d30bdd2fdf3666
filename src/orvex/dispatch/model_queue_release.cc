/*
 * Gives back the capacity held by admitted requests, whether named by lease, run, slot, node or
 * link, and offers it to the queue. Methods whose names end in Locked expect mu to be held; the
 * others take it themselves. A release removes the lease record and its run mapping, lowers the
 * slot counts, marks what changed as dirty and then pumps, so the dirty marks must come before the
 * pump. Losing a node or link also strips it from the candidates of queued items.
 */
#include <algorithm>

#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

namespace {

// Stops at zero and never creates an entry, so a surplus release leaves the counts as they were.
void decrementCount(slotCounts& m, const slotID& key) {
  auto it = m.find(key);
  if (it != m.end() && it->second > 0) --it->second;
}

}  // namespace

// Returns false for an unknown id, so releasing a lease twice lowers its slot only once. The
// caller pumps, which lets releaseLink free many leases and pump once.
bool modelQueueManager::releaseLeaseLocked(uint64_t leaseID, const std::string& reason) {
  auto it = leases_.find(leaseID);
  if (it == leases_.end()) return false;
  ++leaseReleases_[reason];
  // Moved out before the erase because the fields are still needed below.
  providerLease lease = std::move(it->second);
  leases_.erase(it);
  if (!lease.runID.empty()) {
    // The run may by now map to a newer lease, whose mapping must survive.
    if (auto r = leaseByRun_.find(lease.runID); r != leaseByRun_.end() && r->second == leaseID) leaseByRun_.erase(r);
  }
  lease.state = leaseReleased;
  decrementSlotLocked(lease.groupKey, lease.nodeID, lease.providerID, lease.long_);
  return true;
}

void modelQueueManager::releaseLease(uint64_t leaseID, const std::string& reason) {
  if (leaseID == 0) return;
  // Declared before the lock, so it is destroyed after mu has been released.
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  if (releaseLeaseLocked(leaseID, reason)) pumpAllLocked();
}

void modelQueueManager::releaseRun(const std::string& runID, const std::string& reason) {
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  directRuns_.erase(runID);
  auto it = leaseByRun_.find(runID);
  if (it == leaseByRun_.end()) return;
  // Copied because releaseLeaseLocked may erase the entry that it points to.
  const uint64_t leaseID = it->second;
  if (leases_.count(leaseID) == 0) {
    leaseByRun_.erase(it);  // stale: its lease is gone
    return;
  }
  if (releaseLeaseLocked(leaseID, reason)) pumpAllLocked();
}

// Returns null, changing nothing, when the group is unknown. With a provider the count lives in a
// resource record keyed by node and provider, not by group; without a record, or without a
// provider, it falls back to the group's own maps.
modelQueueGroup* modelQueueManager::decrementSlotLocked(const std::string& groupKey, const std::string& nodeID,
                                                        const std::string& providerID, bool longSlot) {
  auto git = groups_.find(groupKey);
  if (git == groups_.end()) return nullptr;
  modelQueueGroup& g = *git->second;
  if (!providerID.empty()) {
    auto rit = resources_.find(providerResourceKeyLess::view{nodeID, providerID});
    if (rit != resources_.end()) {
      providerResourceState& res = rit->second;
      res.release(longSlot);
      // An orphan record lasts only until its last slot is returned: with one ordinary slot still
      // held, that release brings both counts to zero and erases it. res must not be used after
      // this.
      if (res.orphan && res.inFlight == 0 && res.longInFlight == 0) resources_.erase(rit);
      markProviderSlotDirtyLocked(nodeID, providerID);
      return &g;
    }
    const slotID slot{nodeID, providerID};
    decrementCount(g.inflight, slot);
    if (longSlot) decrementCount(g.longInflight, slot);
    markAllDirtyLocked();  // these counts only seed records made later
    return &g;
  }
  decrementCount(g.inflight, slotID{nodeID, ""});
  if (longSlot) decrementCount(g.longInflight, slotID{nodeID, ""});
  markGroupSlotDirtyLocked(groupKey, nodeID);
  return &g;
}

void modelQueueManager::releaseSlotLocked(const std::string& groupKey, const std::string& nodeID,
                                          const std::string& providerID, bool longSlot) {
  if (decrementSlotLocked(groupKey, nodeID, providerID, longSlot) != nullptr) pumpAllLocked();
}

void modelQueueManager::releaseSlotWithLong(const std::string& groupKey, const std::string& nodeID,
                                            const std::string& providerID, bool longSlot) {
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  releaseSlotLocked(groupKey, nodeID, providerID, longSlot);
}

// Leaves the slot counts alone; releaseNode resets them in bulk afterwards.
void modelQueueManager::dropLeasesForNodeLocked(const std::string& nodeID, const std::string& reason) {
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second.nodeID != nodeID) {
      ++it;
      continue;
    }
    const providerLease& lease = it->second;
    if (!lease.runID.empty()) {
      if (auto r = leaseByRun_.find(lease.runID); r != leaseByRun_.end() && r->second == lease.id) {
        leaseByRun_.erase(r);
      }
    }
    ++leaseReleases_[reason];
    it = leases_.erase(it);
  }
}

void modelQueueManager::releaseNode(const std::string& nodeID, const std::string& reason) {
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  dropLeasesForNodeLocked(nodeID, reason);
  for (auto& [key, res] : resources_) {
    if (key.nodeID != nodeID) continue;
    // The leases are already gone, so a late release by lease id finds nothing and cannot lower
    // these counts again.
    res.inFlight = 0;
    res.longInFlight = 0;
    res.orphan = true;
  }
  auto ofNode = [&nodeID](const slotID& slot) { return slot.nodeID == nodeID; };
  for (auto& [key, g] : groups_) {
    for (auto& [seq, item] : g->queue) {
      const auto dropped =
          std::erase_if(item->candidates, [&nodeID](const candidateNode& c) { return c.entry && c.nodeID() == nodeID; });
      // Items with a resolveCandidates function are not reindexed here.
      if (dropped > 0 && !item->resolveCandidates) indexItemLocked(*item, *g, item->candidates);
    }
    std::erase_if(g->inflight, [&](const auto& kv) { return ofNode(kv.first); });
    std::erase_if(g->longInflight, [&](const auto& kv) { return ofNode(kv.first); });
  }
  markAllDirtyLocked();
  pumpAllLocked();
}

void modelQueueManager::releaseLink(const std::string& nodeID, const std::weak_ptr<const node::NodeEntry>& link,
                                    const std::string& reason) {
  const std::weak_ptr<const node::NodeEntry> none;
  if (sameLink(link, none)) return;  // no link named
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  // Ids are collected first because releaseLeaseLocked erases from leases_, which would invalidate
  // the loop's iterator.
  std::vector<uint64_t> granted;
  for (const auto& [id, lease] : leases_) {
    if (sameLink(lease.link, link)) granted.push_back(id);
  }
  for (uint64_t id : granted) releaseLeaseLocked(id, reason);
  std::erase_if(directRuns_, [&link](const auto& kv) { return sameLink(kv.second, link); });

  // Still registered under this very link (the edge unregisters it after
  // this call) or not at all: the node is leaving. Registered under another
  // link: it has reconnected, and its records stay as they are.
  bool leaving = true;
  if (registry_) {
    const node::NodeEntryPtr current = registry_->Find(nodeID);
    leaving = !current || sameLink(current, link);
  }
  if (leaving) {
    for (auto& [key, res] : resources_) {
      // Counts are kept, unlike in releaseNode, since slots may still be held outside the leases
      // released above.
      if (key.nodeID == nodeID) res.orphan = true;
    }
  }
  for (auto& [key, g] : groups_) {
    for (auto& [seq, item] : g->queue) {
      const auto dropped = std::erase_if(
          item->candidates, [&link](const candidateNode& c) { return c.entry && sameLink(c.entry, link); });
      if (dropped > 0 && !item->resolveCandidates) indexItemLocked(*item, *g, item->candidates);
    }
  }
  markAllDirtyLocked();
  pumpAllLocked();
}

void modelQueueManager::nodeRegistered(const std::string& nodeID) {
  deliverOnExit deliver{this};
  base::MutexLock l(mu);
  const bool haveStore = store_ != nullptr;
  const node::NodeRecordPtr rec = haveStore ? store_->FindByID(nodeID) : nullptr;
  // Without a store every provider counts as configured; with a store but no record for the node,
  // none does.
  auto configured = [&haveStore, &rec](const std::string& providerID) {
    if (!haveStore) return true;
    return rec && std::any_of(rec->Providers.begin(), rec->Providers.end(),
                              [&providerID](const config::NodeProviderConf& p) { return p.ID == providerID; });
  };
  for (auto& [key, res] : resources_) {
    // If p1 and p2 are orphans and the record lists only p1, p1 is revived with its counts intact
    // and p2 stays an orphan.
    if (key.nodeID == nodeID && res.orphan && configured(key.providerID)) res.orphan = false;
  }
  markAllDirtyLocked();
  pumpAllLocked();
}

}  // namespace orvex::dispatch
