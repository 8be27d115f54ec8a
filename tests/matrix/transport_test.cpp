/*
 * Checks how a MatrixClient's HTTP layer behaves when the network, the server or the environment
 * does something unusual: broken answers, time limits, redirects, proxies, certificates,
 * connection reuse and a thread that cannot start. Most tests script a fake server, ask for its
 * version through run() and compare the display text of the error and the requests the server saw.
 * The request list matters as much as the text, since several tests must prove that nothing was
 * sent. Tests that depend on environment variables set them through ScopedEnv before they build
 * the client.
 */
#include "roomwell/matrix/client.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "curl_driver.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using testing::client_for;
using testing::driver;
using testing::outcome;
using testing::run;

// This request works without a token, so most tests here can use a client that has not logged in.
constexpr const char* kVersion = "/_matrix/federation/v1/version";

// Sets or clears environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<const char*, const char*>>;  // value null: unset
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may no longer be valid after setenv. List a name once per object: values are restored
  // first to last, so a repeated name would end on the value set by its first entry.
  explicit ScopedEnv(const Vars& vars) {
    for (auto [name, value] : vars) {
      const char* old = ::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clears both spellings, so that proxy settings of the machine running the tests cannot change a
// result.
const ScopedEnv::Vars kNoProxies = {
    {"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
    {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},  {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};

std::string closed_port_url() {
  // A port that was just free: bind, note it, close.
  std::string url;
  {
    // The inner scope destroys the server, and with it the listener, before the URL is returned.
    FakeHomeserver gone;
    url = gone.url();
  }
  return url;
}

struct Failure {
  std::string name;
  Reply reply;
  // Just the start is compared, as the rest of the text comes from the JSON parser or libcurl and
  // may differ in detail.
  std::string prefix;  // of the display text
  friend void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }
};

class TransportFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(TransportFailureTest, IsAConnectionError) {
  const Failure& c = GetParam();
  FakeHomeserver hs;
  hs.on("GET", kVersion, c.reply);
  auto version = run(get_server_version(client_for(hs)));
  // Has to stop the test, because error() is read next and a successful result has none.
  ASSERT_FALSE(version.ok());
  EXPECT_TRUE(version.error().display().starts_with(c.prefix)) << version.error().display();
  EXPECT_EQ(version.error().kind(), ServiceError::Kind::Connection);
}

// The 404 page is reported for its body, not its status. An empty body is a failure even with
// status 200, and "{} and more" fails although it begins with a valid object. For "Garbage" the
// wording after the common prefix is left open.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportFailureTest,
    ::testing::Values(
        Failure{"HtmlPage", Reply::text(404, "<html>Not Found</html>"),
                "Connection failed: response body is not JSON: parse error at line 1, column 1: syntax error"},
        Failure{"EmptyBody", Reply::text(200, "", "application/json"),
                "Connection failed: response body is not JSON: parse error at line 1, column 1"},
        Failure{"TrailingText", Reply::text(200, "{} and more", "application/json"),
                "Connection failed: response body is not JSON: "},
        Failure{"ClosedWithoutAnswer", Reply::close(), "Connection failed: Server returned nothing"},
        Failure{"Garbage", Reply::garbage(), "Connection failed: "}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Transport, AnswerWrittenOneByteAtATimeIsRead) {
  FakeHomeserver hs;
  // The body arrives in many small pieces, so it has to be collected in full before it is parsed.
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Fake"}, {"version", "1.2.3"}}}}).one_byte_at_a_time());
  auto version = run(get_server_version(client_for(hs)));
  ASSERT_EQ(outcome(version), "ok");
  EXPECT_EQ(version.value(), "1.2.3");
}

TEST(Transport, RefusedConnectionIsAConnectionError) {
  MatrixClient client = make_client(driver(), closed_port_url());
  auto version = run(get_server_version(client));
  ASSERT_FALSE(version.ok());
  EXPECT_TRUE(version.error().display().starts_with("Connection failed: Couldn't connect to server"))
      << version.error().display();
}

TEST(Transport, SilentHomeserverEndsWithinTheConfiguredLimit) {
  // In place before the client is built and until the exchange has ended, so it applies at
  // whichever of these moments it is read.
  ScopedEnv env(ScopedEnv::Vars{{"TAVRO_HTTP_TIMEOUT_SECS", "2"}});
  FakeHomeserver hs;
  hs.on("GET", kVersion, Reply::never_answer());
  MatrixClient client = client_for(hs);
  // Well below the default limit of 30 s: only the variable can end it in time.
  auto version = run(get_server_version(client), std::chrono::seconds(15));
  ASSERT_FALSE(version.ok());
  EXPECT_TRUE(version.error().display().starts_with("Connection failed: Timeout was reached"))
      << version.error().display();
}

TEST(Transport, OnlyHttpAndHttpsAreFetched) {
  // A file the "file:" scheme would find at the version path.
  auto dir = std::filesystem::temp_directory_path() / ("matrix_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "_matrix/federation/v1");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first request.
  std::ofstream(dir / "_matrix/federation/v1/version") << R"({"server":{"version":"from-a-file"}})";

  struct Case {
    std::string url;
    std::string prefix;
  };
  FakeHomeserver hs;
  const std::string host = hs.url().substr(std::string("http://").size());
  const Case cases[] = {
      {"file://" + dir.string(), "Connection failed: Unsupported protocol"},
      {"ftp://" + host, "Connection failed: Unsupported protocol"},
      // Without a scheme libcurl would guess http and send credentials in the clear.
      {host, "Connection failed: URL using bad/illegal format"},
      {"", "Connection failed: URL using bad/illegal format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto version = run(get_server_version(make_client(driver(), c.url)));
    ASSERT_FALSE(version.ok());
    EXPECT_TRUE(version.error().display().starts_with(c.prefix)) << version.error().display();
  }
  // The cases that name this server were turned down before a request reached it.
  EXPECT_TRUE(hs.requests().empty());
  std::filesystem::remove_all(dir);
}

TEST(Transport, RedirectsAreFollowedWithinLimits) {
  FakeHomeserver hs;
  auto redirect = [](std::string location) {
    Reply r = Reply::text(302, "", "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  };
  hs.on("GET", kVersion, redirect("/moved"));
  hs.on("GET", "/moved", Reply::json(200, {{"server", {{"version", "9"}}}}));
  auto moved = run(get_server_version(client_for(hs)));
  ASSERT_EQ(outcome(moved), "ok");
  EXPECT_EQ(moved.value(), "9");

  // Replaces the earlier answer for /moved, so the chain is now version path, /moved, then a file
  // URL.
  hs.on("GET", "/moved", redirect("file:///etc/hostname"));
  auto to_file = run(get_server_version(client_for(hs)));
  ASSERT_FALSE(to_file.ok());
  EXPECT_TRUE(to_file.error().display().starts_with("Connection failed: ")) << to_file.error().display();

  // Drops the requests of the two earlier parts, so that the count below covers the loop alone.
  hs.clear_requests();
  hs.on("GET", "/moved", redirect("/moved"));
  auto loop = run(get_server_version(client_for(hs)));
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().display().starts_with("Connection failed: Number of redirects hit maximum amount"))
      << loop.error().display();
  // One request for the version path and ten for /moved; the redirect in the eleventh answer is
  // not followed.
  EXPECT_EQ(hs.requests().size(), 11u);  // the request and ten redirects
}

// A client that trusts the TLS fake's own certificate.
MatrixClient trusting_client(const FakeHomeserver& hs) {
  MatrixClient client;
  client.base_url = hs.url();
  // The certificate goes in with the options, which client_for does not offer. Without it the
  // handshake with this fake fails, as UntrustedCertificateIsRefused shows.
  client.http = std::make_shared<HttpClient>(driver(), HttpClientOptions{kDefaultTotalTimeoutMs, hs.certificate_pem()});
  return client;
}

TEST(Transport, RedirectFromHttpsToHttpIsRefused) {
  FakeHomeserver plain;
  // Answers everything with a body that would pass as a login, so a redirect that was followed
  // would end in "ok" and not in some other error that hides it.
  plain.set_default(Reply::json(200, {{"access_token", "caught"}, {"server", {{"version", "plain"}}}}));
  FakeHomeserver tls(FakeHomeserver::Options{.tls = true});
  auto redirect = [](unsigned status, std::string location) {
    Reply r = Reply::text(status, "", "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  };
  // Within https a redirect is followed: the client does trust this server.
  tls.on("GET", kVersion, redirect(302, "/moved"));
  tls.on("GET", "/moved", Reply::json(200, {{"server", {{"version", "tls"}}}}));
  auto within = run(get_server_version(trusting_client(tls)));
  ASSERT_EQ(outcome(within), "ok");
  EXPECT_EQ(within.value(), "tls");

  struct Case {
    unsigned status;
    std::string location;
  };
  const std::string host = plain.url().substr(std::string("http://").size());
  // 307 and 308 repeat the POST with its body, which would send the password in clear text. 301
  // and 302 are often turned into a GET but are refused just the same. The upper-case scheme
  // checks that the comparison ignores case.
  const Case cases[] = {
      {307, plain.url() + "/_matrix/client/v3/login"},
      {308, plain.url() + "/_matrix/client/v3/login"},
      {302, plain.url() + "/_matrix/client/v3/login"},
      {301, "HTTP://" + host + "/_matrix/client/v3/login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    // Replaces the redirect of the previous case, so each pass sees its own status and location.
    tls.on("POST", "/_matrix/client/v3/login", redirect(c.status, c.location));
    MatrixClient client = trusting_client(tls);
    auto logged_in = run(login(client, "admin", "s3cret"));
    EXPECT_EQ(outcome(logged_in), "Connection failed: redirect from https to http refused");
    EXPECT_FALSE(logged_in.ok());
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST(Transport, CurlThreadThatCannotStartFailsEveryExchangeAtOnce) {
  driver();  // libcurl initialised once, as in the service
  // The driver starts its thread through this function. It throws what std::thread throws when the
  // system cannot create one.
  auto broken = std::make_shared<CurlDriver>([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  });
  FakeHomeserver hs;
  MatrixClient client = make_client(broken, hs.url());
  // Without a token search_users would end with "No access token set" and not get as far as the
  // driver.
  client = with_token(std::move(client), "tok");
  // The part from "pthread_create" on is the what() of the exception thrown above: its message,
  // then the system's text for EAGAIN.
  const std::string expected =
      "Connection failed: HTTP client could not start its thread: pthread_create: Resource temporarily unavailable";
  // Without a deadline of its own the test run would hang here if an exchange waited for the thread.
  EXPECT_EQ(outcome(run(get_server_version(client), std::chrono::seconds(5))), expected);
  EXPECT_EQ(outcome(run(search_users(client, ""), std::chrono::seconds(5))), expected);
  EXPECT_EQ(outcome(run(login(client, "admin", "pw"), std::chrono::seconds(5))), expected);
  EXPECT_TRUE(hs.requests().empty());
}

TEST(Transport, UpperCaseHttpProxyIsHonoured) {
  FakeHomeserver proxy;
  proxy.set_default(Reply::json(200, {{"server", {{"version", "via-proxy"}}}}));
  // Names under .invalid are reserved and do not resolve, so a version can come from the proxy
  // alone.
  const std::string target = "http://homeserver.invalid:8008";

  struct Case {
    std::string name;
    ScopedEnv::Vars env;
    std::string expected;
  };
  // The cases store pointers into this string, so it must outlive them.
  const std::string proxy_url = proxy.url();
  const Case cases[] = {
      {"upper-case alone", {{"HTTP_PROXY", proxy_url.c_str()}}, "via-proxy"},
      {"lower-case alone", {{"http_proxy", proxy_url.c_str()}}, "via-proxy"},
      {"host excluded", {{"HTTP_PROXY", proxy_url.c_str()}, {"NO_PROXY", "homeserver.invalid"}}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: first everything is cleared, then the case's own variables are set. They
    // are undone in reverse, so the machine's own values come back last.
    ScopedEnv clean(kNoProxies);
    ScopedEnv env(c.env);
    proxy.clear_requests();
    auto version = run(get_server_version(make_client(driver(), target)));
    EXPECT_EQ(version.ok() ? version.value() : "error", c.expected);
    if (c.expected == "via-proxy") {
      auto sent = proxy.requests();
      ASSERT_EQ(sent.size(), 1u);
      // A plain http request through a proxy names the full URL in its request line, not just the
      // path.
      EXPECT_EQ(sent[0].target, target + kVersion);
    } else {
      // With the host excluded the client goes direct, the name does not resolve, and the proxy
      // sees nothing.
      EXPECT_TRUE(proxy.requests().empty());
    }
  }
}

TEST(Transport, UntrustedCertificateIsRefused) {
  // The client below is not given this server's certificate, unlike the one from trusting_client.
  FakeHomeserver hs(FakeHomeserver::Options{.tls = true});
  hs.set_default(Reply::json(200, {{"server", {{"version", "1"}}}}));
  ASSERT_TRUE(hs.url().starts_with("https://127.0.0.1:"));
  auto version = run(get_server_version(client_for(hs)));
  ASSERT_FALSE(version.ok());
  const std::string text = version.error().display();
  EXPECT_TRUE(text.starts_with("Connection failed: ")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // The handshake fails before a request is written, so there is nothing for the server to record.
  EXPECT_TRUE(hs.requests().empty());
  // The server notices the aborted handshake on its own thread, a little after the client.
  for (int i = 0; i < 500 && hs.failed_handshakes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits at most 500 times 10 ms, about 5 s, and stops at the first failed
  // handshake.
  EXPECT_GE(hs.failed_handshakes(), 1u);
}

TEST(Transport, CopiesShareOnePoolAndClientsHaveTheirOwn) {
  FakeHomeserver hs;
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"version", "v"}}}}));
  MatrixClient first = client_for(hs);
  // Copies the client with its pointer to the same HttpClient, whereas `other` gets one of its
  // own.
  MatrixClient copy = first;
  MatrixClient other = client_for(hs);
  for (int i = 0; i < 3; ++i) {
    for (const MatrixClient* c : {&first, &copy}) {
      auto version = run(get_server_version(*c));
      ASSERT_EQ(outcome(version), "ok");
    }
  }
  // Six exchanges, one after the other, over a single connection: the idle one is taken up again
  // by both copies.
  EXPECT_EQ(hs.connection_count(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto version = run(get_server_version(other));
    ASSERT_EQ(outcome(version), "ok");
  }
  // One more for `other`, which did not use the idle connection of the first pool but kept its own
  // for all three calls.
  EXPECT_EQ(hs.connection_count(), 2u);
}

TEST(Transport, ConcurrentExchangesFromSeveralThreadsAllComplete) {
  FakeHomeserver hs;
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"version", "v"}}}}));
  MatrixClient client = client_for(hs);
  constexpr int kTasks = 64;
  boost::asio::io_context ioc;
  // Sized in advance, since the coroutines write through references to their elements.
  std::vector<std::optional<SResult<std::string>>> results(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(ioc, testing::store_into(get_server_version(client), results[i]), boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();
  int ok = 0;
  // Adds 1 for a finished, successful answer with the right value. An empty slot, left by a
  // timeout or an exception, adds 0.
  for (const auto& r : results) ok += r && r->ok() && r->value() == "v";
  EXPECT_EQ(ok, kTasks);
  // As many requests as tasks: none was lost or sent twice.
  EXPECT_EQ(hs.requests().size(), static_cast<std::size_t>(kTasks));
}

}  // namespace
}  // namespace roomwell::matrix
