/*
 * Checks the load figures that a queue manager reports for one node: capacity, work in flight,
 * queued work, their long-context counterparts, status and load ratio. In the fixture a test edits
 * a node record, publishes a copy with Apply, creates leases with Hold and waiting items with
 * Queue, then reads the figures with Snap. Snap passes the live record, so configured values
 * follow later edits even without Apply, while the counts come from the manager's state. Two
 * further tests stand apart from the fixture: one reads snapshots while another thread swaps
 * configurations, and one tabulates how a route name resolves to an adapter name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/service.h"
#include "orvex/events/bus.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;

// Enabled and Adapter keep their defaults, which the tests rely on: such a provider is reported as
// available and with an empty adapter name.
config::NodeProviderConf Provider(std::string id, int64_t capacity) {
  config::NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = "vllm";
  p.Category = "llm";
  p.Models = {"m1", "m2"};
  p.Health = "available";
  p.Capacity = capacity;
  p.LifecycleCapabilities = {"start", "stop"};
  return p;
}

// The three instance types are unrelated structs that share the field names Name, Enabled and
// Capacity, which is all this template needs.
template <class Inst>
Inst Instance(std::string name, bool enabled, int64_t capacity) {
  Inst i;
  i.Name = std::move(name);
  i.Enabled = enabled;
  i.Capacity = capacity;
  return i;
}
config::OllamaInstanceConf Ollama(std::string name, bool enabled, int64_t capacity = 0) {
  return Instance<config::OllamaInstanceConf>(std::move(name), enabled, capacity);
}
config::VllmInstanceConf Vllm(std::string name, bool enabled, int64_t capacity = 0) {
  return Instance<config::VllmInstanceConf>(std::move(name), enabled, capacity);
}
config::OpenAICompatInstanceConf OpenAI(std::string name, bool enabled, int64_t capacity = 0) {
  return Instance<config::OpenAICompatInstanceConf>(std::move(name), enabled, capacity);
}

// Copies the repeated field into a vector so that it can be compared with an expected list in one
// assertion.
std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return {f.begin(), f.end()};
}

// A manager over one node's record; requests are queued directly (no
// waiting caller) or admitted at once.
class SnapshotTest : public ::testing::Test {
 protected:
  // The store receives a copy of rec_, so later edits do not reach the manager until Apply runs
  // again. Leases and queued items are untouched, which lets a test change the configuration under
  // running work.
  void Apply() {
    auto store = node::NewNodeStore();
    store->Add(std::make_shared<node::NodeRecord>(rec_));
    q_->noteConfigChanged();
    q_->setStore(store);
  }

  // Dispatch fields are taken from rec_ as it stands at the call, so set capacities before
  // building a candidate. An id that matches no provider yields a candidate with only the entry
  // and the id.
  candidateNode Cand(const std::string& providerID) {
    candidateNode c;
    c.entry = entry_;
    c.providerID = providerID;
    for (const auto& p : rec_.Providers) {
      if (p.ID == providerID) applyProviderDispatchFields(c, p);
    }
    return c;
  }

  // With no provider id, the lease belongs to the node as a whole; this is the form used for
  // groups that run on a plain adapter.
  candidateNode NodeCand(int64_t capacity) {
    candidateNode c;
    c.entry = entry_;
    c.capacity = capacity;
    return c;
  }

  // Returns the lease id, or 0 after recording a test failure. Leave a free slot before calling
  // it, because the background context sets no deadline on a wait.
  uint64_t Hold(const std::string& group, candidateNode c, bool long_ = false, const std::string& adapter = "") {
    auto r = q_->admitWithReason(base::Context::Background(), group, adapter, "", {std::move(c)}, {}, nullptr, long_,
                                 false);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->candidate.leaseID : 0;
  }

  // Queues a request without a waiting caller.
  void Queue(const std::string& group, std::vector<candidateNode> cands, bool long_ = false,
             candidateResolver resolver = nullptr, const std::string& adapter = "") {
    // Nothing here checks capacity, so a request can be queued even for a provider with free
    // slots. That lets tests set up queue figures independently of the leases held.
    auto item = std::make_shared<queueItem>();
    item->candidates = std::move(cands);
    item->long_ = long_;
    item->reason = kQueueReasonCapacityFull;
    // One lock covers the group lookup and the enqueue, since both calls expect mu to be held and
    // g refers to state inside the manager.
    base::MutexLock l(q_->mu);
    modelQueueGroup& g = q_->getOrCreateGroupLocked(group, {});
    // A group keeps the first adapter it was given; later calls with another name do not move its
    // counts.
    if (g.adapter.empty()) g.adapter = adapter;
    q_->enqueueItemLocked(g, item, std::move(resolver));
  }

  std::vector<orvex::ProviderSnapshot> Snap() { return q_->getSnapshotForNode("n", rec_); }

  // Matches by provider id, or by adapter name for snapshots without an id, and returns nullptr if
  // neither fits. The pointer refers into snaps, so keep the vector in a variable unless the
  // result is used within the same expression.
  static const orvex::ProviderSnapshot* Find(const std::vector<orvex::ProviderSnapshot>& snaps, const std::string& id) {
    for (const auto& s : snaps) {
      if (s.id() == id || (s.id().empty() && s.adapter() == id)) return &s;
    }
    return nullptr;
  }

  // All candidates share this one entry, so their leases and queued items land on the same node
  // identity.
  node::NodeEntryPtr entry_ = std::make_shared<node::NodeEntry>("n", "");
  node::NodeRecord rec_ = [] {
    node::NodeRecord r;
    r.ID = "n";
    return r;
  }();
  std::shared_ptr<modelQueueManager> q_ = std::make_shared<modelQueueManager>(nullptr);
};

TEST_F(SnapshotTest, FieldTableByKindOfSnapshot) {
  rec_.Providers = {Provider("on", 4), Provider("off", 4)};
  rec_.Providers[0].Adapter = "inst";
  rec_.Providers[0].LongContextCapacity = 2;
  rec_.Providers[0].Health = "Healthy";
  rec_.Providers[1].Enabled = false;
  rec_.Providers[1].LongContextCapacity = 2;
  Apply();
  Hold("g", Cand("on"), true);
  Hold("g", Cand("on"));
  Hold("g", Cand("on"));  // 3 in flight, 1 long
  // The request names both providers, yet only "on" may report it: a disabled provider shows no
  // queued work even when an item lists it.
  Queue("g", {Cand("on"), Cand("off")}, true);

  struct Want {
    const char* kind;
    orvex::ProviderSnapshot got;
    std::string adapter, status, health;
    int32_t capacity, inFlight, queued, longCapacity, longInFlight, longQueued;
    float load;
  };
  // The first set combines the record with the queue's counts. The second is built from the record
  // alone, so its counts stay zero while the capacities remain.
  const auto queued = Snap();
  const auto queueless = staticProviderCatalogSnapshots(rec_);
  ASSERT_EQ(queued.size(), 2u);
  ASSERT_EQ(queueless.size(), 2u);
  // For the enabled provider, 3 in flight over a capacity of 4 gives 0.75. The disabled rows
  // expect 0 although 4 slots and 2 long-context slots are configured, and their health is
  // replaced by "disabled".
  const Want cases[] = {
      {"provider, enabled", queued[0], "inst", "available", "Healthy", 4, 3, 1, 2, 1, 1, 0.75f},
      {"provider, disabled", queued[1], "", "disabled", "disabled", 0, 0, 0, 0, 0, 0, 0.0f},
      {"queue-less, enabled", queueless[0], "inst", "available", "Healthy", 4, 0, 0, 2, 0, 0, 0.0f},
      {"queue-less, disabled", queueless[1], "", "disabled", "disabled", 0, 0, 0, 0, 0, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto& s = c.got;
    EXPECT_EQ(s.adapter(), c.adapter);
    EXPECT_EQ(s.status(), c.status);
    EXPECT_EQ(s.health(), c.health);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.in_flight(), c.inFlight);
    EXPECT_EQ(s.queued(), c.queued);
    EXPECT_EQ(s.long_context_capacity(), c.longCapacity);
    EXPECT_EQ(s.long_in_flight(), c.longInFlight);
    EXPECT_EQ(s.long_queued(), c.longQueued);
    EXPECT_FLOAT_EQ(s.load_ratio(), c.load);
    // Identity fields are the provider's in every kind.
    EXPECT_EQ(s.type(), "vllm");
    EXPECT_EQ(s.category(), "llm");
    EXPECT_EQ(Strings(s.served_models()), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(Strings(s.lifecycle_capabilities()), (std::vector<std::string>{"start", "stop"}));
  }
  EXPECT_EQ(queued[0].id(), "on");
  EXPECT_EQ(queued[1].id(), "off");
}

TEST_F(SnapshotTest, ProviderFirstReportsExactlyTheProvidersWithAnID) {
  rec_.Adapters.CLI.Enabled = true;
  rec_.Adapters.OllamaInstances = {Ollama("inst", true, 3)};
  // The middle provider has no id and is skipped along with its capacity of 9. Since providers are
  // present, the enabled CLI and Ollama adapters above add no snapshots either.
  rec_.Providers = {Provider("a", 1), Provider("", 9), Provider("b", 2)};
  Apply();
  const auto snaps = Snap();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].id(), "a");
  EXPECT_EQ(snaps[1].id(), "b");
  EXPECT_EQ(snaps[0].adapter(), "");  // as written: empty
  EXPECT_EQ(staticProviderCatalogSnapshots(rec_).size(), 2u);
}

TEST_F(SnapshotTest, LegacyAdapterSnapshotsWithoutProviders) {
  // This is the fallback capacity for adapters that set none of their own: the CLI and the unnamed
  // vLLM instance both report 2.
  rec_.Runtime.Concurrency = 2;
  rec_.Adapters.CLI.Enabled = true;
  rec_.Adapters.Ollama.Enabled = true;  // the legacy single adapter gets no snapshot
  rec_.Adapters.Mock.Enabled = true;
  rec_.Adapters.OllamaInstances = {Ollama("local", true, 3),
                                   Ollama("off", false, 3)};
  rec_.Adapters.VllmInstances = {Vllm("", true, 0)};
  Apply();
  const auto snaps = Snap();
  // The three are the CLI, "local" and the unnamed vLLM instance. The disabled instance and the
  // enabled Mock adapter are left out.
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].adapter(), "cli");
  EXPECT_EQ(snaps[0].capacity(), 2);
  EXPECT_EQ(snaps[1].adapter(), "local");
  EXPECT_EQ(snaps[1].capacity(), 3);
  EXPECT_EQ(snaps[2].adapter(), "vllm");  // unnamed: the kind's literal
  EXPECT_EQ(snaps[2].capacity(), 2);      // capacity 0: the fallback
  for (const auto& s : snaps) {
    EXPECT_EQ(s.status(), "available");
    EXPECT_TRUE(s.id().empty() && s.health().empty());
    EXPECT_EQ(s.load_ratio(), 0.0f);
  }
  // The queue-less builder looks only at Providers, which is empty here, so legacy adapters do not
  // appear in it.
  EXPECT_TRUE(staticProviderCatalogSnapshots(rec_).empty());
}

TEST_F(SnapshotTest, LegacyAdapterCountsComeFromGroupsResolvedToIt) {
  rec_.Adapters.OllamaInstances = {Ollama("local", true, 5)};
  rec_.Adapters.VllmInstances = {Vllm("v1", true, 4),
                                 Vllm("v2", true, 4)};
  Apply();
  // Both routes must end at the same snapshot: "local" is the instance's name, and "ollama" is its
  // type, which is unambiguous with a single instance.
  for (const char* adapter : {"local", "ollama"}) {
    SCOPED_TRACE(adapter);
    const std::string group = std::string("g-") + adapter;
    std::vector<uint64_t> leases;
    // Two leases in one case and three in the other, so a count left over from the first round
    // could not pass for the second's.
    for (int i = 0; i < (std::string(adapter) == "local" ? 2 : 3); ++i) {
      leases.push_back(Hold(group, NodeCand(5), false, adapter));
    }
    Queue(group, {NodeCand(5)}, false, nullptr, adapter);
    Queue(group, {}, false, nullptr, adapter);  // no candidate on the node: not counted
    const auto localSnaps = Snap();
    const auto* s = Find(localSnaps, "local");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->in_flight(), std::string(adapter) == "local" ? 2 : 3);
    EXPECT_EQ(s->queued(), 1);
    {
      base::MutexLock l(q_->mu);  // empty the queue, then give the slots back, for the next case
      for (const auto& ref : q_->pendingItemsLocked()) q_->removeQueuedItemLocked(*ref.group, ref.item);
    }
    // With items still queued, a returned slot could be handed to one of them, and no caller would
    // be there to release it.
    for (uint64_t l : leases) q_->releaseLease(l, "complete");
  }
  // A group on the ambiguous type route "vllm" counts under no snapshot.
  Hold("g-vllm", NodeCand(5), false, "vllm");
  // The lease must not be credited to either instance, because the type name alone cannot tell v1
  // from v2.
  for (const char* name : {"v1", "v2"}) {
    const auto vllmSnaps = Snap();
    const auto* s = Find(vllmSnaps, name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->in_flight(), 0);
  }
}

TEST_F(SnapshotTest, PressureFiguresAndLoadRatio) {
  rec_.Providers = {Provider("S", 2), Provider("F", 2), Provider("L", 2)};
  // The adapter name differs from the id so that figures looked up by adapter instead of by
  // provider id would miss.
  rec_.Providers[0].Adapter = "not-the-id";
  rec_.Providers[2].LongContextCapacity = 2;
  Apply();
  Hold("x", Cand("S"));
  Hold("x", Cand("L"), true);
  Queue("a", {Cand("S"), Cand("F"), Cand("S")});  // one request, counted once per provider
  Queue("b", {Cand("S")}, true);
  Queue("c", {Cand("L")}, true);
  // S is named by requests a and b, so it has 2 queued, 1 of them long. F appears only in a, and L
  // only in the long request c. One lease over S's capacity of 2 gives a load of 0.5.
  const auto snaps = Snap();
  const auto *s = Find(snaps, "S"), *f = Find(snaps, "F"), *l = Find(snaps, "L");
  ASSERT_TRUE(s && f && l);
  EXPECT_EQ(s->adapter(), "not-the-id");
  EXPECT_EQ(s->in_flight(), 1);
  EXPECT_FLOAT_EQ(s->load_ratio(), 0.5f);
  EXPECT_EQ(s->queued(), 2);
  EXPECT_EQ(s->long_queued(), 1);
  EXPECT_EQ(f->queued(), 1);
  EXPECT_EQ(f->long_queued(), 0);
  EXPECT_EQ(l->long_context_capacity(), 2);
  EXPECT_EQ(l->long_in_flight(), 1);
  EXPECT_EQ(l->long_queued(), 1);
  EXPECT_EQ(q_->longInFlightForProvider("n", "L"), 1);
  // An unknown provider counts as zero instead of being an error.
  EXPECT_EQ(q_->longInFlightForProvider("n", "nope"), 0);

  // The whole map says the same.
  base::MutexLock lock(q_->mu);
  // Computed and read under the manager's lock, which the outer scope holds until the test ends.
  const providerPressureMap all = q_->providerQueuePressureLocked();
  EXPECT_EQ(all.at("n").at("S").queued, 2);
  EXPECT_EQ(all.at("n").at("F").queued, 1);
  EXPECT_EQ(all.at("n").at("L").longQueued, 1);
}

TEST_F(SnapshotTest, CapacityAsConfiguredAndOverloadAfterARefresh) {
  rec_.Runtime.Concurrency = 7;
  rec_.Providers = {Provider("zero", 0), Provider("P", 4)};
  Apply();
  // A provider's zero is reported as written and does not fall back to Runtime.Concurrency, unlike
  // a legacy adapter's. The ratio is then 0, with no division by the zero capacity.
  EXPECT_EQ(Find(Snap(), "zero")->capacity(), 0);
  EXPECT_EQ(Find(Snap(), "zero")->load_ratio(), 0.0f);
  EXPECT_EQ(staticProviderCatalogSnapshots(rec_)[0].capacity(), 0);
  for (int i = 0; i < 3; ++i) Hold("g", Cand("P"));
  // Lowering the limit below the work in progress revokes nothing: the 3 leases stay, and 3 / 2
  // gives a load of 1.5, so the ratio is not capped at 1.
  rec_.Providers[1].Capacity = 2;
  Apply();
  const auto overloaded = Snap();
  const auto* p = Find(overloaded, "P");
  EXPECT_EQ(p->in_flight(), 3);
  EXPECT_EQ(p->capacity(), 2);
  EXPECT_FLOAT_EQ(p->load_ratio(), 1.5f);

  // No Apply is needed, since Snap reads the capacity from rec_ directly. The value 2^40 does not
  // fit the 32-bit snapshot field.
  rec_.Providers[1].Capacity = int64_t{1} << 40;  // reported saturated, not wrapped
  EXPECT_EQ(Find(Snap(), "P")->capacity(), std::numeric_limits<int32_t>::max());
}

TEST_F(SnapshotTest, PressureComesFromTheResolverWhenThereIsOne) {
  rec_.Providers = {Provider("P", 1)};
  Apply();
  Hold("g", Cand("P"));
  // The resolver captures mode by reference, so the test can change its answer after the item has
  // been queued.
  std::atomic<int> mode{0};  // 0: fails, 1: nothing, 2: the provider
  auto self = this;
  Queue("g", {Cand("P")}, false, [&mode, self]() -> base::Result<std::vector<candidateNode>> {
    if (mode == 0) return base::Error("resolution failed");
    if (mode == 1) return std::vector<candidateNode>{};
    return std::vector<candidateNode>{self->Cand("P")};
  });
  EXPECT_EQ(Find(Snap(), "P")->queued(), 0);  // stale stored candidates are not used
  mode = 1;
  // Announces a configuration change so that the resolver's new answer is taken up; the same call
  // follows the next switch of mode.
  q_->noteConfigChanged();
  EXPECT_EQ(Find(Snap(), "P")->queued(), 0);
  mode = 2;
  q_->noteConfigChanged();
  EXPECT_EQ(Find(Snap(), "P")->queued(), 1);
  // An orphaned record's candidates are left out of resolver answers.
  q_->releaseNode("n", "disconnected");
  // mode is still 2, so the resolver goes on naming P; the zero comes from the node having been
  // released.
  EXPECT_EQ(Find(Snap(), "P")->queued(), 0);
}

// While a refresh loop enables and disables a provider, no snapshot shows a
// disabled provider with capacity or queued work.
TEST(SnapshotRefreshTest, DisabledStateNeverShowsCapacityOrQueuedWork) {
  // The snapshot has to be consistent while the store is swapped underneath it, so this test uses
  // a full service and a second thread in place of the fixture.
  auto registry = node::NewRegistry();
  auto svc = New(registry, std::make_shared<events::Bus>());
  auto entry = std::make_shared<node::NodeEntry>("n", "");
  registry->Register(entry);
  // Capacity is 1 in both variants, so a zero in a disabled snapshot comes from the disabled state
  // and not from the configuration.
  auto recFor = [](bool enabled) {
    auto rec = std::make_shared<node::NodeRecord>();
    rec->ID = "n";
    rec->Providers = {Provider("P", 1)};
    rec->Providers[0].Enabled = enabled;
    return rec;
  };
  auto storeFor = [](const std::shared_ptr<node::NodeRecord>& rec) {
    auto s = node::NewNodeStore();
    s->Add(rec);
    return s;
  };
  // Both records and stores are built once and never modified afterwards. The refresher only
  // switches between them, so the reader never sees a half-edited record.
  const auto onRec = recFor(true), offRec = recFor(false);
  const auto onStore = storeFor(onRec), offStore = storeFor(offRec);
  std::vector<config::ModelCatalogEntry> catalog(1);
  catalog[0].ID = "m";
  catalog[0].Providers = config::StringMap{{"P", "m1"}};
  svc->SetRuntimeConfig(onStore, catalog, groupPolicy{16, 10s, true});

  // One slot taken and one request waiting, resolved through the service.
  SubmitRunRequest req;
  req.ProviderPool = true;
  req.ModelGroupKey = "m";
  // Resolved while P is enabled, so there is a candidate both for the lease and for the queued
  // item.
  auto cands = svc->resolveQueueCandidates(req);
  ASSERT_TRUE(cands.ok());
  auto held = svc->queue()->admitWithReason(base::Context::Background(), "m", "", "", cands->candidates, {}, nullptr,
                                            false, true);
  ASSERT_TRUE(held.ok());
  {
    // The lease above holds P's only slot, so this item stays queued. Its resolver comes from the
    // service, so its candidates follow the configuration in force.
    auto item = std::make_shared<queueItem>();
    item->candidates = cands->candidates;
    item->providerPool = true;
    base::MutexLock l(svc->queue()->mu);
    svc->queue()->enqueueItemLocked(svc->queue()->getOrCreateGroupLocked("m", {}), item,
                                    svc->resolveQueueCandidatesClosure(req));
  }

  std::atomic<bool> stop{false};
  // Even rounds install the disabled store and odd rounds the enabled one, so the first swap
  // disables P.
  std::thread refresher([&] {
    for (int i = 0; !stop; ++i) svc->SetRuntimeConfig(i % 2 ? onStore : offStore, catalog, groupPolicy{16, 10s, true});
  });
  int disabledSeen = 0, enabledSeen = 0;
  for (int i = 0; i < 400; ++i) {
    // Read the store and the snapshot as the service's snapshot reader does.
    auto store = svc->runtimeConfigSnapshot().store;
    // The refresher may install the other store between this lookup and the snapshot call. The
    // assertions must hold even when the record passed in is no longer the current one.
    auto rec = store->FindByID("n");
    const auto snaps = svc->queue()->getSnapshotForNode("n", *rec);
    ASSERT_EQ(snaps.size(), 1u);
    if (snaps[0].status() == "disabled") {
      ++disabledSeen;
      EXPECT_EQ(snaps[0].capacity(), 0);
      EXPECT_EQ(snaps[0].queued(), 0);
    } else {
      ++enabledSeen;
      // The single lease has to survive each switch between the stores, so an enabled snapshot
      // always shows it.
      EXPECT_EQ(snaps[0].in_flight(), 1);
    }
  }
  // The refresher loops until it sees this flag, so it must be set before the join.
  stop = true;
  refresher.join();
  // How the 400 reads split between the two states depends on thread timing, so no separate count
  // is expected for either.
  EXPECT_GT(disabledSeen + enabledSeen, 0);
}

TEST(ResolveSnapshotAdapterNameTest, Table) {
  node::NodeRecord r;
  r.Adapters.OllamaInstances = {Ollama("local", true)};
  r.Adapters.VllmInstances = {Vllm("v1", true),
                              Vllm("v2", true),
                              Vllm("disabled", false)};
  r.Adapters.OpenAICompatInstances = {OpenAI("", true)};
  // The adapter is the key, or the target if the adapter is empty. An instance name or an unknown
  // key comes back as it is. A type name turns into its instance's name when there is just one, as
  // "ollama" becomes "local"; with v1 and v2 both enabled, "vllm" gives an empty name and false.
  struct Case {
    const node::NodeRecord* rec;
    std::string adapter, target, want;
    bool ok;
  } cases[] = {
      {nullptr, "x", "t", "x", true},
      {nullptr, "", "t", "t", true},
      {&r, "local", "", "local", true},
      {&r, "disabled", "", "disabled", true},  // an instance name, enabled or not
      {&r, "cli", "", "cli", true},
      {&r, "", "cli", "cli", true},  // no adapter: the target is the key
      {&r, "ollama", "", "local", true},
      {&r, "vllm", "", "", false},
      {&r, "openai_compat", "", "openai_compat", true},  // one unnamed instance
      {&r, "other", "", "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter + "/" + c.target);
    auto [name, ok] = resolveSnapshotAdapterName(c.rec, c.adapter, c.target);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(ok, c.ok);
  }
  node::NodeRecord none;
  // With no instances configured, the type name has nothing to resolve to and is returned
  // unchanged.
  EXPECT_EQ(resolveSnapshotAdapterName(&none, "ollama", "").first, "ollama");
}

}  // namespace
}  // namespace orvex::dispatch
