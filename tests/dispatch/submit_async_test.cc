// SubmitRunAsync and SubmitProviderPoolAsync over real links: no thread waits
// while a request is queued, everything that may block runs on the caller's
// executor, and the results are those of the blocking calls.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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

// One worker thread that runs the tasks it is given in order. Tasks still
// queued when it is destroyed are dropped unrun.
class testPool {
 public:
  testPool() : thread_([this] { loop(); }) {}
  ~testPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Service::SubmitExecutor executor() {
    return [this](std::function<void()> task) {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
      cv_.notify_all();
    };
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// What a completion got, how often and on which thread.
template <class T>
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::optional<base::Result<T>> result;
  std::thread::id thread;

  std::function<void(base::Result<T>)> callback() {
    return [this](base::Result<T> r) {
      std::lock_guard lk(mu);
      ++calls;
      result = std::move(r);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return calls > 0; });
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
};
using runOutcome = outcome<std::shared_ptr<RunResult>>;
using poolOutcome = outcome<ProviderPoolDispatchResult>;

// Node n1 with one provider "p" (a run provider) of the given capacity
// serving catalog model "m" as "m-served".
class SubmitAsyncTest : public ::testing::Test {
 protected:
  void start(int64_t capacity) {
    node_ = edge_.addNode({.nodeID = "n1"});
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
  static ProviderPoolDispatchRequest poolRequest(const std::string& runID) {
    ProviderPoolDispatchRequest req;
    req.Run = pooled(runID);
    req.Tunnel.RunID = runID;
    req.Tunnel.Method = "POST";
    req.Tunnel.Path = "/v1/chat/completions";
    req.Tunnel.Body = "{}";
    return req;
  }
  int64_t inFlight() {
    auto r = queue().resourceState("n1", "p");
    return r ? r->inFlight : 0;
  }
  modelQueueManager& queue() { return *edge_.svc->queue(); }
  void expectBalancedLeases() {
    const auto stats = queue().leaseStats();
    uint64_t released = 0;
    for (const auto& [reason, n] : stats.releases) released += n;
    EXPECT_EQ(stats.grants, released + stats.live);
  }

  TestEdge edge_;
  std::unique_ptr<TestNode> node_;
  testPool pool_;
};

// Admitted at once, or later when the node ends the run ahead of it: either
// way the request is built and sent on the executor's thread, not on the
// caller's nor on the link thread that freed the slot.
TEST_F(SubmitAsyncTest, QueuedRunWaitsWithoutAThreadAndIsSentFromTheExecutor) {
  start(1);
  runOutcome a, b;
  edge_.svc->SubmitRunAsync(base::Context::Background(), pooled("a"), pool_.executor(), a.callback());
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(a.result->ok()) << a.result->error().Message();
  EXPECT_EQ(a.thread, pool_.id());
  EXPECT_EQ((**a.result)->Dispatch().QueueReason, "dispatched");
  ASSERT_TRUE(node_->waitRuns(1));

  edge_.svc->SubmitRunAsync(base::Context::Background(), pooled("b"), pool_.executor(), b.callback());
  EXPECT_EQ(queue().pendingCount(), 1u);  // queued, and this thread is free
  EXPECT_EQ(b.count(), 0);

  ASSERT_TRUE(node_->sendRunEvent("a", "complete").ok());
  ASSERT_TRUE(b.wait());
  ASSERT_TRUE(b.result->ok()) << b.result->error().Message();
  EXPECT_EQ(b.thread, pool_.id());
  const RunDispatch d = (**b.result)->Dispatch();
  EXPECT_EQ(d.RunID, "b");
  EXPECT_EQ(d.QueueReason, "capacity_full");
  EXPECT_EQ(d.Target, "m-served");
  ASSERT_TRUE(node_->waitRuns(2));
  EXPECT_EQ(node_->runs()[1].run_id(), "b");
  EXPECT_EQ(inFlight(), 1);
  EXPECT_EQ(b.count(), 1);

  // The provider-pool form, admitted once the queued run ends.
  poolOutcome c;
  edge_.svc->SubmitProviderPoolAsync(base::Context::Background(), poolRequest("c"), pool_.executor(), c.callback());
  EXPECT_EQ(queue().pendingCount(), 1u);
  ASSERT_TRUE(node_->sendRunEvent("b", "complete").ok());
  ASSERT_TRUE(c.wait());
  ASSERT_TRUE(c.result->ok()) << c.result->error().Message();
  EXPECT_EQ(c.thread, pool_.id());
  EXPECT_EQ((**c.result).Path, "normalized");
  EXPECT_EQ((**c.result).DispatchInfo.QueueReason, "capacity_full");
  ASSERT_TRUE(node_->waitRuns(3));
  for (auto* h : {&*a.result, &*b.result}) (**h)->Close();
  (**c.result).Run->Close();
}

// A configuration refresh that makes room admits a waiting request too (the
// refresh pumps with the queue lock held by the service; the outcome is
// delivered once the lock is free).
TEST_F(SubmitAsyncTest, ARefreshThatAddsCapacityAdmitsTheWaitingRequest) {
  start(1);
  auto holder = edge_.svc->SubmitRun(base::Context::Background(), pooled("holder"));
  ASSERT_TRUE(holder.ok());
  runOutcome waiting;
  edge_.svc->SubmitRunAsync(base::Context::Background(), pooled("waiting"), pool_.executor(), waiting.callback());
  ASSERT_EQ(queue().pendingCount(), 1u);
  edge_.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("p", "ollama", "", {"m-served"}, 2)})}),
      {testing::makeCatalogEntry("m", {{"p", "m-served"}})}, {});
  ASSERT_TRUE(waiting.wait());
  ASSERT_TRUE(waiting.result->ok()) << waiting.result->error().Message();
  EXPECT_EQ(waiting.thread, pool_.id());
  ASSERT_TRUE(node_->waitRuns(2));
  EXPECT_EQ(inFlight(), 2);
  (*holder)->Close();
  (**waiting.result)->Close();
}

