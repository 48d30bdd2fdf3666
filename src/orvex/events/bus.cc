#include "orvex/events/bus.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "orvex/base/format.h"
#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"

namespace orvex::events {
namespace {

template <class Q>
using QueueList = std::vector<std::shared_ptr<Q>>;

// Subscriber lists by run or node id. A list is removed with its last queue.
template <class Q>
using KeyedQueues = std::unordered_map<std::string, QueueList<Q>>;

template <class Q>
std::shared_ptr<Q> newQueue(int buffer) {
  return std::make_shared<Q>(buffer > 0 ? static_cast<size_t>(buffer) : 1);
}

// Removes q from the list; the order of the others does not matter.
template <class Q>
void eraseQueue(QueueList<Q>& list, const Q* q) {
  auto it = std::find_if(list.begin(), list.end(), [q](const auto& p) { return p.get() == q; });
  if (it == list.end()) return;
  if (it != list.end() - 1) *it = std::move(list.back());
  list.pop_back();
}

template <class Q>
void eraseKeyed(KeyedQueues<Q>& subs, const std::string& key, const Q* q) {
  auto it = subs.find(key);
  if (it == subs.end()) return;
  eraseQueue(it->second, q);
  if (it->second.empty()) subs.erase(it);
}

// Offers ev to every queue without waiting; returns how many were full.
template <class Q, class P>
uint64_t offerAll(const QueueList<Q>& list, const P& ev) {
  uint64_t dropped = 0;
  for (const auto& q : list) {
    P copy = ev;
    if (q->TryOffer(copy) == base::ChanStatus::kFull) ++dropped;
  }
  return dropped;
}

// One subscriber to one run: its queue and what waits in it. Guarded by the
// bus's mutex, like the lists that hold it.
struct RunStreamSub {
  RunStreamSub(std::shared_ptr<RunEventQueue> queue, size_t max) : q(std::move(queue)), maxEvents(max) {}
  std::shared_ptr<RunEventQueue> q;
  const size_t maxEvents;    // events that may wait; the queue holds one more (the closing event)
  std::deque<size_t> sizes;  // what each event still in q counts, oldest first
  size_t bytes = 0;          // the sum of sizes

  // Forgets the events the reader has taken: only the bus puts into q, so
  // the ones taken are the oldest.
  void reclaim() {
    const size_t waiting = q->Size();
    while (sizes.size() > waiting) {
      bytes -= sizes.front();
      sizes.pop_front();
    }
  }
};
using RunStreamList = std::vector<std::shared_ptr<RunStreamSub>>;

void eraseRunStream(std::unordered_map<std::string, RunStreamList>& subs, const std::string& runID,
                    const RunEventQueue* q) {
  auto it = subs.find(runID);
  if (it == subs.end()) return;
  std::erase_if(it->second, [q](const auto& s) { return s->q.get() == q; });
  if (it->second.empty()) subs.erase(it);
}

// The event that ends a run stream whose reader fell behind.
RunEventPtr overflowEvent(const orvex::RunEvent& cause) {
  auto ev = std::make_shared<orvex::RunEvent>();
  ev->set_run_id(cause.run_id());
  ev->set_type("error");
  ev->set_error(kRunStreamOverflowError);
  ev->set_session_id(cause.session_id());
  ev->set_node_id(cause.node_id());
  ev->set_node_alias(cause.node_alias());
  ev->set_timestamp(base::UnixNanos());
  return ev;
}

// The most recent events, oldest first, bounded by a fixed capacity. Storage
// grows up to the capacity and is then reused in place.
template <class P>
class ReplayRing {
 public:
  explicit ReplayRing(int cap) : cap_(cap > 0 ? static_cast<size_t>(cap) : 0) {
    buf_.reserve(std::min<size_t>(cap_, 256));
  }

  // Keeps ev and returns the event it pushed out, if any, so that the caller
  // can release it outside its lock.
  P Push(P ev) {
    if (cap_ == 0) return ev;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(ev));
      return nullptr;
    }
    P evicted = std::exchange(buf_[head_], std::move(ev));
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    return evicted;
  }

