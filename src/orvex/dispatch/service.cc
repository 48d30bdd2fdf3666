#include "orvex/dispatch/service.h"

#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_tunnel.h"

namespace orvex::dispatch {

Service::Service(std::shared_ptr<node::Registry> registry, std::shared_ptr<events::Bus> events)
    : registry_(std::move(registry)),
      events_(std::move(events)),
      queue_(events_ ? std::make_shared<modelQueueManager>(nullptr) : nullptr),
      tunnels_(newProviderTunnelRouter()),
      links_(std::make_shared<linkWork>()) {
  // Resolvers read the registry: with it known, the queue re-runs them only
  // when the registry, the store or the configuration changed.
  if (queue_ && registry_) queue_->setRegistry(registry_);
}

Service::~Service() = default;

std::shared_ptr<Service> New(std::shared_ptr<node::Registry> registry, std::shared_ptr<events::Bus> events) {
  return std::make_shared<Service>(std::move(registry), std::move(events));
}

base::Result<node::NodeEntryPtr> Service::ResolveNode(const std::string& ref) const {
  // A service built without a registry has no nodes to resolve.
  if (!registry_) return base::Error("node registry is not configured");
  return registry_->Resolve(ref);
}

}  // namespace orvex::dispatch
