// Hostile input in requests: room ids that would break out of their path segment, JSON nested
// far too deep (the daemon on a small stack), and header blocks of a mebibyte.
#include "support.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roomwell/fakes/fake_homeserver.hpp"
#include "shared_daemon.hpp"

namespace roomwell::robust {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Room ids go out as exactly one path segment, whatever they hold.

struct RoomIdCase {
  // Also becomes the last part of the test's name, where googletest takes only letters, digits and
  // underscores and wants no duplicates.
  const char* name;
  std::string room_id;
};
// googletest finds this by argument-dependent lookup and prints a failing case by its name, so the
// control characters in some ids stay out of the report.
void PrintTo(const RoomIdCase& c, std::ostream* os) { *os << c.name; }

// The percent case already looks escaped: its `%` has to go out as `%25`, so that decoding `%252F`
// once gives back `%2F` and not a slash.
const RoomIdCase kRoomIds[] = {
    {"slash", "!a/b:hs"},
    {"question_mark", "!a?b=c:hs"},
    {"hash", "!a#b:hs"},
    {"percent", "!a%2Fb%:hs"},
    {"empty", ""},
    {"dot", "."},
    {"dot_dot", ".."},
    {"dot_dot_between_slashes", "!a/../../b:hs"},
    {"blanks", "!a b\tc:hs"},
    {"line_break", "!a\r\nX-Injected: 1\r\n:hs"},
    {"non_ascii", "!r\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80:hs"},
    {"plus_ampersand_semicolon", "!a+b&c=d;e:hs"},
    {"backslash", "!a\\b:hs"},
};

// The unreserved set of RFC 3986. The parameter is unsigned, so bytes from 0x80 up fall outside
// the ranges and count as needing an escape.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The segment decoded, or nullopt when it holds anything but unreserved bytes and %XX.
std::optional<std::string> decode_segment(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    // The length test keeps both digits inside the segment. For `%2F` at the end, i + 2 is the
    // last index and passes; a cut-off `%2` fails here, and since `%` is not unreserved the result
    // is nullopt.
    if (c == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
      out += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own increment steps past the last of them.
      i += 2;
    } else if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  // An empty segment decodes to an empty string, not to nullopt, which is what the case with the
  // empty id compares against.
  return out;
}

// The set-up runs once for the whole suite, so all room ids share one fake homeserver and its
// record of requests. The profile needs the fake's URL and is written before start().
class RoomIdSegment : public blackbox::HomeserverSuite<::testing::TestWithParam<RoomIdCase>> {
 protected:
  static void SetUpTestSuite() {
    begin();
    hs_->on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "tok"}, {"user_id", "@a:hs"}}));
    // One default reply serves both calls under test: `event_id` is there for send_message and
    // `chunk` for get_messages.
    hs_->set_default(Reply::json(200, {{"event_id", "$e"}, {"chunk", json::array()}}));
    blackbox::write_profile(home(), "alpha", profile_text(hs_->url(), "admin", "pw"));
    start();
  }
};

