// Provider tunnels: the frame router, the tunnel request, and tunnels opened
// over real links, direct and through the queue.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "orvex/link/communicator.h"
#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using base::ChanStatus;
using testing::TestEdge;
using testing::TestNode;

// The id is the tunnel id, not the run id. A frame meant for a submitted tunnel therefore needs
// the "-tunnel" suffix that the request builder adds: run "bulk" listens on "bulk-tunnel".
ProviderTunnelFramePtr frameFor(const std::string& tunnelID, int64_t seq,
                                orvex::ProviderTunnelFrameKind kind = orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY,
                                const std::string& body = "") {
  auto f = std::make_shared<orvex::ProviderTunnelFrame>();
  f->set_tunnel_id(tunnelID);
  f->set_sequence(seq);
  f->set_kind(kind);
  f->set_body(body);
  return f;
}

// ---- Router ----

// A bare tunnel (no lease, no link) for routing tests.
std::shared_ptr<providerTunnelShared> bareTunnel(const std::string& tunnelID, size_t watermark = 0) {
  // A watermark of 0 is not a limit of zero bytes: the tests that keep this default expect their
  // frames to be queued and readable.
  return std::make_shared<providerTunnelShared>("run", tunnelID, watermark);
}

// TryTake does not wait, so this returns what is queued right now. The loop stops on an empty
// queue and on a closed one alike; a test that must tell them apart calls TryTake once more and
// looks at the status.
std::vector<int64_t> drainSequences(ProviderTunnelFrameQueue& q) {
  std::vector<int64_t> out;
  ProviderTunnelFramePtr f;
  while (q.TryTake(f) == ChanStatus::kOk) out.push_back(f->sequence());
  return out;
}

TEST(ProviderTunnelRouterTest, RoutesToTheSubscriberOfTheTunnelIDUnchanged) {
  auto router = newProviderTunnelRouter();
  auto tunnel = bareTunnel("t1");
  auto unsubscribe = router->subscribe("t1", tunnel);
  auto f = frameFor("t1", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "payload");
  router->route(f);
  router->route(frameFor("other", 0));  // nobody listens: dropped at once
  router->route(nullptr);
  ProviderTunnelFramePtr got;
  ASSERT_EQ(tunnel->out->TryTake(got), ChanStatus::kOk);
  // Both sides are shared pointers, so this compares addresses. A router that copied the frame
  // would fail here even with equal contents.
  EXPECT_EQ(got, f);  // the same frame object, not a copy
  EXPECT_EQ(got->body(), "payload");
  // While the subscription stands, a drained queue reports kEmpty. kClosed would mean that the
  // tunnel had already ended.
  EXPECT_EQ(tunnel->out->TryTake(got), ChanStatus::kEmpty);
  unsubscribe();
  EXPECT_EQ(router->subscriberCount(), 0u);
}

