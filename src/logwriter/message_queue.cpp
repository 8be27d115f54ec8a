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

bool MessageQueue::reserve(Slot& slot, bool block, std::uint64_t& seq) {
  auto over = [this] { return closed_.load(std::memory_order_acquire) || dead_.load(std::memory_order_acquire); };
  for (;;) {
    // Published before the number is taken, so the writer never passes a message still on its way.
    slot.in_flight.store(slot.next_bound, std::memory_order_seq_cst);
    std::uint64_t a = accepted_.load(std::memory_order_seq_cst);
    for (;;) {
      // Other producers' later messages may already be finished, so `done` can pass `a`.
      const std::uint64_t done = finished_.load(std::memory_order_acquire);
      if (a >= done && a - done >= capacity_) break;
      if (accepted_.compare_exchange_weak(a, a + 1, std::memory_order_seq_cst)) {
        seq = a;
        return true;
      }
    }
    slot.in_flight.store(Slot::kIdle, std::memory_order_seq_cst);
    if (!block) return false;
    space_waiters_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t w = space_wake_.load(std::memory_order_seq_cst);
    const std::uint64_t now_done = finished_.load(std::memory_order_seq_cst);
    const std::uint64_t now_accepted = accepted_.load(std::memory_order_seq_cst);
    const bool still_full = now_accepted >= now_done && now_accepted - now_done >= capacity_;
    if (still_full && !over()) futex_wait(space_wake_, w, nullptr);
    space_waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (over()) return false;
  }
}

MessageQueue::Push MessageQueue::push_write(std::string_view path, std::string_view line, bool block) {
  return push(Kind::Write, path, line, block);
}

MessageQueue::Push MessageQueue::push_flush() { return push(Kind::Flush, {}, {}, false); }

