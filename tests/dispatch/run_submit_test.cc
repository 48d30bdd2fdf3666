// Direct run submission over real links: the edge's TcpClient and the node's
// TcpClient talk over a socketpair, the edge side is wired to the bus and the
// service as the edge wires it.

#include <gtest/gtest.h>

#include "orvex/link/communicator.h"
#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using testing::TestEdge;
using testing::TestNode;

SubmitRunRequest runFor(const std::string& nodeRef) {
  SubmitRunRequest req;
  req.NodeRef = nodeRef;
  req.Adapter = "cli";
  req.Target = "codex";
  req.Prompt = "hi";
  return req;
}

TEST(DirectRunTest, NodeReceivesTheRequestAndTheCallerReadsItsEventsToTheEnd) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1", .alias = "alpha", .runMode = TestNode::RunMode::kComplete});
  auto req = runFor("alpha");
  req.RunID = "run-1";
  req.SessionID = "s1";
  req.TimeoutSec = 12;
  req.EstimatedInputTokens = 640;
  req.ContextClass = "long";

  auto run = edge.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(testing::readRunUntilTerminal(**run), (std::vector<std::string>{"started", "complete"}));

  ASSERT_TRUE(node->waitRuns(1));
  const auto sent = node->runs()[0];
  EXPECT_EQ(sent.run_id(), "run-1");
  EXPECT_EQ(sent.adapter(), "cli");
  EXPECT_EQ(sent.target(), "codex");
  EXPECT_EQ(sent.session_id(), "s1");
  EXPECT_EQ(sent.input().fields().at("prompt").string_value(), "hi");

  const RunDispatch d = (*run)->Dispatch();
  EXPECT_EQ(d.RunID, "run-1");
  EXPECT_EQ(d.NodeID, "n1");
  EXPECT_EQ(d.NodeLabel, "node0");
  EXPECT_EQ(d.Adapter, "cli");
  EXPECT_EQ(d.Target, "codex");
  EXPECT_EQ(d.SessionID, "s1");
  EXPECT_EQ(d.TimeoutSec, 12);
  EXPECT_EQ(d.EstimatedInputTokens, 640);
  EXPECT_EQ(d.ContextClass, "long");
  EXPECT_EQ(d.ProviderID, "");
  EXPECT_EQ(d.ExecutionPath, "");
  EXPECT_EQ(d.QueueReason, "");
  EXPECT_EQ((*run)->WaitTimeout(), 17s);

  // Closing ends the subscriptions: the queues end once drained.
  (*run)->Close();
  events::RunEventPtr ev;
  EXPECT_EQ((*run)->Stream().Events->Take(ev, {}, std::chrono::steady_clock::now() + 5s), base::ChanStatus::kClosed);
  events::NodeEventPtr nev;
  EXPECT_EQ((*run)->Stream().NodeEvents->Take(nev, {}, std::chrono::steady_clock::now() + 5s),
            base::ChanStatus::kClosed);
}

TEST(DirectRunTest, ModelGroupKeyWithoutProviderPoolGoesDirectToTheOnlyNode) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "solo"});
  auto req = runFor("");
  req.ModelGroupKey = "llama-70b";
  auto run = edge.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ((*run)->Dispatch().NodeID, "solo");
  EXPECT_EQ((*run)->Dispatch().ModelGroupKey, "llama-70b");
  EXPECT_EQ((*run)->Dispatch().QueueReason, "");
  ASSERT_TRUE(node->waitRuns(1));
  ASSERT_NE(edge.svc->queue(), nullptr);
  EXPECT_EQ(edge.svc->queue()->liveLeaseCount(), 0u);
  (*run)->Close();
}

TEST(DirectRunTest, FailuresLeaveNothingBehind) {
  TestEdge edge;
  auto a = edge.addNode({.nodeID = "a"});
  auto b = edge.addNode({.nodeID = "b"});
  // A registered node whose link is not attached.
  edge.registry->Register(std::make_shared<node::NodeEntry>("detached", "", nullptr));

  auto badInput = runFor("a");
  badInput.Input = RunInput{{"x", std::string("\xff")}};
  const struct {
    const char* name;
    SubmitRunRequest req;
    std::string want;
  } cases[] = {
      {"unknown node", runFor("nope"), "node \"nope\" not found"},
      {"ambiguous empty reference", runFor(""), "multiple nodes connected; select one with /node <id|alias>"},
      {"node without link client", runFor("detached"), "node client not connected"},
      {"input protobuf cannot carry", badInput, R"(input["x"]: invalid UTF-8 in string: "\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = edge.svc->SubmitRun(base::Context::Background(), c.req);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Message(), c.want);
  }
  EXPECT_EQ(a->runCount(), 0u);
  EXPECT_EQ(b->runCount(), 0u);
}

