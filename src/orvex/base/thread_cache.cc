/*
 * Runs each submitted function on a worker thread that parks itself for reuse afterwards. Run
 * hands the function to an idle worker or starts one, and loop executes it, returns the worker to
 * idle_ and marks the Task done. The cache's mu_ guards the lists and each worker's job slot,
 * while a Task has its own mutex for its waiters. A worker that times out only flags itself as
 * ended; a later Run joins it.
 */
#include "orvex/base/thread_cache.h"

#include <algorithm>

namespace orvex::base {

void ThreadCache::Task::Wait() {
  std::unique_lock lk(mu_);
  if (runner_ == std::this_thread::get_id()) return;  // from inside the task
  cv_.wait(lk, [this] { return done_; });
}

bool ThreadCache::Task::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

ThreadCache::ThreadCache(std::chrono::milliseconds idleFor) : idleFor_(idleFor) {}

ThreadCache::~ThreadCache() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    // The joins below run without mu_, because every loop needs that lock to finish.
    all.swap(workers_);
  }
  // Busy workers end after their task; idle ones at once.
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

ThreadCache& ThreadCache::Default() {
  static ThreadCache cache;
  return cache;
}

size_t ThreadCache::ThreadCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Ended workers stay in the list until the next Run reaps them, so they are skipped: three
  // workers with one timed out count as 2.
  for (const auto& w : workers_) n += w->ended ? 0 : 1;
  return n;
}

std::shared_ptr<ThreadCache::Task> ThreadCache::Run(std::function<void()> fn) {
  reapEnded();
  auto task = std::make_shared<Task>();
  std::unique_lock lk(mu_);
  if (!idle_.empty()) {
    // Taking the most recently parked worker leaves the longest-idle ones to reach their time-out.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(fn);
    w->task = task;
    w->cv.notify_one();
    return task;
  }
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  w->job = std::move(fn);
  w->task = task;
  workers_.push_back(std::move(owned));
  try {
    // The new thread blocks on mu_ until Run returns, then finds its job already set and skips the
    // wait.
    w->thread = std::thread([this, w] { loop(w); });
  } catch (...) {
    workers_.pop_back();
    throw;
  }
  return task;
}

void ThreadCache::loop(Worker* w) {
  std::unique_lock lk(mu_);
  while (true) {
    if (w->job) {
      std::function<void()> job = std::move(w->job);
      // A moved-from std::function has an unspecified value, and the tests of w->job below need it
      // empty.
      w->job = nullptr;
      std::shared_ptr<Task> task = std::move(w->task);
      w->task = nullptr;
      lk.unlock();
      {
        std::lock_guard tl(task->mu_);
        task->runner_ = std::this_thread::get_id();
      }
      job();
      job = nullptr;  // what the task captured goes before it counts as done
      // Idle again before the task counts as done: a caller that waited for
      // it and runs the next task at once finds this thread.
      lk.lock();
      const bool stop = stopping_;
      if (!stop) idle_.push_back(w);
      {
        std::lock_guard tl(task->mu_);
        task->done_ = true;
        task->runner_ = std::thread::id();
      }
      task->cv_.notify_all();
      task.reset();
      if (stop) break;
      if (w->job) continue;  // handed a job already
    }
    const bool woken = w->cv.wait_for(lk, idleFor_, [&] { return w->job != nullptr || stopping_; });
    // A job outranks both time-out and stop: Run has already taken this worker off idle_, so
    // leaving here would lose the task.
    if (w->job) continue;
    if (!woken || stopping_) {
      idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
      break;
    }
  }
  w->ended = true;
}

void ThreadCache::reapEnded() {
  std::list<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : ended) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace orvex::base
