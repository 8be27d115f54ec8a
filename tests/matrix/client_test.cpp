/*
 * Checks how a Matrix client is built from a profile, logged in and reused. ClientCache looks up
 * the profile, logs in when both credentials are there and keeps the resulting client, with or
 * without a token, for later calls. A scripted homeserver records what was really sent, and a log
 * capture shows what was reported, so the tests can prove that something did not happen, such as a
 * second login. The remaining tests cover the building blocks: base URL, authorization header,
 * path encoding and transaction ids.
 */
#include "roomwell/matrix/client.hpp"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "roomwell/logging/test_capture.hpp"
#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using testing::driver;
using testing::run;

constexpr const char* kLogin = "/_matrix/client/v3/login";
constexpr const char* kSearch = "/_matrix/client/v3/user_directory/search";

// Builds a table with a single profile named "main". The default credentials are both filled in,
// so a test that does not override them gets a login attempt.
profile::ProfileTable table_for(const std::string& url, std::string user = "admin", std::string password = "s3cret") {
  return {{"main", profile::ProfileConfig{url, std::move(user), std::move(password), std::nullopt}}};
}

TEST(BaseUrl, EveryTrailingSlashIsRemoved) {
  struct Case {
    std::string suffix;
  };
  for (const Case& c : {Case{""}, Case{"/"}, Case{"///"}}) {
    SCOPED_TRACE("suffix '" + c.suffix + "'");
    FakeHomeserver hs;
    MatrixClient client = make_client(driver(), hs.url() + c.suffix);
    // The request paths begin with a slash themselves. A slash left on the base URL would give a
    // target starting with "//", which the check of the target below would catch.
    EXPECT_EQ(client.base_url, hs.url());
    auto version = run(get_server_version(client));
    ASSERT_EQ(testing::outcome(version), "ok");
    auto sent = hs.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/_matrix/federation/v1/version");
  }
}

TEST(GetClient, LogsInOnceAndSendsTheTokenOnLaterCalls) {
  FakeHomeserver hs;
  // The answer names a different user than the profile does. The log line checked at the end must
  // show the configured name, admin.
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok-1"}, {"user_id", "@other:hs"}}));
  hs.on("POST", kSearch, Reply::json(200, {{"results", json::array()}}));
  logging::LogCapture capture;
  ClientCache cache(driver());
  auto profiles = table_for(hs.url() + "/");

  auto first = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(current_token(*first), "tok-1");
  // This second call has to be served from the cache; the single recorded login below proves it.
  auto second = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(second.ok());
  auto users = run(search_users(second.value(), ""));
  ASSERT_EQ(testing::outcome(users), "ok");

  auto logins = hs.requests("POST", kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body,
            R"({"identifier":{"type":"m.id.user","user":"admin"},"password":"s3cret","type":"m.login.password"})");
  EXPECT_EQ(logins[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logins[0].header("Accept"), "*/*");
  // No token exists before the login, so no Authorization header may be sent, not even an empty
  // one.
  EXPECT_EQ(logins[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(logins[0].header("User-Agent"), std::nullopt);

  auto searches = hs.requests("POST", kSearch);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer tok-1");

  auto lines = capture.find("Authenticated profile");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Authenticated profile 'main' as admin");
  EXPECT_EQ(lines[0].level, logging::Level::Info);
  EXPECT_EQ(lines[0].target, "tavro_roomwell_server::profile");
}

TEST(GetClient, ReusesOneConnectionForTheCallsOfAProfile) {
  FakeHomeserver hs;
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "t"}}));
  hs.on("POST", kSearch, Reply::json(200, {{"results", json::array()}}));
  ClientCache cache(driver());
  auto profiles = table_for(hs.url());
  for (int i = 0; i < 4; ++i) {
    auto client = run(cache.get_client(profiles, "main"));
    ASSERT_TRUE(client.ok());
    auto users = run(search_users(client.value(), "x"));
    ASSERT_EQ(testing::outcome(users), "ok");
    auto version = run(get_server_version(client.value()));
    ASSERT_EQ(testing::outcome(version), "ok");
  }
  // One login plus four rounds of a search and a version request: 1 + 4 * 2 = 9 requests, all over
  // the same connection.
  EXPECT_EQ(hs.requests().size(), 9u);
  EXPECT_EQ(hs.connection_count(), 1u);
}

struct LoginFailure {
  std::string name;
  Reply reply;
  std::string error;  // the display text in the WARN line; a trailing '*' matches a prefix
  // Lets GoogleTest print a failing case by its name instead of dumping the bytes of the
  // structure.
  friend void PrintTo(const LoginFailure& c, std::ostream* os) { *os << c.name; }
};

class LoginFailureTest : public ::testing::TestWithParam<LoginFailure> {};

// A failed login is not an error of get_client: the caller gets a usable client without a token,
// and the reason goes to the log.
TEST_P(LoginFailureTest, WarnsOnceAndCachesAClientWithoutToken) {
  const LoginFailure& c = GetParam();
  FakeHomeserver hs;
  hs.on("POST", kLogin, c.reply);
  logging::LogCapture capture;
  ClientCache cache(driver());
  auto profiles = table_for(hs.url());

  auto first = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(current_token(*first).has_value());

  auto warnings = capture.find("Failed to authenticate profile");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tavro_roomwell_server::profile");
  const std::string head = "Failed to authenticate profile 'main': ";
  const std::string tail = ". Continuing unauthenticated.";
  const std::string& line = warnings[0].message;
  // This has to stop the test on failure, because the next line cuts the error text out by the
  // lengths of the head and the tail.
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  const std::string error = line.substr(head.size(), line.size() - head.size() - tail.size());
  // The star itself is dropped before comparing. It is used where the text goes on with details
  // from the parser or the network.
  if (c.error.ends_with('*')) {
    EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
  } else {
    EXPECT_EQ(error, c.error);
  }

  // Clearing the capture means that anything found afterwards comes from the second call. The
  // failed login is cached too, so neither a new attempt nor a new warning may follow.
  capture.clear();
  auto again = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(current_token(*again).has_value());
  EXPECT_EQ(hs.requests("POST", kLogin).size(), 1u);
  EXPECT_TRUE(capture.events().empty());
  auto sent = run(send_text_message(again.value(), "!r:hs", "hi"));
  EXPECT_EQ(testing::outcome(sent), "No access token set");
  // Sending without a token is refused inside the client: the failed login is still the only
  // request the server has seen.
  EXPECT_EQ(hs.requests().size(), 1u);
}