MessageQueue::Push MessageQueue::push(Kind kind, std::string_view path, std::string_view line, bool block) {
  auto over = [this] { return closed_.load(std::memory_order_acquire) || dead_.load(std::memory_order_acquire); };
  if (over()) return Push::Closed;
  // A thread that logs while its thread-local objects are being destroyed has no slot cache any
  // more; such late messages are dropped rather than touching freed memory.
  if (!t_slots.alive) return Push::Full;
  Slot& slot = my_slot();
  struct Leave {
    Slot& s;
    ~Leave() { s.in_flight.store(Slot::kIdle, std::memory_order_release); }
  } leave{slot};
  std::uint64_t seq = 0;
  if (!reserve(slot, block, seq)) return over() ? Push::Closed : Push::Full;
  slot.next_bound = seq + 1;
  const std::size_t n = kHeaderSize + path.size() + line.size();
  {
    std::lock_guard lock(slot.lock);
    // Checked under the slot's lock: the writer's last pass locks every slot after the queue was
    // closed, so a message is either in that pass or refused here.
    if (over()) {
      abandon();
      return Push::Closed;
    }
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
      abandon();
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

void MessageQueue::abandon() {
  // The number stays unused (a gap in the sequence is harmless); it must neither hold space in
  // the bound nor look like a message the writer still has to collect.
  abandoned_.fetch_add(1, std::memory_order_seq_cst);
  finished_.fetch_add(1, std::memory_order_seq_cst);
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

void MessageQueue::mark_dead(std::string_view reason) {
  std::promise<void>* reply = nullptr;
  {
    std::lock_guard lock(control_);
    if (!reason.empty() && stop_reason_len_ == 0) {
      stop_reason_len_ = reason.copy(stop_reason_, kMaxStopReason);
    }
    dead_.store(true, std::memory_order_seq_cst);
    reply = shutdown_reply_;
    shutdown_reply_ = nullptr;
  }
  space_wake_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_all(space_wake_);
  if (reply != nullptr) reply->set_value();
}

std::string MessageQueue::stop_reason() const {
  std::lock_guard lock(control_);
  return std::string(stop_reason_, stop_reason_len_);
}

namespace {

// Walks the entries of a list of byte spans in order.
struct Cursor {
  std::vector<std::pair<const char*, std::size_t>> spans;
  std::size_t span = 0;
  std::size_t off = 0;
  MessageQueue::Header h{};
  const char* at = nullptr;

  bool load() {
    while (span < spans.size() && off >= spans[span].second) {
      ++span;
      off = 0;
    }
    if (span >= spans.size()) return false;
    at = spans[span].first + off;
    std::memcpy(&h, at, sizeof h);
    return true;
  }
  std::size_t size() const { return MessageQueue::kHeaderSize + h.path_len + h.line_len; }
  void advance() { off += size(); }
};

}  // namespace

void MessageQueue::take_all(Batch& batch, bool everything) {
  std::size_t taken = 0;
  std::uint64_t mark = UINT64_MAX;
  // Parts from an earlier call of this take() have been merged already (all carried).
  const std::size_t first_new = batch.parts.size();
  {
    std::lock_guard registry(control_);
    // The mark is read before any slot is looked at: a message below it has its number already,
    // and its producer's bound is still published unless the message is in its slot.
    if (!everything) {
      mark = accepted_.load(std::memory_order_seq_cst);
      for (const auto& s : slots_) mark = std::min(mark, s->in_flight.load(std::memory_order_seq_cst));
    }
    for (std::size_t i = 0; i < slots_.size();) {
      const std::shared_ptr<Slot>& sp = slots_[i];
      Slot& s = *sp;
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
        batch.parts.push_back({sp, std::move(got)});
        taken += n;
      }
      if (drop) {
        slots_[i] = std::move(slots_.back());
        slots_.pop_back();
        continue;
      }
      ++i;
    }
  }
  taken_ += taken;

  // Merge the carried entries and every slot's entries by sequence number; hand out those below
  // the mark and carry the rest to the next pass.
  batch.held.swap(carry_);
  carry_.clear();
  std::vector<Cursor> live;
  live.reserve(batch.parts.size() + 1);
  if (!batch.held.empty()) {
    Cursor c;
    c.spans.push_back({batch.held.data(), batch.held.size()});
    if (c.load()) live.push_back(std::move(c));
  }
  for (std::size_t i = first_new; i < batch.parts.size(); ++i) {
    const Batch::Part& p = batch.parts[i];
    Cursor c;
    for (const Chunk& ch : p.chunks) c.spans.push_back({ch.data.get(), ch.used});
    if (c.load()) live.push_back(std::move(c));
  }
  while (!live.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < live.size(); ++i) {
      if (live[i].h.seq < live[best].h.seq) best = i;
    }
    std::uint64_t next_other = UINT64_MAX;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i != best) next_other = std::min(next_other, live[i].h.seq);
    }
    Cursor& c = live[best];
    bool more;
    do {
      if (c.h.seq < mark) {
        batch.order.push_back(c.at);
      } else {
        carry_.insert(carry_.end(), c.at, c.at + c.size());
      }
      c.advance();
      more = c.load();
    } while (more && c.h.seq < next_other);
    if (!more) live.erase(live.begin() + static_cast<std::ptrdiff_t>(best));
  }
  batch.count = batch.order.size();
}

MessageQueue::Take MessageQueue::take(Batch& batch, std::chrono::steady_clock::time_point deadline) {
  // The previous batch is done: its messages stop counting and its chunks go back to their slots.
  if (batch.count > 0) finished_.fetch_add(batch.count, std::memory_order_seq_cst);
  for (Batch::Part& part : batch.parts) {
    std::lock_guard lock(part.slot->lock);
    for (Chunk& c : part.chunks) {
      if (c.capacity != kChunkSize || part.slot->spare.size() >= kSpareChunks) continue;
      c.used = 0;
      part.slot->spare.push_back(std::move(c));
    }
  }
  batch.parts.clear();
  batch.held.clear();
  batch.order.clear();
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
      // Handed over before anything that may fail, so that the writer answers it whatever happens.
      batch.shutdown_reply = reply;
      take_all(batch, true);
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
    if (!collected() || !carry_.empty()) {
      take_all(batch, false);
      if (batch.count > 0) return Take::Messages;
    }
    if (now >= deadline) {
      idle_ = true;
      return Take::Idle;
    }
    if (spin_end == std::chrono::steady_clock::time_point::max()) spin_end = now + kSpinBeforeSleep;
    if (now < spin_end || !carry_.empty()) continue;
    const std::uint32_t w = writer_wake_.load(std::memory_order_seq_cst);
    writer_sleeping_.store(true, std::memory_order_seq_cst);
    if (collected() && !has_shutdown_.load(std::memory_order_seq_cst)) {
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
