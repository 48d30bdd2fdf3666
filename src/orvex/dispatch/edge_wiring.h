#pragma once

#include <memory>
#include <string>

#include "orvex/link/communicator.h"
#include "orvex/node/registry.h"

namespace orvex::link {
class TcpClient;
}
namespace orvex::events {
class Bus;
}

namespace orvex::dispatch {

class Service;

// The messages the edge side of a node link must be able to parse: run
// events, tunnel frames, node command responses and node events.
link::ParserMap EdgeParserMap();

// WireNodeLink feeds what arrives on the edge side of one node's link into the
// service, the way an edge process must:
//   - every RunEvent is published on the bus, then handed to
//     HandleRunLifecycleEvent (a terminal event frees the run's slot even when
//     the run's reader fell behind and got the closing error event instead);
//   - every ProviderTunnelFrame goes to RouteProviderTunnelFrame (never to the bus);
//   - the link's end is reported to the service for this link (entry) only,
//     with the link's disconnect reason (see Service::HandleNodeDisconnect:
//     the leases granted on this link are released, its runs get a terminal
//     "error" event and its tunnels an ERROR frame, "node disconnected:
//     <reason>"), an EdgeNodeEvent of type "disconnected" (reason and error
//     text of the link's end) is published for the node's subscribers, and
//     the entry is unregistered unless the node has reconnected meanwhile.
// Call it before registering the entry (so no event is missed), and call
// Service::HandleNodeRegistered(entry->NodeID) right after Registry::Register
// (waiting requests may use the node from then on). The service, bus,
// registry and entry are held weakly. bus may be null (then nothing is
// published). Safe to call from any thread.
void WireNodeLink(const std::shared_ptr<link::TcpClient>& client, const std::shared_ptr<Service>& service,
                  const std::shared_ptr<events::Bus>& bus, const std::shared_ptr<node::Registry>& registry,
                  const node::NodeEntryPtr& entry);

}  // namespace orvex::dispatch
