#include "message_queue.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace roomwell::logwriter::detail {

namespace {

// Emptied chunks a slot keeps for reuse: enough for a steady stream, little memory when idle.
constexpr std::size_t kSpareChunks = 8;
// How long the writer polls for new messages before it goes to sleep. Producers then find it
// awake and make no wake-up call while logging is busy.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);
// At most one pass over the slots per interval: each pass pulls every producer's slot into the
// writer's cache, so passes per message would cost the producers more than batching does.
constexpr auto kPassInterval = std::chrono::microseconds(50);

std::atomic<std::uint64_t> g_next_queue_id{1};

struct SlotRef {
  std::uint64_t queue_id;
  std::shared_ptr<Slot> slot;
};

// The calling thread's slots, most recently used first. When the thread ends its slots are
// marked so that the writer can drop them once they are empty.
struct SlotCache {
  std::vector<SlotRef> refs;
  bool alive = true;
  ~SlotCache() {
    for (auto& r : refs) {
      std::lock_guard lock(r.slot->lock);
      r.slot->thread_gone = true;
    }
    alive = false;
  }
};
thread_local SlotCache t_slots;

}  // namespace

MessageQueue::MessageQueue(std::size_t capacity) : id_(g_next_queue_id.fetch_add(1)), capacity_(capacity) {}

MessageQueue::~MessageQueue() {
  for (auto& s : slots_) s->queue_gone.store(true, std::memory_order_release);
}

Slot& MessageQueue::my_slot() {
  std::vector<SlotRef>& refs = t_slots.refs;
  if (!refs.empty() && refs.front().queue_id == id_) return *refs.front().slot;
  for (auto& r : refs) {
    if (r.queue_id == id_) {
      std::swap(r, refs.front());
      return *refs.front().slot;
    }
  }
  std::erase_if(refs, [](const SlotRef& r) { return r.slot->queue_gone.load(std::memory_order_acquire); });
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(control_);
    slots_.push_back(slot);
  }
  refs.insert(refs.begin(), SlotRef{id_, std::move(slot)});
  return *refs.front().slot;
}

bool MessageQueue::reserve(bool block, std::uint64_t& seq) {
  for (;;) {
    const std::uint64_t s = accepted_.fetch_add(1, std::memory_order_seq_cst);
    // Other producers' later messages may already be finished, so `done` can pass `s`.
    const std::uint64_t done = finished_.load(std::memory_order_acquire);
    if (s < done || s - done < capacity_) {
      seq = s;
      return true;
    }
    accepted_.fetch_sub(1, std::memory_order_relaxed);
    if (!block) return false;
    space_waiters_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t w = space_wake_.load(std::memory_order_seq_cst);
    const std::uint64_t now_done = finished_.load(std::memory_order_seq_cst);
    const std::uint64_t now_accepted = accepted_.load(std::memory_order_seq_cst);
    const bool still_full = now_accepted >= now_done && now_accepted - now_done >= capacity_;
    const bool over = closed_.load(std::memory_order_acquire) || dead_.load(std::memory_order_acquire);
    if (still_full && !over) futex_wait(space_wake_, w, nullptr);
    space_waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (closed_.load(std::memory_order_acquire) || dead_.load(std::memory_order_acquire)) return false;
  }
}

MessageQueue::Push MessageQueue::push_write(std::string_view path, std::string_view line, bool block) {
  return push(Kind::Write, path, line, block);
}

MessageQueue::Push MessageQueue::push_flush() { return push(Kind::Flush, {}, {}, false); }