// A client that hangs up while its request is queued: the request leaves
// the queue at once, never takes a slot nor reaches the node, and the
// completion gets the context's error. Both paths.
TEST_F(SubmitAsyncTest, CancelledWhileQueuedEndsWithTheContextErrorAndTakesNoSlot) {
  for (const bool viaPool : {false, true}) {
    SCOPED_TRACE(viaPool ? "SubmitProviderPoolAsync" : "SubmitRunAsync");
    start(1);
    auto holder = edge_.svc->SubmitRun(base::Context::Background(), pooled("holder"));
    ASSERT_TRUE(holder.ok());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runOutcome r;
    poolOutcome p;
    if (viaPool) {
      edge_.svc->SubmitProviderPoolAsync(ctx, poolRequest("gone"), pool_.executor(), p.callback());
    } else {
      edge_.svc->SubmitRunAsync(ctx, pooled("gone"), pool_.executor(), r.callback());
    }
    ASSERT_EQ(queue().pendingCount(), 1u);
    cancel();
    ASSERT_TRUE(viaPool ? p.wait() : r.wait());
    const base::Error err = viaPool ? p.result->error() : r.result->error();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
    EXPECT_EQ(queue().pendingCount(), 0u);

    // The slot goes to the next request; the cancelled one never reaches the node.
    ASSERT_TRUE(node_->sendRunEvent("holder", "complete").ok());
    ASSERT_TRUE(WaitUntil([&] { return inFlight() == 0; }));
    auto next = edge_.svc->SubmitRun(base::Context::Background(), pooled("next"));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    ASSERT_TRUE(node_->waitRuns(2));
    const auto runs = node_->runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].run_id(), "holder");
    EXPECT_EQ(runs[1].run_id(), "next");
    EXPECT_EQ(queue().leaseStats().grants, 2u);
    expectBalancedLeases();
    ASSERT_TRUE(node_->sendRunEvent("next", "complete").ok());
    ASSERT_TRUE(WaitUntil([&] { return inFlight() == 0; }));
    (*holder)->Close();
    (*next)->Close();
    node_.reset();
    edge_ = TestEdge();
  }
}

// Refusals come back exactly as the blocking call gives them, on the executor.
TEST_F(SubmitAsyncTest, FailuresAreThoseOfTheBlockingCall) {
  start(2);
  auto held = edge_.svc->SubmitRun(base::Context::Background(), pooled("taken"));
  ASSERT_TRUE(held.ok());
  struct tc {
    const char* name;
    SubmitRunRequest req;
  };
  SubmitRunRequest unknownModel = pooled("x1");
  unknownModel.ModelGroupKey = "nope";
  SubmitRunRequest unknownNode;
  unknownNode.NodeRef = "nobody";
  unknownNode.Prompt = "p";
  for (const tc& c : {tc{"unknown model", unknownModel}, tc{"run id in flight", pooled("taken")},
                      tc{"unknown node", unknownNode}}) {
    SCOPED_TRACE(c.name);
    auto blocking = edge_.svc->SubmitRun(base::Context::Background(), c.req);
    ASSERT_FALSE(blocking.ok());
    runOutcome async;
    edge_.svc->SubmitRunAsync(base::Context::Background(), c.req, pool_.executor(), async.callback());
    ASSERT_TRUE(async.wait());
    ASSERT_FALSE(async.result->ok());
    EXPECT_EQ(async.result->error().Message(), blocking.error().Message());
    EXPECT_EQ(async.thread, pool_.id());
  }
  EXPECT_EQ(inFlight(), 1);
  (*held)->Close();
}

