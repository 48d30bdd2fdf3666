/*
 * Builds the payload for one node record step by step: mock, inline providers, declared instances,
 * then CLI. Provider ids are collected before the instances, because the instance and CLI steps
 * check their own names against that set. What an adapter type needs is filled in by the compile
 * functions of its config::AdapterType entry, so the code here deals with selection, naming and
 * collisions. The first error returns at once and discards the partly filled payload.
 */
#include "orvex/node/mapper.h"

#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/config/adapter_types/types.h"

namespace orvex::node {
namespace {

using config::ClampToInt32;

template <class Repeated>
void copyStrings(const std::vector<std::string>& from, Repeated* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& s : from) to->Add(std::string(s));
}

// Expects a fresh message: the string lists are appended to, so filling the same one twice would
// double its arguments.
void fillCLIProfile(const config::CLIProfileConf& p, orvex::CLIProfileConfig* out) {
  out->set_command(p.Command);
  copyStrings(p.Args, out->mutable_args());
  copyStrings(p.Env, out->mutable_env());
  out->set_persistent(p.Persistent);
  out->set_terminal(p.Terminal);
  // A timeout of 3000000000 ms does not fit the int32 field and is sent as 2147483647.
  out->set_response_idle_timeout_ms(ClampToInt32(p.ResponseIdleTimeoutMS));
  out->set_startup_idle_timeout_ms(ClampToInt32(p.StartupIdleTimeoutMS));
  out->set_output_format(p.OutputFormat);
  if (!p.CompletionMarker.Empty()) {
    // Calling the mutable accessor makes the submessage present, so it is reached only when a
    // marker is configured.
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
  // A compiled provider is named by its bare ID, without a kind, so the bare name is compared here
  // and not the prefixed key.
  if (providerIDs.contains(name)) {
    return base::Error(fmt::format("{} adapter instance key {} conflicts with provider id", kind, base::Quote(name)));
  }
  return {};
}

}  // namespace

std::string openAICompatProviderLabel(const config::NodeProviderConf& p) {
  return config::adapter_types::OpenAICompatProviderLabel(p);
}

base::Result<orvex::AdapterConfig> providerToAdapterConfig(const config::NodeProviderConf& p) {
  const config::AdapterType* type = config::AdapterTypeForProvider(p.Type);
  if (type == nullptr || type->compileProvider == nullptr) {
    return base::Error(fmt::format("provider {}: unsupported type {} for provider-first compile", base::Quote(p.ID),
                                   base::Quote(p.Type)));
  }
  orvex::AdapterConfig out;
  // The name comes from the table entry, not from p.Type, so the payload carries the table's
  // spelling whatever text led to the entry.
  out.set_type(std::string(type->name));
  out.set_enabled(true);
  out.set_name(p.ID);
  type->compileProvider(p, &out);
  return out;
}

base::Result<orvex::NodeConfigPayload> BuildConfigPayload(const NodeRecord& rec) {
  orvex::NodeConfigPayload payload;
  payload.mutable_runtime()->set_concurrency(ClampToInt32(rec.Runtime.Concurrency));
  const config::AdaptersConf& ad = rec.Adapters;
  auto* adapters = payload.mutable_adapters();

  if (ad.Mock.Enabled) {
    auto* a = adapters->Add();
    a->set_type("mock");
    a->set_enabled(true);
    // Called for its side effect: it makes the mock message present, though it has nothing to fill
    // in.
    a->mutable_mock();
  }

  // Providers with an adapter reference run on an instance declared
  // elsewhere: they add nothing here and claim no id.
  std::unordered_set<std::string> providerIDs;
  for (const auto& p : rec.Providers) {
    if (!p.Adapter.empty()) continue;
    // The mock entry above gets no name, so its type stands in as its key; with mock disabled, a
    // provider may be called mock.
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

  // Enabled instances of every type that has an instance list, type by type
  // in registry order, each in configuration order.
  std::unordered_set<std::string> instanceKeys;
  for (const config::AdapterType* type : config::AdapterTypes()) {
    if (type->instances == nullptr) continue;
    const std::string kind(type->name);
    const std::vector<config::AdapterInstance> list = type->instances(ad);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].enabled) continue;
      if (auto st = claimInstanceKey(kind, list[i].name, instanceKeys, providerIDs); !st.ok()) return st.error();
      auto* a = adapters->Add();
      a->set_type(kind);
      a->set_enabled(true);
      a->set_name(list[i].name);
      // i is the place in the full list, disabled entries included: with [off, on] the second
      // instance is compiled with i = 1. Filtering the list first would shift it.
      type->compileInstance(ad, i, a);
    }
  }

  if (ad.CLI.Enabled) {
    if (providerIDs.contains("cli")) {
      return base::Error(fmt::format("cli adapter instance key {} conflicts with provider id", base::Quote("cli")));
    }
    auto* a = adapters->Add();
    a->set_type("cli");
    a->set_enabled(true);
    auto* profiles = a->mutable_cli()->mutable_profiles();
    // Profiles land in a protobuf map keyed by name, so iteration order carries no meaning; an
    // enabled CLI without profiles still yields an adapter.
    for (const auto& [name, prof] : ad.CLI.Profiles) fillCLIProfile(prof, &(*profiles)[name]);
  }

  return payload;
}

}  // namespace orvex::node
