// Node snapshots, capabilities and health, read while runs are queued and in
// flight and while the configuration is being refreshed.

#include "orvex/dispatch/status_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using testing::TestEdge;
using testing::TestNode;

// Checks the node status that the dispatch service reports, by comparing it with nodes,
// configuration and runs that each test sets up itself. Most tests connect test nodes, hand the
// service a store of node records and a model catalog through SetRuntimeConfig, then read the
// result with ListNodeSnapshots. The fixture's edge supplies a service with a queue, so live
// figures can be checked; a separate test builds a service without one. findSnapshot returns a
// pointer into the snapshot it is given, or null for an unknown id, so the snapshot list must
// outlive that pointer.
const orvex::ProviderSnapshot* findSnapshot(const NodeSnapshot& s, const std::string& id) {
  for (const auto& p : s.ProviderSnapshots) {
    if (p.id() == id) return &p;
  }
  return nullptr;
}

TEST(NodeEntrySnapshotTest, CopiesTheEntrysOwnFields) {
  EXPECT_EQ(NodeEntrySnapshot(nullptr).NodeID, "");
  auto registry = node::NewRegistry();
  auto e = std::make_shared<node::NodeEntry>("n1", "alpha", nullptr);
  registry->Register(e);
  // The update goes through the registry by id, yet shows up in a snapshot taken from e, because
  // the registry and the test share the same entry.
  registry->UpdateLifecycle("n1", "draining");
  const NodeSnapshot s = NodeEntrySnapshot(e);
  EXPECT_EQ(s.NodeID, "n1");
  EXPECT_EQ(s.Alias, "alpha");
  EXPECT_EQ(s.Label, "node0");
  EXPECT_EQ(s.AgentKind, "generic-node");
  EXPECT_EQ(s.LifecycleState, "draining");
  // An entry alone carries no configuration or providers; those appear only in ListNodeSnapshots,
  // which combines entries with the runtime configuration.
  EXPECT_FALSE(s.Config.has_value());
  EXPECT_TRUE(s.ProviderSnapshots.empty());
}

class StatusProviderTest : public ::testing::Test {
 protected:
  // Gives the Ollama instance a capacity of its own but leaves the CLI adapter without one, a
  // difference the legacy snapshot test depends on. The instance name must stay "local-ollama",
  // since providers and expectations refer to it.
  static config::AdaptersConf cliAndOllama(int64_t ollamaCapacity) {
    config::AdaptersConf a;
    a.CLI.Enabled = true;
    a.CLI.Profiles["codex"] = config::CLIProfileConf{};
    a.CLI.Profiles["codex"].Command = "codex";
    config::OllamaInstanceConf inst;
    inst.Name = "local-ollama";
    inst.Enabled = true;
    inst.Capacity = ollamaCapacity;
    inst.BaseURL = "http://127.0.0.1:11434";
    a.OllamaInstances.push_back(inst);
    return a;
  }
  TestEdge edge_;
};

