// Reading a usage report out of a model server's answer: the agent's scan
// (ReadUsage) beside its anchor, a full parse of the answer read with
// UsageFromJson, on a non-streamed answer and on the last event of a stream.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "orvex/agent/usage_scan.h"

namespace {

const std::string kWhole =
    R"({"id":"chatcmpl-fixed","object":"chat.completion","created":1700000000,"model":"bench","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"one two three four five six seven eight"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":8,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":0},)"
    R"("completion_tokens_details":{"reasoning_tokens":0}}})";
const std::string kLastEvent =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"bench","choices":[],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":8,"total_tokens":13}})";

void BM_ReadUsage(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    orvex::Usage u;
    benchmark::DoNotOptimize(orvex::agent::ReadUsage(*text, &u));
    benchmark::DoNotOptimize(u);
  }
}

void BM_FullParse(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    orvex::Usage u;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    benchmark::DoNotOptimize(orvex::agent::UsageFromJson(j, &u));
    benchmark::DoNotOptimize(u);
  }
}

BENCHMARK_CAPTURE(BM_ReadUsage, whole_answer, &kWhole);
BENCHMARK_CAPTURE(BM_FullParse, whole_answer, &kWhole);
BENCHMARK_CAPTURE(BM_ReadUsage, last_stream_event, &kLastEvent);
BENCHMARK_CAPTURE(BM_FullParse, last_stream_event, &kLastEvent);

}  // namespace

BENCHMARK_MAIN();
