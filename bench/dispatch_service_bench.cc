// Dispatch service benchmarks over real links (socketpairs): direct run
// submission, provider-pool submission and full run cycles on four simulated
// nodes, tunnel frame forwarding, and node snapshots.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "../tests/dispatch/test_node.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::TestEdge;
using testing::TestNode;

// Waits (spinning, then yielding) until counter reaches want.
void awaitCount(const std::atomic<int64_t>& counter, int64_t want) {
  for (int spins = 0; counter.load(std::memory_order_acquire) < want; ++spins) {
    if (spins > 64) std::this_thread::yield();
  }
}

void reportPercentiles(benchmark::State& state, std::vector<double>& samplesUs) {
  if (samplesUs.empty()) return;
  std::sort(samplesUs.begin(), samplesUs.end());
  state.counters["p50_us"] = samplesUs[samplesUs.size() / 2];
  state.counters["p99_us"] = samplesUs[samplesUs.size() * 99 / 100];
}

// Direct SubmitRun to one node until the node has read the request: build,
// bus subscription, send over the socketpair, node's reader and receive task.
void BM_DirectSubmitRun(benchmark::State& state) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  std::atomic<int64_t> received{0};
  node->onRunReceived([&](const orvex::RunRequest&) { received.fetch_add(1, std::memory_order_release); });
  SubmitRunRequest req;
  req.NodeRef = "n1";
  req.Adapter = "cli";
  req.Target = "codex";
  req.Prompt = "Summarise the repository in three sentences.";
  req.Metadata = StringMap{{"request_id", "bench"}};
  std::vector<double> samples;
  samples.reserve(1 << 16);
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto run = edge.svc->SubmitRun(base::Context::Background(), req);
    awaitCount(received, ++n);
    const auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (!run.ok()) state.SkipWithError(run.error().Message().c_str());
    (*run)->Close();
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_DirectSubmitRun)->UseRealTime();

// Four nodes, one provider of capacity 8 each, all serving catalog model "m".
struct PoolEdge {
  TestEdge edge;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::atomic<int64_t> received{0};

  explicit PoolEdge(TestNode::RunMode mode) {
    std::vector<node::NodeRecordPtr> records;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "n" + std::to_string(i);
      nodes.push_back(edge.addNode({.nodeID = id, .runMode = mode}));
      nodes.back()->onRunReceived([this](const orvex::RunRequest&) { received.fetch_add(1); });
      records.push_back(testing::makeRecord(id, {testing::makeProvider("p", "ollama", "", {"m-served"}, 8)}));
    }
    edge.svc->SetRuntimeConfig(testing::makeStore(records), {testing::makeCatalogEntry("m", {{"p", "m-served"}})},
                               {.maxQueue = 1024, .queueTimeout = 60s, .queueTimeoutSet = true});
  }
  static SubmitRunRequest run(const std::string& id, bool background) {
    SubmitRunRequest req;
    req.RunID = id;
    req.ModelGroupKey = "m";
    req.ProviderPool = true;
    req.Background = background;
    req.Prompt = "hello";
    return req;
  }
};

// Provider-pool submissions until the node has the request; every 32
// submissions (all slots taken) the runs are ended outside the timing.
void BM_PoolSubmit(benchmark::State& state) {
  PoolEdge pool(TestNode::RunMode::kHold);
  std::vector<std::string> ids;
  int64_t n = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string id = "r" + std::to_string(n);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pool.edge.svc->SubmitRun(base::Context::Background(), PoolEdge::run(id, true));
    awaitCount(pool.received, ++n);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    ids.push_back(id);
    if (ids.size() == 32) {
      state.PauseTiming();
      for (const auto& done : ids) {
        auto ev = std::make_shared<orvex::RunEvent>();
        ev->set_run_id(done);
        ev->set_type("complete");
        pool.edge.svc->HandleRunLifecycleEvent(ev);
      }
      ids.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_PoolSubmit)->UseRealTime();

// Full cycles: 48 callers keep submitting foreground pool runs to 32 slots;
// each node answers "started" and "complete", the edge publishes them and
// frees the slot, the next waiter is dispatched, the caller reads its run to
// the end and closes it. One iteration is 480 cycles.
void BM_PoolFullCycle(benchmark::State& state) {
  PoolEdge pool(TestNode::RunMode::kComplete);
  constexpr int kCallers = 48;
  constexpr int kPerCaller = 10;
  std::atomic<int64_t> seq{0};
  std::atomic<int64_t> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kPerCaller; ++i) {
          auto r = pool.edge.svc->SubmitRun(base::Context::Background(),
                                            PoolEdge::run("c" + std::to_string(seq.fetch_add(1)), false));
          if (!r.ok()) {
            ++failures;
            continue;
          }
          if (testing::readRunUntilTerminal(**r, 30s).empty()) ++failures;
          (*r)->Close();
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  if (failures.load() > 0) state.SkipWithError("a cycle failed");
  state.SetItemsProcessed(state.iterations() * kCallers * kPerCaller);
}
BENCHMARK(BM_PoolFullCycle)->UseRealTime()->Unit(benchmark::kMillisecond);

// Frames from RouteProviderTunnelFrame (the edge's link thread) to the reader
// of the tunnel handle, 100-byte bodies: router, the tunnel's byte
// accounting, handle queue, reader thread.
void BM_TunnelFrameForwarding(benchmark::State& state) {
  TestEdge edge;
  auto node = edge.addNode({.nodeID = "n1"});
  SubmitProviderTunnelRequest req;
  req.NodeRef = "n1";
  req.RunID = "bench";
  auto t = edge.svc->SubmitProviderTunnel(base::Context::Background(), req);
  if (!t.ok()) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  constexpr int kBatch = 20000;
  std::vector<ProviderTunnelFramePtr> frames;
  for (int i = 0; i < kBatch; ++i) {
    auto f = std::make_shared<orvex::ProviderTunnelFrame>();
    f->set_run_id("bench");
    f->set_tunnel_id("bench-tunnel");
    f->set_sequence(i);
    f->set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY);
    f->set_body(std::string(100, 'x'));
    frames.push_back(std::move(f));
  }
  std::atomic<int64_t> read{0};
  auto queue = (*t)->Stream().Frames;
  std::thread reader([&] {
    ProviderTunnelFramePtr f;
    while (queue->Take(f) == base::ChanStatus::kOk) read.fetch_add(1, std::memory_order_release);
  });
  int64_t routed = 0;
  for (auto _ : state) {
    for (const auto& f : frames) edge.svc->RouteProviderTunnelFrame(f);
    routed += kBatch;
    awaitCount(read, routed);
  }
  state.SetItemsProcessed(routed);
  (*t)->Close();
  reader.join();
}
BENCHMARK(BM_TunnelFrameForwarding)->UseRealTime()->Unit(benchmark::kMillisecond);

