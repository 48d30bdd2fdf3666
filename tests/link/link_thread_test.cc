#include "orvex/link/link_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace orvex::link {
namespace {

TEST(LinkThread, RunsMarkedAsALinkThreadAndJoins) {
  std::atomic<bool> marked{false};
  EXPECT_FALSE(OnLinkThread());
  LinkThread t(64 * 1024, [&] { marked = OnLinkThread(); });
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(t.isCurrent());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(marked.load());
  t.join();  // joining twice is harmless
}

TEST(LinkThread, JoinFromTheThreadItselfDoesNotDeadlock) {
  // The thread owns the handle to itself and drops it while running.
  std::promise<void> done;
  auto holder = std::make_shared<LinkThread>();
  std::promise<void> started;
  auto go = started.get_future().share();
  *holder = LinkThread(64 * 1024, [holder, go, &done]() mutable {
    go.wait();
    holder->join();  // detaches instead
    holder.reset();
    done.set_value();
  });
  started.set_value();
  done.get_future().wait();
}

TEST(LinkThread, CallbackScopeMarksAndRestores) {
  EXPECT_FALSE(OnLinkThread());
  {
    LinkCallbackScope s;
    EXPECT_TRUE(OnLinkThread());
    {
      LinkCallbackScope inner;
      EXPECT_TRUE(OnLinkThread());
    }
    EXPECT_TRUE(OnLinkThread());
  }
  EXPECT_FALSE(OnLinkThread());
}

TEST(LinkThread, ReaperRunsPostedWorkInOrder) {
  std::promise<std::string> done;
  auto order = std::make_shared<std::string>();
  ReapLater([order] { *order += "a"; });
  ReapLater([order] { *order += "b"; });
  ReapLater([order, &done] { done.set_value(*order + "c"); });
  EXPECT_EQ(done.get_future().get(), "abc");
}

}  // namespace
}  // namespace orvex::link
