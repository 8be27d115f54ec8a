#pragma once
// Bounded parallelism for homeserver requests: the per-room requests of a room list run with a
// few exchanges in flight together instead of one after another.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace roomwell::matrix {

namespace detail {

// One worker: takes the next index until none is left.
template <typename Start>
boost::asio::awaitable<void> take_indices(std::atomic<std::size_t>* next, std::size_t count, Start* start) {
  for (;;) {
    const std::size_t index = next->fetch_add(1);
    if (index >= count) co_return;
    co_await (*start)(index);
  }
}

}  // namespace detail

// Awaits `start(i)` for every i in [0, count), at most `bound` (at least 1) at a time, started in
// index order on the calling coroutine's executor; completes when all have ended. With a bound of
// 1 they run strictly one after another. `start(i)` returns a boost::asio::awaitable<void> and
// reports its outcome through what it captured (errors are values); `start` must stay valid for
// the whole call, which it does as it lives in this frame. An exception of one task ends nothing
// else early and is rethrown once all have ended. Runs its tasks concurrently with each other
// only when the executor runs on several threads: each task must touch only its own results.
template <typename Start>
boost::asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t bound, Start start) {
  namespace asio = boost::asio;
  if (count == 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(std::max<std::size_t>(bound, 1), count);
  using Op = decltype(asio::co_spawn(executor, detail::take_indices(&next, count, &start), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    ops.push_back(asio::co_spawn(executor, detail::take_indices(&next, count, &start), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace roomwell::matrix