TEST_P(RoomIdSegment, SendAndRead) {
  ASSERT_TRUE(listening_) << daemon_->err();
  const std::string& room_id = GetParam().room_id;
  struct Call {
    const char* method;
    json params;
    std::string rest_prefix;  // what follows the room's segment
  };
  const Call calls[] = {
      {"send_message", {{"room_id", room_id}, {"body", "hi"}}, "/send/m.room.message/tavro_"},
      {"get_messages", {{"room_id", room_id}}, "/messages?dir=b&limit=50"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.method);
    // The fake is shared, so what earlier calls left in its record must go before the count below
    // can stand for this call alone.
    hs_->clear_requests();
    const RpcAnswer answer = rpc_call(daemon_->socket_path(), c.method, c.params);
    EXPECT_TRUE(answer.body.contains("result")) << answer.http.body;
    const auto sent = hs_->requests();
    ASSERT_EQ(sent.size(), 1u);
    const std::string prefix = "/_matrix/client/v3/rooms/";
    ASSERT_TRUE(sent[0].target.starts_with(prefix)) << sent[0].target;
    const std::string tail = sent[0].target.substr(prefix.size());
    // A slash or question mark left raw in the id would end the segment early.
    // `%21a%2Fb%3Ahs/messages` gives `%21a%2Fb%3Ahs`, which decodes to `!a/b:hs`; with a raw slash
    // it would give `%21a`, and the comparison would fail. For an empty id the tail starts with
    // the slash and the segment is empty.
    const std::string segment = tail.substr(0, tail.find_first_of("/?"));
    // One segment of unreserved bytes and escapes that means the id. ("." and ".." stay as they
    // are: dots are unreserved, and escaping them would not keep a normalising proxy from
    // taking them for steps.)
    EXPECT_EQ(decode_segment(segment), room_id) << segment;
    EXPECT_TRUE(tail.substr(segment.size()).starts_with(c.rest_prefix)) << sent[0].target;
    // Matters for the id with line breaks: sent raw, they would end the request line and turn the
    // rest of the id into a header of its own.
    EXPECT_FALSE(sent[0].header("x-injected").has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Binary, RoomIdSegment, ::testing::ValuesIn(kRoomIds),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// JSON nested 100,000 levels (and a million) deep: refused, by a daemon that runs with a
// 256 KiB stack (its threads get the same), from a client or from a homeserver.

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The body is posted as it stands, without a JSON library building it, so it can be malformed or
// nested at will.
struct DeepCase {
  const char* name;
  std::string body;
};

// Covers nesting that is never closed, nesting that is valid JSON, and nesting inside a member of
// an otherwise ordinary call. The object case is 600,001 bytes long: 100,000 times five bytes to
// open, the 1, and 100,000 closing braces.
std::vector<DeepCase> deep_cases() {
  constexpr std::size_t kDeep = 100'000;
  return {
      {"arrays_unclosed", repeat("[", kDeep)},
      {"arrays_closed", repeat("[", kDeep) + repeat("]", kDeep)},
      {"objects", repeat(R"({"a":)", kDeep) + "1" + repeat("}", kDeep)},
      {"in_params", R"({"jsonrpc":"2.0","id":1,"method":"list_profiles","params":)" + repeat("[", kDeep) +
                        repeat("]", kDeep) + "}"},
      {"in_id", R"({"jsonrpc":"2.0","method":"list_profiles","id":)" + repeat("[", kDeep) + repeat("]", kDeep) + "}"},
      {"a_million_arrays", repeat("[", 1'000'000)},
  };
}

TEST(DeepJson, RefusedOnASmallStack) {
  FakeHomeserver hs;
  // Closed properly, so that depth is the one thing that sets this answer apart from ordinary
  // JSON.
  const std::string deep_answer = repeat("[", 100'000) + repeat("]", 100'000);
  hs.on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "tok"}, {"user_id", "@a:hs"}}));
  hs.set_default(Reply::text(200, deep_answer, "application/json"));
  TempDir dir;
  blackbox::write_profile(dir.path() / "home", "alpha", profile_text(hs.url(), "admin", "pw"));
  DaemonOptions options;
  // Read by the launcher, which sets the soft stack limit to 256 * 1024 = 262,144 bytes before it
  // executes the daemon.
  options.env["ROOMWELL_ROBUST_STACK_KB"] = "256";
  Daemon daemon(dir.path(), options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path socket = daemon.socket_path();

  for (const DeepCase& c : deep_cases()) {
    for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
      SCOPED_TRACE(std::string(c.name) + " " + blackbox::protocol_name(protocol));
      const HttpResponse r = blackbox::rpc_post(socket, c.body, protocol);
      ASSERT_EQ(r.status, 200) << r.error;
      // With exceptions off, a body that is not JSON parses to a discarded value, which the
      // is_object() check below reports as a failure.
      const json answer = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << r.body.substr(0, 200);
      // -32700 is the JSON-RPC code for a parse error. It travels in the body, so the HTTP status
      // stays 200; the default 0 stands in when there is no code.
      EXPECT_EQ(answer.value("/error/code"_json_pointer, 0), -32700) << r.body.substr(0, 200);
    }
  }
  // Answers nested as deep, from the homeserver: each method ends with an answer.
  for (const char* method : {"health", "list_users", "list_rooms", "server_stats", "get_messages", "send_message"}) {
    SCOPED_TRACE(method);
    const RpcAnswer r = rpc_call(socket, method, {{"room_id", "!r:hs"}, {"body", "x"}});
    EXPECT_EQ(r.http.status, 200) << r.http.error;
    // Either outcome will do, since the point is that the call ends with an answer.
    EXPECT_TRUE(r.body.contains("result") || r.body.contains("error")) << r.http.body.substr(0, 200);
  }
  // Running out of stack would kill the whole process, so a live process that still answers is the
  // real proof.
  EXPECT_TRUE(daemon.running()) << daemon.err();
  EXPECT_TRUE(health_ok(socket));
}

