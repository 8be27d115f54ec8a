// The binary against a scripted homeserver: the start-up check and the methods that talk to a
// homeserver, end to end.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "rpc_text.hpp"
#include "shared_daemon.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;


// The values go between the TOML quotes unescaped, so they must contain no quote or backslash. An
// empty user or password is still written as "", while an empty token leaves its line out.
std::string profile_text(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& token = "") {
  std::string text = "server_url = \"" + url + "\"\nusername = \"" + user + "\"\npassword = \"" + password + "\"\n";
  if (!token.empty()) text += "registration_token = \"" + token + "\"\n";
  return text;
}


// ---------------------------------------------------------------------------------------------
// The start-up check against the homeserver's answers

struct ProbeCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  Reply login;      // status 0: the profile has no credentials
  Reply version;
  std::vector<std::string> out_lines;  // expected among standard output, in this order
  std::vector<std::string> err_lines;  // expected standard-error lines beginning "[WARN]"
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// This reply is never served: the test sees status 0, scripts no login route and writes "alpha"
// with an empty user and password.
Reply no_login() {
  Reply r;
  r.status = 0;
  return r;
}

class StartupProbe : public ::testing::TestWithParam<ProbeCase> {};

// Both profiles point at the same fake server, and "beta" is written first and has credentials in
// each case. If the daemon contacted it too, or took it for the first profile, the request counts
// or the login name would give it away.
TEST_P(StartupProbe, Lines) {
  const auto& c = GetParam();
  FakeHomeserver hs;
  const bool credentials = c.login.status != 0;
  if (credentials) hs.on("POST", kLogin, c.login);
  hs.on("GET", kVersion, c.version);
  TempDir dir;
  write_profile(dir.path() / "home", "beta", profile_text(hs.url(), "other", "pw"));
  write_profile(dir.path() / "home", "alpha", profile_text(hs.url(), credentials ? "admin" : "", credentials ? "pw" : ""));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();

  // The search position only moves forward, so other lines may stand in between, but an expected
  // line that comes too early is not found. After one miss the position is at the end and the
  // remaining expectations fail too.
  std::vector<std::string> out = daemon.out_lines();
  std::size_t at = 0;
  for (const auto& expected : c.out_lines) {
    while (at < out.size() && out[at] != expected) ++at;
    EXPECT_LT(at, out.size()) << "missing or out of order: " << expected << "\nin:\n" << daemon.out();
  }
  // The whole list is compared, so an empty err_lines demands that there be no warning at all.
  // Reading it once is enough, because the daemon finishes the check before it listens.
  EXPECT_EQ(lines_starting(daemon.err_lines(), "[WARN]"), c.err_lines) << daemon.err();
  // Only the first profile is contacted: one login at most (as "admin"), one version request.
  EXPECT_EQ(hs.requests("GET", kVersion).size(), 1u);
  const auto logins = hs.requests("POST", kLogin);
  ASSERT_EQ(logins.size(), credentials ? 1u : 0u);
  if (credentials) {
    EXPECT_EQ(logins[0].json().value("/identifier/user"_json_pointer, std::string()), "admin");
  }
}

// The cases separate login from reachability. A 404 with a JSON error still proves that a
// homeserver answered, so it counts as reachable with version "unknown". A refused login gives a
// warning, yet the version request follows and start-up goes on.
const ProbeCase kProbeCases[] = {
    {"reachable",
     no_login(),
     Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.99.0"}}}}),
     {R"([INFO] Loaded 2 profile(s): ["alpha", "beta"])", "[INFO] Profile 'alpha' server reachable, version: 1.99.0"},
     {}},
    {"json_error_is_reachable",
     no_login(),
     Reply::json(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}}),
     {"[INFO] Profile 'alpha' server reachable, version: unknown"},
     {}},
    {"logged_in",
     Reply::json(200, {{"access_token", "tok"}, {"user_id", "@admin:x"}}),
     Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.2"}}}}),
     {"[INFO] Authenticated profile 'alpha' as admin", "[INFO] Profile 'alpha' server reachable, version: 1.2"},
     {}},
    {"wrong_password",
     Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}}),
     Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.2"}}}}),
     {"[INFO] Profile 'alpha' server reachable, version: 1.2"},
     {"[WARN] Failed to authenticate profile 'alpha': Matrix API error: Invalid password. Continuing unauthenticated."}},
};

