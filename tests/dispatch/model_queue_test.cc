/*
 * Checks how the queue manager chooses a candidate, counts slots, orders waiters and takes slots
 * back. A typical test edits the fixture's configuration, applies it as a new store, fills slots
 * with held leases, starts waiters on other threads, then frees or changes something and looks at
 * who was placed where. Edits do nothing until they are applied, and a waiter must be seen in the
 * queue before the next step, or arrival order would be left to chance. The last part sends the
 * same random operations to two managers, one with change tracking, and requires the same outcome
 * from both.
 */
#include "orvex/dispatch/model_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "orvex/dispatch/queue_reservation.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using admission = modelQueueManager::admission;
using AdmitResult = base::Result<admission>;

// A longCapacity of 0 means that no long-context limit is set, so a long request takes a normal
// slot only. For priority the lower number is preferred.
config::NodeProviderConf Provider(std::string id, int64_t capacity, int64_t longCapacity = 0, int64_t priority = 0) {
  config::NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = "ollama";
  p.Models = {"m"};
  p.Health = "available";
  p.Capacity = capacity;
  p.LongContextCapacity = longCapacity;
  p.Priority = priority;
  return p;
}

// The set flag tells an explicit zero, which means no time-out, from a time-out that was simply
// not stated. Policy(4, 0ns) waits without limit, while Policy(1, 0ns, false) leaves the group's
// present time-out alone.
groupPolicy Policy(int64_t maxQueue, std::chrono::nanoseconds timeout, bool set = true) {
  return groupPolicy{maxQueue, timeout, set};
}

using testutil::WaitUntil;