// Routing never waits for a reader: frames wait in the tunnel's queue up to
// its watermark in bytes; the frame that would go beyond it ends the tunnel
// with an ERROR frame instead, and nothing more is queued after that.
TEST(ProviderTunnelRouterTest, AReaderThatFallsBehindEndsItsTunnelWithoutHoldingUpTheRouter) {
  auto router = newProviderTunnelRouter();
  const std::string body(1000, 'x');
  // The sample uses sequence 100 because the encoded size of a frame can depend on its sequence
  // number. The ten frames that must fit, 100 to 109, encode to the same size as the sample, so a
  // watermark of 10 * cost holds exactly ten of them.
  const size_t cost = frameFor("t", 100, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, body)->ByteSizeLong() +
                      kTunnelFrameOverheadBytes;
  auto tunnel = bareTunnel("t", 10 * cost);
  auto unsubscribe = router->subscribe("t", tunnel);

  // The reader keeps up: far more than the watermark goes through.
  for (int i = 0; i < 100; ++i) {
    router->route(frameFor("t", i, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, body));
    // Taking the frame each round gives its bytes back, so at most one frame is ever queued and
    // 100 frames pass through room for ten.
    ASSERT_EQ(drainSequences(*tunnel->out), (std::vector<int64_t>{i}));
  }
  // Any bytes still counted here would shrink the room for the stalled part below, and fewer than
  // ten frames would fit.
  EXPECT_EQ(tunnel->queuedBytes(), 0u);

  // The reader stalls: ten frames fit, the eleventh ends the tunnel.
  for (int i = 100; i < 150; ++i) router->route(frameFor("t", i, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, body));
  std::vector<ProviderTunnelFramePtr> frames;
  ProviderTunnelFramePtr f;
  while (tunnel->out->TryTake(f) == ChanStatus::kOk) frames.push_back(f);
  // kClosed shows that overrunning the watermark ended the queue itself; a reader is not left
  // waiting for frames that will not come.
  EXPECT_EQ(tunnel->out->TryTake(f), ChanStatus::kClosed);
  // Ten body frames, 100 to 109, plus the ERROR frame that took the place of frame 110. The ERROR
  // frame gets in although the watermark is reached, and frames 111 to 149 leave no trace.
  ASSERT_EQ(frames.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frames[i]->sequence(), 100 + i);
  EXPECT_EQ(frames[10]->kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(frames[10]->error(), "the client did not keep up with the stream");
  EXPECT_EQ(frames[10]->tunnel_id(), "t");
  EXPECT_EQ(tunnel->releaseReason(), "tunnel-reader-behind");
  unsubscribe();
}

TEST(ProviderTunnelRouterTest, AfterUnsubscribingFramesAreDroppedAtOnce) {
  auto router = newProviderTunnelRouter();
  auto tunnel = bareTunnel("t");
  auto unsubscribe = router->subscribe("t", tunnel);
  router->route(frameFor("t", 0));
  unsubscribe();
  router->route(frameFor("t", 1));  // returns at once: no subscriber
  // Frame 0 was queued before the unsubscribe and stays readable; only frame 1 is lost.
  EXPECT_EQ(drainSequences(*tunnel->out), (std::vector<int64_t>{0}));
  unsubscribe();  // a second call does nothing
  EXPECT_EQ(router->subscriberCount(), 0u);
}

TEST(ProviderTunnelRouterTest, ALaterSubscriptionUnderTheSameIDReplacesTheEarlierOne) {
  auto router = newProviderTunnelRouter();
  auto first = bareTunnel("t");
  auto second = bareTunnel("t");
  auto unsubscribeFirst = router->subscribe("t", first);
  auto unsubscribeSecond = router->subscribe("t", second);
  router->route(frameFor("t", 0));
  EXPECT_EQ(first->out->Size(), 0u);
  EXPECT_EQ(second->out->Size(), 1u);
  // Both subscriptions share the key "t", so an unsubscribe has to check that the entry is still
  // its own before removing it. Removing by id alone would cut off the second tunnel, and frame 1
  // would not reach it.
  unsubscribeFirst();  // must not remove the later subscriber
  router->route(frameFor("t", 1));
  EXPECT_EQ(second->out->Size(), 2u);
  unsubscribeSecond();
  EXPECT_EQ(router->subscriberCount(), 0u);
}

// ---- Request building ----

TEST(BuildProviderTunnelRequestTest, FillsDefaultsAndCopiesMaps) {
  // RunID, SessionID and TimeoutSec are left unset here so that the defaults can be checked; the
  // second part of the test sets them.
  SubmitProviderTunnelRequest req;
  req.Method = "POST";
  req.Path = "/v1/chat/completions";
  req.Headers = StringMap{{"content-type", "application/json"}};
  req.Metadata = StringMap{{"request_id", "r-1"}};
  req.Body = "{}";
  req.Stream = true;
  auto built = buildProviderTunnelRequest(req, "vllm-a", "llama");
  ASSERT_TRUE(built.ok());
  // This reference points into built, which is assigned again further down. The later checks go
  // through built->Request for that reason.
  const auto& m = built->Request;
  // rfind with start position 0 can only match at the beginning, so this is a prefix test. The
  // rest of the id is generated and cannot be compared with a fixed string.
  EXPECT_EQ(m.run_id().rfind("manual-", 0), 0u);
  EXPECT_EQ(m.run_id(), built->RunID);
  EXPECT_EQ(m.tunnel_id(), built->RunID + "-tunnel");
  EXPECT_EQ(m.session_id(), "default");
  EXPECT_EQ(m.timeout_sec(), 30);
  EXPECT_EQ(m.adapter(), "vllm-a");
  EXPECT_EQ(m.target(), "llama");
  EXPECT_EQ(m.method(), "POST");
  EXPECT_EQ(m.path(), "/v1/chat/completions");
  EXPECT_TRUE(m.stream());
  EXPECT_EQ(m.body(), "{}");
  EXPECT_EQ(m.headers().at("content-type"), "application/json");
  EXPECT_EQ(m.metadata().at("request_id"), "r-1");

  req.RunID = "run-5";
  req.SessionID = "s";
  req.TimeoutSec = 60;
  std::string seenTarget;
  // Body still holds "{}" from the first part, so the check on the built body also shows that
  // BuildBody wins over Body when both are set.
  req.BuildBody = [&](const std::string& target) -> base::Result<std::string> {
    seenTarget = target;
    return std::string("body for ") + target;
  };
  built = buildProviderTunnelRequest(req, "a", "served-m");
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(seenTarget, "served-m");
  EXPECT_EQ(built->Request.body(), "body for served-m");
  EXPECT_EQ(built->Request.tunnel_id(), "run-5-tunnel");
  EXPECT_EQ(built->Request.session_id(), "s");
  EXPECT_EQ(built->Request.timeout_sec(), 60);

  // A failing builder fails the whole request, and its error comes back with the message
  // unchanged.
  req.BuildBody = [](const std::string&) -> base::Result<std::string> { return base::Error("bad body"); };
  built = buildProviderTunnelRequest(req, "a", "m");
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Message(), "bad body");
}

