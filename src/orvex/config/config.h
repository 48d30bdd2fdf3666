#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/result.h"

// Configuration records of the edge: what every configured node runs (its
// adapters and providers) and the model catalog. Plain data, read from the
// edge's configuration file by a loader outside this library and never
// changed afterwards: a configuration change builds new records. Each field's
// comment names its configuration key; "(secret)" marks a field that holds a
// credential: the loader accepts "${ENV_NAME}" for its value, and its wire
// field carries the `secret` option by which every view redacts it
// (secrets.h).
// Safe to read from any thread once built.
namespace orvex::config {

using StringMap = std::map<std::string, std::string>;

// runtime
struct RuntimeConf {
  int64_t Concurrency = 0;  // concurrency
};

// ollama (legacy single adapter)
struct OllamaConf {
  bool Enabled = false;          // enabled
  std::string BaseURL;           // base_url (secret: its user information)
  int64_t ContextSize = 0;       // context_size
  int64_t Capacity = 0;          // capacity
  int64_t MaxQueue = 0;          // max_queue
  int64_t QueueTimeoutMS = 0;    // queue_timeout_ms
  int64_t RequestTimeoutMS = 0;  // request_timeout_ms
};

// ollama_instances[]
struct OllamaInstanceConf {
  std::string Name;              // name
  bool Enabled = false;          // enabled
  std::string BaseURL;           // base_url (secret: its user information)
  int64_t ContextSize = 0;       // context_size
  int64_t Capacity = 0;          // capacity
  int64_t MaxQueue = 0;          // max_queue
  int64_t QueueTimeoutMS = 0;    // queue_timeout_ms
  int64_t RequestTimeoutMS = 0;  // request_timeout_ms
};

// vllm (legacy single adapter)
struct VllmConf {
  bool Enabled = false;          // enabled
  std::string Endpoint;          // endpoint (secret: its user information)
  int64_t Capacity = 0;          // capacity
  int64_t MaxQueue = 0;          // max_queue
  int64_t QueueTimeoutMS = 0;    // queue_timeout_ms
  int64_t RequestTimeoutMS = 0;  // request_timeout_ms
};

// vllm_instances[]
struct VllmInstanceConf {
  std::string Name;              // name
  bool Enabled = false;          // enabled
  std::string Endpoint;          // endpoint (secret: its user information)
  int64_t Capacity = 0;          // capacity
  int64_t MaxQueue = 0;          // max_queue
  int64_t QueueTimeoutMS = 0;    // queue_timeout_ms
  int64_t RequestTimeoutMS = 0;  // request_timeout_ms
};

// openai_compat (legacy single adapter)
struct OpenAICompatConf {
  bool Enabled = false;          // enabled
  std::string Provider;          // provider
  std::string Endpoint;          // endpoint (secret: its user information)
  StringMap Headers;             // headers (secret: the values)
  int64_t Capacity = 0;          // capacity
  int64_t MaxQueue = 0;          // max_queue
  int64_t QueueTimeoutMS = 0;    // queue_timeout_ms
  int64_t RequestTimeoutMS = 0;  // request_timeout_ms
};

// openai_compat_instances[]
struct OpenAICompatInstanceConf {
  std::string Name;              // name
  bool Enabled = false;          // enabled
  std::string Provider;          // provider
  std::string Endpoint;          // endpoint (secret: its user information)
  StringMap Headers;             // headers (secret: the values)
  int64_t Capacity = 0;          // capacity
  int64_t MaxQueue = 0;          // max_queue
  int64_t QueueTimeoutMS = 0;    // queue_timeout_ms
  int64_t RequestTimeoutMS = 0;  // request_timeout_ms
};

// completion_marker
struct CompletionMarkerConf {
  std::string Line;   // line
  std::string Regex;  // regex
  // True when neither a line nor a regular expression is set.
  bool Empty() const { return Line.empty() && Regex.empty(); }
};

// cli.profiles.<name>
struct CLIProfileConf {
  std::string Command;                    // command
  std::vector<std::string> Args;          // args
  std::vector<std::string> Env;           // env: NAME=VALUE (secret: the values)
  bool Persistent = false;                // persistent
  bool Terminal = false;                  // terminal
  int64_t ResponseIdleTimeoutMS = 0;      // response_idle_timeout_ms
  int64_t StartupIdleTimeoutMS = 0;       // startup_idle_timeout_ms
  std::string OutputFormat;               // output_format
  CompletionMarkerConf CompletionMarker;  // completion_marker
  std::string Mode;                       // mode
  std::vector<std::string> ResumeArgs;    // resume_args
  bool NoDoubleDash = false;              // no_double_dash
};

// cli
struct CLIConf {
  bool Enabled = false;                             // enabled
  std::map<std::string, CLIProfileConf> Profiles;   // profiles
};

// mock
struct MockConf {
  bool Enabled = false;  // enabled
};

// adapters
struct AdaptersConf {
  OllamaConf Ollama;                                            // ollama
  VllmConf Vllm;                                                // vllm
  OpenAICompatConf OpenAICompat;                                // openai_compat
  CLIConf CLI;                                                  // cli
  MockConf Mock;                                                // mock
  std::vector<OllamaInstanceConf> OllamaInstances;              // ollama_instances (omitted when empty)
  std::vector<VllmInstanceConf> VllmInstances;                  // vllm_instances (omitted when empty)
  std::vector<OpenAICompatInstanceConf> OpenAICompatInstances;  // openai_compat_instances (omitted when empty)
};

using Category = std::string;

// providers[]: one provider of a node. Every key except id, type and
// category is omitted when empty.
struct NodeProviderConf {
  std::string ID;                                   // id
  std::string Type;                                 // type
  config::Category Category;                        // category
  std::string Adapter;                              // adapter
  std::vector<std::string> Models;                  // models
  std::string Health;                               // health
  int64_t Capacity = 0;                             // capacity
  int64_t TotalContextTokens = 0;                   // total_context_tokens
  int64_t LongContextCapacity = 0;                  // long_context_capacity
  int64_t MaxQueue = 0;                             // max_queue
  int64_t QueueTimeoutMS = 0;                       // queue_timeout_ms
  int64_t Priority = 0;                             // priority
  std::vector<std::string> LifecycleCapabilities;   // lifecycle_capabilities
  std::optional<bool> Enabled;                      // enabled (absent means enabled)
  std::string Provider;                             // provider
  std::string Endpoint;                             // endpoint (secret: its user information)
  std::string BaseURL;                              // base_url (secret: its user information)
  StringMap Headers;                                // headers (secret: the values)
  std::string Command;                              // command
  std::vector<std::string> Args;                    // args
  std::vector<std::string> Env;                     // env: NAME=VALUE (secret: the values)
  std::string Mode;                                 // mode
  std::vector<std::string> ResumeArgs;              // resume_args
  bool NoDoubleDash = false;                        // no_double_dash
  std::string OutputFormat;                         // output_format
  int64_t ContextSize = 0;                          // context_size
  int64_t RequestTimeoutMS = 0;                     // request_timeout_ms