// A manager over a configuration the test edits: Configure() sets a node's
// providers, Apply() hands the queue a new store built from them (a refresh).
// Waiters started with AdmitAsync use a context that TearDown cancels, so a
// failing test never leaves a thread blocked.
//
// The fixture runs every test twice: once with the manager's change tracking
// off (every resolver runs at every look) and once with it on (resolvers
// re-run only after noteConfigChanged or a registry or store change).
class ModelQueueTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    q_ = std::make_shared<modelQueueManager>(nullptr);
    if (GetParam()) q_->setRegistry(registry_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Cancelling must come before waiting, since a waiter without a time-out would otherwise block
  // here for good. The wait matters as well: resolvers may point into this fixture, so no
  // admission may still run when it is destroyed.
  void TearDown() override {
    cancel_();
    for (auto& f : waiters_) {
      if (f.valid()) f.wait();
    }
  }

  // One entry is kept per node id and registered once, so candidates built at different times
  // refer to the same node object.
  node::NodeEntryPtr Entry(const std::string& nodeID) {
    auto& e = entries_[nodeID];
    if (!e) {
      e = std::make_shared<node::NodeEntry>(nodeID, "");
      registry_->Register(e);
    }
    return e;
  }

  void Configure(const std::string& nodeID, std::vector<config::NodeProviderConf> providers) {
    Entry(nodeID);
    config_[nodeID] = std::move(providers);
  }

  // Returns a reference into the configuration, so a test can edit a provider in place. The
  // manager sees the edit after Apply, and the reference is stale once Configure replaces the
  // node's list. An unknown id records a failure and gives back a dummy, so the caller still has
  // something valid to write to.
  config::NodeProviderConf& ProviderConf(const std::string& nodeID, const std::string& providerID) {
    for (auto& p : config_[nodeID]) {
      if (p.ID == providerID) return p;
    }
    ADD_FAILURE() << "no provider " << providerID << " on " << nodeID;
    static config::NodeProviderConf none;
    return none;
  }

  // Copies the provider lists into new records, so later edits of the configuration never reach a
  // store that was already handed over.
  node::NodeStorePtr BuildStore() {
    auto store = node::NewNodeStore();
    for (const auto& [id, providers] : config_) {
      auto rec = std::make_shared<node::NodeRecord>();
      rec->ID = id;
      rec->Providers = providers;
      store->Add(rec);
    }
    return store;
  }

  // The change is noted first because setting the store makes the queue look at its waiters. In
  // the opposite order, with tracking on, that look could still use what the resolvers answered
  // before the edit.
  void Apply() {
    q_->noteConfigChanged();
    q_->setStore(BuildStore());
  }

  // Takes the dispatch fields from the configuration as it stands now, whether applied or not. A
  // candidate built before an edit therefore carries the old values.
  candidateNode Cand(const std::string& nodeID, const std::string& providerID) {
    candidateNode c;
    c.entry = Entry(nodeID);
    c.providerID = providerID;
    c.servedTarget = "served-" + providerID;
    applyProviderDispatchFields(c, ProviderConf(nodeID, providerID));
    return c;
  }

  // A node-mode candidate (no provider) with its own capacities.
  candidateNode NodeCand(const std::string& nodeID, int64_t capacity, int64_t longCapacity = 0) {
    candidateNode c;
    c.entry = Entry(nodeID);
    c.capacity = capacity;
    c.longContextCapacity = longCapacity;
    return c;
  }

  // Blocks the test thread until the request is settled. Tests that expect no free slot pass a
  // short time-out or fill the queue first, otherwise they would sit here until the group's
  // time-out.
  AdmitResult Admit(const std::string& group, std::vector<candidateNode> cands, groupPolicy policy = {},
                    bool long_ = false, candidateResolver resolver = nullptr, bool pool = false) {
    return q_->admitWithReason(ctx_, group, "", "", std::move(cands), policy, std::move(resolver), long_, pool);
  }

  // Starts an admission on another thread and returns once it is queued
  // (or already finished).
  std::shared_future<AdmitResult> AdmitAsync(const std::string& group, std::vector<candidateNode> cands,
                                             groupPolicy policy = {}, bool long_ = false,
                                             candidateResolver resolver = nullptr, bool pool = false,
                                             std::optional<base::Context> ctx = std::nullopt) {
    // The count is taken before the thread starts and must then grow: with one request waiting,
    // this one is known to be queued once two are pending. No other request may join or leave
    // meanwhile, or the comparison would mislead.
    const size_t before = q_->pendingCount();
    // The fixture's context is the default because TearDown cancels it. A test that passes its own
    // context has to make sure that the request ends.
    base::Context c = ctx.value_or(ctx_);
    auto q = q_;
    // The thread owns copies of the manager pointer, the context and the arguments, because it
    // usually outlives this call. The lambda is mutable so that candidates and resolver can be
    // moved on into the admission.
    std::shared_future<AdmitResult> f =
        std::async(std::launch::async, [=, cands = std::move(cands), resolver = std::move(resolver)]() mutable {
          return q->admitWithReason(c, group, "", "", std::move(cands), policy, std::move(resolver), long_, pool);
        }).share();
    waiters_.push_back(f);
    EXPECT_TRUE(WaitUntil([&] {
      return q_->pendingCount() > before || f.wait_for(0s) == std::future_status::ready;
    }));
    return f;
  }

  // With no wait this asks whether the result is there now. Tests give a few milliseconds when
  // they expect nothing to happen, and up to 10s when something must, so a slow machine does not
  // fail them.
  static bool Ready(const std::shared_future<AdmitResult>& f, std::chrono::milliseconds within = 0ms) {
    return f.wait_for(within) == std::future_status::ready;
  }

  // A missing record reads as -1, so it can never pass for a provider with nothing in flight.
  int64_t InFlight(const std::string& nodeID, const std::string& providerID) {
    auto st = q_->resourceState(nodeID, providerID);
    return st ? st->inFlight : -1;
  }
  int64_t LongInFlight(const std::string& nodeID, const std::string& providerID) {
    auto st = q_->resourceState(nodeID, providerID);
    return st ? st->longInFlight : -1;
  }

  // Admits one request onto exactly the given candidate and keeps its lease.
  uint64_t Hold(const std::string& group, const candidateNode& c, bool long_ = false) {
    // Naming a single candidate pins the slot, as the manager has nothing else to choose from.
    auto r = Admit(group, {c}, {}, long_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    // Zero stands for no lease, and releasing it does nothing, so a failed Hold causes no further
    // damage later in the test.
    return r.ok() ? r->candidate.leaseID : 0;
  }

  std::shared_ptr<node::Registry> registry_ = node::NewRegistry();
  std::shared_ptr<modelQueueManager> q_;
  std::map<std::string, node::NodeEntryPtr> entries_;
  std::map<std::string, std::vector<config::NodeProviderConf>> config_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::vector<std::shared_future<AdmitResult>> waiters_;
  // Nanoseconds by which a test moves the manager's clock forward. It is atomic because admission
  // threads read the clock too, and shared so that the clock function can outlive the fixture.
  std::shared_ptr<std::atomic<int64_t>> skew_ = std::make_shared<std::atomic<int64_t>>(0);
};

INSTANTIATE_TEST_SUITE_P(Tracking, ModelQueueTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ChangeTracking" : "EveryLook"; });

// ---------------------------------------------------------------------------
// Records and helpers

TEST(ProviderResourceStateTest, ReserveAndReleaseRules) {
  providerResourceState r;
  r.capacity = 2;
  r.longCapacity = 1;
  EXPECT_TRUE(r.canReserve(true));
  r.reserve(true);
  // The pair holds all runs in flight first and the long ones second. A long run counts in both,
  // so one long reservation gives 1 and 1.
  EXPECT_EQ(r.snapshotCounts(), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_TRUE(r.canReserve(false));
  EXPECT_FALSE(r.canReserve(true));  // long slot full
  r.reserve(false);
  EXPECT_FALSE(r.canReserve(false));  // all slots full
  // Two reservations, one long and one normal, meet three long releases: the counts go from 2 and
  // 1 to 1 and 0, then 0 and 0, and stay there.
  r.release(true);
  r.release(true);
  r.release(true);  // never below zero
  EXPECT_EQ(r.snapshotCounts(), std::make_pair(int64_t{0}, int64_t{0}));

  providerResourceState noLongLimit;
  noLongLimit.capacity = 1;
  noLongLimit.reserve(true);
  EXPECT_EQ(noLongLimit.longInFlight, 0);  // no long limit: a normal slot only

  providerResourceState disabled;
  disabled.capacity = 5;
  disabled.enabled = false;
  EXPECT_FALSE(disabled.canReserve(false));
}

// A limit of zero or less becomes 16. A time-out of zero becomes 30s unless it was set explicitly,
// and a positive one is taken even without the flag, as with 250ms. The result is always marked as
// set, so later code need not ask again.
TEST(ModelQueueHelpersTest, NormalizeGroupPolicy) {
  struct Case {
    groupPolicy in;
    groupPolicy want;
  } cases[] = {
      {{0, 0ns, false}, {16, 30s, true}},
      {{4, 0ns, false}, {4, 30s, true}},
      {{0, 0ns, true}, {16, 0ns, true}},  // an explicit 0: no time-out
      {{-3, 250ms, false}, {16, 250ms, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.maxQueue << "/" << c.in.queueTimeout.count() << "/"
                                    << c.in.queueTimeoutSet);
    EXPECT_EQ(normalizeGroupPolicy(c.in), c.want);
  }
}

TEST(ModelQueueHelpersTest, DeadlineAndSlotKeys) {
  const auto now = queueClock::now();
  // A zero or negative time-out gives the default time point, which stands for no deadline at all.
  // The largest duration would overflow when added to now, so the result is capped at the latest
  // time point instead.
  EXPECT_EQ(deadlineFrom(now, 0ns), queueClock::time_point{});
  EXPECT_EQ(deadlineFrom(now, -5ms), queueClock::time_point{});
  EXPECT_EQ(deadlineFrom(now, 5ms), now + 5ms);
  EXPECT_EQ(deadlineFrom(now, std::chrono::nanoseconds::max()), queueClock::time_point::max());

  EXPECT_EQ(slotKeyNodeID("n1:p1"), "n1");
  // The cut is at the last colon, so a node id may contain colons of its own. A colon in first
  // place leaves no node id before it, and the text is returned whole.
  EXPECT_EQ(slotKeyNodeID("a:b:p"), "a:b");
  EXPECT_EQ(slotKeyNodeID("n1"), "n1");
  EXPECT_EQ(slotKeyNodeID(":p"), ":p");
}

// ---------------------------------------------------------------------------
// Choice of a candidate

TEST_P(ModelQueueTest, LeastLoadBeatsPriorityAndFullProvidersAreSkipped) {
  Configure("n", {Provider("A", 4, 0, 1), Provider("B", 3, 0, 10)});
  Apply();
  // A holds 3 of 4 and B 0 of 3, so choosing by priority would give A and choosing by load gives
  // B.
  for (int i = 0; i < 3; ++i) Hold("fill", Cand("n", "A"));
  auto r = Admit("g", {Cand("n", "A"), Cand("n", "B")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidate.providerID, "B");  // 0 in flight beats priority 1 with 3 in flight
  EXPECT_EQ(r->reason, kQueueReasonDispatched);

  Hold("fill", Cand("n", "A"));  // A now 4 of 4
  q_->releaseLease(r->candidate.leaseID, "test");
  auto r2 = Admit("g", {Cand("n", "A"), Cand("n", "B")});
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->candidate.providerID, "B");
}

TEST_P(ModelQueueTest, LevellingOverProvidersOfDifferentCapacity) {
  Configure("n", {Provider("p0", 4, 0, 0), Provider("p1", 3, 0, 1), Provider("p2", 2, 0, 2)});
  Apply();
  std::vector<candidateNode> cands = {Cand("n", "p0"), Cand("n", "p1"), Cand("n", "p2")};
  std::vector<std::string> order;
  for (int i = 0; i < 9; ++i) {
    auto r = Admit("g", cands);
    ASSERT_TRUE(r.ok()) << i;
    order.push_back(r->candidate.providerID);
  }
  // Load is the number in flight, not the share of capacity. By share the sixth pick would be p0,
  // with 2 of 4 against p2's 1 of 2. After six picks all three hold 2 and p2 is full, so p0 and p1
  // go to 3, which fills p1, and the ninth pick is p0's fourth slot.
  EXPECT_EQ(order, (std::vector<std::string>{"p0", "p1", "p2", "p0", "p1", "p2", "p0", "p1", "p0"}));
  // The capacities 4, 3 and 2 give nine slots, all taken by now, so the tenth request can only
  // time out.
  auto tenth = Admit("g", cands, Policy(1, 1ms));
  ASSERT_FALSE(tenth.ok());
  EXPECT_TRUE(base::Is(tenth.error(), errQueueTimeout));
}

TEST_P(ModelQueueTest, EqualLoadPrefersLowerPriorityNumber) {
  Configure("n", {Provider("A", 4, 0, 5), Provider("B", 4, 0, 1)});
  Apply();
  Hold("fill", Cand("n", "A"));
  Hold("fill", Cand("n", "A"));
  Hold("fill", Cand("n", "B"));
  Hold("fill", Cand("n", "B"));
  // Both hold 2 and A is listed first, so neither load nor list position can explain the choice of
  // B; priority 1 against 5 does.
  auto r = Admit("g", {Cand("n", "A"), Cand("n", "B")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidate.providerID, "B");
}

TEST_P(ModelQueueTest, EqualLoadAndPriorityRotateWithinTheGroup) {
  struct Case {
    const char* name;
    // With capacities 5 and 1 the free slots differ while the number in flight is equal, and the
    // rotation must come out the same.
    int64_t capA, capB;
  } cases[] = {{"same capacity", 2, 2}, {"different capacity", 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new group for each case starts without a remembered slot. With a shared group, the last
    // pick of the first case would decide who comes first in the second.
    const std::string group = std::string("g-") + c.name;
    Configure("n", {Provider("A", c.capA), Provider("B", c.capB)});
    Apply();
    // Listed B first: the tie is ordered by provider id, so A comes first.
    std::vector<candidateNode> cands = {Cand("n", "B"), Cand("n", "A")};
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
      auto r = Admit(group, cands);
      ASSERT_TRUE(r.ok());
      order.push_back(r->candidate.providerID);
      // The slot is given back at once, so both providers stand at 0 in flight at each pick and
      // only the group's remembered slot can make them alternate.
      q_->releaseLease(r->candidate.leaseID, "test");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(q_->groupInfo(group)->lastSelectedSlot, "n:A");
  }
}

TEST_P(ModelQueueTest, AdmittedCandidateKeepsServedTargetAndTakesLiveFields) {
  Configure("n", {Provider("P", 2)});
  Apply();
  candidateNode stale = Cand("n", "P");
  // The configuration changes after the candidate was resolved: admission
  // uses the provider's current record.
  ProviderConf("n", "P").Priority = 7;
  ProviderConf("n", "P").Capacity = 3;
  ProviderConf("n", "P").Type = " VLLM ";
  ProviderConf("n", "P").Adapter = "inst";
  Apply();
  auto r = Admit("g", {stale});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidate.providerID, "P");
  // The served target is the resolver's answer and has no counterpart in the provider record, so
  // it must come through unchanged while the other fields are replaced.
  EXPECT_EQ(r->candidate.servedTarget, "served-P");
  EXPECT_EQ(r->candidate.capacity, 3);
  EXPECT_EQ(r->candidate.priority, 7);
  // The type is passed on as configured, with its spaces and capitals, and the execution path is
  // still recognised from it.
  EXPECT_EQ(r->candidate.providerType, " VLLM ");
  EXPECT_EQ(r->candidate.adapter, "inst");
  EXPECT_EQ(r->candidate.executionPath, kExecutionPathProviderTunnel);
  EXPECT_NE(r->candidate.leaseID, 0u);
}

TEST_P(ModelQueueTest, DisabledRemovedAndZeroCapacityProvidersAreNeverChosen) {
  // The usable provider has the worst priority number, 99, so it is chosen only if the other three
  // are really excluded.
  Configure("n", {Provider("off", 3), Provider("zero", 0), Provider("gone", 3), Provider("ok", 1, 0, 99)});
  Apply();
  std::vector<candidateNode> cands = {Cand("n", "off"), Cand("n", "zero"), Cand("n", "gone"), Cand("n", "ok")};
  ProviderConf("n", "off").Enabled = false;
  // Relies on the order of the list above, where the provider to be removed has index 2.
  config_["n"].erase(config_["n"].begin() + 2);  // "gone"
  Apply();
  auto r = Admit("g", cands);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidate.providerID, "ok");
  // The one slot of "ok" is now taken. With nothing usable left, the request must time out and not
  // fall back on an excluded provider.
  auto r2 = Admit("g", cands, Policy(1, 1ms));
  EXPECT_FALSE(r2.ok());
  // Nothing was running on the removed provider, so the refresh drops its record at once. With a
  // run in flight the record would stay as an orphan until the run ends.
  EXPECT_EQ(q_->resourceState("n", "gone"), std::nullopt);
}

TEST_P(ModelQueueTest, OneNodeTwoProvidersThirdRequestWaits) {
  Configure("n", {Provider("A", 1), Provider("B", 1)});
  Apply();
  std::vector<candidateNode> cands = {Cand("n", "A"), Cand("n", "B")};
  auto r1 = Admit("g", cands);
  auto r2 = Admit("g", cands);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_NE(r1->candidate.providerID, r2->candidate.providerID);
  auto w = AdmitAsync("g", cands);
  EXPECT_FALSE(Ready(w));
  EXPECT_EQ(q_->pendingCount(), 1u);
  // Exactly one slot is freed, so the waiter's provider is known in advance although it named
  // both.
  q_->releaseLease(r2->candidate.leaseID, "test");
  ASSERT_TRUE(Ready(w, 10s));
  ASSERT_TRUE(w.get().ok());
  EXPECT_EQ(w.get()->candidate.providerID, r2->candidate.providerID);
  // The reason tells why the request had to wait, so it still says that capacity was full after a
  // slot was found. A request placed at once reports that it was dispatched.
  EXPECT_EQ(w.get()->reason, kQueueReasonCapacityFull);
}

// ---------------------------------------------------------------------------
// Long-context requests

TEST_P(ModelQueueTest, LongRequestsTakeALongSlotOnlyWhereALimitIsConfigured) {
  Configure("n", {Provider("L", 3, 2), Provider("N", 3, 0)});
  Apply();
  auto longOnL = Admit("g", {Cand("n", "L")}, {}, true);
  ASSERT_TRUE(longOnL.ok());
  EXPECT_EQ(longOnL->reason, kQueueReasonDispatched);
  EXPECT_EQ(InFlight("n", "L"), 1);
  // A long run on L uses a slot of both kinds, 1 of 3 and 1 of 2. The normal run that follows
  // raises the first count to 2 and leaves the second alone.
  EXPECT_EQ(LongInFlight("n", "L"), 1);
  EXPECT_TRUE(q_->leaseInfo(longOnL->candidate.leaseID)->long_);

  auto normalOnL = Admit("g", {Cand("n", "L")});
  ASSERT_TRUE(normalOnL.ok());
  EXPECT_EQ(InFlight("n", "L"), 2);
  EXPECT_EQ(LongInFlight("n", "L"), 1);

  auto longOnN = Admit("g", {Cand("n", "N")}, {}, true);
  ASSERT_TRUE(longOnN.ok());
  EXPECT_EQ(InFlight("n", "N"), 1);
  EXPECT_EQ(LongInFlight("n", "N"), 0);
  // The lease records whether a long slot was really taken, not whether the request was long. The
  // release goes by this flag, so a run on N never gives back a long slot that it did not have.
  EXPECT_FALSE(q_->leaseInfo(longOnN->candidate.leaseID)->long_);

  q_->releaseLease(longOnL->candidate.leaseID, "complete");
  EXPECT_EQ(InFlight("n", "L"), 1);
  EXPECT_EQ(LongInFlight("n", "L"), 0);
}

TEST_P(ModelQueueTest, LongSlotsSpreadAndFullLongSlotsTimeOut) {
  Configure("n", {Provider("A", 3, 1, 0), Provider("B", 3, 1, 1)});
  Apply();
  std::vector<candidateNode> both = {Cand("n", "A"), Cand("n", "B")};
  auto l1 = Admit("g", both, {}, true);
  auto l2 = Admit("g", both, {}, true);
  ASSERT_TRUE(l1.ok() && l2.ok());
  EXPECT_EQ(l1->candidate.providerID, "A");
  EXPECT_EQ(l2->candidate.providerID, "B");  // A's long slot is full
  auto normal = Admit("g", {Cand("n", "A")});
  ASSERT_TRUE(normal.ok());
  EXPECT_EQ(normal->reason, kQueueReasonDispatched);
  // A has 2 of its 3 slots in use at this point, one long and one normal, so only the long limit
  // of 1 can hold this request back.
  auto longOnA = Admit("g", {Cand("n", "A")}, Policy(1, 20ms), true);
  ASSERT_FALSE(longOnA.ok());
  EXPECT_TRUE(base::Is(longOnA.error(), errQueueTimeout));
}

TEST_P(ModelQueueTest, QueueReasonTellsLongContextFromCapacity) {
  Configure("n", {Provider("L", 3, 1), Provider("one", 1)});
  Apply();
  const uint64_t longHeld = Hold("fill", Cand("n", "L"), true);
  const uint64_t oneHeld = Hold("fill", Cand("n", "one"));
  // L has 1 of 3 slots in use and its one long slot taken, so the reason names the long-context
  // limit. The two requests for "one" find no slot of any kind, and that reason comes first even
  // for the long one.
  auto longWaiter = AdmitAsync("g1", {Cand("n", "L")}, {}, true);       // a normal slot is free
  auto busyWaiter = AdmitAsync("g2", {Cand("n", "one")});               // nothing free
  auto longBusyWaiter = AdmitAsync("g3", {Cand("n", "one")}, {}, true);  // no long limit, nothing free
  q_->releaseLease(longHeld, "complete");
  q_->releaseLease(oneHeld, "complete");
  ASSERT_TRUE(Ready(longWaiter, 10s) && Ready(busyWaiter, 10s));
  // Both requests for "one" wait for the same single slot and the normal one came first. Its lease
  // has to end before the long one can be placed.
  q_->releaseLease(busyWaiter.get()->candidate.leaseID, "complete");
  ASSERT_TRUE(Ready(longBusyWaiter, 10s));
  ASSERT_TRUE(longWaiter.get().ok() && busyWaiter.get().ok() && longBusyWaiter.get().ok());
  EXPECT_EQ(longWaiter.get()->reason, kQueueReasonLongContextCapacityFull);
  EXPECT_EQ(busyWaiter.get()->reason, kQueueReasonCapacityFull);
  EXPECT_EQ(longBusyWaiter.get()->reason, kQueueReasonCapacityFull);
}

TEST_P(ModelQueueTest, LongHeadDoesNotBlockALaterNormalRequest) {
  for (bool sameGroup : {true, false}) {
    SCOPED_TRACE(sameGroup ? "same group" : "different groups");
    const std::string pid = sameGroup ? "S" : "D";
    Configure("n", {Provider(pid, 2, 1)});
    Apply();
    const uint64_t longHeld = Hold("fill", Cand("n", pid), true);
    const uint64_t normalHeld = Hold("fill", Cand("n", pid));
    auto longWaiter = AdmitAsync("a-" + pid, {Cand("n", pid)}, {}, true);
    auto normalWaiter = AdmitAsync(sameGroup ? "a-" + pid : "b-" + pid, {Cand("n", pid)});
    // The provider goes from 2 in flight to 1 while its long slot stays taken. The long request is
    // first in line and still cannot be placed, so the normal one behind it must not have to wait.
    q_->releaseLease(normalHeld, "complete");
    ASSERT_TRUE(Ready(normalWaiter, 10s));
    EXPECT_TRUE(normalWaiter.get().ok());
    EXPECT_FALSE(Ready(longWaiter));
    EXPECT_EQ(q_->pendingCount(), 1u);
    // Both slots are taken now; ending the long run gives the long request
    // nothing until a normal slot frees as well.
    q_->releaseLease(longHeld, "complete");
    // The long run gave back a slot of both kinds, so the counts fell from 2 and 1 to 1 and 0,
    // which is enough for the long request while the normal one still runs.
    ASSERT_TRUE(Ready(longWaiter, 10s));
    ASSERT_TRUE(longWaiter.get().ok());
    q_->releaseLease(longWaiter.get()->candidate.leaseID, "complete");
    q_->releaseLease(normalWaiter.get()->candidate.leaseID, "complete");
    EXPECT_EQ(InFlight("n", pid), 0);
    EXPECT_EQ(LongInFlight("n", pid), 0);
  }
}

TEST_P(ModelQueueTest, TwoLongRequestsInTwoGroupsCompeteForOneLongSlot) {
  // Five normal slots leave plenty of room for both, so the single long slot alone decides the
  // race.
  Configure("n", {Provider("P", 5, 1)});
  Apply();
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  const candidateNode c = Cand("n", "P");
  auto run = [&](const std::string& group) {
    return std::async(std::launch::async, [&, group] {
      // Both threads wait on one future, so their admissions start as close together as possible.
      start.wait();
      return q_->admitWithReason(ctx_, group, "", "", {c}, Policy(1, 30ms), nullptr, true, false);
    });
  };
  auto f1 = run("a");
  auto f2 = run("b");
  go.set_value();
  auto r1 = f1.get();
  auto r2 = f2.get();
  // The winner keeps its lease, so the other request finds the long slot taken for its whole 30ms
  // and fails. Two successes would mean that the limit is counted per group.
  EXPECT_EQ(static_cast<int>(r1.ok()) + static_cast<int>(r2.ok()), 1);
  EXPECT_EQ(LongInFlight("n", "P"), 1);
}

// ---------------------------------------------------------------------------
// Limits, policy and time-outs

TEST_P(ModelQueueTest, FullGroupQueueRejectsAtOnce) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  auto waiter = AdmitAsync("g\"x", {Cand("n", "P")}, Policy(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  // The limit counts requests that wait, not runs in flight: the single waiter fills a queue of 1.
  // The refusal must come at once, far below the 10s time-out.
  auto r = Admit("g\"x", {Cand("n", "P")}, Policy(1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errQueueFull));
  // The group name is quoted in the message and its own quotation mark is escaped, so odd names
  // remain readable.
  EXPECT_EQ(r.error().Message(), "model group \"g\\\"x\": queue is full");
  EXPECT_FALSE(Ready(waiter));
}

TEST_P(ModelQueueTest, LatestStatedPolicyAppliesToTheGroup) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  auto first = AdmitAsync("g", {Cand("n", "P")}, Policy(8, 10s));
  EXPECT_EQ(q_->groupInfo("g")->policy, Policy(8, 10s));
  // States a limit of 1 and no time-out. The group keeps its 10s, and since one request already
  // waits, the new limit applies to this very request and refuses it.
  auto r = Admit("g", {Cand("n", "P")}, Policy(1, 0ns, false));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errQueueFull));
  EXPECT_EQ(q_->groupInfo("g")->policy, Policy(1, 10s));  // nothing else stated: time-out kept

  // These find the queue full at once, after their policy was applied.
  EXPECT_FALSE(Admit("g", {}, Policy(0, 0ns, true)).ok());  // explicit 0: no time-out from now on
  EXPECT_EQ(q_->groupInfo("g")->policy, Policy(1, 0ns));
  EXPECT_FALSE(Admit("g", {}, Policy(0, 0ns, false)).ok());  // states nothing
  EXPECT_EQ(q_->groupInfo("g")->policy, Policy(1, 0ns));
}

TEST_P(ModelQueueTest, ProviderPoolLimitCountsPoolWaitersOfAllGroups) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  {
    // Methods whose names end in Locked expect the caller to hold mu. The lock lives in its own
    // block because the admissions below take mu themselves and would otherwise deadlock.
    base::MutexLock l(q_->mu);
    q_->applyRuntimeConfigLocked(BuildStore(), Policy(2, 10s));
  }
  auto w1 = AdmitAsync("a", {Cand("n", "P")}, Policy(1, 0ns, false), false, nullptr, true);
  auto w2 = AdmitAsync("b", {Cand("n", "P")}, Policy(1, 0ns, false), false, nullptr, true);
  // The groups' own limit of 1 does not apply to pool requests; the pool's 2 does.
  EXPECT_EQ(q_->pendingCount(), 2u);
  // Two pool requests wait, one in each of two groups, and they fill the pool's limit of 2
  // together. A third is refused although its own group has nobody waiting.
  auto r = Admit("c", {Cand("n", "P")}, {}, false, nullptr, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errQueueFull));
  EXPECT_EQ(r.error().Message(), "provider pool: queue is full");
  // Non-pool requests keep their group limits.
  auto nonPool = AdmitAsync("c", {Cand("n", "P")}, Policy(1, 10s));
  EXPECT_EQ(q_->pendingCount(), 3u);
}

