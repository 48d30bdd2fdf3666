/*
 * Exercises the Registry of connected nodes: registering and removing entries, numbering them,
 * looking them up by id, alias or "nodeN" label, and tracking changes through a generation
 * counter. Entries are shared pointers, so a test can keep the one it registered and see what the
 * registry writes into it. The order of the Register calls matters throughout, because it decides
 * which index, and so which label, a node gets. ResolvedID folds a lookup's success or failure
 * into one string for table tests. Two groups check label building and label parsing without a
 * registry, and the last test runs writers and readers at the same time.
 */
#include "orvex/node/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace orvex::node {
namespace {

// Leaves the index unset, so Register picks one. Each call makes a new object, which matters in
// tests where a second entry with the same id stands for a reconnect.
NodeEntryPtr Entry(std::string id, std::string alias = "") {
  return std::make_shared<NodeEntry>(std::move(id), std::move(alias));
}

// Index and HasIndex have to be set together: 0 is a real index, so the number alone cannot say
// whether one was chosen.
NodeEntryPtr PresetEntry(std::string id, int64_t index) {
  auto e = Entry(std::move(id));
  e->Index = index;
  e->HasIndex = true;
  return e;
}

std::vector<std::string> IDs(const std::vector<NodeEntryPtr>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->NodeID);
  return out;
}

// The node a reference resolves to, or the error text prefixed with "error: ".
std::string ResolvedID(const Registry& r, const std::string& ref) {
  auto res = r.Resolve(ref);
  if (!res.ok()) return "error: " + res.error().Message();
  return (*res)->NodeID;
}

class RegistryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // registry whose first node becomes node0.
  std::shared_ptr<Registry> reg_ = NewRegistry();
};

// Defaults are written into the caller's own entry, which is why they can be read back from
// "plain" without a lookup. They fill only what was left unset; a node that announced itself as
// "registering" is not turned into "connected".
TEST_F(RegistryTest, RegisterFillsDefaultsButKeepsGivenValues) {
  auto plain = Entry("n1");
  reg_->Register(plain);
  EXPECT_EQ(plain->AgentKind, "generic-node");
  EXPECT_EQ(plain->LifecycleState(), "connected");

  auto custom = Entry("n2");
  custom->AgentKind = "agent-host";
  custom->SetLifecycleState("registering");
  reg_->Register(custom);
  EXPECT_EQ(custom->AgentKind, "agent-host");
  EXPECT_EQ(custom->LifecycleState(), "registering");
}

// Find looks up the exact node id only: never an alias or a display label,
// and after a re-registration it gives the entry registered last.
TEST_F(RegistryTest, FindIsByExactNodeIDOnly) {
  auto a = Entry("a", "alpha");
  auto b = Entry("node0", "");
  reg_->Register(a);  // a is node0
  reg_->Register(b);  // an id that reads like a's label
  EXPECT_EQ(reg_->Find("a"), a);
  EXPECT_EQ(reg_->Find("node0"), b);
  EXPECT_EQ(reg_->Find("alpha"), nullptr);
  // The second entry was numbered 1, so Resolve would accept this reference as its label. Find
  // does not consider labels.
  EXPECT_EQ(reg_->Find("node1"), nullptr);
  auto again = Entry("a", "alpha");
  reg_->Register(again);
  EXPECT_EQ(reg_->Find("a"), again);
  reg_->Unregister("a");
  EXPECT_EQ(reg_->Find("a"), nullptr);
}

// Registering stores the number in the entry and sets HasIndex, which also changes its label: an
// entry without an index would be shown by its id "alpha", afterwards it is "node0".
TEST_F(RegistryTest, NodesAreNumberedInRegistrationOrder) {
  auto first = Entry("alpha");
  auto second = Entry("beta");
  reg_->Register(first);
  reg_->Register(second);
  EXPECT_TRUE(first->HasIndex);
  EXPECT_EQ(first->Index, 0);
  EXPECT_EQ(first->DisplayLabel(), "node0");
  EXPECT_EQ(second->Index, 1);
  EXPECT_EQ(second->DisplayLabel(), "node1");
}

