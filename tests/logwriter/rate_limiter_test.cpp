#include "rate_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roomwell::logwriter::detail {
namespace {

constexpr std::uint64_t kT = 1700000000;

// Number of accepted checks out of `n` for `src` at `now`.
int accepted(RateLimiter& rl, const std::string& src, std::uint64_t now, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += rl.check(src, now).accepted ? 1 : 0;
  return ok;
}

TEST(RateLimiter, BurstThenRatePerSecond) {
  RateLimiter rl({});
  EXPECT_EQ(accepted(rl, "a", kT, 200), 200);
  const auto refused = rl.check("a", kT);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.retry_after_secs, 1u);
  // A second source has its own bucket.
  EXPECT_EQ(accepted(rl, "b", kT, 200), 200);
  // Whole-second refill: 100 more in the next second, not 101.
  EXPECT_EQ(accepted(rl, "a", kT + 1, 101), 100);
  // Refill is capped at the burst.
  EXPECT_EQ(accepted(rl, "a", kT + 100, 250), 200);
}

TEST(RateLimiter, SustainedViolationBlocks) {
  struct Step {
    std::uint64_t at;
    bool accepted;
    std::uint32_t retry;
  };
  // Without refill the bucket stays empty: refusals in three consecutive seconds start a 30 s
  // block, after which the bucket is full again.
  RateLimiter rl({.rate = 0, .burst = 2});
  const std::vector<Step> steps = {
      {kT, true, 0},       {kT, true, 0},       {kT, false, 1},       {kT + 1, false, 1},
      {kT + 2, false, 30}, {kT + 3, false, 29}, {kT + 31, false, 1},  {kT + 32, true, 0},
      {kT + 32, true, 0},  {kT + 32, false, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto d = rl.check("s", steps[i].at);
    EXPECT_EQ(d.accepted, steps[i].accepted) << "step " << i;
    if (!d.accepted) {
      EXPECT_EQ(d.retry_after_secs, steps[i].retry) << "step " << i;
    }
  }
}

TEST(RateLimiter, AnAcceptEndsTheViolation) {
  RateLimiter rl({.rate = 1, .burst = 1});
  EXPECT_TRUE(rl.check("s", kT).accepted);
  EXPECT_FALSE(rl.check("s", kT).accepted);  // violation starts
  EXPECT_TRUE(rl.check("s", kT + 1).accepted);
  EXPECT_FALSE(rl.check("s", kT + 1).accepted);  // starts anew
  EXPECT_TRUE(rl.check("s", kT + 2).accepted);   // not blocked
}

TEST(RateLimiter, EvictsTheLeastRecentlySeenSource) {
  RateLimiter rl({.max_sources = 4096});
  for (int i = 0; i < 4096; ++i) rl.check("src" + std::to_string(i), kT + static_cast<std::uint64_t>(i));
  // Seeing src0 again makes src1 the least recently seen.
  rl.check("src0", kT + 5000);
  ASSERT_EQ(rl.tracked(), 4096u);
  rl.check("new", kT + 5001);
  EXPECT_EQ(rl.tracked(), 4096u);
  EXPECT_TRUE(rl.tracks("src0"));
  EXPECT_FALSE(rl.tracks("src1"));
  EXPECT_TRUE(rl.tracks("src2"));
  EXPECT_TRUE(rl.tracks("new"));
}

TEST(RateLimiter, EvictedSourceStartsWithAFullBucket) {
  RateLimiter rl({.burst = 3, .max_sources = 1});
  EXPECT_EQ(accepted(rl, "a", kT, 4), 3);
  EXPECT_EQ(accepted(rl, "b", kT, 1), 1);  // evicts a
  EXPECT_EQ(accepted(rl, "a", kT, 4), 3);
}

}  // namespace
}  // namespace roomwell::logwriter::detail
