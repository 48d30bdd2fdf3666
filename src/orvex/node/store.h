#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/config/config.h"

namespace orvex::node {

// One configured node: identity, registration token, adapters, providers and
// runtime settings. Read-only once added to a store; shared by reference.
struct NodeRecord {
  std::string ID;
  std::string Alias;
  std::string Token;
  std::string AgentKind;
  int64_t Index = 0;
  config::AdaptersConf Adapters;
  std::vector<config::NodeProviderConf> Providers;  // configuration order
  config::RuntimeConf Runtime;
};

using NodeRecordPtr = std::shared_ptr<const NodeRecord>;

// The configured nodes, indexed by id and by token. Filled once and then only
// read; a configuration change builds a new store. Safe for concurrent use.
class NodeStore {
 public:
  void Add(NodeRecordPtr rec) EXCLUDES(mu_);
  // The record whose ID equals id exactly, or null.
  NodeRecordPtr FindByID(const std::string& id) const EXCLUDES(mu_);
  NodeRecordPtr FindByToken(const std::string& token) const EXCLUDES(mu_);
  // Every record once, in no particular order.
  std::vector<NodeRecordPtr> All() const EXCLUDES(mu_);
  // Grows with every Add and never otherwise: a reader that saw the same
  // number twice saw the same records. Read without the lock; an Add is
  // counted after its record is in place.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, NodeRecordPtr> byToken_ GUARDED_BY(mu_);
  std::unordered_map<std::string, NodeRecordPtr> byID_ GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};  // raised under mu_ (write)
};

using NodeStorePtr = std::shared_ptr<NodeStore>;

NodeStorePtr NewNodeStore();

}  // namespace orvex::node
