#pragma once
// Per-source token bucket with a block for sources that stay over their rate.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync.hpp"

namespace roomwell::logwriter::detail {

struct RateLimiterSettings {
  std::uint32_t rate = 100;  // tokens per second
  std::uint32_t burst = 200;
  std::uint32_t violation_threshold = 3;  // seconds
  std::uint32_t block_duration = 30;      // seconds
  std::size_t max_sources = 4096;
};

class RateLimiter {
 public:
  struct Decision {
    bool accepted;
    std::uint32_t retry_after_secs;  // when refused: seconds until the block ends, else 1
  };

  explicit RateLimiter(RateLimiterSettings settings) : s_(settings) {}

  // `now` in whole seconds. Thread-safe; one short lock.
  Decision check(std::string_view source, std::uint64_t now);

  std::size_t tracked() const;
  bool tracks(std::string_view source) const;

 private:
  struct Bucket {
    double tokens;
    std::uint64_t last_refill;
    std::uint64_t last_seen;
    std::uint64_t blocked_until = 0;
    bool violating = false;
    std::uint64_t violation_start = 0;
    std::list<const std::string*>::iterator recency;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  RateLimiterSettings s_;
  mutable SpinLock lock_;
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> table_;
  // Sources in the order they were last seen, least recent first. Every check sets last seen to
  // `now`, so the head is the bucket with the smallest last-seen time.
  std::list<const std::string*> recency_;
};

}  // namespace roomwell::logwriter::detail