// Tunnel time-outs beyond the 32-bit wire field are clamped, never wrapped.
TEST(BuildProviderTunnelRequestTest, HugeTimeoutsAreClampedNotWrapped) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Each value would go wrong in its own way if cut to 32 bits: 2^32 + 5 would become 5, 2^31
  // would become the most negative number, and the 64-bit maximum would become -1.
  for (int64_t t : {(int64_t{1} << 32) + 5, int64_t{1} << 31, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(t);
    SubmitProviderTunnelRequest req;
    req.TimeoutSec = t;
    auto built = buildProviderTunnelRequest(req, "a", "m");
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->Request.timeout_sec(), kMax);
  }
}

TEST(ProviderTunnelHandleTest, WaitTimeoutHeadersAndTerminalFrames) {
  ProviderTunnelHandle h;
  // The wait is the tunnel's time-out plus five seconds. An untouched handle has the default of
  // 30, which gives 35; 60 gives 65.
  EXPECT_EQ(h.WaitTimeout(), 35s);
  h.TimeoutSec = 60;
  EXPECT_EQ(h.WaitTimeout(), 65s);
  // No headers yet is a state of its own, distinct from an empty map.
  EXPECT_FALSE(h.Headers().has_value());
  h.SetHeaders({{"a", "1"}});
  h.SetHeaders({{"b", "2"}});
  // The second call replaces the whole map. A merge would have kept "a" as well.
  EXPECT_EQ(h.Headers(), (StringMap{{"b", "2"}}));
  EXPECT_EQ(h.Stream().Frames, nullptr);
  h.Close();  // no close action: nothing happens
  h.Close();

  orvex::ProviderTunnelFrame f;
  const struct {
    orvex::ProviderTunnelFrameKind kind;
    bool end;
    bool terminal;
  } cases[] = {{orvex::PROVIDER_TUNNEL_FRAME_KIND_END, false, true},
               {orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR, false, true},
               {orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, true, false},  // the end flag is not consulted
               {orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE, false, false},
               {orvex::PROVIDER_TUNNEL_FRAME_KIND_UNSPECIFIED, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The same frame object serves every case, so both fields are set each round and nothing
    // carries over from the case before.
    f.set_kind(c.kind);
    f.set_end(c.end);
    EXPECT_EQ(isTerminalProviderTunnelFrame(&f), c.terminal);
  }
  // A null frame is accepted and counts as not terminal.
  EXPECT_FALSE(isTerminalProviderTunnelFrame(nullptr));
}

// ---- Tunnels over real links ----

SubmitProviderTunnelRequest tunnelTo(const std::string& nodeRef, const std::string& runID = "") {
  // A node reference sends the request straight to that node. The queued tests pass an empty one
  // and turn on the provider pool instead.
  SubmitProviderTunnelRequest req;
  req.NodeRef = nodeRef;
  req.RunID = runID;
  req.Adapter = "vllm";
  req.Target = "m";
  req.Method = "POST";
  req.Path = "/v1/completions";
  req.Body = "{\"prompt\":\"x\"}";
  return req;
}

std::vector<orvex::ProviderTunnelFrameKind> kindsOf(const std::vector<ProviderTunnelFramePtr>& frames) {
  std::vector<orvex::ProviderTunnelFrameKind> out;
  for (const auto& f : frames) out.push_back(f->kind());
  return out;
}

TEST(DirectTunnelTest, StreamsFramesInOrderThenEnds) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1", .tunnelMode = TestNode::TunnelMode::kStream, .bodyFrames = 3});
  auto t = edge.svc->SubmitProviderTunnel(base::Context::Background(), tunnelTo("n1", "run-t"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const auto frames = testing::readTunnel(**t);
  // One RESPONSE_START, the three body frames asked for above, and one END.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(kindsOf(frames), (std::vector<orvex::ProviderTunnelFrameKind>{
                                 orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY,
                                 orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY,
                                 orvex::PROVIDER_TUNNEL_FRAME_KIND_END}));
  // Numbering starts at 0 with the RESPONSE_START frame and runs on across kinds, so the END frame
  // carries 4.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->sequence(), static_cast<int64_t>(i));
  EXPECT_EQ(frames[0]->status_code(), 200);
  EXPECT_EQ(frames[1]->body(), "hello");

  const RunDispatch d = (*t)->Dispatch();
  EXPECT_EQ(d.RunID, "run-t");
  EXPECT_EQ(d.NodeID, "n1");
  EXPECT_EQ(d.NodeLabel, "node0");
  EXPECT_EQ(d.QueueReason, "dispatched");
  // A direct tunnel is not assigned to a provider, so this stays empty, and the adapter is the one
  // named in the request. Compare the queued tests, where both come from the chosen provider.
  EXPECT_EQ(d.ProviderID, "");
  EXPECT_EQ(d.Adapter, "vllm");
  EXPECT_EQ(d.SessionID, "default");
  EXPECT_EQ(d.TimeoutSec, 30);
  EXPECT_FALSE(d.Background);
  ASSERT_TRUE(node->waitTunnels(1));
  EXPECT_EQ(node->tunnels()[0].tunnel_id(), "run-t-tunnel");
  EXPECT_EQ(node->tunnels()[0].body(), "{\"prompt\":\"x\"}");

  // Frames never pass through the bus.
  EXPECT_TRUE(edge.bus->ReplayRun().empty());
  // The subscription stays until Close; then later frames find nobody.
  EXPECT_EQ(edge.svc->tunnels()->subscriberCount(), 1u);
  (*t)->Close();
  EXPECT_EQ(edge.svc->tunnels()->subscriberCount(), 0u);
  // A late frame for a closed tunnel has to be harmless, since a node may still be sending when
  // the client closes.
  edge.svc->RouteProviderTunnelFrame(frameFor("run-t-tunnel", 9));
}

