#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "orvex/base/chan.h"
#include "orvex/base/notify_batch.h"
#include "orvex/base/once.h"
#include "orvex/base/outcome_word.h"
#include "orvex/base/signal.h"

namespace orvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedFifoWithNonBlockingOffers) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TryOffer(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TryOffer(2), ChanStatus::kOk);
  int three = 3;
  EXPECT_EQ(ch.TryOffer(three), ChanStatus::kFull);
  EXPECT_EQ(three, 3);  // a refused value is left with the caller
  int v = 0;
  EXPECT_EQ(ch.TryTake(v), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.TryTake(v), ChanStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.TryTake(v), ChanStatus::kEmpty);
}

// An event-driven reader learns of every value and of the close without
// blocking, also of values queued before it installed its function and of
// values put by a producer that had to wait for room.
TEST(ChanTest, NotifyReportsEveryPutAndTheClose) {
  auto ch = std::make_shared<Chan<int>>(1);
  ASSERT_EQ(ch->TryOffer(1), ChanStatus::kOk);
  std::atomic<int> calls{0};
  ch->SetNotify([&calls] { ++calls; });
  EXPECT_EQ(calls.load(), 1);  // the value already queued
  std::thread producer([&] { EXPECT_EQ(ch->Offer(2), ChanStatus::kOk); });
  int v = 0;
  EXPECT_EQ(ch->Take(v), ChanStatus::kOk);
  producer.join();
  EXPECT_EQ(v, 1);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(ch->TryTake(v), ChanStatus::kOk);
  EXPECT_EQ(v, 2);
  ch->Close();
  EXPECT_EQ(calls.load(), 3);
  ch->Close();  // a second close is not reported again
  EXPECT_EQ(calls.load(), 3);
  ch->SetNotify(nullptr);
  EXPECT_EQ(ch->TryOffer(3), ChanStatus::kClosed);
  // Installed on a closed channel: called once at once.
  std::atomic<int> late{0};
  ch->SetNotify([&late] { ++late; });
  EXPECT_EQ(late.load(), 1);
}

TEST(ChanTest, ZeroCapacityMeansOne) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 1u);
}

TEST(ChanTest, BlockedOfferProceedsWhenTheConsumerTakes) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TryOffer(1), ChanStatus::kOk);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    EXPECT_EQ(ch.Offer(2), ChanStatus::kOk);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ch.Take().value(), 1);
  producer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ch.Take().value(), 2);
}

TEST(ChanTest, WaitsEndOnAbortSignalOrDeadline) {
  Chan<int> ch(1);
  Signal sig;
  std::thread raiser([&] {
    std::this_thread::sleep_for(10ms);
    sig.Raise();
  });
  int v;
  EXPECT_EQ(ch.Take(v, {sig.Token()}), ChanStatus::kAborted);
  raiser.join();
  EXPECT_EQ(ch.Take(v, {}, std::chrono::steady_clock::now() + 5ms), ChanStatus::kTimeout);
  ASSERT_EQ(ch.TryOffer(1), ChanStatus::kOk);
  EXPECT_EQ(ch.Offer(2, {sig.Token()}), ChanStatus::kAborted);  // already raised
}

TEST(ChanTest, CloseDrainsThenReportsClosedAndWakesWaiters) {
  Chan<int> ch(4);
  ASSERT_EQ(ch.TryOffer(1), ChanStatus::kOk);
  Chan<int> empty(1);
  std::thread taker([&] {
    int v;
    EXPECT_EQ(empty.Take(v), ChanStatus::kClosed);
  });
  std::this_thread::sleep_for(5ms);
  empty.Close();
  taker.join();
  ch.Close();
  ch.Close();
  EXPECT_EQ(ch.TryOffer(5), ChanStatus::kClosed);
  int v;
  EXPECT_EQ(ch.Take(v), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Take(v), ChanStatus::kClosed);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; p++) {
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; i++) ASSERT_EQ(ch.Offer(i), ChanStatus::kOk);
    });
  }
  std::vector<std::thread> cs;
  for (int c = 0; c < 3; c++) {
    cs.emplace_back([&] {
      int v;
      while (ch.Take(v) == ChanStatus::kOk) sum += v;
    });
  }
  for (auto& t : ts) t.join();
  ch.Close();
  for (auto& t : cs) t.join();
  EXPECT_EQ(sum.load(), 4L * kPer * (kPer + 1) / 2);
}

