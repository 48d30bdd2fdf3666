#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/result.h"
#include "orvex/config/config.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/node/registry.h"
#include "orvex/node/store.h"

// Candidate resolution: which (node, provider) places may run a request, and
// the queue policy of its model group. Pure functions of the configuration
// they are given; no lock of their own, no state.
namespace orvex::dispatch {

// How admitted work reaches its node.
using providerExecutionPath = std::string;
inline const providerExecutionPath kExecutionPathNormalized = "normalized";           // a RunRequest
inline const providerExecutionPath kExecutionPathProviderTunnel = "provider_tunnel";  // a provider tunnel

// One dispatch candidate: a connected node and, for provider-pool work, one of
// its providers with the model name it serves. A plain value, copied freely;
// the node entry is shared.
struct candidateNode {
  node::NodeEntryPtr entry;
  int64_t capacity = 0;
  int64_t priority = 0;  // smaller is better among equally loaded candidates
  std::string providerID;
  std::string providerType;  // as configured
  std::string adapter;       // providerAdapterKey
  std::string servedTarget;  // model name the catalog maps this provider to
  int64_t longContextCapacity = 0;
  providerExecutionPath executionPath;
  uint64_t leaseID = 0;  // set by admission on the candidate it returns

  // The node id, or node id + ":" + provider id when there is a provider.
  std::string slotKey() const;
  // The entry's node id ("" without an entry).
  const std::string& nodeID() const;
};

// The queue policy of a model group.
struct groupPolicy {
  int64_t maxQueue = 0;                                   // 0 or less: nothing stated
  std::chrono::nanoseconds queueTimeout{0};               // 0 or less: no time-out once settled
  bool queueTimeoutSet = false;                           // the time-out was stated explicitly
  bool operator==(const groupPolicy&) const = default;
};

inline constexpr int64_t kDefaultMaxQueue = 16;
inline constexpr std::chrono::nanoseconds kDefaultQueueTimeout = std::chrono::seconds(30);

// The answer of resolveAdapterForNode.
struct adapterResolution {
  bool supported = false;
  bool ambiguous = false;
  int64_t capacity = 0;
  int64_t maxQueue = 0;
  int64_t queueTimeoutMS = 0;
};

// Candidates plus the policy of their group.
struct resolvedCandidates {
  std::vector<candidateNode> candidates;
  groupPolicy policy;
};

// A re-resolution bound to one request (it owns its copy of the request).
using candidateResolver = std::function<base::Result<std::vector<candidateNode>>()>;

// Everything resolution reads, taken at one moment (the Service's runtime
// configuration snapshot).
// A published model catalog: shared by every snapshot and never changed (a
// refresh publishes a new one), so that taking a snapshot copies a pointer,
// not the catalog.
using ModelCatalogPtr = std::shared_ptr<const std::vector<config::ModelCatalogEntry>>;

struct runtimeConfig {
  node::NodeStorePtr store;  // may be null
  ModelCatalogPtr catalog;   // may be null: no catalog
  groupPolicy providerPoolPolicy;

  const std::vector<config::ModelCatalogEntry>& Catalog() const {
    static const std::vector<config::ModelCatalogEntry> kNone;
    return catalog ? *catalog : kNone;
  }
};

// Node mode and provider-pool mode resolution over a registry and one
// configuration snapshot (the Service wraps these as its operations).
base::Result<resolvedCandidates> resolveQueueCandidates(const SubmitRunRequest& req, const node::Registry& registry,
                                                        const runtimeConfig& cfg);
base::Result<resolvedCandidates> resolveProviderPoolCandidates(const SubmitRunRequest& req,
                                                               const node::Registry& registry,
                                                               const node::NodeStorePtr& store,
                                                               const std::vector<config::ModelCatalogEntry>& catalog);

adapterResolution resolveAdapterForNode(const node::NodeRecord* rec, const std::string& adapterType,
                                        const std::string& target);
groupPolicy groupPolicyFromRequestOrStore(const SubmitRunRequest& req, const node::NodeStorePtr& store,
                                          const std::vector<node::NodeEntryPtr>& entries);
groupPolicy groupPolicyFromStore(const node::NodeStorePtr& store, const std::vector<node::NodeEntryPtr>& entries,
                                 const std::string& adapterType, const std::string& target);
bool isProviderAdapterInstanceValid(const node::NodeRecord* rec, const std::string& adapter);
bool isProviderAvailable(const std::string& health);
providerExecutionPath classifyProviderExecutionPath(const std::string& providerType);
void applyProviderDispatchFields(candidateNode& candidate, const config::NodeProviderConf& provider);
std::string providerAdapterKey(const config::NodeProviderConf& provider);
bool providerCanServe(const config::NodeProviderConf& provider, const std::string& servedModel);
// positiveOr(Runtime.Concurrency, 1) of a record.
int64_t concurrencyFallback(const node::NodeRecord& rec);
inline int64_t positiveOr(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }
// A time-out in milliseconds as a duration (clamped to about a century either way).
std::chrono::nanoseconds durationFromMS(int64_t ms);

}  // namespace orvex::dispatch
