// End-to-end flows over real byte streams with several simulated nodes: the
// road of provider-pool runs and tunnels from submission through admission,
// the node's answers, the run end or terminal frame, and the next waiter.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using testing::TestEdge;
using testing::TestNode;

// NodeRef stays unset, so the pool picks the node. The model argument is the catalog key, such as
// "m", and not the name a provider serves it under, such as "m-s".
SubmitRunRequest poolRun(const std::string& model, const std::string& runID) {
  SubmitRunRequest req;
  req.RunID = runID;
  req.ModelGroupKey = model;
  req.ProviderPool = true;
  req.Prompt = "go";
  return req;
}

// Four nodes with two slots each give 4 x 2 = 8 slots, so eight concurrent runs fill the pool
// exactly and a ninth has to wait.
TEST(IntegrationTest, PoolRunsSpreadOverNodesByLoadAndTheNextWaiterTakesAFreedSlot) {
  TestEdge edge;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<node::NodeRecordPtr> records;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "n" + std::to_string(i);
    nodes.push_back(edge.addNode({.nodeID = id}));
    records.push_back(testing::makeRecord(id, {testing::makeProvider("p", "ollama", "", {"m-s"}, 2)}));
  }
  // All four records use the same provider id "p", so the single catalog mapping from "p" to "m-s"
  // makes each node a candidate for "m".
  edge.svc->SetRuntimeConfig(testing::makeStore(records), {testing::makeCatalogEntry("m", {{"p", "m-s"}})}, {});

  // The vector gets its full size before the threads start. Each thread writes only its own
  // element, and the elements are read after the joins, so no lock is needed.
  std::vector<std::shared_ptr<RunResult>> runs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = edge.svc->SubmitRun(base::Context::Background(), poolRun("m", "run-" + std::to_string(i)));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // "dispatched" is the reason given to a run that got a slot without waiting; the ninth run
      // below reports "capacity_full" instead.
      EXPECT_EQ((*r)->Dispatch().QueueReason, "dispatched");
      runs[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> perNode;
  for (const auto& r : runs) ++perNode[r->Dispatch().NodeID];
  // The split is exact whatever order the threads arrive in: no node can take more than two, and
  // eight runs need all eight slots.
  for (const auto& n : nodes) EXPECT_EQ(perNode[n->id()], 2) << n->id();

  // Every slot is taken: the ninth run waits.
  base::Result<std::shared_ptr<RunResult>> ninth = base::Error("");
  // The waiter thread writes ninth by reference, so the test may read it only after waiter.join().
  std::thread waiter([&] { ninth = edge.svc->SubmitRun(base::Context::Background(), poolRun("m", "run-9")); });
  // The thread may not have reached the queue yet, so the count is polled. Completing a run
  // earlier could let the ninth find a free slot and report "dispatched".
  ASSERT_TRUE(WaitUntil([&] { return edge.svc->queue()->pendingCount() == 1; }));

  // The node answers one run of n2 with "complete"; the caller sees it and the
  // freed slot goes to the waiter on that node.
  std::shared_ptr<RunResult> onN2;
  // Two runs sit on n2 and the loop has no break, so the one with the higher index is used.
  for (const auto& r : runs) {
    if (r->Dispatch().NodeID == "n2") onN2 = r;
  }
  ASSERT_NE(onN2, nullptr);
  ASSERT_TRUE(nodes[2]->sendRunEvent(onN2->Dispatch().RunID, "chunk", "partial").ok());
  ASSERT_TRUE(nodes[2]->sendRunEvent(onN2->Dispatch().RunID, "complete").ok());
  EXPECT_EQ(testing::readRunUntilTerminal(*onN2), (std::vector<std::string>{"chunk", "complete"}));
  waiter.join();
  ASSERT_TRUE(ninth.ok()) << ninth.error().Message();
  EXPECT_EQ((*ninth)->Dispatch().NodeID, "n2");
  EXPECT_EQ((*ninth)->Dispatch().QueueReason, "capacity_full");
  // The two original runs plus the ninth make three. Receipt is waited for because the submit can
  // return before the node has read the message.
  ASSERT_TRUE(nodes[2]->waitRuns(3));
  for (auto& r : runs) r->Close();
  (*ninth)->Close();
}

