// Edge commands: "agent.status", "health.check" and "agent.command", with
// their events, statuses and texts, against test nodes over real links.

#include <gtest/gtest.h>

#include <thread>

#include "test_node.h"

namespace orvex::dispatch {
namespace {

using testing::TestEdge;
using testing::TestNode;

struct Recorded {
  std::vector<orvex::EdgeCommandEvent> events;
  std::vector<std::thread::id> threads;
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.phase());
    return out;
  }
};

class ControlCommandTest : public ::testing::Test {
 protected:
  orvex::EdgeCommandRequest command(const std::string& operation, const std::string& selector,
                                    StringMap parameters = {}) {
    orvex::EdgeCommandRequest req;
    req.set_command_id("cmd-1");
    req.set_operation(operation);
    req.set_target_selector(selector);
    for (const auto& [k, v] : parameters) (*req.mutable_parameters())[k] = v;
    return req;
  }
  base::Result<orvex::EdgeCommandResponse> run(const orvex::EdgeCommandRequest& req, Recorded& rec) {
    return edge_.svc->ExecuteCommand(base::Context::Background(), req, [&rec](const orvex::EdgeCommandEvent& ev) {
      rec.events.push_back(ev);
      rec.threads.push_back(std::this_thread::get_id());
    });
  }

  TestEdge edge_;
};

TEST_F(ControlCommandTest, AgentStatus) {
  auto node = edge_.addNode({.nodeID = "n-1", .alias = "builder"});
  Recorded rec;
  const int64_t before = base::UnixNanos();
  auto resp = run(command("agent.status", "builder"), rec);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), "completed");
  EXPECT_EQ(resp->summary(), "node ID=n-1 Alias=builder Kind=generic-node State=connected");
  EXPECT_EQ(rec.phases(), (std::vector<std::string>{"started", "completed"}));
  EXPECT_EQ(rec.events[0].summary(), "Resolving agent status for builder");
  EXPECT_EQ(rec.events[1].summary(), "Resolved agent status for builder");
  for (const auto& ev : rec.events) {
    EXPECT_EQ(ev.command_id(), "cmd-1");
    EXPECT_EQ(ev.edge_id(), "");
    EXPECT_GE(ev.occurred_at(), before);
  }
  for (const auto& t : rec.threads) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_EQ(resp->request_id(), "");
  EXPECT_EQ(resp->command_id(), "");
  EXPECT_EQ(resp->edge_id(), "");

  // A node without alias prints an empty alias.
  auto bare = edge_.addNode({.nodeID = "n-2"});
  Recorded rec2;
  resp = run(command("agent.status", "n-2"), rec2);
  EXPECT_EQ(resp->summary(), "node ID=n-2 Alias= Kind=generic-node State=connected");

  Recorded unknown;
  resp = run(command("agent.status", "nobody"), unknown);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), "error");
  EXPECT_EQ(resp->error(), "node \"nobody\" not found");
  EXPECT_EQ(unknown.phases(), (std::vector<std::string>{"started"}));

  Recorded none;
  resp = run(command("agent.status", ""), none);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "target_selector is required for agent.status");
  EXPECT_TRUE(none.events.empty());
}

TEST_F(ControlCommandTest, HealthCheckCountsNodesAndCapabilities) {
  Recorded empty;
  auto resp = run(command("health.check", ""), empty);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->summary(), "Edge health check OK: 0 node(s), 0 capability(ies)");

  auto a = edge_.addNode({.nodeID = "a"});
  auto b = edge_.addNode({.nodeID = "b"});
  Recorded rec;
  resp = run(command("health.check", ""), rec);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), "completed");
  EXPECT_EQ(resp->summary(), "Edge health check OK: 2 node(s), 1 capability(ies)");
  EXPECT_EQ(rec.phases(), (std::vector<std::string>{"started", "completed"}));
  EXPECT_EQ(rec.events[0].summary(), "Starting health check");
  EXPECT_EQ(rec.events[1].summary(), resp->summary());
}

