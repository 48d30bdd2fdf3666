#include "orvex/dispatch/service.h"

#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_tunnel.h"
#include "orvex/events/bus.h"
#include "orvex/link/tcp_client.h"

namespace orvex::dispatch {

Service::Service(std::shared_ptr<node::Registry> registry, std::shared_ptr<events::Bus> events)
    : registry_(std::move(registry)),
      events_(std::move(events)),
      queue_(events_ ? std::make_shared<modelQueueManager>(nullptr) : nullptr),
      tunnels_(newProviderTunnelRouter()),
      links_(std::make_shared<linkWork>()),
      streamCounters_(std::make_shared<streamCounters>()) {
  // Resolvers read the registry: with it known, the queue re-runs them only
  // when the registry, the store or the configuration changed.
  if (queue_ && registry_) queue_->setRegistry(registry_);
  if (events_) {
    // A run whose reader fell behind is cancelled on the node it runs on (the
    // one this service sent it to). Called on the publishing thread: the
    // cancel is sent without waiting.
    removeRunOverflowListener_ =
        events_->AddRunOverflowListener([links = links_, counters = streamCounters_](const std::string& runID) {
          auto entry = links->runLink(runID);
          if (!entry || !entry->Client) return;
          CancelRunRequest req;
          req.RunID = runID;
          entry->Client->SendAsync(BuildCancelRunRequest(req), [](const base::Status&) {});
          counters->cancelsSent.fetch_add(1, std::memory_order_relaxed);
        });
  }
}

Service::~Service() {
  if (removeRunOverflowListener_) removeRunOverflowListener_();
}

void Service::SetStreamLimits(StreamLimits limits) {
  tunnelWatermark_.store(limits.TunnelWatermarkBytes > 0 ? limits.TunnelWatermarkBytes
                                                          : kDefaultTunnelWatermarkBytes);
  if (events_) events_->SetRunStreamMaxBytes(limits.RunEventWatermarkBytes);
}

StreamLimits Service::GetStreamLimits() const {
  StreamLimits l;
  l.TunnelWatermarkBytes = tunnelWatermark_.load();
  l.RunEventWatermarkBytes = events_ ? events_->RunStreamMaxBytes() : events::kDefaultRunStreamMaxBytes;
  return l;
}

dispatch::StreamStats Service::GetStreamStats() const {
  dispatch::StreamStats st;
  st.TunnelsReaderBehind = streamCounters_->tunnelsReaderBehind.load();
  st.RunStreamsReaderBehind = events_ ? events_->Stats().RunStreamOverflows : 0;
  st.ReaderBehindCancels = streamCounters_->cancelsSent.load();
  return st;
}

std::shared_ptr<Service> New(std::shared_ptr<node::Registry> registry, std::shared_ptr<events::Bus> events) {
  return std::make_shared<Service>(std::move(registry), std::move(events));
}

base::Result<node::NodeEntryPtr> Service::ResolveNode(const std::string& ref) const {
  // A service built without a registry has no nodes to resolve.
  if (!registry_) return base::Error("node registry is not configured");
  return registry_->Resolve(ref);
}

}  // namespace orvex::dispatch
