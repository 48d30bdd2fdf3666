#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/chan.h"
#include "orvex/runtime.pb.h"

namespace orvex::events {

using RunEventPtr = std::shared_ptr<const orvex::RunEvent>;
using NodeEventPtr = std::shared_ptr<const orvex::EdgeNodeEvent>;
using RunEventQueue = base::Chan<RunEventPtr>;
using NodeEventQueue = base::Chan<NodeEventPtr>;

// One subscriber's bounded queue and the function that ends the subscription.
// cancel removes the queue from the bus and closes it: the subscriber reads
// what was already queued and then sees the end of the queue. Calling cancel
// again does nothing; it stays safe to call after the bus is gone.
template <class Q>
struct Subscription {
  std::shared_ptr<Q> queue;
  std::function<void()> cancel;
};

struct BusStats {
  uint64_t DroppedRunEvents = 0;   // run events that did not fit an all-runs subscriber's queue
  uint64_t DroppedNodeEvents = 0;  // node events that did not fit a subscriber's queue
  // Subscriptions to one run ended because their reader fell behind (each
  // got the closing "error" event, see SubscribeRun).
  uint64_t RunStreamOverflows = 0;
};

// Bytes of run events one run's reader may fall behind by default (see
// Bus::SetRunStreamMaxBytes).
inline constexpr size_t kDefaultRunStreamMaxBytes = size_t{8} << 20;
// What one waiting run event counts against that limit beyond its encoded
// size, so that a flood of empty events is bounded too.
inline constexpr size_t kRunEventOverheadBytes = 64;
// The error text of the "error" event that ends a run subscription whose
// reader fell behind.
inline constexpr const char* kRunStreamOverflowError = "the client did not keep up with the run's events";

// True for the types that end a run: "complete", "error", "cancelled".
bool IsTerminalRunEvent(const std::string& type);

// Fans out run events (routed by run_id) and node events (routed by node_id)
// to bounded subscriber queues, and keeps the most recent events of each kind
// for replay. Publishing never waits. Events are shared, never copied: the
// same const message goes to every subscriber and into the replay list.
//
// Two kinds of subscriber:
//   - A subscriber to one run (SubscribeRun) is the reader of that run's
//     stream and loses nothing: every event of the run reaches it, in order,
//     as long as it keeps up. A reader that falls behind by more than the
//     run stream limit (SetRunStreamMaxBytes: the encoded size of the waiting
//     events plus kRunEventOverheadBytes each, 8 MiB by default) or by more
//     than its buffer of events gets, in place of the event that did not fit,
//     a closing event of type "error" whose error is kRunStreamOverflowError
//     (the run's terminal event itself always fits, beyond both limits);
//     its queue is then closed and removed from the bus, the overflow is
//     counted (BusStats::RunStreamOverflows) and reported to the overflow
//     listeners (AddRunOverflowListener), which cancel the run. The stream
//     therefore always ends with a terminal event or the subscriber's cancel.
//   - Every other subscriber (one node, all runs, all nodes) is a monitor:
//     an event that does not fit its queue is dropped for it and counted.
//
// Thread-safe: one mutex guards the subscriber sets, their accounting, the
// replay lists, the limit and the counters. It is held while an event is
// offered to the queues (the offers never wait; a queue's notify function
// runs under it, so it must not call back into the bus) and while a cancelled
// queue is closed, so no event reaches a queue after its cancel returned.
// Overflow listeners are called without it. Subscribers read their queues on
// their own threads, with Take or with SetNotify and TryTake.
class Bus {
 public:
  static constexpr int kDefaultReplayCapacity = 64;

  // replayCap is the most events kept in each replay list; 0 or less keeps none.
  explicit Bus(int replayCap = kDefaultReplayCapacity);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // The lossless stream of one run's events (see the class comment): at most
  // buffer events (1 when buffer is 0 or less) and the run stream limit's
  // bytes wait in it; its queue's capacity is buffer + 1, the spare place
  // being kept for the closing "error" event.
  Subscription<RunEventQueue> SubscribeRun(const std::string& runID, int buffer);
  // A queue of capacity buffer (1 when buffer is 0 or less) receiving the
  // events of one node, every run or every node; full queues drop.
  Subscription<NodeEventQueue> SubscribeNode(const std::string& nodeID, int buffer);
  Subscription<RunEventQueue> SubscribeAllRuns(int buffer);
  Subscription<NodeEventQueue> SubscribeAllNodes(int buffer);

  // Offers the event to every all-runs subscriber, then to the subscribers
  // of its run, then keeps it for replay. A null event is ignored.
  void PublishRun(RunEventPtr event);
  // The same for node events: all-nodes subscribers, then those of its node.
  void PublishNode(NodeEventPtr event);

  // The retained run events of runID (every retained run event when runID is
  // empty), oldest first.
  std::vector<RunEventPtr> ReplayRun(const std::string& runID = "") const;
  // The retained node events of nodeID (all of them when nodeID is empty),
  // oldest first.
  std::vector<NodeEventPtr> ReplayNode(const std::string& nodeID = "") const;

  BusStats Stats() const;

  // The run stream limit in bytes for the run subscriptions (existing ones
  // included); 0 restores the default.
  void SetRunStreamMaxBytes(size_t bytes);
  size_t RunStreamMaxBytes() const;

  // fn(runID) is called once for every run subscription that ends because
  // its reader fell behind, after its closing event is queued, on the
  // publishing thread and without the bus's lock; it must not block. The
  // returned function removes it (at most once; safe after the bus is gone);
  // a call already under way may still run after it returns, so fn holds
  // what it uses by shared ownership.
  std::function<void()> AddRunOverflowListener(std::function<void(const std::string& runID)> fn);

 private:
  struct Core;
  // Shared with the cancel functions, which may outlive the bus.
  std::shared_ptr<Core> core_;
};

// A bus keeping the last 64 events of each kind for replay.
std::shared_ptr<Bus> NewBus();
// A bus keeping the last cap events of each kind (none when cap is 0 or less).
std::shared_ptr<Bus> NewBusWithReplayCapacity(int cap);

}  // namespace orvex::events