TEST(DirectTunnelTest, FailuresOpenNothing) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  // This entry can be looked up but has no link client, so the request gets past the node lookup
  // and fails on the client instead.
  edge.registry->Register(std::make_shared<node::NodeEntry>("detached", "", nullptr));
  auto badBody = tunnelTo("n1");
  badBody.BuildBody = [](const std::string&) -> base::Result<std::string> { return base::Error("cannot build"); };
  const struct {
    const char* name;
    SubmitProviderTunnelRequest req;
    std::string want;
  } cases[] = {
      {"unknown node", tunnelTo("zz"), "node \"zz\" not found"},
      {"body builder fails", badBody, "cannot build"},
      {"node without link client", tunnelTo("detached"), "node client not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = edge.svc->SubmitProviderTunnel(base::Context::Background(), c.req);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), c.want);
    // A leftover subscription would keep a tunnel alive that the caller has no handle to close, so
    // each failure has to leave the count at zero.
    EXPECT_EQ(edge.svc->tunnels()->subscriberCount(), 0u);
  }
  (void)node->edgeClient()->Close();
  // Registering the entry again makes the node findable after its link was closed. The error then
  // comes from the closed link and not from the node lookup.
  edge.registry->Register(node->entry());
  auto t = edge.svc->SubmitProviderTunnel(base::Context::Background(), tunnelTo("n1"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), link::ErrNotConnected));
  EXPECT_EQ(edge.svc->tunnels()->subscriberCount(), 0u);
}

