#include "orvex/link/link_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

// A link thread still running while the process exits may post to the reaper
// after the reaper's thread has stopped (a link closing itself as the program
// returns from main): the post is kept, neither run nor touching freed memory,
// and the process exits cleanly.
TEST(ReapLater, APostWhileTheProcessExitsIsKeptNotRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the reaper starts in it
  EXPECT_EXIT(
      {
        // Registered before the reaper exists, so it runs after the reaper
        // has stopped at exit.
        std::atexit([] { ReapLater([] { std::_Exit(3); }); });
        std::promise<void> ran;
        ReapLater([&] { ran.set_value(); });
        ran.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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
