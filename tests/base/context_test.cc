#include "orvex/base/context.h"

#include <gtest/gtest.h>

#include "orvex/base/chan.h"

namespace orvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelEndsContextAndChildrenWithCanceled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_FALSE(child.Err());
  cancel();
  cancel();
  ASSERT_TRUE(parent.Err());
  EXPECT_TRUE(Is(*parent.Err(), ErrCanceled()));
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Done().stop_requested());
  cancel_child();
}

TEST(ContextTest, DeadlineWakesAWaitAndReportsDeadlineExceeded) {
  // The first deadline starts the shared timer thread, which can take longer
  // than the time-out itself under a sanitizer: the wait is checked against
  // the context's own deadline, not against a clock read after it was made.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  Chan<int> ch(1);
  int v;
  EXPECT_EQ(ch.Take(v, {ctx.Done()}), ChanStatus::kAborted);
  EXPECT_GE(std::chrono::steady_clock::now(), *ctx.Deadline());
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(*ctx.Err(), ErrCanceled()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  cancel();  // cancelling afterwards keeps the first error
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, ChildOfExpiredParentInheritsItsError) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 0ms);
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
  auto [later, cancel_later] = WithTimeout(parent, 1h);
  EXPECT_LE(*later.Deadline(), *parent.Deadline());
  cancel();
  cancel_child();
  cancel_later();
}

}  // namespace
}  // namespace orvex::base
