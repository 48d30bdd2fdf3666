/*
 * Turns the node's config payload into checked specs, one adapter at a time. CompilePayload
 * settles the concurrency and the keys, then CompileAdapter fills a spec in layers: common fields
 * with the node's default capacity, the type's own compile step, and last the generic settings, so
 * a later layer overrides an earlier one. A failure drops that adapter's spec and becomes a
 * refusal entry, while the rest of the payload goes on.
 */
#include "orvex/agent/adapter_config.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "orvex/agent/adapter_builder.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

int positiveOr(int64_t v, int fallback) { return v > 0 ? static_cast<int>(v) : fallback; }

// A whole number setting within [lo, hi].
base::Result<int64_t> intSetting(const std::string& name, const google::protobuf::Value& value, int64_t lo, int64_t hi) {
  if (value.kind_case() != google::protobuf::Value::kNumberValue) {
    return base::Error(fmt::format("setting {} must be a number", base::Quote(name)));
  }
  double v = value.number_value();
  // The finite and range tests come before the cast, since converting an out-of-range double to an
  // integer is undefined. With bounds 1 and 100000, 8.0 passes, while 2.5 and 0 are refused.
  if (!std::isfinite(v) || v < static_cast<double>(lo) || v > static_cast<double>(hi) || v != std::floor(v)) {
    return base::Error(fmt::format("setting {} must be a whole number between {} and {}", base::Quote(name), lo, hi));
  }
  return static_cast<int64_t>(v);
}

// The settings this node reads, for every type: "capacity", "max_queue",
// "queue_timeout_ms" (override the typed fields; the only way to bound mock
// and cli adapters apart from the node's concurrency) and, for mock,
// "word_delay_ms". Other keys are left alone.
base::Status readSettings(const orvex::AdapterConfig& cfg, AdapterSpec* spec) {
  for (const auto& [name, value] : cfg.settings().fields()) {
    // Starts as a success, so a key that matches no branch passes the check below and is ignored.
    base::Result<int64_t> v = int64_t{0};
    if (name == "word_delay_ms") {
      v = intSetting(name, value, 0, 60000);
      if (v.ok()) spec->wordDelay = std::chrono::milliseconds(*v);
    } else if (name == "capacity") {
      v = intSetting(name, value, 1, 100000);
      if (v.ok()) spec->capacity = static_cast<int>(*v);
    } else if (name == "max_queue") {
      v = intSetting(name, value, 0, 1000000);
      if (v.ok()) spec->maxQueue = static_cast<int>(*v);
    } else if (name == "queue_timeout_ms") {
      v = intSetting(name, value, 0, 86400000);
      if (v.ok()) spec->queueTimeout = std::chrono::milliseconds(*v);
    }
    if (!v.ok()) return v.error();
  }
  return base::Status();
}

}  // namespace

std::string AdapterKey(const orvex::AdapterConfig& cfg) { return cfg.name().empty() ? cfg.type() : cfg.name(); }

base::Result<AdapterSpec> CompileAdapter(const orvex::AdapterConfig& cfg, int concurrency,
                                         const std::vector<std::string>& workspaceRoots) {
  AdapterSpec spec;
  spec.workspaceRoots = workspaceRoots;
  spec.key = AdapterKey(cfg);
  spec.type = cfg.type();
  spec.target = cfg.target();
  spec.enabled = cfg.enabled();
  spec.config = cfg;
  spec.capacity = concurrency;
  const AdapterBuilder* builder = FindAdapterBuilder(cfg.type());
  if (builder == nullptr) return base::Error(fmt::format("unknown adapter type {}", base::Quote(cfg.type())));
  const auto member = cfg.config_case();
  // Must run before compile, which reads its member without checking that it is set. A mock may
  // come with no member, a cli config may not.
  if (member != builder->member && !(builder->memberOptional && member == orvex::AdapterConfig::CONFIG_NOT_SET)) {
    return base::Error(fmt::format("type {} does not match its configuration", base::Quote(cfg.type())));
  }
  if (builder->compile != nullptr) {
    if (auto st = builder->compile(cfg, concurrency, &spec); !st.ok()) return st.error();
  }
  // Must follow compile, which could otherwise overwrite the capacity and queue values: a typed
  // capacity of 4 with a "capacity" setting of 8 ends as 8.
  if (auto st = readSettings(cfg, &spec); !st.ok()) return st.error();
  return spec;
}

CompiledPayload CompilePayload(const orvex::NodeConfigPayload& payload, const std::vector<std::string>& workspaceRoots) {
  CompiledPayload out;
  out.concurrency = positiveOr(payload.runtime().concurrency(), 1);
  std::set<std::string> keys;
  for (const auto& cfg : payload.adapters()) {
    const std::string key = AdapterKey(cfg);
    auto refuse = [&](const std::string& why) {
      out.refused.push_back({key, fmt::format("adapter {}: {}", base::Quote(key), why)});
    };
    // The key is taken even if this adapter is refused below, so a later one with the same key is
    // still a duplicate. An unnamed "mock" also clashes with an adapter named "mock".
    if (!keys.insert(key).second) {
      refuse("duplicate adapter key");
      continue;
    }
    auto spec = CompileAdapter(cfg, out.concurrency, workspaceRoots);
    if (!spec.ok()) {
      refuse(spec.error().Message());
      continue;
    }
    out.adapters.push_back(std::move(*spec));
  }
  return out;
}

}  // namespace orvex::agent
