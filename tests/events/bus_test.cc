/*
 * Exercises the event bus from the outside: each test makes its own bus, subscribes, publishes
 * numbered events and compares the numbers that come out of the queues or the replay lists. The
 * two kinds of subscriber to runs fail differently, and the tests keep them apart: a full monitor
 * queue loses single events and counts them, while the stream of one run ends with a closing error
 * event and counts an overflow. The remaining tests cover routing by run and node, cancelling,
 * replay limits and use from several threads. Timestamps serve as sequence numbers throughout, so
 * a lost, repeated or reordered event shows up as a wrong list.
 */
#include "orvex/events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::events {
namespace {

using namespace std::chrono_literals;
using base::ChanStatus;

// The sequence number goes into the timestamp field, where Stamps reads it back; it is not a time.
RunEventPtr RunEv(const std::string& runID, const std::string& type = "delta", int seq = 0) {
  auto ev = std::make_shared<orvex::RunEvent>();
  ev->set_run_id(runID);
  ev->set_type(type);
  ev->set_timestamp(seq);
  return ev;
}

NodeEventPtr NodeEv(const std::string& nodeID, const std::string& type = "status", int seq = 0) {
  auto ev = std::make_shared<orvex::EdgeNodeEvent>();
  ev->set_node_id(nodeID);
  ev->set_type(type);
  ev->set_timestamp(seq);
  return ev;
}

// Everything queued right now, without waiting.
std::vector<RunEventPtr> DrainRuns(RunEventQueue& q) {
  // The loop ends on any status but kOk, so an empty queue and a closed one look alike here. Tests
  // that need to tell them apart ask the queue itself afterwards.
  std::vector<RunEventPtr> out;
  RunEventPtr ev;
  while (q.TryTake(ev) == ChanStatus::kOk) out.push_back(ev);
  return out;
}

std::vector<NodeEventPtr> DrainNodes(NodeEventQueue& q) {
  std::vector<NodeEventPtr> out;
  NodeEventPtr ev;
  while (q.TryTake(ev) == ChanStatus::kOk) out.push_back(ev);
  return out;
}

// Works for run and node events alike, as it needs only a pointer-like element with a timestamp().
template <class P>
std::vector<int64_t> Stamps(const std::vector<P>& events) {
  std::vector<int64_t> out;
  for (const auto& ev : events) out.push_back(ev->timestamp());
  return out;
}

TEST(BusTest, FullMonitorQueueDropsAndCountsWithoutWaiting) {
  auto bus = NewBus();
  auto sub = bus->SubscribeAllRuns(1);
  // The queue holds one event and nobody reads, so event 1 stays and 2 to 8 are lost: 7 drops. The
  // newest event is the one given up, not the one already queued.
  for (int i = 1; i <= 8; ++i) bus->PublishRun(RunEv("r1", "delta", i));
  EXPECT_EQ(bus->Stats().DroppedRunEvents, 7u);
  EXPECT_EQ(bus->Stats().DroppedNodeEvents, 0u);
  EXPECT_EQ(Stamps(DrainRuns(*sub.queue)), (std::vector<int64_t>{1}));
  // Drops are counted per subscriber missed.
  auto other = bus->SubscribeAllRuns(1);
  // The first queue was emptied above, so both have room for event 9. Event 10 then misses two
  // subscribers, which takes the count from 7 to 9.
  bus->PublishRun(RunEv("r1", "delta", 9));  // fits both
  bus->PublishRun(RunEv("r1", "delta", 10));  // fits neither
  EXPECT_EQ(bus->Stats().DroppedRunEvents, 9u);
  EXPECT_EQ(bus->Stats().RunStreamOverflows, 0u);
  sub.cancel();
  other.cancel();
}

TEST(BusTest, BufferOfZeroOrLessMeansOne) {
  auto bus = NewBus();
  for (int buffer : {0, -5}) {
    SCOPED_TRACE(buffer);
    EXPECT_EQ(bus->SubscribeRun("r", buffer).queue->Capacity(), 2u);  // one more for the closing event
    EXPECT_EQ(bus->SubscribeNode("n", buffer).queue->Capacity(), 1u);
    EXPECT_EQ(bus->SubscribeAllRuns(buffer).queue->Capacity(), 1u);
    EXPECT_EQ(bus->SubscribeAllNodes(buffer).queue->Capacity(), 1u);
  }
  // The extra place for the closing event is added to ordinary sizes too: 4096 + 1.
  EXPECT_EQ(bus->SubscribeRun("r", 4096).queue->Capacity(), 4097u);
}

// ---- Run streams ----

// The reader of a run gets every event, in order, whether it reads while the
// events arrive (woken by the queue's notify function, draining with
// TryTake) or only after all of them have arrived, as long as they fit the
// byte limit.
TEST(BusTest, RunStreamLosesNothingWhenTheReaderKeepsUp) {
  constexpr int kEvents = 50000;
  for (bool readWhilePublishing : {true, false}) {
    SCOPED_TRACE(readWhilePublishing);
    auto bus = NewBus();
    // Room for 262144 events, far above the 50001 published, so the count limit cannot end the
    // stream even when nothing is read until the end.
    auto sub = bus->SubscribeRun("r", 1 << 18);
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    // The callback only raises a flag; the taking is done by the reader. Setting the flag under mu
    // keeps a wake-up from slipping in between the reader's check of it and its wait.
    sub.queue->SetNotify([&] {
      std::lock_guard lk(mu);
      woken = true;
      cv.notify_one();
    });
    std::vector<int64_t> got;
    bool terminal = false;
    // Uses got and terminal without a lock. That holds because only one thread drains at a time:
    // the reader while it runs, and this thread after the join.
    auto drain = [&] {
      RunEventPtr ev;
      while (!terminal && sub.queue->TryTake(ev) == ChanStatus::kOk) {
        got.push_back(ev->timestamp());
        terminal = ev->type() == "complete";
      }
    };
    std::thread reader;
    if (readWhilePublishing) {
      reader = std::thread([&] {
        // One deadline for the whole read, not one per wait, so a missing wake-up cannot block the
        // join below forever.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!terminal) {
          {
            std::unique_lock lk(mu);
            if (!cv.wait_until(lk, deadline, [&] { return woken; })) return;
            // Cleared before draining, not after: an event that arrives during the drain raises
            // the flag again and causes another pass. Clearing it afterwards could wipe out that
            // signal and leave the event unread.
            woken = false;
          }
          drain();
        }
      });
    }
    for (int i = 1; i <= kEvents; ++i) bus->PublishRun(RunEv("r", "delta", i));
    bus->PublishRun(RunEv("r", "complete", kEvents + 1));
    if (reader.joinable()) reader.join();
    // Takes everything in the round without a reader thread. After a reader that saw the
    // "complete" event it does nothing, since terminal is already set.
    drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(kEvents + 1));
    for (int i = 0; i <= kEvents; ++i) ASSERT_EQ(got[i], i + 1);
    EXPECT_TRUE(terminal);
    EXPECT_EQ(bus->Stats().RunStreamOverflows, 0u);
    EXPECT_EQ(bus->Stats().DroppedRunEvents, 0u);
    // The callback refers to locals declared after sub, which are destroyed before it, so it is
    // detached while they still exist.
    sub.queue->SetNotify(nullptr);
    sub.cancel();
  }
}