TEST_F(StatusProviderTest, ProviderFirstSnapshotsAndCompiledConfig) {
  auto n1 = edge_.addNode({.nodeID = "n1", .alias = "one"});
  auto n2 = edge_.addNode({.nodeID = "n2"});  // connected, not configured
  // The configured capacity of 6 is what makes the later check for 0 meaningful: disabling must
  // hide a real capacity.
  auto disabled = testing::makeProvider("off", "ollama", "", {"m"}, 6);
  disabled.Enabled = false;
  // The provider's capacity of 4 differs from the instance's 3 below, so reading 4 back shows that
  // the provider's own figure wins.
  auto withAdapter = testing::makeProvider("on", "ollama", "local-ollama", {"m", "m2"}, 4, 2, 1);
  withAdapter.Category = "local";
  withAdapter.LifecycleCapabilities = {"warm"};
  auto rec = testing::makeRecord("n1", {withAdapter, disabled, testing::makeProvider("", "ollama", "", {"m"}, 1)},
                                 cliAndOllama(3));
  edge_.svc->SetRuntimeConfig(testing::makeStore({rec}), {}, {});

  const auto snaps = edge_.svc->ListNodeSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  const NodeSnapshot& s1 = snaps[0];
  EXPECT_EQ(s1.NodeID, "n1");
  EXPECT_EQ(s1.Alias, "one");
  EXPECT_EQ(s1.Label, "node0");
  ASSERT_TRUE(s1.Config.has_value());
  EXPECT_FALSE(s1.Config->adapters().empty());
  ASSERT_EQ(s1.ProviderSnapshots.size(), 2u);  // providers only; the one without id is left out
  const auto& on = s1.ProviderSnapshots[0];
  EXPECT_EQ(on.id(), "on");
  EXPECT_EQ(on.adapter(), "local-ollama");
  EXPECT_EQ(on.status(), "available");
  EXPECT_EQ(on.capacity(), 4);
  EXPECT_EQ(on.long_context_capacity(), 2);
  EXPECT_EQ(on.health(), "available");
  EXPECT_EQ(on.category(), "local");
  EXPECT_EQ(on.type(), "ollama");
  EXPECT_EQ(std::vector<std::string>(on.served_models().begin(), on.served_models().end()),
            (std::vector<std::string>{"m", "m2"}));
  EXPECT_EQ(on.lifecycle_capabilities_size(), 1);
  const auto& off = s1.ProviderSnapshots[1];
  EXPECT_EQ(off.id(), "off");
  EXPECT_EQ(off.adapter(), "");
  EXPECT_EQ(off.status(), "disabled");
  EXPECT_EQ(off.health(), "disabled");
  EXPECT_EQ(off.capacity(), 0);
  EXPECT_EQ(off.in_flight(), 0);

  EXPECT_EQ(snaps[1].NodeID, "n2");
  EXPECT_FALSE(snaps[1].Config.has_value());
  EXPECT_TRUE(snaps[1].ProviderSnapshots.empty());

  // Lookup works by alias as well as by id, and an unknown reference yields an error that quotes
  // it.
  auto one = edge_.svc->ResolveNodeSnapshot("one");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->NodeID, "n1");
  EXPECT_TRUE(one->ProviderSnapshots.empty());  // entry fields only
  auto missing = edge_.svc->ResolveNodeSnapshot("ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "node \"ghost\" not found");
}

TEST_F(StatusProviderTest, LegacyAdapterSnapshotsAndConfigThatDoesNotCompile) {
  auto n1 = edge_.addNode({.nodeID = "n1"});
  auto n2 = edge_.addNode({.nodeID = "n2"});
  auto legacy = testing::makeRecord("n1", {}, cliAndOllama(3));
  // makeRecord hands out a pointer to const, so the cast is needed to set the concurrency, and it
  // has to happen before the service gets the record. The CLI adapter has no capacity of its own
  // and reports this 2, while Ollama keeps its 3.
  std::const_pointer_cast<node::NodeRecord>(legacy)->Runtime.Concurrency = 2;
  auto broken = testing::makeRecord("n2", {testing::makeProvider("p", "no-such-server", "", {"m"}, 2)});
  edge_.svc->SetRuntimeConfig(testing::makeStore({legacy, broken}), {}, {});
  const auto snaps = edge_.svc->ListNodeSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  ASSERT_EQ(snaps[0].ProviderSnapshots.size(), 2u);
  EXPECT_EQ(snaps[0].ProviderSnapshots[0].adapter(), "cli");
  EXPECT_EQ(snaps[0].ProviderSnapshots[0].capacity(), 2);
  EXPECT_EQ(snaps[0].ProviderSnapshots[1].adapter(), "local-ollama");
  EXPECT_EQ(snaps[0].ProviderSnapshots[1].capacity(), 3);
  EXPECT_FALSE(snaps[1].Config.has_value());  // the provider's type does not compile
  // A failed compile costs the node only its Config: the provider is still listed with its
  // configured capacity, and n1's snapshots are unaffected.
  ASSERT_EQ(snaps[1].ProviderSnapshots.size(), 1u);
  EXPECT_EQ(snaps[1].ProviderSnapshots[0].capacity(), 2);
}

