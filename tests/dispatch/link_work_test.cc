// The end of a node link over real links (socketpair, wired by WireNodeLink):
// it releases only the leases granted on that link, ends the runs and tunnels
// in flight on it at once, and a node that registers again is offered the
// requests waiting for it.

#include "orvex/dispatch/link_work.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvex/base/context.h"
#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using testing::TestEdge;
using testing::TestNode;

base::Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Node n1 (however often it connects) with provider "p" of the given
// capacity serving catalog model "m" as "m-served".
class LinkEndTest : public ::testing::Test {
 protected:
  void configure(int64_t capacity) {
    edge_.svc->SetRuntimeConfig(
        testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("p", "ollama", "", {"m-served"}, capacity)})}),
        {testing::makeCatalogEntry("m", {{"p", "m-served"}})}, {});
  }
  static SubmitRunRequest pooled(const std::string& runID) {
    SubmitRunRequest req;
    req.RunID = runID;
    req.ModelGroupKey = "m";
    req.ProviderPool = true;
    req.Prompt = "p";
    return req;
  }
  int64_t inFlight() {
    auto r = edge_.svc->queue()->resourceState("n1", "p");
    return r ? r->inFlight : 0;
  }
  // Closes the node's side of a link and waits until the edge has handled
  // its end (the wiring publishes "disconnected" after the service's hook).
  void disconnectAndWait(TestNode& n) {
    auto sub = edge_.bus->SubscribeNode(n.id(), 16);
    n.disconnect();
    while (true) {
      events::NodeEventPtr ev;
      ASSERT_EQ(sub.queue->Take(ev, {}, In(10s)), base::ChanStatus::kOk);
      if (ev->type() == "disconnected") break;
    }
    sub.cancel();
  }

  TestEdge edge_;
};

