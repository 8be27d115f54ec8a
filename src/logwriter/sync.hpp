#pragma once
// Small synchronisation helpers for the logger's hot path.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace roomwell::logwriter::detail {

// Test-and-test-and-set lock for critical sections of a few dozen nanoseconds. A contended
// std::mutex parks the loser in the kernel and costs microseconds per hand-over; here a waiter
// spins briefly, then yields so a preempted holder can run.
class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      wait_unlocked();
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  void wait_unlocked() noexcept;
  std::atomic<bool> locked_{false};
};

// Futex wait on a 32-bit word: returns when woken, when `*word != expected`, or at `deadline`
// (no deadline: waits without limit). Spurious returns are possible; callers re-check.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const std::chrono::steady_clock::time_point* deadline) noexcept;
void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace roomwell::logwriter::detail
