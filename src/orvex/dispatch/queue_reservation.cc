#include "orvex/dispatch/queue_reservation.h"

#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

queueReservation::queueReservation(std::shared_ptr<modelQueueManager> queue, uint64_t leaseID)
    : queue_(std::move(queue)), leaseID_(leaseID) {}

void queueReservation::track(const std::string& runID) {
  if (queue_) queue_->trackLease(leaseID_, runID);
}

void queueReservation::release(const std::string& reason) {
  if (!queue_ || done_) return;
  done_ = true;
  queue_->releaseLease(leaseID_, reason);
}

void queueReservation::handOff() { done_ = true; }

queueReservation newQueueReservation(std::shared_ptr<modelQueueManager> queue, const candidateNode& selected) {
  return queueReservation(std::move(queue), selected.leaseID);
}

}  // namespace orvex::dispatch
