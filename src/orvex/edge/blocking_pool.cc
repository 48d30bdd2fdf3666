/*
 * Runs submitted tasks on a fixed set of threads fed by one bounded first-in, first-out queue.
 * Submit adds at the back and wakes one worker, which takes from the front and runs the task
 * without holding mu_. Stopping is final: waiting tasks are discarded unrun and later submissions
 * refused.
 */
#include "orvex/edge/blocking_pool.h"

#include <spdlog/spdlog.h>

namespace orvex::edge {

BlockingPool::BlockingPool(int threads, size_t maxQueued) : maxQueued_(maxQueued == 0 ? 1 : maxQueued) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { loop(); });
}

BlockingPool::~BlockingPool() { Stop(); }

bool BlockingPool::Submit(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // The bound counts waiting tasks only: 2 busy threads and a maxQueued of 3 allow 5 unfinished
    // tasks.
    if (stopping_ || tasks_.size() >= maxQueued_) return false;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

size_t BlockingPool::Queued() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void BlockingPool::Stop() {
  // Declared outside the locked block so that discarded tasks are destroyed after mu_ is released;
  // their destructors may call Submit or Queued.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

void BlockingPool::loop() {
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("blocking task: {}", e.what());
    }
  }
}

}  // namespace orvex::edge
