#pragma once
// Shared helpers of the matrix tests: one curl driver for the process, and a runner that drives
// a coroutine on its own io_context with a deadline.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix::testing {

inline const std::shared_ptr<CurlDriver>& driver() {
  static const std::shared_ptr<CurlDriver> d = start_curl_driver();
  return d;
}

// co_spawn hands a default-constructed value to its handler on an exception, which SResult
// does not have; the value travels through `out` instead.
template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}

// Runs `task` to its end. Past `deadline` the test fails, and the context keeps running until
// the client's own time limit has ended the exchange, so no completion outlives its context.
template <typename T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  bool threw = false;
  boost::asio::co_spawn(ioc, store_into(std::move(task), result), [&](std::exception_ptr e) { threw = e != nullptr; });
  ioc.run_for(deadline);
  if (!result && !threw) {
    ADD_FAILURE() << "operation did not finish within " << deadline.count() << " s";
    ioc.restart();
    ioc.run_for(std::chrono::seconds(40));
  }
  if (!result) {
    std::fprintf(stderr, "operation %s\n", threw ? "threw an exception" : "never finished");
    std::abort();
  }
  return std::move(*result);
}

inline MatrixClient client_for(const fakes::FakeHomeserver& hs, std::optional<std::string> token = std::nullopt) {
  MatrixClient client = make_client(driver(), hs.url());
  if (token) client = with_token(std::move(client), std::move(*token));
  return client;
}

// A client whose calls keep up to `bound` exchanges in flight.
inline MatrixClient client_with_bound(const fakes::FakeHomeserver& hs, std::optional<std::string> token,
                                      std::size_t bound) {
  MatrixClient client;
  client.base_url = hs.url();
  client.http = std::make_shared<HttpClient>(driver(), HttpClientOptions{kDefaultTotalTimeoutMs, {}, bound});
  if (token) client = with_token(std::move(client), std::move(*token));
  return client;
}

// The display text of a failed result, or "ok".
template <typename T>
std::string outcome(const SResult<T>& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

}  // namespace roomwell::matrix::testing
