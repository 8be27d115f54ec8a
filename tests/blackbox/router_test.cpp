/*
 * Runs the router's handler inside the test process, with no socket and no daemon, and compares
 * complete answers with a table. One router, with its service state and a one-thread pool, is
 * built before the first case and shared by the rest. Each case becomes a request, whose coroutine
 * runs on an event loop of its own until it yields a response or the time is up. Status, two
 * headers and the body must then match exactly. A separate test holds the functions that produce
 * the fixed documents to the same expected strings.
 */
#include "roomwell/server/router.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/profiles.hpp"

namespace roomwell::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Line breaks, indentation and the final newline are deliberate content: the answer must be this
// text byte for byte, which parsing and printing it again in compact form would not give.
constexpr const char* kOpenRpc = "{\n  \"openrpc\": \"test copy\"\n}\n";
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// `target` is the raw request target, query included. An empty `content_type` or `allow` means
// that the header must be absent, not that it goes unchecked.
struct RouterCase {
  const char* name;
  const char* method;
  const char* target;
  std::string body;
  http::BodyStatus body_status = http::BodyStatus::Complete;
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> allow;
  std::string expected_body;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in failures instead
// of the bytes of the struct.
void PrintTo(const RouterCase& c, std::ostream* os) { *os << c.name; }

class Router : public ::testing::TestWithParam<RouterCase> {
 protected:
  static void SetUpTestSuite() {
    pool_ = std::make_unique<asio::thread_pool>(1);
    // The second name is a two-byte UTF-8 letter, there to show that non-ASCII names are answered
    // unescaped. In byte order it follows "b" (0xC3 after 0x62), as the expected list has it.
    profile::ProfileTable profiles = {{"b", profile::implicit_profile()}, {"\xC3\xA9", profile::implicit_profile()}};
    auto state = std::make_shared<rpc::ServiceState>(std::move(profiles), matrix::start_curl_driver(),
                                                     pool_->get_executor());
    router_ = make_router(std::move(state), kOpenRpc);
  }
  // The router goes first because the service state handed to it was given the pool's executor,
  // which must not be used once the pool is gone.
  static void TearDownTestSuite() {
    router_.reset();
    pool_.reset();
  }

  // Empty when the handler throws or does not finish in time; the caller cannot tell the two
  // apart.
  static std::optional<http::Response> call(http::Request request) {
    asio::io_context ioc;
    std::optional<http::Response> response;
    asio::co_spawn(ioc, (*router_)(std::move(request)), [&](std::exception_ptr failure, http::Response r) {
      if (!failure) response = std::move(r);
    });
    // Returns as soon as no work is left, so the 20 seconds are a ceiling for a stuck handler and
    // not a wait.
    ioc.run_for(20s);
    return response;
  }

