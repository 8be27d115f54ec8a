// The end of the service's homeserver sessions: no access token it obtained outlives it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client.hpp"
#include "request.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/matrix/client.hpp"
#include "session.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;

namespace {

// Counts the logouts still running and wakes the waiter when the last one ends.
struct Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
  std::size_t left = 0;
  asio::steady_timer done;
};

asio::awaitable<void> log_out(MatrixClient client, std::optional<std::string> token, long timeout_ms,
                              std::shared_ptr<Pending> pending) {
  const std::string profile = client.session->profile();
  // A login still running (the start-up check's, for one) is waited for: its token must go too.
  if (!token) {
    std::optional<std::string> fresh = co_await client.session->login_outcome();
    token = std::move(fresh);
  }
  if (!token) {
    if (--pending->left == 0) pending->done.cancel();
    co_return;
  }
  std::shared_ptr<HttpClient> http = client.http;
  const std::string base_url = client.base_url;
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = base_url + "/_matrix/client/v3/logout";
  request.has_body = true;
  request.body = "{}";
  request.authorization = "Bearer " + *token;
  request.timeout_ms = timeout_ms;
  HttpResult result = co_await async_request(*http, std::move(request), asio::use_awaitable);
  // 401 M_UNKNOWN_TOKEN: the token is gone already, which is what the logout wanted.
  if (result.ok() && (is_success(result->status) || result->status == 401)) {
    logging::info(logging::targets::kProfile, "Logged out profile '" + profile + "'");
  } else if (result.ok()) {
    logging::warn(logging::targets::kProfile, "Logout of profile '" + profile + "' was refused with HTTP status " +
                                                  std::to_string(result->status));
  } else {
    logging::warn(logging::targets::kProfile, "Logout of profile '" + profile + "' failed: " + result.error().display());
  }
  if (--pending->left == 0) pending->done.cancel();
}

}  // namespace

asio::awaitable<void> ClientCache::log_out_all(std::chrono::milliseconds budget) {
  std::vector<MatrixClient> clients;
  {
    std::shared_lock lock(mutex_);
    clients = opened_;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor);
  for (auto& client : clients) {
    if (!client.session || !client.http) continue;
    Session::Ending ending = client.session->end();
    if (!ending.token && !ending.login_running) continue;
    ++pending->left;
    auto task = log_out(client, std::move(ending.token), static_cast<long>(budget.count()), pending);
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
  if (pending->left == 0) co_return;
  // Each exchange has the budget as its own limit too; the timer only guards against a stall.
  asio::steady_timer limit(executor, budget);
  limit.async_wait([pending](boost::system::error_code ec) {
    if (!ec) pending->done.cancel();
  });
  while (pending->left > 0) {
    auto [ec] = co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec && limit.expiry() <= asio::steady_timer::clock_type::now()) break;
  }
  limit.cancel();
}

}  // namespace roomwell::matrix
