// The Service's runtime configuration (node store, model catalog, pool
// policy), the candidate resolution built on it, and the two hooks through
// which run ends and node disconnects free queue slots.
#include "orvex/base/format.h"
#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_tunnel.h"
#include "orvex/events/bus.h"
#include "orvex/dispatch/service.h"

namespace orvex::dispatch {

namespace {

// Resolution against a service built without a registry sees no node.
const node::Registry& registryOrEmpty(const std::shared_ptr<node::Registry>& registry) {
  static const node::Registry empty;
  return registry ? *registry : empty;
}

}  // namespace

std::vector<config::ModelCatalogEntry> cloneModelCatalog(const std::vector<config::ModelCatalogEntry>& catalog) {
  std::vector<config::ModelCatalogEntry> out;
  out.reserve(catalog.size());
  for (const auto& e : catalog) {
    config::ModelCatalogEntry c = e;  // field by field; the providers map is copied with it
    out.push_back(std::move(c));
  }
  return out;
}

runtimeConfig Service::runtimeConfigSnapshot() const {
  base::ReaderLock l(mu_);
  runtimeConfig cfg;
  cfg.store = nodeStore_;
  cfg.catalog = modelCatalog_;
  cfg.providerPoolPolicy = providerPoolPolicy_;
  return cfg;
}

base::Result<resolvedCandidates> Service::resolveQueueCandidates(const SubmitRunRequest& req) const {
  const runtimeConfig cfg = runtimeConfigSnapshot();
  return dispatch::resolveQueueCandidates(req, registryOrEmpty(registry_), cfg);
}

candidateResolver Service::resolveQueueCandidatesClosure(SubmitRunRequest req) const {
  // The resolver keeps its own copy of the request; it runs while the queue
  // holds its lock and only for as long as the request waits in the queue,
  // which is inside a call on this service.
  return [this, req = std::move(req)]() -> base::Result<std::vector<candidateNode>> {
    auto r = resolveQueueCandidates(req);
    if (!r.ok()) return r.error();
    return std::move(r->candidates);
  };
}

base::Result<resolvedCandidates> Service::resolveProviderPoolCandidates(
    const SubmitRunRequest& req, const node::NodeStorePtr& store,
    const std::vector<config::ModelCatalogEntry>& catalog) const {
  return dispatch::resolveProviderPoolCandidates(req, registryOrEmpty(registry_), store, catalog);
}

void Service::SetNodeStore(node::NodeStorePtr store) {
  {
    base::WriterLock l(mu_);
    nodeStore_ = store;
  }
  if (queue_) {
    queue_->noteConfigChanged();
    queue_->setStore(std::move(store));
  }
}

void Service::SetModelCatalog(const std::vector<config::ModelCatalogEntry>& catalog) {
  ModelCatalogPtr copy = std::make_shared<const std::vector<config::ModelCatalogEntry>>(cloneModelCatalog(catalog));
  {
    base::WriterLock l(mu_);
    modelCatalog_ = std::move(copy);
  }
  // Waiting requests see the new catalog the next time the queue looks at
  // them; the queue itself is not pumped.
  if (queue_) queue_->noteConfigChanged();
}

void Service::SetRuntimeConfig(node::NodeStorePtr store, const std::vector<config::ModelCatalogEntry>& catalog,
                               groupPolicy policy) {
  ModelCatalogPtr copy = std::make_shared<const std::vector<config::ModelCatalogEntry>>(cloneModelCatalog(catalog));
  if (!queue_) {
    base::WriterLock l(mu_);
    nodeStore_ = std::move(store);
    modelCatalog_ = std::move(copy);
    providerPoolPolicy_ = policy;
    return;
  }
  // Queue lock first, then the configuration lock: readers of the queue's
  // state and of the configuration never see the refresh half applied.
  modelQueueManager& q = *queue_;
  base::MutexLock ql(q.mu);
  {
    base::WriterLock l(mu_);
    nodeStore_ = store;
    modelCatalog_ = std::move(copy);
    providerPoolPolicy_ = policy;
  }
  q.noteConfigChanged();
  q.applyRuntimeConfigLocked(std::move(store), policy);
}

void Service::HandleRunLifecycleEvent(const std::shared_ptr<const orvex::RunEvent>& event) {
  if (!event || !events::IsTerminalRunEvent(event->type())) return;
  links_->endRun(event->run_id());
  if (queue_) queue_->releaseRun(event->run_id(), event->type());
}

std::string ErrorTextForDisconnect(const std::string& reason) {
  return reason.empty() ? std::string("node disconnected") : "node disconnected: " + reason;
}

void Service::HandleNodeDisconnect(const node::NodeEntryPtr& entry, const std::string& reason) {
  if (!entry) return;
  handleLinkEnd(entry->NodeID, entry, reason);
}

void Service::handleLinkEnd(const std::string& nodeID, const std::weak_ptr<const node::NodeEntry>& link,
                            const std::string& reason) {
  // The link's slots first, so that a caller who resubmits on hearing of the
  // end finds them free.
  if (queue_ && !nodeID.empty()) queue_->releaseLink(nodeID, link, reason);
  const linkWork::ended work = links_->takeLink(link);
  const std::string error = ErrorTextForDisconnect(reason);
  for (const auto& t : work.tunnels) t->endLink(error);
  if (!events_) return;
  for (const auto& runID : work.runs) {
    auto ev = std::make_shared<orvex::RunEvent>();
    ev->set_run_id(runID);
    ev->set_type("error");
    ev->set_error(error);
    ev->set_node_id(nodeID);
    ev->set_timestamp(base::UnixNanos());
    events_->PublishRun(std::move(ev));
  }
}

void Service::HandleNodeRegistered(const std::string& nodeID) {
  if (nodeID.empty() || !queue_) return;
  queue_->nodeRegistered(nodeID);
}

}  // namespace orvex::dispatch
