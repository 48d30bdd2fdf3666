#pragma once

// Bounded waiting for a condition in tests: the one place that polls.
//
// WaitUntil(pred) calls pred until it returns true or the bound passes and
// returns an AssertionResult, so that
//
//   ASSERT_TRUE(WaitUntil([&] { return queue.Size() == 3; })) << "queue size " << queue.Size();
//
// fails with the bound and the line that waited. The default bound is
// generous: the machines are shared and slow at times; a wait that holds
// returns as soon as the condition does. Thread-safe as far as pred is.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <source_location>
#include <thread>

namespace orvex::testutil {

// How long a wait lasts before it fails, unless the caller names a bound.
inline constexpr std::chrono::milliseconds kWaitBound{20000};

// Polls pred (first at once, then with a short growing pause, at most 10ms)
// until it holds or bound passes; the last call to pred is made after the
// deadline, so a condition that holds just in time counts.
template <class Pred>
::testing::AssertionResult WaitUntil(Pred&& pred, std::chrono::milliseconds bound = kWaitBound,
                                     std::source_location where = std::source_location::current()) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause{100};
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (pred()) break;
      return ::testing::AssertionFailure() << "the condition waited for at " << where.file_name() << ":"
                                           << where.line() << " did not hold within " << bound.count() << "ms";
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvex::testutil
