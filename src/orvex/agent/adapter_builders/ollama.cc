// Ollama servers, reached over HTTP (/api/chat).
#include "orvex/agent/adapter_builders/builders.h"
#include "orvex/agent/http_adapter.h"

namespace orvex::agent::adapter_builders {
namespace {

base::Status compile(const orvex::AdapterConfig& cfg, int concurrency, AdapterSpec* spec) {
  const auto& o = cfg.ollama();
  // Nothing is written to the spec until the URL has passed.
  if (auto st = CheckHttpURL(o.base_url(), "base_url"); !st.ok()) return st;
  spec->baseUrl = o.base_url();
  // Limits that are zero or negative take defaults: with capacity 0 and a node concurrency of 4,
  // the capacity becomes 4.
  SetQueueSettings(spec, o.capacity(), o.max_queue(), o.queue_timeout_ms(), o.request_timeout_ms(), concurrency);
  return base::Status();
}

}  // namespace

const AdapterBuilder kOllama{
    .type = "ollama",
    .category = "model_server",
    .member = orvex::AdapterConfig::kOllama,
    .compile = compile,
    .make = [](const AdapterSpec& spec, const HttpClients& clients) -> std::shared_ptr<Adapter> {
      return std::make_shared<HttpAdapter>(spec, clients);
    },
};

}  // namespace orvex::agent::adapter_builders
