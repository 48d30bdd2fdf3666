#include "orvex/link/link_thread.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orvex/base/timer.h"

namespace orvex::link {
namespace {

thread_local bool tlsOnLinkThread = false;

// The test hook of SetThreadStartHookForTesting; hookSet spares the lock
// when none is set (always, outside tests).
std::atomic<bool> hookSet{false};
std::mutex hookMu;
std::function<bool()>& startHook() {
  static std::function<bool()> hook;  // guarded by hookMu
  return hook;
}

bool startAllowed() {
  if (!hookSet.load(std::memory_order_acquire)) return true;
  std::function<bool()> hook;
  {
    std::lock_guard lk(hookMu);
    hook = startHook();
  }
  return !hook || hook();
}

struct startArgs {
  std::function<void()> fn;
};

void* threadMain(void* arg) {
  std::unique_ptr<startArgs> a(static_cast<startArgs*>(arg));
  tlsOnLinkThread = true;
  a->fn();
  return nullptr;
}

// The process-wide reaper: one thread that runs posted destructions in order.
// The object is never destroyed (a link thread may still post while the
// process exits); its thread is stopped and joined at exit by ReaperStop,
// after running what was posted before. What is posted after that is kept,
// neither run nor destroyed: destroying a link there would join threads while
// the process tears its statics down.
class Reaper {
 public:
  Reaper() {
    // The timer service must outlive the reaper's thread: links stop their
    // timers while they are destroyed here.
    (void)base::TimerService::Default();
    thread_ = std::thread([this] { loop(); });
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        late_.push_back(std::move(fn));
        return;
      }
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    tlsOnLinkThread = false;
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stopping_ || !q_.empty(); });
      if (q_.empty()) return;  // stopping and drained
      std::function<void()> fn = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;      // guarded by mu_
  std::vector<std::function<void()>> late_;  // guarded by mu_; posted after the stop, kept as they are
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

// Stops the reaper's thread at exit (statics are destroyed in the reverse
// order of their construction: this one before the timer service).
struct ReaperStop {
  Reaper& r;
  ~ReaperStop() { r.Stop(); }
};

}  // namespace

LinkThread::LinkThread(size_t stackSize, std::function<void()> fn) {
  if (!startAllowed()) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stackSize);
  auto* args = new startArgs{std::move(fn)};
  int rc = pthread_create(&tid_, &attr, threadMain, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  joinable_ = true;
}

LinkThread::LinkThread(LinkThread&& other) noexcept : tid_(other.tid_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

LinkThread& LinkThread::operator=(LinkThread&& other) noexcept {
  if (this != &other) {
    join();
    tid_ = other.tid_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

LinkThread::~LinkThread() { join(); }

bool LinkThread::isCurrent() const { return joinable_ && pthread_equal(tid_, pthread_self()) != 0; }

void LinkThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  if (pthread_equal(tid_, pthread_self()) != 0) {
    pthread_detach(tid_);
    return;
  }
  pthread_join(tid_, nullptr);
}

void SetThreadStartHookForTesting(std::function<bool()> allow) {
  std::lock_guard lk(hookMu);
  hookSet.store(static_cast<bool>(allow), std::memory_order_release);
  startHook() = std::move(allow);
}

bool OnLinkThread() { return tlsOnLinkThread; }

LinkCallbackScope::LinkCallbackScope() : prev_(tlsOnLinkThread) { tlsOnLinkThread = true; }
LinkCallbackScope::~LinkCallbackScope() { tlsOnLinkThread = prev_; }

void ReapLater(std::function<void()> fn) {
  static Reaper* const reaper = new Reaper();  // never destroyed, see Reaper
  static ReaperStop stop{*reaper};
  reaper->post(std::move(fn));
}

}  // namespace orvex::link
