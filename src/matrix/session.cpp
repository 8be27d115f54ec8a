// One login at a time per profile, its outcome shared by every call that waits for it.

#include "session.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "http_client.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;

// Decides who logs in and hands the result to everybody else. acquire picks one of three ways
// under the mutex: use what is there, lead a login, or wait for the running one. The leader goes
// through run_login, whose local Publish object calls publish on the way out; that stores the
// token or the failure and wakes the waiters. The mutex is released before each suspension and
// before any waiter is completed.
Session::Session(MatrixClient base, Credentials credentials, std::chrono::steady_clock::duration retry_interval,
                 LoginClock clock)
    : base_(std::move(base)),
      credentials_(std::move(credentials)),
      retry_interval_(retry_interval),
      clock_(clock ? std::move(clock) : LoginClock([] { return std::chrono::steady_clock::now(); })) {
  report_.state = credentials_.username.empty() || credentials_.password.empty() ? SessionReport::State::None
                                                                                  : SessionReport::State::Pending;
  report_.since = std::chrono::system_clock::now();
}

SessionReport Session::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

std::optional<std::string> Session::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

asio::awaitable<std::optional<std::string>> Session::acquire(std::optional<std::string> refused) {
  enum class Next { Use, Lead, Wait };
  Next next = Next::Use;
  std::optional<std::string> now;
  {
    std::lock_guard lock(mutex_);
    // Only the token that was refused is dropped. If "a" was refused but a login has already
    // stored "b", "b" stays and is returned without another login.
    if (refused && token_ == refused) token_.reset();
    now = token_;
    if (!now && !credentials_.username.empty() && !credentials_.password.empty()) {
      if (login_running_) {
        // With a failure at 10 s and an interval of 30 s, a call at 25 s returns none at once and
        // a call at 40 s starts a login.
        next = Next::Wait;
      } else if (!failed_at_ || clock_() - *failed_at_ >= retry_interval_) {
        // Set under the same lock as the test above, so two callers cannot both become the leader.
        login_running_ = true;
        next = Next::Lead;
      }
    }
  }
  if (next == Next::Lead) {
    std::optional<std::string> fresh = co_await run_login();
    co_return fresh;
  }
  if (next == Next::Wait) {
    // The login may end between the unlock and this line; async_wait_login checks again under the
    // mutex and then completes at once.
    std::optional<std::string> shared = co_await async_wait_login(asio::use_awaitable);
    co_return shared;
  }
  co_return now;
}

asio::awaitable<std::optional<std::string>> Session::run_login() {
  // Whatever ends this coroutine, the waiters are woken.
  struct Publish {
    Session* session;
    std::optional<std::string> token;
    // Stays in place when the coroutine ends before an answer was read, for example by an
    // exception.
    std::string error = "the login ended without an answer";
    ~Publish() { session->publish(std::move(token), std::move(error)); }
  } outcome{this, std::nullopt};

  // The login writes its token into this copy, so base_ keeps none.
  MatrixClient client = base_;
  SResult<void> logged_in = co_await login(client, credentials_.username, credentials_.password);
  const std::string& name = credentials_.profile;
  if (logged_in.ok()) {
    logging::info(logging::targets::kProfile, "Authenticated profile '" + name + "' as " + credentials_.username);
    // Registered before `outcome` is destroyed, so the token is already among the pool's secrets
    // when waiters receive it.
    base_.http->set_token_secret(*client.access_token);
    outcome.token = client.access_token;
  } else {
    outcome.error = logged_in.error().display();
    logging::warn(logging::targets::kProfile, "Failed to authenticate profile '" + name + "': " + outcome.error +
                                                  ". Continuing unauthenticated.");
  }
  std::optional<std::string> token = outcome.token;
  co_return token;
}

void Session::publish(std::optional<std::string> token, std::string error) {
  // A homeserver's error text is kept for describe_profiles: bounded, as an answer must be.
  constexpr std::size_t kMaxError = 1024;
  if (error.size() > kMaxError) error = std::string(error.substr(0, utf8_prefix_length(error, kMaxError))) + "…";
  std::vector<std::unique_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // Clearing the flag and taking the waiters belong under one lock; otherwise a waiter could
    // join after the swap and not be woken by this login.
    login_running_ = false;
    token_ = token;
    report_.since = std::chrono::system_clock::now();
    if (token) {
      failed_at_.reset();
      report_.state = SessionReport::State::Active;
      report_.error.reset();
    } else {
      // The retry interval counts from the end of the failed login, not from its start.
      failed_at_ = clock_();
      report_.state = SessionReport::State::Failed;
      report_.error = std::move(error);
    }
    woken.swap(waiters_);
  }
  // Completed outside the lock, because a resumed caller may enter this session again and mutex_
  // is not recursive.
  for (auto& waiter : woken) waiter->complete(token);
}

}  // namespace roomwell::matrix