// Model A is served on nodes 1 and 2, model B only on node 2, each provider
// with one slot shared by both models.
TEST(IntegrationTest, ProviderCapacityIsSharedAcrossCatalogModels) {
  TestEdge edge;
  auto n1 = edge.addNode({.nodeID = "n1"});
  auto n2 = edge.addNode({.nodeID = "n2"});
  // Only p2 serves both models, and its capacity is 1. A run of B therefore takes the very slot
  // that a run of A could have used on n2.
  edge.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("p1", "ollama", "", {"a-1"}, 1)}),
                          testing::makeRecord("n2", {testing::makeProvider("p2", "ollama", "", {"a-2", "b-2"}, 1)})}),
      {testing::makeCatalogEntry("A", {{"p1", "a-1"}, {"p2", "a-2"}}), testing::makeCatalogEntry("B", {{"p2", "b-2"}})},
      {});
  auto b = edge.svc->SubmitRun(base::Context::Background(), poolRun("B", "b1"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Dispatch().NodeID, "n2");
  // p2's slot is held by b1, so n1 is the only node with room for A.
  auto a = edge.svc->SubmitRun(base::Context::Background(), poolRun("A", "a1"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->Dispatch().NodeID, "n1");

  base::Result<std::shared_ptr<RunResult>> a2 = base::Error("");
  std::thread waiter([&] { a2 = edge.svc->SubmitRun(base::Context::Background(), poolRun("A", "a2")); });
  ASSERT_TRUE(WaitUntil([&] { return edge.svc->queue()->pendingCount() == 1; }));
  // The waiter loses one of its two candidates. The other, p2, is still busy with b1, so the
  // request must neither be dropped nor start.
  n1->disconnect();
  ASSERT_TRUE(WaitUntil([&] { return !edge.registry->Resolve("n1").ok(); }));
  EXPECT_EQ(edge.svc->queue()->pendingCount(), 1u);
  // The run that ends belongs to model B while the waiter asked for A, so the freed slot has to be
  // offered across model groups.
  ASSERT_TRUE(n2->sendRunEvent("b1", "complete").ok());
  waiter.join();
  ASSERT_TRUE(a2.ok()) << a2.error().Message();
  EXPECT_EQ((*a2)->Dispatch().NodeID, "n2");
  // The target is the served name for the model requested, "a-2", although the slot was last used
  // for "b-2".
  EXPECT_EQ((*a2)->Dispatch().Target, "a-2");
  ASSERT_TRUE(n2->waitRuns(2));
  // Index 0 is b1, which reached n2 first; index 1 is the run that waited.
  EXPECT_EQ(n2->runs()[1].target(), "a-2");
}

TEST(IntegrationTest, RefreshRaisingACapacityStartsWaitingWork) {
  TestEdge edge;
  auto n1 = edge.addNode({.nodeID = "n1"});
  // Replaces the whole runtime configuration with one that differs only in the provider's
  // capacity.
  auto configure = [&](int64_t capacity) {
    edge.svc->SetRuntimeConfig(
        testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("p", "vllm", "", {"m-s"}, capacity)})}),
        {testing::makeCatalogEntry("m", {{"p", "m-s"}})}, {});
  };
  configure(1);
  auto first = edge.svc->SubmitRun(base::Context::Background(), poolRun("m", "r1"));
  ASSERT_TRUE(first.ok());
  std::vector<base::Result<std::shared_ptr<RunResult>>> waiting(2, base::Error(""));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      waiting[i] = edge.svc->SubmitRun(base::Context::Background(), poolRun("m", "w" + std::to_string(i)));
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return edge.svc->queue()->pendingCount() == 2; }));
  configure(3);  // two more slots: both waiters start without any other call
  // No run has ended, so these joins return only if the refresh itself wakes the waiters.
  for (auto& w : waiters) w.join();
  for (const auto& w : waiting) ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(n1->waitRuns(3));
  // r1 keeps its lease across the refresh: 1 held + 2 started = 3, which is the new capacity.
  EXPECT_EQ(edge.svc->queue()->resourceState("n1", "p")->inFlight, 3);
}

