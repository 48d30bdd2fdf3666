#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A small, fixed pool of threads for the few calls of the HTTP front end
// that may block (a node command waiting for its answer, a send waiting for
// room on a busy link), so that no I/O thread ever waits on a peer.
namespace orvex::edge {

// Thread safety: Submit and Stop are safe from any thread, also from a task.
// Stop runs no new task, lets running ones finish and joins every thread;
// tasks still queued are dropped (their captures destroyed). The destructor
// stops.
class BlockingPool {
 public:
  BlockingPool(int threads, size_t maxQueued);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (and fn dropped) when the queue is full or the pool is stopped.
  bool Submit(std::function<void()> fn);
  void Stop();
  size_t Queued() const;

 private:
  void loop();

  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace orvex::edge
