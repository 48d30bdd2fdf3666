#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvex/base/result.h"
#include "orvex/dispatch/provider_resolution.h"

namespace orvex::dispatch {

class modelQueueManager;

// The caller's hold on an admitted candidate's lease between admission and
// the hand-off of the work to its node: released at most once on the
// caller's failure paths, or handed off after a successful send, after which
// only the run's (or tunnel's) own ending or its node's disconnect releases
// the lease.
//
// Thread safety: owned by one caller thread and never shared; the done flag
// is not synchronised. Protection against double release across threads
// comes from the manager.
class queueReservation {
 public:
  queueReservation() = default;
  queueReservation(std::shared_ptr<modelQueueManager> queue, uint64_t leaseID);

  // Binds the lease to a run or tunnel id (whatever the done flag says).
  // False when another live lease is tracked under that id (nothing changed).
  bool track(const std::string& runID);
  // Gives the slot back once; later calls and calls after handOff do nothing.
  void release(const std::string& reason);
  void handOff();

  uint64_t leaseID() const { return leaseID_; }
  bool done() const { return done_; }

 private:
  std::shared_ptr<modelQueueManager> queue_;  // may be null
  uint64_t leaseID_ = 0;
  bool done_ = false;
};

queueReservation newQueueReservation(std::shared_ptr<modelQueueManager> queue, const candidateNode& selected);

// A submission's hold on its run id, from before admission to the end of
// the submission: while it lasts no other submission can take the id
// (modelQueueManager::claimRun); its lease, once tracked, keeps the id in
// flight until the run or tunnel ends. Released by the destructor.
//
// Thread safety: owned by one caller thread; move-only.
class runClaim {
 public:
  runClaim() = default;
  runClaim(std::shared_ptr<modelQueueManager> queue, std::string runID);
  ~runClaim();
  runClaim(runClaim&& o) noexcept;
  runClaim& operator=(runClaim&& o) noexcept;
  runClaim(const runClaim&) = delete;
  runClaim& operator=(const runClaim&) = delete;

 private:
  // Held weakly: an asynchronous submission's claim waits with its request
  // inside the queue and must not keep the queue alive.
  std::weak_ptr<modelQueueManager> queue_;  // empty: holds nothing
  std::string runID_;
};

// Claims runID (nothing for an empty id or without a queue); the error
// 'run %q is already in flight' when another submission or a live lease
// holds it.
base::Result<runClaim> claimRunID(const std::shared_ptr<modelQueueManager>& queue, const std::string& runID);
// The error of a run id already in flight (wraps ErrRunInFlight).
base::Error runInFlightError(const std::string& runID);

}  // namespace orvex::dispatch
