// SubmitProviderPool: one admission for runs and tunnels mixed, dispatched by
// the chosen provider's execution path, over real links.

#include <gtest/gtest.h>

#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using testing::TestEdge;
using testing::TestNode;

// Gives every test its own edge and one connected node "n1", so slot and lease counts start from
// zero. A test calls configure() before it submits, then compares three views of the same
// dispatch: the returned handle, what the node recorded, and the queue's counters.
class ProviderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { node_ = edge_.addNode({.nodeID = "n1"}); }

  // One node n1 with the given providers, all serving catalog model "m".
  void configure(std::vector<config::NodeProviderConf> providers, config::AdaptersConf adapters = {}) {
    StringMap served;
    // The catalog maps each provider to the first model it lists, or to an empty name if it lists
    // none. With {"m-vllm"} for "pv", a request for "m" reaches the node with target "m-vllm". The
    // loop has to run before the next statement, which moves the providers away.
    for (const auto& p : providers) served[p.ID] = p.Models.empty() ? "" : p.Models[0];
    edge_.svc->SetRuntimeConfig(testing::makeStore({testing::makeRecord("n1", std::move(providers), adapters)}),
                                {testing::makeCatalogEntry("m", served)}, {});
  }
  // Both halves are filled in because the caller cannot know which path the chosen provider will
  // take. The "caller-" names match no configured provider, so a test can see whether they were
  // replaced. Session, metadata and token estimate are set on the run half only.
  static ProviderPoolDispatchRequest request(const std::string& runID) {
    ProviderPoolDispatchRequest req;
    req.Run.RunID = runID;
    req.Run.ModelGroupKey = "m";
    req.Run.ProviderPool = true;
    req.Run.Adapter = "caller-adapter";
    req.Run.Target = "caller-target";
    req.Run.SessionID = "sess";
    req.Run.Metadata = StringMap{{"request_id", "rq"}};
    req.Run.EstimatedInputTokens = 321;
    req.Run.Prompt = "p";
    req.Tunnel.RunID = runID;
    req.Tunnel.Method = "POST";
    req.Tunnel.Path = "/v1/chat/completions";
    req.Tunnel.Body = "{}";
    return req;
  }
  int64_t inFlight(const std::string& providerID) {
    // A provider the queue has no state for counts as 0, so a result of 0 does not prove that the
    // provider was ever used.
    auto r = edge_.svc->queue()->resourceState("n1", providerID);
    return r ? r->inFlight : 0;
  }
  // Sums over the providers for tests that must not depend on which one the queue picks.
  int64_t totalInFlight(const std::vector<std::string>& providers) {
    int64_t n = 0;
    for (const auto& p : providers) n += inFlight(p);
    return n;
  }

  static config::AdaptersConf ollamaInstance(const std::string& name) {
    config::AdaptersConf a;
    config::OllamaInstanceConf inst;
    inst.Name = name;
    inst.Enabled = true;
    a.OllamaInstances.push_back(inst);
    return a;
  }

  // Declared before node_, so it is destroyed after it: members go in reverse order, and the node
  // is taken down while its edge still exists.
  TestEdge edge_;
  std::unique_ptr<TestNode> node_;
};

