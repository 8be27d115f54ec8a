/*
 * Scripts a fake homeserver and checks when a ClientCache logs in, which token the searches then
 * carry and what session_report says about it. Replies queued with once() are used up first, in
 * order; the on() reply answers whatever follows. A call goes through get_client, which may log
 * in, and then search_users, which may replace a refused token and repeat the search. The checks
 * compare the display text of the result with the requests the server recorded. Where the retry
 * interval matters, a FakeClock is handed to the cache, so no test waits for real time to pass it.
 */
#include "roomwell/matrix/client.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "roomwell/logging/test_capture.hpp"
#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;
using testing::driver;
using testing::outcome;
using testing::run;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/_matrix/client/v3/login";
constexpr const char* kSearch = "/_matrix/client/v3/user_directory/search";

// One profile, "main", with a user and a password, so the cache has something to log in with.
profile::ProfileTable table_for(const std::string& url) {
  return {{"main", profile::ProfileConfig{url, "admin", "s3cret", std::nullopt}}};
}

// A steady clock that moves only when the test says so.
class FakeClock {
 public:
  // The returned function keeps a pointer to this object, so the FakeClock has to outlive the
  // cache that holds the function. The tests get this by declaring the clock before the cache.
  LoginClock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
  }
  void advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }

 private:
  // Milliseconds since the steady clock's epoch, starting at 1000 s. Atomic, so that a reading on
  // another thread does not race with advance().
  std::atomic<long long> now_ms_{1'000'000};
};

Reply token_reply(const std::string& token) { return Reply::json(200, {{"access_token", token}}); }
// Both parts matter: the status 401 and the errcode M_UNKNOWN_TOKEN. The RefusedTokenTest cases
// show that either one alone does not lead to a new login.
Reply unknown_token() {
  return Reply::json(401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Invalid access token passed."}});
}
Reply found_users() { return Reply::json(200, {{"results", json::array({{{"user_id", "@a:hs"}}})}}); }

// The Authorization value of each recorded request.
std::vector<std::string> bearers(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.header("Authorization").value_or("<none>"));
  return out;
}

// One list_users as the method runs it: get_client, then the search.
SResult<std::vector<UserInfo>> list_users(ClientCache& cache, const profile::ProfileTable& profiles) {
  // An error from this step or from the search ends in the same result, so the text alone does not
  // tell which one failed. The recorded requests do.
  auto client = run(cache.get_client(profiles, "main"));
  if (!client.ok()) return client.error();
  return run(search_users(client.value(), ""));
}

// The 502 uses up the first login. The call 1 ms before the interval ends must not log in again;
// the one exactly at its end must, so the limit itself counts as passed.
TEST(LoginRecovery, FailedLoginIsTriedAgainOnceTheIntervalHasPassed) {
  FakeHomeserver hs;
  hs.once("POST", kLogin, Reply::text(502, "<html>Bad gateway</html>"));
  hs.on("POST", kLogin, token_reply("tok-1"));
  hs.on("POST", kSearch, found_users());
  FakeClock clock;
  logging::LogCapture capture;
  ClientCache cache(driver(), kLoginRetryInterval, clock.clock());
  auto profiles = table_for(hs.url());

  EXPECT_EQ(outcome(list_users(cache, profiles)), "No access token set");
  clock.advance(kLoginRetryInterval - 1ms);
  EXPECT_EQ(outcome(list_users(cache, profiles)), "No access token set");
  // Still the one login from the first call: the second call failed without asking the server.
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 1u);

  clock.advance(1ms);
  EXPECT_EQ(outcome(list_users(cache, profiles)), "ok");
  EXPECT_EQ(outcome(list_users(cache, profiles)), "ok");
  // The 502 and the login that gave tok-1. The last call reused that token instead of logging in a
  // third time.
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 2u);
  EXPECT_EQ(bearers(hs.requests("POST", kSearch)), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
  // One line per attempt: the call that was held back by the interval logs no further failure.
  EXPECT_EQ(capture.find("Failed to authenticate profile 'main'").size(), 1u);
  EXPECT_EQ(capture.find("Authenticated profile 'main' as admin").size(), 1u);
}

