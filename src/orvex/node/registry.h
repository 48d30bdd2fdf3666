#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/result.h"

namespace orvex::link {
class TcpClient;
}

namespace orvex::node {

// One connected node. The edge's connection handling builds it and hands it
// to Registry::Register; afterwards the registry and every reader share the
// same object (std::shared_ptr). Fields are written by Register before the
// entry becomes reachable and never change afterwards, except the lifecycle
// state, which UpdateLifecycle may replace while readers look at it: read it
// with LifecycleState().
class NodeEntry {
 public:
  NodeEntry() = default;
  NodeEntry(std::string node_id, std::string alias, std::shared_ptr<link::TcpClient> client = nullptr)
      : NodeID(std::move(node_id)), Alias(std::move(alias)), Client(std::move(client)) {}

  std::string NodeID;
  std::string Alias;
  std::string AgentKind;
  std::shared_ptr<link::TcpClient> Client;  // may be null
  int64_t Index = 0;
  bool HasIndex = false;

  // The lifecycle state ("connected" after Register when none was given).
  std::string LifecycleState() const;
  void SetLifecycleState(std::string state);

  // "node%d" for a registered entry; otherwise the alias, the id, or "unknown".
  std::string DisplayLabel() const;

 private:
  // A small lock of its own rather than std::atomic<std::shared_ptr>: the
  // libstdc++ 12 version of the latter releases its internal lock with a
  // relaxed store, which ThreadSanitizer reports as a race.
  mutable base::Mutex lifecycleMu_;
  std::string lifecycle_ GUARDED_BY(lifecycleMu_);
};

using NodeEntryPtr = std::shared_ptr<NodeEntry>;

// DisplayLabel of a possibly null entry ("unknown" for null).
std::string DisplayLabel(const NodeEntry* e);
inline std::string DisplayLabel(const NodeEntryPtr& e) { return DisplayLabel(e.get()); }

// The edge's directory of connected nodes: registration, resolution by id,
// alias or display label ("node0", "node1", ...), and the list in display
// order. Safe for concurrent use: registration takes the write lock,
// lookups the read lock. Lock order: the registry's lock before an entry's
// lifecycle lock (Register and UpdateLifecycle set the state under both).
class Registry {
 public:
  Registry() = default;

  // Fills in the defaults ("generic-node", "connected") and the display
  // index (the one this NodeID had before, else a preset one, else the next
  // free number), then indexes the entry by id, index and alias, replacing
  // whatever was there. An entry replaced under the same NodeID no longer
  // resolves by its alias. A null entry is ignored.
  void Register(const NodeEntryPtr& entry) EXCLUDES(mu_);
  // By exact NodeID, then exact alias, then display label; an empty ref
  // names the only connected node. Errors: "node %q not found",
  // "multiple nodes connected; select one with /node <id|alias>",
  // "no nodes connected".
  base::Result<NodeEntryPtr> Resolve(const std::string& ref) const EXCLUDES(mu_);
  // The entry registered under exactly this NodeID, or null (no alias or
  // label lookup).
  NodeEntryPtr Find(const std::string& node_id) const EXCLUDES(mu_);
  // Every registered entry in display order: ascending index, then NodeID.
  std::vector<NodeEntryPtr> All() const EXCLUDES(mu_);
  int64_t Count() const EXCLUDES(mu_);
  // Removes the node (by id, alias and label); its display index stays
  // remembered, so a reconnecting node gets its old label back.
  void Unregister(const std::string& node_id) EXCLUDES(mu_);
  // Unregisters the node only while this very entry is the one registered
  // under its id: a link that ends after its node reconnected leaves the new
  // entry alone. Returns whether the entry was removed.
  bool UnregisterEntry(const NodeEntryPtr& entry) EXCLUDES(mu_);
  // Changes the lifecycle state readers of the entry see; false when no node
  // with that id is registered.
  bool UpdateLifecycle(const std::string& node_id, const std::string& state) EXCLUDES(mu_);
  // Grows with every change of what the registry holds (registration,
  // unregistration, lifecycle update) and never otherwise: a reader that saw
  // the same number twice saw the same nodes. Read without the lock; a change
  // is counted after it is made, so whoever reads the new number sees it.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  void registerLocked(const NodeEntryPtr& entry) REQUIRES(mu_);
  void unregisterLocked(const std::string& node_id) REQUIRES(mu_);
  NodeEntryPtr resolveDisplayLabelLocked(const std::string& ref) const REQUIRES_SHARED(mu_);

  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, NodeEntryPtr> byID_ GUARDED_BY(mu_);
  std::unordered_map<std::string, NodeEntryPtr> byAlias_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, NodeEntryPtr> byIndex_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> indexByID_ GUARDED_BY(mu_);
  int64_t nextIndex_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> generation_{0};  // raised under mu_ (write)
};

std::shared_ptr<Registry> NewRegistry();

// parseDisplayNodeIndex: "node" followed by a base-10 integer >= 0 (optional
// sign, leading zeros allowed). Returns -1 when ref is not a display label.
int64_t parseDisplayNodeIndex(const std::string& ref);

}  // namespace orvex::node