TEST(DirectTunnelTest, ManyFramesArriveInOrderThroughBackPressure) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  auto t = edge.svc->SubmitProviderTunnel(base::Context::Background(), tunnelTo("n1", "bulk"));
  ASSERT_TRUE(t.ok());
  constexpr int kFrames = 20000;  // more than both queues hold together
  // Frames go straight into the service from one thread, so they are routed in the order of their
  // numbers and any disorder at the reader comes from the tunnel itself.
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) edge.svc->RouteProviderTunnelFrame(frameFor("bulk-tunnel", i));
    // END takes the next number, kFrames, which is why the reader expects kFrames + 1 frames and
    // the order check runs up to and including kFrames.
    edge.svc->RouteProviderTunnelFrame(frameFor("bulk-tunnel", kFrames, orvex::PROVIDER_TUNNEL_FRAME_KIND_END));
  });
  // The reader starts once a quarter of the frames wait for it, while the
  // producer goes on (routing never waits for the reader).
  EXPECT_TRUE(WaitUntil([&] { return (*t)->Stream().Frames->Size() >= static_cast<size_t>(kFrames / 4); }));
  // Reading starts before the join, so the queue is filled and drained at the same time for as
  // long as the producer still runs.
  const auto frames = testing::readTunnel(**t, 30s);
  // The wait above uses EXPECT, not ASSERT, so that a failed wait still gets here. Leaving the
  // test with a joinable std::thread would terminate the process.
  producer.join();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames + 1));
  for (int i = 0; i <= kFrames; ++i) ASSERT_EQ(frames[i]->sequence(), i);
  (*t)->Close();
}

