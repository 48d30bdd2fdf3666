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
  uint64_t DroppedRunEvents = 0;   // run events that did not fit a subscriber's queue
  uint64_t DroppedNodeEvents = 0;  // the same for node events
};

// Fans out run events (routed by run_id) and node events (routed by node_id)
// to bounded subscriber queues, and keeps the most recent events of each kind
// for replay. Publishing never waits: an event that does not fit a
// subscriber's queue is dropped for that subscriber and counted. Events are
// shared, never copied: the same const message goes to every subscriber and
// into the replay list.
//
// Thread-safe: one mutex guards the subscriber sets, the replay lists and the
// counters. It is held while an event is offered to the queues (the offers
// never wait) and while a cancelled queue is closed, so no event reaches a
// queue after its cancel returned. Subscribers read their queues on their own
// threads.
class Bus {
 public:
  static constexpr int kDefaultReplayCapacity = 64;

  // replayCap is the most events kept in each replay list; 0 or less keeps none.
  explicit Bus(int replayCap = kDefaultReplayCapacity);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // A queue of capacity buffer (1 when buffer is 0 or less) receiving the
  // events of one run, one node, every run or every node.
  Subscription<RunEventQueue> SubscribeRun(const std::string& runID, int buffer);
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
