// The binary's paged account and room lists against a scripted homeserver: the one request each
// query makes, the answer, the refusals before anything is sent, and a whole list that stops
// asking the homeserver once its caller has hung up.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "rpc_text.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"

namespace roomwell::blackbox {
namespace {

using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;


// Runs a real daemon with two profiles against one fake homeserver: "adm" has the admin API
// switched on, "plain" leaves it out and so gives the tests a profile that is refused. Each test
// starts with an empty request record, so what it counts was caused by its own calls.
class PagedLists : public ::testing::Test {
 protected:
  // The replies and both profiles have to be in place before the daemon is constructed, because it
  // contacts the homeserver about the "adm" account while starting up.
  void SetUp() override {
    hs_.on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "tok-root"}}));
    hs_.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"version", "1.67.0"}}}}));
    hs_.on("GET", "/_matrix/client/v3/account/whoami", Reply::json(200, {{"user_id", "@root:hs.test"}}));
    // The user id is percent-encoded in the path: %40 is "@" and %3A is ":", giving @root:hs.test.
    hs_.on("GET", "/_synapse/admin/v1/users/%40root%3Ahs.test/admin", Reply::json(200, {{"admin", true}}));
    const std::string url = "server_url = \"" + hs_.url() + "\"\n";
    write_profile(dir_.path() / "home", "adm", url + "username = \"root\"\npassword = \"pw\"\nadmin_api = \"synapse\"\n");
    write_profile(dir_.path() / "home", "plain", url + "username = \"bob\"\npassword = \"pw\"\n");
    daemon_ = std::make_unique<Daemon>(dir_.path());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->out() << daemon_->err();
    // Listening is not enough: the administrator check can still be running then. Waiting for its
    // result keeps those requests from arriving after the record is cleared and being counted
    // against a test.
    ASSERT_TRUE(daemon_->wait_stdout("Profile 'adm' account is a server administrator")) << daemon_->out();
    hs_.clear_requests();
  }

  // Gives the admin API requests in recorded order, filtered by path but returned with their query
  // string, so a comparison also covers parameter order and encoding. Logins and other client
  // requests are left out.
  std::vector<std::string> admin_targets() const {
    std::vector<std::string> out;
    for (const auto& r : hs_.requests()) {
      if (r.path.starts_with("/_synapse/admin/")) out.push_back(r.target);
    }
    return out;
  }

  // Members are destroyed in reverse order: the daemon goes first, then the directory it runs in,
  // then the homeserver it talks to. Keep this order when adding members.
  FakeHomeserver hs_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