  template <class Pred>
  std::vector<P> Select(Pred keep) const {
    std::vector<P> out;
    const size_t n = buf_.size();
    for (size_t i = 0; i < n; ++i) {
      const P& ev = buf_[(head_ + i) % n];
      if (keep(*ev)) out.push_back(ev);
    }
    return out;
  }

 private:
  const size_t cap_;
  std::vector<P> buf_;
  size_t head_ = 0;  // the oldest event once buf_ is full
};

}  // namespace

struct Bus::Core {
  explicit Core(int replayCap) : recentRuns(replayCap), recentNodes(replayCap) {}

  using overflowFn = std::function<void(const std::string&)>;

  base::Mutex mu;
  std::unordered_map<std::string, RunStreamList> runSubs GUARDED_BY(mu);
  KeyedQueues<NodeEventQueue> nodeSubs GUARDED_BY(mu);
  QueueList<RunEventQueue> allRuns GUARDED_BY(mu);
  QueueList<NodeEventQueue> allNodes GUARDED_BY(mu);
  ReplayRing<RunEventPtr> recentRuns GUARDED_BY(mu);
  ReplayRing<NodeEventPtr> recentNodes GUARDED_BY(mu);
  uint64_t droppedRun GUARDED_BY(mu) = 0;
  uint64_t droppedNode GUARDED_BY(mu) = 0;
  uint64_t runOverflows GUARDED_BY(mu) = 0;
  size_t runStreamMaxBytes GUARDED_BY(mu) = kDefaultRunStreamMaxBytes;
  std::vector<std::pair<uint64_t, std::shared_ptr<const overflowFn>>> overflowListeners GUARDED_BY(mu);
  uint64_t nextListener GUARDED_BY(mu) = 0;
};

bool IsTerminalRunEvent(const std::string& type) {
  return type == "complete" || type == "error" || type == "cancelled";
}

Bus::Bus(int replayCap) : core_(std::make_shared<Core>(replayCap)) {}

Bus::~Bus() = default;

Subscription<RunEventQueue> Bus::SubscribeRun(const std::string& runID, int buffer) {
  const size_t maxEvents = buffer > 0 ? static_cast<size_t>(buffer) : 1;
  auto q = std::make_shared<RunEventQueue>(maxEvents + 1);
  {
    base::MutexLock lk(core_->mu);
    core_->runSubs[runID].push_back(std::make_shared<RunStreamSub>(q, maxEvents));
  }
  return {q, [core = core_, runID, q] {
            base::MutexLock lk(core->mu);
            eraseRunStream(core->runSubs, runID, q.get());
            q->Close();
          }};
}

Subscription<NodeEventQueue> Bus::SubscribeNode(const std::string& nodeID, int buffer) {
  auto q = newQueue<NodeEventQueue>(buffer);
  {
    base::MutexLock lk(core_->mu);
    core_->nodeSubs[nodeID].push_back(q);
  }
  return {q, [core = core_, nodeID, q] {
            base::MutexLock lk(core->mu);
            eraseKeyed(core->nodeSubs, nodeID, q.get());
            q->Close();
          }};
}

Subscription<RunEventQueue> Bus::SubscribeAllRuns(int buffer) {
  auto q = newQueue<RunEventQueue>(buffer);
  {
    base::MutexLock lk(core_->mu);
    core_->allRuns.push_back(q);
  }
  return {q, [core = core_, q] {
            base::MutexLock lk(core->mu);
            eraseQueue(core->allRuns, q.get());
            q->Close();
          }};
}

Subscription<NodeEventQueue> Bus::SubscribeAllNodes(int buffer) {
  auto q = newQueue<NodeEventQueue>(buffer);
  {
    base::MutexLock lk(core_->mu);
    core_->allNodes.push_back(q);
  }
  return {q, [core = core_, q] {
            base::MutexLock lk(core->mu);
            eraseQueue(core->allNodes, q.get());
            q->Close();
          }};
}