TEST(StatusProviderNoQueueTest, StaticCatalogSnapshotsWithoutQueue) {
  auto registry = node::NewRegistry();
  auto bus = events::NewBus();
  // The null second argument leaves the service without a queue, so the figures below can come
  // only from the configuration.
  auto svc = New(registry, nullptr);
  TestNode a({.nodeID = "a"}, svc, bus, registry);
  TestNode b({.nodeID = "b"}, svc, bus, registry);
  auto zero = testing::makeProvider("zero", "ollama", "", {"m"}, 0);
  auto recA = testing::makeRecord("a", {testing::makeProvider("p", "vllm", "", {"m"}, 5), zero});
  // Deliberately unlike either provider capacity: if the runtime concurrency leaked in, "zero"
  // would report 7 instead of 0.
  std::const_pointer_cast<node::NodeRecord>(recA)->Runtime.Concurrency = 7;
  svc->SetRuntimeConfig(testing::makeStore({recA, testing::makeRecord("b", {}, {})}), {}, {});
  const auto snaps = svc->ListNodeSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  ASSERT_EQ(snaps[0].ProviderSnapshots.size(), 2u);
  EXPECT_EQ(snaps[0].ProviderSnapshots[0].capacity(), 5);
  EXPECT_EQ(snaps[0].ProviderSnapshots[0].in_flight(), 0);
  EXPECT_EQ(snaps[0].ProviderSnapshots[1].capacity(), 0);  // no fallback to the runtime concurrency
  // A capacity of 0 must give a ratio of 0, not the result of dividing by it.
  EXPECT_EQ(snaps[0].ProviderSnapshots[1].load_ratio(), 0.0f);
  EXPECT_TRUE(snaps[1].ProviderSnapshots.empty());  // no providers and no queue: no legacy snapshots
  EXPECT_TRUE(snaps[1].Config.has_value());
}