TEST(DirectRunTest, ForegroundRunWithoutEventBusFailsBeforeSending) {
  auto registry = node::NewRegistry();
  auto bus = events::NewBus();  // the node link publishes here; the service has no bus
  auto svc = New(registry, nullptr);
  ASSERT_EQ(svc->queue(), nullptr);
  TestNode node({.nodeID = "n1"}, svc, bus, registry);

  auto run = svc->SubmitRun(base::Context::Background(), runFor("n1"));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(), "event bus is not configured");

  // A background run needs no queues and is sent.
  auto bg = runFor("n1");
  bg.Background = true;
  auto sent = svc->SubmitRun(base::Context::Background(), bg);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ((*sent)->Stream().Events, nullptr);
  EXPECT_EQ((*sent)->Stream().NodeEvents, nullptr);
  EXPECT_TRUE((*sent)->Dispatch().Background);
  ASSERT_TRUE(node.waitRuns(1));
  EXPECT_EQ(node.runCount(), 1u);
  EXPECT_TRUE(node.runs()[0].background());
  (*sent)->Close();
}

TEST(DirectRunTest, SendOnAClosedLinkReturnsTheLinkErrorAndClosesTheSubscription) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  // The link ends locally; the entry stays registered for this test.
  (void)node->edgeClient()->Close();
  edge.registry->Register(node->entry());

  auto req = runFor("n1");
  req.RunID = "lost-run";
  auto run = edge.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(base::Is(run.error(), link::ErrNotConnected));
  // The run's subscription is gone: an event for it reaches nobody.
  auto ev = std::make_shared<orvex::RunEvent>();
  ev->set_run_id("lost-run");
  ev->set_type("chunk");
  edge.bus->PublishRun(ev);
  EXPECT_EQ(edge.bus->Stats().DroppedRunEvents, 0u);
}

TEST(DirectRunTest, ConcurrentSubmissionsEachGetTheirOwnEvents) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1", .runMode = TestNode::RunMode::kComplete});
  constexpr int kRuns = 16;
  std::vector<std::thread> threads;
  std::atomic<int> completed{0};
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      auto req = runFor("n1");
      req.RunID = "run-" + std::to_string(i);
      auto run = edge.svc->SubmitRun(base::Context::Background(), req);
      ASSERT_TRUE(run.ok()) << run.error().Message();
      if (testing::readRunUntilTerminal(**run) == std::vector<std::string>{"started", "complete"}) ++completed;
      (*run)->Close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed.load(), kRuns);
  EXPECT_EQ(node->runCount(), static_cast<size_t>(kRuns));
}

// A run id in flight on the direct path (the node has not ended the run)
// is refused to every later submission, direct or queued, so that nobody
// else can subscribe to that run's events; the id is free again after the
// run's terminal event, or after the end of the link it was sent on.
TEST(DirectRunTest, ARunIdInFlightIsRefusedOnEveryPathUntilTheRunEnds) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  edge.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("p", "ollama", "", {"m-served"}, 4)})}),
      {testing::makeCatalogEntry("m", {{"p", "m-served"}})}, {});
  auto req = runFor("n1");
  req.RunID = "mine";
  auto first = edge.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(first.ok()) << first.error().Message();

  SubmitRunRequest queued = req;
  queued.NodeRef.clear();
  queued.ModelGroupKey = "m";
  queued.ProviderPool = true;
  for (const SubmitRunRequest& again : {req, queued}) {
    SCOPED_TRACE(again.ProviderPool ? "queued" : "direct");
    auto r = edge.svc->SubmitRun(base::Context::Background(), again);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrRunInFlight));
    EXPECT_EQ(r.error().Message(), "run \"mine\" is already in flight");
  }
  ASSERT_TRUE(node->waitRuns(1));
  EXPECT_EQ(edge.svc->queue()->leaseStats().grants, 0u);  // the queued one never took a slot

  ASSERT_TRUE(node->sendRunEvent("mine", "complete").ok());
  ASSERT_TRUE(WaitUntil([&] { return edge.svc->queue()->directRunCount() == 0; }));
  auto reused = edge.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(reused.ok()) << reused.error().Message();

  // The link ends without a terminal event: the id is free with it.
  node->disconnect();
  ASSERT_TRUE(WaitUntil([&] { return edge.svc->queue()->directRunCount() == 0; }));
  auto other = edge.addNode({.nodeID = "n2"});
  req.NodeRef = "n2";
  auto afterEnd = edge.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(afterEnd.ok()) << afterEnd.error().Message();
}

}  // namespace
}  // namespace orvex::dispatch