TEST_F(ProviderPoolTest, TunnelProviderTakesTheTunnelPath) {
  configure({testing::makeProvider("pv", "vllm", "", {"m-vllm"}, 2)});
  auto req = request("t1");
  SubmitProviderTunnelRequest prepared;
  req.PrepareTunnel = [&](SubmitProviderTunnelRequest t) -> base::Result<SubmitProviderTunnelRequest> {
    // The copy is taken before the changes below, so it holds exactly what the hook was given.
    prepared = t;
    t.Path = "/v1/completions";  // an adjustment that is kept
    t.Adapter = "changed";       // adapter and target stay the provider's
    return t;
  };
  // ADD_FAILURE marks the test as failed without leaving the lambda, so an error can still be
  // returned and the submit call ends normally.
  req.PrepareRun = [](SubmitRunRequest) -> base::Result<SubmitRunRequest> {
    ADD_FAILURE() << "PrepareRun called on the tunnel path";
    return base::Error("unexpected");
  };
  auto res = edge_.svc->SubmitProviderPool(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Path, "provider_tunnel");
  ASSERT_NE(res->Tunnel, nullptr);
  EXPECT_EQ(res->Run, nullptr);
  // The slot is taken by the time the call returns and stays taken while the tunnel is open.
  EXPECT_EQ(inFlight("pv"), 1);

  // PrepareTunnel saw the request after the rewrite, with the run's admission fields.
  EXPECT_EQ(prepared.Adapter, "pv");
  EXPECT_EQ(prepared.Target, "m-vllm");
  EXPECT_TRUE(prepared.ProviderPool);
  EXPECT_EQ(prepared.ModelGroupKey, "m");
  // The tunnel half of the request never set a session, tokens or metadata. These values show that
  // the run half supplied them before the hook was called.
  EXPECT_EQ(prepared.SessionID, "sess");
  EXPECT_EQ(prepared.EstimatedInputTokens, 321);
  EXPECT_EQ(prepared.Metadata, (StringMap{{"request_id", "rq"}}));
  EXPECT_EQ(prepared.Method, "POST");

  ASSERT_TRUE(node_->waitTunnels(1));
  const auto sent = node_->tunnels()[0];
  // The hook returned "changed" as adapter, yet the node sees "pv". This provider names no
  // adapter, so its own id serves as the adapter key.
  EXPECT_EQ(sent.adapter(), "pv");
  EXPECT_EQ(sent.target(), "m-vllm");
  EXPECT_EQ(sent.path(), "/v1/completions");
  EXPECT_EQ(sent.session_id(), "sess");
  EXPECT_EQ(sent.metadata().at("request_id"), "rq");

  const RunDispatch& d = res->DispatchInfo;
  EXPECT_EQ(d.ProviderID, "pv");
  EXPECT_EQ(d.ProviderType, "vllm");
  EXPECT_EQ(d.ExecutionPath, "provider_tunnel");
  EXPECT_EQ(d.QueueReason, "dispatched");
  EXPECT_EQ(d.Adapter, "pv");
  EXPECT_EQ(d.Target, "m-vllm");
  // The handle carries its own dispatch information, and it must agree with the one in the result.
  const RunDispatch hd = res->Tunnel->Dispatch();
  EXPECT_EQ(hd.ProviderID, d.ProviderID);
  EXPECT_EQ(hd.ProviderType, d.ProviderType);
  EXPECT_EQ(hd.ExecutionPath, d.ExecutionPath);
  // Closing the handle is what gives the slot back on the tunnel path; the counters are read right
  // after it, with no wait.
  res->Tunnel->Close();
  EXPECT_EQ(inFlight("pv"), 0);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
}

TEST_F(ProviderPoolTest, RunProviderTakesTheNormalizedPath) {
  configure({testing::makeProvider("po", "ollama", "ollama", {"m-ollama"}, 2)}, ollamaInstance("ollama"));
  auto req = request("r1");
  SubmitRunRequest seen;
  // Unlike the tunnel hook, this one runs before the provider's adapter and target are written in.
  // An adapter set here is therefore lost, while the workspace is kept.
  req.PrepareRun = [&](SubmitRunRequest r) -> base::Result<SubmitRunRequest> {
    seen = r;
    r.Adapter = "overwritten-anyway";
    r.Workspace = "/ws";
    return r;
  };
  auto res = edge_.svc->SubmitProviderPool(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Path, "normalized");
  ASSERT_NE(res->Run, nullptr);
  EXPECT_EQ(res->Tunnel, nullptr);
  EXPECT_EQ(seen.Adapter, "caller-adapter");  // PrepareRun sees the request as submitted
  EXPECT_EQ(seen.Target, "caller-target");
  ASSERT_TRUE(node_->waitRuns(1));
  const auto sent = node_->runs()[0];
  EXPECT_EQ(sent.adapter(), "ollama");
  EXPECT_EQ(sent.target(), "m-ollama");
  EXPECT_EQ(sent.workspace(), "/ws");
  EXPECT_EQ(inFlight("po"), 1);
  const RunDispatch& d = res->DispatchInfo;
  EXPECT_EQ(d.ProviderID, "po");
  EXPECT_EQ(d.ProviderType, "ollama");
  EXPECT_EQ(d.ExecutionPath, "normalized");
  EXPECT_EQ(d.QueueReason, "dispatched");
  EXPECT_EQ(d.Adapter, "ollama");
  EXPECT_EQ(d.Target, "m-ollama");
  EXPECT_EQ(d.SessionID, "sess");
  EXPECT_EQ(res->Run->Dispatch().ProviderID, "po");
  // The run's lease ends with the run, not with the handle.
  res->Run->Close();
  EXPECT_EQ(inFlight("po"), 1);
  // The node has to report the end of the run. That event travels over the link, so the release is
  // polled for and not read at once.
  ASSERT_TRUE(node_->sendRunEvent("r1", "complete").ok());
  ASSERT_TRUE(WaitUntil([&] { return inFlight("po") == 0; }));
}