TEST_P(ModelQueueTest, QueueTimeoutFailsAfterTheTimeOut) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  const auto start = std::chrono::steady_clock::now();
  auto r = Admit("g", {Cand("n", "P")}, Policy(4, 20ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errQueueTimeout));
  EXPECT_EQ(r.error().Message(), "model group \"g\": queue timeout");
  // The bound is a little below the 20ms asked for, so small differences in clocks and rounding do
  // not fail the test.
  EXPECT_GE(waited, 15ms);
  EXPECT_EQ(q_->pendingCount(), 0u);
}

TEST_P(ModelQueueTest, PoolTimeoutWinsForPoolRequests) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  {
    base::MutexLock l(q_->mu);
    q_->applyRuntimeConfigLocked(BuildStore(), Policy(0, 20ms));
  }
  // The group's 60s would outlast any reasonable test run; the request ends after the pool's 20ms
  // because it is marked as a pool request.
  auto r = Admit("g", {Cand("n", "P")}, Policy(4, 60s), false, nullptr, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errQueueTimeout));
}

TEST_P(ModelQueueTest, ExplicitZeroTimeoutWaitsForTheCallersDeadline) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  // The queue sets no deadline of its own, so the 30ms of the context are the only thing that can
  // end the wait. The error must be the context's, so callers can tell it from a queue time-out.
  auto r = q_->admitWithReason(ctx, "g", "", "", {Cand("n", "P")}, Policy(4, 0ns, true), nullptr, false, false);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_FALSE(base::Is(r.error(), errQueueTimeout));
  EXPECT_GE(ended, *ctx.Deadline());
  EXPECT_EQ(q_->pendingCount(), 0u);
  cancel();
}

TEST_P(ModelQueueTest, CancellingAWaiterLeavesTheQueueEmpty) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto w = AdmitAsync("g", {Cand("n", "P")}, {}, false, nullptr, false, ctx);
  cancel();
  ASSERT_TRUE(Ready(w, 10s));
  ASSERT_FALSE(w.get().ok());
  EXPECT_TRUE(base::Is(w.get().error(), base::ErrCanceled()));
  EXPECT_EQ(q_->groupInfo("g")->queued, 0u);
  // The one live lease is the one that fills the slot. A second would mean that the cancelled
  // request was granted something nobody will release.
  EXPECT_EQ(q_->liveLeaseCount(), 1u);
}

TEST_P(ModelQueueTest, PumpTimesOutExpiredItemsBeforeDispatching) {
  Configure("n", {Provider("P", 1)});
  Apply();
  auto skew = skew_;
  // The clock is replaced before the first admission, so that deadlines and later checks use the
  // same time base.
  q_->setClock([skew] { return queueClock::now() + std::chrono::nanoseconds(skew->load()); });
  const uint64_t held = Hold("fill", Cand("n", "P"));
  auto expiring = AdmitAsync("a", {Cand("n", "P")}, Policy(4, 60s));
  auto patient = AdmitAsync("b", {Cand("n", "P")}, Policy(4, 0ns, true));
  *skew = std::chrono::nanoseconds(1h).count();
  // By the manager's clock an hour has passed, although the real timer for the 60s has barely
  // started. The release must therefore notice the expiry by itself. The expired request came
  // first and would take the slot if time-outs were not dealt with before dispatching.
  q_->releaseLease(held, "complete");
  ASSERT_TRUE(Ready(expiring, 10s) && Ready(patient, 10s));
  ASSERT_FALSE(expiring.get().ok());
  EXPECT_TRUE(base::Is(expiring.get().error(), errQueueTimeout));
  EXPECT_EQ(expiring.get().error().Message(), "model group \"a\": queue timeout");
  ASSERT_TRUE(patient.get().ok());  // no deadline: dispatched to the freed slot
  EXPECT_EQ(InFlight("n", "P"), 1);
}

