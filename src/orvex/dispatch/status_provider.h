#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvex/control.pb.h"
#include "orvex/node/registry.h"
#include "orvex/runtime.pb.h"

// What the edge sees at this moment: per connected node its identity, its
// compiled configuration and one load snapshot per provider; the edge's
// capability summary; and the combined health view.
namespace orvex::dispatch {

// One connected node as the edge sees it.
struct NodeSnapshot {
  std::string NodeID;
  std::string Alias;
  std::string Label;  // DisplayLabel
  std::string AgentKind;
  std::string LifecycleState;
  // The compiled configuration; absent without a stored record or when it
  // does not compile.
  std::optional<orvex::NodeConfigPayload> Config;
  // One per provider with an id (or the legacy adapter snapshots of a record
  // without providers); empty without a stored record.
  std::vector<orvex::ProviderSnapshot> ProviderSnapshots;
};

// The node snapshots and the capability summary, taken one after the other.
struct HealthStatusView {
  std::vector<NodeSnapshot> Nodes;
  std::vector<orvex::EdgeCapabilitySummary> Capabilities;
};

// The entry's own fields (no configuration, no provider snapshots); a zero
// snapshot for a null entry. Takes no service lock.
NodeSnapshot NodeEntrySnapshot(const node::NodeEntryPtr& entry);

}  // namespace orvex::dispatch
