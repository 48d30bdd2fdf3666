#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvex/agent/adapter.h"
#include "orvex/agent/reporter.h"
#include "orvex/agent/exchange.h"
#include "orvex/base/signal.h"

namespace orvex::agent {

// How a run read through an exchange ends when time runs out: the run's
// deadline gives timeoutText; a shorter time-out of the request itself (from
// the adapter's configuration, byDeadline false) is named by nominal.
struct RunLimits {
  std::chrono::steady_clock::time_point deadline;
  std::string timeoutText;
  std::chrono::milliseconds nominal;
  bool byDeadline = true;
};

// Runs one streamed chat request to a model server through an exchange that
// make builds (the agent's own client or libcurl), with no thread of its
// own: the answer's text becomes the run's "delta" events as it is read (see
// ChatStream), the exchange pauses while the event-driven reporter has no
// room and is cancelled by cancel ("cancelled"). The run always ends through
// rep. Returns false, having sent nothing, when the client is gone.
bool StartRunExchange(const ExchangeMaker& make, bool ollama, const std::shared_ptr<RunReporter>& rep,
                      std::shared_ptr<Adapter::Counters> counters, std::shared_ptr<const base::Signal> cancel,
                      RunLimits limits);

}  // namespace orvex::agent
