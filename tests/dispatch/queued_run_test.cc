// Queued (provider-pool) runs over real links and the hooks that end them:
// HandleRunLifecycleEvent and HandleNodeDisconnect, fed by the links.

#include <gtest/gtest.h>

#include <atomic>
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

// Nodes n1..nN, each with one provider "p" of the given capacity serving the
// catalog model "m" as "m-served".
class QueuedRunTest : public ::testing::Test {
 protected:
  // Nodes join the edge before the config names them. Ids count from 1 and nodes_ from 0, so n1 is
  // nodes_[0]; tests that map a NodeID back to its TestNode depend on this.
  void start(int nodes, int64_t capacity) {
    std::vector<node::NodeRecordPtr> records;
    for (int i = 1; i <= nodes; ++i) {
      const std::string id = "n" + std::to_string(i);
      nodes_.push_back(edge_.addNode({.nodeID = id}));
      records.push_back(testing::makeRecord(id, {testing::makeProvider("p", "ollama", "", {"m-served"}, capacity)}));
    }
    edge_.svc->SetRuntimeConfig(testing::makeStore(records), {testing::makeCatalogEntry("m", {{"p", "m-served"}})},
                                {});
  }
  // Adapter and Target hold values that no provider here uses, so a test that sees "p" and
  // "m-served" at the node knows that admission replaced them.
  static SubmitRunRequest pooled(const std::string& runID) {
    SubmitRunRequest req;
    req.RunID = runID;
    req.ModelGroupKey = "m";
    req.ProviderPool = true;
    req.Adapter = "caller-adapter";
    req.Target = "caller-target";
    req.Prompt = "p";
    return req;
  }
  base::Result<std::shared_ptr<RunResult>> submit(const SubmitRunRequest& req,
                                                  const base::Context& ctx = base::Context::Background()) {
    return edge_.svc->SubmitRun(ctx, req);
  }
  // Fixed to provider "p", and an unknown resource also reads as 0. A test with another provider
  // id must ask resourceState itself, or a zero would prove nothing.
  int64_t inFlight(const std::string& nodeID) {
    auto r = edge_.svc->queue()->resourceState(nodeID, "p");
    return r ? r->inFlight : 0;
  }
  modelQueueManager& queue() { return *edge_.svc->queue(); }

