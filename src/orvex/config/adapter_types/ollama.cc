// Ollama servers, reached with runs the node turns into /api/chat requests
// (adapters.ollama, adapters.ollama_instances[], providers[] of type "ollama").
#include "orvex/config/adapter_types/types.h"

namespace orvex::config::adapter_types {
namespace {

// Common to both compile functions, so a provider and an instance with equal settings give equal
// payloads. The five integers share one type, so the compiler won't notice swapped arguments; keep
// the order at both calls.
void fill(const std::string& baseURL, int64_t contextSize, int64_t capacity, int64_t maxQueue, int64_t queueMS,
          int64_t requestMS, orvex::AdapterConfig* out) {
  auto* o = out->mutable_ollama();
  o->set_base_url(baseURL);
  o->set_context_size(ClampToInt32(contextSize));
  o->set_capacity(ClampToInt32(capacity));
  o->set_max_queue(ClampToInt32(maxQueue));
  o->set_queue_timeout_ms(ClampToInt32(queueMS));
  o->set_request_timeout_ms(ClampToInt32(requestMS));
}

// The address comes from BaseURL; a provider's Endpoint is not read for this type.
void compileProvider(const NodeProviderConf& p, orvex::AdapterConfig* out) {
  fill(p.BaseURL, p.ContextSize, p.Capacity, p.MaxQueue, p.QueueTimeoutMS, p.RequestTimeoutMS, out);
}

void compileInstance(const AdaptersConf& a, size_t i, orvex::AdapterConfig* out) {
  // The index counts disabled instances too, matching the positions in the list that instances
  // returns; at() throws std::out_of_range beyond the end.
  const OllamaInstanceConf& inst = a.OllamaInstances.at(i);
  fill(inst.BaseURL, inst.ContextSize, inst.Capacity, inst.MaxQueue, inst.QueueTimeoutMS, inst.RequestTimeoutMS, out);
}

}  // namespace

// The providerKeys omit capacity and the queue keys although compileProvider reads those fields,
// because they belong to the keys common to all providers.
const AdapterType kOllama{
    .name = "ollama",
    .kind = AdapterKind::kRun,
    .providerTypes = {"ollama"},
    .keys = {{"enabled"},
             {"base_url", orvex::SECRET_KIND_URL_USERINFO},
             {"context_size"},
             kCapacityKey,
             kMaxQueueKey,
             kQueueTimeoutKey,
             kRequestTimeoutKey},
    .providerKeys = {{"base_url", orvex::SECRET_KIND_URL_USERINFO}, {"context_size"}, {"request_timeout_ms"}},
    .compileProvider = compileProvider,
    .blockEnabled = [](const AdaptersConf& a) { return a.Ollama.Enabled; },
    .instances = [](const AdaptersConf& a) { return instanceViews(a.OllamaInstances); },
    .compileInstance = compileInstance,
};

}  // namespace orvex::config::adapter_types
