#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "orvex/base/result.h"
#include "orvex/runtime.pb.h"

namespace orvex::agent {

// The node-side view of one AdapterConfig, checked and with its defaults
// applied. A plain value.
struct AdapterSpec {
  std::string key;   // the instance name, or the type for an unnamed adapter
  std::string type;  // "mock", "cli", "ollama", "vllm" or "openai_compat"
  std::string target;
  bool enabled = true;
  int capacity = 1;                            // concurrent work on this node
  int maxQueue = 16;                           // work that may wait beyond capacity
  std::chrono::milliseconds queueTimeout{30000};
  std::chrono::milliseconds requestTimeout{0};  // 0: the work's own time-out only
  std::string baseUrl;                         // http-backed adapters
  std::chrono::milliseconds wordDelay{0};      // mock: pause before each word
  // cli: the canonical directories a run's workspace may lie under; from the
  // agent's own flags, never from the edge (see workspace.h).
  std::vector<std::string> workspaceRoots;
  orvex::AdapterConfig config;                 // as received
};

// One adapter the payload asked for and the node refused.
struct AdapterRefusal {
  std::string key;
  std::string error;
};

// What applying a payload yields: the adapters to build and the refused ones.
struct CompiledPayload {
  std::vector<AdapterSpec> adapters;
  std::vector<AdapterRefusal> refused;
  int concurrency = 1;
};

// Checks every AdapterConfig of the payload on its own: an unknown type, a
// config member of another type, a bad setting or a duplicate key refuses that
// adapter only ("adapter %q: ..."), the others are kept. workspaceRoots go
// into every AdapterSpec. Error texts never show a secret (URLs are redacted).
CompiledPayload CompilePayload(const orvex::NodeConfigPayload& payload,
                               const std::vector<std::string>& workspaceRoots = {});

// One adapter from its config; concurrency is the node's default capacity.
base::Result<AdapterSpec> CompileAdapter(const orvex::AdapterConfig& cfg, int concurrency,
                                         const std::vector<std::string>& workspaceRoots = {});

// The key an AdapterConfig is addressed by: its name, or its type when unnamed.
std::string AdapterKey(const orvex::AdapterConfig& cfg);

}  // namespace orvex::agent
