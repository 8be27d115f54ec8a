#pragma once
// Runs one blocking call on the blocking pool and resumes the awaiting coroutine on its own
// executor, so no I/O thread ever waits on the file system.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace roomwell::server {

// `work` must not throw; it is moved to the pool and destroyed there.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  // co_spawn keeps the lambda (and so `work`) alive in its own frame until the call returns.
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          work();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    R result = co_await boost::asio::co_spawn(
        pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
        boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace roomwell::server
