#pragma once

#include "orvex/config/adapter_type.h"

// The descriptors of the adapter types, one per file in this directory,
// gathered by the registry (adapter_type.cc). Constants: safe from any thread.
namespace orvex::config::adapter_types {

extern const AdapterType kMock;          // mock.cc
extern const AdapterType kCLI;           // cli.cc
extern const AdapterType kOllama;        // ollama.cc
extern const AdapterType kVllm;          // vllm.cc
extern const AdapterType kOpenAICompat;  // openai_compat.cc

// The upstream label of an OpenAI-compatible provider: its trimmed Provider
// value, else its lower-cased type when that names an OpenAI-style server
// (one of kOpenAICompat's provider types other than "openai_compat"), else "".
std::string OpenAICompatProviderLabel(const NodeProviderConf& p);

// Helpers the descriptors share.
template <class Inst>
std::vector<AdapterInstance> instanceViews(const std::vector<Inst>& list) {
  std::vector<AdapterInstance> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back({i.Name, i.Enabled, i.Capacity, i.MaxQueue, i.QueueTimeoutMS});
  return out;
}

// The queue keys every server adapter takes.
inline constexpr AdapterConfigKey kCapacityKey{"capacity"};
inline constexpr AdapterConfigKey kMaxQueueKey{"max_queue"};
inline constexpr AdapterConfigKey kQueueTimeoutKey{"queue_timeout_ms"};
inline constexpr AdapterConfigKey kRequestTimeoutKey{"request_timeout_ms"};

}  // namespace orvex::config::adapter_types
