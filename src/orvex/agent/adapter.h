#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "orvex/agent/adapter_config.h"
#include "orvex/agent/capacity_guard.h"
#include "orvex/agent/reporter.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/runtime.pb.h"

namespace orvex::agent {

// WorkContext is what a running piece of work watches: the cancel signal
// (CancelRequest, a lost link, the agent stopping) and its deadline.
struct WorkContext {
  const base::Signal& cancel;
  std::chrono::steady_clock::time_point deadline;
  std::string timeoutText;  // the error of a passed deadline, e.g. "run timed out after 30s"

  bool Expired() const { return std::chrono::steady_clock::now() >= deadline; }
  // Waits until the time point, the deadline or cancel, whichever is first;
  // true when the time point was reached.
  bool SleepUntil(std::chrono::steady_clock::time_point t) const {
    if (t > deadline) t = deadline;
    cancel.WaitUntil(t);
    return !cancel.Raised() && std::chrono::steady_clock::now() >= t && t < deadline;
  }
};

// Ends a run whose work stopped early: "cancelled" when cancel was raised,
// else an error with the time-out text. Returns true when it ended the run.
bool EndInterrupted(const WorkContext& ctx, RunReporter& rep);

// An Adapter executes the runs and tunnels addressed to one adapter instance.
// Run and Tunnel are called on the work's own thread, concurrently for
// several pieces of work; each returns when its work has ended and has sent
// its terminal event or frame. StartRun and StartTunnel (adapters that can)
// start work without a thread and return at once. Implementations are safe
// from any thread.
class Adapter {
 public:
  explicit Adapter(AdapterSpec spec)
      : spec_(std::move(spec)),
        guard_(std::make_shared<CapacityGuard>(spec_.capacity, spec_.maxQueue, spec_.queueTimeout)) {}
  virtual ~Adapter() = default;

  const AdapterSpec& Spec() const { return spec_; }
  CapacityGuard& Guard() { return *guard_; }
  const std::shared_ptr<CapacityGuard>& GuardPtr() const { return guard_; }

  virtual void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) = 0;
  virtual void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) = 0;

  // Tunnels that need no thread of their own: StartTunnel begins the tunnel
  // and returns at once; done runs once, after the tunnel's terminal frame
  // was written (on the thread that completed that write). Until then the
  // tunnel watches cancel and ends by the deadline. Returns false, doing
  // nothing, when this adapter runs tunnels only through Tunnel
  // (TunnelsOnLoop false).
  virtual bool TunnelsOnLoop() const { return false; }
  virtual bool StartTunnel(const orvex::ProviderTunnelRequest& /*req*/, const std::shared_ptr<TunnelRelay>& /*relay*/,
                           std::shared_ptr<const base::Signal> /*cancel*/,
                           std::chrono::steady_clock::time_point /*deadline*/, std::function<void()> /*done*/) {
    return false;
  }

  // Runs that need no thread of their own: when RunsOnLoop, StartRun begins
  // the run and returns at once; the run ends through rep (an event-driven
  // RunReporter, whose done callback tells the end), watching cancel and
  // ending by deadline with timeoutText. Adapters whose runs need a thread
  // keep RunsOnLoop false and never see StartRun.
  virtual bool RunsOnLoop() const { return false; }
  virtual void StartRun(const orvex::RunRequest& /*req*/, const std::shared_ptr<RunReporter>& rep,
                        std::shared_ptr<const base::Signal> /*cancel*/,
                        std::chrono::steady_clock::time_point /*deadline*/, const std::string& /*timeoutText*/) {
    rep->Fail("adapter ended without a result");
  }

  // The answer to USAGE_STATUS for this adapter (target: the command's
  // target): the adapter's own counters by default. May take time (a CLI
  // usage command runs a program), so it is called on a work thread.
  virtual base::Result<orvex::AgentUsageStatus> UsageStatus(const std::string& target, const WorkContext& ctx);

  // Counters for usage and capabilities, shared with work that may end
  // after the adapter was replaced.
  struct Counters {
    std::atomic<int64_t> inputTokens{0};
    std::atomic<int64_t> outputTokens{0};
    std::atomic<int64_t> completed{0};
    std::atomic<int64_t> failed{0};
    void CountUsage(const orvex::Usage& u) {
      inputTokens += u.input_tokens();
      outputTokens += u.output_tokens();
    }
  };
  void CountUsage(const orvex::Usage& u) { counters_->CountUsage(u); }
  void CountRun(bool ok) { (ok ? counters_->completed : counters_->failed) += 1; }

 protected:
  const AdapterSpec spec_;
  const std::shared_ptr<CapacityGuard> guard_;
  const std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

class CurlLoop;
class UpstreamLoops;
// The HTTP clients a node's HTTP adapters share: the agent's own for model
// servers over plain HTTP (plain), libcurl for the rest (curl). Either may be
// null: an adapter then uses the other, or runs tunnels only on threads.
struct HttpClients {
  std::shared_ptr<CurlLoop> curl;
  std::shared_ptr<UpstreamLoops> plain;
};

// Builds the adapter of a checked AdapterSpec. HTTP adapters drive their
// exchanges on clients, which must outlive every tunnel they start.
std::shared_ptr<Adapter> NewAdapter(const AdapterSpec& spec, const HttpClients& clients);

// Counts whitespace-separated words: the mock adapter's token measure.
int32_t CountWords(const std::string& s);

}  // namespace orvex::agent