  // Rejects what the node configuration compiler would reject for this
  // provider on its own: a provider without an adapter reference whose type
  // cannot be compiled ("provider %q: unsupported type %q for provider-first
  // compile").
  base::Status Validate() const;
};

// model_catalog[]: one public model (a provider pool).
struct ModelCatalogEntry {
  std::string ID;                          // id
  std::string DisplayName;                 // display_name (omitted when empty)
  int64_t ContextWindowTokens = 0;         // context_window_tokens (omitted when empty)
  int64_t DefaultMaxTokens = 0;            // default_max_tokens (omitted when empty)
  int64_t MinMaxTokens = 0;                // min_max_tokens (omitted when empty)
  int64_t DefaultThinkingTokenBudget = 0;  // default_thinking_token_budget (omitted when empty)
  std::optional<StringMap> Providers;      // providers: provider id -> served model name
};

// NormalizeProviderType maps a provider type to the adapter type it means (trimmed, lower-cased; see
// adapter_type.h): an OpenAI-style server type to "openai_compat", "cli"/"ollama" to themselves; any
// other type comes back exactly as given.
std::string NormalizeProviderType(const std::string& t);

// A provider is enabled unless its optional enabled flag is present and false.
inline bool ProviderEnabled(const NodeProviderConf& p) { return p.Enabled.value_or(true); }

// TrimSpace removes leading and trailing white space (ASCII and the Unicode
// space characters); ToLower lower-cases ASCII letters. Helpers shared by the
// configuration consumers.
std::string TrimSpace(const std::string& s);
std::string ToLower(std::string s);

}  // namespace orvex::config