  // Declared before nodes_ because members are destroyed in reverse order: the nodes and their
  // links go first, while the edge still exists.
  TestEdge edge_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(QueuedRunTest, AdmittedRunIsRewrittenToTheProviderAndHoldsItsSlotUntilItsTerminalEvent) {
  start(1, 2);
  auto run = submit(pooled("r1"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const RunDispatch d = (*run)->Dispatch();
  EXPECT_EQ(d.NodeID, "n1");
  EXPECT_EQ(d.NodeLabel, "node0");
  EXPECT_EQ(d.Adapter, "p");  // a provider without adapter is reached under its id
  EXPECT_EQ(d.Target, "m-served");
  EXPECT_EQ(d.ProviderID, "p");
  EXPECT_EQ(d.ProviderType, "ollama");
  EXPECT_EQ(d.ExecutionPath, "normalized");
  EXPECT_EQ(d.QueueReason, "dispatched");
  EXPECT_EQ(d.ModelGroupKey, "m");
  // The run reaches the node over the link after submit has returned, so indexing runs() has to
  // wait for it.
  ASSERT_TRUE(nodes_[0]->waitRuns(1));
  EXPECT_EQ(nodes_[0]->runs()[0].run_id(), "r1");
  EXPECT_EQ(nodes_[0]->runs()[0].adapter(), "p");
  EXPECT_EQ(nodes_[0]->runs()[0].target(), "m-served");
  EXPECT_EQ(inFlight("n1"), 1);

  // Closing the handle ends the subscriptions, not the lease.
  (*run)->Close();
  EXPECT_EQ(inFlight("n1"), 1);
  EXPECT_TRUE(queue().leaseForRun("r1").has_value());

  // Non-terminal types, also one differing only in case, change nothing.
  for (const char* type : {"chunk", "started", "Complete"}) ASSERT_TRUE(nodes_[0]->sendRunEvent("r1", type).ok());
  ASSERT_TRUE(nodes_[0]->sendRunEvent("other-run", "complete").ok());  // a run without lease
  // To show that nothing changed, the events must first have been handled. Polling for a count of
  // 1 would succeed at once, since it is 1 already.
  ASSERT_TRUE(nodes_[0]->syncFromNode());
  EXPECT_EQ(inFlight("n1"), 1);
  ASSERT_TRUE(nodes_[0]->sendRunEvent("r1", "complete").ok());
  ASSERT_TRUE(WaitUntil([&] { return inFlight("n1") == 0; }));
  EXPECT_EQ(queue().liveLeaseCount(), 0u);
  ASSERT_TRUE(nodes_[0]->sendRunEvent("r1", "error").ok());  // a second terminal event: nothing left to free
  ASSERT_TRUE(nodes_[0]->syncFromNode());
  EXPECT_EQ(inFlight("n1"), 0);
}

// With one slot per node, both runs can be admitted at once only if they land on different nodes.
// Choosing a node and taking its slot must therefore be one step, even for two threads.
TEST_F(QueuedRunTest, TwoConcurrentSubmissionsLandOnTwoNodes) {
  start(2, 1);
  // Both results start as errors, to be overwritten by one thread each. They are read after the
  // joins, so they need no lock.
  base::Result<std::shared_ptr<RunResult>> a = base::Error(""), b = base::Error("");
  std::thread ta([&] { a = submit(pooled("a")); });
  std::thread tb([&] { b = submit(pooled("b")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->Dispatch().NodeID, (*b)->Dispatch().NodeID);
  EXPECT_TRUE(nodes_[0]->waitRuns(1));
  EXPECT_TRUE(nodes_[1]->waitRuns(1));
  // The sync comes before the exact counts, so that a run sent twice would have arrived and would
  // show as 2.
  ASSERT_TRUE(nodes_[0]->syncFromEdge());
  ASSERT_TRUE(nodes_[1]->syncFromEdge());
  EXPECT_EQ(nodes_[0]->runCount(), 1u);
  EXPECT_EQ(nodes_[1]->runCount(), 1u);
}

// Runs a and b fill both nodes, so c has to queue. Losing a's node must not let c through on the
// slot that went with it; b's completion on the other node must.
TEST_F(QueuedRunTest, WaitingRunGoesToTheLiveNodeAfterADisconnectAndACompletion) {
  start(2, 1);
  auto a = submit(pooled("a"));
  auto b = submit(pooled("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string nodeOfA = (*a)->Dispatch().NodeID;
  const std::string nodeOfB = (*b)->Dispatch().NodeID;
  ASSERT_NE(nodeOfA, nodeOfB);

  base::Result<std::shared_ptr<RunResult>> c = base::Error("");
  std::thread waiter([&] { c = submit(pooled("c")); });
  // c has to be in the queue before the link drops, otherwise it might be submitted afterwards and
  // the test would not cover a run that was already waiting.
  ASSERT_TRUE(WaitUntil([&] { return queue().pendingCount() == 1; }));

  // If a went to n1, gone is nodes_[0] and live is nodes_[1]; otherwise the other way round. Which
  // node a gets is left open.
  TestNode& gone = nodeOfA == "n1" ? *nodes_[0] : *nodes_[1];
  TestNode& live = nodeOfA == "n1" ? *nodes_[1] : *nodes_[0];
  gone.disconnect();  // the edge reports it through HandleNodeDisconnect
  ASSERT_TRUE(WaitUntil([&] { return !edge_.registry->Resolve(gone.id()).ok(); }));
  EXPECT_EQ(queue().pendingCount(), 1u);  // nothing free on the live node yet
  ASSERT_TRUE(live.sendRunEvent("b", "complete").ok());
  waiter.join();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Dispatch().NodeID, live.id());
  // The reason records why the run had to wait; a run admitted at once reports "dispatched"
  // instead.
  EXPECT_EQ((*c)->Dispatch().QueueReason, "capacity_full");
  ASSERT_TRUE(live.waitRuns(2));
  // Index 0 is b, which took this node's slot first.
  EXPECT_EQ(live.runs()[1].run_id(), "c");
  EXPECT_FALSE(queue().leaseForRun("a").has_value());  // dropped with its node
}

// Runs a and b hold both slots of the single node throughout, so c and d can end only through
// their contexts.
TEST_F(QueuedRunTest, CancelledAndExpiredWaitsReturnTheContextErrorAndLeaveNoItem) {
  start(1, 2);
  auto a = submit(pooled("a"));
  auto b = submit(pooled("b"));
  ASSERT_TRUE(a.ok() && b.ok());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<RunResult>> c = base::Error("");
  // The init-capture gives the thread its own copy of the context, while c is written through a
  // reference and read after the join.
  std::thread waiter([&, ctx = ctx] { c = submit(pooled("c"), ctx); });
  ASSERT_TRUE(WaitUntil([&] { return queue().pendingCount() == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));
  EXPECT_EQ(queue().pendingCount(), 0u);

  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto d = submit(pooled("d"), dctx);
  // Taken before anything else runs, so the later comparison with the deadline shows that submit
  // did not give up early.
  const auto ended = std::chrono::steady_clock::now();
  dcancel();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::Is(d.error(), base::ErrDeadlineExceeded()));
  // The caller's deadline and the queue's own time-out are separate errors, and callers can tell
  // them apart.
  EXPECT_FALSE(base::Is(d.error(), errQueueTimeout));
  EXPECT_GE(ended, *dctx.Deadline());
  EXPECT_EQ(queue().pendingCount(), 0u);
  // Ending the two waits must not touch the slots of a and b, and the node must have seen just
  // those two runs.
  EXPECT_EQ(inFlight("n1"), 2);
  EXPECT_TRUE(nodes_[0]->waitRuns(2));
  EXPECT_EQ(nodes_[0]->runCount(), 2u);
}

TEST_F(QueuedRunTest, ProviderOnAVllmInstanceGetsTheInstanceAndServedNames) {
  config::AdaptersConf adapters;
  config::VllmInstanceConf inst;
  // This name has to equal the adapter given to the provider record below; it is what the node
  // receives as the adapter, in place of the provider id "prov-1".
  inst.Name = "vllm-big";
  inst.Enabled = true;
  adapters.VllmInstances.push_back(inst);
  nodes_.push_back(edge_.addNode({.nodeID = "n1"}));
  edge_.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord(
          "n1", {testing::makeProvider("prov-1", "vllm", "vllm-big", {"meta/llama-3-70b"}, 2)}, adapters)}),
      {testing::makeCatalogEntry("llama-70b", {{"prov-1", "meta/llama-3-70b"}})}, {});
  auto req = pooled("keep-me");
  // The group key and the served name differ on purpose: the run asks for "llama-70b" and the node
  // must get "meta/llama-3-70b".
  req.ModelGroupKey = "llama-70b";
  auto run = submit(req);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE(nodes_[0]->waitRuns(1));
  const auto sent = nodes_[0]->runs()[0];
  EXPECT_EQ(sent.adapter(), "vllm-big");
  EXPECT_EQ(sent.target(), "meta/llama-3-70b");
  EXPECT_EQ(sent.run_id(), "keep-me");
  EXPECT_EQ((*run)->Dispatch().ExecutionPath, "provider_tunnel");  // reported; a run is sent all the same
}

// Two pool runs under one run id: the second is refused before it takes a
// slot, so the first run's lease stays reachable by its terminal event; the
// id is free again once that run has ended. Ids the service makes itself
// never collide.
TEST_F(QueuedRunTest, ASecondRunUnderAnIdInFlightIsRefusedBeforeItTakesASlot) {
  // Three slots are enough for every run that should pass: "same" and "race" make 2, completing
  // "same" leaves 1, its reuse makes 2 and the generated id 3. A refusal therefore comes from the
  // id, not from a full node.
  start(1, 3);
  auto first = submit(pooled("same"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = submit(pooled("same"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "run \"same\" is already in flight");
  EXPECT_TRUE(base::Is(second.error(), ErrRunInFlight));
  EXPECT_EQ(inFlight("n1"), 1);
  ASSERT_TRUE(nodes_[0]->waitRuns(1));

  // Concurrent submissions under one id: exactly one goes through.
  std::atomic<int> admitted{0}, refused{0};
  // One element per thread, so the writes need no lock. The admitted handle is kept to be closed
  // at the end; the other three stay null.
  std::vector<std::shared_ptr<RunResult>> handles(4);
  {
    // Leaving this scope joins the threads through the jthread destructors, so the counters are
    // final when they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto r = submit(pooled("race"));
        if (r.ok()) {
          handles[i] = *r;
          ++admitted;
        } else if (base::Is(r.error(), ErrRunInFlight)) {
          // Any other error is counted nowhere, so the two totals would no longer add up to 4.
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(inFlight("n1"), 2);

  ASSERT_TRUE(nodes_[0]->sendRunEvent("same", "complete").ok());
  // The id is free only once the edge has handled the event; submitting earlier could still be
  // refused.
  ASSERT_TRUE(WaitUntil([&] { return inFlight("n1") == 1; }));
  auto reused = submit(pooled("same"));
  ASSERT_TRUE(reused.ok()) << reused.error().Message();
  EXPECT_EQ(inFlight("n1"), 2);

  auto generated = submit(pooled(""));
  ASSERT_TRUE(generated.ok()) << generated.error().Message();
  // rfind with position 0 looks at the start of the string alone, so a result of 0 means the id
  // begins with "manual-".
  EXPECT_EQ((*generated)->Dispatch().RunID.rfind("manual-", 0), 0u);
  for (auto* h : {&*first, &*reused, &*generated}) (*h)->Close();
  for (auto& h : handles) {
    if (h) h->Close();
  }
}

// A queued run's max_queue and queue_timeout_ms bound its own wait, on top
// of the pool's policy (16 waiters, 30s): max_queue 1 refuses a run when one
// already waits in its model's queue; queue_timeout_ms ends the wait with the
// queue time-out. The caller's context only bounds the test.
TEST_F(QueuedRunTest, MaxQueueAndQueueTimeoutOfTheRequestBoundItsWait) {
  start(1, 1);
  auto holder = submit(pooled("holder"));
  ASSERT_TRUE(holder.ok());
  // This run stays queued through all the cases, until wcancel, and is the one waiter that
  // max_queue is measured against.
  auto [wctx, wcancel] = base::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<RunResult>> waiting = base::Error("");
  std::thread waiter([&, wctx = wctx] { waiting = submit(pooled("waiting"), wctx); });
  ASSERT_TRUE(WaitUntil([&] { return queue().pendingCount() == 1; }));

  struct tc {
    const char* name;
    int64_t maxQueue;
    int64_t timeoutMS;
    const base::Error* want;
    std::string text;
  };
  // One run is waiting in each case. A max_queue of 1 is already used up, so the run is refused; 0
  // sets no limit of its own and 2 leaves room for one more, so those runs join and end after 50
  // ms.
  for (const tc& c : {tc{"max_queue 1 with one waiting", 1, 0, &errQueueFull, "model group \"m\": queue is full"},
                      tc{"queue_timeout_ms 50", 0, 50, &errQueueTimeout, "model group \"m\": queue timeout"},
                      tc{"both, room left", 2, 50, &errQueueTimeout, "model group \"m\": queue timeout"}}) {
    SCOPED_TRACE(c.name);
    auto req = pooled(std::string("bounded-") + c.name);
    req.MaxQueue = c.maxQueue;
    req.QueueTimeoutMS = c.timeoutMS;
    // Far above 50 ms but below the pool's 30 s: if the request's own limit were ignored, the
    // context would end the wait and the error would not match.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto r = submit(req, ctx);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text);
    // Still just the first waiter: neither a refusal nor a time-out may leave an item in the
    // queue.
    EXPECT_EQ(queue().pendingCount(), 1u);
  }
  wcancel();
  waiter.join();
  EXPECT_TRUE(base::Is(waiting.error(), base::ErrCanceled()));
  EXPECT_EQ(inFlight("n1"), 1);
  (*holder)->Close();
}

TEST_F(QueuedRunTest, TerminalEventFreesTheSlotEvenWhenTheReaderFellBehind) {
  start(1, 1);
  // The 200 chunks below carry 50 bytes of text each, 10,000 in all, which is well past this
  // limit.
  edge_.svc->SetStreamLimits({.RunEventWatermarkBytes = 4096});
  auto run = submit(pooled("chatty"));
  ASSERT_TRUE(run.ok());
  // Nobody reads: the run's stream ends with its closing error event.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(nodes_[0]->sendRunEvent("chatty", "chunk", std::string(50, 'x')).ok());
  ASSERT_TRUE(nodes_[0]->sendRunEvent("chatty", "complete").ok());
  // The lease must be released by the event itself, not by a reader taking it from the stream, or
  // the provider's only slot would stay taken.
  ASSERT_TRUE(WaitUntil([&] { return inFlight("n1") == 0; }));
  // The overflow counts once for the stream, not once for each event that found no room.
  EXPECT_EQ(edge_.bus->Stats().RunStreamOverflows, 1u);
  EXPECT_EQ(queue().liveLeaseCount(), 0u);
  (*run)->Close();
}

TEST_F(QueuedRunTest, BackgroundRunHasNoQueuesAndItsTerminalEventFreesTheSlot) {
  start(1, 1);
  auto req = pooled("bg");
  req.Background = true;
  auto run = submit(req);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*run)->Stream().Events, nullptr);
  EXPECT_EQ((*run)->Stream().NodeEvents, nullptr);
  (*run)->Close();
  // The lease does not depend on having subscriptions: the slot is held with no queues at all, and
  // after Close.
  EXPECT_EQ(inFlight("n1"), 1);
  // A cancelled run is over as well, so this type frees the slot just as "complete" does.
  ASSERT_TRUE(nodes_[0]->sendRunEvent("bg", "cancelled").ok());
  ASSERT_TRUE(WaitUntil([&] { return inFlight("n1") == 0; }));
}

TEST_F(QueuedRunTest, FailuresBetweenAdmissionAndHandOffGiveTheSlotBack) {
  start(1, 1);
  auto bad = pooled("bad");
  // 0xC3 opens a two-byte UTF-8 sequence and the second byte is absent, so the string cannot go
  // into a protobuf string field.
  bad.Input = RunInput{{"x", std::string("\xc3")}};
  auto run = submit(bad);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(), R"(input["x"]: invalid UTF-8 in string: "\xc3")");
  EXPECT_EQ(inFlight("n1"), 0);
  EXPECT_EQ(queue().liveLeaseCount(), 0u);

  // A configured node registered without a link client: admission picks it,
  // the send fails cleanly and the slot comes back.
  edge_.registry->Register(std::make_shared<node::NodeEntry>("bare", "", nullptr));
  // Model "b" is served by provider "q" on "bare" alone, so admission has no other node to choose
  // and the failure has to come from the send.
  edge_.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("bare", {testing::makeProvider("q", "ollama", "", {"b-served"}, 1)})}),
      {testing::makeCatalogEntry("b", {{"q", "b-served"}})}, {});
  auto req = pooled("to-bare");
  req.ModelGroupKey = "b";
  run = submit(req);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(), "node client not connected");
  EXPECT_EQ(queue().liveLeaseCount(), 0u);
  // Reads "q" directly, because the inFlight helper looks at "p". The state must still exist with
  // a count of 0, which shows that the slot was returned.
  EXPECT_EQ(queue().resourceState("bare", "q")->inFlight, 0);
}

}  // namespace
}  // namespace orvex::dispatch
