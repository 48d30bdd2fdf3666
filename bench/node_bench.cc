// Node directory costs: resolving a reference among 1,000 connected nodes
// (by id, alias and display label), listing them in display order, and
// compiling a node's configuration payload.
#include <benchmark/benchmark.h>

#include <string>

#include "orvex/node/mapper.h"
#include "orvex/node/registry.h"

namespace orvex::node {
namespace {

// Each registry benchmark fills its directory before the timed loop, so only the lookup or the
// listing is measured. The resolve benchmarks share one body and differ only in the prefix that
// turns an index into a reference. The payload benchmark uses no registry: it fills one record and
// compiles that same record in every iteration.
constexpr int kNodes = 1000;

std::shared_ptr<Registry> FilledRegistry() {
  auto reg = NewRegistry();
  for (int i = 0; i < kNodes; ++i) {
    reg->Register(std::make_shared<NodeEntry>("node-id-" + std::to_string(i), "alias-" + std::to_string(i)));
  }
  return reg;
}

void ResolveRefs(benchmark::State& state, const std::string& prefix) {
  auto reg = FilledRegistry();
  std::vector<std::string> refs;
  // Indexes 0, 7, 14 up to 994 give 143 references, built here so that string building stays out
  // of the timing.
  for (int i = 0; i < kNodes; i += 7) refs.push_back(prefix + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    auto res = reg->Resolve(refs[i]);
    benchmark::DoNotOptimize(res);
    // Wrapping by comparison keeps i inside refs for however many iterations the library chooses.
    if (++i == refs.size()) i = 0;
  }
}

void BM_ResolveByID(benchmark::State& state) { ResolveRefs(state, "node-id-"); }
void BM_ResolveByAlias(benchmark::State& state) { ResolveRefs(state, "alias-"); }
// FilledRegistry passes no labels, so a reference such as "node7" depends on what the registry
// assigns by itself.
void BM_ResolveByLabel(benchmark::State& state) { ResolveRefs(state, "node"); }
BENCHMARK(BM_ResolveByID);
BENCHMARK(BM_ResolveByAlias);
BENCHMARK(BM_ResolveByLabel);

void BM_ResolveNotFound(benchmark::State& state) { ResolveRefs(state, "missing-"); }
BENCHMARK(BM_ResolveNotFound);

void BM_AllInDisplayOrder(benchmark::State& state) {
  auto reg = FilledRegistry();
  for (auto _ : state) {
    auto all = reg->All();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_AllInDisplayOrder);

void BM_BuildConfigPayload(benchmark::State& state) {
  NodeRecord rec;
  rec.Runtime.Concurrency = 4;
  rec.Adapters.Mock.Enabled = true;
  rec.Adapters.CLI.Enabled = true;
  rec.Adapters.CLI.Profiles["coder"].Command = "agent";
  rec.Adapters.CLI.Profiles["coder"].Args = {"--json", "-q"};
  for (int i = 0; i < 4; ++i) {
    config::NodeProviderConf p;
    p.ID = "p" + std::to_string(i);
    // Odd indexes become "vllm" and even ones "ollama", so the four providers split two and two.
    p.Type = i % 2 ? "vllm" : "ollama";
    p.Endpoint = "http://127.0.0.1:8000/v1";
    p.Headers = {{"Authorization", "Bearer x"}};
    rec.Providers.push_back(p);
    config::OllamaInstanceConf o;
    o.Name = "o" + std::to_string(i);
    o.Enabled = true;
    rec.Adapters.OllamaInstances.push_back(o);
  }
  for (auto _ : state) {
    auto res = BuildConfigPayload(rec);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_BuildConfigPayload);

}  // namespace
}  // namespace orvex::node

BENCHMARK_MAIN();