// An index belongs to the node id, not to the entry object, so a node that comes back keeps its
// label while the old object drops out. The node replaced here is in the middle of three, so a
// wrongly assigned new number would also disturb the order that All returns.
TEST_F(RegistryTest, ReRegistrationKeepsTheIndexAndReplacesTheEntry) {
  reg_->Register(Entry("a"));
  auto old = Entry("b", "old-alias");
  reg_->Register(old);
  reg_->Register(Entry("c"));

  // The remembered index wins over a preset one.
  auto fresh = PresetEntry("b", 7);
  fresh->Alias = "new-alias";
  reg_->Register(fresh);
  EXPECT_EQ(fresh->Index, 1);
  EXPECT_EQ(fresh->DisplayLabel(), "node1");

  for (const std::string ref : {"b", "node1", "new-alias"}) {
    SCOPED_TRACE(ref);
    auto res = reg_->Resolve(ref);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(*res, fresh);
  }
  // The replaced entry is gone, also under its former alias.
  EXPECT_EQ(ResolvedID(*reg_, "old-alias"), "error: node \"old-alias\" not found");
  EXPECT_EQ(reg_->Count(), 3);
  EXPECT_EQ(IDs(reg_->All()), (std::vector<std::string>{"a", "b", "c"}));

  // The next new node is numbered as if nothing happened.
  auto d = Entry("d");
  reg_->Register(d);
  // The preset 7 was overruled above and must not move the counter either; if it did, this node
  // would get 8.
  EXPECT_EQ(d->Index, 3);
}

// The old and the new entry claim the same alias, so clearing the old one's alias must not take
// away the new one's. Removing it after the new entry was stored would leave "same" unresolvable.
TEST_F(RegistryTest, ReRegistrationUnderTheSameAliasKeepsTheAlias) {
  reg_->Register(Entry("a", "same"));
  auto fresh = Entry("a", "same");
  reg_->Register(fresh);
  auto res = reg_->Resolve("same");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, fresh);
}

// The next index is the larger of its present value and the preset plus one. Preset 5 moves it to
// 6, "next" takes 6 and leaves 7, preset 2 changes nothing, and "after" gets 7. If the low preset
// pulled it back to 3, later nodes would run into indexes already in use. Gaps such as 0 and 1 are
// simply left unused.
TEST_F(RegistryTest, PresetIndexesAdvanceButNeverLowerTheNextIndex) {
  auto five = PresetEntry("five", 5);
  reg_->Register(five);
  EXPECT_EQ(five->Index, 5);
  auto next = Entry("next");
  reg_->Register(next);
  EXPECT_EQ(next->Index, 6);

  auto low = PresetEntry("low", 2);
  reg_->Register(low);
  EXPECT_EQ(low->Index, 2);
  auto after = Entry("after");
  reg_->Register(after);
  EXPECT_EQ(after->Index, 7);

  EXPECT_EQ(IDs(reg_->All()), (std::vector<std::string>{"low", "five", "next", "after"}));
  EXPECT_EQ(ResolvedID(*reg_, "node2"), "low");
  EXPECT_EQ(ResolvedID(*reg_, "node5"), "five");
}

// An empty reference works only while exactly one node is connected. It is not short for node0:
// after "solo" has gone, the remaining node still has index 1 and is found all the same.
TEST_F(RegistryTest, EmptyReferenceNamesTheOnlyNode) {
  EXPECT_EQ(ResolvedID(*reg_, ""), "error: no nodes connected");
  reg_->Register(Entry("solo"));
  EXPECT_EQ(ResolvedID(*reg_, ""), "solo");
  reg_->Register(Entry("other"));
  EXPECT_EQ(ResolvedID(*reg_, ""), "error: multiple nodes connected; select one with /node <id|alias>");
  reg_->Unregister("solo");
  EXPECT_EQ(ResolvedID(*reg_, ""), "other");
}

