// Node commands: the request builders and the exchange with a test node over
// a real link (answers, node errors, link failures and a node that never
// answers).

#include "orvex/dispatch/node_command.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>

#include "orvex/link/communicator.h"
#include "test_node.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::TestEdge;
using testing::TestNode;

// s is prefix followed by one or more decimal digits.
bool prefixThenDigits(const std::string& s, const std::string& prefix) {
  // The size test uses <= so that the bare prefix fails too: "caps-" alone is rejected, while
  // "caps-7" passes. It also keeps begin() + prefix.size() inside the string for the scan below.
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

TEST(BuildNodeCommandRequestTest, FillsDefaultsForEveryType) {
  const struct {
    orvex::NodeCommandType type;
    std::string prefix;
    std::string wantPrefix;
  } cases[] = {{orvex::NODE_COMMAND_TYPE_CAPABILITIES, "caps", "caps-"},
               {orvex::NODE_COMMAND_TYPE_SESSION_LIST, "sessions", "sessions-"},
               {orvex::NODE_COMMAND_TYPE_TRANSPORT_STATUS, "", "cmd-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // An empty session and a time-out of 0 both mean "not given" here, so the builder has to fill
    // in "default" and 30. The empty prefix of the last case must come out as "cmd-", so an id
    // does not start with a bare dash.
    const auto req = BuildNodeCommandRequest(c.type, c.prefix, "cli", "codex", "", 0);
    EXPECT_EQ(req.type(), c.type);
    EXPECT_EQ(req.adapter(), "cli");
    EXPECT_EQ(req.target(), "codex");
    EXPECT_EQ(req.session_id(), "default");
    EXPECT_EQ(req.timeout_sec(), 30);
    EXPECT_TRUE(prefixThenDigits(req.request_id(), c.wantPrefix)) << req.request_id();
    EXPECT_TRUE(req.metadata().empty());
  }
  // Values the caller states go through unchanged; only empty or zero ones are replaced.
  const auto kept = buildNodeCommandRequest(orvex::NODE_COMMAND_TYPE_CAPABILITIES, "x", "a", "t", "s-1", 7);
  EXPECT_EQ(kept.session_id(), "s-1");
  EXPECT_EQ(kept.timeout_sec(), 7);
}

// Node command time-outs beyond the 32-bit wire field are clamped, never
// wrapped; the wait for the answer follows the value sent.
TEST(BuildNodeCommandRequestTest, HugeTimeoutsAreClampedNotWrapped) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Each value would turn into something plausible or harmful if cut to 32 bits: 2^32 + 5 would
  // become 5, 2^31 the most negative int32, and the int64 maximum -1.
  for (int64_t t : {(int64_t{1} << 32) + 5, int64_t{1} << 31, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(t);
    const auto req = BuildNodeCommandRequest(orvex::NODE_COMMAND_TYPE_CAPABILITIES, "caps", "a", "t", "", t);
    EXPECT_EQ(req.timeout_sec(), kMax);
    // The sum is taken in 64 bits, because kMax + 5 does not fit an int32. The expected wait is
    // 2147483652 seconds.
    EXPECT_EQ(StatusWaitTimeout(req), std::chrono::seconds(int64_t{kMax} + 5));
  }
}

TEST(BuildNodeCommandRequestTest, UsageStatusRequestAndItsWait) {
  const auto req = BuildUsageStatusRequest("cli", "codex", "", 0);
  EXPECT_EQ(req.type(), orvex::NODE_COMMAND_TYPE_USAGE_STATUS);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(req.request_id().rfind("status-", 0), 0u);
  EXPECT_EQ(req.timeout_sec(), 30);
  EXPECT_EQ(StatusWaitTimeout(req), 35s);
  // The wait is the time-out sent plus a margin of 5 seconds: 12 + 5 = 17, and 30 + 5 = 35 for the
  // default.
  EXPECT_EQ(StatusWaitTimeout(BuildUsageStatusRequest("a", "t", "", 12)), 17s);
  EXPECT_EQ(StatusWaitTimeout(nullptr), 35s);
  // The message is filled by hand because the point is a value that did not pass through the
  // builder. A time-out that is not positive falls back to 30, as a null request does, so the wait
  // is again 35 seconds.
  orvex::NodeCommandRequest negative;
  negative.set_timeout_sec(-3);
  EXPECT_EQ(StatusWaitTimeout(negative), 35s);
}

TEST(NodeCommandTest, UsageStatusReportsTheRequestAsSentAndTheNodesAnswer) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1", .alias = "box", .usageRawOutput = "ok"});
  UsageStatusRequest req;
  // The node is addressed by its alias; the view must still come back with the real id "n1". The
  // session is left empty, so the view shows the default that was filled in for sending.
  req.NodeRef = "box";
  req.Adapter = "cli@work";
  req.Target = "codex";
  auto view = edge.svc->UsageStatus(base::Context::Background(), req);
  ASSERT_TRUE(view.ok()) << view.error().Message();
  EXPECT_EQ(view->NodeID, "n1");
  EXPECT_EQ(view->NodeLabel, "node0");
  EXPECT_EQ(view->Adapter, "cli@work");
  EXPECT_EQ(view->Target, "codex");
  EXPECT_EQ(view->SessionID, "default");
  ASSERT_TRUE(view->UsageStatus.has_value());
  EXPECT_EQ(view->UsageStatus->raw_output(), "ok");
  // commands() is indexed only after this wait has succeeded; with nothing recorded, [0] would
  // read past the end.
  ASSERT_TRUE(node->waitCommands(1));
  const auto sent = node->commands()[0];
  EXPECT_EQ(sent.type(), orvex::NODE_COMMAND_TYPE_USAGE_STATUS);
  // The "@work" part is not split off on the way: the node gets the adapter string exactly as the
  // caller wrote it.
  EXPECT_EQ(sent.adapter(), "cli@work");
  EXPECT_EQ(sent.timeout_sec(), 30);
}

TEST(NodeCommandTest, CapabilitiesReturnsResultAndSnapshots) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1", .commandResult = {{"caps", "cli,codex"}, {"os", "linux"}}});
  auto view = edge.svc->Capabilities({.NodeRef = "n1", .Adapter = "cli", .Target = "codex", .SessionID = "s",
                                      .TimeoutSec = 4});
  ASSERT_TRUE(view.ok()) << view.error().Message();
  EXPECT_EQ(view->Type, orvex::NODE_COMMAND_TYPE_CAPABILITIES);
  EXPECT_EQ(view->Result, (StringMap{{"caps", "cli,codex"}, {"os", "linux"}}));
  EXPECT_EQ(view->SessionID, "s");
  ASSERT_TRUE(node->waitCommands(1));
  EXPECT_EQ(node->commands()[0].request_id().rfind("caps-", 0), 0u);
  // The caller's 4 seconds replace the default of 30 on the wire.
  EXPECT_EQ(node->commands()[0].timeout_sec(), 4);
}

