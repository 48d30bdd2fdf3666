#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::dispatch {

// Free-form run input: JSON-like values (null, boolean, number, string, list,
// nested map) keyed by name.
using RunInput = nlohmann::json::object_t;
using StringMap = std::map<std::string, std::string>;

// A caller's run submission. Passed by value; the maps are copied before
// anything is changed or sent.
struct SubmitRunRequest {
  std::string NodeRef;        // direct path: node id, alias, display label, or empty for the only node
  std::string RunID;          // empty: a new one is made (NewRunID)
  std::string ModelGroupKey;  // model group; for a provider pool the catalog model id
  std::string Adapter;
  std::string Target;
  std::string SessionID;  // empty: "default"
  std::string Workspace;
  std::string Prompt;
  std::optional<RunInput> Input;
  bool Background = false;
  int64_t TimeoutSec = 0;  // 0 or less: 30
  int64_t MaxQueue = 0;
  int64_t QueueTimeoutMS = 0;
  std::optional<StringMap> Metadata;
  int64_t EstimatedInputTokens = 0;
  std::string ContextClass;  // "long" marks a long-context run
  bool ProviderPool = false;
};

// Where and how a run (or tunnel) was dispatched.
struct RunDispatch {
  std::string RunID;
  std::string NodeID;
  std::string NodeLabel;
  std::string ModelGroupKey;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
  bool Background = false;
  int64_t TimeoutSec = 0;
  int64_t EstimatedInputTokens = 0;
  std::string ContextClass;
  std::string ProviderID;
  std::string ProviderType;
  std::string ExecutionPath;
  std::string QueueReason;
};

}  // namespace orvex::dispatch
