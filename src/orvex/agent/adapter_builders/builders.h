#pragma once

#include "orvex/agent/adapter_builder.h"

// The builders of the adapter types, one per file in this directory, gathered
// by the registry (adapter_builder.cc). Constants: safe from any thread.
namespace orvex::agent::adapter_builders {

extern const AdapterBuilder kMock;          // mock.cc
extern const AdapterBuilder kCLI;           // cli.cc
extern const AdapterBuilder kOllama;        // ollama.cc
extern const AdapterBuilder kVllm;          // vllm.cc
extern const AdapterBuilder kOpenAICompat;  // openai_compat.cc

}  // namespace orvex::agent::adapter_builders
