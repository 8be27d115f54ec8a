#pragma once
// Private: the login state of one profile, shared by every copy of its cached client. It holds
// the current access token and runs at most one login at a time; callers that need the outcome
// of a running login wait for it without blocking their thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "completion.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

class Session {
 public:
  struct Credentials {
    std::string profile;  // the profile name, for the log lines
    std::string username;
    std::string password;
  };

  // `base` is the client the logins run on (its own session member stays empty). A login that
  // failed is not tried again before `retry_interval` has passed on `clock`.
  Session(MatrixClient base, Credentials credentials, std::chrono::steady_clock::duration retry_interval,
          LoginClock clock);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The token requests use now, if any. Thread-safe.
  std::optional<std::string> token() const;

  // What the logins have come to so far. Thread-safe.
  SessionReport report() const;

  // The token to use: the current one; else the outcome of a login, which is started when the
  // profile has credentials and no failed attempt lies within the retry interval, or awaited
  // when one is already running. With `refused` set (the homeserver called that token unknown),
  // that token is dropped first; a token that has replaced it meanwhile is returned as it is.
  // Logs one INFO or WARN line per login. Never fails; none means: go on without a token.
  boost::asio::awaitable<std::optional<std::string>> acquire(std::optional<std::string> refused = std::nullopt);

 private:
  using Waiter = Completion<std::optional<std::string>>;

  // Completes at once when no login runs any more; else when the running one ends.
  template <typename CompletionToken>
  auto async_wait_login(CompletionToken&& completion) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<std::string>)>(
        [this](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          auto waiter = std::make_unique<HandlerCompletion<std::optional<std::string>, Handler>>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (login_running_) {
            waiters_.push_back(std::move(waiter));
            return;
          }
          auto now = token_;
          lock.unlock();
          waiter->complete(std::move(now));
        },
        completion);
  }

  boost::asio::awaitable<std::optional<std::string>> run_login();
  // Ends the running login with `token` (none: it failed with `error`) and wakes its waiters.
  void publish(std::optional<std::string> token, std::string error);

  const MatrixClient base_;
  const Credentials credentials_;
  const std::chrono::steady_clock::duration retry_interval_;
  const LoginClock clock_;

  mutable std::mutex mutex_;  // never held across a suspension
  std::optional<std::string> token_;                           // guarded by mutex_
  bool login_running_ = false;                                 // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> failed_at_;  // guarded by mutex_
  std::vector<std::unique_ptr<Waiter>> waiters_;               // guarded by mutex_
  SessionReport report_;                                       // guarded by mutex_
};

}  // namespace roomwell::matrix