// What describe_profiles reports: pending before the first use, failed with the login's error,
// active once a login succeeds; none for a profile without credentials. Nothing is sent to ask.
TEST(SessionReport, FollowsTheLogins) {
  FakeHomeserver hs;
  hs.once("POST", kLogin, Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}}));
  hs.on("POST", kLogin, token_reply("tok-1"));
  hs.on("POST", kSearch, found_users());
  FakeClock clock;
  ClientCache cache(driver(), kLoginRetryInterval, clock.clock());
  auto profiles = table_for(hs.url());
  // Empty user and password mean no credentials. The URL is that of the same server, so a login
  // sent for this profile by mistake would be counted below.
  profiles.emplace("local", profile::ProfileConfig{hs.url(), "", "", std::nullopt});
  // The report's times come from the system clock, not from the FakeClock, so they are compared
  // with real time. The second taken off is a margin for the lower bound.
  const auto before = std::chrono::system_clock::now() - 1s;

  const SessionReport pending = cache.session_report(profiles, "main");
  EXPECT_EQ(session_state_name(pending.state), "pending");
  EXPECT_EQ(pending.error, std::nullopt);
  EXPECT_EQ(session_state_name(cache.session_report(profiles, "local").state), "none");
  // Asking for the two reports has sent neither a login nor a search.
  EXPECT_TRUE(hs.requests().empty());

  EXPECT_EQ(outcome(list_users(cache, profiles)), "No access token set");
  const SessionReport failed = cache.session_report(profiles, "main");
  EXPECT_EQ(session_state_name(failed.state), "failed");
  EXPECT_EQ(failed.error, "Matrix API error: Invalid password");
  EXPECT_GE(failed.since, before);
  EXPECT_LE(failed.since, std::chrono::system_clock::now());

  // Moves the retry clock alone. The report's `since` follows real time, which is why the later
  // check asks for no more than "not earlier than the failure".
  clock.advance(kLoginRetryInterval);
  EXPECT_EQ(outcome(list_users(cache, profiles)), "ok");
  const SessionReport active = cache.session_report(profiles, "main");
  EXPECT_EQ(session_state_name(active.state), "active");
  EXPECT_EQ(active.error, std::nullopt);
  EXPECT_GE(active.since, failed.since);

  // A used profile without credentials stays none.
  auto local = run(cache.get_client(profiles, "local"));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(session_state_name(cache.session_report(profiles, "local").state), "none");
  // The refused login and the successful one, both for "main"; get_client for "local" added none.
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 2u);
}

TEST(LoginRecovery, WrongPasswordLogsInAtMostOncePerInterval) {
  FakeHomeserver hs;
  hs.on("POST", kLogin, Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}}));
  FakeClock clock;
  logging::LogCapture capture;
  ClientCache cache(driver(), kLoginRetryInterval, clock.clock());
  auto profiles = table_for(hs.url());
  // 100 calls, one a second: attempts at 0, 30, 60 and 90 s.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(outcome(list_users(cache, profiles)), "No access token set");
    clock.advance(1s);
  }
  // Call i runs at second i, so the last one is at 99 s and the next attempt, due at 120 s, is not
  // reached.
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 4u);
  // The logins are the whole traffic: without a token no search goes out.
  EXPECT_EQ(hs.requests().size(), 4u);
  EXPECT_EQ(capture.find("Failed to authenticate profile 'main': Matrix API error: Invalid password").size(), 4u);
}

// One list_users call against scripted answers, with the result and the traffic it must lead to.
struct Refusal {
  std::string name;
  std::vector<Reply> searches;  // answers to the searches, in order
  std::vector<Reply> logins;    // answers to the logins after the first (which gives tok-1)
  std::string outcome;
  std::vector<std::string> sent;  // the searches' Authorization values
  // Counts the first login too: 1 means the token was kept, 2 that one new login was tried.
  std::size_t logins_sent;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class RefusedTokenTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedTokenTest, LogsInOnceMoreAndRepeatsTheRequestOnce) {
  const Refusal& c = GetParam();
  FakeHomeserver hs;
  hs.once("POST", kLogin, token_reply("tok-1"));
  for (const Reply& r : c.logins) hs.once("POST", kLogin, r);
  // Reached when more logins are sent than the case scripts. The extra request then shows in the
  // count, and the 500 keeps it from passing as a success. The searches below have the same
  // fallback.
  hs.on("POST", kLogin, Reply::json(500, {{"error", "no more logins scripted"}}));
  for (const Reply& r : c.searches) hs.once("POST", kSearch, r);
  hs.on("POST", kSearch, Reply::json(500, {{"error", "no more searches scripted"}}));
  ClientCache cache(driver());
  auto profiles = table_for(hs.url());

  EXPECT_EQ(outcome(list_users(cache, profiles)), c.outcome);
  EXPECT_EQ(bearers(hs.requests("POST", kSearch)), c.sent);
  EXPECT_EQ(hs.requests("POST", kLogin).size(), c.logins_sent);
}