TEST(DirectTunnelTest, CloseWhileTheReaderIsIdleKeepsWhatWasQueuedReadable) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  auto t = edge.svc->SubmitProviderTunnel(base::Context::Background(), tunnelTo("n1", "stuck"));
  ASSERT_TRUE(t.ok());
  // Nobody reads: routing goes on without waiting.
  constexpr int kFrames = 3 * 4096;
  for (int i = 0; i < kFrames; ++i) edge.svc->RouteProviderTunnelFrame(frameFor("stuck-tunnel", i));
  EXPECT_EQ((*t)->Stream().Frames->Size(), static_cast<size_t>(kFrames));
  (*t)->Close();  // the frame stream ends after what was queued
  edge.svc->RouteProviderTunnelFrame(frameFor("stuck-tunnel", kFrames));  // nobody listens any more
  // No terminal frame was sent to this tunnel. The read ends because Close closed the queue behind
  // the 12288 waiting frames.
  const auto frames = testing::readTunnel(**t, 5s);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  // The last frame is number 12287; number 12288 was routed after Close and must not show up.
  EXPECT_EQ(frames.back()->sequence(), kFrames - 1);
  EXPECT_EQ(static_cast<ProviderTunnelHandle&>(**t).releaseReason(), "tunnel-closed");
}

// ---- Queued tunnels ----

class QueuedTunnelTest : public ::testing::Test {
 protected:
  // In this mode the tests decide when a tunnel gets its frames, so a slot stays taken until they
  // send a terminal frame or close the tunnel. Capacity 1 makes a second tunnel wait.
  void SetUp() override {
    node_ = edge_.addNode({.nodeID = "n1", .tunnelMode = TestNode::TunnelMode::kHold});
    configure(1);
  }
  // Installs one node with one provider, p1, that serves the model group "llama" under the name
  // "llama-served". Tests call it again to change the number of slots or to bring the provider's
  // record back.
  void configure(int64_t capacity) {
    config::AdaptersConf adapters;
    config::VllmInstanceConf inst;
    inst.Name = "vllm-a";
    inst.Enabled = true;
    adapters.VllmInstances.push_back(inst);
    auto store = testing::makeStore(
        {testing::makeRecord("n1", {testing::makeProvider("p1", "vllm", "vllm-a", {"llama-served"}, capacity)},
                             adapters)});
    edge_.svc->SetRuntimeConfig(store, {testing::makeCatalogEntry("llama", {{"p1", "llama-served"}})}, {});
  }
  SubmitProviderTunnelRequest pooled(const std::string& runID) {
    SubmitProviderTunnelRequest req = tunnelTo("", runID);
    req.ModelGroupKey = "llama";
    req.ProviderPool = true;
    // Adapter and Target get values that no provider has. If the pool did not overwrite them, they
    // would show up in the dispatch and in the request the node receives.
    req.Adapter = "ignored";
    req.Target = "ignored";
    return req;
  }
  // A provider without resource state counts as 0, so a result of 0 covers both no state and no
  // tunnel in flight.
  int64_t inFlight() {
    auto r = edge_.svc->queue()->resourceState("n1", "p1");
    return r ? r->inFlight : 0;
  }

  // Members are destroyed in reverse order, so node_ goes before the edge_ it was added to. Keep
  // this order.
  TestEdge edge_;
  std::unique_ptr<TestNode> node_;
};

TEST_F(QueuedTunnelTest, ProviderRewriteAndBodyBuiltForTheServedModel) {
  auto req = pooled("q1");
  std::string bodyTarget;
  req.BuildBody = [&](const std::string& target) -> base::Result<std::string> {
    bodyTarget = target;
    return std::string("{\"model\":\"") + target + "\"}";
  };
  auto t = edge_.svc->SubmitProviderTunnel(base::Context::Background(), req);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The builder sees the provider's name for the model, not the group key "llama". The name is
  // known only once a provider is chosen, so the body cannot be built earlier.
  EXPECT_EQ(bodyTarget, "llama-served");
  const RunDispatch d = (*t)->Dispatch();
  EXPECT_EQ(d.Adapter, "vllm-a");
  EXPECT_EQ(d.Target, "llama-served");
  EXPECT_EQ(d.ProviderID, "p1");
  EXPECT_EQ(d.ProviderType, "vllm");
  EXPECT_EQ(d.ExecutionPath, "provider_tunnel");
  // The slot was free, so the tunnel did not wait. A tunnel that had to wait reports
  // "capacity_full" instead.
  EXPECT_EQ(d.QueueReason, "dispatched");
  EXPECT_EQ(d.ModelGroupKey, "llama");
  ASSERT_TRUE(node_->waitTunnels(1));
  const auto sent = node_->tunnels()[0];
  EXPECT_EQ(sent.adapter(), "vllm-a");
  EXPECT_EQ(sent.target(), "llama-served");
  EXPECT_EQ(sent.body(), "{\"model\":\"llama-served\"}");
  EXPECT_EQ(inFlight(), 1);
  EXPECT_EQ(edge_.svc->queue()->leaseForRun("q1").has_value(), true);
  (*t)->Close();
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  EXPECT_EQ(static_cast<ProviderTunnelHandle&>(**t).releaseReason(), "tunnel-closed");
}