TEST(NodeCommandTest, FailuresAreReportedAsTheirKind) {
  TestEdge edge;
  auto failing = edge.addNode({.nodeID = "failing", .commandError = "node failure"});
  auto closed = edge.addNode({.nodeID = "closed"});
  (void)closed->edgeClient()->Close();
  // The entry has to be in the registry for this case to get as far as the link. Without it the
  // lookup would fail first, with the "not found" message of the "ghost" case.
  edge.registry->Register(closed->entry());
  // A null client lets the lookup succeed and the exchange stop before any transport, which is why
  // its message has no "transport error" prefix.
  edge.registry->Register(std::make_shared<node::NodeEntry>("detached", "", nullptr));

  const struct {
    const char* name;
    std::string ref;
    std::string want;
  } cases[] = {
      {"node reports an error", "failing", "node reported error: node failure"},
      {"link shut down", "closed", "transport error: not connected"},
      {"no link client", "detached", "node client not connected"},
      {"unknown node", "ghost", "node \"ghost\" not found"},
  };
  // Both entry points run against each broken node and must give the same text, so a change to the
  // error wording of one has to be made in the other as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = edge.svc->Capabilities({.NodeRef = c.ref, .Adapter = "", .Target = "", .SessionID = "",
                                        .TimeoutSec = 0});
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().Message(), c.want);
    auto usage = edge.svc->UsageStatus(base::Context::Background(), {.NodeRef = c.ref, .Adapter = "", .Target = "",
                                                                     .SessionID = "", .TimeoutSec = 0});
    ASSERT_FALSE(usage.ok());
    EXPECT_EQ(usage.error().Message(), c.want);
  }
  auto view = edge.svc->Capabilities({.NodeRef = "closed", .Adapter = "", .Target = "", .SessionID = "",
                                      .TimeoutSec = 0});
  EXPECT_TRUE(base::Is(view.error(), link::ErrNotConnected));  // the cause stays matchable
}

