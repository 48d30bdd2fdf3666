#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace orvex::base {

// A word that one thread settles once and others wait on. A waiter first
// spins briefly without system calls (the settler is usually running on the
// other core and done within microseconds, while a sleep and a wake-up cost
// two context switches). Then it marks the word before it sleeps, and the
// settler makes a wake-up call only when it finds that mark. Both calls are
// safe from any thread; only the first Settle takes effect.
class OutcomeWord {
 public:
  static constexpr int kOpen = 0;

  // Sets the final value v (> 0) unless one is already set; returns whether
  // this call set it. Writes made before a successful Settle are visible to
  // the thread whose Wait returns it.
  bool Settle(int v) {
    int s = word_.load(std::memory_order_relaxed);
    while (s == kOpen || s == kSleeping) {
      if (word_.compare_exchange_weak(s, v, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        if (s == kSleeping) wakeAll();
        return true;
      }
    }
    return false;
  }

  // The final value, or kOpen.
  int Peek() const {
    int s = word_.load(std::memory_order_acquire);
    return s == kSleeping ? kOpen : s;
  }

  // Blocks until settled; returns the final value.
  int Wait() {
    if (int s = spin(); s != kOpen) return s;
    for (;;) {
      int s = word_.load(std::memory_order_acquire);
      if (s != kOpen && s != kSleeping) return s;
      if (s == kOpen &&
          !word_.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;
      }
      // Returns at once if the word is no longer kSleeping; spurious returns loop.
      syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr int kSleeping = -1;
  // Long enough for a batch of small frames to be written on the other core.
  static constexpr auto kSpinFor = std::chrono::microseconds(10);

  // Spins for up to kSpinFor (not on a one-core machine, where the settler
  // cannot run meanwhile); returns the final value or kOpen.
  int spin() const {
    static const bool multiCore = std::thread::hardware_concurrency() > 1;
    if (!multiCore) return Peek();
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned i = 1;; ++i) {
      if (int s = Peek(); s != kOpen) return s;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return kOpen;
    }
  }
  void wakeAll() {
    syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  std::atomic<int> word_{kOpen};
};

}  // namespace orvex::base