// ---------------------------------------------------------------------------
// Pump order

TEST_P(ModelQueueTest, WaitersAreServedInArrivalOrder) {
  Configure("n", {Provider("P", 1)});
  Apply();
  const uint64_t held = Hold("g", Cand("n", "P"));
  auto first = AdmitAsync("g", {Cand("n", "P")});
  auto second = AdmitAsync("g", {Cand("n", "P")});
  q_->releaseLease(held, "complete");
  ASSERT_TRUE(Ready(first, 10s));
  // Gives a wrong second dispatch some time to show up; an immediate check could pass before it
  // happened.
  EXPECT_FALSE(Ready(second, 50ms));
  q_->releaseLease(first.get()->candidate.leaseID, "complete");
  ASSERT_TRUE(Ready(second, 10s));
  EXPECT_TRUE(second.get().ok());
}

TEST_P(ModelQueueTest, GlobalArrivalOrderSkipsItemsThatCannotBePlaced) {
  Configure("n", {Provider("full", 1), Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "full"));
  const uint64_t heldP = Hold("fill", Cand("n", "P"));
  auto x = AdmitAsync("A", {Cand("n", "full")});
  auto y = AdmitAsync("B", {Cand("n", "P")});
  auto z = AdmitAsync("A", {Cand("n", "P")});
  // The arrival order is x, y, z over both groups. x needs the full provider and is passed over, y
  // takes the freed slot, and z finds it taken. Serving group A as a whole first would have given
  // the slot to z.
  q_->releaseLease(heldP, "complete");
  ASSERT_TRUE(Ready(y, 10s));
  EXPECT_TRUE(y.get().ok());
  EXPECT_FALSE(Ready(x, 20ms));
  EXPECT_FALSE(Ready(z));
  EXPECT_EQ(q_->pendingCount(), 2u);
}

TEST_P(ModelQueueTest, ReleaseInOneGroupWakesAnotherGroupsWaiter) {
  Configure("n", {Provider("P", 1)});
  Apply();
  const uint64_t held = Hold("A", Cand("n", "P"));
  auto waiter = AdmitAsync("B", {Cand("n", "P")});
  q_->releaseLease(held, "complete");
  ASSERT_TRUE(Ready(waiter, 10s));
  ASSERT_TRUE(waiter.get().ok());
  EXPECT_EQ(waiter.get()->candidate.providerID, "P");
  // A dispatch to a waiter also updates the rotation memory of the waiter's group, just as an
  // immediate admission does.
  EXPECT_EQ(q_->groupInfo("B")->lastSelectedSlot, "n:P");
}

TEST_P(ModelQueueTest, EarlierWaiterGetsTheFirstFreedProvider) {
  Configure("n", {Provider("hi", 1, 0, 1), Provider("lo", 1, 0, 5)});
  Apply();
  const uint64_t hi = Hold("fill", Cand("n", "hi"));
  const uint64_t lo = Hold("fill", Cand("n", "lo"));
  std::vector<candidateNode> both = {Cand("n", "hi"), Cand("n", "lo")};
  // The earlier waiter is in group B and the later one in A, so going through the groups by name
  // would serve them in the wrong order.
  auto earlier = AdmitAsync("B", both);
  auto later = AdmitAsync("A", both);
  q_->releaseLease(hi, "complete");
  ASSERT_TRUE(Ready(earlier, 10s));
  EXPECT_EQ(earlier.get()->candidate.providerID, "hi");
  EXPECT_FALSE(Ready(later, 20ms));
  q_->releaseLease(lo, "complete");
  ASSERT_TRUE(Ready(later, 10s));
  EXPECT_EQ(later.get()->candidate.providerID, "lo");
}

TEST_P(ModelQueueTest, ResolverFailuresKeepTheItemQueued) {
  Configure("n", {Provider("P", 1)});
  Apply();
  const uint64_t held = Hold("fill", Cand("n", "P"));
  std::atomic<int> mode{0};  // 0: error, 1: empty list, 2: the provider
  auto self = this;
  candidateResolver resolver = [&mode, self]() -> base::Result<std::vector<candidateNode>> {
    if (mode == 0) return base::Error("resolution failed");
    if (mode == 1) return std::vector<candidateNode>{};
    return std::vector<candidateNode>{self->Cand("n", "P")};
  };
  auto w = AdmitAsync("g", {Cand("n", "P")}, {}, false, resolver);
  // The freed slot makes the queue look at the waiter, whose resolver fails. That must neither end
  // the request nor fall back on the candidates it came with.
  q_->releaseLease(held, "complete");
  EXPECT_FALSE(Ready(w, 20ms));
  // The slot is still free because the waiter could not be placed, so this request gets it
  // directly. A waiter that cannot use a slot does not reserve it.
  const uint64_t held2 = Hold("fill", Cand("n", "P"));
  mode = 1;
  // The resolver now answers differently for a reason the manager cannot see. With tracking on it
  // would keep the earlier answer unless told.
  q_->noteConfigChanged();
  q_->releaseLease(held2, "complete");
  EXPECT_FALSE(Ready(w, 20ms));
  mode = 2;
  q_->noteConfigChanged();
  q_->setStore(BuildStore());  // any pump
  ASSERT_TRUE(Ready(w, 10s));
  EXPECT_TRUE(w.get().ok());
}

// ---------------------------------------------------------------------------
// Refresh while waiting

TEST_P(ModelQueueTest, RaisedCapacityDispatchesAWaiterAtOnce) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  auto w1 = AdmitAsync("g", {Cand("n", "P")});
  auto w2 = AdmitAsync("g", {Cand("n", "P")});
  // The identity shows whether the refresh updated the record in place. A new record would start
  // from 0 in flight and lose the run that is already counted.
  const uintptr_t identity = q_->resourceIdentity("n", "P");
  ProviderConf("n", "P").Capacity = 2;
  Apply();
  ASSERT_TRUE(Ready(w1, 10s));
  ASSERT_TRUE(w1.get().ok());
  EXPECT_EQ(w1.get()->candidate.capacity, 2);
  // The capacity is 2, with one run held and the first waiter placed, so the second waiter must
  // stay queued.
  EXPECT_FALSE(Ready(w2, 20ms));
  EXPECT_EQ(InFlight("n", "P"), 2);
  EXPECT_EQ(q_->resourceIdentity("n", "P"), identity);
}

TEST_P(ModelQueueTest, DisabledProviderHoldsWaitersUntilReEnabled) {
  Configure("n", {Provider("P", 1)});
  Apply();
  const uint64_t held = Hold("fill", Cand("n", "P"));
  auto w = AdmitAsync("g", {Cand("n", "P")});
  ProviderConf("n", "P").Enabled = false;
  Apply();
  // The freed slot belongs to a provider that is off, so the look triggered by this release must
  // place nobody. The waiter stays queued and is placed by the refresh that turns the provider on
  // again.
  q_->releaseLease(held, "complete");
  EXPECT_FALSE(Ready(w, 20ms));
  ProviderConf("n", "P").Enabled = true;
  Apply();
  ASSERT_TRUE(Ready(w, 10s));
  EXPECT_TRUE(w.get().ok());
}