// While a batch is open on the producing thread, each batched consumer is
// told once, when the outermost batch closes, in the order the channels
// were first put to (a close counts as a put); other consumers at once.
TEST(NotifyBatchTest, EachConsumerIsToldOnceWhenTheOutermostBatchCloses) {
  std::string told;
  auto a = std::make_shared<Chan<int>>(16);
  auto b = std::make_shared<Chan<int>>(16);
  auto now = std::make_shared<Chan<int>>(16);
  a->SetNotify([&told] { told += "a"; }, /*batched=*/true);
  b->SetNotify([&told] { told += "b"; }, /*batched=*/true);
  // Not batched: it may settle something its producer relies on at once.
  now->SetNotify([&told] { told += "n"; });
  {
    NotifyBatch outer;
    ASSERT_EQ(b->TryOffer(1), ChanStatus::kOk);
    {
      NotifyBatch inner;
      ASSERT_EQ(a->TryOffer(1), ChanStatus::kOk);
      ASSERT_EQ(b->Offer(2), ChanStatus::kOk);
    }
    ASSERT_EQ(a->TryOffer(2), ChanStatus::kOk);
    a->Close();
    ASSERT_EQ(now->TryOffer(1), ChanStatus::kOk);
    EXPECT_EQ(told, "n") << "a batched function was told before the outer batch closed";
  }
  EXPECT_EQ(told, "nba");
  // Without a batch, every put is told at once again.
  ASSERT_EQ(b->TryOffer(3), ChanStatus::kOk);
  EXPECT_EQ(told, "nbab");
}

// A function told at the close that puts into another channel has that
// channel's consumer told by the same close; another thread's puts are never
// held.
TEST(NotifyBatchTest, ABatchHoldsOnlyItsOwnThreadsPuts) {
  auto first = std::make_shared<Chan<int>>(4);
  auto second = std::make_shared<Chan<int>>(4);
  std::atomic<int> secondTold{0};
  second->SetNotify([&secondTold] { ++secondTold; }, /*batched=*/true);
  first->SetNotify([second] { (void)second->TryOffer(1); }, /*batched=*/true);
  {
    NotifyBatch batch;
    ASSERT_EQ(first->TryOffer(1), ChanStatus::kOk);
    std::thread other([&] { ASSERT_EQ(second->TryOffer(0), ChanStatus::kOk); });
    other.join();
    EXPECT_EQ(secondTold.load(), 1);
  }
  EXPECT_EQ(secondTold.load(), 2);
  EXPECT_EQ(second->Size(), 2u);
}