// A reader that falls behind by more than the byte limit or its buffer of
// events gets the events that fit, then the closing "error" event, then the
// end of the queue; the overflow is counted and reported once, and later
// events of the run do not reach it. Other subscribers of the run and the
// monitors are not affected.
TEST(BusTest, RunStreamOverflowEndsWithAnErrorEventAndIsReported) {
  // All payloads have the same encoded size, as only the small timestamp differs. The cost worked
  // out from the first one therefore holds for each of them.
  auto payload = [](int seq) {
    auto ev = std::make_shared<orvex::RunEvent>();
    ev->set_run_id("r");
    ev->set_type("delta");
    ev->set_delta(std::string(100, 'x'));
    ev->set_node_id("n1");
    ev->set_timestamp(seq);
    return RunEventPtr(ev);
  };
  // What one queued event is charged against the byte limit: its serialized size plus a fixed
  // overhead.
  const size_t cost = payload(1)->ByteSizeLong() + kRunEventOverheadBytes;
  struct Case {
    const char* name;
    size_t maxBytes;
    int buffer;
    size_t fits;  // events delivered before the closing one
  };
  // In the first case the limit is 3.5 costs: three events use 3, and a fourth would need 4. In
  // the second the count of 5 is reached first. In the third the limit of 1 byte is below the cost
  // of any event, yet the first is accepted because the queue is empty.
  const Case cases[] = {
      {"byte limit", 3 * cost + cost / 2, 1000, 3},
      {"event buffer", 1 << 20, 5, 5},
      {"one large event always fits", 1, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = NewBus();
    bus->SetRunStreamMaxBytes(c.maxBytes);
    std::vector<std::string> reported;
    auto remove = bus->AddRunOverflowListener([&](const std::string& runID) { reported.push_back(runID); });
    auto slow = bus->SubscribeRun("r", c.buffer);
    auto other = bus->SubscribeRun("r", 1000);  // reads in time
    auto monitor = bus->SubscribeAllRuns(1000);
    for (int i = 1; i <= 20; ++i) {
      bus->PublishRun(payload(i));
      // Emptied after each publish, this queue holds at most one event at a time, so it survives
      // even the 1-byte limit.
      DrainRuns(*other.queue);
    }
    auto got = DrainRuns(*slow.queue);
    // The closing event comes on top of those that fit: with the byte limit, events 1 to 3 and
    // then the error, 4 in all. Event 4 causes the overflow, and 5 to 20 are not delivered here.
    ASSERT_EQ(got.size(), c.fits + 1);
    for (size_t i = 0; i < c.fits; ++i) EXPECT_EQ(got[i]->timestamp(), static_cast<int64_t>(i + 1));
    const auto& last = *got.back();
    EXPECT_EQ(last.type(), "error");
    EXPECT_EQ(last.error(), "the client did not keep up with the run's events");
    EXPECT_EQ(last.run_id(), "r");
    EXPECT_EQ(last.node_id(), "n1");
    RunEventPtr ev;
    EXPECT_EQ(slow.queue->TryTake(ev), ChanStatus::kClosed);
    EXPECT_EQ(reported, (std::vector<std::string>{"r"}));
    EXPECT_EQ(bus->Stats().RunStreamOverflows, 1u);
    // An ended run stream has its own counter; the events it misses do not count as drops.
    EXPECT_EQ(bus->Stats().DroppedRunEvents, 0u);
    EXPECT_FALSE(other.queue->Closed());
    EXPECT_EQ(DrainRuns(*monitor.queue).size(), 20u);
    EXPECT_TRUE(bus->ReplayRun("r").back()->type() == "delta");  // the closing event is the reader's own

    // A removed listener hears of no further overflow.
    other.cancel();
    remove();
    remove();
    // With room for one event, 21 fits and 22 overflows. The counter rises to 2 while the removed
    // listener's list stays at 1. The slow stream has already ended and adds nothing.
    auto again = bus->SubscribeRun("r", 1);
    bus->PublishRun(payload(21));
    bus->PublishRun(payload(22));
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(bus->Stats().RunStreamOverflows, 2u);
    slow.cancel();  // after the overflow: harmless
    other.cancel();
    again.cancel();
    monitor.cancel();
  }
  EXPECT_EQ(NewBus()->RunStreamMaxBytes(), kDefaultRunStreamMaxBytes);
}

// The run's terminal event reaches a reader that is at its limit: it sees
// how the run ended rather than the closing error.
TEST(BusTest, ATerminalEventFitsAFullRunStream) {
  for (const char* type : {"complete", "error", "cancelled"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(IsTerminalRunEvent(type));
    auto bus = NewBus();
    auto sub = bus->SubscribeRun("r", 3);
    // Three events use up the whole buffer of 3. The fourth, terminal one takes the place
    // otherwise kept for the closing error, so no overflow is counted.
    for (int i = 1; i <= 3; ++i) bus->PublishRun(RunEv("r", "delta", i));
    bus->PublishRun(RunEv("r", type, 4));
    auto got = DrainRuns(*sub.queue);
    EXPECT_EQ(Stamps(got), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(got.back()->type(), type);
    EXPECT_EQ(bus->Stats().RunStreamOverflows, 0u);
    sub.cancel();
  }
  EXPECT_FALSE(IsTerminalRunEvent("delta"));
  EXPECT_FALSE(IsTerminalRunEvent("started"));
}

TEST(BusTest, RunEventsReachTheirRunAndAllRunSubscribersOnly) {
  auto bus = NewBus();
  auto a = bus->SubscribeRun("A", 8);
  auto a2 = bus->SubscribeRun("A", 8);
  auto b = bus->SubscribeRun("B", 8);
  auto all = bus->SubscribeAllRuns(8);
  auto nodes = bus->SubscribeAllNodes(8);
  // Kept in a variable so that the pointer itself can be compared with the one delivered.
  auto evA = RunEv("A", "delta", 1);
  bus->PublishRun(evA);
  bus->PublishRun(RunEv("B", "delta", 2));
  // Run C has no subscriber of its own, so this event shows up only in the all-runs queue.
  bus->PublishRun(RunEv("C", "delta", 3));

  auto gotA = DrainRuns(*a.queue);
  ASSERT_EQ(gotA.size(), 1u);
  EXPECT_EQ(gotA[0], evA);  // the very event, shared, not a copy
  EXPECT_EQ(Stamps(DrainRuns(*a2.queue)), (std::vector<int64_t>{1}));
  EXPECT_EQ(Stamps(DrainRuns(*b.queue)), (std::vector<int64_t>{2}));
  EXPECT_EQ(Stamps(DrainRuns(*all.queue)), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(DrainNodes(*nodes.queue).empty());
  EXPECT_EQ(bus->Stats().DroppedRunEvents, 0u);
}

TEST(BusTest, NodeEventsReachTheirNodeAndAllNodeSubscribersOnly) {
  auto bus = NewBus();
  auto n1 = bus->SubscribeNode("n1", 16);
  auto n2 = bus->SubscribeNode("n2", 1);
  auto all = bus->SubscribeAllNodes(16);
  auto runs = bus->SubscribeAllRuns(16);
  bus->PublishNode(NodeEv("n1", "connected", 1));
  bus->PublishNode(NodeEv("n2", "connected", 2));
  bus->PublishNode(NodeEv("n2", "disconnected", 3));  // n2's queue is full
  bus->PublishNode(NodeEv("n3", "connected", 4));
  EXPECT_EQ(Stamps(DrainNodes(*n1.queue)), (std::vector<int64_t>{1}));
  EXPECT_EQ(Stamps(DrainNodes(*n2.queue)), (std::vector<int64_t>{2}));
  EXPECT_EQ(Stamps(DrainNodes(*all.queue)), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(DrainRuns(*runs.queue).empty());
  // Only n2's own queue, with room for one, missed event 3; the all-nodes queue still received it.
  // Event 4 for n3 has no subscriber of its own, and that is not a drop.
  EXPECT_EQ(bus->Stats().DroppedNodeEvents, 1u);
  EXPECT_EQ(bus->Stats().DroppedRunEvents, 0u);
}

TEST(BusTest, NullEventsChangeNothing) {
  auto bus = NewBus();
  // Each queue has a single place, so a queued null would show in its size; the replay lists must
  // stay empty as well.
  auto run = bus->SubscribeAllRuns(1);
  auto node = bus->SubscribeAllNodes(1);
  bus->PublishRun(nullptr);
  bus->PublishNode(nullptr);
  EXPECT_EQ(run.queue->Size(), 0u);
  EXPECT_EQ(node.queue->Size(), 0u);
  EXPECT_TRUE(bus->ReplayRun().empty());
  EXPECT_TRUE(bus->ReplayNode().empty());
  EXPECT_EQ(bus->Stats().DroppedRunEvents, 0u);
  EXPECT_EQ(bus->Stats().DroppedNodeEvents, 0u);
}

TEST(BusTest, CancelClosesAfterQueuedEventsAndStopsDelivery) {
  auto bus = NewBus();
  auto sub = bus->SubscribeRun("r", 8);
  auto node = bus->SubscribeNode("n", 8);
  bus->PublishRun(RunEv("r", "delta", 1));
  bus->PublishRun(RunEv("r", "delta", 2));
  bus->PublishNode(NodeEv("n", "x", 1));
  sub.cancel();
  node.cancel();
  bus->PublishRun(RunEv("r", "delta", 3));  // nobody listens: no drop counted
  bus->PublishNode(NodeEv("n", "x", 2));

  RunEventPtr ev;
  // Take may wait, but after the cancel it hands out the two queued events and then reports
  // kClosed instead of blocking.
  EXPECT_EQ(sub.queue->Take(ev), ChanStatus::kOk);
  EXPECT_EQ(ev->timestamp(), 1);
  EXPECT_EQ(sub.queue->Take(ev), ChanStatus::kOk);
  EXPECT_EQ(ev->timestamp(), 2);
  EXPECT_EQ(sub.queue->Take(ev), ChanStatus::kClosed);
  NodeEventPtr nev;
  EXPECT_EQ(node.queue->Take(nev), ChanStatus::kOk);
  EXPECT_EQ(node.queue->Take(nev), ChanStatus::kClosed);
  EXPECT_EQ(bus->Stats().DroppedRunEvents, 0u);
  EXPECT_EQ(bus->Stats().DroppedNodeEvents, 0u);

  sub.cancel();  // a second cancel is harmless
  node.cancel();
}

TEST(BusTest, CancellingOneSubscriberLeavesTheOthers) {
  auto bus = NewBus();
  auto first = bus->SubscribeRun("r", 4);
  auto second = bus->SubscribeRun("r", 4);
  auto all1 = bus->SubscribeAllRuns(4);
  auto all2 = bus->SubscribeAllRuns(4);
  first.cancel();
  first.cancel();  // twice: must not remove anybody else
  all1.cancel();
  all1.cancel();
  bus->PublishRun(RunEv("r", "delta", 1));
  EXPECT_EQ(Stamps(DrainRuns(*second.queue)), (std::vector<int64_t>{1}));
  EXPECT_EQ(Stamps(DrainRuns(*all2.queue)), (std::vector<int64_t>{1}));
  EXPECT_TRUE(first.queue->Closed());
  EXPECT_FALSE(second.queue->Closed());

  // Resubscribing to a run whose last subscriber left works as the first time.
  second.cancel();
  // The run has no subscribers left at this point, so this starts its subscriber list afresh.
  auto again = bus->SubscribeRun("r", 4);
  bus->PublishRun(RunEv("r", "delta", 2));
  EXPECT_EQ(Stamps(DrainRuns(*again.queue)), (std::vector<int64_t>{2}));
}

TEST(BusTest, CancelStaysSafeAfterTheBusIsGone) {
  auto bus = NewBus();
  auto sub = bus->SubscribeRun("r", 4);
  auto all = bus->SubscribeAllNodes(4);
  bus->PublishRun(RunEv("r", "delta", 1));
  // The handles outlive the bus: cancelling must still close the queue, and event 1, queued
  // earlier, must still be readable.
  bus.reset();
  sub.cancel();
  all.cancel();
  EXPECT_EQ(Stamps(DrainRuns(*sub.queue)), (std::vector<int64_t>{1}));
  EXPECT_TRUE(sub.queue->Closed());
  EXPECT_TRUE(all.queue->Closed());
}

TEST(BusTest, ReplayKeepsTheLastEventsInPublicationOrder) {
  auto bus = NewBus();
  // One more event than the replay list holds by default, so event 1 falls out and 2 to 65 remain.
  // The limit covers all runs together: "odd" published 33 events (1, 3, ... 65) and keeps 32,
  // starting at 3.
  for (int i = 1; i <= 65; ++i) bus->PublishRun(RunEv(i % 2 ? "odd" : "even", "delta", i));
  auto all = bus->ReplayRun();
  ASSERT_EQ(all.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(all[i]->timestamp(), i + 2);
  auto odd = bus->ReplayRun("odd");
  ASSERT_EQ(odd.size(), 32u);
  EXPECT_EQ(odd.front()->timestamp(), 3);
  EXPECT_EQ(odd.back()->timestamp(), 65);
  EXPECT_TRUE(bus->ReplayRun("missing").empty());
  EXPECT_TRUE(bus->ReplayNode().empty());
}

TEST(BusTest, ReplayCapacityBoundsBothLists) {
  struct Case {
    int cap;
    int published;
    std::vector<int64_t> want;
  };
  // A capacity of zero or less keeps nothing. Otherwise the last cap events remain, oldest first:
  // 9 published with a capacity of 4 leaves 6 to 9.
  const Case cases[] = {
      {0, 5, {}},
      {-3, 5, {}},
      {1, 5, {5}},
      {3, 2, {1, 2}},
      {3, 3, {1, 2, 3}},
      {3, 7, {5, 6, 7}},
      {4, 9, {6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + " published " + std::to_string(c.published));
    auto bus = NewBusWithReplayCapacity(c.cap);
    // One run and one node get all the events, so the filtered and unfiltered lists must be equal.
    for (int i = 1; i <= c.published; ++i) {
      bus->PublishRun(RunEv("r", "delta", i));
      bus->PublishNode(NodeEv("n", "x", i));
    }
    EXPECT_EQ(Stamps(bus->ReplayRun()), c.want);
    EXPECT_EQ(Stamps(bus->ReplayRun("r")), c.want);
    EXPECT_EQ(Stamps(bus->ReplayNode()), c.want);
    EXPECT_EQ(Stamps(bus->ReplayNode("n")), c.want);
  }
}

TEST(BusTest, ReplayNodeFiltersByNode) {
  auto bus = NewBusWithReplayCapacity(8);
  bus->PublishNode(NodeEv("a", "x", 1));
  bus->PublishNode(NodeEv("b", "x", 2));
  bus->PublishNode(NodeEv("a", "x", 3));
  EXPECT_EQ(Stamps(bus->ReplayNode("a")), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(Stamps(bus->ReplayNode("b")), (std::vector<int64_t>{2}));
  EXPECT_EQ(Stamps(bus->ReplayNode()), (std::vector<int64_t>{1, 2, 3}));
}

TEST(BusTest, WaitingSubscriberIsWokenByAPublish) {
  auto bus = NewBus();
  auto sub = bus->SubscribeRun("r", 4);
  std::thread reader([&] {
    RunEventPtr ev;
    ASSERT_EQ(sub.queue->Take(ev, {}, std::chrono::steady_clock::now() + 10s), ChanStatus::kOk);
    EXPECT_EQ(ev->type(), "complete");
    // The cancel from the other thread ends the wait.
    EXPECT_EQ(sub.queue->Take(ev, {}, std::chrono::steady_clock::now() + 10s), ChanStatus::kClosed);
  });
  // The pauses make it likely that the reader is already waiting, which is the case of interest.
  // The result does not depend on it, since an event published earlier would simply be found in
  // the queue.
  std::this_thread::sleep_for(10ms);
  bus->PublishRun(RunEv("r", "complete"));
  std::this_thread::sleep_for(10ms);
  sub.cancel();
  reader.join();
}

// Publishers, subscribers that read, and subscribers that come and go, all
// at once (run under TSan). Every subscriber sees its run's events in
// publication order, and a cancelled queue receives nothing afterwards.
TEST(BusTest, ConcurrentPublishSubscribeAndCancel) {
  auto bus = NewBusWithReplayCapacity(16);
  constexpr int kEvents = 2000;
  std::atomic<bool> stop{false};

  // Room for all of its events, so a slow reading loop below cannot overflow the event count.
  auto steady = bus->SubscribeRun("steady", kEvents);
  auto everything = bus->SubscribeAllRuns(8);  // small: it drops

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= kEvents; ++i) {
      bus->PublishRun(RunEv("steady", "delta", i));
      if (i % 4 == 0) bus->PublishNode(NodeEv("n" + std::to_string(i % 3), "x", i));
    }
  });
  threads.emplace_back([&] {
    for (int i = 1; i <= kEvents; ++i) bus->PublishRun(RunEv("churn" + std::to_string(i % 5), "delta", i));
  });
  threads.emplace_back([&] {  // subscribers that come and go
    int round = 0;
    while (!stop.load()) {
      auto run = bus->SubscribeRun("churn" + std::to_string(round % 5), 4);
      auto node = bus->SubscribeNode("n" + std::to_string(round % 3), 4);
      auto all = bus->SubscribeAllNodes(2);
      // Gives the publishers a chance to get events in between subscribing and cancelling.
      std::this_thread::yield();
      run.cancel();
      node.cancel();
      all.cancel();
      // The queue is already closed, so this empties it for good; an event delivered after the
      // cancel would make the next TryTake return something other than kClosed.
      auto leftover = DrainRuns(*run.queue);
      RunEventPtr ev;
      EXPECT_EQ(run.queue->TryTake(ev), ChanStatus::kClosed);
      EXPECT_LE(leftover.size(), 5u);  // up to four events and the closing error event
      (void)bus->ReplayRun();
      (void)bus->Stats();
      run.cancel();
      ++round;
    }
  });
  threads.emplace_back([&] {  // a reader of the small all-runs queue
    RunEventPtr ev;
    // Take waits without a deadline, so this loop ends only when the queue is closed by the cancel
    // further down.
    while (everything.queue->Take(ev) == ChanStatus::kOk) {
      EXPECT_FALSE(ev->run_id().empty());
    }
  });

  // The steady subscriber sees every one of its events, in order.
  for (int i = 1; i <= kEvents; ++i) {
    RunEventPtr ev;
    ASSERT_EQ(steady.queue->Take(ev, {}, std::chrono::steady_clock::now() + 20s), ChanStatus::kOk);
    EXPECT_EQ(ev->timestamp(), i);
  }
  // The order matters: the publishers end by themselves, the coming and going subscribers need
  // stop, and the all-runs reader needs its queue cancelled before it can be joined.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  everything.cancel();
  threads[3].join();
  steady.cancel();
  EXPECT_LE(bus->ReplayRun().size(), 16u);
  EXPECT_LE(bus->ReplayNode().size(), 16u);
}

}  // namespace
}  // namespace orvex::events
