/*
 * Holds the slow paths of waiting: polling until a spin lock looks free, and sleeping or waking on
 * a 32-bit word through the Linux futex call.
 */
#include "sync.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

namespace roomwell::logwriter::detail {

// Returning does not grant the lock: this only reads the flag, and another thread may take it
// first.
void SpinLock::wait_unlocked() noexcept {
  for (int i = 0; locked_.load(std::memory_order_relaxed); ++i) {
    if (i < 128) {
      cpu_relax();
    } else {
      // After 128 rounds the holder may have been descheduled, so give it the processor.
      std::this_thread::yield();
    }
  }
}

// The kernel sleeps only if word still equals expected, so a change made after the caller read it
// is not missed. Signals and timeouts also end the wait and the result is ignored, so callers must
// recheck their condition.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const std::chrono::steady_clock::time_point* deadline) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline != nullptr) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // For example, 1500000000 ns becomes 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &ts;
  }
  // FUTEX_WAIT takes a relative timeout on CLOCK_MONOTONIC, the clock behind steady_clock.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Change the word before calling this, or a thread about to wait will still go to sleep.
void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace roomwell::logwriter::detail
