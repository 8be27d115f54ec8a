#pragma once
// Running blocking file work on the service's pool and resuming on the caller's executor.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "methods.hpp"

namespace roomwell::rpc {

namespace detail {

struct InitiateBlocking {
  boost::asio::any_io_executor pool;

  template <typename Handler, typename F>
  void operator()(Handler&& handler, F&& work) const {
    // The guard keeps the caller's executor alive until the result is handed back.
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [handler = std::forward<Handler>(handler), work = std::forward<F>(work),
                             guard = std::move(guard)]() mutable {
      MethodOutcome outcome = run_guarded(work);
      auto home = guard.get_executor();
      boost::asio::post(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  }

  template <typename F>
  static MethodOutcome run_guarded(F& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      return MethodError{kInternalError, e.what()};
    } catch (...) {
      return MethodError{kInternalError, "unexpected failure in file work"};
    }
  }
};

}  // namespace detail

// Runs `work` (returning a MethodOutcome) on `pool`; the awaiting coroutine resumes on its own
// executor. An exception thrown by `work` becomes a -32603 outcome.
template <typename F>
boost::asio::awaitable<MethodOutcome> run_blocking(const boost::asio::any_io_executor& pool, F work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(MethodOutcome)>(
      detail::InitiateBlocking{pool}, boost::asio::use_awaitable, std::move(work));
}

}  // namespace roomwell::rpc
