// Model queue costs: uncontended admission and release over eight
// candidates, the release that dispatches one waiter with 10 to 10,000
// provider-pool requests waiting (each with its resolver), and admission
// throughput with eight threads on one group.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/service.h"
#include "orvex/events/bus.h"

namespace orvex::dispatch {
namespace {

const std::string kModel = "model-a";

// A service with a queue over nodes that each have providersPerNode
// providers serving kModel.
struct PoolEdge {
  std::shared_ptr<node::Registry> registry = node::NewRegistry();
  std::shared_ptr<events::Bus> bus = std::make_shared<events::Bus>();
  std::shared_ptr<Service> svc = New(registry, bus);
  std::shared_ptr<modelQueueManager> q = svc->queue();
  groupPolicy pool{1 << 20, std::chrono::nanoseconds(0), true};  // no limit to speak of, no time-out

  PoolEdge(int nodes, int providersPerNode, int64_t capacity) {
    auto store = node::NewNodeStore();
    config::ModelCatalogEntry entry;
    entry.ID = kModel;
    entry.Providers.emplace();
    for (int n = 0; n < nodes; ++n) {
      const std::string id = "node-" + std::to_string(n);
      registry->Register(std::make_shared<node::NodeEntry>(id, ""));
      auto rec = std::make_shared<node::NodeRecord>();
      rec->ID = id;
      for (int p = 0; p < providersPerNode; ++p) {
        config::NodeProviderConf prov;
        prov.ID = "prov-" + std::to_string(n) + "-" + std::to_string(p);
        prov.Type = "vllm";
        prov.Models = {"served-a"};
        prov.Health = "available";
        prov.Capacity = capacity;
        rec->Providers.push_back(prov);
        (*entry.Providers)[prov.ID] = "served-a";
      }
      store->Add(rec);
    }
    svc->SetRuntimeConfig(store, {entry}, pool);
  }

  SubmitRunRequest Request() const {
    SubmitRunRequest req;
    req.ModelGroupKey = kModel;
    req.ProviderPool = true;
    req.Prompt = "hi";
    return req;
  }