// An "error" member that is present but empty is used as it is, so the message ends after the
// colon; the fallback "Login failed" needs the member to be missing. A token that is a number
// counts as no token.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFailureTest,
    ::testing::Values(
        LoginFailure{"Refused", Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}}),
                     "Matrix API error: Invalid password"},
        LoginFailure{"RefusedWithoutErrorText", Reply::json(403, {{"errcode", "M_FORBIDDEN"}}),
                     "Matrix API error: Login failed"},
        LoginFailure{"EmptyErrorText", Reply::json(401, {{"error", ""}}), "Matrix API error: "},
        LoginFailure{"NumericToken", Reply::json(200, {{"access_token", 42}}), "Matrix API error: No access_token"},
        LoginFailure{"NoToken", Reply::json(200, {{"user_id", "@admin:hs"}}), "Matrix API error: No access_token"},
        LoginFailure{"HtmlPage", Reply::text(502, "<html><body>Bad gateway</body></html>"),
                     "Connection failed: response body is not JSON: *"},
        LoginFailure{"ClosedConnection", Reply::close(), "Connection failed: *"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(GetClient, ErrorTextsNeverQuoteTheAnswer) {
  // A broken answer may hold a token; the reader's description must not repeat it.
  FakeHomeserver hs;
  // The JSON breaks off inside the token string, so the parser fails exactly where a careless
  // message would quote the token.
  hs.on("POST", kLogin, Reply::text(200, R"({"access_token": "syt_secret_token)", "application/json"));
  logging::LogCapture capture;
  ClientCache cache(driver());
  auto profiles = table_for(hs.url());
  auto client = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(client.ok());
  auto warnings = capture.find("Failed to authenticate");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("Connection failed: response body is not JSON: parse error"), std::string::npos)
      << warnings[0].message;
  // All captured events are searched, not just the warning, and for the profile's password as well
  // as for the token.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("syt_secret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
  }
}

TEST(GetClient, NoLoginWithoutBothCredentials) {
  struct Case {
    std::string user, password;
  };
  // A missing user name, a missing password and both missing are treated alike: no request, no log
  // line and a client without a token, because this is a valid way to set up a profile.
  for (const Case& c : {Case{"", "pw"}, Case{"admin", ""}, Case{"", ""}}) {
    SCOPED_TRACE("user '" + c.user + "', password '" + c.password + "'");
    FakeHomeserver hs;
    logging::LogCapture capture;
    ClientCache cache(driver());
    auto profiles = table_for(hs.url(), c.user, c.password);
    auto client = run(cache.get_client(profiles, "main"));
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE(current_token(*client).has_value());
    EXPECT_TRUE(hs.requests().empty());
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(GetClient, UnknownProfileIsAnErrorAndLeavesTheCacheAlone) {
  FakeHomeserver hs;
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "t"}}));
  ClientCache cache(driver());
  auto profiles = table_for(hs.url());
  auto missing = run(cache.get_client(profiles, "lab"));
  EXPECT_EQ(testing::outcome(missing), "Profile not found: lab");
  EXPECT_TRUE(hs.requests().empty());
  // The failed lookup must not leave anything behind that keeps an existing profile from logging
  // in.
  auto found = run(cache.get_client(profiles, "main"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(current_token(*found), "t");
}

TEST(AuthHeader, BearerOrNoToken) {
  // No server is needed, since building the header only reads the token held by the client.
  MatrixClient client = make_client(driver(), "http://127.0.0.1:1");
  auto none = run(auth_header(client));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "No access token set");
  client = with_token(std::move(client), "abc");
  auto some = run(auth_header(client));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some.value(), "Bearer abc");
}

TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  // Encoding works byte by byte: the two bytes C3 A9 become %C3%A9. A percent sign is encoded as
  // %25, so text that already looks encoded is not passed through, while ".." stays as it is
  // because dots are unreserved.
  const Case cases[] = {
      {"!abc:example.org", "%21abc%3Aexample.org"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"..", ".."},
      {"a b\tc", "a%20b%09c"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(TransactionId, StrictlyIncreasingAndNotBeforeNow) {
  // The clock is read before the first id is made, which makes it a valid lower limit for all of
  // them.
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t previous = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = next_transaction_id();
    ASSERT_TRUE(id.starts_with("tavro_")) << id;
    // The prefix "tavro_" is 6 characters long; the rest must be a plain number without leading
    // zeros.
    const std::string digits = id.substr(6);
    ASSERT_FALSE(digits.empty());
    ASSERT_NE(digits[0], '0');
    const std::uint64_t value = std::stoull(digits);
    EXPECT_GE(value, now_ms);
    // A thousand ids are made so quickly that several can fall into the same millisecond. They
    // must still grow strictly, so the clock alone is not enough to produce them.
    EXPECT_GT(value, previous);
    previous = value;
  }
}

}  // namespace
}  // namespace roomwell::matrix
