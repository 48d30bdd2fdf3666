// vLLM servers configured as adapters (adapters.vllm,
// adapters.vllm_instances[]). A providers[] entry of type "vllm" is an
// OpenAI-compatible provider (openai_compat.cc).
#include "orvex/config/adapter_types/types.h"

namespace orvex::config::adapter_types {
namespace {

// Fills the payload from one instance directly, as no provider path shares this mapping.
void compileInstance(const AdaptersConf& a, size_t i, orvex::AdapterConfig* out) {
  // An index past the end throws std::out_of_range before the payload is touched.
  const VllmInstanceConf& inst = a.VllmInstances.at(i);
  auto* v = out->mutable_vllm();
  v->set_endpoint(inst.Endpoint);
  v->set_capacity(ClampToInt32(inst.Capacity));
  v->set_max_queue(ClampToInt32(inst.MaxQueue));
  v->set_queue_timeout_ms(ClampToInt32(inst.QueueTimeoutMS));
  v->set_request_timeout_ms(ClampToInt32(inst.RequestTimeoutMS));
}

}  // namespace

// With providerTypes empty, AdapterTypeForProvider can't return this descriptor, so
// compileProvider stays null. FindAdapterType("vllm") does return it, so the two lookups give
// different descriptors for the same word.
const AdapterType kVllm{
    .name = "vllm",
    .kind = AdapterKind::kRun,
    .providerTypes = {},
    .keys = {{"enabled"},
             {"endpoint", orvex::SECRET_KIND_URL_USERINFO},
             kCapacityKey,
             kMaxQueueKey,
             kQueueTimeoutKey,
             kRequestTimeoutKey},
    .blockEnabled = [](const AdaptersConf& a) { return a.Vllm.Enabled; },
    .instances = [](const AdaptersConf& a) { return instanceViews(a.VllmInstances); },
    .compileInstance = compileInstance,
};

}  // namespace orvex::config::adapter_types
