#pragma once
// Bounded multi-producer, single-consumer queue between Logger::log and the writer thread.
//
// Every producer thread appends to a slot of its own (byte chunks behind a lock that only that
// thread and the writer take), so concurrent callers share no lock and almost no cache line.
// A global counter hands out sequence numbers and enforces the bound: messages accepted minus
// messages the writer has finished must stay below the capacity. The writer takes all slots'
// chunks in one pass and merges them by sequence number; it hands out only messages below the
// smallest number a producer may still be about to queue, so lines keep the order in which the
// log calls were made. It is woken through a futex only when it is asleep.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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

// One producer thread's messages for one queue.
struct Slot {
  SpinLock lock;
  std::vector<Chunk> pending;
  std::vector<Chunk> spare;  // emptied chunks handed back by the writer
  bool thread_gone = false;  // the producer thread has ended
  std::atomic<bool> queue_gone{false};
  std::atomic<std::size_t> count{0};  // pending messages, for the writer's cheap look
  // While the thread is inside push: a lower bound of the sequence number it is taking (else
  // kIdle). The writer hands out nothing at or above the smallest bound, so a message that
  // happened after another is never written before it.
  static constexpr std::uint64_t kIdle = UINT64_MAX;
  std::atomic<std::uint64_t> in_flight{kIdle};
  std::uint64_t next_bound = 0;  // producer only: one past its last sequence number
};

// Messages handed to the writer in one pass, in the order of the log calls.
struct Batch {
  struct Part {
    std::shared_ptr<Slot> slot;  // kept alive: the writer may drop the slot from its list meanwhile
    std::vector<Chunk> chunks;
  };
  std::vector<Part> parts;         // chunks taken from the slots
  std::vector<char> held;          // entries carried over from the previous pass
  std::vector<const char*> order;  // the entries to handle, into `parts` and `held`
  std::size_t count = 0;           // order.size()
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

  static constexpr std::size_t kChunkSize = 16 * 1024;

  explicit MessageQueue(std::size_t capacity);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Producer side. Under `block` waits for space; otherwise a full queue answers Full. Closed once
  // shutdown has begun or the writer is gone.
  Push push_write(std::string_view path, std::string_view line, bool block);
  Push push_flush();

  // Closes the sending side and asks the writer to fulfil `reply` after it has handled every
  // message queued before. False when the writer is gone (nobody will answer).
  bool request_shutdown(std::promise<void>* reply);

  // Writer side: finishes the previous batch (its messages stop counting against the bound) and
  // hands out every pending message. Idle when `deadline` passes with nothing to do; Closed when
  // the sending side is closed and nothing is left.
  Take take(Batch& batch, std::chrono::steady_clock::time_point deadline);

  // The writer has ended: later pushes answer Closed, and a pending shutdown request is answered.
  // `reason` (empty after a normal end) is kept for the refusals; it is copied without
  // allocating, since the writer may be ending for want of memory.
  void mark_dead(std::string_view reason = {});

  // Why the writer ended, as given to mark_dead.
  std::string stop_reason() const;

  // Messages accepted and not yet finished by the writer.
  std::size_t size() const;

  // Entry layout in a chunk: Header, then the path bytes, then the line bytes.
  enum class Kind : std::uint8_t { Write = 1, Flush = 2 };
  struct Header {
    std::uint64_t seq;
    std::uint32_t path_len;
    std::uint32_t line_len;
    Kind kind;
  };
  static constexpr std::size_t kHeaderSize = sizeof(Header);

 private:
  Push push(Kind kind, std::string_view path, std::string_view line, bool block);
  Slot& my_slot();
  bool reserve(Slot& slot, bool block, std::uint64_t& seq);
  void take_all(Batch& batch, bool everything);
  void wake_space_waiters();
  void abandon();
  // Every numbered message is in the writer's hands.
  bool collected() const {
    return accepted_.load(std::memory_order_seq_cst) == taken_ + abandoned_.load(std::memory_order_seq_cst);
  }

  const std::uint64_t id_;
  const std::size_t capacity_;

  alignas(64) std::atomic<std::uint64_t> accepted_{0};  // also the source of sequence numbers
  alignas(64) std::atomic<std::uint64_t> finished_{0};  // handled by the writer, or abandoned
  std::atomic<std::uint64_t> abandoned_{0};             // numbered but never queued
  std::atomic<bool> closed_{false};
  std::atomic<bool> dead_{false};
  std::atomic<bool> has_shutdown_{false};
  alignas(64) std::atomic<bool> writer_sleeping_{false};
  std::atomic<std::uint32_t> writer_wake_{0};
  alignas(64) std::atomic<std::size_t> space_waiters_{0};
  std::atomic<std::uint32_t> space_wake_{0};

  mutable std::mutex control_;  // slots_, shutdown_reply_ and the stop reason
  static constexpr std::size_t kMaxStopReason = 256;
  char stop_reason_[kMaxStopReason] = {};
  std::size_t stop_reason_len_ = 0;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::promise<void>* shutdown_reply_ = nullptr;
  std::uint64_t taken_ = 0;  // writer only: messages taken from the slots so far
  std::vector<char> carry_;  // writer only: taken entries not yet handed out
  std::chrono::steady_clock::time_point next_pass_{};  // writer only
  bool idle_ = false;                                   // writer only: the last take timed out
};

template <typename F>
void Batch::for_each(F&& f) const {
  for (const char* p : order) {
    MessageQueue::Header h;
    __builtin_memcpy(&h, p, sizeof h);
    const char* body = p + MessageQueue::kHeaderSize;
    if (h.kind == MessageQueue::Kind::Write) {
      const WriterMessage m = WriteMessage{std::string_view(body, h.path_len), std::string_view(body + h.path_len, h.line_len)};
      f(m);
    } else {
      const WriterMessage m = FlushMessage{};
      f(m);
    }
  }
  if (shutdown_reply != nullptr) {
    const WriterMessage m = ShutdownMessage{shutdown_reply};
    f(m);
  }
}

}  // namespace roomwell::logwriter::detail