TEST_P(ModelQueueTest, ResolverWaiterReachesProvidersThatBecomeUsable) {
  struct Case {
    const char* name;
    std::function<void(config::NodeProviderConf&)> before, after;
  } cases[] = {
      {"re-enabled", [](auto& p) { p.Enabled = false; }, [](auto& p) { p.Enabled = true; }},
      {"capacity raised from 0", [](auto& p) { p.Capacity = 0; }, [](auto& p) { p.Capacity = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty configuration, so the changes made to Q in one case do not
    // leak into the next.
    config_.clear();
    Configure("n", {Provider("busy", 1), Provider("Q", 1)});
    c.before(ProviderConf("n", "Q"));
    Apply();
    const uint64_t held = Hold("fill", Cand("n", "busy"));
    // Resolves like the service does: the usable providers of the current configuration.
    auto self = this;
    candidateResolver resolver = [self]() -> base::Result<std::vector<candidateNode>> {
      std::vector<candidateNode> out;
      for (const auto& p : self->config_["n"]) {
        if (config::ProviderEnabled(p) && p.Capacity > 0) out.push_back(self->Cand("n", p.ID));
      }
      return out;
    };
    auto initial = resolver();
    ASSERT_TRUE(initial.ok());
    // Q is missing from the list that the request is queued with, so it can be reached only by
    // running the resolver again after the refresh.
    ASSERT_EQ(initial->size(), 1u);  // only the busy provider
    auto w = AdmitAsync(std::string("g-") + c.name, *initial, {}, false, resolver);
    EXPECT_FALSE(Ready(w, 10ms));
    c.after(ProviderConf("n", "Q"));
    Apply();
    ASSERT_TRUE(Ready(w, 10s));
    ASSERT_TRUE(w.get().ok());
    EXPECT_EQ(w.get()->candidate.providerID, "Q");
    q_->releaseLease(w.get()->candidate.leaseID, "complete");
    // Both leases end here because the next case fills the single slot of "busy" again.
    q_->releaseLease(held, "complete");
  }
}

TEST_P(ModelQueueTest, RemovedProviderIsNeitherUsedNorRecreated) {
  Configure("n", {Provider("P", 1)});
  Apply();
  const uint64_t held = Hold("fill", Cand("n", "P"));
  // The 60ms let the request outlast the removal and the release below, and then end, since its
  // provider does not return.
  auto w = AdmitAsync("g", {Cand("n", "P")}, Policy(4, 60ms));
  config_["n"].clear();
  Apply();
  ASSERT_TRUE(q_->resourceState("n", "P").has_value());  // orphan, still counting its run
  EXPECT_TRUE(q_->resourceState("n", "P")->orphan);
  q_->releaseLease(held, "complete");
  // The last run has ended, so the orphan record goes away. The waiter still names the provider in
  // its stored list, and looking at it must not bring the record back.
  EXPECT_EQ(q_->resourceState("n", "P"), std::nullopt);
  ASSERT_TRUE(Ready(w, 10s));
  ASSERT_FALSE(w.get().ok());
  EXPECT_TRUE(base::Is(w.get().error(), errQueueTimeout));
  EXPECT_EQ(q_->resourceState("n", "P"), std::nullopt);
}

TEST_P(ModelQueueTest, LoweredLongCapacityLetsAWaiterTakeANormalSlot) {
  Configure("n", {Provider("P", 1, 1)});
  Apply();
  const uint64_t first = Hold("g", Cand("n", "P"), true);
  auto second = AdmitAsync("g", {Cand("n", "P")}, {}, true);
  ProviderConf("n", "P").LongContextCapacity = 0;
  Apply();
  // The long limit is gone, but the first run still holds the provider's only normal slot, so the
  // waiter gains nothing yet.
  EXPECT_FALSE(Ready(second, 10ms));
  q_->releaseLease(first, "complete");
  ASSERT_TRUE(Ready(second, 10s));
  ASSERT_TRUE(second.get().ok());
  // The limit was removed before this grant, so the lease takes a normal slot only. The first
  // lease was granted as a long one, and its release still has to bring the long count back to 0.
  EXPECT_FALSE(q_->leaseInfo(second.get()->candidate.leaseID)->long_);
  EXPECT_EQ(InFlight("n", "P"), 1);
  EXPECT_EQ(LongInFlight("n", "P"), 0);
}

TEST_P(ModelQueueTest, SharedCapacityAcrossGroupsSurvivesALoweredCapacity) {
  Configure("n", {Provider("P", 2)});
  Apply();
  Hold("a", Cand("n", "P"));
  Hold("b", Cand("n", "P"));
  const uintptr_t identity = q_->resourceIdentity("n", "P");
  EXPECT_EQ(InFlight("n", "P"), 2);
  ProviderConf("n", "P").Capacity = 1;
  Apply();
  // Two runs on a capacity of 1 is a valid state: a lowered capacity ends no run, it only stops
  // new ones until enough have finished.
  EXPECT_EQ(InFlight("n", "P"), 2);
  EXPECT_EQ(q_->resourceState("n", "P")->capacity, 1);
  EXPECT_EQ(q_->resourceIdentity("n", "P"), identity);
  auto third = Admit("c", {Cand("n", "P")}, Policy(1, 10ms));
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(base::Is(third.error(), errQueueTimeout));
}

// ---------------------------------------------------------------------------
// Releases

TEST_P(ModelQueueTest, ReleasesGiveASlotBackExactlyOnce) {
  Configure("n", {Provider("P", 3, 2)});
  Apply();
  const uint64_t lease = Hold("g", Cand("n", "P"), true);
  // A second long run serves as a witness. The counts start at 2 and 2, one release makes them 1
  // and 1, and a release counted twice would take them to 0.
  const uint64_t other = Hold("g", Cand("n", "P"), true);
  q_->trackLease(lease, "run-1");
  EXPECT_EQ(q_->leaseInfo(lease)->state, leaseTracked);
  EXPECT_EQ(q_->leaseForRun("run-1"), lease);

  q_->releaseRun("run-1", "complete");
  EXPECT_EQ(InFlight("n", "P"), 1);
  EXPECT_EQ(LongInFlight("n", "P"), 1);
  EXPECT_EQ(q_->leaseForRun("run-1"), std::nullopt);
  // Later releases of the same lease by any path change nothing.
  q_->releaseRun("run-1", "cancelled");
  q_->releaseLease(lease, "tunnel-closed");
  q_->releaseLease(0, "nothing");
  q_->releaseRun("never-tracked", "error");
  q_->trackLease(lease, "run-late");  // a released lease is never tracked again
  EXPECT_EQ(q_->leaseForRun("run-late"), std::nullopt);
  EXPECT_EQ(InFlight("n", "P"), 1);
  EXPECT_TRUE(q_->leaseInfo(other).has_value());

  // Lease 0 and an empty run id mean that there is nothing to track. The live lease must stay
  // merely reserved and not be filed under an empty name.
  q_->trackLease(0, "x");
  q_->trackLease(other, "");
  EXPECT_EQ(q_->leaseInfo(other)->state, leaseReserved);
}

TEST_P(ModelQueueTest, ReservationReleasesOnceAndHandsOff) {
  Configure("n", {Provider("P", 2)});
  Apply();
  auto r = Admit("g", {Cand("n", "P")});
  ASSERT_TRUE(r.ok());
  queueReservation res = newQueueReservation(q_, r->candidate);
  res.track("run-a");
  EXPECT_EQ(q_->leaseForRun("run-a"), r->candidate.leaseID);
  res.release("send-error");
  // Releasing through the reservation also removes the run from the index, so a later end of that
  // run finds nothing to release.
  EXPECT_EQ(InFlight("n", "P"), 0);
  EXPECT_EQ(q_->leaseForRun("run-a"), std::nullopt);
  res.release("send-error");
  EXPECT_EQ(InFlight("n", "P"), 0);
  EXPECT_EQ(q_->liveLeaseCount(), 0u);

  auto r2 = Admit("g", {Cand("n", "P")});
  ASSERT_TRUE(r2.ok());
  queueReservation handed = newQueueReservation(q_, r2->candidate);
  handed.track("run-b");
  // After the hand-off the reservation no longer owns the lease. A late release on an error path
  // would otherwise free the slot of a run that is still going.
  handed.handOff();
  handed.release("late");
  EXPECT_EQ(InFlight("n", "P"), 1);  // the run owns the slot now
  q_->releaseRun("run-b", "complete");
  EXPECT_EQ(InFlight("n", "P"), 0);

  queueReservation empty(nullptr, 5);
  empty.track("x");
  empty.release("x");  // no manager: nothing happens
}

TEST_P(ModelQueueTest, ConcurrentReleasesOfOneLeaseGiveOneSlotBack) {
  for (bool long_ : {false, true}) {
    SCOPED_TRACE(long_ ? "long" : "normal");
    const std::string pid = long_ ? "L" : "N";
    Configure("n", {Provider(pid, 4, 2)});
    Apply();
    const uint64_t lease = Hold("g", Cand("n", pid), long_);
    // Stays held through the race, so a second decrement shows up as 0 in flight instead of 1.
    const uint64_t other = Hold("g", Cand("n", pid), long_);
    const std::string run = "run-" + pid;
    q_->trackLease(lease, run);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 32; ++i) {
      // Eight threads take each of the four ways to release, one by lease and three by run with
      // different reasons. Whichever comes first wins and the other 31 must change nothing.
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        switch (i % 4) {
          case 0: q_->releaseLease(lease, "send-error"); break;
          case 1: q_->releaseRun(run, "complete"); break;
          case 2: q_->releaseRun(run, "cancelled"); break;
          default: q_->releaseRun(run, "tunnel-closed"); break;
        }
      });
    }
    // The threads spin on this flag so that they start together; started one by one, the first
    // could be finished before the last exists.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(InFlight("n", pid), 1);
    EXPECT_EQ(LongInFlight("n", pid), long_ ? 1 : 0);
    EXPECT_TRUE(q_->leaseInfo(other).has_value());
    EXPECT_EQ(q_->leaseForRun(run), std::nullopt);
  }
}

TEST_P(ModelQueueTest, ConcurrentTrackAndReleaseLeaveNoIndexEntry) {
  Configure("n", {Provider("P", 4)});
  Apply();
  const uint64_t other = Hold("g", Cand("n", "P"));
  for (int round = 0; round < 50; ++round) {
    const uint64_t lease = Hold("g", Cand("n", "P"));
    const std::string run = "run-" + std::to_string(round);
    // If tracking comes first, the release has to remove the index entry. If the release comes
    // first, tracking has to refuse the ended lease. Both orders leave no entry, which is checked
    // after both threads are done.
    std::thread t1([&] { q_->trackLease(lease, run); });
    std::thread t2([&] { q_->releaseLease(lease, "send-error"); });
    t1.join();
    t2.join();
    ASSERT_EQ(q_->leaseForRun(run), std::nullopt) << round;
  }
  EXPECT_EQ(InFlight("n", "P"), 1);
  EXPECT_TRUE(q_->leaseInfo(other).has_value());
}

TEST_P(ModelQueueTest, DisconnectRacingRunEndAndRelease) {
  Configure("n", {Provider("P", 2, 1)});
  Configure("m", {Provider("C", 2)});
  Apply();
  const uint64_t control = Hold("g", Cand("m", "C"));
  for (int round = 0; round < 20; ++round) {
    const uint64_t lease = Hold("g", Cand("n", "P"), true);
    // This second lease is never tracked, so of the three racing threads only the disconnect can
    // end it.
    const uint64_t second = Hold("g", Cand("n", "P"));
    // The same run id is used again in each round, which works only if the previous round left no
    // entry behind for it.
    q_->trackLease(lease, "run");
    std::thread a([&] { q_->releaseNode("n", "disconnected"); });
    std::thread b([&] { q_->releaseRun("run", "complete"); });
    std::thread c([&] { q_->releaseLease(lease, "send-error"); });
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(InFlight("n", "P"), 0) << round;
    ASSERT_EQ(LongInFlight("n", "P"), 0) << round;
    EXPECT_FALSE(q_->leaseInfo(lease).has_value());
    EXPECT_FALSE(q_->leaseInfo(second).has_value());
    EXPECT_EQ(q_->leaseForRun("run"), std::nullopt);
    // The node comes back: a new request takes exactly one slot, and late
    // releases of the old lease leave it alone.
    const uint64_t fresh = Hold("g", Cand("n", "P"), true);
    q_->releaseLease(lease, "late");
    q_->releaseRun("run", "late");
    q_->releaseLease(second, "late");
    EXPECT_EQ(InFlight("n", "P"), 1);
    EXPECT_EQ(LongInFlight("n", "P"), 1);
    q_->releaseLease(fresh, "complete");
  }
  // The lease on the other node must survive all twenty disconnects, which shows that a disconnect
  // is limited to its own node.
  EXPECT_EQ(InFlight("m", "C"), 1);
  EXPECT_TRUE(q_->leaseInfo(control).has_value());
}

TEST_P(ModelQueueTest, DisconnectNarrowsWaitersToLiveNodes) {
  Configure("n1", {Provider("P", 1)});
  Configure("n2", {Provider("P", 1)});
  Apply();
  const uint64_t on1 = Hold("g", Cand("n1", "P"));
  const uint64_t on2 = Hold("g", Cand("n2", "P"));
  q_->trackLease(on1, "run-1");
  q_->trackLease(on2, "run-2");
  auto w = AdmitAsync("g", {Cand("n1", "P"), Cand("n2", "P")});
  // Ends the run on n1 and strikes that node from the waiter's stored list, which leaves n2 as its
  // only choice.
  q_->releaseNode("n1", "disconnected");
  // The disconnected node's slot is free again but no longer a candidate.
  EXPECT_FALSE(Ready(w, 20ms));
  EXPECT_EQ(q_->leaseForRun("run-1"), std::nullopt);
  EXPECT_TRUE(q_->resourceState("n1", "P")->orphan);
  q_->releaseRun("run-2", "complete");
  ASSERT_TRUE(Ready(w, 10s));
  ASSERT_TRUE(w.get().ok());
  EXPECT_EQ(w.get()->candidate.nodeID(), "n2");
}

// Node ids may contain ':' (the slot text of provider "b" on node "a" reads
// like node "a:b" in node mode): their slots stay apart. Provider b's record,
// made on first use, does not start with node "a:b"'s count, and node a
// leaving does not wipe node "a:b"'s count (its group would then over-grant).
TEST_P(ModelQueueTest, NodeIdsWithAColonDoNotShareSlotsWithProviders) {
  Configure("a", {Provider("b", 1)});
  // A node without providers: its slots are counted in the group under the text "a:b", while
  // provider b on node a has a record of its own.
  Configure("a:b", {});
  const uint64_t nodeLease = Hold("g", NodeCand("a:b", 1));

  auto onProvider = Admit("g", {Cand("a", "b")}, Policy(1, 20ms));
  ASSERT_TRUE(onProvider.ok()) << onProvider.error().Message();
  EXPECT_EQ(q_->resourceState("a", "b")->inFlight, 1);
  q_->releaseLease(onProvider->candidate.leaseID, "complete");
  EXPECT_EQ(q_->resourceState("a", "b")->inFlight, 0);
  auto again = Admit("g", {Cand("a", "b")}, Policy(1, 20ms));  // its one slot is not lost
  ASSERT_TRUE(again.ok()) << again.error().Message();

  q_->releaseNode("a", "disconnected");
  auto second = Admit("g", {NodeCand("a:b", 1)}, Policy(1, 20ms));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), errQueueTimeout)) << second.error().Message();
  // The count for node "a:b" is still 1 after node a left. Had it been wiped, the request above
  // would have been granted a second slot on a capacity of 1.
  EXPECT_EQ(q_->groupInfo("g")->inflight.at("a:b"), 1);
  q_->releaseLease(nodeLease, "complete");
  EXPECT_TRUE(Admit("g", {NodeCand("a:b", 1)}, Policy(1, 20ms)).ok());
}

