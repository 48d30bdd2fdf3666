#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::base {

// ThreadCache runs tasks that may block for long (a usage command, a
// run on a node) each on a thread of its own, but keeps the threads of
// finished tasks for the next ones: starting a thread (its stack mapped and
// unmapped, the kernel's bookkeeping) costs more than a short request. A
// thread idle for idleFor ends. The destructor lets the running tasks finish
// and joins every thread.
//
// Thread safety: Run is safe from any thread, also from inside a task.
class ThreadCache {
 public:
  // What Run returns: Wait blocks until the task has returned and its
  // function (with everything it captured) has been destroyed. Waiting from
  // inside the task itself returns at once.
  class Task {
   public:
    void Wait();
    bool Done() const;

   private:
    friend class ThreadCache;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;              // guarded by mu_
    std::thread::id runner_;         // guarded by mu_
  };

  explicit ThreadCache(std::chrono::milliseconds idleFor = std::chrono::seconds(10));
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // The process-wide cache (created on first use, joined at exit).
  static ThreadCache& Default();

  // Starts fn on an idle thread or a new one. Throws std::system_error when
  // no thread can be started (nothing runs then).
  std::shared_ptr<Task> Run(std::function<void()> fn);

  // Threads kept (busy and idle), for tests.
  size_t ThreadCount() const;

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::function<void()> job;    // guarded by ThreadCache::mu_
    std::shared_ptr<Task> task;   // guarded by ThreadCache::mu_
    bool ended = false;           // guarded by ThreadCache::mu_: the loop has returned
  };
  void loop(Worker* w);
  // Joins and forgets the workers whose loops have ended. Takes mu_.
  void reapEnded();

  const std::chrono::milliseconds idleFor_;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;                   // guarded by mu_: waiting for a job
  bool stopping_ = false;                       // guarded by mu_
};

}  // namespace orvex::base
