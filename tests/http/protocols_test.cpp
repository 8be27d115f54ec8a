// Requests that behave the same over HTTP/1.1 and h2c, driven by libcurl.
#include "roomwell/http/server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "roomwell/logging/test_capture.hpp"
#include "test_support.hpp"

namespace roomwell::http::test {
namespace {

// One request and the answer that both protocols must give to it. content_length is kept apart
// from expected_body because the two differ for HEAD: /big/100 announces 100 bytes and delivers
// none.
struct ExchangeCase {
  const char* name;
  const char* method;
  std::string target;
  std::optional<std::string> body;
  bool head;
  long status;
  const char* body_status;  // x-body-status, or nullptr when the route sets none
  std::string expected_body;
  std::size_t content_length;
};

std::vector<ExchangeCase> exchange_cases() {
  // The largest body this server accepts: exact comes back in full, while exact + "b", one byte
  // longer, gets the 413 with its 9-byte text.
  const std::string exact(kSmallBody, 'a');
  return {
      {"get", "GET", "/echo", std::nullopt, false, 200, "complete", "", 0},
      {"post_body_echoed", "POST", "/echo", std::string("hello"), false, 200, "complete", "hello", 5},
      {"target_keeps_query", "GET", "/echo?x=1&y=%20", std::nullopt, false, 200, "complete", "", 0},
      {"other_method", "DELETE", "/echo", std::nullopt, false, 200, "complete", "", 0},
      {"body_of_exactly_max", "POST", "/echo", exact, false, 200, "complete", exact, exact.size()},
      {"body_one_over_max", "POST", "/echo", exact + "b", false, 413, "too-large", "too large", 9},
      // Far past the limit: the client keeps sending after the answer, which must still arrive.
      {"body_far_over_max", "POST", "/echo", std::string(3 * 1024 * 1024 + 7, 'c'), false, 413, "too-large",
       "too large", 9},
      {"head_keeps_length", "HEAD", "/big/100", std::nullopt, true, 200, "complete", "", 100},
      {"handler_throws", "GET", "/throw", std::nullopt, false, 500, nullptr, "", 0},
  };
}

// The parameter is true for h2c and false for HTTP/1.1.
class Exchange : public ::testing::TestWithParam<bool> {};

// Sends the whole table through one server, so the finished count checked at the end adds up over
// the cases. Each request uses a new curl handle and therefore its own connection.
TEST_P(Exchange, AnswersEachCase) {
  const bool http2 = GetParam();
  logging::LogCapture capture;
  TestServer server;
  for (const ExchangeCase& c : exchange_cases()) {
    SCOPED_TRACE(c.name);
    CurlRequest request;
    request.method = c.method;
    request.target = c.target;
    request.body = c.body;
    request.head = c.head;
    request.http2 = http2;
    CurlResponse response = curl_request(server.path(), request);
    // ASSERT leaves the test here, since a failed transfer has no answer worth comparing.
    ASSERT_EQ(response.code, CURLE_OK) << response.error;
    EXPECT_EQ(response.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.expected_body);
    // Except on /throw, the handler sets this header to 999, so a match shows that the server put
    // in the real length. A missing header reads as an empty string and fails as well.
    EXPECT_EQ(response.headers["content-length"], std::to_string(c.content_length));
    if (c.body_status) {
      EXPECT_EQ(response.headers["x-body-status"], c.body_status);
      EXPECT_EQ(response.headers["x-method"], c.method);
      EXPECT_EQ(response.headers["x-target"], c.target);
    }
  }
  // Early answers to oversized bodies are normal exchanges, not connection failures.
  EXPECT_TRUE(wait_until([&] { return server.log().finished == static_cast<int>(exchange_cases().size()); }));
  for (const auto& event : capture.find("Connection error: ")) ADD_FAILURE() << event.message;
}

// Yields the suffixes /http1 and /h2c. GoogleTest needs them unique and made of letters, digits
// and underscores.
std::string protocol_name(const ::testing::TestParamInfo<bool>& param) { return param.param ? "h2c" : "http1"; }

INSTANTIATE_TEST_SUITE_P(Protocols, Exchange, ::testing::Values(false, true), protocol_name);

// Goes h2c, HTTP/1.1, h2c, so a server that settled on the first protocol it saw would fail the
// second request.
TEST(Protocols, BothShareOneSocket) {
  TestServer server;
  for (bool http2 : {true, false, true}) {
    CurlRequest request;
    request.http2 = http2;
    CurlResponse response = curl_request(server.path(), request);
    ASSERT_EQ(response.code, CURLE_OK) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  }
}

// Passing ServerOptions{} puts the option defaults under test: 2 * 1024 * 1024 = 2097152 bytes are
// echoed and 2097153 are refused.
TEST(Protocols, DefaultLimitIsTwoMebibytes) {
  TestServer server{ServerOptions{}};
  const std::string exact(2 * 1024 * 1024, 'r');
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "http1");
    CurlRequest request;
    request.method = "POST";
    request.http2 = http2;
    request.body = exact;
    CurlResponse whole = curl_request(server.path(), request);
    ASSERT_EQ(whole.code, CURLE_OK) << whole.error;
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["x-body-status"], "complete");
    // Only sizes are compared, so a failure prints two numbers and not two bodies of 2 MiB.
    EXPECT_EQ(whole.body.size(), exact.size());

    request.body = exact + "!";
    CurlResponse over = curl_request(server.path(), request);
    ASSERT_EQ(over.code, CURLE_OK) << over.error;
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "too large");
  }
}

// The second request goes to the same server after the first one threw, so its 500 also shows that
// the server survived.
TEST(Protocols, ThrowingHandlerIsLoggedNotFatal) {
  logging::LogCapture capture;
  TestServer server;
  for (bool http2 : {false, true}) {
    CurlRequest request;
    request.http2 = http2;
    request.target = "/throw";
    EXPECT_EQ(curl_request(server.path(), request).status, 500);
  }
  // One entry per protocol. Nothing waits here, so the entry has to be logged before the client
  // gets its 500.
  EXPECT_EQ(capture.find("Request handler failed: handler exploded").size(), 2u);
  EXPECT_TRUE(capture.find("Connection error: ").empty());
}

}  // namespace
}  // namespace roomwell::http::test