// A run id is held by one submission (claim) or one live lease at a time;
// a second lease is never tracked over the first, so each stays reachable by
// its own run, and the id is free again once its run has ended.
TEST_P(ModelQueueTest, ARunIdInFlightIsHeldByOneSubmissionOrLease) {
  Configure("n", {Provider("P", 3)});
  Apply();
  ASSERT_TRUE(q_->claimRun("r").ok());
  auto dup = q_->claimRun("r");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::Is(dup.error(), ErrRunInFlight));
  EXPECT_EQ(dup.error().Message(), "run \"r\" is already in flight");
  EXPECT_TRUE(q_->claimRun("").ok());  // nothing to hold

  const uint64_t a = Hold("g", Cand("n", "P"));
  const uint64_t b = Hold("g", Cand("n", "P"));
  // A claim does not stop the lease of the same submission from being tracked. After that the
  // lease holds the id by itself, so the claim can be dropped.
  EXPECT_TRUE(q_->trackLease(a, "r"));
  q_->unclaimRun("r");
  EXPECT_FALSE(q_->claimRun("r").ok());  // tracked by a live lease
  EXPECT_FALSE(q_->trackLease(b, "r"));
  EXPECT_EQ(q_->leaseForRun("r"), a);
  // The refused lease keeps its slot and stays reserved, so its owner still has to release it or
  // track it under another id.
  EXPECT_EQ(q_->leaseInfo(b)->state, leaseReserved);

  // Ends lease a only, and frees the id: it can be claimed again and then used for b.
  q_->releaseRun("r", "complete");
  EXPECT_EQ(q_->resourceState("n", "P")->inFlight, 1);  // b keeps its slot
  ASSERT_TRUE(q_->claimRun("r").ok());
  q_->unclaimRun("r");
  EXPECT_TRUE(q_->trackLease(b, "r"));
  q_->releaseRun("r", "complete");
  EXPECT_EQ(q_->resourceState("n", "P")->inFlight, 0);
}

TEST_P(ModelQueueTest, OrphanClearedByReservationWhenTheNodeComesBack) {
  Configure("n", {Provider("P", 1)});
  Apply();
  q_->releaseNode("n", "disconnected");
  EXPECT_TRUE(q_->resourceState("n", "P")->orphan);
  auto r = Admit("g", {Cand("n", "P")});
  ASSERT_TRUE(r.ok());
  // The disconnect flagged the record. Reserving a slot on it shows that the node is in use again,
  // so the flag must go, or the record could be dropped once the run ends.
  EXPECT_FALSE(q_->resourceState("n", "P")->orphan);
  Apply();  // still configured: stays
  q_->releaseLease(r->candidate.leaseID, "complete");
  EXPECT_TRUE(q_->resourceState("n", "P").has_value());
}

// ---------------------------------------------------------------------------
// Candidates without a provider (per-group counters)

TEST_P(ModelQueueTest, NodeModeSlotsAreCountedPerGroup) {
  auto a1 = Admit("a", {NodeCand("n", 1)});
  ASSERT_TRUE(a1.ok());
  EXPECT_EQ(a1->candidate.slotKey(), "n");
  auto a2 = Admit("a", {NodeCand("n", 1)}, Policy(1, 1ms));
  EXPECT_FALSE(a2.ok());
  // The same node with a capacity of 1 is full for group a and free for group b, because without a
  // provider there is no shared record and each group counts for itself.
  auto b1 = Admit("b", {NodeCand("n", 1)});  // another group: its own count
  ASSERT_TRUE(b1.ok());
  EXPECT_EQ(q_->groupInfo("a")->inflight.at("n"), 1);

  auto waiter = AdmitAsync("a", {NodeCand("n", 1)}, Policy(4, 10s));
  q_->releaseLease(a1->candidate.leaseID, "complete");
  ASSERT_TRUE(Ready(waiter, 10s));
  ASSERT_TRUE(waiter.get().ok());

  // Long requests on a node-mode candidate with a long-context limit.
  auto l1 = Admit("c", {NodeCand("n", 3, 1)}, {}, true);
  ASSERT_TRUE(l1.ok());
  EXPECT_TRUE(q_->leaseInfo(l1->candidate.leaseID)->long_);
  auto l2 = Admit("c", {NodeCand("n", 3, 1)}, Policy(1, 1ms), true);
  EXPECT_FALSE(l2.ok());
  // Lowers the group's counters directly, without a lease id. The lease itself is therefore still
  // live afterwards and ends with the disconnect below.
  q_->releaseSlotWithLong("c", "n", "", true);
  EXPECT_EQ(q_->groupInfo("c")->inflight.at("n"), 0);
  EXPECT_EQ(q_->groupInfo("c")->longInflight.at("n"), 0);
  q_->releaseSlotWithLong("c", "n", "", true);  // never below zero
  // An unknown group is ignored and, as checked below, not created by the attempt.
  q_->releaseSlotWithLong("no-such-group", "n", "", true);
  EXPECT_EQ(q_->groupInfo("c")->inflight.at("n"), 0);
  EXPECT_FALSE(q_->groupInfo("no-such-group").has_value());

  q_->releaseNode("n", "disconnected");
  EXPECT_EQ(q_->groupInfo("a")->inflight.count("n"), 0u);
  // Three leases were live before the disconnect: the one in group b, the one the waiter got, and
  // the long one in group c. They all end with the node.
  EXPECT_EQ(q_->liveLeaseCount(), 0u);
}

