#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/config/config.h"
#include "orvex/options.pb.h"
#include "orvex/runtime.pb.h"

// What the edge knows of each adapter type, in one descriptor per type (one
// file each under adapter_types/, listed in adapter_type.cc): its name on the
// wire, how the edge reaches it (a run or a provider tunnel), which provider
// types mean it, its configuration keys and which of them hold secrets, and
// how its configuration maps into the node's configuration payload. The
// configuration loader, the payload compiler, candidate resolution and the
// queue snapshots read the descriptors instead of naming types; the agent's
// side (how a node builds an adapter of the type) is registered by the agent
// library (orvex/agent/adapter_builder.h).
//
// The descriptors are constants built once: safe to read from any thread.
namespace orvex::config {

// How admitted work of an adapter type reaches its node.
enum class AdapterKind {
  kRun,     // a RunRequest, answered with run events
  kTunnel,  // a provider tunnel: the raw HTTP request, answered with tunnel frames
};

// One configuration key of an adapter type and how it holds a secret
// (SECRET_KIND_NONE: not a secret). The payload field the key maps to carries
// the same `secret` option, by which every view redacts it (secrets.h).
struct AdapterConfigKey {
  std::string_view name{};
  orvex::SecretKind secret = orvex::SECRET_KIND_NONE;
};

// One instance of an adapter type as resolution and snapshots read it: a
// legacy block's or an adapters.<type>_instances entry's queue settings.
struct AdapterInstance {
  std::string name;
  bool enabled = false;
  int64_t capacity = 0;
  int64_t maxQueue = 0;
  int64_t queueTimeoutMS = 0;
};

struct AdapterType {
  // The type on the wire (AdapterConfig.type) and under adapters: in the
  // configuration file.
  std::string_view name{};
  AdapterKind kind = AdapterKind::kRun;
  // The providers[].type values (trimmed, lower-cased) that mean this type.
  std::vector<std::string_view> providerTypes{};
  // The keys of adapters.<name> and of each adapters.<name>_instances entry
  // (which also takes "name").
  std::vector<AdapterConfigKey> keys{};
  // The providers[] keys a provider of this type reads besides the common
  // ones (id, type, models, capacity, ...): its connection settings.
  std::vector<AdapterConfigKey> providerKeys{};

  // Fills the payload's adapter from a provider that carries its own
  // connection settings (type, enabled and name are set by the caller);
  // null: providers of this type need an adapter reference.
  void (*compileProvider)(const NodeProviderConf& p, orvex::AdapterConfig* out) = nullptr;
  // Whether adapters.<name> (the single legacy block) is enabled; null: none.
  bool (*blockEnabled)(const AdaptersConf& a) = nullptr;
  // adapters.<name>_instances in configuration order; null: the type has no
  // instance list.
  std::vector<AdapterInstance> (*instances)(const AdaptersConf& a) = nullptr;
  // Fills the payload's adapter from adapters.<name>_instances[i] (type,
  // enabled and name are set by the caller). Set exactly when instances is.
  void (*compileInstance)(const AdaptersConf& a, size_t i, orvex::AdapterConfig* out) = nullptr;

  // "<name>_instances".
  std::string instancesKey() const { return std::string(name) + "_instances"; }
};

// Every adapter type, in registry order (the order of instances in payloads,
// resolution and snapshots).
const std::vector<const AdapterType*>& AdapterTypes();

// The type named name, or null.
const AdapterType* FindAdapterType(std::string_view name);

// The type a provider type means (trimmed and lower-cased first), or null.
const AdapterType* AdapterTypeForProvider(std::string_view providerType);

// Configuration integers are 64-bit, the payload's fields 32-bit: a value out
// of range keeps its sign and becomes the largest value the field holds
// instead of wrapping around (a huge time-out must not turn negative).
int32_t ClampToInt32(int64_t v);

}  // namespace orvex::config
