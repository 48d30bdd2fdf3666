// Servers that speak the OpenAI API, reached over HTTP with the configured
// headers; the edge relays provider tunnels to them.
#include "orvex/agent/adapter_builders/builders.h"
#include "orvex/agent/http_adapter.h"

namespace orvex::agent::adapter_builders {
namespace {

base::Status compile(const orvex::AdapterConfig& cfg, int concurrency, AdapterSpec* spec) {
  const auto& v = cfg.openai_compat();
  if (auto st = CheckHttpURL(v.endpoint(), "endpoint"); !st.ok()) return st;
  spec->baseUrl = v.endpoint();
  SetQueueSettings(spec, v.capacity(), v.max_queue(), v.queue_timeout_ms(), v.request_timeout_ms(), concurrency);
  return base::Status();
}

}  // namespace

const AdapterBuilder kOpenAICompat{
    .type = "openai_compat",
    .category = "model_server",
    .member = orvex::AdapterConfig::kOpenaiCompat,
    .compile = compile,
    .make = [](const AdapterSpec& spec, const HttpClients& clients) -> std::shared_ptr<Adapter> {
      return std::make_shared<HttpAdapter>(spec, clients);
    },
};

}  // namespace orvex::agent::adapter_builders