  std::vector<candidateNode> Candidates() const {
    auto r = svc->resolveQueueCandidates(Request());
    if (!r.ok()) throw std::runtime_error(r.error().Message());
    return r->candidates;
  }
};

void BM_AdmitReleaseUncontended(benchmark::State& state) {
  PoolEdge edge(4, 2, 4);  // 8 candidates
  const auto cands = edge.Candidates();
  const auto resolver = edge.svc->resolveQueueCandidatesClosure(edge.Request());
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = edge.q->admitWithReason(ctx, kModel, "", "", cands, edge.pool, resolver, false, true);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    edge.q->releaseLease(r->candidate.leaseID, "complete");
  }
}
BENCHMARK(BM_AdmitReleaseUncontended);

// Every slot held and `waiting` pool requests queued behind them. Each
// iteration times one release: the pump hands the slot to the earliest
// waiter. Outside the timing the dispatched waiter's lease becomes the next
// one to release and a new request joins the tail, so the queue length stays.
//
// With fullWalk the queue does not know the registry, so it cannot tell
// whether its resolvers' answers changed: every pump step walks all waiting
// requests from the earliest and re-runs every resolver (the algorithm
// without change tracking, for comparison).
void releaseDispatchesOneWaiter(benchmark::State& state, bool fullWalk) {
  const int waiting = static_cast<int>(state.range(0));
  PoolEdge edge(4, 2, 1);  // 8 slots
  if (fullWalk) {
    edge.q = std::make_shared<modelQueueManager>(nullptr);
    base::MutexLock l(edge.q->mu);
    edge.q->applyRuntimeConfigLocked(edge.svc->runtimeConfigSnapshot().store, edge.pool);
  }
  const auto cands = edge.Candidates();
  const auto ctx = base::Context::Background();
  std::deque<uint64_t> held;
  for (size_t i = 0; i < cands.size(); ++i) {
    auto r = edge.q->admitWithReason(ctx, kModel, "", "", cands, edge.pool, nullptr, false, true);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    held.push_back(r->candidate.leaseID);
  }
  std::deque<queueItemPtr> items;
  auto enqueue = [&] {
    auto item = std::make_shared<queueItem>();
    item->candidates = cands;
    item->providerPool = true;
    item->reason = kQueueReasonCapacityFull;
    base::MutexLock l(edge.q->mu);
    modelQueueGroup& g = edge.q->getOrCreateGroupLocked(kModel, edge.pool);
    edge.q->enqueueItemLocked(g, item, edge.svc->resolveQueueCandidatesClosure(edge.Request()));
    items.push_back(item);
  };
  for (int i = 0; i < waiting; ++i) enqueue();

  // One release hands the slot on: the earliest waiter is dispatched, its
  // lease becomes the next to release and a new request joins the tail.
  auto cycle = [&](bool timed) {
    const uint64_t lease = held.front();
    held.pop_front();
    const auto t0 = std::chrono::steady_clock::now();
    edge.q->releaseLease(lease, "complete");
    const auto t1 = std::chrono::steady_clock::now();
    if (timed) state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    admitResult out;
    if (items.front()->waitCh.TryTake(out) != base::ChanStatus::kOk || !out.candidate) return false;
    items.pop_front();
    held.push_back(out.candidate->leaseID);
    enqueue();
    return true;
  };
  // Untimed: the first pump looks at every request queued since the last
  // one (all of them here); in steady state each arrival is looked at once.
  if (!cycle(false)) {
    state.SkipWithError("the earliest waiter was not dispatched");
    return;
  }
  for (auto _ : state) {
    if (!cycle(true)) {
      state.SkipWithError("the earliest waiter was not dispatched");
      break;
    }
  }
  state.counters["waiting"] = waiting;
}

void BM_ReleaseDispatchesOneWaiter(benchmark::State& state) { releaseDispatchesOneWaiter(state, false); }
BENCHMARK(BM_ReleaseDispatchesOneWaiter)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

void BM_ReleaseDispatchesOneWaiterFullWalk(benchmark::State& state) { releaseDispatchesOneWaiter(state, true); }
BENCHMARK(BM_ReleaseDispatchesOneWaiterFullWalk)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

// One node's provider snapshot (taken under the queue lock) with every slot
// held and N provider-pool requests waiting.
void BM_SnapshotForNode(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  PoolEdge edge(4, 2, 1);
  const auto cands = edge.Candidates();
  const auto ctx = base::Context::Background();
  std::vector<uint64_t> held;
  for (size_t i = 0; i < cands.size(); ++i) {
    auto r = edge.q->admitWithReason(ctx, kModel, "", "", cands, edge.pool, nullptr, false, true);
    if (!r.ok()) {
      state.SkipWithError("admission failed");
      return;
    }
    held.push_back(r->candidate.leaseID);
  }
  for (int i = 0; i < waiting; ++i) {
    auto item = std::make_shared<queueItem>();
    item->candidates = cands;
    item->providerPool = true;
    item->long_ = i % 3 == 0;
    base::MutexLock l(edge.q->mu);
    edge.q->enqueueItemLocked(edge.q->getOrCreateGroupLocked(kModel, edge.pool), item,
                              edge.svc->resolveQueueCandidatesClosure(edge.Request()));
  }
  // One release: its pump dispatches the earliest request and looks at the
  // others once (their resolvers answer).
  edge.q->releaseLease(held.front(), "complete");
  const auto record = edge.svc->runtimeConfigSnapshot().store->FindByID("node-0");
  for (auto _ : state) {
    auto snaps = edge.q->getSnapshotForNode("node-0", *record);
    benchmark::DoNotOptimize(snaps);
  }
  state.counters["waiting"] = waiting;
}
BENCHMARK(BM_SnapshotForNode)->Arg(10)->Arg(1000)->Arg(10000);

// Eight threads admit and release on one group over four providers of
// capacity 1: admissions wait and are woken by each other's releases.
void BM_AdmissionThroughput8Threads(benchmark::State& state) {
  static PoolEdge* const edge = new PoolEdge(4, 1, 1);  // shared by every thread and run; never freed
  const auto cands = edge->Candidates();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = edge->q->admitWithReason(ctx, kModel, "", "", cands, edge->pool, nullptr, false, true);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    edge->q->releaseLease(r->candidate.leaseID, "complete");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmissionThroughput8Threads)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvex::dispatch

BENCHMARK_MAIN();
