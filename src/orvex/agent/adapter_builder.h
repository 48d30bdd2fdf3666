#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/agent/adapter.h"
#include "orvex/agent/adapter_config.h"
#include "orvex/base/result.h"
#include "orvex/runtime.pb.h"

// What the node agent knows of each adapter type, in one builder per type
// (one file each under adapter_builders/, listed in adapter_builder.cc): the
// configuration member the type carries, how its configuration is checked
// into an AdapterSpec, how the adapter is made, and the category its
// capability snapshots report. The edge's side of a type (its configuration
// keys, payload mapping and kind) is its descriptor in
// orvex/config/adapter_type.h.
//
// The builders are constants built once: safe to read from any thread.
namespace orvex::agent {

struct AdapterBuilder {
  // AdapterConfig.type.
  std::string_view type{};
  // The category of its capability snapshots: "agent", "mock" or "model_server".
  std::string_view category{};
  // The AdapterConfig member it must carry; with memberOptional, carrying none
  // is accepted too.
  orvex::AdapterConfig::ConfigCase member = orvex::AdapterConfig::CONFIG_NOT_SET;
  bool memberOptional = false;
  // Checks the member and fills the AdapterSpec from it (base URL, queue settings);
  // concurrency is the node's default capacity. Null: nothing to check.
  // Error texts never show a secret.
  base::Status (*compile)(const orvex::AdapterConfig& cfg, int concurrency, AdapterSpec* spec) = nullptr;
  // Makes the adapter of a checked AdapterSpec (HTTP adapters drive their
  // exchanges on clients).
  std::shared_ptr<Adapter> (*make)(const AdapterSpec& spec, const HttpClients& clients) = nullptr;
};

// Every adapter type the agent builds, in registry order.
const std::vector<const AdapterBuilder*>& AdapterBuilders();

// The builder of a type, or null.
const AdapterBuilder* FindAdapterBuilder(std::string_view type);

// Helpers the builders share.

// An http(s) URL in a setting named field ("base_url", "endpoint"); the
// error shows the URL redacted.
base::Status CheckHttpURL(const std::string& url, const char* field);

// The queue settings of a server adapter: capacity (else concurrency),
// max_queue (else 16), queue_timeout_ms (else 30s), request_timeout_ms
// (else none).
void SetQueueSettings(AdapterSpec* spec, int64_t capacity, int64_t maxQueue, int64_t queueMs, int64_t requestMs,
                      int concurrency);

}  // namespace orvex::agent