void Bus::PublishRun(RunEventPtr event) {
  if (!event) return;
  RunEventPtr evicted;  // released after the lock
  size_t overflowed = 0;
  std::vector<std::shared_ptr<const Core::overflowFn>> listeners;
  const std::string runID = event->run_id();
  Core& c = *core_;
  base::MutexLock lk(c.mu);
  c.droppedRun += offerAll(c.allRuns, event);
  if (!c.runSubs.empty()) {
    if (auto it = c.runSubs.find(runID); it != c.runSubs.end()) {
      const size_t cost = event->ByteSizeLong() + kRunEventOverheadBytes;
      const bool terminal = IsTerminalRunEvent(event->type());
      for (const auto& sub : it->second) {
        sub->reclaim();
        // One event always fits an empty stream, however large it is, and the
        // run's terminal event always fits (in the spare place at worst), so
        // that a reader within its limits when the run ends sees how it ended.
        const bool full = !terminal && (sub->sizes.size() >= sub->maxEvents ||
                                        (!sub->sizes.empty() && sub->bytes + cost > c.runStreamMaxBytes));
        if (!full) {
          RunEventPtr copy = event;
          if (sub->q->TryOffer(copy) == base::ChanStatus::kOk) {
            sub->sizes.push_back(cost);
            sub->bytes += cost;
          }
          continue;
        }
        // The spare place takes the closing event; nothing follows it.
        (void)sub->q->TryOffer(overflowEvent(*event));
        sub->q->Close();
        ++overflowed;
      }
      if (overflowed > 0) {
        std::erase_if(it->second, [](const auto& s) { return s->q->Closed(); });
        if (it->second.empty()) c.runSubs.erase(it);
        c.runOverflows += overflowed;
        for (const auto& [id, fn] : c.overflowListeners) listeners.push_back(fn);
      }
    }
  }
  evicted = c.recentRuns.Push(std::move(event));
  lk.Unlock();
  for (size_t i = 0; i < overflowed; ++i) {
    for (const auto& fn : listeners) (*fn)(runID);
  }
}

void Bus::PublishNode(NodeEventPtr event) {
  if (!event) return;
  NodeEventPtr evicted;  // released after the lock
  Core& c = *core_;
  base::MutexLock lk(c.mu);
  uint64_t dropped = offerAll(c.allNodes, event);
  if (!c.nodeSubs.empty()) {
    if (auto it = c.nodeSubs.find(event->node_id()); it != c.nodeSubs.end()) dropped += offerAll(it->second, event);
  }
  c.droppedNode += dropped;
  evicted = c.recentNodes.Push(std::move(event));
  lk.Unlock();
}

std::vector<RunEventPtr> Bus::ReplayRun(const std::string& runID) const {
  base::MutexLock lk(core_->mu);
  return core_->recentRuns.Select(
      [&runID](const orvex::RunEvent& ev) { return runID.empty() || ev.run_id() == runID; });
}

std::vector<NodeEventPtr> Bus::ReplayNode(const std::string& nodeID) const {
  base::MutexLock lk(core_->mu);
  return core_->recentNodes.Select(
      [&nodeID](const orvex::EdgeNodeEvent& ev) { return nodeID.empty() || ev.node_id() == nodeID; });
}

BusStats Bus::Stats() const {
  base::MutexLock lk(core_->mu);
  return BusStats{core_->droppedRun, core_->droppedNode, core_->runOverflows};
}

void Bus::SetRunStreamMaxBytes(size_t bytes) {
  base::MutexLock lk(core_->mu);
  core_->runStreamMaxBytes = bytes > 0 ? bytes : kDefaultRunStreamMaxBytes;
}

size_t Bus::RunStreamMaxBytes() const {
  base::MutexLock lk(core_->mu);
  return core_->runStreamMaxBytes;
}

std::function<void()> Bus::AddRunOverflowListener(std::function<void(const std::string& runID)> fn) {
  if (!fn) return [] {};
  uint64_t id = 0;
  {
    base::MutexLock lk(core_->mu);
    id = ++core_->nextListener;
    core_->overflowListeners.emplace_back(id, std::make_shared<const Core::overflowFn>(std::move(fn)));
  }
  std::weak_ptr<Core> weak = core_;
  return [weak, id] {
    if (auto core = weak.lock()) {
      base::MutexLock lk(core->mu);
      std::erase_if(core->overflowListeners, [id](const auto& l) { return l.first == id; });
    }
  };
}

std::shared_ptr<Bus> NewBus() { return std::make_shared<Bus>(); }

std::shared_ptr<Bus> NewBusWithReplayCapacity(int cap) { return std::make_shared<Bus>(cap); }

}  // namespace orvex::events
