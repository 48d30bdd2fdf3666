/*
 * Drives a service and its queue through configuration changes and checks what requests running,
 * waiting or arriving then see. The fixture keeps an editable copy of the configuration; edits
 * reach the service when a new store and catalog are handed over, after which admissions run
 * against the queue itself, with no request sent to a node. Tests hold leases to fill providers,
 * park further requests on other threads, then change one thing and watch whether the parked
 * request starts. Slots come back through a direct release, a terminal run event or a node
 * disconnect. The last tests cover a service without a queue and the copying of catalogs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/service.h"
#include "orvex/events/bus.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using AdmitResult = base::Result<modelQueueManager::admission>;

// The model name "served" has to match the value that the catalog helpers map each provider id to.
// Tests change single fields afterwards through Conf.
config::NodeProviderConf Provider(std::string id, int64_t capacity, int64_t longCapacity = 0) {
  config::NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = "vllm";
  p.Models = {"served"};
  p.Health = "available";
  p.Capacity = capacity;
  p.LongContextCapacity = longCapacity;
  return p;
}

using testutil::WaitUntil;

// A service with a queue, connected nodes, and a configuration the test
// edits and hands over with Refresh() (SetRuntimeConfig). Pool requests are
// admitted the way the service's submissions do it: candidates and a
// resolver from the service, the pool policy from its configuration.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  // Cancels before waiting: a request still queued would otherwise hold up the teardown until its
  // queue timeout, 10 s under the default policy. The waits matter because the waiting threads use
  // this fixture's members, which must outlive them.
  void TearDown() override {
    cancel_();
    for (auto& f : waiters_) {
      if (f.valid()) f.wait();
    }
  }

  // The entry carries no link client. That is enough here, since admission needs a registered node
  // but nothing is sent to it.
  void Connect(const std::string& nodeID) { registry_->Register(std::make_shared<node::NodeEntry>(nodeID, "")); }

  // Configures a provider on a node and lists it in the catalog model.
  config::NodeProviderConf& Configure(const std::string& nodeID, config::NodeProviderConf p,
                                      const std::string& model = "m") {
    (*Catalog(model).Providers)[p.ID] = "served";
    auto& list = config_[nodeID];
    // The move comes last because the catalog line above still needs p.ID.
    list.push_back(std::move(p));
    // The reference points into the node's vector, so a later Configure for the same node may
    // invalidate it. Look the provider up again with Conf rather than keeping it.
    return list.back();
  }

  // Finds the model's entry or creates it. The reference lasts until another model is added, as
  // that may reallocate catalog_.
  config::ModelCatalogEntry& Catalog(const std::string& model) {
    for (auto& e : catalog_) {
      if (e.ID == model) return e;
    }
    config::ModelCatalogEntry e;
    e.ID = model;
    // Callers dereference Providers without checking it, so a new entry starts with an empty map
    // rather than an absent one.
    e.Providers.emplace();
    catalog_.push_back(e);
    return catalog_.back();
  }

  // Gives access to the editable copy. A change made here has no effect on the service until the
  // next Refresh, so several edits can be handed over together.
  config::NodeProviderConf& Conf(const std::string& nodeID, const std::string& providerID) {
    for (auto& p : config_[nodeID]) {
      if (p.ID == providerID) return p;
    }
    ADD_FAILURE() << "no provider " << providerID;
    // A fallback object lets the test go on to report its failure, as the function must return a
    // reference to something.
    static config::NodeProviderConf none;
    return none;
  }

  // Builds a fresh store with fresh records and copies the provider lists into them. Later edits
  // to config_ therefore cannot leak into a store already handed over. A node whose list was
  // cleared still gets a record, one without providers.
  node::NodeStorePtr BuildStore() const {
    auto store = node::NewNodeStore();
    for (const auto& [id, providers] : config_) {
      auto rec = std::make_shared<node::NodeRecord>();
      rec->ID = id;
      rec->Providers = providers;
      store->Add(rec);
    }
    return store;
  }

  void Refresh() { svc_->SetRuntimeConfig(BuildStore(), catalog_, poolPolicy_); }

  SubmitRunRequest PoolRequest(const std::string& model = "m") const {
    SubmitRunRequest req;
    req.ProviderPool = true;
    req.ModelGroupKey = model;
    return req;
  }

  // Blocks the calling thread until the request is admitted, refused, timed out or cancelled. A
  // request that resolves to no candidates returns that error without entering the queue. The
  // closure passed along lets the queue resolve the same request again while it waits, which is
  // how waiters notice configuration changes.
  AdmitResult AdmitPool(const std::string& model = "m", bool long_ = false, std::optional<base::Context> ctx = {}) {
    const SubmitRunRequest req = PoolRequest(model);
    auto resolved = svc_->resolveQueueCandidates(req);
    if (!resolved.ok()) return resolved.error();
    return svc_->queue()->admitWithReason(ctx.value_or(ctx_), model, "", "", resolved->candidates,
                                          svc_->runtimeConfigSnapshot().providerPoolPolicy,
                                          svc_->resolveQueueCandidatesClosure(req), long_, true);
  }

  // Starts AdmitPool on its own thread and returns once the request is visibly queued or already
  // finished. Callers can thus change the configuration next and know that the request was waiting
  // before the change.
  std::shared_future<AdmitResult> AdmitPoolAsync(const std::string& model = "m", bool long_ = false) {
    // Sampled before the thread starts; read later, the count could already include the new
    // request and the wait below would miss it. With one request already waiting, for example, the
    // wait ends when the count reaches 2.
    const size_t before = svc_->queue()->pendingCount();
    std::shared_future<AdmitResult> f =
        std::async(std::launch::async, [this, model, long_] { return AdmitPool(model, long_); }).share();
    // Stored before the wait, so TearDown joins the request even if it never shows up as pending.
    waiters_.push_back(f);
    EXPECT_TRUE(WaitUntil([&] {
      return svc_->queue()->pendingCount() > before || f.wait_for(0s) == std::future_status::ready;
    }));
    return f;
  }

  // With the default of 0 ms this is a plain poll. Tests that expect a request to stay queued pass
  // 20 ms, which gives a wrongly started one time to show itself.
  static bool Ready(const std::shared_future<AdmitResult>& f, std::chrono::milliseconds within = 0ms) {
    return f.wait_for(within) == std::future_status::ready;
  }

  // Empty when the queue keeps no record for that provider, which tests use to tell a dropped
  // record from an idle one.
  std::optional<providerResourceState> Resource(const std::string& nodeID, const std::string& providerID) {
    return svc_->queue()->resourceState(nodeID, providerID);
  }

  std::shared_ptr<node::Registry> registry_ = node::NewRegistry();
  std::shared_ptr<Service> svc_ = New(registry_, std::make_shared<events::Bus>());
  std::map<std::string, std::vector<config::NodeProviderConf>> config_;
  std::vector<config::ModelCatalogEntry> catalog_;
  // Up to 16 requests may wait, each for up to 10 s.
  groupPolicy poolPolicy_{16, 10s, true};
  // Declared ahead of ctx_ and cancel_, which are initialised from it; members are initialised in
  // declaration order.
  std::pair<base::Context, base::CancelFunc> ctxPair_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctxPair_.first;
  base::CancelFunc cancel_ = ctxPair_.second;
  // Shared futures, because both the test and TearDown hold them and tests call get() more than
  // once on the same result.
  std::vector<std::shared_future<AdmitResult>> waiters_;
};

TEST_F(RuntimeConfigTest, RefreshedCapacitiesReachResolution) {
  Connect("n");
  Configure("n", Provider("P", 2, 1));
  Refresh();
  auto before = svc_->resolveQueueCandidates(PoolRequest());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->candidates[0].capacity, 2);
  EXPECT_EQ(before->candidates[0].longContextCapacity, 1);
  Conf("n", "P").Capacity = 8;
  Conf("n", "P").LongContextCapacity = 2;
  Refresh();
  auto after = svc_->resolveQueueCandidates(PoolRequest());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->candidates[0].capacity, 8);
  EXPECT_EQ(after->candidates[0].longContextCapacity, 2);
  // The queue's own record must follow the refresh too, not just what resolution returns.
  EXPECT_EQ(Resource("n", "P")->capacity, 8);
  EXPECT_EQ(svc_->queue()->providerPoolPolicySnapshot(), poolPolicy_);
}

TEST_F(RuntimeConfigTest, LoweredCapacitiesKeepWorkInFlightOnTheSameRecord) {
  Connect("n");
  Configure("n", Provider("P", 4, 2));
  Refresh();
  std::vector<uint64_t> leases;
  // Two long requests and a short one: 3 of 4 slots and 2 of 2 long slots are taken before the
  // capacities drop.
  for (bool long_ : {true, true, false}) {
    auto r = AdmitPool("m", long_);
    ASSERT_TRUE(r.ok());
    leases.push_back(r->candidate.leaseID);
  }
  // Leases taken before the refresh must be given back to the record they were counted on. A
  // replaced record would lose the three in flight, so its identity is compared across the
  // refresh.
  const uintptr_t identity = svc_->queue()->resourceIdentity("n", "P");
  Conf("n", "P").Capacity = 2;
  Conf("n", "P").LongContextCapacity = 1;
  Refresh();
  auto st = Resource("n", "P");
  ASSERT_TRUE(st.has_value());
  // Counts are not cut down to the new limits: 3 stay in flight against a capacity of 2, and 2
  // long ones against 1, until their leases are released.
  EXPECT_EQ(st->inFlight, 3);
  EXPECT_EQ(st->longInFlight, 2);
  EXPECT_EQ(st->capacity, 2);
  EXPECT_EQ(st->longCapacity, 1);
  EXPECT_EQ(svc_->queue()->resourceIdentity("n", "P"), identity);
  for (uint64_t l : leases) svc_->queue()->releaseLease(l, "complete");
  EXPECT_EQ(Resource("n", "P")->inFlight, 0);
  EXPECT_EQ(Resource("n", "P")->longInFlight, 0);
}

// In the first two cases Q has a free slot but its configuration blocks it; in the third Q is
// simply full and gains a second slot. Either way the refresh is the one event that can start the
// waiter.
TEST_F(RuntimeConfigTest, RefreshStartsWaitingWorkAtOnce) {
  struct Case {
    const char* name;
    std::function<void(config::NodeProviderConf&)> block, unblock;
    bool releaseQ;  // Q's slot is given back before the request waits
  } cases[] = {
      {"re-enabled", [](auto& p) { p.Enabled = false; }, [](auto& p) { p.Enabled = true; }, true},
      {"capacity raised from 0", [](auto& p) { p.Capacity = 0; }, [](auto& p) { p.Capacity = 1; }, true},
      {"capacity raised", [](auto&) {}, [](auto& p) { p.Capacity = 2; }, false},
  };
  Connect("n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service and node, so each starts from a new configuration and relies on
    // the previous one having released its leases.
    config_.clear();
    catalog_.clear();
    Configure("n", Provider("busy", 1));
    Configure("n", Provider("Q", 1));
    Refresh();
    std::map<std::string, uint64_t> held;  // provider -> lease
    for (int i = 0; i < 2; ++i) {
      auto r = AdmitPool();
      ASSERT_TRUE(r.ok());
      held[r->candidate.providerID] = r->candidate.leaseID;
    }
    // Each provider has one slot, so two admissions must land on different providers. With "busy"
    // held throughout, the waiter can start nowhere but on Q.
    ASSERT_EQ(held.size(), 2u);
    // The block has to be in force before the waiter arrives, or the request would take Q's freed
    // slot straight away.
    c.block(Conf("n", "Q"));
    Refresh();
    if (c.releaseQ) svc_->queue()->releaseLease(held["Q"], "complete");
    auto w = AdmitPoolAsync();
    EXPECT_FALSE(Ready(w, 20ms));
    c.unblock(Conf("n", "Q"));
    Refresh();  // nothing else happens: the refresh itself pumps
    ASSERT_TRUE(Ready(w, 10s));
    ASSERT_TRUE(w.get().ok());
    EXPECT_EQ(w.get()->candidate.providerID, "Q");
    svc_->queue()->releaseLease(w.get()->candidate.leaseID, "complete");
    // Where Q's lease was already given back above, this releases it a second time; the count
    // below shows that a repeated release takes nothing extra.
    for (const auto& [provider, lease] : held) svc_->queue()->releaseLease(lease, "complete");
    EXPECT_EQ(svc_->queue()->liveLeaseCount(), 0u);
  }
}

TEST_F(RuntimeConfigTest, RemovedProvidersLeaveOrphansOnlyWhileBusy) {
  Connect("n");
  Configure("n", Provider("busy", 1));
  // Listed under another model so that the admission for "m" can take no slot but the one on
  // "busy".
  Configure("n", Provider("idle", 1), "other");
  Refresh();
  auto r = AdmitPool();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(Resource("n", "idle").has_value());
  // The node keeps its record in the store, now without providers.
  config_["n"].clear();
  Refresh();
  EXPECT_FALSE(Resource("n", "idle").has_value());
  ASSERT_TRUE(Resource("n", "busy").has_value());
  // The lease still needs a record to be counted on, so the busy provider's record stays as an
  // orphan and goes away with the release of its last lease.
  EXPECT_TRUE(Resource("n", "busy")->orphan);
  EXPECT_EQ(Resource("n", "busy")->inFlight, 1);
  svc_->queue()->releaseLease(r->candidate.leaseID, "complete");
  EXPECT_FALSE(Resource("n", "busy").has_value());
}

TEST_F(RuntimeConfigTest, EmptyStoreKeepsRecordsAndStillPumps) {
  Connect("n");
  Configure("n", Provider("P", 1));
  Refresh();
  auto r = AdmitPool();
  ASSERT_TRUE(r.ok());
  // Without a store no candidate can be resolved, yet the lease already granted keeps its record
  // and its count.
  svc_->SetRuntimeConfig(nullptr, catalog_, poolPolicy_);
  EXPECT_EQ(svc_->runtimeConfigSnapshot().store, nullptr);
  EXPECT_EQ(svc_->queue()->storeSnapshot(), nullptr);
  ASSERT_TRUE(Resource("n", "P").has_value());
  EXPECT_EQ(Resource("n", "P")->inFlight, 1);
  EXPECT_EQ(svc_->resolveQueueCandidates(PoolRequest()).error().Message(),
            "no connected nodes support provider pool model \"m\"");
}

// What resolvers read can change without a refresh of the queue: the
// catalog alone, the registry's nodes, a store that gains a record. A waiting
// request sees it the next time the queue pumps.
TEST_F(RuntimeConfigTest, WaitersSeeCatalogRegistryAndStoreChangesAtTheNextPump) {
  Connect("n");
  Configure("n", Provider("P", 1));
  // This provider serves an unrelated model. Taking and releasing its slot makes the queue pump
  // without freeing anything that "m" could use.
  Configure("n", Provider("pump", 1), "unrelated");
  Configure("n", Provider("Q", 1), "later");  // configured, but not in "m" yet
  Refresh();
  // This lease and the ones granted to w1 and w2 are kept, so each later waiter can start only on
  // the provider newly added in its step.
  auto held = AdmitPool();
  ASSERT_TRUE(held.ok());

  // 1. The catalog alone.
  auto w1 = AdmitPoolAsync();
  (*Catalog("m").Providers)["Q"] = "served";
  svc_->SetModelCatalog(catalog_);
  EXPECT_FALSE(Ready(w1, 20ms));  // SetModelCatalog does not pump
  auto other = AdmitPool("unrelated");
  ASSERT_TRUE(other.ok());
  svc_->queue()->releaseLease(other->candidate.leaseID, "complete");  // any pump
  ASSERT_TRUE(Ready(w1, 10s));
  ASSERT_TRUE(w1.get().ok());
  EXPECT_EQ(w1.get()->candidate.providerID, "Q");

  // 2. A node connects.
  auto w2 = AdmitPoolAsync();
  config_["n2"].push_back(Provider("R", 1));
  (*Catalog("m").Providers)["R"] = "served";
  // The refresh pumps, but resolution leaves out a provider whose node is not in the registry.
  Refresh();  // R is configured but its node is not connected yet
  EXPECT_FALSE(Ready(w2, 20ms));
  Connect("n2");
  EXPECT_FALSE(Ready(w2, 20ms));
  other = AdmitPool("unrelated");
  ASSERT_TRUE(other.ok());
  svc_->queue()->releaseLease(other->candidate.leaseID, "complete");
  ASSERT_TRUE(Ready(w2, 10s));
  ASSERT_TRUE(w2.get().ok());
  EXPECT_EQ(w2.get()->candidate.nodeID(), "n2");

  // 3. The store gains a record after it was handed over.
  auto w3 = AdmitPoolAsync();
  Connect("n3");
  (*Catalog("m").Providers)["S"] = "served";
  svc_->SetModelCatalog(catalog_);
  other = AdmitPool("unrelated");
  ASSERT_TRUE(other.ok());
  svc_->queue()->releaseLease(other->candidate.leaseID, "complete");  // S is in no record yet
  EXPECT_FALSE(Ready(w3, 20ms));
  auto rec = std::make_shared<node::NodeRecord>();
  rec->ID = "n3";
  rec->Providers = {Provider("S", 1)};
  // The snapshot shares the store with the service, so the record is added in place and no setter
  // runs. The waiter finds it when its resolver reads the store at the next pump.
  svc_->runtimeConfigSnapshot().store->Add(rec);
  EXPECT_FALSE(Ready(w3, 20ms));
  other = AdmitPool("unrelated");
  ASSERT_TRUE(other.ok());
  svc_->queue()->releaseLease(other->candidate.leaseID, "complete");
  ASSERT_TRUE(Ready(w3, 10s));
  ASSERT_TRUE(w3.get().ok());
  EXPECT_EQ(w3.get()->candidate.providerID, "S");
}

TEST_F(RuntimeConfigTest, PoolPolicyComesFromTheRefresh) {
  Connect("n");
  Configure("n", Provider("P", 1));
  // One waiting place and a 500 ms limit. With P held, w takes the place, the next request is
  // refused at once, and w itself then times out. The limit must leave the second request time to
  // find w still queued.
  poolPolicy_ = groupPolicy{1, 500ms, true};
  Refresh();
  auto held = AdmitPool();
  ASSERT_TRUE(held.ok());
  auto w = AdmitPoolAsync();
  auto full = AdmitPool();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "provider pool: queue is full");
  ASSERT_TRUE(Ready(w, 10s));
  ASSERT_FALSE(w.get().ok());
  EXPECT_TRUE(base::Is(w.get().error(), errQueueTimeout));
}

// Readers of the configuration see store, catalog and policy of one refresh.
TEST_F(RuntimeConfigTest, SnapshotsAreConsistentUnderConcurrentRefreshes) {
  // Two matching sets are swapped: storeA, catalogA and a queue limit of 1, against storeB,
  // catalogB and a limit of 2. A mix shows up in the checks, as provider PA exists in neither
  // storeB nor catalogB.
  Connect("a");
  Connect("b");
  auto storeFor = [](const std::string& node, const std::string& provider) {
    auto store = node::NewNodeStore();
    auto rec = std::make_shared<node::NodeRecord>();
    rec->ID = node;
    rec->Providers = {Provider(provider, 1)};
    store->Add(rec);
    return store;
  };
  auto catalogFor = [](const std::string& provider) {
    std::vector<config::ModelCatalogEntry> c(1);
    c[0].ID = "m";
    c[0].Providers = config::StringMap{{provider, "served"}};
    return c;
  };
  const auto storeA = storeFor("a", "PA");
  const auto storeB = storeFor("b", "PB");
  const auto catalogA = catalogFor("PA");
  const auto catalogB = catalogFor("PB");
  // Published before the threads start, so even the first reader sees a complete set.
  svc_->SetRuntimeConfig(storeA, catalogA, groupPolicy{1, 1s, true});

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        svc_->SetRuntimeConfig(storeB, catalogB, groupPolicy{2, 2s, true});
      } else {
        svc_->SetRuntimeConfig(storeA, catalogA, groupPolicy{1, 1s, true});
      }
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const runtimeConfig snap = svc_->runtimeConfigSnapshot();
        // The store decides which set is expected; catalog and policy must then belong to the same
        // one.
        const bool isA = snap.store == storeA;
        const std::string provider = isA ? "PA" : "PB";
        if (snap.Catalog().size() != 1 || snap.Catalog()[0].Providers->count(provider) != 1 ||
            snap.providerPoolPolicy.maxQueue != (isA ? 1 : 2)) {
          ++bad;
        }
        // Resolution reads the configuration by itself, so this checks it separately: a store of
        // one set paired with the other's catalog would yield no candidate.
        auto res = svc_->resolveQueueCandidates(PoolRequest());
        if (!res.ok() || res->candidates.size() != 1) ++bad;
      }
    });
  }
  // Readers are joined before the writer is told to stop, so that refreshes go on for as long as
  // anyone reads.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

// Every configuration path and the queue's own paths at once: the lock
// order (queue, then configuration, then registry or store) must hold, and
// everything drains.
TEST_F(RuntimeConfigTest, ConfigurationCallsRaceAdmissionsAndSnapshots) {
  Connect("n");
  Configure("n", Provider("P", 2, 1));
  Configure("n", Provider("Q", 1));
  Refresh();
  const auto storeOne = BuildStore();
  // storeOne holds copies and keeps P at capacity 2; the store built next has 3. Swapping them
  // changes P's capacity while leases are out.
  Conf("n", "P").Capacity = 3;
  const auto storeTwo = BuildStore();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      switch (i % 3) {
        // The two remainders together give a cycle of six: steps 0 and 1 hand over storeTwo, 3 and
        // 4 storeOne, and 2 and 5 the catalog alone.
        case 0: svc_->SetRuntimeConfig(i % 2 ? storeOne : storeTwo, catalog_, poolPolicy_); break;
        case 1: svc_->SetNodeStore(i % 2 ? storeTwo : storeOne); break;
        default: svc_->SetModelCatalog(catalog_); break;
      }
      std::this_thread::sleep_for(200us);
    }
  });
  threads.emplace_back([&] {
    auto rec = storeOne->FindByID("n");
    while (!stop) {
      (void)svc_->queue()->getSnapshotForNode("n", *rec);
      std::this_thread::sleep_for(300us);
    }
  });
  std::atomic<int> admitted{0};
  for (int c = 0; c < 6; ++c) {
    threads.emplace_back([&, c] {
      for (int k = 0; k < 15; ++k) {
        // Every third request is long, which makes 5 of each thread's 15. At most six requests
        // wait at once, well under the limit of 16, so none should be refused as full.
        auto r = AdmitPool("m", (c + k) % 3 == 0);
        if (!r.ok()) continue;
        ++admitted;
        std::this_thread::sleep_for(100us);
        const std::string run = "run-" + std::to_string(c) + "-" + std::to_string(k);
        // The lease must be tied to the run id before the terminal event arrives, because the
        // event carries just the run id to find it by. The ids are unique per thread and round.
        svc_->queue()->trackLease(r->candidate.leaseID, run);
        auto ev = std::make_shared<orvex::RunEvent>();
        ev->set_run_id(run);
        ev->set_type("complete");
        svc_->HandleRunLifecycleEvent(ev);
      }
    });
  }
  // The first two threads loop until stop is set, so only the admitting threads can be joined
  // before that.
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  // Failed admissions were skipped above; the full count of 90 proves there were none.
  EXPECT_EQ(admitted.load(), 6 * 15);
  EXPECT_EQ(svc_->queue()->liveLeaseCount(), 0u);
  EXPECT_EQ(svc_->queue()->pendingCount(), 0u);
  EXPECT_EQ(Resource("n", "P")->inFlight, 0);
  EXPECT_EQ(Resource("n", "Q")->inFlight, 0);
}

// ---------------------------------------------------------------------------
// The hooks through which run ends and disconnects free slots

TEST_F(RuntimeConfigTest, TerminalRunEventsReleaseTheirLease) {
  Connect("n");
  Configure("n", Provider("P", 5, 2));
  Refresh();
  auto event = [](const std::string& run, const std::string& type) {
    auto ev = std::make_shared<orvex::RunEvent>();
    ev->set_run_id(run);
    ev->set_type(type);
    return ev;
  };
  for (const char* type : {"complete", "error", "cancelled"}) {
    SCOPED_TRACE(type);
    auto r = AdmitPool("m", true);
    ASSERT_TRUE(r.ok());
    svc_->queue()->trackLease(r->candidate.leaseID, std::string("run-") + type);
    // Types are matched exactly, including case, so none of these ends the run or frees its slot.
    for (const char* ignored : {"chunk", "Complete", "CANCELLED", "started", ""}) {
      svc_->HandleRunLifecycleEvent(event(std::string("run-") + type, ignored));
    }
    EXPECT_EQ(Resource("n", "P")->inFlight, 1);
    svc_->HandleRunLifecycleEvent(event(std::string("run-") + type, type));
    EXPECT_EQ(Resource("n", "P")->inFlight, 0);
    EXPECT_EQ(Resource("n", "P")->longInFlight, 0);
    // The count must stay at 0 and not drop below it, or the provider would appear to have an
    // extra slot.
    svc_->HandleRunLifecycleEvent(event(std::string("run-") + type, type));  // a second end: nothing
    EXPECT_EQ(Resource("n", "P")->inFlight, 0);
  }
  svc_->HandleRunLifecycleEvent(nullptr);
  svc_->HandleRunLifecycleEvent(event("never-tracked", "complete"));
  EXPECT_EQ(svc_->queue()->liveLeaseCount(), 0u);
}

TEST_F(RuntimeConfigTest, DisconnectReleasesTheNodesSlots) {
  Connect("n1");
  Connect("n2");
  Configure("n1", Provider("P1", 1));
  Configure("n2", Provider("P2", 1));
  Refresh();
  // One slot per node, so the two leases are on different nodes. Which of them comes first is not
  // assumed; the test works from the candidates it got.
  auto a = AdmitPool();
  auto b = AdmitPool();
  ASSERT_TRUE(a.ok() && b.ok());
  svc_->queue()->trackLease(a->candidate.leaseID, "run-a");
  svc_->queue()->trackLease(b->candidate.leaseID, "run-b");
  auto w = AdmitPoolAsync();
  svc_->HandleNodeDisconnect(nullptr, "disconnected");  // nothing
  EXPECT_EQ(svc_->queue()->liveLeaseCount(), 2u);
  const std::string first = a->candidate.nodeID();
  // Unregistered before the disconnect is handled. Handling it frees the slot, and a resolver
  // still finding the node registered could give that slot to the waiter.
  registry_->Unregister(first);  // the edge removes the node as well
  svc_->HandleNodeDisconnect(a->candidate.entry, "disconnected");
  EXPECT_EQ(svc_->queue()->liveLeaseCount(), 1u);
  EXPECT_FALSE(Ready(w, 20ms));  // the disconnected node is no candidate any more
  auto ev = std::make_shared<orvex::RunEvent>();
  ev->set_run_id("run-b");
  ev->set_type("complete");
  svc_->HandleRunLifecycleEvent(ev);
  ASSERT_TRUE(Ready(w, 10s));
  ASSERT_TRUE(w.get().ok());
  // The waiter can only get the slot that the end of run-b freed on the node still connected.
  EXPECT_EQ(w.get()->candidate.nodeID(), b->candidate.nodeID());
}

TEST(RuntimeConfigNoQueueTest, ConfigurationWithoutAnEventBus) {
  auto registry = node::NewRegistry();
  auto svc = New(registry, nullptr);
  ASSERT_EQ(svc->queue(), nullptr);
  auto store = node::NewNodeStore();
  std::vector<config::ModelCatalogEntry> catalog(1);
  catalog[0].ID = "m";
  // The service stores the configuration even though there is no queue to pass it to.
  svc->SetRuntimeConfig(store, catalog, groupPolicy{3, 1s, true});
  auto snap = svc->runtimeConfigSnapshot();
  EXPECT_EQ(snap.store, store);
  ASSERT_EQ(snap.Catalog().size(), 1u);
  EXPECT_FALSE(snap.Catalog()[0].Providers.has_value());  // an absent map stays absent
  svc->SetNodeStore(nullptr);
  EXPECT_EQ(svc->runtimeConfigSnapshot().store, nullptr);
  // Snapshots share the published catalog (a request copies no entry); a
  // refresh publishes a new one and leaves a snapshot taken before it whole.
  svc->SetModelCatalog(catalog);
  auto before = svc->runtimeConfigSnapshot();
  EXPECT_EQ(before.catalog.get(), svc->runtimeConfigSnapshot().catalog.get());
  svc->SetModelCatalog({});
  EXPECT_TRUE(svc->runtimeConfigSnapshot().Catalog().empty());
  // The earlier snapshot holds its own reference to the old catalog, so publishing an empty one
  // does not change what it reads.
  ASSERT_EQ(before.Catalog().size(), 1u);
  EXPECT_EQ(before.Catalog()[0].ID, "m");
  auto ev = std::make_shared<orvex::RunEvent>();
  ev->set_run_id("r");
  ev->set_type("complete");
  svc->HandleRunLifecycleEvent(ev);  // no queue: nothing happens
  svc->HandleNodeDisconnect(std::make_shared<node::NodeEntry>("n", ""), "disconnected");

  // A fresh service starts with nothing configured.
  auto fresh = New(registry, nullptr)->runtimeConfigSnapshot();
  EXPECT_EQ(fresh.store, nullptr);
  EXPECT_TRUE(fresh.Catalog().empty());
  EXPECT_EQ(fresh.providerPoolPolicy, groupPolicy{});
}

// The source map is changed after the copy: the copy still reads "x", so the map was duplicated
// too. An entry without a provider map must stay without one rather than gain an empty map.
TEST(CloneModelCatalogTest, CopiesShareNothing) {
  std::vector<config::ModelCatalogEntry> catalog(2);
  catalog[0].ID = "a";
  catalog[0].DisplayName = "A";
  catalog[0].ContextWindowTokens = 8;
  catalog[0].Providers = config::StringMap{{"p", "x"}};
  catalog[1].ID = "b";
  auto copy = cloneModelCatalog(catalog);
  (*catalog[0].Providers)["p"] = "changed";
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].DisplayName, "A");
  EXPECT_EQ(copy[0].ContextWindowTokens, 8);
  EXPECT_EQ(copy[0].Providers->at("p"), "x");
  EXPECT_FALSE(copy[1].Providers.has_value());
  EXPECT_TRUE(cloneModelCatalog({}).empty());
}

}  // namespace
}  // namespace orvex::dispatch
