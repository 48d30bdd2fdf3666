#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "orvex/agent/adapter.h"
#include "orvex/agent/reporter.h"
#include "orvex/agent/upstream_exchange.h"
#include "orvex/base/signal.h"

namespace orvex::agent {

// Relays one tunnel to a model server over plain HTTP on the agent's
// UpstreamLoop: the answer's frames go to relay as they are read, the
// exchange pauses while the relay is full and is cancelled by cancel. nominal
// is the time-out named in a time-out's error; the exchange itself ends by
// timeout. Returns false, having queued nothing, when the loop is gone.
bool StartPlainTunnel(const std::shared_ptr<UpstreamLoop>& loop, UpstreamExchange::Request request,
                      const std::shared_ptr<TunnelRelay>& relay, std::shared_ptr<Adapter::Counters> counters,
                      std::shared_ptr<const base::Signal> cancel, std::chrono::milliseconds nominal);

}  // namespace orvex::agent
