#pragma once

#include "orvex/node/store.h"

namespace orvex::dispatch {

// The admission gate of the dispatch service (model queues, leases, provider
// capacity). Skeleton: filled in by the model queue work.
class modelQueueManager {
 public:
  explicit modelQueueManager(node::NodeStorePtr store) : store_(std::move(store)) {}

 private:
  node::NodeStorePtr store_;
};

}  // namespace orvex::dispatch
