#include "roomwell/common/turns.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace roomwell {
namespace {

namespace asio = boost::asio;

// Takes `key`, notes the start, holds it over a few suspensions, notes the end.
asio::awaitable<void> hold(KeyedTurns& turns, std::string key, std::string name, std::vector<std::string>& log) {
  KeyedTurns::Turn turn = co_await turns.take(key);
  log.push_back(name + "+");
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int i = 0; i < 3; ++i) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  log.push_back(name + "-");
}

// One holder per key, in arrival order; another key does not wait; the key is gone afterwards.
TEST(KeyedTurns, OneHolderPerKeyInArrivalOrder) {
  asio::io_context ioc;
  KeyedTurns turns;
  std::vector<std::string> log;
  asio::co_spawn(ioc, hold(turns, "carol", "a", log), asio::detached);
  asio::co_spawn(ioc, hold(turns, "carol", "b", log), asio::detached);
  asio::co_spawn(ioc, hold(turns, "dave", "x", log), asio::detached);
  asio::co_spawn(ioc, hold(turns, "carol", "c", log), asio::detached);
  ioc.run();
  std::vector<std::string> carol;
  for (const auto& e : log) {
    if (e[0] != 'x') carol.push_back(e);
  }
  EXPECT_EQ(carol, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  // dave started while carol's first holder still held its key.
  const auto x_start = std::find(log.begin(), log.end(), "x+");
  const auto a_end = std::find(log.begin(), log.end(), "a-");
  EXPECT_LT(x_start, a_end);
  EXPECT_EQ(turns.busy_keys(), 0u);
}

}  // namespace
}  // namespace roomwell
