// Command-line agents, run as child processes per profile.
#include <fmt/format.h>

#include "orvex/agent/adapter_builders/builders.h"
#include "orvex/agent/cli_adapter.h"
#include "orvex/agent/marker_regex.h"
#include "orvex/base/format.h"

namespace orvex::agent::adapter_builders {
namespace {

// Only validates: the spec keeps the node's concurrency as its capacity and the default queue
// limits unless settings change them. The first bad profile refuses the whole adapter.
base::Status compile(const orvex::AdapterConfig& cfg, int /*concurrency*/, AdapterSpec* /*spec*/) {
  const orvex::CLIAdapterConfig& cli = cfg.cli();
  if (cli.profiles().empty()) return base::Error("cli adapter has no profiles");
  for (const auto& [name, p] : cli.profiles()) {
    if (p.command().empty()) return base::Error(fmt::format("profile {}: command is empty", base::Quote(name)));
    if (p.response_idle_timeout_ms() < 0 || p.startup_idle_timeout_ms() < 0) {
      return base::Error(fmt::format("profile {}: idle time-outs must not be negative", base::Quote(name)));
    }
    for (int i = 0; i < p.env_size(); ++i) {
      const std::string& e = p.env(i);
      // The search comes first so that front() is never called on an empty entry. "A=" passes with
      // an empty value; "=x" is refused for its missing name.
      if (e.find('=') == std::string::npos || e.front() == '=') {
        // The entry itself is not shown: it may be a secret.
        return base::Error(fmt::format("profile {}: env entry {} is not NAME=VALUE", base::Quote(name), i));
      }
    }
    if (!p.completion_marker().regex().empty()) {
      // Compiled here only to prove the pattern valid, and the result is dropped; a bad marker
      // thus refuses the adapter before it is built.
      if (!MarkerRegex::Compile(p.completion_marker().regex()).ok()) {
        return base::Error(fmt::format("profile {}: bad completion regex {}", base::Quote(name),
                                       base::Quote(p.completion_marker().regex())));
      }
    }
  }
  return base::Status();
}

}  // namespace

const AdapterBuilder kCLI{
    .type = "cli",
    .category = "agent",
    .member = orvex::AdapterConfig::kCli,
    .compile = compile,
    .make = [](const AdapterSpec& spec, const HttpClients&) -> std::shared_ptr<Adapter> {
      return std::make_shared<CliAdapter>(spec);
    },
};

}  // namespace orvex::agent::adapter_builders
