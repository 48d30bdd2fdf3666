/*
 * Shared pieces behind the agent's adapters: the type in a spec selects the builder that makes the
 * adapter, whose default usage answer is read from its capacity guard and shared counters.
 */
#include "orvex/agent/adapter.h"

#include <cctype>

#include "orvex/agent/adapter_builder.h"
#include "orvex/agent/http_adapter.h"

namespace orvex::agent {

bool EndInterrupted(const WorkContext& ctx, RunReporter& rep) {
  // Cancel is tested before the deadline, so a run that is both cancelled and late is reported as
  // cancelled, not as a time-out.
  if (ctx.cancel.Raised()) return rep.Cancelled("run cancelled");
  if (ctx.Expired()) return rep.Fail(ctx.timeoutText);
  return false;
}

base::Result<orvex::AgentUsageStatus> Adapter::UsageStatus(const std::string& /*target*/, const WorkContext& /*ctx*/) {
  orvex::AgentUsageStatus st;
  auto& m = *st.mutable_metadata();
  m["adapter"] = spec_.key;
  m["type"] = spec_.type;
  m["capacity"] = std::to_string(guard_->Capacity());
  // Each figure is read on its own while work may go on, so together they need not describe one
  // moment.
  m["in_flight"] = std::to_string(guard_->InFlight());
  m["queued"] = std::to_string(guard_->Queued());
  m["completed"] = std::to_string(counters_->completed.load());
  m["failed"] = std::to_string(counters_->failed.load());
  m["input_tokens"] = std::to_string(counters_->inputTokens.load());
  m["output_tokens"] = std::to_string(counters_->outputTokens.load());
  return st;
}

std::shared_ptr<Adapter> NewAdapter(const AdapterSpec& spec, const HttpClients& clients) {
  const AdapterBuilder* builder = FindAdapterBuilder(spec.type);
  // An AdapterSpec that CompileAdapter did not check: the HTTP adapter, as before types were registered.
  if (builder == nullptr) return std::make_shared<HttpAdapter>(spec, clients);
  return builder->make(spec, clients);
}

int32_t CountWords(const std::string& s) {
  int32_t n = 0;
  bool in = false;
  // The unsigned type matters: isspace is undefined for negative values, which bytes above 127
  // would give where char is signed.
  for (unsigned char c : s) {
    bool space = std::isspace(c) != 0;
    // A word counts at its first character, so " a  bc" gives 2 and an empty or blank string 0.
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

}  // namespace orvex::agent
