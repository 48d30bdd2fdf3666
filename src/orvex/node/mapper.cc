#include "orvex/node/mapper.h"

#include <cstdint>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "orvex/base/format.h"

namespace orvex::node {
namespace {

// Configuration integers are 64-bit, the message fields 32-bit: a value out
// of range keeps its sign and becomes the largest value the field holds
// instead of wrapping around (a huge time-out must not turn negative).
int32_t clampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

template <class Repeated>
void copyStrings(const std::vector<std::string>& from, Repeated* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& s : from) to->Add(std::string(s));
}

void copyHeaders(const config::StringMap& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

bool isOpenAIStyleServerType(const std::string& s) {
  return s == "vllm" || s == "sglang" || s == "lemonade" || s == "vllm-mlx" || s == "openai_api" ||
         s == "velmora_claude" || s == "velmora_openai";
}

void fillCLIProfile(const config::CLIProfileConf& p, orvex::CLIProfileConfig* out) {
  out->set_command(p.Command);
  copyStrings(p.Args, out->mutable_args());
  copyStrings(p.Env, out->mutable_env());
  out->set_persistent(p.Persistent);
  out->set_terminal(p.Terminal);
  out->set_response_idle_timeout_ms(clampToInt32(p.ResponseIdleTimeoutMS));
  out->set_startup_idle_timeout_ms(clampToInt32(p.StartupIdleTimeoutMS));
  out->set_output_format(p.OutputFormat);
  if (!p.CompletionMarker.Empty()) {
    auto* marker = out->mutable_completion_marker();
    marker->set_line(p.CompletionMarker.Line);
    marker->set_regex(p.CompletionMarker.Regex);
  }
  out->set_mode(p.Mode);
  copyStrings(p.ResumeArgs, out->mutable_resume_args());
  out->set_no_double_dash(p.NoDoubleDash);
}

// Records the instance key (kind + ":" + name) of one enabled instance and
// checks the bare name against the directly compiled provider ids.
base::Status claimInstanceKey(const std::string& kind, const std::string& name,
                              std::unordered_set<std::string>& instanceKeys,
                              const std::unordered_set<std::string>& providerIDs) {
  if (!instanceKeys.insert(kind + ":" + name).second) {
    return base::Error(fmt::format("duplicate {} instance name {}", kind, base::Quote(name)));
  }
  if (providerIDs.contains(name)) {
    return base::Error(fmt::format("{} adapter instance key {} conflicts with provider id", kind, base::Quote(name)));
  }
  return {};
}

}  // namespace

std::string openAICompatProviderLabel(const config::NodeProviderConf& p) {
  std::string label = config::TrimSpace(p.Provider);
  if (!label.empty()) return label;
  std::string type = config::ToLower(config::TrimSpace(p.Type));
  if (isOpenAIStyleServerType(type)) return type;
  return "";
}

base::Result<orvex::AdapterConfig> providerToAdapterConfig(const config::NodeProviderConf& p) {
  const std::string norm = config::NormalizeProviderType(p.Type);
  orvex::AdapterConfig out;
  if (norm == "ollama") {
    out.set_type("ollama");
    out.set_enabled(true);
    out.set_name(p.ID);
    auto* o = out.mutable_ollama();
    o->set_base_url(p.BaseURL);
    o->set_context_size(clampToInt32(p.ContextSize));
    o->set_capacity(clampToInt32(p.Capacity));
    o->set_max_queue(clampToInt32(p.MaxQueue));
    o->set_queue_timeout_ms(clampToInt32(p.QueueTimeoutMS));
    o->set_request_timeout_ms(clampToInt32(p.RequestTimeoutMS));
    return out;
  }
  if (norm == "openai_compat") {
    out.set_type("openai_compat");
    out.set_enabled(true);
    out.set_name(p.ID);
    auto* o = out.mutable_openai_compat();
    o->set_provider(openAICompatProviderLabel(p));
    o->set_endpoint(p.Endpoint);
    copyHeaders(p.Headers, o->mutable_headers());
    o->set_capacity(clampToInt32(p.Capacity));
    o->set_max_queue(clampToInt32(p.MaxQueue));
    o->set_queue_timeout_ms(clampToInt32(p.QueueTimeoutMS));
    o->set_request_timeout_ms(clampToInt32(p.RequestTimeoutMS));
    return out;
  }
  if (norm == "cli") {
    out.set_type("cli");
    out.set_enabled(true);
    out.set_name(p.ID);
    orvex::CLIProfileConfig& prof = (*out.mutable_cli()->mutable_profiles())[p.ID];
    prof.set_command(p.Command);
    copyStrings(p.Args, prof.mutable_args());
    copyStrings(p.Env, prof.mutable_env());
    prof.set_mode(p.Mode);
    prof.set_output_format(p.OutputFormat);
    copyStrings(p.ResumeArgs, prof.mutable_resume_args());
    prof.set_no_double_dash(p.NoDoubleDash);
    return out;
  }
  return base::Error(fmt::format("provider {}: unsupported type {} for provider-first compile", base::Quote(p.ID),
                                 base::Quote(p.Type)));
}

base::Result<orvex::NodeConfigPayload> BuildConfigPayload(const NodeRecord& rec) {
  orvex::NodeConfigPayload payload;
  payload.mutable_runtime()->set_concurrency(clampToInt32(rec.Runtime.Concurrency));
  const config::AdaptersConf& ad = rec.Adapters;
  auto* adapters = payload.mutable_adapters();

  if (ad.Mock.Enabled) {
    auto* a = adapters->Add();
    a->set_type("mock");
    a->set_enabled(true);
    a->mutable_mock();
  }

  // Providers with an adapter reference run on an instance declared
  // elsewhere: they add nothing here and claim no id.
  std::unordered_set<std::string> providerIDs;
  for (const auto& p : rec.Providers) {
    if (!p.Adapter.empty()) continue;
    if (ad.Mock.Enabled && p.ID == "mock") {
      return base::Error(
          fmt::format("provider id {} conflicts with explicit mock adapter instance key", base::Quote(p.ID)));
    }
    if (!providerIDs.insert(p.ID).second) {
      return base::Error(fmt::format("duplicate provider id {}", base::Quote(p.ID)));
    }
    auto compiled = providerToAdapterConfig(p);
    if (!compiled.ok()) return compiled.error();
    *adapters->Add() = std::move(compiled).value();
  }

  std::unordered_set<std::string> instanceKeys;
  for (const auto& inst : ad.OllamaInstances) {
    if (!inst.Enabled) continue;
    if (auto st = claimInstanceKey("ollama", inst.Name, instanceKeys, providerIDs); !st.ok()) return st.error();
    auto* a = adapters->Add();
    a->set_type("ollama");
    a->set_enabled(true);
    a->set_name(inst.Name);
    auto* o = a->mutable_ollama();
    o->set_base_url(inst.BaseURL);
    o->set_context_size(clampToInt32(inst.ContextSize));
    o->set_capacity(clampToInt32(inst.Capacity));
    o->set_max_queue(clampToInt32(inst.MaxQueue));
    o->set_queue_timeout_ms(clampToInt32(inst.QueueTimeoutMS));
    o->set_request_timeout_ms(clampToInt32(inst.RequestTimeoutMS));
  }

  for (const auto& inst : ad.VllmInstances) {
    if (!inst.Enabled) continue;
    if (auto st = claimInstanceKey("vllm", inst.Name, instanceKeys, providerIDs); !st.ok()) return st.error();
    auto* a = adapters->Add();
    a->set_type("vllm");
    a->set_enabled(true);
    a->set_name(inst.Name);
    auto* v = a->mutable_vllm();
    v->set_endpoint(inst.Endpoint);
    v->set_capacity(clampToInt32(inst.Capacity));
    v->set_max_queue(clampToInt32(inst.MaxQueue));
    v->set_queue_timeout_ms(clampToInt32(inst.QueueTimeoutMS));
    v->set_request_timeout_ms(clampToInt32(inst.RequestTimeoutMS));
  }

  for (const auto& inst : ad.OpenAICompatInstances) {
    if (!inst.Enabled) continue;
    if (auto st = claimInstanceKey("openai_compat", inst.Name, instanceKeys, providerIDs); !st.ok()) {
      return st.error();
    }
    auto* a = adapters->Add();
    a->set_type("openai_compat");
    a->set_enabled(true);
    a->set_name(inst.Name);
    auto* o = a->mutable_openai_compat();
    o->set_provider(inst.Provider);
    o->set_endpoint(inst.Endpoint);
    copyHeaders(inst.Headers, o->mutable_headers());
    o->set_capacity(clampToInt32(inst.Capacity));
    o->set_max_queue(clampToInt32(inst.MaxQueue));
    o->set_queue_timeout_ms(clampToInt32(inst.QueueTimeoutMS));
    o->set_request_timeout_ms(clampToInt32(inst.RequestTimeoutMS));
  }

  if (ad.CLI.Enabled) {
    if (providerIDs.contains("cli")) {
      return base::Error(fmt::format("cli adapter instance key {} conflicts with provider id", base::Quote("cli")));
    }
    auto* a = adapters->Add();
    a->set_type("cli");
    a->set_enabled(true);
    auto* profiles = a->mutable_cli()->mutable_profiles();
    for (const auto& [name, prof] : ad.CLI.Profiles) fillCLIProfile(prof, &(*profiles)[name]);
  }

  return payload;
}

}  // namespace orvex::node