// In the first case tok-1 is refused, a login gives tok-2 and the repeated search succeeds: two
// searches, two logins. A second refusal is reported as it is, without a third login. If the new
// login fails, the caller sees the search's refusal, not the login's "Invalid password", and the
// search is not repeated. The HTML 401 carries no errcode to read, so it counts as a broken
// response and the token stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTokenTest,
    ::testing::Values(
        Refusal{"UnknownTokenReplaced", {unknown_token(), found_users()}, {token_reply("tok-2")}, "ok",
                {"Bearer tok-1", "Bearer tok-2"}, 2},
        Refusal{"SecondRefusalReported", {unknown_token(), unknown_token()}, {token_reply("tok-2")},
                "Matrix API error: Invalid access token passed.", {"Bearer tok-1", "Bearer tok-2"}, 2},
        Refusal{"NewLoginFails",
                {unknown_token()},
                {Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}})},
                "Matrix API error: Invalid access token passed.",
                {"Bearer tok-1"},
                2},
        // Only an unknown token is replaced; other refusals are answers like any other.
        Refusal{"MissingTokenIsNotReplaced", {Reply::json(401, {{"errcode", "M_MISSING_TOKEN"}, {"error", "Missing"}})},
                {}, "Matrix API error: Missing", {"Bearer tok-1"}, 1},
        Refusal{"ForbiddenIsNotReplaced",
                {Reply::json(403, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Forbidden"}})},
                {},
                "Matrix API error: Forbidden",
                {"Bearer tok-1"},
                1},
        Refusal{"HtmlUnauthorizedIsAConnectionError", {Reply::text(401, "<html>Unauthorized</html>")}, {},
                "Connection failed: response body is not JSON: parse error at line 1, column 1: syntax error while "
                "parsing value - invalid literal",
                {"Bearer tok-1"}, 1}),
    [](const auto& param_info) { return param_info.param.name; });

// The first call uses up two logins: the one that gives tok-1 and, after the refusal, the one
// answered with 502. The clock has not moved between them, so the interval does not hold back a
// new login after a successful one. It does hold back the second call, which follows a failed one.
TEST(LoginRecovery, DroppedTokenIsNotSentAgainAndReplacedAfterTheInterval) {
  FakeHomeserver hs;
  hs.once("POST", kLogin, token_reply("tok-1"));
  hs.once("POST", kLogin, Reply::text(502, "<html>Bad gateway</html>"));
  hs.on("POST", kLogin, token_reply("tok-3"));
  hs.once("POST", kSearch, unknown_token());
  hs.on("POST", kSearch, found_users());
  FakeClock clock;
  ClientCache cache(driver(), kLoginRetryInterval, clock.clock());
  auto profiles = table_for(hs.url());

  EXPECT_EQ(outcome(list_users(cache, profiles)), "Matrix API error: Invalid access token passed.");
  EXPECT_EQ(outcome(list_users(cache, profiles)), "No access token set");
  clock.advance(kLoginRetryInterval);
  EXPECT_EQ(outcome(list_users(cache, profiles)), "ok");
  // tok-1 appears once: after the refusal neither the failed second call nor the third one sent it
  // again.
  EXPECT_EQ(bearers(hs.requests("POST", kSearch)), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-3"}));
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 3u);
}

// This client is built directly with a token and has no cache behind it, so a refusal is passed on
// at once. The single request shows that there was neither a login nor a repeat.
TEST(LoginRecovery, ClientsOutsideTheCacheKeepTheirToken) {
  FakeHomeserver hs;
  hs.on("POST", kSearch, unknown_token());
  auto users = run(search_users(testing::client_for(hs, "syt_own"), ""));
  EXPECT_EQ(outcome(users), "Matrix API error: Invalid access token passed.");
  EXPECT_EQ(hs.requests().size(), 1u);
}