// An executor that destroys its tasks unrun, or throws: the admitted slot
// goes back, the run id is free again and the completion still comes, once.
TEST_F(SubmitAsyncTest, AnExecutorThatDropsTheTaskStillEndsTheSubmission) {
  start(1);
  struct tc {
    const char* name;
    Service::SubmitExecutor exec;
  };
  for (const tc& c : {tc{"drops", [](std::function<void()>) {}},
                      tc{"throws", [](std::function<void()>) { throw std::runtime_error("pool full"); }}}) {
    SCOPED_TRACE(c.name);
    runOutcome out;
    edge_.svc->SubmitRunAsync(base::Context::Background(), pooled("dropped"), c.exec, out.callback());
    ASSERT_TRUE(out.wait());
    EXPECT_EQ(out.count(), 1);
    ASSERT_FALSE(out.result->ok());
    EXPECT_TRUE(base::Is(out.result->error(), ErrSubmissionDropped));
    EXPECT_EQ(inFlight(), 0);
    EXPECT_EQ(queue().liveLeaseCount(), 0u);
  }
  EXPECT_EQ(queue().leaseStats().releases.at(kReleaseExecutorDropped), 2u);
  auto again = edge_.svc->SubmitRun(base::Context::Background(), pooled("dropped"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_TRUE(node_->waitRuns(1));
  EXPECT_EQ(node_->runs()[0].run_id(), "dropped");  // sent once, by the blocking call
  (*again)->Close();
}

}  // namespace
}  // namespace orvex::dispatch

namespace orvex::dispatch {
namespace {

// Opening a provider tunnel never waits (its request leaves the link without
// waiting to be written), so it runs on the thread that got the slot, not
// on the executor: a busy executor (here one that never runs anything) holds
// up run submissions but not tunnels. Admitted at once it runs on the
// caller's thread; admitted later, on the thread that freed the slot.
TEST(SubmitAsyncTunnel, OpensOnTheThreadThatGotTheSlotWithoutTheExecutor) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  edge.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("pv", "vllm", "", {"m-served"}, 1)})}),
      {testing::makeCatalogEntry("m", {{"pv", "m-served"}})}, {});
  std::vector<std::function<void()>> parked;  // the executor's tasks, never run
  std::mutex parkedMu;
  Service::SubmitExecutor never = [&](std::function<void()> task) {
    std::lock_guard lk(parkedMu);
    parked.push_back(std::move(task));
  };
  auto request = [](const std::string& id) {
    ProviderPoolDispatchRequest req;
    req.Run.RunID = id;
    req.Run.ModelGroupKey = "m";
    req.Run.ProviderPool = true;
    req.Run.Prompt = "p";
    req.Tunnel.RunID = id;
    req.Tunnel.Method = "POST";
    req.Tunnel.Path = "/v1/chat/completions";
    req.Tunnel.Body = "{}";
    return req;
  };

  poolOutcome first;
  edge.svc->SubmitProviderPoolAsync(base::Context::Background(), request("t1"), never, first.callback());
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(first.result->ok()) << first.result->error().Message();
  EXPECT_EQ(first.thread, std::this_thread::get_id());
  EXPECT_EQ((**first.result).Path, "provider_tunnel");
  ASSERT_TRUE(node->waitTunnels(1));

  // The slot is taken: the second waits, and gets it when the first ends.
  poolOutcome second;
  edge.svc->SubmitProviderPoolAsync(base::Context::Background(), request("t2"), never, second.callback());
  EXPECT_EQ(edge.svc->queue()->pendingCount(), 1u);
  ASSERT_TRUE(node->sendFrame("t1", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_END).ok());
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(second.result->ok()) << second.result->error().Message();
  EXPECT_NE(second.thread, std::this_thread::get_id());
  ASSERT_TRUE(node->waitTunnels(2));
  EXPECT_EQ(node->tunnels()[1].run_id(), "t2");
  {
    std::lock_guard lk(parkedMu);
    EXPECT_TRUE(parked.empty());
  }
  (**first.result).Tunnel->Close();
  (**second.result).Tunnel->Close();
}

}  // namespace
}  // namespace orvex::dispatch