TEST_F(RegistryTest, ResolveByIdAliasAndDisplayLabel) {
  reg_->Register(Entry("first-id", "first"));
  reg_->Register(Entry("second-id", "gpu-box"));
  struct Case {
    std::string ref, want;
  };
  // Labels are compared by number, not by text, so "node01" and "node+1" both mean index 1 and
  // "node-0" means 0. Ids and aliases are matched with their case. "node2" parses correctly but no
  // node has that index, while the very long number overflows; both end as not found. The message
  // escapes quotes, newlines and bytes that are not valid UTF-8.
  const Case cases[] = {
      {"second-id", "second-id"},
      {"gpu-box", "second-id"},
      {"node1", "second-id"},
      {"node01", "second-id"},
      {"node+1", "second-id"},
      {"node0", "first-id"},
      {"node-0", "first-id"},
      {"Node1", R"(error: node "Node1" not found)"},
      {"node", R"(error: node "node" not found)"},
      {"node-1", R"(error: node "node-1" not found)"},
      {"node1a", R"(error: node "node1a" not found)"},
      {"node 1", R"(error: node "node 1" not found)"},
      {"node2", R"(error: node "node2" not found)"},
      {"GPU-BOX", R"(error: node "GPU-BOX" not found)"},
      {"node99999999999999999999", R"(error: node "node99999999999999999999" not found)"},
      {"say \"hi\"\n", R"(error: node "say \"hi\"\n" not found)"},
      {"x\xff", R"(error: node "x\xff" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(ResolvedID(*reg_, c.ref), c.want);
  }
}

// A reference is tried as an id, then as an alias, then as a label. The four nodes are arranged so
// that each name is also a weaker kind of name for another node, and the stronger meaning must
// win.
TEST_F(RegistryTest, IdBeatsAliasAndAliasBeatsDisplayLabel) {
  reg_->Register(Entry("x", "shadow"));     // node0
  reg_->Register(Entry("shadow"));          // node1: its id is the other node's alias
  reg_->Register(Entry("node0"));           // node2: its id looks like node0's label
  reg_->Register(Entry("y", "node1"));      // node3: its alias looks like node1's label
  EXPECT_EQ(ResolvedID(*reg_, "shadow"), "shadow");
  EXPECT_EQ(ResolvedID(*reg_, "node0"), "node0");
  EXPECT_EQ(ResolvedID(*reg_, "node1"), "y");
  EXPECT_EQ(ResolvedID(*reg_, "node2"), "node0");
  // Since another node's id is "node0", that spelling no longer reaches "x". "node00" is neither
  // an id nor an alias but still parses to index 0, so it does.
  EXPECT_EQ(ResolvedID(*reg_, "node00"), "x");
}

// The order follows the index, hence registration here, and not the id: "b" comes before "a". The
// returned vector is the caller's own, so clearing it leaves the registry's contents as they were.
TEST_F(RegistryTest, AllIsInDisplayOrderAndBelongsToTheCaller) {
  EXPECT_TRUE(reg_->All().empty());
  reg_->Register(Entry("b"));
  reg_->Register(Entry("a"));
  reg_->Register(Entry("c"));
  auto all = reg_->All();
  EXPECT_EQ(IDs(all), (std::vector<std::string>{"b", "a", "c"}));
  all.clear();
  EXPECT_EQ(IDs(reg_->All()), (std::vector<std::string>{"b", "a", "c"}));
}

// Preset indexes may repeat. Listing then falls back to the id, putting "alpha" before "zeta"
// although it was registered later, so the order does not depend on who came first.
TEST_F(RegistryTest, EntriesSharingAPresetIndexAreOrderedById) {
  reg_->Register(PresetEntry("zeta", 3));
  reg_->Register(PresetEntry("alpha", 3));
  reg_->Register(PresetEntry("mid", 1));
  EXPECT_EQ(IDs(reg_->All()), (std::vector<std::string>{"mid", "alpha", "zeta"}));
  EXPECT_EQ(ResolvedID(*reg_, "node3"), "alpha");  // the latest registered under that index
}

// The label is the index if there is one, then the alias, then the id, and "unknown" when none is
// available or the entry is null. That is why the alias "alpha" gives way to "node12" once an
// index is set.
TEST(DisplayLabelTest, FirstMatchWins) {
  // The cast selects the form that takes a plain pointer; the next line checks the one that takes
  // a shared pointer.
  EXPECT_EQ(DisplayLabel(static_cast<const NodeEntry*>(nullptr)), "unknown");
  EXPECT_EQ(DisplayLabel(NodeEntryPtr()), "unknown");
  EXPECT_EQ(Entry("id", "alpha")->DisplayLabel(), "alpha");
  EXPECT_EQ(Entry("only-id")->DisplayLabel(), "only-id");
  EXPECT_EQ(Entry("")->DisplayLabel(), "unknown");
  auto indexed = PresetEntry("id", 12);
  indexed->Alias = "alpha";
  EXPECT_EQ(indexed->DisplayLabel(), "node12");
  EXPECT_EQ(DisplayLabel(indexed), "node12");
}

TEST(ParseDisplayNodeIndexTest, OnlyLowerCaseNodeAndANonNegativeDecimal) {
  struct Case {
    std::string ref;
    int64_t want;
  };
  // The result -1 means "not a label", which cannot be confused with an index because negative
  // numbers are refused. A sign is allowed as long as the value is not below zero, so "node-0"
  // gives 0. The largest 64-bit value is accepted and one more is refused instead of wrapping.
  // Nothing may stand before, between or after the parts, not even a space.
  const Case cases[] = {
      {"node0", 0},
      {"node7", 7},
      {"node007", 7},
      {"node+3", 3},
      {"node-0", 0},
      {"node9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"node9223372036854775808", -1},
      {"node-9223372036854775808", -1},
      {"node-1", -1},
      {"node", -1},
      {"node+", -1},
      {"node-", -1},
      {"Node1", -1},
      {"NODE1", -1},
      {"node1a", -1},
      {"node 1", -1},
      {" node1", -1},
      {"node1 ", -1},
      {"node0x1", -1},
      {"node1.0", -1},
      {"node+-1", -1},
      {"nod1", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(parseDisplayNodeIndex(c.ref), c.want);
  }
}

TEST_F(RegistryTest, UnregisterRemovesEveryWayToTheNode) {
  reg_->Register(Entry("a", "alpha"));
  reg_->Register(Entry("b", "beta"));
  EXPECT_EQ(reg_->Count(), 2);

  reg_->Unregister("a");
  EXPECT_EQ(reg_->Count(), 1);
  EXPECT_EQ(IDs(reg_->All()), (std::vector<std::string>{"b"}));
  // Each kind of reference must fail separately, since the id, the alias and the index can each
  // lead to the node.
  for (const std::string ref : {"a", "alpha", "node0"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(ResolvedID(*reg_, ref), "error: node \"" + ref + "\" not found");
  }
  reg_->Unregister("a");        // again: nothing happens
  reg_->Unregister("missing");  // unknown id: nothing happens
  EXPECT_EQ(reg_->Count(), 1);

  // A reconnecting node gets its old label back.
  auto back = Entry("a");
  reg_->Register(back);
  // The number was kept for the id while the node was away, so it returns as node0 rather than
  // node2.
  EXPECT_EQ(back->DisplayLabel(), "node0");
  EXPECT_EQ(ResolvedID(*reg_, "node0"), "a");
  EXPECT_EQ(reg_->Count(), static_cast<int64_t>(reg_->All().size()));
}

TEST_F(RegistryTest, UnregisterKeepsWhatBelongsToOtherNodes) {
  // Two nodes share an alias: the later one holds it.
  reg_->Register(Entry("a", "shared"));
  reg_->Register(Entry("b", "shared"));
  EXPECT_EQ(ResolvedID(*reg_, "shared"), "b");
  // The alias now belongs to "b", so removing "a" may clear it only if "a" still holds it. Erasing
  // it by name alone would make "b" unreachable under its alias.
  reg_->Unregister("a");
  EXPECT_EQ(ResolvedID(*reg_, "shared"), "b");
  reg_->Unregister("b");
  EXPECT_EQ(ResolvedID(*reg_, "shared"), R"(error: node "shared" not found)");

  // A node registered under an index another node took over keeps the index
  // slot of the latest one.
  reg_->Register(PresetEntry("p", 9));
  reg_->Register(PresetEntry("q", 9));
  // The same rule for indexes: slot 9 was taken over by "q", so it has to outlive "p".
  reg_->Unregister("p");
  EXPECT_EQ(ResolvedID(*reg_, "node9"), "q");
}

// UnregisterEntry removes a node only if the registered entry is the very object passed in, and
// reports whether it did. A matching id is not enough: the late end of an old connection would
// otherwise remove the node that has just reconnected. Repeating the call, or passing null,
// returns false.
TEST_F(RegistryTest, UnregisterEntryLeavesAReconnectedNodeAlone) {
  auto first = Entry("n", "alias");
  reg_->Register(first);
  auto second = Entry("n", "alias");  // the node reconnected before its old link reported its end
  reg_->Register(second);
  EXPECT_FALSE(reg_->UnregisterEntry(first));
  EXPECT_EQ(ResolvedID(*reg_, "alias"), "n");
  EXPECT_EQ(ResolvedID(*reg_, "node0"), "n");
  EXPECT_TRUE(reg_->UnregisterEntry(second));
  EXPECT_EQ(reg_->Count(), 0);
  EXPECT_EQ(ResolvedID(*reg_, "alias"), "error: node \"alias\" not found");
  EXPECT_FALSE(reg_->UnregisterEntry(second));
  EXPECT_FALSE(reg_->UnregisterEntry(nullptr));
}

// The state is changed in the shared entry itself, so someone who resolved the node earlier sees
// it without asking again. After removal the held pointer keeps the entry alive, but updates by id
// no longer reach it and its last state stays.
TEST_F(RegistryTest, UpdateLifecycleIsSeenByHoldersOfTheEntry) {
  reg_->Register(Entry("a"));
  auto held = reg_->Resolve("a");
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(reg_->UpdateLifecycle("a", "draining"));
  EXPECT_EQ((*held)->LifecycleState(), "draining");
  EXPECT_FALSE(reg_->UpdateLifecycle("missing", "draining"));
  reg_->Unregister("a");
  EXPECT_FALSE(reg_->UpdateLifecycle("a", "connected"));
  EXPECT_EQ((*held)->LifecycleState(), "draining");
}

// Every change of what the registry holds raises the generation; lookups
// and changes that find nothing to change leave it alone.
TEST_F(RegistryTest, GenerationGrowsWithEveryChangeAndOnlyThen) {
  auto gen = [this] { return reg_->Generation(); };
  const uint64_t start = gen();
  auto a = Entry("a", "alias");
  struct Step {
    const char* what;
    std::function<void()> act;
    bool changes;
  };
  // The steps run in order on one registry and build on each other: the final removals make sense
  // only because "a" was registered at the start. Registering the same entry again counts as a
  // change.
  const std::vector<Step> steps = {
      {"register", [&] { reg_->Register(a); }, true},
      {"register the same entry again", [&] { reg_->Register(a); }, true},
      {"resolve, list, count", [&] { (void)reg_->Resolve("alias"); (void)reg_->All(); (void)reg_->Count(); }, false},
      {"lifecycle update", [&] { reg_->UpdateLifecycle("a", "draining"); }, true},
      {"lifecycle update of an unknown node", [&] { reg_->UpdateLifecycle("b", "draining"); }, false},
      {"register null", [&] { reg_->Register(nullptr); }, false},
      {"unregister an unknown node", [&] { reg_->Unregister("b"); }, false},
      {"unregister a replaced entry", [&] { reg_->UnregisterEntry(Entry("a")); }, false},
      {"unregister", [&] { reg_->Unregister("a"); }, true},
      {"unregister again", [&] { reg_->Unregister("a"); }, false},
  };
  uint64_t last = start;
  for (const auto& step : steps) {
    step.act();
    // Only growth is required, not a step of exactly one. The comparison is with the value after
    // the previous step, so a row that wrongly raises the counter is reported by its own name.
    if (step.changes) {
      EXPECT_GT(gen(), last) << step.what;
    } else {
      EXPECT_EQ(gen(), last) << step.what;
    }
    last = gen();
  }
}

TEST_F(RegistryTest, NullEntryIsIgnored) {
  reg_->Register(nullptr);
  EXPECT_EQ(reg_->Count(), 0);
}

// Registration, resolution, lifecycle changes and removal from several
// threads, with readers using resolved entries without a lock (run under
// TSan). Also registers an already reachable entry again.
TEST_F(RegistryTest, ConcurrentUseIsSafe) {
  constexpr int kNodes = 16;
  constexpr int kRounds = 200;
  // Registered before the threads start, so it holds index 0 for the whole run. The churn thread
  // then registers n0 to n15 in order, giving node i the index i + 1, and re-registration keeps
  // it.
  auto stable = Entry("stable", "anchor");
  reg_->Register(stable);
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // churn: nodes come and go
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kNodes; ++i) reg_->Register(Entry("n" + std::to_string(i), "alias" + std::to_string(i)));
      for (int i = 0; i < kNodes; i += 2) reg_->Unregister("n" + std::to_string(i));
    }
  });
  threads.emplace_back([&] {  // lifecycle changes and re-registration of a reachable entry
    for (int r = 0; r < kRounds * 4; ++r) {
      reg_->UpdateLifecycle("stable", r % 2 ? "connected" : "draining");
      reg_->UpdateLifecycle("n" + std::to_string(r % kNodes), "busy");
      // Readers may be using this entry's label at this moment, so registering it again must not
      // disturb what they read.
      reg_->Register(stable);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {  // readers
      size_t seen = 0;
      for (int round = 0; round < 50 || !stop.load(); ++round) {  // at least 50 rounds, also when the writers are quick
        for (int i = 0; i < kNodes; ++i) {
          // Rotates through id, alias and label. The thread number shifts the pattern, so for i =
          // 0 one reader asks for "n0" and the other for "alias0".
          const std::string ref = (i + t) % 3 == 0   ? "n" + std::to_string(i)
                                  : (i + t) % 3 == 1 ? "alias" + std::to_string(i)
                                                     : "node" + std::to_string(i + 1);
          // A miss is normal here, because the node may just have been removed. Adding up string
          // lengths makes the readers really touch the fields of the entry, without a lock of
          // their own.
          if (auto res = reg_->Resolve(ref); res.ok()) {
            seen += (*res)->LifecycleState().size() + (*res)->DisplayLabel().size() + (*res)->AgentKind.size();
          }
        }
        for (const auto& e : reg_->All()) seen += e->DisplayLabel().size() + e->LifecycleState().size();
        auto s = reg_->Resolve("anchor");
        ASSERT_TRUE(s.ok());
        EXPECT_EQ((*s)->DisplayLabel(), "node0");
        seen += static_cast<size_t>(reg_->Count());
      }
      EXPECT_GT(seen, 0u);
    });
  }
  // The writers have to be joined before stop is set, so that readers run for as long as entries
  // change. Joining the readers first would hang, since they loop until stop is true.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();

  // Each churn round ends by removing the even nodes, so the eight odd ones and "stable" remain: 1
  // + 16 / 2 = 9.
  EXPECT_EQ(reg_->Count(), 1 + kNodes / 2);
  EXPECT_EQ(static_cast<int64_t>(reg_->All().size()), reg_->Count());
  for (int i = 1; i < kNodes; i += 2) {
    auto res = reg_->Resolve("alias" + std::to_string(i));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ((*res)->NodeID, "n" + std::to_string(i));
    // The indexes survived 200 rounds of removal and return: n1 is still node2 and n15 still
    // node16.
    EXPECT_EQ((*res)->DisplayLabel(), "node" + std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace orvex::node
