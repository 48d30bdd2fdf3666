#include "orvex/agent/adapter_config.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "orvex/agent/marker_regex.h"
#include "orvex/base/format.h"
#include "orvex/config/secrets.h"

namespace orvex::agent {
namespace {

int positiveOr(int64_t v, int fallback) { return v > 0 ? static_cast<int>(v) : fallback; }

bool isHttpUrl(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

// A whole number setting within [lo, hi].
base::Result<int64_t> intSetting(const std::string& name, const google::protobuf::Value& value, int64_t lo, int64_t hi) {
  if (value.kind_case() != google::protobuf::Value::kNumberValue) {
    return base::Error(fmt::format("setting {} must be a number", base::Quote(name)));
  }
  double v = value.number_value();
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

base::Status checkCli(const orvex::CLIAdapterConfig& cli) {
  if (cli.profiles().empty()) return base::Error("cli adapter has no profiles");
  for (const auto& [name, p] : cli.profiles()) {
    if (p.command().empty()) return base::Error(fmt::format("profile {}: command is empty", base::Quote(name)));
    if (p.response_idle_timeout_ms() < 0 || p.startup_idle_timeout_ms() < 0) {
      return base::Error(fmt::format("profile {}: idle time-outs must not be negative", base::Quote(name)));
    }
    for (int i = 0; i < p.env_size(); ++i) {
      const std::string& e = p.env(i);
      if (e.find('=') == std::string::npos || e.front() == '=') {
        // The entry itself is not shown: it may be a secret.
        return base::Error(fmt::format("profile {}: env entry {} is not NAME=VALUE", base::Quote(name), i));
      }
    }
    if (!p.completion_marker().regex().empty()) {
      if (!MarkerRegex::Compile(p.completion_marker().regex()).ok()) {
        return base::Error(fmt::format("profile {}: bad completion regex {}", base::Quote(name),
                                       base::Quote(p.completion_marker().regex())));
      }
    }
  }
  return base::Status();
}

void setQueue(AdapterSpec* spec, int64_t capacity, int64_t maxQueue, int64_t queueMs, int64_t requestMs,
              int concurrency) {
  spec->capacity = positiveOr(capacity, concurrency);
  spec->maxQueue = positiveOr(maxQueue, 16);
  spec->queueTimeout = std::chrono::milliseconds(queueMs > 0 ? queueMs : 30000);
  spec->requestTimeout = std::chrono::milliseconds(requestMs > 0 ? requestMs : 0);
}

base::Status checkUrl(const std::string& url, const char* field) {
  if (url.empty()) return base::Error(fmt::format("{} is empty", field));
  if (!isHttpUrl(url)) {
    return base::Error(fmt::format("{} {} is not an http(s) URL", field, base::Quote(config::RedactURL(url))));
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
  using C = orvex::AdapterConfig;
  const auto member = cfg.config_case();
  auto mismatch = [&]() {
    return base::Error(fmt::format("type {} does not match its configuration", base::Quote(cfg.type())));
  };
  if (cfg.type() == "mock") {
    if (member != C::kMock && member != C::CONFIG_NOT_SET) return mismatch();
  } else if (cfg.type() == "cli") {
    if (member != C::kCli) return mismatch();
    if (auto st = checkCli(cfg.cli()); !st.ok()) return st.error();
  } else if (cfg.type() == "ollama") {
    if (member != C::kOllama) return mismatch();
    const auto& o = cfg.ollama();
    if (auto st = checkUrl(o.base_url(), "base_url"); !st.ok()) return st.error();
    spec.baseUrl = o.base_url();
    setQueue(&spec, o.capacity(), o.max_queue(), o.queue_timeout_ms(), o.request_timeout_ms(), concurrency);
  } else if (cfg.type() == "vllm") {
    if (member != C::kVllm) return mismatch();
    const auto& v = cfg.vllm();
    if (auto st = checkUrl(v.endpoint(), "endpoint"); !st.ok()) return st.error();
    spec.baseUrl = v.endpoint();
    setQueue(&spec, v.capacity(), v.max_queue(), v.queue_timeout_ms(), v.request_timeout_ms(), concurrency);
  } else if (cfg.type() == "openai_compat") {
    if (member != C::kOpenaiCompat) return mismatch();
    const auto& v = cfg.openai_compat();
    if (auto st = checkUrl(v.endpoint(), "endpoint"); !st.ok()) return st.error();
    spec.baseUrl = v.endpoint();
    setQueue(&spec, v.capacity(), v.max_queue(), v.queue_timeout_ms(), v.request_timeout_ms(), concurrency);
  } else {
    return base::Error(fmt::format("unknown adapter type {}", base::Quote(cfg.type())));
  }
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