INSTANTIATE_TEST_SUITE_P(Binary, StartupProbe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// An HTML answer counts as not reachable; its wording after the prefix is the HTTP client's.
TEST(StartupProbeHtml, WarnLine) {
  FakeHomeserver hs;
  // The body decides here, not just the status: the JSON 404 in the table above counts as
  // reachable, this HTML 502 does not.
  hs.on("GET", kVersion, Reply::text(502, "<html>Bad gateway</html>"));
  TempDir dir;
  write_profile(dir.path() / "home", "alpha", profile_text(hs.url(), "", ""));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const auto warns = lines_starting(daemon.err_lines(), "[WARN] Profile '");
  ASSERT_EQ(warns.size(), 1u) << daemon.err();
  EXPECT_TRUE(warns[0].starts_with("[WARN] Profile 'alpha' server not reachable: Connection failed: ")) << warns[0];
}

// While the first profile's homeserver has not answered, the socket does not exist; it is bound
// as soon as the check ends.
TEST(StartupProbeHold, SocketWaitsForTheCheck) {
  // Declared before the server, whose thread runs the handler that uses them.
  std::promise<void> release;
  // The handler keeps its own copy, which a plain std::future would not allow, and each request
  // can wait on it, even after the release.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<bool> arrived_once{false};
  FakeHomeserver hs;
  hs.on("GET", kVersion, [&, released](const fakes::RecordedRequest&) {
    // A second set_value() on the same promise throws, so only the first request reports its
    // arrival.
    if (!arrived_once.exchange(true)) arrived.set_value();
    // The wait is bounded because a failed ASSERT below returns before release.set_value(), and
    // the server's thread must not wait forever.
    released.wait_for(30s);
    return Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "9"}}}});
  });
  TempDir dir;
  write_profile(dir.path() / "home", "alpha", profile_text(hs.url(), "", ""));
  const fs::path socket = dir.path() / "home/tavro/var/sockets/tavro_roomwell/rpc.sock";
  Daemon daemon(dir.path());
  // From here on the daemon is known to be inside the check. Without this wait the absence checks
  // below could pass merely because the daemon had not got that far.
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready) << daemon.err();
  std::error_code ec;
  EXPECT_FALSE(fs::exists(socket, ec));
  EXPECT_FALSE(fs::exists(socket.parent_path(), ec)) << "the socket directory is prepared after the check";
  EXPECT_EQ(daemon.out().find("Server listening on "), std::string::npos);
  // Must come after the absence checks, since the daemon is free to bind its socket from this
  // point.
  release.set_value();
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  EXPECT_EQ(daemon.socket_path(), socket);
  EXPECT_NE(daemon.out().find("[INFO] Profile 'alpha' server reachable, version: 9"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The homeserver methods through the binary. One daemon; profile "alpha" (logged in at
// start-up) on the fake, "down" on a closed port.

class HomeserverMethods : public HomeserverSuite<> {
 protected:
  // Replies and profiles must be in place before start(), because the daemon loads the profiles
  // and contacts the first one while starting. "alpha" sorts before "down", so it is the one
  // logged in and the one used when a call names no profile.
  static void SetUpTestSuite() {
    begin();
    hs_->on("POST", kLogin, Reply::json(200, {{"access_token", "tok"}, {"user_id", "@admin:hs"}}));
    hs_->on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.99.0"}}}}));
    // "regtok" is the registration token that CreateUser expects to see in the second registration
    // request.
    write_profile(home(), "alpha", profile_text(hs_->url(), "admin", "pw", "regtok"));
    // With no listener the connection is refused, and with no credentials the profile never gets
    // an access token; the tests use it for both failures.
    write_profile(home(), "down", profile_text("http://127.0.0.1:" + std::to_string(closed_loopback_port()), "", ""));
    start();
  }

  static fs::path socket() { return daemon_->socket_path(); }
};

TEST_F(HomeserverMethods, HealthUpAndDown) {
  EXPECT_EQ(rpc(socket(), "health", nullptr),
            result(R"({"healthy":true,"profile":"alpha","server_name":"Synapse","server_reachable":true,"version":"1.99.0"})"));
  // A homeserver that cannot be reached is a normal result with "healthy" false, whereas an
  // unknown profile is a JSON-RPC error.
  EXPECT_EQ(rpc(socket(), "health", {{"profile", "down"}}),
            result(R"({"healthy":false,"profile":"down","server_name":null,"server_reachable":false,"version":null})"));
  EXPECT_EQ(rpc(socket(), "health", {{"profile", "nope"}}),
            R"({"error":{"code":-32000,"message":"Profile not found: nope"},"id":1,"jsonrpc":"2.0"})");
  // The start-up login is reused: no second login.
  EXPECT_TRUE(hs_->requests("POST", kLogin).empty());
}

TEST_F(HomeserverMethods, ListRooms) {
  // The room "!pub:hs" is in both the public and the joined list but must appear once in the
  // result. Its entry comes from this reply: 3 members, and a null topic because none is given
  // here.
  hs_->on("POST", "/_matrix/client/v3/publicRooms",
          Reply::json(200, {{"chunk", json::array({{{"room_id", "!pub:hs"}, {"name", "Lobby"}, {"num_joined_members", 3}}})}}));
  hs_->on("GET", "/_matrix/client/v3/joined_rooms", Reply::json(200, {{"joined_rooms", {"!pub:hs", "!priv:hs"}}}));
  // State and members are scripted for the private room alone. Its name and topic come from the
  // state events and its count of 2 from the two member events. In the path, "!" and ":" of the
  // room id are written as %21 and %3A.
  hs_->on("GET", "/_matrix/client/v3/rooms/%21priv%3Ahs/state",
          Reply::json(200, json::array({{{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Back room"}}}},
                                        {{"type", "m.room.topic"}, {"state_key", ""}, {"content", {{"topic", "quiet"}}}}})));
  hs_->on("GET", "/_matrix/client/v3/rooms/%21priv%3Ahs/members",
          Reply::json(200, {{"chunk", json::array({{{"state_key", "@a:hs"}}, {{"state_key", "@b:hs"}}})}}));
  EXPECT_EQ(rpc(socket(), "list_rooms", nullptr),
            result(R"([{"is_public":true,"members":3,"name":"Lobby","room_id":"!pub:hs","topic":null},)"
                   R"({"is_public":false,"members":2,"name":"Back room","room_id":"!priv:hs","topic":"quiet"}])"));
  const auto joined = hs_->requests("GET", "/_matrix/client/v3/joined_rooms");
  ASSERT_EQ(joined.size(), 1u);
  // The token is the one the fake handed out for the login at start-up.
  EXPECT_EQ(joined[0].header("authorization"), "Bearer tok");
}

TEST_F(HomeserverMethods, SendMessage) {
  // The request path ends in a part the test cannot know beforehand, so the reply is set for any
  // path instead of one route.
  hs_->set_default(Reply::json(200, {{"event_id", "$ev1"}}));
  // The id contains "/" and "?" on purpose: unescaped, they would split the path or start a query.
  // It has to arrive as the single segment %21r%2Fx%3Fy%3Ahs. The body carries a three-byte UTF-8
  // character to show that such text arrives unchanged.
  EXPECT_EQ(rpc(socket(), "send_message", {{"room_id", "!r/x?y:hs"}, {"body", "hello \xE2\x80\x94 there"}}),
            result(R"("$ev1")"));
  const auto sent = hs_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_TRUE(sent[0].path.starts_with("/_matrix/client/v3/rooms/%21r%2Fx%3Fy%3Ahs/send/m.room.message/tavro_"))
      << sent[0].path;
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].json(), (json{{"body", "hello \xE2\x80\x94 there"}, {"msgtype", "m.text"}}));
  // Without a token nothing is sent.
  EXPECT_EQ(rpc(socket(), "send_message", {{"room_id", "!r:hs"}, {"body", "x"}, {"profile", "down"}}),
            R"({"error":{"code":-32000,"message":"No access token set"},"id":1,"jsonrpc":"2.0"})");
}

TEST_F(HomeserverMethods, CreateUser) {
  const char* kRegister = "/_matrix/client/v3/register";
  // Registration takes two requests: the 401 hands out a session, and the second request repeats
  // the user data with that session. The replies are therefore scripted in this order.
  hs_->once("POST", kRegister, Reply::json(401, {{"session", "s1"}, {"flows", json::array()}}));
  hs_->once("POST", kRegister, Reply::json(200, {{"access_token", "new"}, {"user_id", "@u1:hs"}}));
  // `admin` and `displayname` are accepted but have no effect here: neither is in the two bodies
  // checked below, and the result reports false and null.
  EXPECT_EQ(rpc(socket(), "create_user",
                {{"username", "u1"}, {"password", "pw1"}, {"admin", true}, {"displayname", "U One"}}),
            result(R"({"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@u1:hs"})"));
  const auto sent = hs_->requests("POST", kRegister);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json(), (json{{"password", "pw1"}, {"username", "u1"}}));
  // The session "s1" comes from the 401 reply and "regtok" from the profile, so this body shows
  // that both were carried over.
  EXPECT_EQ(sent[1].json(),
            (json{{"auth", {{"session", "s1"}, {"token", "regtok"}, {"type", "m.login.registration_token"}}},
                  {"password", "pw1"},
                  {"username", "u1"}}));
  // Registration goes out without the profile's own access token, although "alpha" is logged in.
  EXPECT_FALSE(sent[1].header("authorization").has_value());
  // Without `admin` (optional in the OpenRPC document, false when absent) the user is created
  // the same way.
  hs_->clear_requests();
  hs_->once("POST", kRegister, Reply::json(401, {{"session", "s2"}, {"flows", json::array()}}));
  hs_->once("POST", kRegister, Reply::json(200, {{"access_token", "new"}, {"user_id", "@u3:hs"}}));
  EXPECT_EQ(rpc(socket(), "create_user", {{"username", "u3"}, {"password", "pw3"}}),
            result(R"({"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@u3:hs"})"));
  const auto without_admin = hs_->requests("POST", kRegister);
  // The count is 2 and not 4 because the requests of the first registration were cleared above.
  ASSERT_EQ(without_admin.size(), 2u);
  EXPECT_EQ(without_admin[0].json(), (json{{"password", "pw3"}, {"username", "u3"}}));
  // Bad parameters are answered before anything is sent: an `admin` that is not a boolean, and
  // the array form, which still needs all four elements.
  hs_->clear_requests();
  EXPECT_EQ(rpc(socket(), "create_user", {{"username", "u2"}, {"password", "pw"}, {"admin", "yes"}}),
            R"({"error":{"code":-32602,"message":"Invalid params: invalid type: string \"yes\", expected a boolean"},)"
            R"("id":1,"jsonrpc":"2.0"})");
  // The array has three elements, hence "invalid length 3". The object form may leave out optional
  // fields, but the array form needs a value in each position.
  EXPECT_EQ(rpc(socket(), "create_user", json::array({"u2", "pw", nullptr})),
            R"({"error":{"code":-32602,"message":"Invalid params: invalid length 3, expected struct CreateUserRequest )"
            R"(with 4 elements"},"id":1,"jsonrpc":"2.0"})");
  // Covers both rejected calls, as the record was cleared just before them.
  EXPECT_TRUE(hs_->requests().empty());
}

}  // namespace
}  // namespace roomwell::blackbox
