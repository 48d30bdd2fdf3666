#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "orvex/agent/adapter.h"
#include "orvex/agent/reporter.h"
#include "orvex/agent/exchange.h"
#include "orvex/base/signal.h"

namespace orvex::agent {

// Relays one tunnel through an exchange that make builds (on the agent's own
// client or libcurl): the answer's frames go to relay as they are read, the
// exchange pauses while the relay is full and is cancelled by cancel.
// nominal is the time-out named in a time-out's error; the exchange itself
// ends by its own. Returns false, having queued nothing, when the client is
// gone.
bool StartTunnelExchange(const ExchangeMaker& make, const std::shared_ptr<TunnelRelay>& relay,
                         std::shared_ptr<Adapter::Counters> counters, std::shared_ptr<const base::Signal> cancel,
                         std::chrono::milliseconds nominal);

}  // namespace orvex::agent
