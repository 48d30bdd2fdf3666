#include "orvex/dispatch/provider_resolution.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/config/adapter_type.h"

namespace orvex::dispatch {

namespace {

// nodeID returns a reference, so the no-entry case needs a string that outlives the call.
const std::string kEmpty;

// Instance of any kind named name (the instance lists of each adapter type
// in registry order: ollama, then vllm, then openai_compat, each in
// configuration order): its fields, or nothing.
struct instanceFields {
  bool enabled = false;
  int64_t capacity = 0;
  int64_t maxQueue = 0;
  int64_t queueTimeoutMS = 0;
};

instanceFields fieldsOf(const config::AdapterInstance& i) {
  return instanceFields{i.enabled, i.capacity, i.maxQueue, i.queueTimeoutMS};
}

// The first match wins if two types share an instance name. A disabled instance is returned as
// well, so callers must look at enabled themselves.
std::optional<instanceFields> findInstance(const config::AdaptersConf& a, const std::string& name) {
  for (const config::AdapterType* type : config::AdapterTypes()) {
    if (type->instances == nullptr) continue;
    for (const auto& i : type->instances(a)) {
      if (i.name == name) return fieldsOf(i);
    }
  }
  return std::nullopt;
}

// The enabled instances of an adapter type with an instance list.
std::vector<instanceFields> enabledInstances(const config::AdapterType& type, const config::AdaptersConf& a) {
  // Requires type.instances to be set; both callers test that first.
  std::vector<instanceFields> out;
  for (const auto& i : type.instances(a)) {
    if (i.enabled) out.push_back(fieldsOf(i));
  }
  return out;
}

// The enabled instances behind a type route, or nothing for another key.
std::optional<std::vector<instanceFields>> typeRouteInstances(const config::AdaptersConf& a, const std::string& key) {
  const config::AdapterType* type = config::FindAdapterType(key);
  // Nothing means the key is no type route at all, while an empty list means a known route with no
  // enabled instance. The caller treats the two differently.
  if (type == nullptr || type->instances == nullptr) return std::nullopt;
  return enabledInstances(*type, a);
}

// No enabled instance still counts as supported, at the node's own capacity. A single one supplies
// the limits, so capacity 0 on a node with concurrency 4 gives 4. With two or more the route
// cannot pick one, and supported stays false beside ambiguous.
adapterResolution resolveTypeRoute(const std::vector<instanceFields>& enabled, int64_t fallback) {
  adapterResolution r;
  if (enabled.empty()) {
    r.supported = true;
    r.capacity = fallback;
    return r;
  }
  if (enabled.size() == 1) {
    r.supported = true;
    r.capacity = positiveOr(enabled[0].capacity, fallback);
    r.maxQueue = enabled[0].maxQueue;
    r.queueTimeoutMS = enabled[0].queueTimeoutMS;
    return r;
  }
  r.ambiguous = true;
  return r;
}

}  // namespace

std::string candidateNode::slotKey() const {
  // Providers on one node get separate keys, such as "n1:p1" and "n1:p2", while node-mode work
  // shares the plain "n1".
  if (providerID.empty()) return nodeID();
  std::string key;
  key.reserve(nodeID().size() + 1 + providerID.size());
  key.append(nodeID()).append(":").append(providerID);
  return key;
}

const std::string& candidateNode::nodeID() const { return entry ? entry->NodeID : kEmpty; }

// At least 1, so a record with no stated concurrency still has room for one request.
int64_t concurrencyFallback(const node::NodeRecord& rec) { return positiveOr(rec.Runtime.Concurrency, 1); }

std::chrono::nanoseconds durationFromMS(int64_t ms) {
  // Beyond about a century a time-out means "practically never"; clamping
  // keeps the nanosecond arithmetic (and every deadline built on it) in range.
  constexpr int64_t kMaxMS = int64_t{100} * 365 * 24 * 3600 * 1000;
  // The limit is 3,153,600,000,000 ms, about 3.15e18 ns, against an int64 maximum of about
  // 9.22e18. The conversion below therefore cannot overflow, and there is room left to add a
  // present-day clock reading.
  ms = std::clamp(ms, -kMaxMS, kMaxMS);
  return std::chrono::milliseconds(ms);
}

// Tries the key as an instance name, then as "cli", then as a type route, and the order matters: a
// named instance that is disabled rejects the node at once instead of falling through to its type.
// A key that matches none of these is accepted at the node's fallback capacity.
adapterResolution resolveAdapterForNode(const node::NodeRecord* rec, const std::string& adapterType,
                                        const std::string& target) {
  adapterResolution r;
  if (rec == nullptr) {
    r.supported = true;
    r.capacity = 1;
    return r;
  }
  const int64_t fallback = concurrencyFallback(*rec);
  const auto& a = rec->Adapters;
  if (auto inst = findInstance(a, adapterType)) {
    r.supported = inst->enabled;
    r.capacity = positiveOr(inst->capacity, fallback);
    r.maxQueue = inst->maxQueue;
    r.queueTimeoutMS = inst->queueTimeoutMS;
    return r;
  }
  if (adapterType == "cli") {
    const bool hasProfiles = !a.CLI.Profiles.empty();
    if (!a.CLI.Enabled) {
      r.supported = !hasProfiles;  // a node without any CLI configuration accepts cli work
      r.capacity = hasProfiles ? 0 : fallback;
      return r;
    }
    // With no target, one configured profile is enough; otherwise the target must be the exact
    // name of a profile.
    r.supported = target.empty() ? hasProfiles : a.CLI.Profiles.count(target) > 0;
    r.capacity = fallback;
    return r;
  }
  if (auto enabled = typeRouteInstances(a, adapterType)) return resolveTypeRoute(*enabled, fallback);
  r.supported = true;
  r.capacity = fallback;
  return r;
}

// The first supporting node that states either limit decides for the whole group, so the order of
// entries matters and limits are not merged across nodes.
groupPolicy groupPolicyFromStore(const node::NodeStorePtr& store, const std::vector<node::NodeEntryPtr>& entries,
                                 const std::string& adapterType, const std::string& target) {
  if (store) {
    for (const auto& e : entries) {
      if (!e) continue;
      auto rec = store->FindByID(e->NodeID);
      if (!rec) continue;
      const adapterResolution r = resolveAdapterForNode(rec.get(), adapterType, target);
      if (r.supported && (r.maxQueue > 0 || r.queueTimeoutMS > 0)) {
        // The limit left unstated is not treated alike: maxQueue 0 with 2000 ms gives 16 and 2 s,
        // but maxQueue 5 with 0 ms gives 5 and no time-out, not the 30 s default.
        return groupPolicy{positiveOr(r.maxQueue, kDefaultMaxQueue), durationFromMS(r.queueTimeoutMS), true};
      }
    }
  }
  return groupPolicy{kDefaultMaxQueue, kDefaultQueueTimeout, true};
}

groupPolicy groupPolicyFromRequestOrStore(const SubmitRunRequest& req, const node::NodeStorePtr& store,
                                          const std::vector<node::NodeEntryPtr>& entries) {
  // Stating either value in the request sets aside the nodes' limits entirely. MaxQueue 8 alone
  // gives 8 with a zero time-out, even if a node configures one.
  if (req.MaxQueue > 0 || req.QueueTimeoutMS > 0) {
    return groupPolicy{req.MaxQueue > 0 ? req.MaxQueue : kDefaultMaxQueue, durationFromMS(req.QueueTimeoutMS), true};
  }
  return groupPolicyFromStore(store, entries, req.Adapter, req.Target);
}

bool isProviderAdapterInstanceValid(const node::NodeRecord* rec, const std::string& adapter) {
  if (rec == nullptr) return true;
  const auto& a = rec->Adapters;
  if (auto inst = findInstance(a, adapter)) return inst->enabled;
  if (adapter == "cli") return a.CLI.Enabled;
  // A type route is valid when exactly one of its block and instances is enabled.
  const config::AdapterType* type = config::FindAdapterType(adapter);
  if (type == nullptr || type->instances == nullptr) return false;
  const bool block = type->blockEnabled != nullptr && type->blockEnabled(a);
  // The type's own block counts like an instance: an enabled block plus one enabled instance makes
  // 2 and is refused, as is 0.
  const int64_t count = (block ? 1 : 0) + static_cast<int64_t>(enabledInstances(*type, a).size());
  return count == 1;
}

bool isProviderAvailable(const std::string& health) {
  // " Healthy " passes after trimming and lowering; an empty or other status makes the provider
  // unavailable.
  const std::string h = config::ToLower(config::TrimSpace(health));
  return h == "available" || h == "healthy";
}

providerExecutionPath classifyProviderExecutionPath(const std::string& providerType) {
  const config::AdapterType* type = config::AdapterTypeForProvider(providerType);
  if (type != nullptr && type->kind == config::AdapterKind::kTunnel) return kExecutionPathProviderTunnel;
  // Also the answer for a provider type the registry does not know.
  return kExecutionPathNormalized;
}

std::string providerAdapterKey(const config::NodeProviderConf& provider) {
  std::string key = config::TrimSpace(provider.Adapter);
  return key.empty() ? provider.ID : key;
}

bool providerCanServe(const config::NodeProviderConf& provider, const std::string& servedModel) {
  return std::find(provider.Models.begin(), provider.Models.end(), servedModel) != provider.Models.end();
}

// Sets what comes from the provider alone; the caller fills in entry, providerID and servedTarget.
// Capacity is copied without a fallback, so the caller must have rejected values of zero or less.
void applyProviderDispatchFields(candidateNode& candidate, const config::NodeProviderConf& provider) {
  candidate.capacity = provider.Capacity;
  candidate.longContextCapacity = provider.LongContextCapacity;
  candidate.priority = provider.Priority;
  candidate.providerType = provider.Type;
  candidate.adapter = providerAdapterKey(provider);
  candidate.executionPath = classifyProviderExecutionPath(provider.Type);
}

base::Result<resolvedCandidates> resolveProviderPoolCandidates(const SubmitRunRequest& req,
                                                               const node::Registry& registry,
                                                               const node::NodeStorePtr& store,
                                                               const std::vector<config::ModelCatalogEntry>& catalog) {
  const config::ModelCatalogEntry* model = nullptr;
  for (const auto& m : catalog) {
    if (m.ID == req.ModelGroupKey) {
      model = &m;
      break;
    }
  }
  if (model == nullptr) {
    return base::Error(fmt::format("provider pool model {} not found in catalog", base::Quote(req.ModelGroupKey)));
  }
  const auto entries = registry.All();
  if (entries.empty()) return base::Error("no nodes connected");

  resolvedCandidates out;
  if (store && model->Providers) {
    const auto& served = *model->Providers;
    for (const auto& entry : entries) {
      auto rec = store->FindByID(entry->NodeID);
      if (!rec) continue;
      for (const auto& p : rec->Providers) {
        // The catalog maps provider ids to the model name each one serves. With "p1" mapped to
        // "m-7b", p1 qualifies only if its own Models list contains "m-7b", and that name becomes
        // the served target.
        auto it = served.find(p.ID);
        if (it == served.end()) continue;
        if (!config::ProviderEnabled(p)) continue;
        if (!providerCanServe(p, it->second)) continue;
        // Only an explicitly configured adapter is checked. For a blank one the key falls back to
        // the provider id, which need not name any adapter instance.
        if (!config::TrimSpace(p.Adapter).empty() && !isProviderAdapterInstanceValid(rec.get(), providerAdapterKey(p))) {
          continue;
        }
        if (!isProviderAvailable(p.Health) || p.Capacity <= 0) continue;
        candidateNode c;
        c.entry = entry;
        c.providerID = p.ID;
        c.servedTarget = it->second;
        applyProviderDispatchFields(c, p);
        out.candidates.push_back(std::move(c));
      }
    }
  }
  // Also reached when there is no store or the model lists no providers, since the whole search is
  // skipped then.
  if (out.candidates.empty()) {
    return base::Error(
        fmt::format("no connected nodes support provider pool model {}", base::Quote(req.ModelGroupKey)));
  }
  return out;
}

base::Result<resolvedCandidates> resolveQueueCandidates(const SubmitRunRequest& req, const node::Registry& registry,
                                                        const runtimeConfig& cfg) {
  if (req.ProviderPool) return resolveProviderPoolCandidates(req, registry, cfg.store, cfg.Catalog());

  resolvedCandidates out;
  if (!req.NodeRef.empty()) {
    auto resolved = registry.Resolve(req.NodeRef);
    if (!resolved.ok()) return resolved.error();
    const node::NodeEntryPtr& entry = *resolved;
    int64_t capacity = 1;
    if (cfg.store) {
      if (auto rec = cfg.store->FindByID(entry->NodeID)) {
        const adapterResolution r = resolveAdapterForNode(rec.get(), req.Adapter, req.Target);
        capacity = r.capacity;
        if (!r.supported) {
          if (r.ambiguous) {
            return base::Error(fmt::format(
                "node {}: adapter {} is ambiguous (multiple enabled instances); use an instance key",
                base::Quote(entry->NodeID), base::Quote(req.Adapter)));
          }
          return base::Error(fmt::format("node {} does not support adapter {} target {}", base::Quote(entry->NodeID),
                                         base::Quote(req.Adapter), base::Quote(req.Target)));
        }
      }
    }
    out.policy = groupPolicyFromRequestOrStore(req, cfg.store, {entry});
    candidateNode c;
    c.entry = entry;
    c.capacity = capacity;
    out.candidates.push_back(std::move(c));
    return out;
  }

  const auto entries = registry.All();
  if (entries.empty()) return base::Error("no nodes connected");
  std::vector<node::NodeEntryPtr> chosen;
  for (const auto& entry : entries) {
    int64_t capacity = 1;
    if (cfg.store) {
      if (auto rec = cfg.store->FindByID(entry->NodeID)) {
        const adapterResolution r = resolveAdapterForNode(rec.get(), req.Adapter, req.Target);
        if (!r.supported) continue;
        capacity = r.capacity;
      }
    }
    candidateNode c;
    c.entry = entry;
    c.capacity = capacity;
    out.candidates.push_back(std::move(c));
    chosen.push_back(entry);
  }
  if (out.candidates.empty()) {
    return base::Error(
        fmt::format("no nodes support adapter {} target {}", base::Quote(req.Adapter), base::Quote(req.Target)));
  }
  out.policy = groupPolicyFromRequestOrStore(req, cfg.store, chosen);
  return out;
}

}  // namespace orvex::dispatch
