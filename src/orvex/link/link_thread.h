#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace orvex::link {

// Stack sizes of the link's threads. An idle link parks three threads, so
// their stacks are chosen small and explicit instead of the 8 MiB default:
// only the pages a thread touches count as resident memory, but the reserve
// bounds what a deep call chain may use. The receive thread runs application
// listeners and gets the most. Sanitizer builds need several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORVEX_SANITIZER_BUILD)
inline constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kStackScale = 4;
#else
inline constexpr size_t kStackScale = 1;
#endif
#else
inline constexpr size_t kStackScale = 1;
#endif
inline constexpr size_t kReaderStackSize = 128 * 1024 * kStackScale;   // 16 KiB read buffer + envelope decoding
inline constexpr size_t kWriterStackSize = 128 * 1024 * kStackScale;   // serialization
inline constexpr size_t kReceiveStackSize = 512 * 1024 * kStackScale;  // application listeners
inline constexpr size_t kWorkerStackSize = 128 * 1024 * kStackScale;   // envelope decoding

// A joinable thread started with an explicit stack size. Everything it runs
// counts as "on a link thread" (OnLinkThread()). Like std::jthread it joins
// on destruction; join() from the thread itself detaches instead of
// deadlocking. Not thread-safe itself: one owner starts and joins it.
class LinkThread {
 public:
  LinkThread() = default;
  // Starts fn on a new thread; throws std::system_error when the system
  // refuses the thread.
  LinkThread(size_t stackSize, std::function<void()> fn);
  LinkThread(LinkThread&& other) noexcept;
  LinkThread& operator=(LinkThread&& other) noexcept;
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;
  ~LinkThread();

  bool joinable() const { return joinable_; }
  bool isCurrent() const;
  void join();

 private:
  pthread_t tid_{};
  bool joinable_ = false;
};

// For tests: while a hook is set, every LinkThread start asks it first, and
// when it answers false the start fails as if the system had refused the
// thread (std::system_error with EAGAIN). An empty hook removes it.
void SetThreadStartHookForTesting(std::function<bool()> allow);

// True on a thread started as a LinkThread, or inside a LinkCallbackScope.
bool OnLinkThread();

// Marks the current thread as running link work for the scope's lifetime
// (timer callbacks of a link use it), so that a link released there is
// destroyed on the reaper thread instead of blocking this one.
class LinkCallbackScope {
 public:
  LinkCallbackScope();
  ~LinkCallbackScope();
  LinkCallbackScope(const LinkCallbackScope&) = delete;
  LinkCallbackScope& operator=(const LinkCallbackScope&) = delete;

 private:
  bool prev_;
};

// Runs fn on the process-wide reaper thread: used to destroy a link whose
// last reference was dropped on one of the link's own threads (which cannot
// join itself). The reaper runs everything posted before the process exits.
void ReapLater(std::function<void()> fn);

}  // namespace orvex::link