// Runs `count` copies of `task` at once on an io_context served by several threads.
template <typename T, typename Make>
std::vector<std::optional<T>> run_together(int count, Make make) {
  boost::asio::io_context ioc;
  // Sized before the first task is spawned, because each coroutine holds a reference to its own
  // element and growing the vector would move them.
  std::vector<std::optional<T>> results(count);
  for (int i = 0; i < count; ++i) {
    // make() runs here, on the calling thread and before a worker exists, so it is called in order
    // and needs no lock. With `detached` an exception is dropped; the slot then stays empty, which
    // the callers check with has_value().
    boost::asio::co_spawn(ioc, testing::store_into(make(), results[i]), boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // run_for returns early once no work is left. After 20 s an unfinished task simply leaves its
  // slot empty.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(20s); });
  for (auto& t : threads) t.join();
  return results;
}

// Does the work of list_users inside one coroutine, so that many of them can overlap on one
// context. The arguments are references and must live until run_together has returned.
boost::asio::awaitable<SResult<std::size_t>> list_users_task(ClientCache& cache, const profile::ProfileTable& profiles) {
  auto client = co_await cache.get_client(profiles, "main");
  if (!client.ok()) co_return client.error();
  auto users = co_await search_users(client.value(), "");
  if (!users.ok()) co_return users.error();
  co_return users->size();
}

TEST(LoginRecovery, ConcurrentCallsShareOneLogin) {
  struct Case {
    std::string name;
    bool revoked;     // the first login's token is refused by every search
    // Delayed by 200 ms in the cases below, so the other calls arrive while the login is still
    // under way.
    Reply login;      // the answer to the login the concurrent calls need
    std::string outcome;
  };
  const Case cases[] = {
      {"first use", false, token_reply("tok-2").after(200ms), "ok"},
      {"first use, wrong password", false, Reply::json(403, {{"error", "Invalid password"}}).after(200ms),
       "No access token set"},
      {"revoked token", true, token_reply("tok-2").after(200ms), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    if (c.revoked) hs.once("POST", kLogin, token_reply("tok-1"));
    hs.on("POST", kLogin, c.login);
    // Answers by token rather than by order, because the order in which concurrent searches arrive
    // is not fixed.
    hs.on("POST", kSearch, [](const RecordedRequest& r) {
      return r.header("Authorization") == "Bearer tok-2" ? found_users() : unknown_token();
    });
    ClientCache cache(driver());
    auto profiles = table_for(hs.url());
    if (c.revoked) {
      auto first = run(cache.get_client(profiles, "main"));
      ASSERT_EQ(first->access_token, "tok-1");
    }
    // Forgets the login that put tok-1 into the cache. Otherwise the revoked case would count two
    // logins below instead of one.
    hs.clear_requests();

    auto results = run_together<SResult<std::size_t>>(20, [&] { return list_users_task(cache, profiles); });
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(outcome(*r), c.outcome);
    }
    EXPECT_EQ(hs.requests("POST", kLogin).size(), 1u);
    const auto searches = bearers(hs.requests("POST", kSearch));
    // Searches with tok-2 alone are counted. How many go out with tok-1 first depends on timing: a
    // call that starts after the new login does not send it.
    EXPECT_EQ(std::count(searches.begin(), searches.end(), "Bearer tok-2"), c.outcome == "ok" ? 20 : 0);
  }
}

// A request that starts while a refused token is being replaced waits for the new login rather
// than going out, or failing, without a token.
TEST(LoginRecovery, RequestDuringTheNewLoginWaitsForIt) {
  FakeHomeserver hs;
  hs.once("POST", kLogin, token_reply("tok-1"));
  hs.on("POST", kLogin, token_reply("tok-2").after(400ms));
  hs.on("POST", kSearch, [](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer tok-2" ? found_users() : unknown_token();
  });
  ClientCache cache(driver());
  auto profiles = table_for(hs.url());
  auto got = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(got.ok());
  // Both searches use this one client, whose access_token stays tok-1. That the second still
  // succeeds shows that the newer token is used in place of the one in the client.
  const MatrixClient client = got.value();
  ASSERT_EQ(client.access_token, "tok-1");

  // The coroutine reaches `client` through the lambda object, so the lambda must live until the
  // coroutines end. Being a named local that outlasts run_together, it does.
  auto search = [&client](std::chrono::milliseconds wait) -> boost::asio::awaitable<SResult<std::size_t>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto users = co_await search_users(client, "");
    if (!users.ok()) co_return users.error();
    co_return users->size();
  };
  int started = 0;
  // The first search is refused and starts the new login; the second starts while it runs.
  auto results = run_together<SResult<std::size_t>>(2, [&] { return search(started++ == 0 ? 0ms : 150ms); });
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(outcome(*r), "ok");
  }
  // The login for tok-1 and one replacement; the second search started no login of its own.
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 2u);
}

}  // namespace
}  // namespace roomwell::matrix