TEST_F(QueuedTunnelTest, TerminalFramesFreeTheSlotAndTheNextTunnelTakesIt) {
  for (auto kind : {orvex::PROVIDER_TUNNEL_FRAME_KIND_END, orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR}) {
    SCOPED_TRACE(kind);
    // The kind is part of the run id because both rounds share one fixture, and each tunnel needs
    // an id of its own.
    const std::string first = "first-" + std::to_string(kind);
    const std::string second = "second-" + std::to_string(kind);
    auto t1 = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled(first));
    ASSERT_TRUE(t1.ok()) << t1.error().Message();
    // A second tunnel waits for the only slot.
    base::Result<std::shared_ptr<ProviderTunnelResult>> t2 = base::Error("not yet");
    std::thread waiter([&] { t2 = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled(second)); });
    // The terminal frame must not be sent before the second tunnel is really waiting. Otherwise
    // that tunnel could find the slot free and would not report "capacity_full".
    ASSERT_TRUE(WaitUntil([&] { return edge_.svc->queue()->pendingCount() == 1; }));

    ASSERT_TRUE(node_->sendFrame(first, 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "", 200).ok());
    ASSERT_TRUE(node_->sendFrame(first, 1, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "b").ok());
    ASSERT_TRUE(node_->sendFrame(first, 2, kind, "", 0, kind == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR ? "boom" : "")
                    .ok());
    const auto frames = testing::readTunnel(**t1);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2]->kind(), kind);
    if (kind == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR) {
      EXPECT_EQ(frames[2]->error(), "boom");
    }
    EXPECT_EQ(static_cast<ProviderTunnelHandle&>(**t1).releaseReason(),
              "tunnel-" + orvex::ProviderTunnelFrameKind_Name(kind));

    // The first tunnel has not been closed yet, so the terminal frame alone freed the slot. The
    // join also has to come before t2 is read, as the waiting thread writes it.
    waiter.join();  // the freed slot went to the waiting tunnel
    ASSERT_TRUE(t2.ok()) << t2.error().Message();
    EXPECT_EQ((*t2)->Dispatch().QueueReason, "capacity_full");
    (*t1)->Close();  // after the terminal frame: changes nothing
    // The one slot in use now belongs to the second tunnel. If closing the first released again,
    // this would drop to 0 while the second is still open.
    EXPECT_EQ(inFlight(), 1);
    EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 1u);
    EXPECT_TRUE(edge_.svc->queue()->leaseForRun(second).has_value());
    (*t2)->Close();
    EXPECT_EQ(inFlight(), 0);
  }
}

