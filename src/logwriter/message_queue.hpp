#pragma once
// Bounded multi-producer, single-consumer queue between Logger::log and the writer thread.
//
// Producers append encoded messages to a list of byte chunks under a spin lock held for one
// memcpy; the writer takes all pending messages at once by swapping the chunk list. The bound
// counts the messages waiting plus those in the batch the writer is still handling. The writer is
// woken through a futex only when it is actually asleep, and spins briefly before it sleeps, so
// under load producers make no system call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "sync.hpp"
#include "writer_message.hpp"

namespace roomwell::logwriter::detail {

struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t used = 0;
};

// Messages taken by the writer in one go, in the order they were queued.
struct Batch {
  std::vector<Chunk> chunks;
  std::size_t count = 0;
  // Set when shutdown was requested; it comes after every message of the batch.
  std::promise<void>* shutdown_reply = nullptr;

  // Calls f(const WriterMessage&) for each message, the shutdown request last.
  template <typename F>
  void for_each(F&& f) const;
};

class MessageQueue {
 public:
  enum class Push { Ok, Full, Closed };
  enum class Take { Messages, Idle, Closed };

  static constexpr std::size_t kChunkSize = 64 * 1024;

  explicit MessageQueue(std::size_t capacity) : capacity_(capacity) {}

  // Producer side. Under `block` waits for space; otherwise a full queue answers Full. Closed once
  // shutdown has begun or the writer is gone.
  Push push_write(std::string_view path, std::string_view line, bool block);
  Push push_flush();

  // Closes the sending side and asks the writer to fulfil `reply` after it has handled every
  // message queued before. False when the writer is gone (nobody will answer).
  bool request_shutdown(std::promise<void>* reply);

  // Writer side: hands out every pending message (recycling the chunks of the previous batch).
  // Idle when `deadline` passes with nothing to do; Closed when the sending side is closed and
  // nothing is left.
  Take take(Batch& batch, std::chrono::steady_clock::time_point deadline);

  // The writer has ended: later pushes answer Closed, and a pending shutdown request is answered.
  void mark_dead();

  // Messages waiting or in the writer's current batch.
  std::size_t size() const;

 private:
  enum class Kind : std::uint8_t { Write = 1, Flush = 2 };
  struct Header {
    std::uint32_t path_len;
    std::uint32_t line_len;
    Kind kind;
  };
  static constexpr std::size_t kHeaderSize = sizeof(Header);
  friend struct Batch;

  Push push(Kind kind, std::string_view path, std::string_view line, bool block);
  char* reserve_locked(std::size_t n);  // may throw std::bad_alloc
  void recycle_locked(Batch& batch);
  bool has_work_locked() const { return pending_count_ > 0 || shutdown_reply_ != nullptr || closed_; }

  const std::size_t capacity_;
  mutable SpinLock lock_;
  std::vector<Chunk> pending_;
  std::vector<Chunk> free_;
  // Written under the lock; read without it while the writer spins.
  std::atomic<std::size_t> pending_count_{0};
  std::size_t inflight_count_ = 0;
  bool closed_ = false;
  bool dead_ = false;
  std::promise<void>* shutdown_reply_ = nullptr;
  std::atomic<bool> has_shutdown_{false};

  bool writer_sleeping_ = false;
  std::atomic<std::uint32_t> writer_wake_{0};
  std::size_t space_waiters_ = 0;
  std::atomic<std::uint32_t> space_wake_{0};
};

template <typename F>
void Batch::for_each(F&& f) const {
  for (const Chunk& c : chunks) {
    std::size_t off = 0;
    while (off < c.used) {
      MessageQueue::Header h;
      __builtin_memcpy(&h, c.data.get() + off, sizeof h);
      const char* body = c.data.get() + off + MessageQueue::kHeaderSize;
      if (h.kind == MessageQueue::Kind::Write) {
        const WriterMessage m = WriteMessage{std::string_view(body, h.path_len), std::string_view(body + h.path_len, h.line_len)};
        f(m);
      } else {
        const WriterMessage m = FlushMessage{};
        f(m);
      }
      off += MessageQueue::kHeaderSize + h.path_len + h.line_len;
    }
  }
  if (shutdown_reply != nullptr) {
    const WriterMessage m = ShutdownMessage{shutdown_reply};
    f(m);
  }
}

}  // namespace roomwell::logwriter::detail