MessageQueue::Push MessageQueue::push(Kind kind, std::string_view path, std::string_view line, bool block) {
  auto over = [this] { return closed_.load(std::memory_order_acquire) || dead_.load(std::memory_order_acquire); };
  if (over()) return Push::Closed;
  std::uint64_t seq = 0;
  if (!reserve(block, seq)) return over() ? Push::Closed : Push::Full;
  // A thread that logs while its thread-local objects are being destroyed has no slot cache any
  // more; such late messages are dropped rather than touching freed memory.
  if (!t_slots.alive) {
    accepted_.fetch_sub(1, std::memory_order_relaxed);
    return Push::Full;
  }
  const std::size_t n = kHeaderSize + path.size() + line.size();
  {
    Slot& slot = my_slot();
    std::lock_guard lock(slot.lock);
    // Checked under the slot's lock: the writer's last pass locks every slot after the queue was
    // closed, so a message is either in that pass or refused here.
    if (over()) return Push::Closed;
    try {
      if (slot.pending.empty() || slot.pending.back().capacity - slot.pending.back().used < n) {
        if (n <= kChunkSize && !slot.spare.empty()) {
          slot.pending.push_back(std::move(slot.spare.back()));
          slot.spare.pop_back();
        } else {
          Chunk c;
          c.capacity = std::max(n, kChunkSize);
          c.data.reset(new char[c.capacity]);
          slot.pending.push_back(std::move(c));
        }
      }
    } catch (const std::bad_alloc&) {
      accepted_.fetch_sub(1, std::memory_order_relaxed);
      return Push::Full;
    }
    Chunk& c = slot.pending.back();
    char* p = c.data.get() + c.used;
    const Header h{seq, static_cast<std::uint32_t>(path.size()), static_cast<std::uint32_t>(line.size()), kind};
    std::memcpy(p, &h, kHeaderSize);
    if (!path.empty()) std::memcpy(p + kHeaderSize, path.data(), path.size());
    if (!line.empty()) std::memcpy(p + kHeaderSize + path.size(), line.data(), line.size());
    c.used += n;
    slot.count.store(slot.count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  if (writer_sleeping_.load(std::memory_order_seq_cst) && writer_sleeping_.exchange(false)) {
    writer_wake_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(writer_wake_);
  }
  return Push::Ok;
}

void MessageQueue::wake_space_waiters() {
  if (space_waiters_.load(std::memory_order_seq_cst) == 0) return;
  space_wake_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_all(space_wake_);
}

bool MessageQueue::request_shutdown(std::promise<void>* reply) {
  bool ok = false;
  {
    std::lock_guard lock(control_);
    closed_.store(true, std::memory_order_seq_cst);
    if (!dead_.load(std::memory_order_acquire)) {
      shutdown_reply_ = reply;
      has_shutdown_.store(true, std::memory_order_seq_cst);
      ok = true;
    }
  }
  writer_wake_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_all(writer_wake_);
  space_wake_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_all(space_wake_);
  return ok;
}

void MessageQueue::mark_dead() {
  std::promise<void>* reply = nullptr;
  {
    std::lock_guard lock(control_);
    dead_.store(true, std::memory_order_seq_cst);
    reply = shutdown_reply_;
    shutdown_reply_ = nullptr;
  }
  space_wake_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_all(space_wake_);
  if (reply != nullptr) reply->set_value();
}

void MessageQueue::take_all(Batch& batch) {
  std::lock_guard registry(control_);
  for (std::size_t i = 0; i < slots_.size();) {
    Slot& s = *slots_[i];
    std::vector<Chunk> got;
    std::size_t n = 0;
    bool drop = false;
    {
      std::lock_guard lock(s.lock);
      n = s.count.load(std::memory_order_relaxed);
      if (n > 0) {
        got.swap(s.pending);
        s.count.store(0, std::memory_order_relaxed);
      } else {
        drop = s.thread_gone;
      }
    }
    if (n > 0) {
      batch.parts.push_back({&s, std::move(got)});
      batch.count += n;
    }
    if (drop) {
      slots_[i] = std::move(slots_.back());
      slots_.pop_back();
      continue;
    }
    ++i;
  }
  taken_ += batch.count;
}

MessageQueue::Take MessageQueue::take(Batch& batch, std::chrono::steady_clock::time_point deadline) {
  // The previous batch is done: its messages stop counting and its chunks go back to their slots.
  if (batch.count > 0) finished_.store(finished_.load(std::memory_order_relaxed) + batch.count, std::memory_order_seq_cst);
  for (Batch::Part& part : batch.parts) {
    std::lock_guard lock(part.slot->lock);
    for (Chunk& c : part.chunks) {
      if (c.capacity != kChunkSize || part.slot->spare.size() >= kSpareChunks) continue;
      c.used = 0;
      part.slot->spare.push_back(std::move(c));
    }
  }
  batch.parts.clear();
  batch.count = 0;
  batch.shutdown_reply = nullptr;
  wake_space_waiters();

  // Spin only while messages are flowing; after a quiet interval go straight back to sleep.
  auto spin_end = idle_ ? std::chrono::steady_clock::time_point::min() : std::chrono::steady_clock::time_point::max();
  idle_ = false;
  for (;;) {
    if (has_shutdown_.load(std::memory_order_acquire)) {
      std::promise<void>* reply = nullptr;
      {
        std::lock_guard lock(control_);
        reply = shutdown_reply_;
        shutdown_reply_ = nullptr;
      }
      take_all(batch);
      batch.shutdown_reply = reply;
      return batch.count == 0 && reply == nullptr ? Take::Closed : Take::Messages;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_pass_) {
      if (now >= deadline) {
        idle_ = true;
        return Take::Idle;
      }
      for (int i = 0; i < 32; ++i) cpu_relax();
      continue;
    }
    next_pass_ = now + kPassInterval;
    if (accepted_.load(std::memory_order_acquire) != taken_) {
      take_all(batch);
      if (batch.count > 0) return Take::Messages;
    }
    if (now >= deadline) {
      idle_ = true;
      return Take::Idle;
    }
    if (spin_end == std::chrono::steady_clock::time_point::max()) spin_end = now + kSpinBeforeSleep;
    if (now < spin_end) {
      for (int i = 0; i < 64; ++i) cpu_relax();
      continue;
    }
    const std::uint32_t w = writer_wake_.load(std::memory_order_seq_cst);
    writer_sleeping_.store(true, std::memory_order_seq_cst);
    if (accepted_.load(std::memory_order_seq_cst) == taken_ && !has_shutdown_.load(std::memory_order_seq_cst)) {
      futex_wait(writer_wake_, w, &deadline);
    }
    writer_sleeping_.store(false, std::memory_order_seq_cst);
    spin_end = std::chrono::steady_clock::time_point::max();
    next_pass_ = {};  // woken by a producer: look at once
  }
}

std::size_t MessageQueue::size() const {
  const std::uint64_t done = finished_.load(std::memory_order_acquire);
  const std::uint64_t accepted = accepted_.load(std::memory_order_acquire);
  return accepted > done ? static_cast<std::size_t>(accepted - done) : 0;
}

}  // namespace roomwell::logwriter::detail
