#include "orvex/dispatch/edge_wiring.h"

#include "orvex/base/format.h"
#include "orvex/dispatch/service.h"
#include "orvex/events/bus.h"
#include "orvex/link/tcp_client.h"
#include "orvex/runtime.pb.h"

namespace orvex::dispatch {

link::ParserMap EdgeParserMap() {
  return link::MakeParserMap<orvex::RunEvent, orvex::ProviderTunnelFrame, orvex::NodeCommandResponse,
                             orvex::EdgeNodeEvent>();
}

void WireNodeLink(const std::shared_ptr<link::TcpClient>& client, const std::shared_ptr<Service>& service,
                  const std::shared_ptr<events::Bus>& bus, const std::shared_ptr<node::Registry>& registry,
                  const node::NodeEntryPtr& entry) {
  if (!client || !entry) return;
  std::weak_ptr<Service> wsvc = service;
  std::weak_ptr<events::Bus> wbus = bus;
  std::weak_ptr<node::Registry> wreg = registry;
  // The entry holds the client: the listeners keep only a weak reference to
  // it, so the link does not keep itself alive.
  std::weak_ptr<node::NodeEntry> wentry = entry;

  link::AddListenerTyped<orvex::RunEvent>(*client, [wsvc, wbus](const std::shared_ptr<const orvex::RunEvent>& ev) {
    if (auto b = wbus.lock()) b->PublishRun(ev);
    if (auto s = wsvc.lock()) s->HandleRunLifecycleEvent(ev);
  });
  // Routing a tunnel frame never waits (the tunnel's queue is bounded by
  // bytes and ends a reader that falls behind): it runs on the link's reader
  // thread, without a hand-off to the receive thread.
  link::AddInlineListenerTyped<orvex::ProviderTunnelFrame>(
      *client, [wsvc](const std::shared_ptr<const orvex::ProviderTunnelFrame>& frame) {
        if (auto s = wsvc.lock()) s->RouteProviderTunnelFrame(frame);
      });

  const std::string nodeID = entry->NodeID;
  const std::string alias = entry->Alias;
  client->AddDisconnectListener([wsvc, wbus, wreg, wentry, nodeID, alias](const std::shared_ptr<link::TcpClient>& c) {
    const auto info = c->DisconnectInfo();
    // This link's leases, runs and tunnels only: the node may already be
    // back on another link.
    if (auto s = wsvc.lock()) s->handleLinkEnd(nodeID, wentry, info.Reason);
    if (auto b = wbus.lock()) {
      auto ev = std::make_shared<orvex::EdgeNodeEvent>();
      const int64_t now = base::UnixNanos();
      ev->set_event_id("disconnect-" + std::to_string(now));
      ev->set_type("disconnected");
      ev->set_source("link");
      ev->set_node_id(nodeID);
      ev->set_alias(alias);
      ev->set_reason(info.Reason);
      if (!info.Error.empty()) (*ev->mutable_metadata())["error"] = info.Error;
      ev->set_timestamp(now);
      b->PublishNode(std::move(ev));
    }
    if (auto r = wreg.lock()) {
      if (auto e = wentry.lock()) r->UnregisterEntry(e);
    }
  });
}

}  // namespace orvex::dispatch
