#pragma once

#include <string>

#include "orvex/base/result.h"
#include "orvex/config/config.h"
#include "orvex/node/store.h"
#include "orvex/runtime.pb.h"

// Compiles a configured node (NodeRecord) into the NodeConfigPayload the node
// is sent: the adapter instances it must start, in a fixed order (mock,
// directly compiled providers, the instances of each adapter type in registry
// order: Ollama, vLLM and OpenAI-compatible, CLI), and its runtime settings. Pure functions of their arguments: no locks,
// any thread, as long as the record is not changed meanwhile.
namespace orvex::node {

// The payload of rec, or the first error found (and no payload): a provider
// whose type cannot be compiled, or colliding provider ids and instance keys.
// Integer settings wider than the 32-bit message fields are clamped to the
// nearest 32-bit value.
base::Result<orvex::NodeConfigPayload> BuildConfigPayload(const NodeRecord& rec);

// The adapter compiled from one provider that carries its own connection
// settings (no adapter reference), by the adapter type its type means
// (config::AdapterTypeForProvider): "ollama", "openai_compat" or "cli"; a
// type without a provider compile is an error.
base::Result<orvex::AdapterConfig> providerToAdapterConfig(const config::NodeProviderConf& p);

// The upstream label of an OpenAI-compatible provider: its trimmed Provider
// value, else its lower-cased type when that names a known OpenAI-style
// server, else "".
std::string openAICompatProviderLabel(const config::NodeProviderConf& p);

}  // namespace orvex::node
