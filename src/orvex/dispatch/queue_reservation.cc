/*
 * Ties queue leases and run ids to C++ objects. A reservation passes on at most one release, and
 * none after handOff, when the lease has a new owner. A claim gives its run id back when
 * destroyed, and holds the queue weakly so as not to prolong its life.
 */
#include "orvex/dispatch/queue_reservation.h"

#include "orvex/dispatch/model_queue.h"

namespace orvex::dispatch {

queueReservation::queueReservation(std::shared_ptr<modelQueueManager> queue, uint64_t leaseID)
    : queue_(std::move(queue)), leaseID_(leaseID) {}

// Without a queue there is nothing to track, which counts as success.
bool queueReservation::track(const std::string& runID) { return !queue_ || queue_->trackLease(leaseID_, runID); }

void queueReservation::release(const std::string& reason) {
  if (!queue_ || done_) return;
  done_ = true;
  queue_->releaseLease(leaseID_, reason);
}

void queueReservation::handOff() { done_ = true; }

queueReservation newQueueReservation(std::shared_ptr<modelQueueManager> queue, const candidateNode& selected) {
  return queueReservation(std::move(queue), selected.leaseID);
}

runClaim::runClaim(std::shared_ptr<modelQueueManager> queue, std::string runID)
    : queue_(std::move(queue)), runID_(std::move(runID)) {}

runClaim::~runClaim() {
  if (auto q = queue_.lock()) q->unclaimRun(runID_);
}

runClaim::runClaim(runClaim&& o) noexcept : queue_(std::move(o.queue_)), runID_(std::move(o.runID_)) {
  o.queue_.reset();
}

runClaim& runClaim::operator=(runClaim&& o) noexcept {
  if (this != &o) {
    // Gives back the id held so far before taking over the other, which would otherwise stay
    // claimed.
    if (auto q = queue_.lock()) q->unclaimRun(runID_);
    queue_ = std::move(o.queue_);
    runID_ = std::move(o.runID_);
    o.queue_.reset();
  }
  return *this;
}

base::Result<runClaim> claimRunID(const std::shared_ptr<modelQueueManager>& queue, const std::string& runID) {
  // The empty claim returned here has no queue, so destroying it does nothing.
  if (!queue || runID.empty()) return runClaim();
  if (auto st = queue->claimRun(runID); !st.ok()) return st.error();
  return runClaim(queue, runID);
}

}  // namespace orvex::dispatch
