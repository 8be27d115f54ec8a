#include "message_queue.hpp"

#include <cstring>
#include <mutex>
#include <new>

namespace roomwell::logwriter::detail {

namespace {
// Chunks kept for reuse between batches: enough for a steady stream, little memory when idle.
constexpr std::size_t kMaxFreeChunks = 32;
// How long the writer polls for new messages before it goes to sleep. Producers then find it
// awake and need no wake-up call while logging is busy.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
}  // namespace

MessageQueue::Push MessageQueue::push_write(std::string_view path, std::string_view line, bool block) {
  return push(Kind::Write, path, line, block);
}

MessageQueue::Push MessageQueue::push_flush() { return push(Kind::Flush, {}, {}, false); }

char* MessageQueue::reserve_locked(std::size_t n) {
  if (pending_.empty() || pending_.back().capacity - pending_.back().used < n) {
    if (n <= kChunkSize && !free_.empty()) {
      pending_.push_back(std::move(free_.back()));
      free_.pop_back();
    } else {
      const std::size_t cap = n > kChunkSize ? n : kChunkSize;
      Chunk c;
      c.data.reset(new char[cap]);
      c.capacity = cap;
      pending_.push_back(std::move(c));
    }
  }
  Chunk& c = pending_.back();
  char* p = c.data.get() + c.used;
  c.used += n;
  return p;
}

MessageQueue::Push MessageQueue::push(Kind kind, std::string_view path, std::string_view line, bool block) {
  const std::size_t n = kHeaderSize + path.size() + line.size();
  bool wake = false;
  {
    std::unique_lock lock(lock_);
    for (;;) {
      if (closed_ || dead_) return Push::Closed;
      if (pending_count_.load(std::memory_order_relaxed) + inflight_count_ < capacity_) break;
      if (!block) return Push::Full;
      ++space_waiters_;
      const std::uint32_t seq = space_wake_.load(std::memory_order_relaxed);
      lock.unlock();
      futex_wait(space_wake_, seq, nullptr);
      lock.lock();
      --space_waiters_;
    }
    char* p;
    try {
      p = reserve_locked(n);
    } catch (const std::bad_alloc&) {
      return Push::Full;
    }
    const Header h{static_cast<std::uint32_t>(path.size()), static_cast<std::uint32_t>(line.size()), kind};
    std::memcpy(p, &h, kHeaderSize);
    if (!path.empty()) std::memcpy(p + kHeaderSize, path.data(), path.size());
    if (!line.empty()) std::memcpy(p + kHeaderSize + path.size(), line.data(), line.size());
    pending_count_.store(pending_count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (writer_sleeping_) {
      writer_sleeping_ = false;
      writer_wake_.fetch_add(1, std::memory_order_relaxed);
      wake = true;
    }
  }
  if (wake) futex_wake_all(writer_wake_);
  return Push::Ok;
}

bool MessageQueue::request_shutdown(std::promise<void>* reply) {
  bool wake_writer = false;
  bool wake_space = false;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    wake_space = space_waiters_ > 0;
    if (wake_space) space_wake_.fetch_add(1, std::memory_order_relaxed);
    if (dead_) return false;
    shutdown_reply_ = reply;
    has_shutdown_.store(true, std::memory_order_release);
    if (writer_sleeping_) {
      writer_sleeping_ = false;
      writer_wake_.fetch_add(1, std::memory_order_relaxed);
      wake_writer = true;
    }
  }
  if (wake_space) futex_wake_all(space_wake_);
  if (wake_writer) futex_wake_all(writer_wake_);
  return true;
}

void MessageQueue::mark_dead() {
  std::promise<void>* reply = nullptr;
  bool wake_space = false;
  {
    std::lock_guard lock(lock_);
    dead_ = true;
    reply = shutdown_reply_;
    shutdown_reply_ = nullptr;
    wake_space = space_waiters_ > 0;
    if (wake_space) space_wake_.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake_space) futex_wake_all(space_wake_);
  if (reply != nullptr) reply->set_value();
}

void MessageQueue::recycle_locked(Batch& batch) {
  for (Chunk& c : batch.chunks) {
    if (free_.size() >= kMaxFreeChunks || c.capacity != kChunkSize) continue;
    c.used = 0;
    free_.push_back(std::move(c));
  }
  batch.chunks.clear();
  batch.count = 0;
  batch.shutdown_reply = nullptr;
}

MessageQueue::Take MessageQueue::take(Batch& batch, std::chrono::steady_clock::time_point deadline) {
  bool wake_space = false;
  {
    std::lock_guard lock(lock_);
    recycle_locked(batch);
    inflight_count_ = 0;
    wake_space = space_waiters_ > 0;
    if (wake_space) space_wake_.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake_space) futex_wake_all(space_wake_);
  std::unique_lock lock(lock_);
  while (!has_work_locked()) {
    lock.unlock();
    const auto spin_end = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeSleep);
    while (pending_count_.load(std::memory_order_acquire) == 0 && !has_shutdown_.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() >= spin_end) break;
      for (int i = 0; i < 16; ++i) cpu_relax();
    }
    lock.lock();
    if (has_work_locked()) break;
    if (std::chrono::steady_clock::now() >= deadline) return Take::Idle;
    writer_sleeping_ = true;
    const std::uint32_t seq = writer_wake_.load(std::memory_order_relaxed);
    lock.unlock();
    futex_wait(writer_wake_, seq, &deadline);
    lock.lock();
    writer_sleeping_ = false;
  }
  const std::size_t count = pending_count_.load(std::memory_order_relaxed);
  if (count == 0 && shutdown_reply_ == nullptr) return Take::Closed;
  batch.chunks.swap(pending_);
  batch.count = count;
  batch.shutdown_reply = shutdown_reply_;
  shutdown_reply_ = nullptr;
  pending_count_.store(0, std::memory_order_relaxed);
  inflight_count_ = count;
  return Take::Messages;
}

std::size_t MessageQueue::size() const {
  std::lock_guard lock(lock_);
  return pending_count_.load(std::memory_order_relaxed) + inflight_count_;
}

}  // namespace roomwell::logwriter::detail