// Runs and tunnels of one pool share the slots: a tunnel that ends frees its
// slot for a waiting run.
TEST(IntegrationTest, TunnelFramesInOrderAndItsSlotGoesToAWaitingPoolRun) {
  TestEdge edge;
  // In kHold mode the tunnel stays open until the test sends its frames by hand, which keeps the
  // only slot taken while the second request queues.
  auto tn = edge.addNode({.nodeID = "gpu", .tunnelMode = TestNode::TunnelMode::kHold});
  edge.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("gpu", {testing::makeProvider("vl", "vllm", "", {"m-s"}, 1)})}),
      {testing::makeCatalogEntry("m", {{"vl", "m-s"}})}, {});

  ProviderPoolDispatchRequest req;
  req.Run = poolRun("m", "t1");
  req.Tunnel.RunID = "t1";
  req.Tunnel.Method = "POST";
  req.Tunnel.Path = "/v1/chat/completions";
  req.Tunnel.Stream = true;
  auto res = edge.svc->SubmitProviderPool(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // The request carries both a run and a tunnel form. Path tells which one was dispatched, and so
  // that res->Tunnel is the handle to read.
  ASSERT_EQ(res->Path, "provider_tunnel");

  ProviderPoolDispatchRequest next = req;
  next.Run.RunID = "t2";
  next.Tunnel.RunID = "t2";
  base::Result<ProviderPoolDispatchResult> second = base::Error("");
  std::thread waiter([&] { second = edge.svc->SubmitProviderPool(base::Context::Background(), next); });
  ASSERT_TRUE(WaitUntil([&] { return edge.svc->queue()->pendingCount() == 1; }));

  // The node has to know t1 before it can answer on it, so its arrival is awaited before the first
  // frame.
  ASSERT_TRUE(tn->waitTunnels(1));
  ASSERT_TRUE(tn->sendFrame("t1", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "", 200).ok());
  ASSERT_TRUE(tn->sendFrame("t1", 1, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "data: {}\n\n").ok());
  ASSERT_TRUE(tn->sendFrame("t1", 2, orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE).ok());
  ASSERT_TRUE(tn->sendFrame("t1", 3, orvex::PROVIDER_TUNNEL_FRAME_KIND_END).ok());
  const auto frames = testing::readTunnel(*res->Tunnel);
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i]->sequence(), i);
  EXPECT_EQ(frames[1]->body(), "data: {}\n\n");

  // The second request gets through before Close is called on the first handle, so the end of the
  // tunnel alone must have freed the slot.
  waiter.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->DispatchInfo.QueueReason, "capacity_full");
  res->Tunnel->Close();
  // The one lease counted here is t2's. If closing the finished t1 gave its slot back again, this
  // would read 0.
  EXPECT_EQ(edge.svc->queue()->resourceState("gpu", "vl")->inFlight, 1);
  // t2 never received a terminal frame, so here it is Close that returns the lease.
  second->Tunnel->Close();
  EXPECT_EQ(edge.svc->queue()->resourceState("gpu", "vl")->inFlight, 0);
}

// A node that disconnects while a tunnel is open: the lease goes with the
// node, and closing the handle later gives nothing back twice.
TEST(IntegrationTest, DisconnectWhileATunnelIsOpen) {
  TestEdge edge;
  // Node a keeps its tunnel open so that the disconnect hits it midway, while b answers by itself
  // and lets the second tunnel finish.
  auto a = edge.addNode({.nodeID = "a", .tunnelMode = TestNode::TunnelMode::kHold});
  auto b = edge.addNode({.nodeID = "b", .tunnelMode = TestNode::TunnelMode::kStream});
  edge.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("a", {testing::makeProvider("v", "vllm", "", {"m-s"}, 1)}),
                          testing::makeRecord("b", {testing::makeProvider("v", "vllm", "", {"m-s"}, 1)})}),
      {testing::makeCatalogEntry("m", {{"v", "m-s"}})}, {});
  SubmitProviderTunnelRequest req;
  req.ModelGroupKey = "m";
  req.ProviderPool = true;
  req.NodeRef = "";
  req.RunID = "first";
  auto t1 = edge.svc->SubmitProviderTunnel(base::Context::Background(), req);
  ASSERT_TRUE(t1.ok());
  ASSERT_EQ((*t1)->Dispatch().NodeID, "a");  // equal load: sorted by node id

  a->disconnect();
  // The lease has to be gone before Close, so that closing the handle meets a lease already
  // released with the node.
  ASSERT_TRUE(WaitUntil([&] { return !edge.svc->queue()->leaseForRun("first").has_value(); }));
  (*t1)->Close();

  req.RunID = "second";
  auto t2 = edge.svc->SubmitProviderTunnel(base::Context::Background(), req);
  ASSERT_TRUE(t2.ok()) << t2.error().Message();
  EXPECT_EQ((*t2)->Dispatch().NodeID, "b");
  EXPECT_EQ(testing::readTunnel(**t2).size(), 3u);  // RESPONSE_START, BODY, END
  // Close has not been called on t2 yet; its END frame has already returned the slot.
  EXPECT_EQ(edge.svc->queue()->resourceState("b", "v")->inFlight, 0);
  EXPECT_EQ(edge.svc->queue()->liveLeaseCount(), 0u);
  (*t2)->Close();
}

}  // namespace
}  // namespace orvex::dispatch