TEST_F(ControlCommandTest, AgentCommandCapabilities) {
  auto node = edge_.addNode({.nodeID = "n1", .commandResult = {{"caps", "cli,codex"}}});
  Recorded rec;
  auto resp = run(command("agent.command", "n1",
                          {{"command", "capabilities"}, {"adapter", "cli"}, {"target", "codex"}, {"session_id", "s9"}}),
                  rec);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), "completed");
  EXPECT_EQ(resp->summary(), "NodeCommand capabilities completed: caps=cli,codex");
  EXPECT_EQ(rec.phases(), (std::vector<std::string>{"started", "completed"}));
  EXPECT_EQ(rec.events[0].summary(), "Routing command capabilities to node n1");
  EXPECT_EQ(rec.events[1].summary(), "Command capabilities completed successfully");
  ASSERT_TRUE(node->waitCommands(1));
  const auto sent = node->commands()[0];
  EXPECT_EQ(sent.type(), orvex::NODE_COMMAND_TYPE_CAPABILITIES);
  EXPECT_EQ(sent.adapter(), "cli");
  EXPECT_EQ(sent.target(), "codex");
  EXPECT_EQ(sent.session_id(), "s9");
  EXPECT_EQ(sent.timeout_sec(), 10);
  EXPECT_EQ(sent.request_id().rfind("caps-", 0), 0u);
}

TEST_F(ControlCommandTest, AgentCommandFailures) {
  auto failing = edge_.addNode({.nodeID = "failing", .commandError = "node failure"});
  edge_.registry->Register(std::make_shared<node::NodeEntry>("detached", "", nullptr));
  const struct {
    const char* name;
    std::string selector;
    StringMap params;
    std::string status;
    std::string error;
    std::vector<std::string> phases;
    std::string lastSummary;
  } cases[] = {
      {"node reports an error", "failing", {{"command", "capabilities"}}, "error", "node reported error: node failure",
       {"started", "failed"}, "Command capabilities failed: node reported error: node failure"},
      {"no link client", "detached", {{"command", "capabilities"}}, "error", "node client not connected",
       {"started", "failed"}, "Command capabilities failed: node client not connected"},
      {"unknown node", "ghost", {{"command", "capabilities"}}, "error", "node \"ghost\" not found",
       {"started", "failed"}, "Command capabilities failed: node \"ghost\" not found"},
      {"ambiguous empty selector", "", {{"command", "capabilities"}}, "error",
       "multiple nodes connected; select one with /node <id|alias>", {"started", "failed"},
       "Command capabilities failed: multiple nodes connected; select one with /node <id|alias>"},
      {"missing command", "failing", {}, "unsupported", "missing command parameter for agent.command", {}, ""},
      {"unknown command", "failing", {{"command", "reboot \"now\""}}, "unsupported",
       "unsupported agent.command command \"reboot \\\"now\\\"\"", {"started"},
       "Routing command reboot \"now\" to node failing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    auto resp = run(command("agent.command", c.selector, c.params), rec);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status(), c.status);
    EXPECT_EQ(resp->error(), c.error);
    EXPECT_EQ(rec.phases(), c.phases);
    if (!rec.events.empty()) {
      EXPECT_EQ(rec.events.back().summary(), c.lastSummary);
    }
  }
}

TEST_F(ControlCommandTest, UnknownOperationAndMissingCallback) {
  Recorded rec;
  auto resp = run(command("agent.restart", "x"), rec);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), "unsupported");
  EXPECT_EQ(resp->error(), "unsupported operation agent.restart");
  EXPECT_TRUE(rec.events.empty());

  // Without a callback the events are simply not delivered.
  resp = edge_.svc->ExecuteCommand(base::Context::Background(), command("health.check", ""), nullptr);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), "completed");
}

}  // namespace
}  // namespace orvex::dispatch
