// Event bus publish costs. The cost of PublishRun must not grow with the
// subscribers of other runs (one hash lookup, no scan), and a publish to one
// run subscriber plus one all-runs subscriber stays well under a microsecond
// when nobody waits on the queues.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orvex/events/bus.h"

namespace orvex::events {
namespace {

RunEventPtr Event(const std::string& runID) {
  auto ev = std::make_shared<orvex::RunEvent>();
  ev->set_run_id(runID);
  ev->set_type("delta");
  ev->set_delta("token");
  return ev;
}

// Publishes to a run nobody subscribed to while state.range(0) subscribers
// listen to other runs.
void BM_PublishRunOtherRunSubscribers(benchmark::State& state) {
  auto bus = NewBus();
  std::vector<Subscription<RunEventQueue>> subs;
  for (int64_t i = 0; i < state.range(0); ++i) subs.push_back(bus->SubscribeRun("other-" + std::to_string(i), 16));
  auto ev = Event("manual-1712345678901234567");
  for (auto _ : state) bus->PublishRun(ev);
  for (auto& s : subs) s.cancel();
}
BENCHMARK(BM_PublishRunOtherRunSubscribers)->Arg(1)->Arg(10)->Arg(1000);

// One subscriber of the run and one of all runs, both drained after every
// publish (the takes are part of the measured time).
void BM_PublishRunOneRunAndOneAllRunsSubscriber(benchmark::State& state) {
  auto bus = NewBus();
  auto run = bus->SubscribeRun("manual-1712345678901234567", 4096);
  auto all = bus->SubscribeAllRuns(4096);
  std::vector<Subscription<RunEventQueue>> others;
  for (int64_t i = 0; i < state.range(0); ++i) others.push_back(bus->SubscribeRun("other-" + std::to_string(i), 16));
  auto ev = Event("manual-1712345678901234567");
  RunEventPtr out;
  for (auto _ : state) {
    bus->PublishRun(ev);
    run.queue->TryTake(out);
    all.queue->TryTake(out);
  }
  run.cancel();
  all.cancel();
  for (auto& s : others) s.cancel();
}
BENCHMARK(BM_PublishRunOneRunAndOneAllRunsSubscriber)->Arg(0)->Arg(1000);

// The same subscribers, drained only every 1,024 publishes, so that the
// measured time is mostly the publish itself.
void BM_PublishRunOneRunAndOneAllRunsSubscriberBatchedDrain(benchmark::State& state) {
  auto bus = NewBus();
  auto run = bus->SubscribeRun("manual-1712345678901234567", 1024);
  auto all = bus->SubscribeAllRuns(1024);
  auto ev = Event("manual-1712345678901234567");
  RunEventPtr out;
  int n = 0;
  for (auto _ : state) {
    bus->PublishRun(ev);
    if (++n == 1024) {
      n = 0;
      while (run.queue->TryTake(out) == base::ChanStatus::kOk) {
      }
      while (all.queue->TryTake(out) == base::ChanStatus::kOk) {
      }
    }
  }
  if (bus->Stats().DroppedRunEvents != 0) state.SkipWithError("events were dropped");
  run.cancel();
  all.cancel();
}
BENCHMARK(BM_PublishRunOneRunAndOneAllRunsSubscriberBatchedDrain);

// A monitor whose queue is full: the publisher drops and counts. (A run's
// own subscriber never drops: it is ended instead, once.)
void BM_PublishRunToAFullQueue(benchmark::State& state) {
  auto bus = NewBus();
  auto run = bus->SubscribeAllRuns(1);
  auto ev = Event("r");
  bus->PublishRun(ev);
  for (auto _ : state) bus->PublishRun(ev);
  run.cancel();
}
BENCHMARK(BM_PublishRunToAFullQueue);

void BM_SubscribeAndCancel(benchmark::State& state) {
  auto bus = NewBus();
  for (auto _ : state) {
    auto sub = bus->SubscribeRun("r", 4096);
    sub.cancel();
  }
}
BENCHMARK(BM_SubscribeAndCancel);

}  // namespace
}  // namespace orvex::events

BENCHMARK_MAIN();
