// The library's wiring of a node link into the service, over a real byte
// stream: run events reach the caller and the run hook, tunnel frames reach
// their tunnel, and the link's end reaches the service, the node's bus
// subscribers and the registry.

#include "orvex/dispatch/edge_wiring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "orvex/dispatch/dispatch.h"
#include "orvex/events/bus.h"
#include "orvex/link/tcp_client.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using testutil::WaitUntil;

using namespace std::chrono_literals;

base::Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct Edge {
  std::shared_ptr<node::Registry> registry = node::NewRegistry();
  std::shared_ptr<events::Bus> bus = events::NewBus();
  std::shared_ptr<Service> svc = New(registry, bus);
};

// One node connected over a socketpair: the edge side wired by WireNodeLink,
// the node side recording what it receives.
struct Link {
  std::shared_ptr<link::TcpClient> edge;
  std::shared_ptr<link::TcpClient> node;
  node::NodeEntryPtr entry;
  std::shared_ptr<base::Chan<std::string>> received = std::make_shared<base::Chan<std::string>>(64);

  Link(Edge& e, const std::string& id, const std::string& alias) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    edge = link::NewTcpClient(fds[0], 0, 0, EdgeParserMap());
    entry = std::make_shared<node::NodeEntry>(id, alias, edge);
    WireNodeLink(edge, e.svc, e.bus, e.registry, entry);
    e.registry->Register(entry);
    node = link::NewTcpClient(fds[1], 0, 0, link::MakeParserMap<orvex::RunRequest, orvex::ProviderTunnelRequest>());
    auto rec = received;
    link::AddListenerTyped<orvex::RunRequest>(
        *node, [rec](const std::shared_ptr<const orvex::RunRequest>& r) { rec->TryOffer("run:" + r->run_id()); });
    link::AddListenerTyped<orvex::ProviderTunnelRequest>(
        *node, [rec](const std::shared_ptr<const orvex::ProviderTunnelRequest>& r) {
          rec->TryOffer("tunnel:" + r->tunnel_id());
        });
  }
  ~Link() {
    (void)node->Close();
    (void)edge->Close();
  }
  std::string next() {
    std::string s;
    return received->Take(s, {}, In(5000ms)) == base::ChanStatus::kOk ? s : "<nothing>";
  }
};

TEST(WireNodeLinkTest, EventsFramesAndTheLinkEndReachTheService) {
  Edge e;
  Link l(e, "n1", "alpha");
  auto nodeEvents = e.bus->SubscribeNode("n1", 16);

  SubmitRunRequest req;
  req.NodeRef = "alpha";
  req.RunID = "r1";
  req.Adapter = "cli";
  auto run = e.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(l.next(), "run:r1");
  orvex::RunEvent done;
  done.set_run_id("r1");
  done.set_type("complete");
  ASSERT_TRUE(l.node->Send(done).ok());
  events::RunEventPtr ev;
  ASSERT_EQ((*run)->Stream().Events->Take(ev, {}, In(5000ms)), base::ChanStatus::kOk);
  EXPECT_EQ(ev->type(), "complete");
  (*run)->Close();

  SubmitProviderTunnelRequest treq;
  treq.NodeRef = "n1";
  treq.RunID = "t1";
  treq.Method = "POST";
  auto tunnel = e.svc->SubmitProviderTunnel(base::Context::Background(), treq);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
  EXPECT_EQ(l.next(), "tunnel:t1-tunnel");
  orvex::ProviderTunnelFrame end;
  end.set_run_id("t1");
  end.set_tunnel_id("t1-tunnel");
  end.set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  ASSERT_TRUE(l.node->Send(end).ok());
  std::shared_ptr<const orvex::ProviderTunnelFrame> frame;
  ASSERT_EQ((*tunnel)->Stream().Frames->Take(frame, {}, In(5000ms)), base::ChanStatus::kOk);
  EXPECT_EQ(frame->kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  (*tunnel)->Close();
  EXPECT_EQ(e.bus->ReplayRun("t1").size(), 0u);  // tunnel frames never travel on the bus

  // The node goes away: its subscribers hear why, and it leaves the registry.
  (void)l.node->Close();
  events::NodeEventPtr gone;
  ASSERT_EQ(nodeEvents.queue->Take(gone, {}, In(5000ms)), base::ChanStatus::kOk);
  EXPECT_EQ(gone->type(), "disconnected");
  EXPECT_EQ(gone->node_id(), "n1");
  EXPECT_EQ(gone->alias(), "alpha");
  EXPECT_EQ(gone->reason(), "remote_closed");
  EXPECT_TRUE(WaitUntil([&] { return e.registry->Count() == 0; })) << e.registry->Count();
  nodeEvents.cancel();
}

TEST(WireNodeLinkTest, AReconnectedNodeStaysRegisteredWhenItsOldLinkEnds) {
  Edge e;
  auto old = std::make_unique<Link>(e, "n1", "alpha");
  auto nodeEvents = e.bus->SubscribeNode("n1", 16);
  Link fresh(e, "n1", "alpha");  // registered again before the old link reports its end
  (void)old->node->Close();
  events::NodeEventPtr gone;
  ASSERT_EQ(nodeEvents.queue->Take(gone, {}, In(5000ms)), base::ChanStatus::kOk);
  EXPECT_EQ(gone->type(), "disconnected");
  old.reset();
  auto still = e.registry->Resolve("alpha");
  ASSERT_TRUE(still.ok()) << still.error().Message();
  EXPECT_EQ(*still, fresh.entry);
  nodeEvents.cancel();
}

}  // namespace
}  // namespace orvex::dispatch
