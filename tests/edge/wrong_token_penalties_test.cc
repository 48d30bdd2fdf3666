#include "orvex/edge/wrong_token_penalties.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::edge {
namespace {

using namespace std::chrono_literals;
using Clock = WrongTokenPenalties::Clock;

TEST(WrongTokenPenalties, DelayDoublesUpToTheMaximumAndResetsWhenQuiet) {
  WrongTokenPenalties p({.delay = 100ms, .maxDelay = 1000ms, .reset = 60000ms, .maxSources = 8});
  const Clock::time_point t0{};
  const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.OnWrongToken("10.0.0.1", t0 + std::chrono::seconds(i)), want[i]);
  }
  // Another source starts from the first delay.
  EXPECT_EQ(p.OnWrongToken("10.0.0.2", t0 + 10s), 100ms);
  // Attempts keep the penalty up; a quiet minute ends it.
  EXPECT_EQ(p.OnWrongToken("10.0.0.1", t0 + 50s), 1000ms);
  EXPECT_EQ(p.OnWrongToken("10.0.0.1", t0 + 111s), 100ms);
}

TEST(WrongTokenPenalties, TableIsBoundedAndForgetsTheLeastRecentlySeen) {
  WrongTokenPenalties p({.delay = 100ms, .maxDelay = 10000ms, .reset = 60000ms, .maxSources = 3});
  const Clock::time_point t0{};
  for (int i = 0; i < 3; i++) (void)p.OnWrongToken("s" + std::to_string(i), t0);
  (void)p.OnWrongToken("s0", t0 + 1s);  // s0 seen again: s1 is now the oldest
  (void)p.OnWrongToken("s3", t0 + 2s);
  EXPECT_EQ(p.Size(), 3u);
  EXPECT_EQ(p.Evicted(), 1u);
  EXPECT_EQ(p.OnWrongToken("s0", t0 + 3s), 400ms);  // remembered: third strike
  EXPECT_EQ(p.OnWrongToken("s1", t0 + 3s), 100ms);  // forgotten: first again
  for (int i = 0; i < 10000; i++) (void)p.OnWrongToken("flood" + std::to_string(i), t0 + 4s);
  EXPECT_EQ(p.Size(), 3u);
  // Quiet sources are pruned.
  p.Prune(t0 + 4s + 60s);
  EXPECT_EQ(p.Size(), 0u);
}

}  // namespace
}  // namespace orvex::edge