// The provider has 2 slots, of which 1 may hold a long run. r1 takes the long slot and r2 the
// other, so r3, also long, has to wait. That gives 2 in flight, 1 queued and a load of 2/2 = 1.0,
// to which the waiting run adds nothing.
TEST_F(StatusProviderTest, FiguresOfRunsInFlightAndWaiting) {
  auto n1 = edge_.addNode({.nodeID = "n1"});
  edge_.svc->SetRuntimeConfig(
      testing::makeStore({testing::makeRecord("n1", {testing::makeProvider("p", "ollama", "", {"m-s"}, 2, 1)})}),
      {testing::makeCatalogEntry("m", {{"p", "m-s"}})}, {});
  auto submit = [&](const std::string& id, bool long_) {
    SubmitRunRequest req;
    req.RunID = id;
    req.ModelGroupKey = "m";
    req.ProviderPool = true;
    req.ContextClass = long_ ? "long" : "";
    req.Background = true;
    return edge_.svc->SubmitRun(base::Context::Background(), req);
  };
  ASSERT_TRUE(submit("r1", true).ok());
  ASSERT_TRUE(submit("r2", false).ok());
  // SubmitRun blocks until a slot is free, so r3 needs its own thread; waiting for pendingCount
  // ensures that it is queued before the snapshot is taken.
  std::thread waiter([&] { EXPECT_TRUE(submit("r3", true).ok()); });
  ASSERT_TRUE(WaitUntil([&] { return edge_.svc->queue()->pendingCount() == 1; }));

  auto snaps = edge_.svc->ListNodeSnapshots();
  const auto* p = findSnapshot(snaps[0], "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->capacity(), 2);
  EXPECT_EQ(p->in_flight(), 2);
  EXPECT_EQ(p->queued(), 1);
  EXPECT_EQ(p->long_context_capacity(), 1);
  EXPECT_EQ(p->long_in_flight(), 1);
  EXPECT_EQ(p->long_queued(), 1);
  EXPECT_FLOAT_EQ(p->load_ratio(), 1.0f);

  ASSERT_TRUE(n1->sendRunEvent("r1", "complete").ok());
  // The join returns once r3 has been admitted to the slots r1 gave up, so r2 and r3 now make up
  // the 2 in flight, with r3 as the long one.
  waiter.join();
  snaps = edge_.svc->ListNodeSnapshots();
  // Assigning to snaps invalidated the old pointer, so p must be looked up again.
  p = findSnapshot(snaps[0], "p");
  EXPECT_EQ(p->in_flight(), 2);
  EXPECT_EQ(p->queued(), 0);
  EXPECT_EQ(p->long_in_flight(), 1);
}

// While one thread alternately enables and disables the provider, snapshots
// never show a disabled provider with capacity or queued work.
TEST_F(StatusProviderTest, SnapshotsStayConsistentDuringRefreshes) {
  auto n1 = edge_.addNode({.nodeID = "n1"});
  auto configure = [&](bool enabled) {
    auto p = testing::makeProvider("p", "ollama", "", {"m-s"}, 1);
    p.Enabled = enabled;
    edge_.svc->SetRuntimeConfig(testing::makeStore({testing::makeRecord("n1", {p})}),
                                {testing::makeCatalogEntry("m", {{"p", "m-s"}})}, {});
  };
  configure(true);
  SubmitRunRequest req;
  req.ModelGroupKey = "m";
  req.ProviderPool = true;
  req.Background = true;
  req.RunID = "busy";
  // This run is never completed, so it holds the single slot throughout and keeps the three later
  // submissions waiting.
  ASSERT_TRUE(edge_.svc->SubmitRun(base::Context::Background(), req).ok());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // Each thread changes its own copy, because req is shared by reference.
      auto r = req;
      r.RunID = "wait-" + std::to_string(i);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
      (void)edge_.svc->SubmitRun(ctx, r);  // waits; the provider stays busy
      cancel();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return edge_.svc->queue()->pendingCount() == 3; }));

  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    // Starts with false because the provider is already enabled at this point.
    for (bool on = false; !stop.load(); on = !on) configure(on);
  });
  int disabledSeen = 0, enabledSeen = 0;
  for (int i = 0; i < 200; ++i) {
    for (const auto& s : edge_.svc->ListNodeSnapshots()) {
      const auto* p = findSnapshot(s, "p");
      ASSERT_NE(p, nullptr);
      if (p->status() == "disabled") {
        ++disabledSeen;
        EXPECT_EQ(p->capacity(), 0);
        EXPECT_EQ(p->queued(), 0);
        // Zero is reported although "busy" still occupies its slot: disabling hides the run from
        // the snapshot without ending it.
        EXPECT_EQ(p->in_flight(), 0);
      } else {
        ++enabledSeen;
        EXPECT_EQ(p->capacity(), 1);
        // The same run is counted again once the provider is back. The queued figure is not
        // checked here, as it changes when waiters reach their 300 ms time-out.
        EXPECT_EQ(p->in_flight(), 1);
      }
    }
  }
  // Must precede the join, or the refresher would loop forever.
  stop = true;
  refresher.join();
  for (auto& w : waiters) w.join();
  // Timing decides how often each state is seen, so only the sum is checked.
  EXPECT_GT(disabledSeen + enabledSeen, 0);
}

TEST_F(StatusProviderTest, CapabilitiesDomainAgentsAndHealth) {
  EXPECT_TRUE(edge_.svc->GetCapabilities().empty());
  auto a = edge_.addNode({.nodeID = "a"});
  auto b = edge_.addNode({.nodeID = "b"});
  edge_.registry->UpdateLifecycle("b", "draining");
  const auto caps = edge_.svc->GetCapabilities();
  // Capabilities describe the service as a whole: two nodes, one of them draining, still yield a
  // single "run" entry, while health lists both nodes.
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].kind(), "run");
  EXPECT_TRUE(caps[0].available());
  EXPECT_EQ(caps[0].status(), "ready");
  EXPECT_EQ(caps[0].summary(), "Generic execution node available");
  EXPECT_TRUE(edge_.svc->GetDomainAgents().empty());
  const HealthStatusView h = edge_.svc->HealthStatus();
  EXPECT_EQ(h.Nodes.size(), 2u);
  EXPECT_EQ(h.Capabilities.size(), 1u);
  EXPECT_EQ(h.Nodes[1].LifecycleState, "draining");

  // Without a registry the queries return empty lists instead of failing.
  auto noRegistry = New(nullptr, nullptr);
  EXPECT_TRUE(noRegistry->GetCapabilities().empty());
  EXPECT_TRUE(noRegistry->ListNodeSnapshots().empty());
}

}  // namespace
}  // namespace orvex::dispatch