// What a close calls runs with no lock of any caller held, and says so: a
// put made by a told function under its own lock is told after that
// function has returned, from the close. A flush before a wait is no close.
TEST(NotifyBatchTest, WhatACloseCallsRunsWithNoCallersLockHeld) {
  auto first = std::make_shared<Chan<int>>(4);
  auto second = std::make_shared<Chan<int>>(4);
  std::mutex mu;
  std::vector<std::string> seen;
  first->SetNotify(
      [&] {
        seen.push_back(NotifyBatch::Closing() ? "first closing" : "first");
        std::lock_guard lk(mu);
        (void)second->TryOffer(1);
      },
      /*batched=*/true);
  second->SetNotify(
      [&] {
        const bool free = mu.try_lock();
        if (free) mu.unlock();
        seen.push_back(std::string(NotifyBatch::Closing() ? "second closing" : "second") +
                       (free ? "" : " under the lock"));
      },
      /*batched=*/true);
  {
    NotifyBatch batch;
    ASSERT_EQ(first->TryOffer(1), ChanStatus::kOk);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first closing", "second closing"}));
  EXPECT_FALSE(NotifyBatch::Closing());

  seen.clear();
  {
    NotifyBatch batch;
    ASSERT_EQ(first->TryOffer(2), ChanStatus::kOk);
    NotifyBatch::Flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second closing"}));
}

// A producer that has to wait for room first tells what its batch holds: a
// consumer it holds back may be the one that would make the room.
TEST(NotifyBatchTest, AWaitingProducerTellsWhatItHoldsFirst) {
  auto held = std::make_shared<Chan<int>>(4);
  auto full = std::make_shared<Chan<int>>(1);
  ASSERT_EQ(full->TryOffer(0), ChanStatus::kOk);
  std::atomic<int> told{0};
  held->SetNotify([&told] { ++told; }, /*batched=*/true);
  std::thread producer([&] {
    NotifyBatch batch;
    ASSERT_EQ(held->TryOffer(1), ChanStatus::kOk);
    EXPECT_EQ(full->Offer(1), ChanStatus::kOk);  // waits for the take below
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return told.load() == 1; })) << "held back while its producer waited";
  int v = 0;
  EXPECT_EQ(full->Take(v), ChanStatus::kOk);
  producer.join();
  EXPECT_EQ(told.load(), 1);
}

// Callers racing for one action: it runs once, and no caller returns before
// it has run (a closed handle is closed for every caller of Close).
TEST(OnceTest, RunsOnceAndNoCallerReturnsBeforeItRan) {
  constexpr int kHandles = 300;
  constexpr int kThreads = 4;
  struct Handle {
    Once once;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
  };
  std::vector<Handle> handles(kHandles);
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (auto& h : handles) {
        h.once.Run([&h] {
          h.runs.fetch_add(1);
          for (int i = 0; i < 20; ++i) std::this_thread::yield();  // others come meanwhile
          h.finished.store(true);
        });
        if (!h.finished.load()) early.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early.load(), 0);
  for (auto& h : handles) EXPECT_EQ(h.runs.load(), 1);
}

TEST(OnceTest, AnActionThatThrowsLeavesItToTheNextCaller) {
  Once once;
  EXPECT_THROW(once.Run([] { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_FALSE(once.Done());
  int runs = 0;
  once.Run([&] { ++runs; });
  once.Run([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Done());
}

TEST(SignalTest, RaisedOnceAndObservedByWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread w([&] { s.Wait(); });
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  w.join();
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitFor(0ms));
}

// Only the first settle counts, and every waiter sees it.
TEST(OutcomeWordTest, FirstSettleWinsAndWakesEveryWaiter) {
  OutcomeWord w;
  EXPECT_EQ(w.Peek(), OutcomeWord::kOpen);
  std::vector<int> seen(4, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&, i] { seen[i] = w.Wait(); });
  std::this_thread::sleep_for(20ms);  // past the spin: the waiters sleep
  EXPECT_TRUE(w.Settle(2));
  EXPECT_FALSE(w.Settle(1));
  for (auto& t : waiters) t.join();
  for (int v : seen) EXPECT_EQ(v, 2);
  EXPECT_EQ(w.Peek(), 2);
  EXPECT_EQ(w.Wait(), 2);
}

// A settle racing the waiter's move to sleep is never lost: every round
// ends (a lost wake-up would hang here, so the rounds run in a child
// process that an alarm ends).
TEST(OutcomeWordTest, SettleRacingTheWaiterIsNeverLost) {
  EXPECT_EXIT(
      {
        alarm(60);
        for (int round = 0; round < 20000; ++round) {
          auto w = std::make_shared<OutcomeWord>();
          std::thread settler([w, round] {
            for (int i = 0; i < round % 64; ++i) std::this_thread::yield();
            w->Settle(1);
          });
          if (w->Wait() != 1) _exit(1);
          settler.join();
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvex::base
