/*
 * Pins down that errors match by identity and not by text, that wrapping adds text while keeping
 * the cause reachable, and that Result and Status hold either success or such an error.
 */
#include "orvex/base/error.h"

#include <gtest/gtest.h>

#include "orvex/base/result.h"

namespace orvex::base {
namespace {

TEST(ErrorTest, IdentityNotTextDecidesIs) {
  const Error sentinel("queue is full");
  const Error lookalike("queue is full");
  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_FALSE(Is(lookalike, sentinel));
  // A copy keeps the identity of its original, unlike a second error built from equal text.
  const Error copy = sentinel;
  EXPECT_TRUE(Is(copy, sentinel));
}

TEST(ErrorTest, WrapKeepsCauseMatchableThroughSeveralLayers) {
  const Error sentinel("queue timeout");
  const Error once = Error::Wrap("model group \"m\": queue timeout", sentinel);
  const Error twice = WrapPrefix("transport error: ", once);
  EXPECT_EQ(twice.Message(), "transport error: model group \"m\": queue timeout");
  EXPECT_TRUE(Is(once, sentinel));
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, once));
  // Matching goes from a wrapper down to its cause, not back up.
  EXPECT_FALSE(Is(sentinel, once));
}

TEST(ResultTest, ValueErrorAndStatus) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
  // A default-constructed Status means success.
  Status s;
  EXPECT_TRUE(s.ok());
  Status e = Error("nope");
  EXPECT_EQ(e.error().Message(), "nope");
}

}  // namespace
}  // namespace orvex::base