TEST_P(ModelQueueTest, RecordsAreCreatedOnFirstUse) {
  // Without a store a record is made from the first candidate that needs it.
  candidateNode c;
  c.entry = Entry("n");
  c.providerID = "P";
  c.capacity = 2;
  c.longContextCapacity = 1;
  auto r = Admit("g", {c}, {}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(InFlight("n", "P"), 1);
  EXPECT_EQ(LongInFlight("n", "P"), 1);
  // The capacity of the new record comes from the candidate, as there is no store yet to ask.
  EXPECT_EQ(q_->resourceState("n", "P")->capacity, 2);
  // With a store, only for providers it lists.
  Configure("n", {Provider("listed", 1)});
  q_->setStore(BuildStore());
  candidateNode unlisted = c;
  unlisted.providerID = "unlisted";
  // Once a store is set, a candidate's own capacity no longer suffices: a provider that is not
  // listed gets no record and the request times out.
  EXPECT_FALSE(Admit("g", {unlisted}, Policy(4, 1ms)).ok());
  EXPECT_FALSE(q_->resourceState("n", "unlisted").has_value());
}

// ---------------------------------------------------------------------------
// The waiter that gives up while the pump hands it a slot

TEST_P(ModelQueueTest, AbandonedDispatchGivesTheSlotBack) {
  Configure("n", {Provider("P", 1)});
  Apply();
  for (int round = 0; round < 5; ++round) {
    const uint64_t held = Hold("fill", Cand("n", "P"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto self = this;
    // The pump calls the resolver with the queue locked: cancel the waiter
    // there and give it time to stop waiting, so the dispatch races its exit.
    candidateResolver resolver = [self, cancel = cancel]() -> base::Result<std::vector<candidateNode>> {
      cancel();
      std::this_thread::sleep_for(20ms);
      return std::vector<candidateNode>{self->Cand("n", "P")};
    };
    auto w = AdmitAsync("g", {Cand("n", "P")}, {}, false, resolver, false, ctx);
    q_->releaseLease(held, "complete");
    ASSERT_TRUE(Ready(w, 10s));
    // Both outcomes are correct, since the cancellation and the dispatch race. What must hold in
    // either case is that no slot, lease or queue entry is left over, which the checks below test
    // in each round.
    if (w.get().ok()) {
      q_->releaseLease(w.get()->candidate.leaseID, "complete");
    } else {
      EXPECT_TRUE(base::Is(w.get().error(), base::ErrCanceled()));
    }
    EXPECT_EQ(InFlight("n", "P"), 0) << round;
    EXPECT_EQ(q_->liveLeaseCount(), 0u) << round;
    EXPECT_EQ(q_->pendingCount(), 0u) << round;
  }
}

// ---------------------------------------------------------------------------
// Callers whose context ends while they wait

// The pump looks at a waiter whose context has just ended (the resolver, run
// by the pump, cancels it): the slot goes to the next waiter without ever
// being granted to the one that has gone.
TEST_P(ModelQueueTest, CancelledWaiterNeverGetsASlotAndTheNextWaiterDoes) {
  Configure("n", {Provider("P", 1)});
  Apply();
  const uint64_t held = Hold("fill", Cand("n", "P"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto self = this;
  // The copy of cancel is captured by name because a structured binding cannot be relied on for a
  // plain capture in a lambda.
  candidateResolver resolver = [self, cancel = cancel]() -> base::Result<std::vector<candidateNode>> {
    cancel();
    return std::vector<candidateNode>{self->Cand("n", "P")};
  };
  auto gone = AdmitAsync("g", {Cand("n", "P")}, {}, false, resolver, false, ctx);
  auto next = AdmitAsync("g", {Cand("n", "P")});
  ASSERT_EQ(q_->pendingCount(), 2u);

  q_->releaseLease(held, "complete");
  ASSERT_TRUE(Ready(gone, 10s));
  ASSERT_TRUE(Ready(next, 10s));
  ASSERT_FALSE(gone.get().ok());
  EXPECT_TRUE(base::Is(gone.get().error(), base::ErrCanceled()));
  ASSERT_TRUE(next.get().ok()) << next.get().error().Message();
  EXPECT_EQ(InFlight("n", "P"), 1);
  EXPECT_EQ(q_->pendingCount(), 0u);

  const auto stats = q_->leaseStats();
  EXPECT_EQ(stats.grants, 2u);  // the holder's and the next waiter's only
  EXPECT_EQ(stats.releases.count("queue-abandoned"), 0u);
  EXPECT_EQ(stats.live, 1u);
}

// Records what an asynchronous admission's callback got, and where.
struct asyncOutcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::optional<AdmitResult> result;
  std::thread::id thread;

  // The callback keeps a pointer to this object, which must therefore outlive the request. The
  // extra function runs before the lock is taken and before the result is stored, so it can act,
  // for example by cancelling another request, while this one is still being delivered.
  modelQueueManager::admitCallback callback(std::function<void(const AdmitResult&)> then = nullptr) {
    return [this, then](AdmitResult r) {
      if (then) then(r);
      std::lock_guard lk(mu);
      ++calls;
      result = std::move(r);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    // Testing the call count makes a callback that ran before the wait began count as well, and
    // filters out spurious wake-ups.
    return cv.wait_for(lk, timeout, [&] { return calls > 0; });
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
};

modelQueueManager::request Request(const std::string& group, std::vector<candidateNode> cands, groupPolicy policy = {},
                                   bool pool = false) {
  modelQueueManager::request r;
  r.groupKey = group;
  r.candidates = std::move(cands);
  r.policy = policy;
  r.providerPool = pool;
  return r;
}

// An asynchronous waiter is settled by whichever comes first, without any
// thread waiting for it: the slot given back (on the releasing thread), its
// queue time-out (timer thread), its context's end (the cancelling thread)
// or its context's deadline. Its callback runs once; the queue is left empty
// and the lease counts balanced.
TEST_P(ModelQueueTest, AsyncWaiterIsSettledByTheFirstOfReleaseTimeOutAndContextEnd) {
  enum class end { release, timeout, cancel, deadline };
  struct tc {
    const char* name;
    end how;
  };
  for (const tc c : {tc{"release", end::release}, tc{"timeout", end::timeout}, tc{"cancel", end::cancel},
                     tc{"deadline", end::deadline}}) {
    SCOPED_TRACE(c.name);
    Configure("n", {Provider("P", 1)});
    Apply();
    const uint64_t held = Hold("fill", Cand("n", "P"));
    auto [ctx, cancel] = c.how == end::deadline ? base::WithTimeout(base::Context::Background(), 30ms)
                                                : base::WithCancel(base::Context::Background());
    // Without a time-out in the other three cases, the event under test is the only thing that can
    // settle the request. In the time-out case the context has no deadline for the same reason.
    const auto policy = c.how == end::timeout ? Policy(4, 30ms) : Policy(4, 0ms);
    asyncOutcome out;
    q_->admitAsync(ctx, Request("g", {Cand("n", "P")}, policy), out.callback());
    // The call has returned with the request still queued, so this thread was not held up and the
    // callback has not run yet.
    EXPECT_EQ(out.count(), 0);
    EXPECT_EQ(q_->pendingCount(), 1u);

    if (c.how == end::release) q_->releaseLease(held, "complete");
    if (c.how == end::cancel) cancel();
    ASSERT_TRUE(out.wait());
    ASSERT_TRUE(out.result.has_value());
    switch (c.how) {
      case end::release:
        ASSERT_TRUE(out.result->ok()) << out.result->error().Message();
        EXPECT_EQ((*out.result)->reason, kQueueReasonCapacityFull);
        // The callback runs inside releaseLease, before that call returns. A callback must
        // therefore expect to run on the thread of whoever frees a slot.
        EXPECT_EQ(out.thread, std::this_thread::get_id());  // the releasing thread
        q_->releaseLease((*out.result)->candidate.leaseID, "complete");
        break;
      case end::timeout:
        ASSERT_FALSE(out.result->ok());
        EXPECT_EQ(out.result->error().Message(), "model group \"g\": queue timeout");
        q_->releaseLease(held, "complete");
        break;
      case end::cancel:
        ASSERT_FALSE(out.result->ok());
        EXPECT_TRUE(base::Is(out.result->error(), base::ErrCanceled()));
        EXPECT_EQ(out.thread, std::this_thread::get_id());  // the cancelling thread
        q_->releaseLease(held, "complete");
        break;
      case end::deadline:
        ASSERT_FALSE(out.result->ok());
        EXPECT_TRUE(base::Is(out.result->error(), base::ErrDeadlineExceeded()));
        q_->releaseLease(held, "complete");
        break;
    }
    // Ending the context of a request that is already settled must not call back again; the count
    // of 1 below would show it.
    cancel();
    EXPECT_EQ(q_->pendingCount(), 0u);
    EXPECT_EQ(InFlight("n", "P"), 0);
    EXPECT_EQ(out.count(), 1);
    const auto stats = q_->leaseStats();
    uint64_t released = 0;
    for (const auto& [reason, n] : stats.releases) released += n;
    // The manager is shared by all four cases, so these are running totals. They balance after
    // each case because both the filler and any lease granted to the waiter have been released.
    EXPECT_EQ(stats.grants, released);
    EXPECT_EQ(stats.live, 0u);
  }
}

// Two slots open at once for the waiters X and A; X's callback ends A's
// context before A's outcome is delivered. A gets the cancellation, never
// the slot, which goes back and on to the next waiter B at once.
TEST_P(ModelQueueTest, AsyncWaiterCancelledAsItsSlotIsGrantedPassesTheSlotOn) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  auto [ctxA, cancelA] = base::WithCancel(base::Context::Background());
  asyncOutcome x, a, b;
  q_->admitAsync(ctx_, Request("g", {Cand("n", "P")}), x.callback([cancelA = cancelA](const AdmitResult&) {
    cancelA();
  }));
  q_->admitAsync(ctxA, Request("g", {Cand("n", "P")}), a.callback());
  q_->admitAsync(ctx_, Request("g", {Cand("n", "P")}), b.callback());
  ASSERT_EQ(q_->pendingCount(), 3u);

  // One slot is in use, so 3 leaves two free. X and A are granted them in the same look at the
  // queue, before either callback runs.
  ProviderConf("n", "P").Capacity = 3;  // room for two more
  Apply();
  ASSERT_TRUE(x.wait() && a.wait() && b.wait());
  ASSERT_TRUE(x.result->ok());
  ASSERT_FALSE(a.result->ok());
  EXPECT_TRUE(base::Is(a.result->error(), base::ErrCanceled()));
  ASSERT_TRUE(b.result->ok()) << b.result->error().Message();
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(InFlight("n", "P"), 3);
  EXPECT_EQ(q_->pendingCount(), 0u);
  const auto stats = q_->leaseStats();
  // The four grants are the filler, X, A and B. A's grant was undone as abandoned, which leaves
  // three live leases on three slots.
  EXPECT_EQ(stats.grants, 4u);
  EXPECT_EQ(stats.releases.at("queue-abandoned"), 1u);
  EXPECT_EQ(stats.live, 3u);
}

// The request's own bounds tighten the pool's policy: max_queue counts the
// requests waiting in its group, queue_timeout_ms shortens the wait.
TEST_P(ModelQueueTest, CallerQueueBoundsApplyOnTopOfThePoolPolicy) {
  Configure("n", {Provider("P", 1)});
  Apply();
  Hold("fill", Cand("n", "P"));
  // A waiter that stated nothing.
  auto [firstCtx, firstCancel] = base::WithCancel(base::Context::Background());
  asyncOutcome first;
  q_->admitAsync(firstCtx, Request("m", {Cand("n", "P")}, {}, true), first.callback());

  auto bounded = Request("m", {Cand("n", "P")}, {}, true);
  // One request already waits in group m, so a caller's limit of 1 is reached although the pool
  // itself has room. The error names the group and not the pool for that reason.
  bounded.callerMaxQueue = 1;
  auto refused = q_->admitRequest(ctx_, bounded);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errQueueFull));
  EXPECT_EQ(refused.error().Message(), "model group \"m\": queue is full");

  auto quick = Request("m", {Cand("n", "P")}, {}, true);
  // With a limit of 2 the single waiter leaves room for this request, so it gets into the queue
  // and its own 30ms can end it.
  quick.callerMaxQueue = 2;
  quick.callerQueueTimeout = 30ms;  // the pool's is 30s
  auto timedOut = q_->admitRequest(ctx_, quick);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(base::Is(timedOut.error(), errQueueTimeout));
  // The request that stated nothing is untouched by the bounds of the other two and still waits.
  EXPECT_EQ(q_->pendingCount(), 1u);
  EXPECT_EQ(first.count(), 0);
  firstCancel();
  ASSERT_TRUE(first.wait());
  EXPECT_TRUE(base::Is(first.result->error(), base::ErrCanceled()));
}

// A manager destroyed under a waiting asynchronous request tells it so.
TEST(ModelQueueAsyncTest, DestroyedManagerEndsItsAsyncWaiters) {
  auto q = std::make_shared<modelQueueManager>(nullptr);
  auto e = std::make_shared<node::NodeEntry>("n", "");
  candidateNode c;
  c.entry = e;
  c.capacity = 1;
  auto held = q->admitRequest(base::Context::Background(), Request("g", {c}));
  ASSERT_TRUE(held.ok());
  asyncOutcome out;
  // The held lease fills the node's single slot and the policy sets no time-out, so nothing but
  // the end of the manager can settle this request.
  q->admitAsync(base::Context::Background(), Request("g", {c}, Policy(4, 0ms)), out.callback());
  EXPECT_EQ(out.count(), 0);
  std::weak_ptr<modelQueueManager> weak = q;
  q.reset();
  // A waiting request must not keep the manager alive. If it held a strong reference, dropping the
  // last outside pointer would leave both of them in place for good.
  EXPECT_TRUE(weak.expired());
  // No wait is needed, as the callback has already run by the time the last pointer is gone.
  ASSERT_EQ(out.count(), 1);
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Message(), "model queue is shut down");
}

// ---------------------------------------------------------------------------
// The pump with change tracking against a walk over every waiting request

// Drives two managers through the same random operations: one knows the
// registry and tracks what changed (its pump looks only at what may have
// become placeable), the other walks every waiting request from the earliest
// at every step and re-runs every resolver. Every dispatch, its slot and
// lease, every time-out and every count must be the same.
class PumpEquivalence {
 public:
  explicit PumpEquivalence(uint32_t seed) : rng_(seed) {
    for (int n = 0; n < 3; ++n) {
      const std::string id = "n" + std::to_string(n);
      entries_[id] = std::make_shared<node::NodeEntry>(id, "");
      registry_->Register(entries_[id]);
      for (int p = 0; p < 2; ++p) config_[id].push_back(Provider("p" + std::to_string(p), Pick(0, 3), Pick(0, 2), Pick(0, 2)));
    }
    // The two managers differ in nothing but the registry that only the tracked one gets.
    // Configuration, clock, entries and random choices are shared.
    for (auto* side : {&tracked_, &fullWalk_}) {
      side->q = std::make_shared<modelQueueManager>(nullptr);
      auto skew = skew_;
      // Time stands still unless an operation moves it, so both sides see exactly the same
      // deadlines pass. It starts an hour after the default time point, because that value stands
      // for no deadline.
      side->q->setClock([skew] { return queueClock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(*skew); });
    }
    tracked_.q->setRegistry(registry_);
    ApplyConfig();
  }

  // Draws one operation at a time and applies it to both sides. Of the 14 equally likely numbers,
  // four enqueue, three release, two admit at once and five change something around the requests.
  // Outcomes are compared after each operation, so a difference is found at the step that caused
  // it.
  void Run(int ops) {
    for (int i = 0; i < ops; ++i) {
      SCOPED_TRACE(testing::Message() << "op " << i);
      switch (Pick(0, 13)) {
        case 0: case 1: case 2: case 3: Enqueue(); break;
        case 4: case 5: case 6: ReleaseOne(); break;
        case 7: ChangeProvider(); break;
        // Only the tracked side is told, since the other one runs its resolvers at each look
        // anyway. Nothing is dispatched here; the change shows at the next look.
        case 8: ++resolverGen_; tracked_.q->noteConfigChanged(); break;  // what resolvers return changes; no pump
        case 9: ToggleRegistration(); break;
        case 10: {
          const std::string node = "n" + std::to_string(Pick(0, 2));
          tracked_.q->releaseNode(node, "disconnected");
          fullWalk_.q->releaseNode(node, "disconnected");
          break;
        }
        case 11: *skew_ += 3; break;  // time passes; no pump
        default: AdmitNow(); break;
      }
      Collect();
      // Once the sides differ, the following steps would only repeat the failure in other forms.
      if (::testing::Test::HasFailure()) return;
    }
    // Drain: give every slot back, one at a time.
    while (!held_.empty()) {
      ReleaseOne();
      Collect();
      if (::testing::Test::HasFailure()) return;
    }
    CompareState();
  }

 private:
  struct Side {
    std::shared_ptr<modelQueueManager> q;
    // The same index is the same request on both sides and in the list of settled flags, so
    // entries are only ever appended.
    std::vector<queueItemPtr> items;
  };

  // Both bounds are included. Every random choice goes through this one generator, so a seed
  // repeats the whole run.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void ApplyConfig() {
    auto store = node::NewNodeStore();
    for (const auto& [id, providers] : config_) {
      auto rec = std::make_shared<node::NodeRecord>();
      rec->ID = id;
      rec->Providers = providers;
      store->Add(rec);
    }
    tracked_.q->noteConfigChanged();
    tracked_.q->setStore(store);
    // The walking side gets the same store without a note of the change, as it keeps no resolver
    // answers that could grow old.
    fullWalk_.q->setStore(store);
  }

  void ChangeProvider() {
    auto& p = config_["n" + std::to_string(Pick(0, 2))][Pick(0, 1)];
    switch (Pick(0, 3)) {
      case 0: p.Capacity = Pick(0, 3); break;
      case 1: p.LongContextCapacity = Pick(0, 2); break;
      case 2: p.Enabled = Pick(0, 2) != 0; break;
      default: p.Priority = Pick(0, 2); break;
    }
    ApplyConfig();
  }

  // Changes the registry without telling either manager. The tracked side has to learn of it
  // through the registry it was given.
  void ToggleRegistration() {
    const std::string id = "n" + std::to_string(Pick(0, 2));
    if (registry_->Resolve(id).ok()) {
      registry_->Unregister(id);
    } else {
      registry_->Register(entries_[id]);
    }
  }

  candidateNode Candidate(const std::string& node, const config::NodeProviderConf& p) const {
    candidateNode c;
    c.entry = entries_.at(node);
    c.providerID = p.ID;
    c.servedTarget = "m-" + p.ID;
    applyProviderDispatchFields(c, p);
    return c;
  }

  // A random request: its group, candidates, long flag, deadline and maybe a
  // resolver over the connected nodes and the current configuration.
  struct Request {
    std::string group;
    std::vector<candidateNode> candidates;
    candidateResolver resolver;
    bool long_ = false;
    int64_t deadlineMS = 0;
  };

  Request NewRequest() {
    Request r;
    r.group = "g" + std::to_string(Pick(0, 2));
    r.long_ = Pick(0, 2) == 0;
    // Remembers which providers the request chose, so its resolver can return fewer than these but
    // never others.
    std::set<std::pair<std::string, std::string>> subset;
    if (Pick(0, 5) == 0) {
      // Node-mode candidates: capacities of their own, counted per group.
      for (int n = 0; n < 3; ++n) {
        if (Pick(0, 1) == 0) continue;
        candidateNode c;
        c.entry = entries_.at("n" + std::to_string(n));
        c.capacity = Pick(1, 2);
        c.longContextCapacity = Pick(0, 1);
        r.candidates.push_back(c);
      }
    } else {
      for (const auto& [node, providers] : config_) {
        for (const auto& p : providers) {
          // Leaves a provider out one time in three, so lists differ from request to request and
          // can even be empty.
          if (Pick(0, 2) == 0) continue;
          subset.emplace(node, p.ID);
          r.candidates.push_back(Candidate(node, p));
        }
      }
      if (Pick(0, 1) == 0) {
        const int salt = Pick(0, 4);
        r.resolver = [this, subset, salt]() -> base::Result<std::vector<candidateNode>> {
          // Whether the resolver fails depends only on the generation: with salt 2 it fails at
          // generation 3 and works again at 4. Answers thus change only after a noted change,
          // which is the condition for the tracked side to reuse them.
          if ((resolverGen_ + salt) % 5 == 0) return base::Error("resolution failed");
          std::vector<candidateNode> out;
          for (const auto& e : registry_->All()) {
            for (const auto& p : config_.at(e->NodeID)) {
              if (subset.count({e->NodeID, p.ID}) && config::ProviderEnabled(p) && p.Capacity > 0) {
                out.push_back(Candidate(e->NodeID, p));
              }
            }
          }
          return out;
        };
      }
    }
    // One request in three gets a deadline 1 to 10ms ahead. As time advances in steps of 3ms, some
    // expire at the first step and others after several.
    r.deadlineMS = Pick(0, 2) == 0 ? *skew_ + Pick(1, 10) : 0;
    return r;
  }

  void Enqueue() {
    // The request is drawn once and then queued on both sides; drawing it inside the loop would
    // give the sides different requests.
    const Request r = NewRequest();
    for (auto* side : {&tracked_, &fullWalk_}) {
      auto item = std::make_shared<queueItem>();
      item->candidates = r.candidates;
      item->long_ = r.long_;
      item->reason = kQueueReasonCapacityFull;
      if (r.deadlineMS > 0) item->deadline = queueClock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(r.deadlineMS);
      // One lock covers finding the group and adding the item, since the group reference may be
      // used only while mu is held.
      base::MutexLock l(side->q->mu);
      modelQueueGroup& g = side->q->getOrCreateGroupLocked(r.group, {});
      side->q->enqueueItemLocked(g, item, r.resolver);
      side->items.push_back(item);
    }
    done_.push_back(false);
  }

  // An admission that takes a free slot at once or gives up at once.
  void AdmitNow() {
    const Request r = NewRequest();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The context has ended before the request is made. A free slot is still taken, but a request
    // that would have to wait gives up at once and does not block the run.
    cancel();
    auto a = tracked_.q->admitWithReason(ctx, r.group, "", "", r.candidates, {}, r.resolver, r.long_, false);
    auto b = fullWalk_.q->admitWithReason(ctx, r.group, "", "", r.candidates, {}, r.resolver, r.long_, false);
    ASSERT_EQ(a.ok(), b.ok());
    if (!a.ok()) {
      EXPECT_EQ(a.error().Message(), b.error().Message());
      return;
    }
    EXPECT_EQ(a->candidate.slotKey(), b->candidate.slotKey());
    // Equal lease ids let one list serve both managers. They can stay equal only if both have
    // granted the same number of leases so far.
    EXPECT_EQ(a->candidate.leaseID, b->candidate.leaseID);
    held_.push_back(a->candidate.leaseID);
  }

  void ReleaseOne() {
    if (held_.empty()) return;
    const size_t i = static_cast<size_t>(Pick(0, static_cast<int>(held_.size()) - 1));
    const uint64_t lease = held_[i];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    // The lease may have ended already with a disconnect. It is still in the list then, and
    // releasing it has to do nothing on both sides.
    tracked_.q->releaseLease(lease, "complete");
    fullWalk_.q->releaseLease(lease, "complete");
  }

  // Outcomes the pumps delivered since the last look must match.
  void Collect() {
    for (size_t i = 0; i < done_.size(); ++i) {
      if (done_[i]) continue;
      admitResult a, b;
      const auto sa = tracked_.items[i]->waitCh.TryTake(a);
      const auto sb = fullWalk_.items[i]->waitCh.TryTake(b);
      // The status must match even when nothing has arrived, so a request settled on one side and
      // still waiting on the other is caught here.
      ASSERT_EQ(sa, sb) << "item " << i;
      if (sa != base::ChanStatus::kOk) continue;
      done_[i] = true;
      ASSERT_EQ(a.candidate.has_value(), b.candidate.has_value()) << "item " << i;
      if (a.candidate) {
        EXPECT_EQ(a.candidate->slotKey(), b.candidate->slotKey()) << "item " << i;
        EXPECT_EQ(a.candidate->leaseID, b.candidate->leaseID) << "item " << i;
        EXPECT_EQ(a.candidate->capacity, b.candidate->capacity) << "item " << i;
        held_.push_back(a.candidate->leaseID);
      } else {
        EXPECT_EQ(a.err->Message(), b.err->Message()) << "item " << i;
      }
    }
    EXPECT_EQ(tracked_.q->pendingCount(), fullWalk_.q->pendingCount());
    // Snapshots read queued pressure from the slot index on one side and
    // from every request's answer on the other.
    if (Pick(0, 2) != 0) return;
    for (const auto& [node, providers] : config_) {
      node::NodeRecord rec;
      rec.ID = node;
      rec.Providers = providers;
      const auto a = tracked_.q->getSnapshotForNode(node, rec);
      const auto b = fullWalk_.q->getSnapshotForNode(node, rec);
      ASSERT_EQ(a.size(), b.size());
      for (size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE(node + ":" + a[k].id());
        EXPECT_EQ(a[k].queued(), b[k].queued());
        EXPECT_EQ(a[k].long_queued(), b[k].long_queued());
        EXPECT_EQ(a[k].in_flight(), b[k].in_flight());
        EXPECT_EQ(a[k].long_in_flight(), b[k].long_in_flight());
      }
    }
  }

  void CompareState() {
    for (const auto& [node, providers] : config_) {
      for (const auto& p : providers) {
        auto a = tracked_.q->resourceState(node, p.ID);
        auto b = fullWalk_.q->resourceState(node, p.ID);
        ASSERT_EQ(a.has_value(), b.has_value()) << node << ":" << p.ID;
        if (!a) continue;
        EXPECT_EQ(a->inFlight, b->inFlight);
        EXPECT_EQ(a->longInFlight, b->longInFlight);
        EXPECT_EQ(a->orphan, b->orphan);
        // All leases were given back during the drain, so a count above 0 would be a slot that
        // leaked on both sides alike, which a mere comparison would not show.
        EXPECT_EQ(a->inFlight, 0);
      }
    }
    for (int g = 0; g < 3; ++g) {
      auto a = tracked_.q->groupInfo("g" + std::to_string(g));
      auto b = fullWalk_.q->groupInfo("g" + std::to_string(g));
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) continue;
      // Requests that could not be placed may remain, so the queue lengths have to be equal but
      // need not be 0.
      EXPECT_EQ(a->queued, b->queued);
      EXPECT_EQ(a->lastSelectedSlot, b->lastSelectedSlot);
      EXPECT_EQ(a->inflight, b->inflight);
      EXPECT_EQ(a->longInflight, b->longInflight);
    }
    EXPECT_EQ(tracked_.q->liveLeaseCount(), fullWalk_.q->liveLeaseCount());
  }

  std::mt19937 rng_;
  std::shared_ptr<node::Registry> registry_ = node::NewRegistry();
  std::map<std::string, node::NodeEntryPtr> entries_;
  std::map<std::string, std::vector<config::NodeProviderConf>> config_;
  int resolverGen_ = 0;
  std::shared_ptr<int64_t> skew_ = std::make_shared<int64_t>(0);
  Side tracked_;
  Side fullWalk_;
  std::vector<bool> done_;
  std::vector<uint64_t> held_;
};

TEST(ModelQueuePumpTest, ChangeTrackingMatchesAWalkOverEveryWaitingRequest) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // A new pair of managers for each seed keeps the runs independent, so a failing seed can be
    // repeated alone. Twenty seeds with 400 operations make 8000 steps.
    PumpEquivalence(seed).Run(400);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace orvex::dispatch