// The answer is compared as whole text, so the expected strings must have their keys in
// alphabetical order and no spaces.
TEST_F(PagedLists, OneRequestPerPageAndTheAnswer) {
  // The number 1 for admin has to come out as the boolean is_admin true, and creation_ts has to be
  // dropped from the answer.
  hs_.on("GET", kUsers,
         Reply::json(200, {{"users", json::array({{{"name", "@ann:hs.test"}, {"displayname", "Ann"}, {"admin", 1},
                                                   {"deactivated", false}, {"creation_ts", 5}}})},
                           {"next_token", "100"},
                           {"total", 1234}}));
  // Here next_batch is a number, yet the answer carries it as the string "4", the same form as the
  // next of an account page.
  hs_.on("GET", kRooms,
         Reply::json(200, {{"rooms", json::array({{{"room_id", "!o:hs.test"}, {"name", "Ops"}, {"topic", "t"},
                                                   {"joined_members", 9}, {"public", true}}})},
                           {"next_batch", 4},
                           {"total_rooms", 5}}));
  // The room list does not say whether a room is blocked, so the daemon asks for each room; the
  // "blocked":false expected below comes from this reply.
  hs_.on("GET", kRooms + "/%21o%3Ahs.test/block", Reply::json(200, {{"block", false}}));
  const std::string ann = R"({"next":"100","total":1234,"users":[{"deactivated":false,"displayname":"Ann",)"
                          R"("is_admin":true,"user_id":"@ann:hs.test"}]})";
  const std::string ops = R"({"next":"4","rooms":[{"blocked":false,"is_public":true,"members":9,"name":"Ops",)"
                          R"("room_id":"!o:hs.test","topic":"t"}],"total":5})";
  const std::string block = kRooms + "/%21o%3Ahs.test/block";
  struct Case {
    const char* method;
    json params;
    std::string target;
    std::string answer;
    // Empty for accounts, which need no second request; the room cases name the block lookup of
    // the one room on the page.
    std::vector<std::string> then = {};  // the requests after the page
  };
  // With no parameters the query still carries limit=100, and for accounts guests=false and
  // deactivated=true. The cursor may be a string or a number: 200 gives from=200. An empty search,
  // admins false and dir "f" add nothing to the query.
  const Case cases[] = {
      {"page_users", json::object(), kUsers + "?guests=false&deactivated=true&limit=100", ann},
      {"page_users",
       {{"from", "50"}, {"limit", 50}, {"search", "ann lee"}, {"admins", true}, {"deactivated", false},
        {"order_by", "creation_ts"}, {"dir", "b"}, {"profile", "adm"}},
       kUsers + "?guests=false&deactivated=false&limit=50&from=50&name=ann%20lee&admins=true&order_by=creation_ts&dir=b",
       ann},
      {"page_users", {{"from", 200}, {"search", ""}, {"dir", "f"}, {"admins", false}},
       kUsers + "?guests=false&deactivated=true&limit=100&from=200", ann},
      {"page_rooms", json::object(), kRooms + "?limit=100", ops, {block}},
      {"page_rooms", {{"from", "2"}, {"limit", 2}, {"search", "ops"}, {"order_by", "joined_members"}, {"dir", "b"}},
       kRooms + "?limit=2&from=2&search_term=ops&order_by=joined_members&dir=b", ops, {block}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Without this the targets of earlier cases would pile up and the exact comparison below would
    // fail from the second case on.
    hs_.clear_requests();
    EXPECT_EQ(rpc(daemon_->socket_path(), c.method, c.params), result(c.answer));
    std::vector<std::string> expected = {c.target};
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(admin_targets(), expected);
  }
}

TEST_F(PagedLists, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* method;
    json params;
    std::string answer;
  };
  const auto bad = [](const std::string& text) { return error(-32602, "Invalid params: " + text); };
  const std::string limit = "limit must be an integer from 1 to 500";
  // The numeric cases sit just outside the bounds: 0 and 501 for a limit of 1 to 500, and 1025
  // bytes for a search of at most 1024. Others have the wrong type, such as the string "10" or the
  // fraction 2.5. The last three have valid parameters but name a profile that cannot serve them.
  const Case cases[] = {
      {"page_users", {{"limit", 0}}, bad(limit)},
      {"page_users", {{"limit", 501}}, bad(limit)},
      {"page_rooms", {{"limit", "10"}}, bad(limit)},
      {"page_users", {{"limit", 2.5}}, bad(limit)},
      {"page_users", {{"from", true}}, bad("from must be the `next` of a previous page")},
      {"page_rooms", {{"from", ""}}, bad("from must be the `next` of a previous page")},
      {"page_users", {{"from", std::string(1025, '1')}}, bad("from must be the `next` of a previous page")},
      {"page_users", {{"search", 5}}, bad("search must be a string")},
      {"page_rooms", {{"search", std::string(1025, 'x')}}, bad("search must be at most 1024 bytes")},
      {"page_users", {{"admins", "yes"}}, bad("admins must be a boolean")},
      {"page_users", {{"deactivated", 1}}, bad("deactivated must be a boolean")},
      {"page_users", {{"order_by", "admin"}},
       bad("order_by must be one of name, displayname, creation_ts, last_seen_ts")},
      {"page_rooms", {{"order_by", "size"}},
       bad("order_by must be one of name, canonical_alias, joined_members, joined_local_members, version, creator, "
           "encryption, federatable, public, join_rules, guest_access, history_visibility, state_events")},
      {"page_rooms", {{"dir", "backwards"}}, bad("dir must be \"f\" or \"b\"")},
      {"page_users", {{"profile", "plain"}}, error(-32000, "Admin mode is off for profile 'plain'")},
      {"page_rooms", {{"profile", "plain"}}, error(-32000, "Admin mode is off for profile 'plain'")},
      {"page_rooms", {{"profile", "prod-typo"}}, error(-32000, "Profile not found: prod-typo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(rpc(daemon_->socket_path(), c.method, c.params), c.answer);
  }
  // Checked once after the loop: the record is not cleared between cases, so a single request from
  // any of them fails the test.
  EXPECT_EQ(admin_targets(), std::vector<std::string>{});
}

// These orders pass the daemon's own check and are refused by the homeserver with a 400, which has
// to come back as -32602 rather than as a server failure. The accounts answer drops last_seen_ts
// from the choices but keeps displayname, though the homeserver did not list it. With an empty
// list the rooms answer offers no choices.
TEST_F(PagedLists, AnOrderTheHomeserverDoesNotKnow) {
  hs_.on("GET", kUsers,
         Reply::json(400, {{"errcode", "M_INVALID_PARAM"},
                           {"error", "Query parameter \"order_by\" must be one of ['name', 'creation_ts']"}}));
  hs_.on("GET", kRooms,
         Reply::json(400, {{"errcode", "M_INVALID_PARAM"}, {"error", "Query parameter \"order_by\" must be one of []"}}));
  EXPECT_EQ(rpc(daemon_->socket_path(), "page_users", {{"order_by", "last_seen_ts"}}),
            error(-32602, "Invalid params: the homeserver cannot order accounts by last_seen_ts; order_by must be one "
                          "of name, displayname, creation_ts"));
  EXPECT_EQ(rpc(daemon_->socket_path(), "page_rooms", {{"order_by", "state_events"}}),
            error(-32602, "Invalid params: the homeserver cannot order rooms by state_events"));
}

// A homeserver that pages for ever, slowly: once the caller has given up (HTTP/1: closed its
// connection; HTTP/2: the connection with its stream), at most the page in flight is still read.
TEST_F(PagedLists, AWholeListStopsWhenItsCallerHangsUp) {
  // Shared with the reply function, which keeps its own reference; atomic so the count holds
  // whichever thread builds the reply.
  auto served = std::make_shared<std::atomic<int>>(0);
  hs_.on("GET", kUsers, [served](const RecordedRequest&) {
    // Each page carries a new next_token, so the list has no last page and only the caller's
    // departure can end it. The 100 ms delay keeps the paging slow enough to count.
    return Reply::json(200, {{"users", json::array({{{"name", "@u:hs.test"}}})}, {"next_token", std::to_string(++*served)}})
        .after(std::chrono::milliseconds(100));
  });
  for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
    SCOPED_TRACE(protocol_name(protocol));
    hs_.clear_requests();
    HttpRequest request;
    request.method = "POST";
    request.target = "/rpc";
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"list_users","params":{"profile":"adm"}})";
    request.headers = {"Content-Type: application/json"};
    request.protocol = protocol;
    // This limit is what makes the caller hang up: at 100 ms a page, about four pages are served
    // before the client gives up.
    request.limit = std::chrono::milliseconds(500);
    const HttpResponse given_up = http_request(daemon_->socket_path(), request);
    // Status 0 means no response arrived, so the call really was abandoned midway.
    EXPECT_EQ(given_up.status, 0) << given_up.body;
    const std::size_t asked_by_then = admin_targets().size();
    // Shows that paging was under way; otherwise a daemon that never asked for a second page would
    // pass the checks below.
    EXPECT_GE(asked_by_then, 2u);
    // Long enough for about eight more pages, so a daemon that kept going would clearly exceed the
    // one page allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::size_t asked = admin_targets().size();
    EXPECT_LE(asked, asked_by_then + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // No allowance this time: the page in flight has long been answered, so the count must stand
    // still.
    EXPECT_EQ(admin_targets().size(), asked) << "the homeserver is still being paged for a caller that has gone";
  }
}

}  // namespace
}  // namespace roomwell::blackbox
