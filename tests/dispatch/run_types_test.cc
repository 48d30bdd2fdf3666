#include "orvex/dispatch/run_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;

// s is prefix followed by one or more decimal digits.
bool prefixThenDigits(const std::string& s, const std::string& prefix) {
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

TEST(RunHandleTest, CloseRunsTheCloseActionOnceAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    RunHandle h(RunDispatch{}, RunStream{}, [&] {
      std::this_thread::sleep_for(1ms);  // a slow close: late callers must not run it again
      calls.fetch_add(1);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
      h.Close();
      // Close returns only once the close action has finished.
      EXPECT_EQ(calls.load(), 1);
    });
    for (auto& t : threads) t.join();
    h.Close();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(RunHandleTest, HandleWithoutCloseActionAndBackgroundSubscription) {
  RunHandle empty;
  empty.Close();
  empty.Close();
  EXPECT_EQ(empty.Dispatch().RunID, "");
  EXPECT_EQ(empty.Stream().Events, nullptr);
  EXPECT_EQ(empty.Stream().NodeEvents, nullptr);
  EXPECT_EQ(empty.WaitTimeout(), 35s);

  RunDispatch d;
  d.RunID = "r1";
  d.Background = true;
  auto h = newRunHandle(d, runSubscription{});  // a background run's subscription is empty
  EXPECT_EQ(h->Stream().Events, nullptr);
  EXPECT_EQ(h->Stream().NodeEvents, nullptr);
  h->Close();
  EXPECT_EQ(h->RunID, "r1");  // the record is readable on the handle
  EXPECT_TRUE(h->Dispatch().Background);
}

TEST(RunHandleTest, ClosingASubscriptionEndsRunThenNodeSubscription) {
  std::vector<std::string> order;
  runSubscription sub;
  sub.unregisterRun = [&] { order.push_back("run"); };
  sub.unregisterNode = [&] { order.push_back("node"); };
  auto h = newRunHandle(RunDispatch{}, sub);
  h->Close();
  h->Close();
  EXPECT_EQ(order, (std::vector<std::string>{"run", "node"}));
}

TEST(RunHandleTest, DroppingAnUnclosedHandleEndsItsSubscriptions) {
  int closed = 0;
  runSubscription sub;
  sub.unregisterRun = [&] { ++closed; };
  auto h = newRunHandle(RunDispatch{}, sub);
  h.reset();
  EXPECT_EQ(closed, 1);
  auto closedFirst = newRunHandle(RunDispatch{}, sub);
  closedFirst->Close();
  closedFirst.reset();
  EXPECT_EQ(closed, 2);
}

TEST(RunHandleTest, WaitTimeoutAddsFiveSecondsToTheRunTimeOut) {
  const struct {
    int64_t timeoutSec;
    std::chrono::seconds want;
  } cases[] = {{0, 35s}, {-4, 35s}, {1, 6s}, {60, 65s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutSec);
    RunDispatch d;
    d.TimeoutSec = c.timeoutSec;
    EXPECT_EQ(newRunHandle(d, {})->WaitTimeout(), c.want);
  }
}

// Generated ids are "manual-" and 39 digits holding 128 random bits: across
// a few hundred ids every bit is seen both set and clear (a clock or a
// counter keeps its high bits), so nobody can guess the next one.
TEST(RunIDTest, NewRunIDIsManualAnd128RandomBits) {
  unsigned __int128 seenSet = 0, seenClear = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string id = NewRunID();
    ASSERT_TRUE(prefixThenDigits(id, "manual-")) << id;
    ASSERT_EQ(id.size(), 7u + 39u) << id;
    unsigned __int128 v = 0;
    for (char ch : id.substr(7)) v = v * 10 + static_cast<unsigned>(ch - '0');
    seenSet |= v;
    seenClear |= ~v;
  }
  const unsigned __int128 all = ~static_cast<unsigned __int128>(0);
  EXPECT_TRUE(seenSet == all);
  EXPECT_TRUE(seenClear == all);
}

// Ids made at once on several threads, many within the same clock tick,
// are all different and all keep the "manual-" + digits form.
TEST(RunIDTest, NewRunIDNeverRepeats) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewRunID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    for (const auto& id : list) {
      ASSERT_TRUE(prefixThenDigits(id, "manual-")) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

// Time-outs go on the wire as 32-bit fields: a huge value is clamped to the
// largest one, never wrapped to a short or negative time-out.
TEST(WireTimeoutTest, ClampsLikeTheConfigurationCompiler) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    int64_t in;
    int32_t want;
  } cases[] = {
      {0, 30}, {-7, 30}, {45, 45}, {kMax, int32_t{kMax}}, {kMax + 1, int32_t{kMax}},
      {(int64_t{1} << 32) + 5, int32_t{kMax}}, {std::numeric_limits<int64_t>::max(), int32_t{kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wireTimeoutSec(c.in), c.want);
    EXPECT_EQ(waitTimeoutFor(c.in), std::chrono::seconds(int64_t{c.want} + 5));
  }
}

TEST(RunIDTest, NormalizeSessionID) {
  EXPECT_EQ(NormalizeSessionID(""), "default");
  EXPECT_EQ(NormalizeSessionID("s-1"), "s-1");
  EXPECT_EQ(NormalizeSessionID(" "), " ");
}

TEST(CancelRunRequestTest, BuildsTheCancelMessage) {
  const struct {
    std::string session;
    std::string want;
  } cases[] = {{"", "default"}, {"sess-9", "sess-9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    CancelRunRequest req{"node0", "run-1", "cli", "codex", c.session};
    const auto msg = BuildCancelRunRequest(req);
    EXPECT_EQ(msg.run_id(), "run-1");
    EXPECT_EQ(msg.adapter(), "cli");
    EXPECT_EQ(msg.target(), "codex");
    EXPECT_EQ(msg.session_id(), c.want);
    EXPECT_EQ(msg.action(), orvex::CANCEL_ACTION_CANCEL_RUN);
  }
}

}  // namespace
}  // namespace orvex::dispatch
