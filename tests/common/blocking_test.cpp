#include "roomwell/common/blocking.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace roomwell {
namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a fresh io_context with a one-thread pool beside it.
template <typename Body>
void run_on_context(Body body) {
  asio::io_context home;
  asio::thread_pool pool(1);
  bool finished = false;
  asio::co_spawn(home, body(pool.get_executor(), finished), [](std::exception_ptr e) {
    // The helper's promise: nothing is thrown into the caller.
    EXPECT_FALSE(e);
  });
  home.run();
  pool.join();
  EXPECT_TRUE(finished);
}

TEST(RunBlockingTest, ValueComesBackOnTheCallersThreadAfterRunningOnThePool) {
  run_on_context([](asio::any_io_executor pool, bool& finished) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto work = [&worker] {
      worker = std::this_thread::get_id();
      return std::string("done");
    };
    auto result = co_await run_blocking(pool, work);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(result.ok());
    if (result.ok()) {
      EXPECT_EQ(result.value(), "done");
    }
    finished = true;
  });
}

TEST(RunBlockingTest, ExceptionsBecomeFailures) {
  run_on_context([](asio::any_io_executor pool, bool& finished) -> asio::awaitable<void> {
    auto throws = []() -> int { throw std::runtime_error("disk on fire"); };
    auto thrown = co_await run_blocking(pool, throws);
    EXPECT_FALSE(thrown.ok());
    if (!thrown.ok()) {
      EXPECT_EQ(thrown.error().text, "disk on fire");
    }

    auto throws_int = [] { throw 42; };
    auto odd = co_await run_blocking(pool, throws_int);
    EXPECT_FALSE(odd.ok());
    if (!odd.ok()) {
      EXPECT_EQ(odd.error().text, "unexpected failure in file work");
    }

    auto nothing = [] {};
    auto fine = co_await run_blocking(pool, nothing);
    EXPECT_TRUE(fine.ok());
    finished = true;
  });
}

TEST(RunBlockingTest, MoveOnlyWorkAndResultsAreCarried) {
  run_on_context([](asio::any_io_executor pool, bool& finished) -> asio::awaitable<void> {
    auto owned = std::make_unique<int>(7);
    // Moved from a named local: with the lambda as a temporary inside the co_await expression,
    // g++ 12 freed the move-only capture twice (seen under AddressSanitizer).
    auto work = [owned = std::move(owned)] { return std::make_unique<int>(*owned + 1); };
    auto result = co_await run_blocking(pool, std::move(work));
    EXPECT_TRUE(result.ok());
    if (result.ok()) {
      EXPECT_EQ(*result.value(), 8);
    }
    finished = true;
  });
}

}  // namespace
}  // namespace roomwell
