/*
 * Builds the edge's status views by joining live registry entries with stored node records and the
 * queue's provider figures. The listing starts from the registry and looks each entry up in the
 * store by id, so a stored node that isn't registered doesn't appear. The health view combines
 * that listing with the capability summary.
 */
#include "orvex/dispatch/status_provider.h"

#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/service.h"
#include "orvex/node/mapper.h"

namespace orvex::dispatch {

NodeSnapshot NodeEntrySnapshot(const node::NodeEntryPtr& entry) {
  NodeSnapshot s;
  if (!entry) return s;
  s.NodeID = entry->NodeID;
  s.Alias = entry->Alias;
  s.Label = entry->DisplayLabel();
  s.AgentKind = entry->AgentKind;
  s.LifecycleState = entry->LifecycleState();
  return s;
}

std::vector<NodeSnapshot> Service::ListNodeSnapshots() const {
  if (!registry_) return {};
  const auto entries = registry_->All();
  // Only the pointer is copied under mu_. The lock must be gone before the loop calls into the
  // queue, whose mutex comes before mu_ in the lock order.
  node::NodeStorePtr store;
  {
    base::ReaderLock lk(mu_);
    store = nodeStore_;
  }
  std::vector<NodeSnapshot> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    NodeSnapshot snap = NodeEntrySnapshot(entry);
    node::NodeRecordPtr rec = store ? store->FindByID(entry->NodeID) : nullptr;
    if (rec) {
      if (auto cfg = node::BuildConfigPayload(*rec); cfg.ok()) snap.Config = std::move(*cfg);
      if (queue_) {
        // One lock hold of the queue per node: the node's figures agree
        // with each other and with configuration refreshes.
        snap.ProviderSnapshots = queue_->getSnapshotForNode(entry->NodeID, *rec);
      } else if (!rec->Providers.empty()) {
        snap.ProviderSnapshots = staticProviderCatalogSnapshots(*rec);
      }
    }
    out.push_back(std::move(snap));
  }
  return out;
}

// Fills in the entry's own fields only: Config and ProviderSnapshots stay empty even when the node
// has a stored record.
base::Result<NodeSnapshot> Service::ResolveNodeSnapshot(const std::string& ref) const {
  auto entry = ResolveNode(ref);
  if (!entry.ok()) return entry.error();
  return NodeEntrySnapshot(*entry);
}

std::vector<orvex::EdgeCapabilitySummary> Service::GetCapabilities() const {
  if (!registry_ || registry_->Count() == 0) return {};
  orvex::EdgeCapabilitySummary s;
  s.set_kind("run");
  s.set_available(true);
  s.set_status("ready");
  s.set_summary("Generic execution node available");
  return {s};
}

std::vector<orvex::EdgeDomainAgentSummary> Service::GetDomainAgents() const { return {}; }

// The two reads aren't atomic: a first node registering between them gives empty Nodes beside a
// "run" capability.
HealthStatusView Service::HealthStatus() const {
  HealthStatusView v;
  v.Nodes = ListNodeSnapshots();
  v.Capabilities = GetCapabilities();
  return v;
}

}  // namespace orvex::dispatch