  static inline std::unique_ptr<asio::thread_pool> pool_;
  static inline std::shared_ptr<const http::Handler> router_;
};

// Returns the first match and compares names case-sensitively, so the router has to produce them
// in lower case to pass.
std::optional<std::string> header(const http::Response& r, const std::string& name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST_P(Router, Answer) {
  const auto& c = GetParam();
  http::Request request;
  request.method = c.method;
  request.target = c.target;
  request.body = c.body;
  request.body_status = c.body_status;
  // This text must reappear at the end of the 400 body, see `rpc_read_error`.
  if (c.body_status == http::BodyStatus::ReadError) request.body_error = "bad chunk size";
  // Sent with every case, so the successful JSON-RPC cases also show that the route does not
  // insist on a JSON content type.
  request.headers = {{"Content-Type", "text/plain"}};
  const auto response = call(std::move(request));
  // Has to stop the test here, since the lines below dereference the response.
  ASSERT_TRUE(response.has_value()) << "the handler did not finish";
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(header(*response, "content-type"), c.content_type);
  EXPECT_EQ(header(*response, "allow"), c.allow);
  EXPECT_EQ(response->body, c.expected_body);
}

// These strings are initialised at run time in the order they are defined, so they must stay above
// `kCases`, which copies them.
const std::string kHealth = R"({"service":"tavro_roomwell","status":"ok","version":"0.1.0"})";
const std::string kDiscovery =
    "{\"description\":\"OpenRPC backend for Tavro Roomwell \xE2\x80\x94 multi-profile Matrix homeserver admin API\","
    "\"name\":\"tavro_roomwell\",\"protocol\":\"openrpc\",\"socket\":\"rpc\","
    "\"title\":\"Tavro Roomwell Server\",\"version\":\"0.1.0\"}";
const std::string kProfiles = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":[\"b\",\"\xC3\xA9\"]}";
const std::string kCall = R"({"jsonrpc":"2.0","method":"list_profiles","id":1})";
const std::string kBadUtf8 = "Request body didn't contain valid UTF-8: ";
using BS = http::BodyStatus;

// A path that does not match gives 404 whatever the method; only a known path gives 405 with its
// allowed methods. In the UTF-8 cases the length counts the bytes that still formed a valid start:
// in "a\xE2\x82x" the sequence begins at index 1 and two bytes fit before "x", hence "2 bytes from
// index 1". After E0 the byte 80 is already out of range, so just one byte is counted. A sequence
// cut off by the end of the body is called incomplete instead.
const RouterCase kCases[] = {
    // The fixed documents.
    {"health", "GET", "/health", "", BS::Complete, 200, kJson, {}, kHealth},
    {"health_head_same_answer", "HEAD", "/health", "", BS::Complete, 200, kJson, {}, kHealth},
    {"health_query", "GET", "/health?x=1&y", "", BS::Complete, 200, kJson, {}, kHealth},
    {"health_absolute_form", "GET", "http://localhost/health?x", "", BS::Complete, 200, kJson, {}, kHealth},
    {"openrpc_private_copy", "GET", "/openrpc.json", "", BS::Complete, 200, kJson, {}, kOpenRpc},
    {"discovery", "GET", "/.well-known/tavroservice.json", "", BS::Complete, 200, kJson, {}, kDiscovery},
    // Exact, case-sensitive paths.
    {"trailing_slash", "GET", "/health/", "", BS::Complete, 404, {}, {}, ""},
    {"upper_case", "GET", "/HEALTH", "", BS::Complete, 404, {}, {}, ""},
    {"root", "GET", "/", "", BS::Complete, 404, {}, {}, ""},
    {"empty_target", "GET", "", "", BS::Complete, 404, {}, {}, ""},
    {"asterisk", "OPTIONS", "*", "", BS::Complete, 404, {}, {}, ""},
    {"prefix_only", "GET", "/openrpc.json.bak", "", BS::Complete, 404, {}, {}, ""},
    {"rpc_subpath", "POST", "/rpc/x", kCall, BS::Complete, 404, {}, {}, ""},
    // Methods.
    {"health_post", "POST", "/health", "", BS::Complete, 405, {}, "GET,HEAD", ""},
    {"health_lower_case_get", "get", "/health", "", BS::Complete, 405, {}, "GET,HEAD", ""},
    {"openrpc_delete", "DELETE", "/openrpc.json", "", BS::Complete, 405, {}, "GET,HEAD", ""},
    {"discovery_put", "PUT", "/.well-known/tavroservice.json?q", "", BS::Complete, 405, {}, "GET,HEAD", ""},
    {"rpc_get", "GET", "/rpc", "", BS::Complete, 405, {}, "POST", ""},
    {"rpc_head", "HEAD", "/rpc", "", BS::Complete, 405, {}, "POST", ""},
    // The JSON-RPC route: compact answer, non-ASCII as UTF-8, query ignored.
    {"rpc", "POST", "/rpc", kCall, BS::Complete, 200, kJson, {}, kProfiles},
    {"rpc_query", "POST", "/rpc?trace=1", kCall, BS::Complete, 200, kJson, {}, kProfiles},
    {"rpc_too_large", "POST", "/rpc", "", BS::TooLarge, 413, kPlain, {},
     "Failed to buffer the request body: length limit exceeded"},
    {"rpc_read_error", "POST", "/rpc", "", BS::ReadError, 400, kPlain, {},
     "Failed to buffer the request body: bad chunk size"},
    {"rpc_valid_multibyte", "POST", "/rpc",
     "{\"method\":\"list_profiles\",\"id\":1,\"x\":\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\xEF\xBF\xBF\"}", BS::Complete,
     200, kJson, {}, kProfiles},
    // The first fault of a body that is not UTF-8.
    {"utf8_ff", "POST", "/rpc", "\xFF", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_lone_continuation", "POST", "/rpc", "ab\x80", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 2"},
    {"utf8_overlong_c0", "POST", "/rpc", "\xC0\xAF", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_overlong_e0", "POST", "/rpc", "x\xE0\x80\x80", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 1"},
    {"utf8_surrogate", "POST", "/rpc", "\xED\xA0\x80", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_above_max", "POST", "/rpc", "\xF4\x90\x80\x80", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_f5", "POST", "/rpc", "\xF5\x80\x80\x80", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_broken_third_byte", "POST", "/rpc", "a\xE2\x82x", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 2 bytes from index 1"},
    {"utf8_broken_fourth_byte", "POST", "/rpc", "\xF0\x9F\x98z", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "invalid utf-8 sequence of 3 bytes from index 0"},
    {"utf8_truncated", "POST", "/rpc", "{\"a\":\"\xF0\x9F\x98", BS::Complete, 400, kPlain, {},
     kBadUtf8 + "incomplete utf-8 byte sequence from index 6"},
};

// The case names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Routes, Router, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RouterDocuments, FixedBodies) {
  EXPECT_EQ(health_body(), kHealth);
  EXPECT_EQ(discovery_body(), kDiscovery);
}

}  // namespace
}  // namespace roomwell::server