// ---------------------------------------------------------------------------------------------
// A mebibyte of headers: an HTTP error or a reset or a clean close, never an answer and never a
// crash; the next client is served.

struct HugeHeaderCase {
  const char* name;
  bool http2;
  std::vector<std::pair<std::string, std::string>> headers;
  // Stays at this default unless the mebibyte belongs in the request target, as a query string.
  std::string target = "/health";
};
void PrintTo(const HugeHeaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<HugeHeaderCase> huge_header_cases() {
  constexpr std::size_t kMiB = 1 << 20;
  std::vector<std::pair<std::string, std::string>> many;
  // No header here is large, but together they are: 1,000,000 bytes of values and 68,890 of names
  // make 1,068,890, more than the 1,048,576 of a mebibyte.
  for (int i = 0; i < 10'000; ++i) many.emplace_back("x-h" + std::to_string(i), std::string(100, 'b'));
  const std::vector<std::pair<std::string, std::string>> one = {{"x-big", std::string(kMiB, 'a')}};
  return {
      {"http1_one_header", false, one},
      {"http1_many_headers", false, many},
      {"http1_request_line", false, {}, "/health?" + std::string(kMiB, 'q')},
      {"http2_one_header", true, one},
      {"http2_many_headers", true, many},
      {"http2_path", true, {}, "/health?" + std::string(kMiB, 'q')},
  };
}

class HugeHeaders : public ::testing::TestWithParam<HugeHeaderCase> {};

// Each case gets a daemon of its own, so a crash in one cannot spoil the next.
TEST_P(HugeHeaders, RefusedAndNextClientServed) {
  const HugeHeaderCase& c = GetParam();
  TempDir dir;
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  RawConnection connection(daemon.socket_path());
  ASSERT_TRUE(connection.connected());
  if (!c.http2) {
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [name, value] : c.headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    (void)connection.send(request);  // the daemon may stop reading before the end
    // Empty when the connection ended without an answer, which counts as a refusal too.
    const std::string answer = connection.read_until_closed(10s);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431") || answer.starts_with("HTTP/1.1 400"))
        << answer.substr(0, 200);
  } else {
    Http2Client client;
    const auto id = client.submit("GET", c.target, c.headers);
    // Zero or less would mean that nghttp2 itself turned the request down and nothing was put to
    // the test.
    ASSERT_GT(id, 0);
    (void)connection.send(client.output());
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // stream(id) cannot be null here, because submit() makes the entry when it returns a positive
    // id.
    while (!closed && !client.stream(id)->closed && !client.goaway() && std::chrono::steady_clock::now() < deadline) {
      // Waits in short steps, so that the loop's conditions, the deadline among them, are looked
      // at again when the daemon stays silent.
      const std::string got = connection.read_at_least(1, 200ms);
      if (got.empty()) continue;
      if (!client.input(got)) break;
      (void)connection.send(client.output());
    }
    const auto* stream = client.stream(id);
    EXPECT_TRUE(stream->closed || client.goaway()) << "neither refused nor answered";
    EXPECT_NE(stream->status, 200);
  }
  // Fresh clients over both protocols: refusing one connection must not cost the daemon its
  // ability to serve others.
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    EXPECT_TRUE(health_ok(daemon.socket_path(), protocol)) << blackbox::protocol_name(protocol);
  }
  EXPECT_TRUE(daemon.running()) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(Binary, HugeHeaders, ::testing::ValuesIn(huge_header_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace roomwell::robust
