#include "orvex/base/thread_cache.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace orvex::base {
namespace {

using namespace std::chrono_literals;

using testutil::WaitUntil;

// Tasks one after another reuse one thread; tasks that block at the same
// time each get a thread of their own.
TEST(ThreadCache, ReusesIdleThreadsAndGrowsForBlockingTasks) {
  ThreadCache cache;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::thread::id id;
    cache.Run([&id] { id = std::this_thread::get_id(); })->Wait();
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(cache.ThreadCount(), 1u);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::shared_ptr<ThreadCache::Task>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(cache.Run([&started, gate] {
      ++started;
      gate.wait();
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 8; }));  // none waits for another
  EXPECT_EQ(cache.ThreadCount(), 8u);
  EXPECT_FALSE(tasks[0]->Done());
  release.set_value();
  for (auto& t : tasks) t->Wait();
  for (auto& t : tasks) EXPECT_TRUE(t->Done());
}

// Wait returns only once what the task captured is gone; from inside the
// task it returns at once.
TEST(ThreadCache, WaitSeesTheCapturesGoneAndReturnsInsideTheTask) {
  ThreadCache cache;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  std::promise<std::shared_ptr<ThreadCache::Task>> self;
  auto selfFuture = self.get_future().share();
  std::atomic<bool> innerWaitReturned{false};
  auto task = cache.Run([token = std::move(token), selfFuture, &innerWaitReturned] {
    selfFuture.get()->Wait();
    innerWaitReturned = true;
  });
  self.set_value(task);
  task->Wait();
  EXPECT_TRUE(innerWaitReturned.load());
  EXPECT_TRUE(weak.expired());
}

// Idle threads end after the idle time; the destructor lets a running task
// finish and joins its thread.
TEST(ThreadCache, IdleThreadsEndAndTheDestructorWaitsForRunningTasks) {
  {
    ThreadCache cache(20ms);
    cache.Run([] {})->Wait();
    cache.Run([] {})->Wait();
    EXPECT_TRUE(WaitUntil([&] { return cache.ThreadCount() == 0; }));
    cache.Run([] {})->Wait();  // a new thread after the old one ended
    EXPECT_EQ(cache.ThreadCount(), 1u);
  }
  std::atomic<bool> finished{false};
  {
    ThreadCache cache;
    cache.Run([&finished] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace orvex::base
