/*
 * Runs many threads against one queue manager and checks what must hold however they interleave: a
 * lease id is never with two callers at a time, in-flight counts stay within the largest
 * configured capacity, and nothing is live or pending at the end. The node stores are built up
 * front; a background thread swaps them while callers admit, hold and release. Callers are joined
 * before the background threads are told to stop, and the final counts are read after that, since
 * only a quiet manager has settled totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "orvex/base/timer.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/queue_reservation.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;

// Every granted lease ended exactly once: the releases, whatever their
// reasons, add up to the grants.
void expectEachLeaseEndedOnce(modelQueueManager& q) {
  const auto counts = q.leaseStats();
  uint64_t released = 0;
  for (const auto& [reason, n] : counts.releases) released += n;
  EXPECT_EQ(counts.live, 0u);
  // Without this check a run that granted nothing would pass as 0 == 0.
  EXPECT_GT(counts.grants, 0u);
  EXPECT_EQ(released, counts.grants);
}

config::NodeProviderConf Provider(std::string id, int64_t capacity, int64_t longCapacity) {
  config::NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = "vllm";
  p.Models = {"m"};
  p.Health = "available";
  p.Capacity = capacity;
  p.LongContextCapacity = longCapacity;
  return p;
}

node::NodeStorePtr Store(const std::vector<std::pair<std::string, std::vector<config::NodeProviderConf>>>& nodes) {
  auto store = node::NewNodeStore();
  for (const auto& [id, providers] : nodes) {
    auto rec = std::make_shared<node::NodeRecord>();
    rec->ID = id;
    rec->Providers = providers;
    store->Add(rec);
  }
  return store;
}

// Raises m to v unless it is already at least v. A failed exchange reloads cur with the present
// value and the loop tests again, so threads bringing 3 and 4 leave 4 in either order.
void AtomicMax(std::atomic<int64_t>& m, int64_t v) {
  int64_t cur = m.load();
  while (v > cur && !m.compare_exchange_weak(cur, v)) {
  }
}

// Lease ids held right now by some caller: a lease handed out twice shows up
// as an id that is already held.
class HeldLeases {
 public:
  bool Take(uint64_t id) {
    std::lock_guard lk(mu_);
    // insert reports false when the id was already in the set, which is the duplicate the callers
    // look for.
    return held_.insert(id).second;
  }
  void Give(uint64_t id) {
    std::lock_guard lk(mu_);
    held_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<uint64_t> held_;
};

// The manager with change tracking on (a registry is known) or off.
class ModelQueueStressTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    q_ = std::make_shared<modelQueueManager>(nullptr);
    if (GetParam()) q_->setRegistry(registry_);
  }

  // Looks the node up in the registry first, so that repeated calls for one id give the same entry
  // and register it once.
  node::NodeEntryPtr Entry(const std::string& id) {
    for (const auto& e : registry_->All()) {
      if (e->NodeID == id) return e;
    }
    auto e = std::make_shared<node::NodeEntry>(id, "");
    registry_->Register(e);
    return e;
  }

  // The candidate copies its fields from p at the time of the call; a later store with other
  // capacities does not change it.
  candidateNode Cand(const node::NodeEntryPtr& entry, const config::NodeProviderConf& p) {
    candidateNode c;
    c.entry = entry;
    c.providerID = p.ID;
    c.servedTarget = "m";
    applyProviderDispatchFields(c, p);
    return c;
  }

  std::shared_ptr<node::Registry> registry_ = node::NewRegistry();
  std::shared_ptr<modelQueueManager> q_;
};

INSTANTIATE_TEST_SUITE_P(Tracking, ModelQueueStressTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ChangeTracking" : "EveryLook"; });

// Three groups of twelve concurrent requests, a third of them long, a quarter
// cancelled after about a millisecond, each admitted one held about a
// millisecond and released (by lease, by run end or through its
// reservation), while a refresh loop alternates the provider's capacity
// between 3 and 4 (long-context capacity 1).
TEST_P(ModelQueueStressTest, AdmissionsCancellationsAndRefreshes) {
  auto entry = Entry("n");
  const auto storeLow = Store({{"n", {Provider("P", 3, 1)}}});
  const auto storeHigh = Store({{"n", {Provider("P", 4, 1)}}});
  q_->setStore(storeHigh);
  // The candidate says capacity 4 even while the store with 3 is in force, so the limit has to
  // come from the manager's own record and not from the caller.
  const candidateNode cand = Cand(entry, Provider("P", 4, 1));

  HeldLeases held;
  std::atomic<int64_t> maxInFlight{0}, maxLongInFlight{0};
  std::atomic<int> admitted{0}, cancelled{0}, otherErrors{0};

  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
      for (int i = 0; !stop; ++i) {
        // Called before the store is swapped, so that with tracking on the resolvers' earlier
        // answers are already out of date when the new store is looked at.
        q_->noteConfigChanged();
        q_->setStore(i % 2 == 0 ? storeLow : storeHigh);
        std::this_thread::sleep_for(300us);
      }
    });
    std::thread sampler([&] {
      while (!stop) {
        // Sampling can miss a short peak, so callers also sample right after their own admission,
        // when their slot is surely counted.
        if (auto st = q_->resourceState("n", "P")) {
          AtomicMax(maxInFlight, st->inFlight);
          AtomicMax(maxLongInFlight, st->longInFlight);
        }
        std::this_thread::sleep_for(100us);
      }
    });

    std::vector<std::thread> callers;
    for (int g = 0; g < 3; ++g) {
      for (int i = 0; i < 12; ++i) {
        callers.emplace_back([&, g, i, round] {
          // Long requests are i = 0, 3, 6 and 9, which is 36 over the three groups and three
          // rounds. The timer below cancels i = 1, 5 and 9, 27 in all, so i = 9 is both long and
          // cancelled.
          const bool long_ = i % 3 == 0;
          auto [ctx, cancel] = base::WithCancel(base::Context::Background());
          base::TimerService::Handle timer;
          if (i % 4 == 1) timer = base::TimerService::Default().After(1ms, cancel);
          candidateResolver resolver;
          // Even callers also bring a resolver and odd ones rely on the stored list alone, so both
          // ways of finding candidates run side by side.
          if (i % 2 == 0) {
            resolver = [cand]() -> base::Result<std::vector<candidateNode>> { return std::vector<candidateNode>{cand}; };
          }
          auto r = q_->admitWithReason(ctx, "group-" + std::to_string(g), "", "", {cand}, groupPolicy{64, 20s, true},
                                       resolver, long_, false);
          timer.Stop();
          if (!r.ok()) {
            // Cancellation is the one accepted error: at most 12 requests wait in a group whose
            // limit is 64, and the 20s time-out is far longer than the work takes.
            if (base::Is(r.error(), base::ErrCanceled())) {
              ++cancelled;
            } else {
              ++otherErrors;
              ADD_FAILURE() << r.error().Message();
            }
            return;
          }
          ++admitted;
          const uint64_t lease = r->candidate.leaseID;
          EXPECT_TRUE(held.Take(lease)) << "lease " << lease << " handed out twice";
          if (auto st = q_->resourceState("n", "P")) {
            AtomicMax(maxInFlight, st->inFlight);
            AtomicMax(maxLongInFlight, st->longInFlight);
          }
          std::this_thread::sleep_for(1ms);
          // The id is dropped from the set before the lease is released. The other way round, the
          // set would still claim an id that the manager had already taken back.
          held.Give(lease);
          const std::string run = "run-" + std::to_string(round) + "-" + std::to_string(g) + "-" + std::to_string(i);
          switch (i % 3) {
            case 0:
              q_->releaseLease(lease, "complete");
              break;
            case 1:
              q_->trackLease(lease, run);
              q_->releaseRun(run, "complete");
              break;
            default: {
              queueReservation res = newQueueReservation(q_, r->candidate);
              res.track(run);
              res.release("send-error");
              // The second release must change nothing; if it counted, the releases would
              // outnumber the grants at the end.
              res.release("send-error");
              break;
            }
          }
        });
      }
    }
    // The background threads use this round's stop flag by reference, so they must be joined
    // before the round ends. They keep running until the callers are done, so refreshes overlap
    // the whole load.
    for (auto& t : callers) t.join();
    stop = true;
    refresher.join();
    sampler.join();
    ASSERT_EQ(q_->pendingCount(), 0u) << "round " << round;
  }

  EXPECT_EQ(otherErrors.load(), 0);
  // 108 requests: the 81 that were never cancelled are admitted, the others
  // are admitted or cancelled.
  EXPECT_EQ(admitted.load() + cancelled.load(), 108);
  EXPECT_GE(admitted.load(), 81);
  // Lowering the capacity to 3 does not end runs already admitted, so 4 in flight is allowed under
  // either store and 5 never is.
  EXPECT_LE(maxInFlight.load(), 4);
  EXPECT_GE(maxInFlight.load(), 1);
  EXPECT_LE(maxLongInFlight.load(), 1);
  auto st = q_->resourceState("n", "P");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->inFlight, 0);
  EXPECT_EQ(st->longInFlight, 0);
  EXPECT_EQ(q_->liveLeaseCount(), 0u);
  EXPECT_EQ(q_->pendingCount(), 0u);
  expectEachLeaseEndedOnce(*q_);
  for (int g = 0; g < 3; ++g) EXPECT_EQ(q_->groupInfo("group-" + std::to_string(g))->queued, 0u);
}

// Two nodes with two providers each; callers admit, hold and release while
// nodes disconnect (and their providers come back with the next refresh) and
// refreshes change capacities. Slots are never counted twice and everything
// drains.
TEST_P(ModelQueueStressTest, DisconnectsRefreshesAndReleasesRace) {
  auto n1 = Entry("n1");
  auto n2 = Entry("n2");
  const std::vector<std::pair<std::string, std::vector<config::NodeProviderConf>>> base = {
      {"n1", {Provider("a", 2, 1), Provider("b", 1, 0)}}, {"n2", {Provider("a", 2, 1), Provider("c", 2, 1)}}};
  auto wide = base;
  // The wide store lifts n1:a and n2:c from 2 to 3 and leaves n1:b at 1 and n2:a at 2. Three is
  // therefore the highest count that callers may see on any slot.
  wide[0].second[0].Capacity = 3;
  wide[1].second[1].Capacity = 3;
  const auto storeBase = Store(base);
  const auto storeWide = Store(wide);
  q_->setStore(storeBase);
  const std::vector<candidateNode> cands = {Cand(n1, base[0].second[0]), Cand(n1, base[0].second[1]),
                                            Cand(n2, base[1].second[0]), Cand(n2, base[1].second[1])};

  HeldLeases held;
  std::atomic<bool> stop{false};
  std::thread chaos([&] {
    for (int i = 0; !stop; ++i) {
      // Runs at i = 0, 3, 6 and so on, where i alternates between even and odd: n1 leaves at 0, n2
      // at 3, n1 again at 6. The store set in the same pass brings the providers back.
      if (i % 3 == 0) q_->releaseNode(i % 2 == 0 ? "n1" : "n2", "disconnected");
      q_->noteConfigChanged();
      q_->setStore(i % 2 == 0 ? storeWide : storeBase);
      std::this_thread::sleep_for(400us);
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // The deadline of 5s is far beyond the policy's 300ms, so a request that cannot be placed
        // normally ends by the queue's own time-out.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        candidateResolver resolver;
        if (i % 2 == 0) {
          resolver = [&cands]() -> base::Result<std::vector<candidateNode>> { return cands; };
        }
        auto r = q_->admitWithReason(ctx, "g" + std::to_string(i % 3), "", "", cands, groupPolicy{64, 300ms, true},
                                     resolver, i % 3 == 0, false);
        cancel();
        if (!r.ok()) continue;  // a request whose stored candidates all went away times out
        ++admitted;
        const uint64_t lease = r->candidate.leaseID;
        EXPECT_TRUE(held.Take(lease)) << "lease " << lease << " handed out twice";
        auto st = q_->resourceState(r->candidate.nodeID(), r->candidate.providerID);
        // The record can be gone by now, because the node may have disconnected or been refreshed
        // since the grant.
        if (st) {
          EXPECT_LE(st->inFlight, 3);
        }
        std::this_thread::sleep_for(200us);
        held.Give(lease);
        const std::string run = "run-" + std::to_string(i) + "-" + std::to_string(k);
        // The disconnect may already have ended this lease. Tracking and both release paths must
        // then do nothing, otherwise the releases would exceed the grants.
        q_->trackLease(lease, run);
        if (k % 2 == 0) {
          q_->releaseRun(run, "complete");
        } else {
          q_->releaseLease(lease, "tunnel-closed");
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  chaos.join();

  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(q_->liveLeaseCount(), 0u);
  EXPECT_EQ(q_->pendingCount(), 0u);
  expectEachLeaseEndedOnce(*q_);
  for (const char* node : {"n1", "n2"}) {
    for (const char* prov : {"a", "b", "c"}) {
      // The loops also name pairs that were never configured, n1:c and n2:b, which have no record
      // and are skipped.
      if (auto st = q_->resourceState(node, prov)) {
        EXPECT_EQ(st->inFlight, 0) << node << ":" << prov;
        EXPECT_EQ(st->longInFlight, 0) << node << ":" << prov;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::dispatch