// ListNodeSnapshots over 100 nodes with 4 providers each, every slot in
// flight and state.range(0) requests waiting in the queue (placed there
// directly, as admission would, then pumped once by a release).
void BM_ListNodeSnapshots(benchmark::State& state) {
  TestEdge edge;
  std::vector<node::NodeRecordPtr> records;
  StringMap catalogProviders;
  for (int i = 0; i < 100; ++i) {
    const std::string id = "node-" + std::to_string(i);
    edge.registry->Register(std::make_shared<node::NodeEntry>(id, "", nullptr));
    std::vector<config::NodeProviderConf> providers;
    for (int p = 0; p < 4; ++p) {
      providers.push_back(testing::makeProvider("p" + std::to_string(p), p % 2 ? "vllm" : "ollama", "",
                                                {"served-" + std::to_string(p)}, 4, 1, p));
      catalogProviders["p" + std::to_string(p)] = "served-" + std::to_string(p);
    }
    records.push_back(testing::makeRecord(id, providers));
  }
  edge.svc->SetRuntimeConfig(testing::makeStore(records), {testing::makeCatalogEntry("m", catalogProviders)}, {});

  auto& q = *edge.svc->queue();
  SubmitRunRequest req;
  req.ModelGroupKey = "m";
  req.ProviderPool = true;
  const auto resolved = edge.svc->resolveQueueCandidates(req);
  const auto ctx = base::Context::Background();
  const groupPolicy pool = edge.svc->runtimeConfigSnapshot().providerPoolPolicy;
  // Every slot is held (the load a waiting queue comes with), so the requests
  // below wait; the release at the end pumps once, as admission does, and
  // hands its slot to the earliest of them.
  std::vector<uint64_t> held;
  while (true) {
    auto r = q.admitWithReason(ctx, "m", "", "", resolved->candidates, pool, nullptr, false, false);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    held.push_back(r->candidate.leaseID);
    if (held.size() == 100 * 4 * 4) break;
  }
  std::vector<queueItemPtr> items;
  for (int64_t i = 0; i <= state.range(0); ++i) {
    auto item = std::make_shared<queueItem>();
    item->candidates = resolved->candidates;
    item->providerPool = true;
    item->long_ = i % 4 == 0;
    item->reason = "capacity_full";
    items.push_back(item);
    base::MutexLock l(q.mu);
    q.enqueueItemLocked(q.getOrCreateGroupLocked("m", {}), item, edge.svc->resolveQueueCandidatesClosure(req));
  }
  q.releaseLease(held.back(), "complete");
  size_t snapshots = 0;
  for (auto _ : state) {
    auto s = edge.svc->ListNodeSnapshots();
    snapshots += s.size();
    benchmark::DoNotOptimize(s);
  }
  {
    base::MutexLock l(q.mu);
    for (const auto& item : items) q.removeItemLocked("m", item);
  }
  admitResult dispatched;
  if (items.front()->waitCh.TryTake(dispatched) == base::ChanStatus::kOk && dispatched.candidate) {
    q.releaseLease(dispatched.candidate->leaseID, "complete");
  }
  for (size_t i = 0; i + 1 < held.size(); ++i) q.releaseLease(held[i], "complete");
  state.counters["nodes"] = static_cast<double>(snapshots) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListNodeSnapshots)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex::dispatch

BENCHMARK_MAIN();