TEST_F(ProviderPoolTest, MixedProvidersTakeOneAdmissionAndOneSlot) {
  configure({testing::makeProvider("pv", "vllm", "", {"m-v"}, 2), testing::makeProvider("po", "ollama", "", {"m-o"}, 2)});
  auto res = edge_.svc->SubmitProviderPool(base::Context::Background(), request("one"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(totalInFlight({"pv", "po"}), 1);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 1u);
  // The first wait only shows that one request has arrived. The sync and the second count after it
  // catch another one that was sent as well and came in later.
  ASSERT_TRUE(WaitUntil([&] { return node_->runCount() + node_->tunnelCount() == 1; }));
  ASSERT_TRUE(node_->syncFromEdge());
  EXPECT_EQ(node_->runCount() + node_->tunnelCount(), 1u);
  // Which handle is set depends on the provider chosen, so both are tested before closing.
  if (res->Tunnel) res->Tunnel->Close();
  if (res->Run) res->Run->Close();
}

TEST_F(ProviderPoolTest, FailuresAfterAdmissionFreeTheSlot) {
  // With a capacity of 1, a slot left behind by one case would also get in the way of the next.
  configure({testing::makeProvider("pv", "vllm", "", {"m-v"}, 1)});
  auto tunnelFails = request("a");
  tunnelFails.PrepareTunnel = [](SubmitProviderTunnelRequest) -> base::Result<SubmitProviderTunnelRequest> {
    return base::Error("tunnel not wanted");
  };
  auto badBody = request("b");
  // This error arises later than the hook's, while the tunnel body is being built, and must undo
  // the admission just the same.
  badBody.Tunnel.BuildBody = [](const std::string&) -> base::Result<std::string> { return base::Error("no body"); };
  const struct {
    const char* name;
    ProviderPoolDispatchRequest req;
    std::string want;
  } cases[] = {{"prepare tunnel", tunnelFails, "tunnel not wanted"}, {"build body", badBody, "no body"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = edge_.svc->SubmitProviderPool(base::Context::Background(), c.req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_EQ(inFlight("pv"), 0);
    EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
    // Beyond the slot and the lease, no tunnel subscriber may be left waiting for frames that will
    // never come.
    EXPECT_EQ(edge_.svc->tunnels()->subscriberCount(), 0u);
  }

  // Swaps in a provider on the normalized path, so the same rule is checked for errors in the run
  // half.
  configure({testing::makeProvider("po", "ollama", "", {"m-o"}, 1)});
  auto runFails = request("c");
  runFails.PrepareRun = [](SubmitRunRequest) -> base::Result<SubmitRunRequest> { return base::Error("run not wanted"); };
  auto badInput = request("d");
  // The byte 0xfe cannot occur in valid UTF-8, so building the run message fails, and the error
  // names the input key at fault.
  badInput.Run.Input = RunInput{{"k", std::string("\xfe")}};
  const struct {
    const char* name;
    ProviderPoolDispatchRequest req;
    std::string want;
  } runCases[] = {{"prepare run", runFails, "run not wanted"},
                  {"build run", badInput, R"(input["k"]: invalid UTF-8 in string: "\xfe")"}};
  for (const auto& c : runCases) {
    SCOPED_TRACE(c.name);
    auto res = edge_.svc->SubmitProviderPool(base::Context::Background(), c.req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_EQ(inFlight("po"), 0);
    EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  }
  // Covers all four cases: each failed before anything was sent to the node.
  EXPECT_EQ(node_->runCount() + node_->tunnelCount(), 0u);
}

TEST_F(ProviderPoolTest, NodeCandidatesHaveNoExecutionPath) {
  configure({testing::makeProvider("po", "ollama", "", {"m-o"}, 1)});
  auto req = request("n");
  // Without the pool flag the candidate is a plain node and carries no execution path. The request
  // is admitted first and fails only at the choice of path, so the slot has to be given back.
  req.Run.ProviderPool = false;
  req.Run.Adapter = "cli";
  req.Run.Target = "";
  auto res = edge_.svc->SubmitProviderPool(base::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "unknown execution path \"\" for provider-pool dispatch");
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  auto g = edge_.svc->queue()->groupInfo("m");
  ASSERT_TRUE(g.has_value());
  // A group may keep an entry for a slot after its release; what matters is that each count is
  // back to 0.
  for (const auto& [slot, n] : g->inflight) EXPECT_EQ(n, 0) << slot;
  EXPECT_EQ(node_->runCount() + node_->tunnelCount(), 0u);
}

TEST(ProviderPoolNoQueueTest, ServiceWithoutBusHasNoQueue) {
  auto svc = New(node::NewRegistry(), nullptr);
  // The service has neither a node nor a bus, and the request is empty. A missing queue has to
  // show up as an error result and not as a null access.
  auto res = svc->SubmitProviderPool(base::Context::Background(), ProviderPoolDispatchRequest{});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "model queue is not configured");
}

}  // namespace
}  // namespace orvex::dispatch
