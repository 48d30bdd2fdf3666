#pragma once

#include <chrono>
#include <string>

#include "orvex/agent/adapter.h"
#include "orvex/agent/process_runner.h"

namespace orvex::agent {

// How long a cancelled program gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kCliKillGrace{2000};
// The most a usage command's output may hold.
inline constexpr size_t kUsageOutputLimit = 64 * 1024;
// The mode that marks a profile as the agent's usage command.
inline constexpr const char* kUsageMode = "usage";

// CliAdapter runs a CLI profile as a child process, without a shell. The
// profile is the run's target (or the only profile). The prompt goes to
// standard input when the profile's mode is "stdin", into every argument that
// holds "{prompt}", or else as the last argument after "--" (without it when
// the profile sets no_double_dash). The child's environment is PATH, HOME and
// LANG plus the profile's env (ChildEnvironment). The run's workspace becomes
// the working directory only when it lies under the node's workspace roots;
// otherwise the run fails ("workspace %q is outside the allowed roots", see
// ResolveWorkspace) and nothing starts. Standard output streams back
// as "delta" events as it arrives (whole lines when a completion marker is
// set; the marker line ends the response and is not sent). Exit status 0
// gives "complete", anything else "error" with the tail of standard error;
// the start-up and response idle time-outs, the run's time-out and cancel end
// the program (SIGTERM, then SIGKILL after the grace) and its group.
// Tunnels are not served ("cli adapter does not serve provider tunnels").
// A profile whose mode is "usage" is the agent's usage command: USAGE_STATUS
// with that profile as its target runs it (no prompt) and answers with its
// standard output verbatim in raw_output. Safe from any thread.
class CliAdapter final : public Adapter {
 public:
  explicit CliAdapter(AdapterSpec spec, std::chrono::milliseconds killGrace = kCliKillGrace)
      : Adapter(std::move(spec)), killGrace_(killGrace) {}

  void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) override;
  void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) override;
  base::Result<orvex::AgentUsageStatus> UsageStatus(const std::string& target, const WorkContext& ctx) override;

  // The profile a target names: the target's own, else the only profile.
  const orvex::CLIProfileConfig* FindProfile(const std::string& target, std::string* name) const;

 private:
  const std::chrono::milliseconds killGrace_;
};

// The process a profile runs for a prompt in a resolved working directory
// (empty: the agent's own). Exposed for tests.
ProcessSpec BuildCliProcess(const orvex::CLIProfileConfig& profile, const std::string& prompt,
                            const std::string& workdir);

}  // namespace orvex::agent
