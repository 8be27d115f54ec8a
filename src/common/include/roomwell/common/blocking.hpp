#pragma once
// Runs one blocking call on the blocking pool and resumes the awaiting coroutine on its own
// executor, so no I/O thread ever waits on the file system. Errors are values: an exception of
// the call is caught on the pool and comes back as a BlockingFailure, never thrown.
// Users link roomwell::asio.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "roomwell/common/result.hpp"

namespace roomwell {

// The text of an exception that escaped a blocking call.
struct BlockingFailure {
  std::string text;
};

template <typename R>
using BlockingResult = Result<R, BlockingFailure>;

namespace detail {

template <typename F>
BlockingResult<std::invoke_result_t<F&>> call_guarded(F& work) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      return {};
    } else {
      return BlockingResult<R>(work());
    }
  } catch (const std::exception& e) {
    return BlockingFailure{e.what()};
  } catch (...) {
    return BlockingFailure{"unexpected failure in file work"};
  }
}

struct InitiateBlocking {
  boost::asio::any_io_executor pool;

  template <typename Handler, typename F>
  void operator()(Handler&& handler, F&& work) const {
    // The guard keeps the caller's executor alive until the result is handed back.
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [handler = std::forward<Handler>(handler), work = std::forward<F>(work),
                             guard = std::move(guard)]() mutable {
      auto result = call_guarded(work);
      auto home = guard.get_executor();
      boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  }
};

}  // namespace detail

// Runs `work` on `pool`; `work` is moved there and destroyed there.
template <typename F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(const boost::asio::any_io_executor& pool,
                                                                               F work) {
  using Out = BlockingResult<std::invoke_result_t<F&>>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Out)>(
      detail::InitiateBlocking{pool}, boost::asio::use_awaitable, std::move(work));
}

}  // namespace roomwell
