// vLLM servers, reached over HTTP (the OpenAI API).
#include "orvex/agent/adapter_builders/builders.h"
#include "orvex/agent/http_adapter.h"

namespace orvex::agent::adapter_builders {
namespace {

base::Status compile(const orvex::AdapterConfig& cfg, int concurrency, AdapterSpec* spec) {
  // CompileAdapter has already matched the member to the type, so this reads the vllm config that
  // was sent.
  const auto& v = cfg.vllm();
  // The field name passed here appears in the error, so it follows this config's "endpoint", not
  // "base_url".
  if (auto st = CheckHttpURL(v.endpoint(), "endpoint"); !st.ok()) return st;
  spec->baseUrl = v.endpoint();
  // A queue_timeout_ms of 0 becomes 30000 ms here; readSettings may still replace it afterwards.
  SetQueueSettings(spec, v.capacity(), v.max_queue(), v.queue_timeout_ms(), v.request_timeout_ms(), concurrency);
  return base::Status();
}

}  // namespace

const AdapterBuilder kVllm{
    .type = "vllm",
    .category = "model_server",
    .member = orvex::AdapterConfig::kVllm,
    .compile = compile,
    .make = [](const AdapterSpec& spec, const HttpClients& clients) -> std::shared_ptr<Adapter> {
      return std::make_shared<HttpAdapter>(spec, clients);
    },
};

}  // namespace orvex::agent::adapter_builders