// Two tunnels under one run id: the second is refused before it takes a
// slot (it would otherwise share the first one's run index entry, and
// closing the first would release the second's lease). Once the first has
// ended, the id may be used again, and each tunnel frees only its own slot.
TEST_F(QueuedTunnelTest, ASecondTunnelUnderAnIdInFlightIsRefusedBeforeItTakesASlot) {
  // With two slots there is room for the second tunnel, so its refusal can only come from the run
  // id.
  configure(2);
  auto first = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled("same"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled("same"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "run \"same\" is already in flight");
  EXPECT_TRUE(base::Is(second.error(), ErrRunInFlight));
  EXPECT_EQ(inFlight(), 1);
  ASSERT_TRUE(node_->waitTunnels(1));
  // The refused tunnel did not reach the node either.
  EXPECT_EQ(node_->tunnelCount(), 1u);

  auto other = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled("other"));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(inFlight(), 2);
  (*first)->Close();
  EXPECT_EQ(inFlight(), 1);  // the other tunnel keeps its lease
  EXPECT_TRUE(edge_.svc->queue()->leaseForRun("other").has_value());
  auto again = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled("same"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*first)->Close();  // a second close of the first frees nothing of the new one
  // Both tunnels used the run id "same", so a release that looked up the lease by run id would
  // free the new tunnel's slot here and leave 1.
  EXPECT_EQ(inFlight(), 2);
  (*again)->Close();
  (*other)->Close();
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
}

TEST_F(QueuedTunnelTest, EndErrorAndCloseRacingReleaseOnce) {
  // There is only one slot, so a round that failed to free it would also block the next one.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string runID = "race-" + std::to_string(round);
    auto t = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled(runID));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // The node's count adds up over the rounds: round 0 waits for 1 tunnel, round 29 for 30.
    ASSERT_TRUE(node_->waitTunnels(static_cast<size_t>(round + 1)));
    std::thread reader([&] { (void)testing::readTunnel(**t); });
    std::thread end([&] {
      edge_.svc->RouteProviderTunnelFrame(frameFor(runID + "-tunnel", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_END));
    });
    std::thread err([&] {
      edge_.svc->RouteProviderTunnelFrame(frameFor(runID + "-tunnel", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR));
    });
    std::thread closer([&] { (*t)->Close(); });
    end.join();
    err.join();
    closer.join();
    reader.join();
    // Whichever of the three comes first sets the reason, and the order is open, so all three are
    // accepted. What must hold each time is that the slot is free and no lease is left.
    const std::string reason = static_cast<ProviderTunnelHandle&>(**t).releaseReason();
    EXPECT_TRUE(reason == "tunnel-closed" || reason == "tunnel-PROVIDER_TUNNEL_FRAME_KIND_END" ||
                reason == "tunnel-PROVIDER_TUNNEL_FRAME_KIND_ERROR")
        << reason;
    EXPECT_EQ(inFlight(), 0);
    EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  }
}

TEST_F(QueuedTunnelTest, FailuresAfterAdmissionGiveTheSlotBack) {
  auto badBody = pooled("bad-body");
  // The body is built after admission, when the slot is already held, so an error from the builder
  // has to release it on the way out.
  badBody.BuildBody = [](const std::string&) -> base::Result<std::string> { return base::Error("no body"); };
  auto t = edge_.svc->SubmitProviderTunnel(base::Context::Background(), badBody);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "no body");
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);

  // The link ends locally while the node stays registered: the send fails.
  (void)node_->edgeClient()->Close();
  edge_.registry->Register(node_->entry());
  configure(1);  // the disconnect orphaned the provider's record; a refresh brings it back
  t = edge_.svc->SubmitProviderTunnel(base::Context::Background(), pooled("send-fails"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), link::ErrNotConnected)) << t.error().Message();
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
  // The failed send comes later than the failed builder, so the subscription is checked here along
  // with the slot and the lease.
  EXPECT_EQ(edge_.svc->tunnels()->subscriberCount(), 0u);

  // Admission errors are returned unchanged and hold nothing.
  auto unknown = pooled("x");
  unknown.ModelGroupKey = "nope";
  t = edge_.svc->SubmitProviderTunnel(base::Context::Background(), unknown);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "provider pool model \"nope\" not found in catalog");
}

}  // namespace
}  // namespace orvex::dispatch
