// The routes, the body limits and the JSON-RPC envelope, through the real binary over both
// protocols on one socket.
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "shared_daemon.hpp"

namespace roomwell::blackbox {
namespace {

constexpr const char* kHealth = R"({"service":"tavro_roomwell","status":"ok","version":"0.1.0"})";
constexpr const char* kDiscovery =
    "{\"description\":\"OpenRPC backend for Tavro Roomwell \xE2\x80\x94 multi-profile Matrix homeserver admin API\","
    "\"name\":\"tavro_roomwell\",\"protocol\":\"openrpc\",\"socket\":\"rpc\","
    "\"title\":\"Tavro Roomwell Server\",\"version\":\"0.1.0\"}";
// The largest body accepted, 2097152 bytes; the body cases test this size and one byte more.
constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

// The path is a macro that the build has to define. Comparing with the file itself keeps the
// expected text from having to be repeated here.
std::string openrpc_file() { return read_file(ROOMWELL_OPENRPC_FILE); }

// The values are libcurl's constants, to be compared with the version the transfer really used; a
// silent fall-back from HTTP/2 to HTTP/1.1 therefore fails the test.
long expected_version(Protocol protocol) {
  return protocol == Protocol::Http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0;
}

// ---------------------------------------------------------------------------------------------
// Routes

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  long status;
  // Null demands that the header is missing; it does not switch the check off.
  const char* allow;         // expected Allow header, or nullptr for none
  // When false, the content type is not looked at.
  bool json;                 // content-type application/json expected
  std::string body;          // expected body; "<openrpc>" stands for the document file
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Every route runs once per protocol against one daemon shared by the whole suite, so a case must
// not leave anything behind that changes the answer to another.
class Routes : public ::testing::TestWithParam<std::tuple<RouteCase, Protocol>> {
 protected:
  static void SetUpTestSuite() { SharedDaemon::start(); }
  static void TearDownTestSuite() { SharedDaemon::stop(); }
};

TEST_P(Routes, Answer) {
  const auto& [c, protocol] = GetParam();
  Daemon* daemon = SharedDaemon::get();
  // Fails the case when there is no shared daemon, before the pointer is used.
  ASSERT_NE(daemon, nullptr);
  HttpRequest request;
  request.method = c.method;
  request.target = c.target;
  request.protocol = protocol;
  // POST cases send an explicit empty body, while the other methods leave the request's body as it
  // was.
  if (request.method == "POST") request.body = "";
  const HttpResponse r = http_request(daemon->socket_path(), request);
  // A transport failure ends the test here, because the status and headers would then say nothing
  // about the routes.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.http_version, expected_version(protocol));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
  if (c.json) {
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // The placeholder is replaced when the test runs, so the table itself does not depend on reading
  // a file.
  const std::string expected = c.body == "<openrpc>" ? openrpc_file() : c.body;
  // A HEAD answer has no body on the wire, so the expected text serves only to work out the length
  // that must be announced.
  if (std::string(c.method) == "HEAD") {
    EXPECT_EQ(r.body, "");
    // Same headers as GET: the length is that of the body left out.
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
    }
  } else {
    EXPECT_EQ(r.body, expected);
  }
}

// For HEAD rows the body given is the one GET would return. The 404 and 405 rows expect an empty
// body, and the 405 rows also name the methods allowed on that path.
const RouteCase kRouteCases[] = {
    {"health", "GET", "/health", 200, nullptr, true, kHealth},
    {"health_query_ignored", "GET", "/health?x=1", 200, nullptr, true, kHealth},
    {"health_head", "HEAD", "/health", 200, nullptr, true, kHealth},
    {"health_trailing_slash", "GET", "/health/", 404, nullptr, false, ""},
    {"health_other_case", "GET", "/Health", 404, nullptr, false, ""},
    {"root", "GET", "/", 404, nullptr, false, ""},
    {"unknown", "GET", "/nothing/here", 404, nullptr, false, ""},
    {"unknown_post", "POST", "/rpc/", 404, nullptr, false, ""},
    {"health_post", "POST", "/health", 405, "GET,HEAD", false, ""},
    {"health_delete", "DELETE", "/health", 405, "GET,HEAD", false, ""},
    {"openrpc", "GET", "/openrpc.json", 200, nullptr, true, "<openrpc>"},
    {"openrpc_head", "HEAD", "/openrpc.json", 200, nullptr, true, "<openrpc>"},
    {"openrpc_put", "PUT", "/openrpc.json", 405, "GET,HEAD", false, ""},
    {"discovery", "GET", "/.well-known/tavroservice.json", 200, nullptr, true, kDiscovery},
    {"discovery_head", "HEAD", "/.well-known/tavroservice.json", 200, nullptr, true, kDiscovery},
    {"discovery_post", "POST", "/.well-known/tavroservice.json", 405, "GET,HEAD", false, ""},
    {"rpc_get", "GET", "/rpc", 405, "POST", false, ""},
    {"rpc_head", "HEAD", "/rpc", 405, "POST", false, ""},
    {"rpc_put", "PUT", "/rpc", 405, "POST", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Socket, Routes,
                         ::testing::Combine(::testing::ValuesIn(kRouteCases),
                                            ::testing::Values(Protocol::Http1, Protocol::Http2)),
                         [](const auto& p) {
                           // The protocol is part of the name because each row appears once per
                           // protocol and test names within a suite must differ.
                           return std::string(std::get<0>(p.param).name) + "_" + protocol_name(std::get<1>(p.param));
                         });

// ---------------------------------------------------------------------------------------------
// The body of POST /rpc before it reaches the JSON-RPC layer

struct BodyCase {
  const char* name;
  std::string body;
  // The type sent with the request; the one expected in the answer is `expected_type`.
  const char* content_type;
  long status;
  std::string expected_type;
  std::string expected_body;  // exact; for 200 the JSON-RPC answer
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// A list_profiles call padded with blanks to exactly `size` bytes.
std::string padded_call(std::size_t size) {
  // Blanks after a JSON value are legal, so the padded text still parses as the same call. The
  // call itself takes 33 bytes, so a size of 2097152 adds 2097119 blanks. A smaller size than 33
  // would cut the call short.
  std::string body = R"({"method":"list_profiles","id":1})";
  body.resize(size, ' ');
  return body;
}

class RpcBody : public ::testing::TestWithParam<std::tuple<BodyCase, Protocol>> {
 protected:
  static void SetUpTestSuite() { SharedDaemon::start(); }
  static void TearDownTestSuite() { SharedDaemon::stop(); }
};

TEST_P(RpcBody, Answer) {
  const auto& [c, protocol] = GetParam();
  Daemon* daemon = SharedDaemon::get();
  ASSERT_NE(daemon, nullptr);
  HttpRequest request;
  request.method = "POST";
  request.target = "/rpc";
  request.body = c.body;
  // Each entry is a complete header line, name and value together.
  request.headers = {std::string("Content-Type: ") + c.content_type};
  request.protocol = protocol;
  const HttpResponse r = http_request(daemon->socket_path(), request);
  // Checked first so that a broken transfer is not reported as a wrong status; this matters for
  // the oversized body, which the server may refuse while it is still being sent.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("content-type"), c.expected_type);
  EXPECT_EQ(r.body, c.expected_body);
}

// "local" is the implicit profile, so this answer relies on the shared daemon running without
// profile files.
const std::string kLocalProfiles = R"({"id":1,"jsonrpc":"2.0","result":["local"]})";

// The oversized body is a valid call apart from its length, so its 413 can only come from the
// limit. In the truncated case the text up to the opening quote of the value takes 11 bytes (0 to
// 10). The sequence starts at index 11 and has two of its three bytes, which makes it incomplete,
// not invalid. The last two rows show that the request's content type does not affect the answer.
const BodyCase kBodyCases[] = {
    {"exactly_2_mib_reaches_rpc", padded_call(kMaxBody), "application/json", 200, "application/json", kLocalProfiles},
    {"one_byte_over_2_mib", padded_call(kMaxBody + 1), "application/json", 413, "text/plain; charset=utf-8",
     "Failed to buffer the request body: length limit exceeded"},
    {"byte_ff", "\xFF", "application/json", 400, "text/plain; charset=utf-8",
     "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"truncated_sequence", "{\"method\":\"\xE2\x80", "application/json", 400, "text/plain; charset=utf-8",
     "Request body didn't contain valid UTF-8: incomplete utf-8 byte sequence from index 11"},
    {"text_plain_is_handled", R"({"method":"list_profiles","id":1})", "text/plain", 200, "application/json",
     kLocalProfiles},
    {"no_content_type_rules", R"({"method":"list_profiles","id":1})", "image/png", 200, "application/json",
     kLocalProfiles},
};

INSTANTIATE_TEST_SUITE_P(Socket, RpcBody,
                         ::testing::Combine(::testing::ValuesIn(kBodyCases),
                                            ::testing::Values(Protocol::Http1, Protocol::Http2)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + protocol_name(std::get<1>(p.param));
                         });

// ---------------------------------------------------------------------------------------------
// The JSON-RPC envelope as the binary answers it (compact, members in byte order)

struct EnvelopeCase {
  const char* name;
  std::string body;
  // Compared byte for byte, so member order and spacing count as well.
  std::string answer;        // exact answer (unused when parse_error)
  bool parse_error = false;  // -32700 with id null and a message beginning "Parse error: "
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

// A depth of 2 gives "[[]]". The depth must not be negative, as it is converted to an unsigned
// length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {
 protected:
  static void SetUpTestSuite() { SharedDaemon::start(); }
  static void TearDownTestSuite() { SharedDaemon::stop(); }
};

// JSON-RPC errors also arrive with HTTP status 200; what distinguishes them is the body.
TEST_P(Envelope, Answer) {
  const auto& c = GetParam();
  Daemon* daemon = SharedDaemon::get();
  ASSERT_NE(daemon, nullptr);
  const HttpResponse r = rpc_post(daemon->socket_path(), c.body);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Parse errors take the path below, which fixes only the start and end of the answer and leaves
  // the reader's wording open.
  if (!c.parse_error) {
    EXPECT_EQ(r.body, c.answer);
    return;
  }
  // Compact, members in byte order, id null; the reader's description follows "Parse error: ".
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << r.body;
  // The two checks above would also pass with an unescaped quote in the message; parsing the whole
  // answer rules that out.
  EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << r.body;
}

// The answer to a body that parses but yields neither a method name nor an id, such as a top-level
// array.
const std::string kNoMethod = R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})";

// The two nesting rows pin the limit: 127 levels parse and fail only for want of a method, while
// 128 are already a parse error. A method that is not a string counts as an empty name, yet the id
// is still echoed. A call without an id is answered with a null id. Objects inside an id are
// sorted at every level, so {"b":2,"a":1} comes back as {"a":1,"b":2}.
const EnvelopeCase kEnvelopeCases[] = {
    {"empty_body", "", "", true},
    {"syntax_error", "{\"method\":", "", true},
    {"trailing_text", R"({"method":"health"} x)", "", true},
    {"nesting_128", nested_arrays(128), "", true},
    {"nesting_127", nested_arrays(127), kNoMethod},
    {"batch_is_not_run", R"([{"jsonrpc":"2.0","method":"health","id":1}])", kNoMethod},
    {"method_number", R"({"jsonrpc":"2.0","method":7,"id":"a"})",
     R"({"error":{"code":-32601,"message":"Method not found: "},"id":"a","jsonrpc":"2.0"})"},
    {"method_case_sensitive", R"({"jsonrpc":"2.0","method":"Health","id":1})",
     R"({"error":{"code":-32601,"message":"Method not found: Health"},"id":1,"jsonrpc":"2.0"})"},
    {"notification_answered", R"({"method":"list_profiles"})", R"({"id":null,"jsonrpc":"2.0","result":["local"]})"},
    {"id_fraction_echoed", R"({"method":"list_profiles","id":1.5})",
     R"({"id":1.5,"jsonrpc":"2.0","result":["local"]})"},
    {"id_object_echoed_sorted", R"({"method":"list_profiles","id":{"z":[1,{"b":2,"a":1}],"y":null}})",
     R"({"id":{"y":null,"z":[1,{"a":1,"b":2}]},"jsonrpc":"2.0","result":["local"]})"},
    {"id_unicode_as_utf8", R"({"method":"list_profiles","id":"caf\u00e9 \u2014"})",
     "{\"id\":\"caf\xC3\xA9 \xE2\x80\x94\",\"jsonrpc\":\"2.0\",\"result\":[\"local\"]}"},
    {"jsonrpc_not_checked", R"({"jsonrpc":1,"method":"list_profiles","id":2})",
     R"({"id":2,"jsonrpc":"2.0","result":["local"]})"},
};

// These cases are not combined with the protocols, so the case name alone is unique.
INSTANTIATE_TEST_SUITE_P(Socket, Envelope, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace roomwell::blackbox
