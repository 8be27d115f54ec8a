// The binary with a profile in admin mode against a scripted homeserver: which requests each
// method makes, what it answers, the checks made before anything is sent, and the start-up line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "rpc_text.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;

// Used both as the error text the fake server sends and inside the expected answers, so a match
// shows that the server's own wording reaches the caller.
const std::string kForbidden = "You are not a server admin";

// Keep admin_api as the last key: the start-up test makes a profile without admin mode by cutting
// this text off at that word.
std::string admin_profile(const std::string& url, const std::string& mode = "synapse") {
  return "server_url = \"" + url + "\"\nusername = \"root\"\npassword = \"pw-root\"\nadmin_api = \"" + mode + "\"\n";
}


// Flattens the recorded requests to "METHOD target", plus a space and the body when there is one,
// so that a whole exchange compares as a list of strings. The token check sits here, so every test
// that lists requests also checks that each one carried the profile's token. It is a non-fatal
// expectation, so the list still comes back complete when it fails.
std::vector<std::string> requests_of(const FakeHomeserver& hs) {
  std::vector<std::string> out;
  for (const auto& r : hs.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-root") << r.method << " " << r.target;
    out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
  }
  return out;
}

// Each test gets its own fake homeserver, home directory and running daemon. SetUp returns only
// once the daemon is listening and has finished its administrator check, with the request record
// emptied, so tests see only the requests they cause. The routes must exist before the daemon
// starts, because it talks to the server while starting.
class AdminModeMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    script_admin_server(hs_);
    write_profile(dir_.path() / "home", "adm", admin_profile(hs_.url()));
    daemon_ = std::make_unique<Daemon>(dir_.path());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
    // Waiting for this line, and not just for the socket, keeps the start-up requests from landing
    // in the record after it is cleared below.
    ASSERT_TRUE(daemon_->wait_stdout("Profile 'adm' account is a server administrator")) << daemon_->out();
    hs_.clear_requests();
  }

  // Members are destroyed in reverse order, so the daemon goes first while its home directory and
  // the server it talks to still exist.
  FakeHomeserver hs_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(AdminModeMethods, EachMethodAsksTheAdministrationApi) {
  const std::string users = "/_synapse/admin/v2/users";
  const std::string rooms = "/_synapse/admin/v1/rooms";
  // The record holds admin and deactivated as the numbers 0 and 1, while the expected answer has
  // false and true, so the conversion is covered too. Queries are spelled out because the listing
  // and the user count share one path and differ only there.
  hs_.on_target("GET", users + "?guests=false&deactivated=true&limit=250",
                Reply::json(200, {{"users", json::array({{{"name", "@a:hs.test"}, {"displayname", "A"}, {"admin", 0},
                                                           {"deactivated", 1}}})}}));
  // The two limit=1 routes feed server_stats at the end of the test: the counts come from total
  // and total_rooms, not from the length of a listing.
  hs_.on_target("GET", users + "?limit=1&guests=false", Reply::json(200, {{"total", 41}}));
  hs_.on_target("GET", rooms + "?limit=1", Reply::json(200, {{"total_rooms", 7}}));
  hs_.on_target("GET", rooms + "?limit=100",
                Reply::json(200, {{"rooms", json::array({{{"room_id", "!r:hs.test"}, {"name", "R"},
                                                          {"joined_members", 2}, {"public", true}}})}}));
  // The room listing carries neither topic nor block status. These two routes supply them, which
  // is why one listed room costs list_rooms three requests.
  hs_.on("GET", rooms + "/%21r%3Ahs.test", Reply::json(200, {{"topic", "T"}}));
  hs_.on("GET", rooms + "/%21r%3Ahs.test/block", Reply::json(200, {{"block", false}}));
  // The lookup has to say that the account does not exist, or create_user would stop before the
  // PUT. The 201 on the PUT then marks a real creation.
  hs_.on("GET", users + "/%40new%3Ahs.test", Reply::json(404, {{"errcode", "M_NOT_FOUND"}}));
  hs_.on("PUT", users + "/%40new%3Ahs.test",
         Reply::json(201, {{"name", "@new:hs.test"}, {"displayname", "New"}, {"admin", true}, {"deactivated", false}}));
  hs_.on("POST", "/_synapse/admin/v1/deactivate/%40a%3Ahs.test", Reply::json(200, json::object()));
  hs_.on("POST", "/_synapse/admin/v1/reset_password/%40a%3Ahs.test", Reply::json(200, json::object()));
  // One reply serves both disable_room and enable_room. Since enable_room is expected to answer
  // true although this says block is true, the two are told apart by the request body in the
  // table.
  hs_.on("PUT", rooms + "/%21r%3Ahs.test/block", Reply::json(200, {{"block", true}}));

  struct Case {
    const char* method;
    json params;
    std::string answer;
    std::vector<std::string> requests;
  };
  // Targets and bodies are compared as exact text. Ids must be percent-encoded, so "!r:hs.test"
  // becomes "%21r%3Ahs.test", and body keys must come in alphabetical order. The requests of a
  // case are listed in the order they are expected to arrive.
  const Case cases[] = {
      {"list_users", nullptr,
       result(R"([{"deactivated":true,"displayname":"A","is_admin":false,"user_id":"@a:hs.test"}])"),
       {"GET " + users + "?guests=false&deactivated=true&limit=250"}},
      {"list_rooms", {{"profile", "adm"}},
       result(R"([{"blocked":false,"is_public":true,"members":2,"name":"R","room_id":"!r:hs.test","topic":"T"}])"),
       {"GET " + rooms + "?limit=100", "GET " + rooms + "/%21r%3Ahs.test", "GET " + rooms + "/%21r%3Ahs.test/block"}},
      {"create_user", {{"username", "new"}, {"password", "pw-new"}, {"displayname", "New"}, {"admin", true}},
       result(R"({"deactivated":false,"displayname":"New","is_admin":true,"user_id":"@new:hs.test"})"),
       {std::string("GET ") + kWhoami, "GET " + users + "/%40new%3Ahs.test",
        "PUT " + users + R"(/%40new%3Ahs.test {"admin":true,"displayname":"New","password":"pw-new"})"}},
      // The lock-out guard reads first: whose account the profile is, and the target's record.
      {"delete_user", {{"user_id", "@a:hs.test"}}, result("true"),
       {std::string("GET ") + kWhoami, "GET " + users + "/%40a%3Ahs.test",
        R"(POST /_synapse/admin/v1/deactivate/%40a%3Ahs.test {"erase":false})"}},
      {"reset_password", {{"user_id", "@a:hs.test"}, {"new_password", "pw-2"}}, result("true"),
       {R"(POST /_synapse/admin/v1/reset_password/%40a%3Ahs.test {"logout_devices":true,"new_password":"pw-2"})"}},
      {"disable_room", {{"room_id", "!r:hs.test"}, {"profile", "adm"}}, result("true"),
       {"PUT " + rooms + R"(/%21r%3Ahs.test/block {"block":true})"}},
      {"enable_room", {{"room_id", "!r:hs.test"}}, result("true"),
       {"PUT " + rooms + R"(/%21r%3Ahs.test/block {"block":false})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    hs_.clear_requests();
    EXPECT_EQ(rpc(daemon_->socket_path(), c.method, c.params), c.answer);
    // For list_rooms only the part after the first entry is sorted, so the listing must still come
    // first. Sorting puts the details request ahead of the block one, as in the table, because its
    // text is a prefix of the other.
    auto requests = requests_of(hs_);
    // The room's details and block status are in flight together and may arrive in either order.
    if (std::string_view(c.method) == "list_rooms") std::sort(requests.begin() + 1, requests.end());
    EXPECT_EQ(requests, c.requests);
  }

  // server_stats: the server's own counts; the version probes as always.
  hs_.clear_requests();
  // Expects 7 rooms and 41 users, the totals scripted above. Only the answer is compared here, not
  // the requests behind it.
  EXPECT_EQ(rpc(daemon_->socket_path(), "server_stats", nullptr),
            result(R"({"memory_usage":null,"server_name":"Synapse","total_rooms":7,"total_users":41,)"
                   R"("version":"1.67.0"})"));
}

// Runs in two halves whose order matters: the bad parameters come first, while the request record
// is still empty from SetUp, and only then is the server told to refuse.
TEST_F(AdminModeMethods, ChecksBeforeAnyRequestAndRefusals) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    std::string answer;
  };
  const std::string bad = "Invalid params: username must be a Matrix localpart: not empty, only a-z 0-9 . _ = - / +";
  // Code -32602 marks errors found in the parameters themselves. A value of the wrong type can
  // count as absent: room_id given as the number 5 yields "Missing room_id", whereas a string for
  // admin gets a type error of its own.
  const Case cases[] = {
      {"upper case", "create_user", {{"username", "Bob"}, {"password", "p"}, {"admin", false}}, error(-32602, bad)},
      {"empty", "create_user", {{"username", ""}, {"password", "p"}, {"admin", false}}, error(-32602, bad)},
      {"full id", "create_user", {{"username", "@bob:hs.test"}, {"password", "p"}, {"admin", false}},
       error(-32602, bad)},
      {"admin not a boolean", "create_user", {{"username", "bob"}, {"password", "p"}, {"admin", "yes"}},
       error(-32602, "Invalid params: invalid type: string \"yes\", expected a boolean")},
      {"no user_id", "delete_user", json::object(), error(-32602, "Missing user_id")},
      {"no new_password", "reset_password", {{"user_id", "@a:hs.test"}}, error(-32602, "Missing new_password")},
      {"no room_id", "disable_room", {{"room_id", 5}}, error(-32602, "Missing room_id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc(daemon_->socket_path(), c.method, c.params), c.answer);
  }
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(hs_.requests().empty()) << requests_of(hs_).front();

  // An account without administrator rights: the server's refusal for each; server_stats
  // counts the ordinary way instead.
  hs_.set_default(Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", kForbidden}}));
  // One room in chunk and two entries in results become total_rooms 1 and total_users 2 below.
  // These differ from the 7 and 41 of the other test, so the source of the counts is plain.
  hs_.on("POST", "/_matrix/client/v3/publicRooms",
         Reply::json(200, {{"chunk", json::array({{{"room_id", "!p:hs.test"}}})}}));
  hs_.on("POST", "/_matrix/client/v3/user_directory/search",
         Reply::json(200, {{"results", json::array({{{"user_id", "@x:hs.test"}}, {{"user_id", "@y:hs.test"}}})}}));
  // The parameters here are all well formed, so each call gets past the local checks and its
  // error, with code -32000, comes from the server's reply.
  const std::pair<const char*, json> refused[] = {
      {"list_users", nullptr},
      {"list_rooms", nullptr},
      {"create_user", {{"username", "bob"}, {"password", "p"}, {"admin", false}}},
      {"delete_user", {{"user_id", "@a:hs.test"}}},
      {"reset_password", {{"user_id", "@a:hs.test"}, {"new_password", "p"}}},
      {"disable_room", {{"room_id", "!r:hs.test"}}},
      {"enable_room", {{"room_id", "!r:hs.test"}}},
  };
  for (const auto& [method, params] : refused) {
    SCOPED_TRACE(method);
    EXPECT_EQ(rpc(daemon_->socket_path(), method, params), error(-32000, "Matrix API error: " + kForbidden));
  }
  EXPECT_EQ(rpc(daemon_->socket_path(), "server_stats", nullptr),
            result(R"({"memory_usage":null,"server_name":"Synapse","total_rooms":1,"total_users":2,)"
                   R"("version":"1.67.0"})"));
}

// Two creations of one account at once (a double click): one creates it, the other finds it
// taken, and the account's password is set once.
TEST_F(AdminModeMethods, ConcurrentCreationsOfOneAccountRunOneAtATime) {
  // The lookup and the creation use this same path and differ only in the HTTP method.
  const std::string carol = "/_synapse/admin/v2/users/%40carol%3Ahs.test";
  // Both handlers hold a copy of the pointer, so the flag lives as long as they do; the fixture's
  // server outlasts this test's locals. It is atomic because overlapping requests and the test
  // itself touch it.
  auto exists = std::make_shared<std::atomic<bool>>(false);
  hs_.on("GET", carol, [exists](const fakes::RecordedRequest&) {
    // Slow enough that both lookups would be answered before either creation without the turn.
    return exists->load() ? Reply::json(200, {{"name", "@carol:hs.test"}}).after(std::chrono::milliseconds(150))
                          : Reply::json(404, {{"errcode", "M_NOT_FOUND"}}).after(std::chrono::milliseconds(150));
  });
  // exchange sets the flag and returns its old value in one step, so exactly one PUT can get 201
  // even if two arrive together. A later one gets 200, meaning an existing account was changed.
  hs_.on("PUT", carol, [exists](const fakes::RecordedRequest&) {
    const bool existed = exists->exchange(true);
    return Reply::json(existed ? 200 : 201, {{"name", "@carol:hs.test"}, {"admin", false}, {"deactivated", false}});
  });
  std::string answers[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop variable moves on while the thread runs. Each
    // thread writes only its own element of answers, and these are read after both joins, so no
    // lock is needed.
    callers[i] = std::thread([&, i] {
      answers[i] = rpc(daemon_->socket_path(), "create_user",
                       {{"username", "carol"}, {"password", "pw-" + std::to_string(i)}, {"admin", false}});
    });
  }
  for (auto& t : callers) t.join();
  const std::string created =
      result(R"({"deactivated":false,"displayname":null,"is_admin":false,"user_id":"@carol:hs.test"})");
  const std::string taken = error(-32000, "Matrix API error: User ID already taken");
  // Which caller wins is up to scheduling, so either pairing passes, but two successes or two
  // refusals do not.
  EXPECT_TRUE((answers[0] == created && answers[1] == taken) || (answers[0] == taken && answers[1] == created))
      << answers[0] << "\n" << answers[1];
  // The losing caller must stop at its lookup. A second PUT would replace the winner's password
  // with its own, pw-0 with pw-1 or the reverse.
  EXPECT_EQ(hs_.requests("PUT", carol).size(), 1u);

  // An account made by someone else between the lookup and the creation: not a success.
  exists->store(false);
  // The lookup finds nothing, yet the PUT answers 200 and not 201. That status alone shows that
  // the account appeared in between, and the error must then say that it was modified.
  hs_.on("GET", "/_synapse/admin/v2/users/%40dave%3Ahs.test", Reply::json(404, json::object()));
  hs_.on("PUT", "/_synapse/admin/v2/users/%40dave%3Ahs.test", Reply::json(200, {{"name", "@dave:hs.test"}}));
  EXPECT_EQ(rpc(daemon_->socket_path(), "create_user", {{"username", "dave"}, {"password", "p"}}),
            error(-32000, "Matrix API error: User ID already taken (the existing account was modified)"));
}

// The passwords given to create_user and reset_password stay out of answers, the console and
// the log files, even when the homeserver quotes them back.
TEST_F(AdminModeMethods, PasswordsNeverShown) {
  // The process id makes the text unlikely to occur by chance. Each method adds its own digit, 1
  // or 2, so one search for the marker finds either password.
  const std::string marker = "Sekr1t-" + std::to_string(::getpid()) + "-pw";
  hs_.on("GET", "/_synapse/admin/v2/users/%40new%3Ahs.test", Reply::json(404, json::object()));
  hs_.on("PUT", "/_synapse/admin/v2/users/%40new%3Ahs.test",
         Reply::json(400, {{"errcode", "M_WEAK_PASSWORD"}, {"error", "too weak: " + marker + "1"}}));
  hs_.on("POST", "/_synapse/admin/v1/reset_password/%40a%3Ahs.test",
         Reply::json(400, {{"errcode", "M_WEAK_PASSWORD"}, {"error", "too weak: " + marker + "2"}}));
  // The language does not fix which of the two calls runs first. That does no harm here: they use
  // separate routes and both are expected to give the same answer.
  const std::string answers =
      rpc(daemon_->socket_path(), "create_user", {{"username", "new"}, {"password", marker + "1"}, {"admin", false}}) +
      rpc(daemon_->socket_path(), "reset_password", {{"user_id", "@a:hs.test"}, {"new_password", marker + "2"}});
  // The whole password has to be replaced, including the final digit, with the rest of the
  // server's message kept.
  EXPECT_EQ(answers, error(-32000, "Matrix API error: too weak: [redacted]") +
                         error(-32000, "Matrix API error: too weak: [redacted]"));
  // Shows that the password really went out and the error came from the server's reply; without
  // this, an early refusal could pass the test without exercising the redaction.
  ASSERT_EQ(hs_.requests("PUT", "/_synapse/admin/v2/users/%40new%3Ahs.test").size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the log writer flushes once idle
  EXPECT_EQ(daemon_->all_output().find(marker), std::string::npos) << daemon_->all_output();
}

// The line after the reachability line, for a first profile in admin mode only.
TEST(AdminStartup, SaysWhetherTheAccountIsAnAdministrator) {
  // One start-up: what the server replies to the two questions behind the administrator line, and
  // the line that should result.
  struct Case {
    const char* name;
    Reply whoami;
    Reply admin;
    std::string mode;  // empty: no admin_api key
    std::string line;  // empty: no such line at all
  };
  // The two lines go to different streams, the INFO one to stdout and the WARN one to stderr,
  // which is why the loop below picks its wait by prefix.
  const std::string yes = "[INFO] Profile 'adm' account is a server administrator";
  const std::string no = "[WARN] Profile 'adm' account is not a server administrator: admin methods will fail";
  const Reply whoami = Reply::json(200, {{"user_id", "@root:hs.test"}});
  // Anything short of a clear yes counts as no: a refusal, a reply that is not JSON, or a failed
  // whoami, even where the admin route would have said true.
  const Case cases[] = {
      {"administrator", whoami, Reply::json(200, {{"admin", true}}), "synapse", yes},
      {"ordinary account", whoami, Reply::json(200, {{"admin", false}}), "synapse", no},
      {"refused", whoami, Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", kForbidden}}), "synapse", no},
      {"whoami fails", Reply::json(500, json::object()), Reply::json(200, {{"admin", true}}), "synapse", no},
      {"not JSON", whoami, Reply::text(200, "<html>"), "synapse", no},
      {"no admin mode", whoami, Reply::json(200, {{"admin", true}}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line is printed while starting, so each case needs a daemon and a server of its own. The
    // server is declared first and therefore outlives the daemon.
    FakeHomeserver hs;
    hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok-root"}}));
    hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
    hs.on("GET", kWhoami, c.whoami);
    hs.on("GET", "/_synapse/admin/v1/users/%40root%3Ahs.test/admin", c.admin);
    TempDir dir;
    std::string text = admin_profile(hs.url());
    // Cuts from the key's name to the end of the text, leaving the url, username and password
    // lines intact.
    if (c.mode.empty()) text = text.substr(0, text.find("admin_api"));
    write_profile(dir.path() / "home", "adm", text);
    Daemon daemon(dir.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    const std::string reachable = "[INFO] Profile 'adm' server reachable, version: 1.67.0";
    // The searched words occur in both the yes and the no line. The wait watches stdout only, so
    // the second check goes through all the output to catch a warning as well.
    if (c.line.empty()) {
      // Give a stray line the time to appear before concluding there is none.
      EXPECT_FALSE(daemon.wait_stdout("server administrator", std::chrono::milliseconds(500)));
      EXPECT_EQ(daemon.all_output().find("server administrator"), std::string::npos);
      continue;
    }
    const bool warn = c.line.starts_with("[WARN]");
    ASSERT_TRUE(warn ? daemon.wait_stderr(c.line) : daemon.wait_stdout(c.line)) << daemon.out() << daemon.err();
    const auto out = daemon.out_lines();
    const auto reach_at = std::find(out.begin(), out.end(), reachable);
    // Fatal on purpose: the step to reach_at + 1 below is valid only if the line was found.
    ASSERT_NE(reach_at, out.end()) << daemon.out();
    if (!warn) {
      // Checked for the INFO line only, since a warning goes to stderr and its place relative to a
      // stdout line cannot be told from separate captures.
      EXPECT_EQ(std::find(out.begin(), out.end(), c.line), reach_at + 1) << daemon.out();
    }
  }
}

}  // namespace
}  // namespace roomwell::blackbox
