#pragma once
// Bounded multi-producer, single-consumer queue between Logger::log and the writer thread.
//
// Every producer thread appends to a slot of its own (byte chunks behind a lock that only that
// thread and the writer take), so concurrent callers share no lock and almost no cache line.
// A global counter hands out sequence numbers and enforces the bound: messages accepted minus
// messages the writer has finished must stay below the capacity. The writer takes all slots'
// chunks in one pass and merges them by sequence number, so lines keep the order in which the
// log calls were made. It is woken through a futex only when it is asleep.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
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
};

// Messages taken by the writer in one pass.
struct Batch {
  struct Part {
    Slot* slot;
    std::vector<Chunk> chunks;
  };
  std::vector<Part> parts;
  std::size_t count = 0;
  // Set when shutdown was requested; it comes after every message of the batch.
  std::promise<void>* shutdown_reply = nullptr;

  // Calls f(const WriterMessage&) for each message in the order of the log calls, the shutdown
  // request last.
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
  void mark_dead();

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
  bool reserve(bool block, std::uint64_t& seq);
  void take_all(Batch& batch);
  void wake_space_waiters();

  const std::uint64_t id_;
  const std::size_t capacity_;

  alignas(64) std::atomic<std::uint64_t> accepted_{0};  // also the source of sequence numbers
  alignas(64) std::atomic<std::uint64_t> finished_{0};  // written by the writer only
  std::atomic<bool> closed_{false};
  std::atomic<bool> dead_{false};
  std::atomic<bool> has_shutdown_{false};
  alignas(64) std::atomic<bool> writer_sleeping_{false};
  std::atomic<std::uint32_t> writer_wake_{0};
  alignas(64) std::atomic<std::size_t> space_waiters_{0};
  std::atomic<std::uint32_t> space_wake_{0};

  std::mutex control_;  // slots_ and shutdown_reply_
  std::vector<std::shared_ptr<Slot>> slots_;
  std::promise<void>* shutdown_reply_ = nullptr;
  std::uint64_t taken_ = 0;  // writer only: messages taken so far
  std::chrono::steady_clock::time_point next_pass_{};  // writer only
  bool idle_ = false;                                   // writer only: the last take timed out
};

namespace queue_detail {

// Walks one part's entries in order.
struct Cursor {
  const std::vector<Chunk>* chunks;
  std::size_t chunk = 0;
  std::size_t off = 0;
  MessageQueue::Header h{};
  const char* body = nullptr;

  bool load() {
    while (chunk < chunks->size() && off >= (*chunks)[chunk].used) {
      ++chunk;
      off = 0;
    }
    if (chunk >= chunks->size()) return false;
    const char* p = (*chunks)[chunk].data.get() + off;
    __builtin_memcpy(&h, p, sizeof h);
    body = p + MessageQueue::kHeaderSize;
    return true;
  }
  void advance() { off += MessageQueue::kHeaderSize + h.path_len + h.line_len; }
  WriterMessage message() const {
    if (h.kind == MessageQueue::Kind::Write) {
      return WriteMessage{std::string_view(body, h.path_len), std::string_view(body + h.path_len, h.line_len)};
    }
    return FlushMessage{};
  }
};

}  // namespace queue_detail

template <typename F>
void Batch::for_each(F&& f) const {
  std::vector<queue_detail::Cursor> live;
  live.reserve(parts.size());
  for (const Part& p : parts) {
    queue_detail::Cursor c{&p.chunks};
    if (c.load()) live.push_back(c);
  }
  while (!live.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < live.size(); ++i) {
      if (live[i].h.seq < live[best].h.seq) best = i;
    }
    queue_detail::Cursor& c = live[best];
    // Take the whole run of this part that comes before every other part's next message.
    std::uint64_t limit = UINT64_MAX;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i != best && live[i].h.seq < limit) limit = live[i].h.seq;
    }
    do {
      const WriterMessage m = c.message();
      f(m);
      c.advance();
    } while (c.load() && c.h.seq < limit);
    if (!c.load()) live.erase(live.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (shutdown_reply != nullptr) {
    const WriterMessage m = ShutdownMessage{shutdown_reply};
    f(m);
  }
}

}  // namespace roomwell::logwriter::detail