TEST(NodeCommandTest, NodeThatNeverAnswersTimesOut) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "mute", .commandMode = TestNode::CommandMode::kSilent});
  // The steady clock is used because a change of the system time during the wait would distort a
  // wall-clock measurement.
  const auto started = std::chrono::steady_clock::now();
  auto view = edge.svc->sendNodeCommand({.NodeRef = "mute", .Adapter = "", .Target = "", .SessionID = "",
                                         .TimeoutSec = 1},
                                        orvex::NODE_COMMAND_TYPE_SESSION_LIST, "sessions");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(view.ok());
  // The nonce differs between runs, so only its form is checked: the fixed text followed by
  // digits.
  EXPECT_TRUE(prefixThenDigits(view.error().Message(), "transport error: request timeout for nonce "))
      << view.error().Message();
  EXPECT_GE(waited, 5500ms);  // the node's 1 second plus the 5 second margin
  // The upper bound lies below the 35 seconds that the default time-out would give, so the test
  // also fails if the stated 1 second is ignored.
  EXPECT_LT(waited, 30s);
  // The silent node did receive the command, which shows that the wait ran out on the answer and
  // not on the sending.
  ASSERT_TRUE(node->waitCommands(1));
  EXPECT_EQ(node->commands()[0].type(), orvex::NODE_COMMAND_TYPE_SESSION_LIST);
}

TEST(EdgeCommandResponseTest, BuildersFormatResultsInKeyOrder) {
  orvex::EdgeCommandRequest req;
  (*req.mutable_parameters())["command"] = "capabilities";
  NodeCommandView view;
  // The keys are given out of order on purpose; the summary has to list them sorted, so that equal
  // results give equal text.
  view.Result = {{"zeta", "1"}, {"Alpha", "2"}, {"caps", "cli,codex"}};
  auto resp = edgeCommandResponseFromNodeCommand(req, view, std::nullopt);
  EXPECT_EQ(resp.status(), "completed");
  EXPECT_EQ(resp.summary(), "NodeCommand capabilities completed: Alpha=2, caps=cli,codex, zeta=1");
  EXPECT_EQ(resp.error(), "");

  // An empty result still counts as completed, and the summary then ends in the colon and its
  // trailing space.
  resp = edgeCommandResponseFromNodeCommand(req, NodeCommandView{}, std::nullopt);
  EXPECT_EQ(resp.summary(), "NodeCommand capabilities completed: ");
  // The same filled view is passed with an error: the error wins, and none of the results may
  // appear in the summary.
  resp = edgeCommandResponseFromNodeCommand(req, view, base::Error("boom"));
  EXPECT_EQ(resp.status(), "error");
  EXPECT_EQ(resp.error(), "boom");
  EXPECT_EQ(resp.summary(), "");

  resp = unsupportedEdgeCommand(req, "nope");
  EXPECT_EQ(resp.status(), "unsupported");
  EXPECT_EQ(resp.error(), "nope");
}

}  // namespace
}  // namespace orvex::dispatch
