// Servers that speak the OpenAI API (vLLM, SGLang, Lemonade, ...), reached
// through provider tunnels: the edge relays the caller's HTTP request as it
// is (adapters.openai_compat, adapters.openai_compat_instances[], providers[]
// of any of the provider types below).
#include "orvex/config/adapter_types/types.h"

namespace orvex::config::adapter_types {
namespace {

// Writes the settings into the payload's openai_compat message, for providers and instances alike.
void fill(const std::string& provider, const std::string& endpoint, const StringMap& headers, int64_t capacity,
          int64_t maxQueue, int64_t queueMS, int64_t requestMS, orvex::AdapterConfig* out) {
  auto* o = out->mutable_openai_compat();
  o->set_provider(provider);
  o->set_endpoint(endpoint);
  // Merges into the map: a header already in the payload under the same name is overwritten,
  // others stay.
  for (const auto& [k, v] : headers) (*o->mutable_headers())[k] = v;
  o->set_capacity(ClampToInt32(capacity));
  o->set_max_queue(ClampToInt32(maxQueue));
  o->set_queue_timeout_ms(ClampToInt32(queueMS));
  o->set_request_timeout_ms(ClampToInt32(requestMS));
}

// The label is derived rather than copied, so a provider that sets only its type still tells the
// node which server it is.
void compileProvider(const NodeProviderConf& p, orvex::AdapterConfig* out) {
  fill(OpenAICompatProviderLabel(p), p.Endpoint, p.Headers, p.Capacity, p.MaxQueue, p.QueueTimeoutMS,
       p.RequestTimeoutMS, out);
}

void compileInstance(const AdaptersConf& a, size_t i, orvex::AdapterConfig* out) {
  const OpenAICompatInstanceConf& inst = a.OpenAICompatInstances.at(i);
  // An instance has no type to fall back on, so its Provider value goes out as written, untrimmed
  // and possibly empty.
  fill(inst.Provider, inst.Endpoint, inst.Headers, inst.Capacity, inst.MaxQueue, inst.QueueTimeoutMS,
       inst.RequestTimeoutMS, out);
}

}  // namespace

std::string OpenAICompatProviderLabel(const NodeProviderConf& p) {
  std::string label = TrimSpace(p.Provider);
  // An explicit label keeps its letter case; only the fallback is lower-cased.
  if (!label.empty()) return label;
  std::string type = ToLower(TrimSpace(p.Type));
  // Each type has a single descriptor, so comparing addresses identifies it. With no Provider set,
  // " SGLang " gives "sglang", while "openai_compat" and "ollama" give "".
  if (type != kOpenAICompat.name && AdapterTypeForProvider(type) == &kOpenAICompat) return type;
  return "";
}

// Entries in providerTypes must be lower-case, because the lookup lower-cases its input before
// comparing. "vllm" belongs here, so such providers are tunnelled, whereas adapters.vllm instances
// are runs.
const AdapterType kOpenAICompat{
    .name = "openai_compat",
    .kind = AdapterKind::kTunnel,
    .providerTypes = {"vllm", "sglang", "lemonade", "vllm-mlx", "openai_api", "openai_compat", "velmora_claude",
                      "velmora_openai"},
    .keys = {{"enabled"},
             {"provider"},
             {"endpoint", orvex::SECRET_KIND_URL_USERINFO},
             {"headers", orvex::SECRET_KIND_VALUE},
             kCapacityKey,
             kMaxQueueKey,
             kQueueTimeoutKey,
             kRequestTimeoutKey},
    .providerKeys = {{"provider"},
                     {"endpoint", orvex::SECRET_KIND_URL_USERINFO},
                     {"headers", orvex::SECRET_KIND_VALUE},
                     {"request_timeout_ms"}},
    .compileProvider = compileProvider,
    .blockEnabled = [](const AdaptersConf& a) { return a.OpenAICompat.Enabled; },
    .instances = [](const AdaptersConf& a) { return instanceViews(a.OpenAICompatInstances); },
    .compileInstance = compileInstance,
};

}  // namespace orvex::config::adapter_types
