/*
 * Builds the provider status lists for one node, either from its configuration alone or joined
 * with the live state of the queue. The live path takes mu once, collects how many requests wait
 * for each provider, adds the in-flight counts kept in resources_, and emits one snapshot per
 * provider that has an ID. A node that configures no providers is described by its enabled
 * adapters instead, with counts summed over the request groups. The methods ending in Locked read
 * shared queue state and need mu held by their caller.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "orvex/config/adapter_type.h"
#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

namespace {

// Saturates at the int32 limits: 3,000,000,000 becomes 2,147,483,647, where a plain cast would
// come out negative.
int32_t toInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void copyStrings(const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  for (const auto& s : from) to->Add(std::string(s));
}

// The fields every provider snapshot carries as configured.
orvex::ProviderSnapshot providerBase(const config::NodeProviderConf& p) {
  orvex::ProviderSnapshot s;
  s.set_adapter(p.Adapter);
  s.set_id(p.ID);
  s.set_type(p.Type);
  s.set_category(p.Category);
  copyStrings(p.Models, s.mutable_served_models());
  copyStrings(p.LifecycleCapabilities, s.mutable_lifecycle_capabilities());
  return s;
}

// Capacity, counts and load ratio stay unset, so a disabled provider offers no room even when its
// configuration gives a capacity.
orvex::ProviderSnapshot disabledProviderSnapshot(const config::NodeProviderConf& p) {
  orvex::ProviderSnapshot s = providerBase(p);
  s.set_status("disabled");
  s.set_health("disabled");
  return s;
}

orvex::ProviderSnapshot enabledProviderSnapshot(const config::NodeProviderConf& p, int64_t inFlight, int64_t queued,
                                                int64_t longInFlight, int64_t longQueued) {
  orvex::ProviderSnapshot s = providerBase(p);
  s.set_status("available");
  s.set_health(p.Health);
  s.set_capacity(toInt32(p.Capacity));
  s.set_in_flight(toInt32(inFlight));
  s.set_queued(toInt32(queued));
  // Uses the clamped fields set above. A capacity of 0 or less gives 0 instead of a division by
  // zero. The ratio is not capped: 6 in flight on a capacity of 4 gives 1.5. Queued work does not
  // enter into it.
  s.set_load_ratio(s.capacity() > 0 ? static_cast<float>(s.in_flight()) / static_cast<float>(s.capacity()) : 0.0f);
  s.set_long_context_capacity(toInt32(p.LongContextCapacity));
  s.set_long_in_flight(toInt32(longInFlight));
  s.set_long_queued(toInt32(longQueued));
  return s;
}

// Id, health and load ratio stay unset, since an adapter entry has no provider configuration
// behind it.
orvex::ProviderSnapshot adapterSnapshot(const std::string& name, int64_t capacity, int64_t inFlight, int64_t queued) {
  orvex::ProviderSnapshot s;
  s.set_adapter(name);
  s.set_status("available");
  s.set_capacity(toInt32(capacity));
  s.set_in_flight(toInt32(inFlight));
  s.set_queued(toInt32(queued));
  return s;
}

// Names of the enabled instances of one kind (unnamed ones by the kind's literal).
std::vector<std::string> enabledInstanceNames(const std::vector<config::AdapterInstance>& list,
                                              const std::string& literal) {
  std::vector<std::string> out;
  for (const auto& i : list) {
    // Duplicates are kept on purpose of counting: two unnamed instances yield the literal twice,
    // which resolveSnapshotAdapterName then treats as ambiguous.
    if (i.enabled) out.push_back(i.name.empty() ? literal : i.name);
  }
  return out;
}

}  // namespace

// Needs neither mu nor a manager, because it reads only the record. Live counts are left unset,
// and disabled providers are still listed.
std::vector<orvex::ProviderSnapshot> staticProviderCatalogSnapshots(const node::NodeRecord& record) {
  std::vector<orvex::ProviderSnapshot> out;
  for (const auto& p : record.Providers) {
    if (p.ID.empty()) continue;
    if (!config::ProviderEnabled(p)) {
      out.push_back(disabledProviderSnapshot(p));
      continue;
    }
    orvex::ProviderSnapshot s = providerBase(p);
    s.set_status("available");
    s.set_health(p.Health);
    s.set_capacity(toInt32(p.Capacity));
    s.set_long_context_capacity(toInt32(p.LongContextCapacity));
    out.push_back(std::move(s));
  }
  return out;
}

// Maps a group's adapter, or its target when the adapter is empty, to the name its work is counted
// under. An exact instance name wins, then "cli", then an adapter type that stands for its one
// enabled instance. If a type key has the single enabled instance "gpu-a", the result is {"gpu-a",
// true}; with two enabled instances it is {"", false}, and getStatsForAdapterLocked leaves the
// group out.
std::pair<std::string, bool> resolveSnapshotAdapterName(const node::NodeRecord* record, const std::string& adapterType,
                                                        const std::string& target) {
  const std::string key = adapterType.empty() ? target : adapterType;
  if (record == nullptr) return {key, true};
  const auto& a = record->Adapters;
  for (const config::AdapterType* type : config::AdapterTypes()) {
    if (type->instances == nullptr) continue;
    const auto list = type->instances(a);
    // The enabled flag is not looked at here, so a disabled instance's own name still resolves to
    // itself and its work is not credited to another instance of the type.
    if (std::any_of(list.begin(), list.end(), [&key](const auto& i) { return i.name == key; })) return {key, true};
  }
  if (key == "cli") return {"cli", true};
  const config::AdapterType* type = config::FindAdapterType(key);
  if (type == nullptr || type->instances == nullptr) return {key, true};
  const std::vector<std::string> names = enabledInstanceNames(type->instances(a), key);
  if (names.empty()) return {key, true};
  if (names.size() == 1) return {names.front(), true};
  return {std::string(), false};
}

// Counts waiting requests by node ID, then provider ID. A request adds one to each distinct pair
// among its candidates: with n1/p1, n1/p1 and n2/p1 it adds one to n1/p1 and one to n2/p1. The
// figures can therefore sum to more than the number of pending requests.
providerPressureMap modelQueueManager::providerQueuePressureLocked() {
  providerPressureMap out;
  std::vector<candidateNode> scratch;
  for (const auto& [seq, item] : pending_) {
    auto [live, usable] = queuedCandidatesLocked(*item, scratch);
    if (!usable) continue;  // a failing resolver adds no pressure, stale candidates neither
    // Lives for one request only, so the same pair counts again for the next request.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& c : *live) {
      if (!c.entry) continue;
      if (!seen.emplace(c.entry->NodeID, c.providerID).second) continue;
      providerPressure& p = out[c.entry->NodeID][c.providerID];
      ++p.queued;
      if (item->long_) ++p.longQueued;
    }
  }
  return out;
}

// Gives one node's pressure in one of two ways. Without tracking, or with stale caches, it walks
// every pending request; otherwise it reads counts from slotIndex_. The walk may also report
// providers absent from the record, while the index path looks up only listed ones.
// getSnapshotForNode asks just for listed providers, so it does not notice the difference.
std::map<std::string, providerPressure> modelQueueManager::nodeQueuePressureLocked(const std::string& nodeID,
                                                                                  const node::NodeRecord& record) {
  std::map<std::string, providerPressure> out;
  if (!trackingLocked() || cachesStale_) {
    // Resolver answers must be renewed: one look at every waiting request.
    std::vector<candidateNode> scratch;
    // Holds pointers into the current request's candidates, so it must be emptied before the next
    // request is looked at.
    std::vector<const std::string*> seen;
    for (const auto& [seq, item] : pending_) {
      auto [live, usable] = queuedCandidatesLocked(*item, scratch);
      if (!usable) continue;
      seen.clear();
      for (const auto& c : *live) {
        if (!c.entry || c.entry->NodeID != nodeID) continue;
        if (std::any_of(seen.begin(), seen.end(), [&c](const std::string* p) { return *p == c.providerID; })) {
          continue;
        }
        seen.push_back(&c.providerID);
        providerPressure& p = out[c.providerID];
        ++p.queued;
        if (item->long_) ++p.longQueued;
      }
    }
    // Cleared only after the full walk, when each pending request has been asked; later calls can
    // then use the index.
    if (trackingLocked()) cachesStale_ = false;
    return out;
  }
  // Every answer is current: the slot index lists, per provider, the waiting
  // requests whose candidates name it (stored candidates, or the resolver's
  // answer). Requests that arrived since the last pump are asked first.
  for (const auto& [seq, item] : freshItems_) renewAnswerLocked(*item);
  for (const auto& p : record.Providers) {
    // A provider ID listed twice in the record is worked out once.
    if (p.ID.empty() || out.count(p.ID) > 0) continue;
    auto idx = slotIndex_.find(providerSlotIndexKey(nodeID, p.ID));
    // No entry means nothing waits there. The ID stays out of the result, and getSnapshotForNode
    // reads that as zero.
    if (idx == slotIndex_.end()) continue;
    auto res = resources_.find(providerResourceKey{nodeID, p.ID});
    const bool orphan = res != resources_.end() && res->second.orphan;
    const slotEntry& e = idx->second;
    providerPressure pp;
    // Counts requests with stored candidates and those answered by a resolver together. With 5
    // items, 2 of them from a resolver, a normal provider reports 5 and an orphan 3.
    pp.queued = static_cast<int64_t>(e.items.size());
    pp.longQueued = e.longItems;
    if (orphan) {  // orphans are left out of resolver answers
      pp.queued -= e.resolverItems;
      pp.longQueued -= e.resolverLongItems;
    }
    out[p.ID] = pp;
  }
  return out;
}

// Sums in-flight and waiting work over the groups that resolve to adapterName. Waiting requests
// are judged by their stored candidates; one with several candidates on this node counts once, but
// it also counts on every other node it could go to.
std::pair<int64_t, int64_t> modelQueueManager::getStatsForAdapterLocked(const std::string& nodeID,
                                                                        const node::NodeRecord& record,
                                                                        const std::string& adapterName) {
  int64_t inFlight = 0;
  int64_t queued = 0;
  for (const auto& [key, g] : groups_) {
    auto [name, ok] = resolveSnapshotAdapterName(&record, g->adapter, g->target);
    if (!ok || name != adapterName) continue;
    // The empty provider ID selects the slot of the node itself, so work held under a provider's
    // slot is not added.
    if (auto it = g->inflight.find(slotID{nodeID, ""}); it != g->inflight.end()) inFlight += it->second;
    for (const auto& [seq, item] : g->queue) {
      const bool onNode = std::any_of(item->candidates.begin(), item->candidates.end(),
                                      [&nodeID](const candidateNode& c) { return c.entry && c.nodeID() == nodeID; });
      if (onNode) ++queued;
    }
  }
  return {inFlight, queued};
}

std::vector<orvex::ProviderSnapshot> modelQueueManager::getSnapshotForNode(const std::string& nodeID,
                                                                           const node::NodeRecord& record) {
  std::vector<orvex::ProviderSnapshot> out;
  base::MutexLock l(mu);
  // Has to precede nodeQueuePressureLocked, which trusts the cached answers unless cachesStale_ is
  // set.
  if (trackingLocked()) refreshVersionLocked();
  if (!record.Providers.empty()) {
    // The pressure of this node's providers only: what providerQueuePressureLocked
    // gives for the node, without building it for every other node.
    const std::map<std::string, providerPressure> pressure = nodeQueuePressureLocked(nodeID, record);
    for (const auto& p : record.Providers) {
      if (p.ID.empty()) continue;
      if (!config::ProviderEnabled(p)) {
        out.push_back(disabledProviderSnapshot(p));
        continue;
      }
      int64_t inFlight = 0, longInFlight = 0;
      // Looks up without inserting, so taking a snapshot never creates a resource record; a
      // provider without one reports zero in flight.
      if (auto it = resources_.find(providerResourceKey{nodeID, p.ID}); it != resources_.end()) {
        inFlight = it->second.inFlight;
        longInFlight = it->second.longInFlight;
      }
      providerPressure pp;
      if (auto it = pressure.find(p.ID); it != pressure.end()) pp = it->second;
      out.push_back(enabledProviderSnapshot(p, inFlight, pp.queued, longInFlight, pp.longQueued));
    }
    // Configured providers replace the adapter view entirely: such a node lists no adapters, even
    // if none of its providers has an ID.
    return out;
  }

  const int64_t fallback = concurrencyFallback(record);
  const auto& a = record.Adapters;
  if (a.CLI.Enabled) {
    auto [inFlight, queued] = getStatsForAdapterLocked(nodeID, record, "cli");
    out.push_back(adapterSnapshot("cli", fallback, inFlight, queued));
  }
  // Enabled instances of each adapter type in registry order (ollama, then
  // vllm, then openai_compat), each in configuration order.
  std::vector<std::pair<std::string, int64_t>> instances;
  for (const config::AdapterType* type : config::AdapterTypes()) {
    if (type->instances == nullptr) continue;
    for (const auto& i : type->instances(a)) {
      if (i.enabled) {
        // The type name given to an unnamed instance has to match what resolveSnapshotAdapterName
        // returns for it, or its groups would not be counted here.
        instances.emplace_back(i.name.empty() ? std::string(type->name) : i.name, positiveOr(i.capacity, fallback));
      }
    }
  }
  // Counts are found by name alone, so two enabled instances configured with the same name each
  // show the full figures.
  for (const auto& [name, capacity] : instances) {
    auto [inFlight, queued] = getStatsForAdapterLocked(nodeID, record, name);
    out.push_back(adapterSnapshot(name, capacity, inFlight, queued));
  }
  return out;
}

// Gives 0 both for an unknown pair and for a provider without long work in flight.
int64_t modelQueueManager::longInFlightForProvider(const std::string& nodeID, const std::string& providerID) {
  base::MutexLock l(mu);
  auto it = resources_.find(providerResourceKey{nodeID, providerID});
  return it == resources_.end() ? 0 : it->second.longInFlight;
}

}  // namespace orvex::dispatch
