/*
 * Decides per source whether a record may pass, using a token bucket that is refilled from the
 * caller's clock when the source is checked. The table owns the buckets and their keys, while a
 * recency list points at those keys to choose which source to drop when the table is full. Both
 * must change together under the one lock.
 */
#include "rate_limiter.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace roomwell::logwriter::detail {

RateLimiter::Decision RateLimiter::check(std::string_view source, std::uint64_t now) {
  std::lock_guard lock(lock_);
  auto it = table_.find(source);
  if (it == table_.end()) {
    if (table_.size() >= s_.max_sources && !recency_.empty()) {
      table_.erase(*recency_.front());
      recency_.pop_front();
    }
    it = table_.emplace(std::string(source), Bucket{static_cast<double>(s_.burst), now, now, 0, false, 0, {}}).first;
    // The map never moves its nodes, even on rehash, so a pointer to the key stays valid until
    // that entry is erased.
    it->second.recency = recency_.insert(recency_.end(), &it->first);
  } else {
    // Splicing relinks the node without allocating, and the stored iterator stays valid.
    recency_.splice(recency_.end(), recency_, it->second.recency);
  }
  Bucket& b = it->second;
  b.last_seen = now;

  auto refuse = [&] {
    const std::uint64_t wait = b.blocked_until > now ? b.blocked_until - now : 1;
    return Decision{false, static_cast<std::uint32_t>(std::min<std::uint64_t>(wait, std::numeric_limits<std::uint32_t>::max()))};
  };

  if (b.blocked_until > now) return refuse();
  // The block has run out: the source starts again with a full burst.
  if (b.blocked_until != 0) {
    b.tokens = s_.burst;
    b.violating = false;
    b.last_refill = now;
    // With rate 100 and burst 200, 50 tokens become 150 after one second and 200, not 250, after
    // two. A clock that steps back adds nothing.
    b.blocked_until = 0;
  } else if (now > b.last_refill) {
    b.tokens = std::min(b.tokens + static_cast<double>(s_.rate) * static_cast<double>(now - b.last_refill),
                        static_cast<double>(s_.burst));
    b.last_refill = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    b.violating = false;
    return {true, 0};
  }
  if (!b.violating) {
    b.violating = true;
    b.violation_start = now;
  }
  const std::uint64_t length = now >= b.violation_start ? now - b.violation_start + 1 : 1;
  if (length < s_.violation_threshold) return refuse();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates rather than wrapping round to a time in the past.
  b.blocked_until = now > max - s_.block_duration ? max : now + s_.block_duration;
  b.tokens = 0;
  b.violating = false;
  return refuse();
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(lock_);
  return table_.size();
}

// A lookup here does not count as use: the recency order stays as it was.
bool RateLimiter::tracks(std::string_view source) const {
  std::lock_guard lock(lock_);
  return table_.find(source) != table_.end();
}

}  // namespace roomwell::logwriter::detail