// The node reconnects, work is admitted on its new link, and only then does
// the old link report its end: the new link's lease stays, the provider of
// capacity 1 admits nothing more, and the run's own end frees the slot.
TEST_F(LinkEndTest, TheLateEndOfAReplacedLinkLeavesTheNewLinksLeases) {
  configure(1);
  auto old = edge_.addNode({.nodeID = "n1"});
  auto fresh = edge_.addNode({.nodeID = "n1"});  // registered again under the same id
  auto run = edge_.svc->SubmitRun(base::Context::Background(), pooled("r1"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE(fresh->waitRuns(1));
  EXPECT_EQ(old->runCount(), 0u);

  disconnectAndWait(*old);
  EXPECT_EQ(inFlight(), 1);
  EXPECT_TRUE(edge_.svc->queue()->leaseForRun("r1").has_value());
  EXPECT_EQ(*edge_.registry->Resolve("n1"), fresh->entry());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto second = edge_.svc->SubmitRun(ctx, pooled("r2"));
  cancel();
  ASSERT_FALSE(second.ok());  // capacity 1 is not granted twice
  EXPECT_EQ(fresh->runCount(), 1u);

  ASSERT_TRUE(fresh->sendRunEvent("r1", "complete").ok());
  ASSERT_TRUE(WaitUntil([&] { return inFlight() == 0; }));
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  (*run)->Close();
}

// A request waits for n1's only slot; n1 goes away (the waiting request
// must not be sent to the dead link) and connects again: once the edge calls
// HandleNodeRegistered the request is dispatched to the new link at once.
TEST_F(LinkEndTest, AReconnectedNodeIsOfferedTheRequestsWaitingForIt) {
  configure(1);
  auto first = edge_.addNode({.nodeID = "n1"});
  auto busy = edge_.svc->SubmitRun(base::Context::Background(), pooled("busy"));
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  // Sent is not yet received: the node reads it on its own thread.
  ASSERT_TRUE(first->waitRuns(1));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::Result<std::shared_ptr<RunResult>> waiting = base::Error("not run");
  std::jthread waiter([&, ctx = ctx] { waiting = edge_.svc->SubmitRun(ctx, pooled("w")); });
  ASSERT_TRUE(WaitUntil([&] { return edge_.svc->queue()->pendingCount() == 1; }));

  disconnectAndWait(*first);
  ASSERT_TRUE(WaitUntil([&] { return edge_.registry->Count() == 0; }));
  EXPECT_EQ(edge_.svc->queue()->pendingCount(), 1u);
  EXPECT_EQ(first->runCount(), 1u);

  auto again = edge_.addNode({.nodeID = "n1"});
  ASSERT_TRUE(again->waitRuns(1));
  waiter.join();
  cancel();
  ASSERT_TRUE(waiting.ok()) << waiting.error().Message();
  EXPECT_EQ((*waiting)->Dispatch().NodeID, "n1");
  EXPECT_EQ((*waiting)->Dispatch().QueueReason, "capacity_full");
  EXPECT_EQ(again->runs()[0].run_id(), "w");
  EXPECT_EQ(inFlight(), 1);
  (*waiting)->Close();
  (*busy)->Close();
}

// The node goes away in the middle of a queued run, a direct run, a queued
// tunnel and a direct tunnel: each caller's read ends promptly with an error
// naming the disconnect (frames the node sent before come first), and every
// slot is given back once.
TEST_F(LinkEndTest, ANodesEndEndsItsRunsAndTunnelsAtOnce) {
  configure(3);
  auto n = edge_.addNode({.nodeID = "n1"});
  const auto ctx = base::Context::Background();
  auto queuedRun = edge_.svc->SubmitRun(ctx, pooled("qr"));
  SubmitRunRequest direct;
  direct.NodeRef = "n1";
  direct.RunID = "dr";
  auto directRun = edge_.svc->SubmitRun(ctx, direct);
  SubmitProviderTunnelRequest tq;
  tq.RunID = "qt";
  tq.ModelGroupKey = "m";
  tq.ProviderPool = true;
  auto queuedTunnel = edge_.svc->SubmitProviderTunnel(ctx, tq);
  SubmitProviderTunnelRequest td;
  td.NodeRef = "n1";
  td.RunID = "dt";
  auto directTunnel = edge_.svc->SubmitProviderTunnel(ctx, td);
  ASSERT_TRUE(queuedRun.ok() && directRun.ok() && queuedTunnel.ok() && directTunnel.ok());
  ASSERT_TRUE(n->waitRuns(2));
  ASSERT_TRUE(n->waitTunnels(2));
  EXPECT_EQ(inFlight(), 2);

  // A frame sent before the end reaches the caller before the error.
  ASSERT_TRUE(n->sendFrame("qt", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "", 200).ok());
  ProviderTunnelFramePtr start;
  ASSERT_EQ((*queuedTunnel)->Stream().Frames->Take(start, {}, In(10s)), base::ChanStatus::kOk);
  EXPECT_EQ(start->kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);

  n->disconnect();
  const std::string want = "node disconnected: remote_closed";
  for (auto* run : {&*queuedRun, &*directRun}) {
    auto q = (*run)->Stream().Events;
    events::RunEventPtr ev;
    ASSERT_EQ(q->Take(ev, {}, In(10s)), base::ChanStatus::kOk) << (*run)->Dispatch().RunID;
    EXPECT_EQ(ev->type(), "error");
    EXPECT_EQ(ev->error(), want);
    EXPECT_EQ(ev->run_id(), (*run)->Dispatch().RunID);
  }
  for (auto* tunnel : {&*queuedTunnel, &*directTunnel}) {
    auto frames = testing::readTunnel(**tunnel, 10s);
    ASSERT_EQ(frames.size(), 1u) << (*tunnel)->Dispatch().RunID;
    EXPECT_EQ(frames[0]->kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
    EXPECT_EQ(frames[0]->error(), want);
    EXPECT_EQ(frames[0]->tunnel_id(), (*tunnel)->Dispatch().RunID + "-tunnel");
    EXPECT_TRUE((*tunnel)->Stream().Frames->Closed());
  }
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  (*queuedTunnel)->Close();
  (*directTunnel)->Close();
  (*queuedRun)->Close();
  (*directRun)->Close();
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(edge_.svc->links()->linkCount(), 0u);
}

// Without a link identity nothing is released; runs that ended on their
// own are not ended again by their link's later end.
TEST_F(LinkEndTest, FinishedWorkIsForgottenAndANullEntryChangesNothing) {
  configure(2);
  auto n = edge_.addNode({.nodeID = "n1"});
  auto run = edge_.svc->SubmitRun(base::Context::Background(), pooled("done"));
  ASSERT_TRUE(run.ok());
  edge_.svc->HandleNodeDisconnect(nullptr, "disconnected");
  EXPECT_EQ(inFlight(), 1);
  ASSERT_TRUE(n->sendRunEvent("done", "complete").ok());
  EXPECT_EQ(testing::readRunUntilTerminal(**run), std::vector<std::string>{"complete"});
  ASSERT_TRUE(WaitUntil([&] { return edge_.svc->links()->linkCount() == 0; }));
  disconnectAndWait(*n);
  events::RunEventPtr extra;
  EXPECT_EQ((*run)->Stream().Events->TryTake(extra), base::ChanStatus::kEmpty);
  (*run)->Close();
}

}  // namespace
}  // namespace orvex::dispatch
