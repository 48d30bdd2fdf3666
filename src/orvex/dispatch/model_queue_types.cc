#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

modelQueueManager::modelQueueManager(node::NodeStorePtr store) : store_(std::move(store)) {}

modelQueueManager::~modelQueueManager() = default;

}  // namespace orvex::dispatch
