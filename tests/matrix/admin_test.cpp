// The administration operations against the scripted homeserver: the exact requests, paging,
// the record flags, the refusal of an existing account and the fallback texts.
#include "roomwell/matrix/admin.hpp"

#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;
using testing::client_for;
using testing::outcome;
using testing::run;

const std::string kUsersV2 = "/_synapse/admin/v2/users";
const std::string kRoomsV1 = "/_synapse/admin/v1/rooms";
const std::string kWhoami = "/_matrix/client/v3/account/whoami";
const std::string kForbidden = "You are not a server admin";

// A refusal that carries the server's own text. Replies without an "error" member are used
// elsewhere to bring out the client's fallback texts.
Reply forbidden() { return Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", kForbidden}}); }

// Flattens a record into one string, so that a whole list can be compared at once and a mismatch
// is readable. A missing display name shows as <null> and a false flag as a dash.
std::string describe(const UserInfo& u) {
  return u.user_id + "|" + u.displayname.value_or("<null>") + "|" + (u.is_admin ? "admin" : "-") + "|" +
         (u.deactivated ? "deactivated" : "-");
}

// Does the same for rooms. The blocked status is left out, because it has three states and is
// checked separately.
std::string describe(const RoomInfo& r) {
  return r.room_id + "|" + r.name.value_or("<null>") + "|" + r.topic.value_or("<null>") + "|" +
         std::to_string(r.members) + "|" + (r.is_public ? "public" : "-");
}

// Every request: method and target, and the bearer token and body where there is one.
std::vector<std::string> sent(const FakeHomeserver& hs) {
  std::vector<std::string> out;
  for (const auto& r : hs.requests()) {
    std::string line = r.method + " " + r.target;
    // The token is checked here and not added to the line, so each test that compares its requests
    // through this helper also proves that they were authenticated.
    EXPECT_EQ(r.header("Authorization"), "Bearer tok") << line;
    if (!r.body.empty()) line += " " + r.body;
    out.push_back(line);
  }
  return out;
}

TEST(AdminListUsers, PagesThroughNextTokenAndReadsEveryFlagForm) {
  FakeHomeserver hs;
  // The pages differ only in their query, so each is scripted by its complete target. A changed
  // parameter or a different parameter order would miss the script.
  const std::string first = kUsersV2 + "?guests=false&deactivated=true&limit=250";
  // Flags come as numbers and as booleans: 1 and true both count as set, 0 as not set. A null
  // display name is read as none. The total of 9 does not match the five users served, and paging
  // follows the token regardless.
  hs.on_target("GET", first,
               Reply::json(200, {{"users", json::array({
                                               {{"name", "@a:hs"}, {"displayname", "Alice"}, {"admin", 1},
                                                {"deactivated", 0}},
                                               {{"name", "@b:hs"}, {"displayname", nullptr}, {"admin", true},
                                                {"deactivated", true}},
                                           })},
                                 {"next_token", "2"},
                                 {"total", 9}}));
  // Values of an unexpected kind are not errors: the display name 5 becomes none, and admin 2 and
  // deactivated "1" count as not set. The numeric token 4 has to appear in the next query as
  // from=4.
  hs.on_target("GET", first + "&from=2",
               Reply::json(200, {{"users", json::array({
                                               {{"name", "@c:hs"}, {"displayname", 5}, {"admin", 2},
                                                {"deactivated", "1"}},
                                               {{"name", "@d:hs"}, {"admin", false}, {"deactivated", 1}},
                                           })},
                                 {"next_token", 4}}));
  // A token the server sends as text with characters a query must not carry raw.
  hs.on_target("GET", first + "&from=4",
               Reply::json(200, {{"users", json::array({{{"name", "@e:hs"}, {"admin", 1.0}, {"deactivated", nullptr}}})},
                                 {"next_token", "s=1&x"}}));
  // The token "s=1&x" must arrive as s%3D1%26x; a raw ampersand would start another query
  // parameter. This answer has no next_token, which ends the paging.
  hs.on_target("GET", first + "&from=s%3D1%26x", Reply::json(200, {{"users", json::array()}}));

  auto users = run(admin_list_users(client_for(hs, "tok")));
  ASSERT_EQ(outcome(users), "ok");
  std::vector<std::string> got;
  for (const auto& u : *users) got.push_back(describe(u));
  // The last user shows two more forms: the floating-point 1.0 does not count as the integer 1,
  // and a null flag is not set.
  EXPECT_EQ(got, (std::vector<std::string>{"@a:hs|Alice|admin|-", "@b:hs|<null>|admin|deactivated",
                                           "@c:hs|<null>|-|-", "@d:hs|<null>|-|deactivated", "@e:hs|<null>|-|-"}));
  EXPECT_EQ(sent(hs), (std::vector<std::string>{"GET " + first, "GET " + first + "&from=2", "GET " + first + "&from=4",
                                                "GET " + first + "&from=s%3D1%26x"}));
}

// The first page always succeeds here and the second one goes wrong. The call must then fail as a
// whole and not return the users it already has, since a short list would look complete.
TEST(AdminListUsers, AFailedPageFailsTheCall) {
  struct Case {
    const char* name;
    Reply second_page;
    // An empty text marks the case whose message ends in the parser's own description; there only
    // the start is compared.
    std::string outcome;
  };
  // The last case answers the request for token "2" with "2" again. Following it would repeat the
  // same page for ever, so a token seen before ends the call with an error that names the page.
  const Case cases[] = {
      {"refused", forbidden(), "Matrix API error: " + kForbidden},
      {"refused without text", Reply::json(500, {{"errcode", "M_UNKNOWN"}}), "Matrix API error: User list failed"},
      {"not JSON", Reply::text(502, "<html>bad gateway</html>"), ""},
      {"same token again", Reply::json(200, {{"users", json::array({{{"name", "@b:hs"}}})}, {"next_token", "2"}}),
       "Matrix API error: the homeserver's paging did not end (page 2 gave a page token it had given before)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    const std::string first = kUsersV2 + "?guests=false&deactivated=true&limit=250";
    hs.on_target("GET", first, Reply::json(200, {{"users", json::array({{{"name", "@a:hs"}}})}, {"next_token", "2"}}));
    hs.on_target("GET", first + "&from=2", c.second_page);
    auto users = run(admin_list_users(client_for(hs, "tok")));
    ASSERT_FALSE(users.ok());
    if (c.outcome.empty()) {
      EXPECT_TRUE(outcome(users).starts_with("Connection failed: response body is not JSON")) << outcome(users);
    } else {
      EXPECT_EQ(outcome(users), c.outcome);
    }
  }
  // Without a token the call fails locally, before a request leaves the client.
  FakeHomeserver hs;
  auto without_token = run(admin_list_users(client_for(hs)));
  EXPECT_EQ(outcome(without_token), "No access token set");
  EXPECT_TRUE(hs.requests().empty());
}

TEST(AdminCounts, TotalsOfOneEntryPages) {
  FakeHomeserver hs;
  // The count is the server's total and not the length of the list: one user is returned but 5000
  // reported. The next_token in the answer must not be followed, which the request list below
  // confirms.
  hs.on_target("GET", kUsersV2 + "?limit=1&guests=false",
               Reply::json(200, {{"users", json::array({{{"name", "@a:hs"}}})}, {"total", 5000}, {"next_token", "1"}}));
  // Rooms report their number under total_rooms, and an empty page does not turn 500 into 0.
  hs.on_target("GET", kRoomsV1 + "?limit=1", Reply::json(200, {{"rooms", json::array()}, {"total_rooms", 500}}));
  auto users = run(admin_count_users(client_for(hs, "tok")));
  auto rooms = run(admin_count_rooms(client_for(hs, "tok")));
  ASSERT_EQ(outcome(users), "ok");
  ASSERT_EQ(outcome(rooms), "ok");
  EXPECT_EQ(*users, 5000u);
  EXPECT_EQ(*rooms, 500u);
  EXPECT_EQ(sent(hs), (std::vector<std::string>{"GET " + kUsersV2 + "?limit=1&guests=false",
                                                "GET " + kRoomsV1 + "?limit=1"}));

  // Three servers follow that answer with one fixed reply: a refusal with text, an error without
  // text that brings out the fallback, and a successful answer whose total is not a number.
  FakeHomeserver refusing;
  refusing.set_default(forbidden());
  EXPECT_EQ(outcome(run(admin_count_users(client_for(refusing, "tok")))), "Matrix API error: " + kForbidden);
  FakeHomeserver silent;
  silent.set_default(Reply::json(500, json::object()));
  EXPECT_EQ(outcome(run(admin_count_rooms(client_for(silent, "tok")))), "Matrix API error: Room count failed");
  FakeHomeserver no_total;
  no_total.set_default(Reply::json(200, {{"total", "many"}}));
  EXPECT_EQ(outcome(run(admin_count_users(client_for(no_total, "tok")))), "Matrix API error: No total in response");
}

TEST(AdminCreateUser, LooksUpTheIdThenCreatesWithTheAccountsServerName) {
  FakeHomeserver hs;
  // The new id takes its server name from the caller's own id: everything after the first colon of
  // "@admin:hs.example:8448", so the port stays. In the path "@" becomes %40 and both colons
  // become %3A.
  const std::string path = kUsersV2 + "/%40new.user%3Ahs.example%3A8448";
  hs.on("GET", kWhoami, Reply::json(200, {{"user_id", "@admin:hs.example:8448"}}));
  // A 404 on the lookup is the answer that lets the creation go on. The PUT is answered with 201,
  // which stands for a new account.
  hs.on("GET", path, Reply::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "User not found"}}));
  hs.on("PUT", path,
        Reply::json(201, {{"name", "@new.user:hs.example:8448"}, {"displayname", "New"}, {"admin", 1},
                          {"deactivated", 0}}));
  auto user = run(admin_create_user(client_for(hs, "tok"), "new.user", "pw \"1\"", std::string("New"), true));
  ASSERT_EQ(outcome(user), "ok");
  EXPECT_EQ(describe(*user), "@new.user:hs.example:8448|New|admin|-");
  // The order matters: own id, lookup, then PUT. The body's keys come out sorted because
  // nlohmann::json keeps object members ordered by key, so an exact text comparison is stable.
  EXPECT_EQ(sent(hs), (std::vector<std::string>{"GET " + kWhoami, "GET " + path,
                                                "PUT " + path + R"( {"admin":true,"displayname":"New","password":"pw \"1\""})"}));

  // Without a display name none is sent; the answer's own display name is reported.
  FakeHomeserver plain;
  plain.on("GET", kWhoami, Reply::json(200, {{"user_id", "@admin:hs"}}));
  plain.on("GET", kUsersV2 + "/%40bob%3Ahs", Reply::json(404, json::object()));
  plain.on("PUT", kUsersV2 + "/%40bob%3Ahs",
           Reply::json(201, {{"name", "@bob:hs"}, {"displayname", "bob"}, {"admin", false}, {"deactivated", false}}));
  auto bob = run(admin_create_user(client_for(plain, "tok"), "bob", "pw", std::nullopt, false));
  ASSERT_EQ(outcome(bob), "ok");
  EXPECT_EQ(describe(*bob), "@bob:hs|bob|-|-");
  // The displayname key must be missing altogether and not be sent as null. The name "bob" in the
  // result comes from the server's answer.
  EXPECT_EQ(plain.requests("PUT", kUsersV2 + "/%40bob%3Ahs").at(0).body, R"({"admin":false,"password":"pw"})");
}

TEST(AdminCreateUser, NeverModifiesAnExistingAccountAndHidesThePassword) {
  const std::string password = "Sekr1t-pw-7731";
  struct Case {
    const char* name;
    Reply whoami;
    Reply lookup;
    Reply create;
    std::string outcome;
    // The number of PUT requests that may reach the server: 0 where the call has to stop before
    // creating, 1 where the create itself gives the outcome.
    std::size_t puts;
  };
  const Reply created = Reply::json(201, {{"name", "@u:hs"}});
  const Reply missing = Reply::json(404, {{"errcode", "M_NOT_FOUND"}});
  const Reply whoami = Reply::json(200, {{"user_id", "@admin:hs"}});
  // The cases follow the three requests in order. A lookup that fails with anything but "not
  // found" stops the call, because the account may exist. The id "@admin" has no colon and so
  // yields no server name. A create answered with 200 instead of 201 means that an account was
  // already there, so it is reported as an error although the server accepted the request.
  const Case cases[] = {
      {"taken", whoami, Reply::json(200, {{"name", "@u:hs"}, {"deactivated", 1}}), created,
       "Matrix API error: User ID already taken", 0},
      {"lookup refused", whoami, forbidden(), created, "Matrix API error: " + kForbidden, 0},
      {"lookup refused without text", whoami, Reply::json(500, json::object()), created,
       "Matrix API error: User lookup failed", 0},
      {"whoami refused", Reply::json(401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Unrecognised access"}}), missing,
       created, "Matrix API error: Unrecognised access", 0},
      {"whoami without an id", Reply::json(200, json::object()), missing, created,
       "Matrix API error: No user_id in response", 0},
      {"own id without a server name", Reply::json(200, {{"user_id", "@admin"}}), missing, created,
       "Matrix API error: No server name in the account's user id", 0},
      {"create refused, quoting the password", whoami, missing,
       Reply::json(400, {{"errcode", "M_WEAK_PASSWORD"}, {"error", "Password " + password + " is too weak"}}),
       "Matrix API error: Password [redacted] is too weak", 1},
      {"create refused without text", whoami, missing, Reply::json(500, json::object()),
       "Matrix API error: User creation failed", 1},
      // Made by another tool between the lookup and the PUT, which has just changed it.
      {"existed by the time of the create", whoami, missing, Reply::json(200, {{"name", "@u:hs"}}),
       "Matrix API error: User ID already taken (the existing account was modified)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    hs.on("GET", kWhoami, c.whoami);
    hs.on("GET", kUsersV2 + "/%40u%3Ahs", c.lookup);
    // The PUT is scripted even in cases that must not reach it. A stray create would then get a
    // normal answer and show up in both the outcome and the count.
    hs.on("PUT", kUsersV2 + "/%40u%3Ahs", c.create);
    auto user = run(admin_create_user(client_for(hs, "tok"), "u", password, std::nullopt, false));
    // In the case that quotes the password, the server's sentence is kept and only the password is
    // replaced by [redacted], so the reason for the refusal stays readable.
    EXPECT_EQ(outcome(user), c.outcome);
    EXPECT_EQ(hs.requests("PUT", kUsersV2 + "/%40u%3Ahs").size(), c.puts);
  }
}

TEST(AdminLocalpart, Rule) {
  // Lower-case letters, digits and the signs . _ = - / + are accepted in any position. Even "../x"
  // passes, since the rule looks at characters and not at path meaning; a slash in an id is sent
  // as %2F in the request path.
  for (const char* ok : {"a", "alice", "a.b_c=d-e/f+g", "0123456789", "x-", "../x"}) {
    EXPECT_TRUE(is_valid_localpart(ok)) << ok;
  }
  // Upper case is refused and not folded to lower case, and "a%41" is refused and not decoded. The
  // empty name, whitespace, a trailing newline, bytes outside ASCII and the id's own separators
  // "@" and ":" fail too.
  for (const char* bad : {"", "Alice", "a b", "a:b", "@a", "a\n", "caf\xC3\xA9", "a#", "a%41", "a?b"}) {
    EXPECT_FALSE(is_valid_localpart(bad)) << bad;
  }
}

TEST(AdminUserAndRoomActions, ExactRequestsAndErrors) {
  const std::string password = "n3w-Sekr1t";
  struct Case {
    const char* name;
    // The action receives its client as an argument because each case runs against three separate
    // servers.
    std::function<SResult<void>(const MatrixClient&)> action;
    std::string method;
    std::string path;
    std::string body;
    std::string fallback;
  };
  // The ids contain characters that would change the path if sent raw. "!..?#/ r:hs" becomes
  // %21..%3F%23%2F%20r%3Ahs: the dots stay, while the question mark, hash, slash and space are
  // encoded. Blocking and unblocking share one path and differ in the body and in the fallback
  // text.
  const Case cases[] = {
      {"deactivate", [](const MatrixClient& c) { return run(admin_deactivate_user(c, "@bob:hs/x")); }, "POST",
       "/_synapse/admin/v1/deactivate/%40bob%3Ahs%2Fx", R"({"erase":false})", "Deactivation failed"},
      {"reset password",
       [&](const MatrixClient& c) { return run(admin_reset_password(c, "@bob:hs", password)); }, "POST",
       "/_synapse/admin/v1/reset_password/%40bob%3Ahs", R"({"logout_devices":true,"new_password":")" + password + "\"}",
       "Password reset failed"},
      {"block", [](const MatrixClient& c) { return run(admin_set_room_blocked(c, "!r:hs", true)); }, "PUT",
       kRoomsV1 + "/%21r%3Ahs/block", R"({"block":true})", "Room block failed"},
      {"unblock", [](const MatrixClient& c) { return run(admin_set_room_blocked(c, "!..?#/ r:hs", false)); }, "PUT",
       kRoomsV1 + "/%21..%3F%23%2F%20r%3Ahs/block", R"({"block":false})", "Room unblock failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A new server for each of the three runs keeps the recorded requests apart, so the
      // comparison below also proves that the action sends exactly one request.
      FakeHomeserver hs;
      hs.on(c.method, c.path, Reply::json(200, json::object()));
      EXPECT_EQ(outcome(c.action(client_for(hs, "tok"))), "ok");
      EXPECT_EQ(sent(hs), std::vector<std::string>{c.method + " " + c.path + " " + c.body});
    }
    {
      FakeHomeserver hs;
      hs.on(c.method, c.path, forbidden());
      EXPECT_EQ(outcome(c.action(client_for(hs, "tok"))), "Matrix API error: " + kForbidden);
    }
    {
      FakeHomeserver hs;
      // An errcode alone is not shown to the user; without an "error" text the action's own
      // fallback is used.
      hs.on(c.method, c.path, Reply::json(400, {{"errcode", "M_UNKNOWN"}}));
      EXPECT_EQ(outcome(c.action(client_for(hs, "tok"))), "Matrix API error: " + c.fallback);
    }
  }
  // A refusal that quotes the new password does not show it.
  FakeHomeserver hs;
  hs.on("POST", "/_synapse/admin/v1/reset_password/%40bob%3Ahs",
        Reply::json(400, {{"error", "weak: " + password}}));
  EXPECT_EQ(outcome(run(admin_reset_password(client_for(hs, "tok"), "@bob:hs", password))),
            "Matrix API error: weak: [redacted]");
}

// The flag may be a boolean or the number 1. A refused check is an error and not "not an admin",
// so callers can tell the two apart.
TEST(AdminIsServerAdmin, ReadsTheFlag) {
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
    bool admin;
  };
  const Case cases[] = {
      {"admin", Reply::json(200, {{"admin", true}}), "ok", true},
      {"admin as 1", Reply::json(200, {{"admin", 1}}), "ok", true},
      {"not admin", Reply::json(200, {{"admin", false}}), "ok", false},
      {"refused", forbidden(), "Matrix API error: " + kForbidden, false},
      {"refused without text", Reply::json(404, json::object()), "Matrix API error: Admin check failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    hs.on("GET", "/_synapse/admin/v1/users/%40me%3Ahs/admin", c.reply);
    auto is_admin = run(admin_is_server_admin(client_for(hs, "tok"), "@me:hs"));
    EXPECT_EQ(outcome(is_admin), c.outcome);
    // A failed result has no value to compare, so the flag is read after success only.
    if (is_admin.ok()) {
      EXPECT_EQ(*is_admin, c.admin);
    }
  }
}

// Builds a room without a topic member, which is what makes the listing ask for the room's
// details. The extra members are merged last: they replace a default, such as 3 joined members by
// 12, or add a member, such as a topic.
json room_entry(const std::string& id, json extra = json::object()) {
  json entry = {{"room_id", id}, {"name", "Room " + id}, {"joined_members", 3}, {"public", false}};
  entry.update(extra);
  return entry;
}

TEST(AdminListRooms, PagesAndFetchesMissingTopics) {
  FakeHomeserver hs;
  // Of these three rooms, !b brings its topic and needs no detail request, while !a and !c have no
  // topic member and need one. The numeric next_batch 3 must come back as from=3.
  hs.on_target("GET", kRoomsV1 + "?limit=100",
               Reply::json(200, {{"rooms", json::array({
                                               room_entry("!a:hs", {{"public", true}, {"joined_members", 12}}),
                                               room_entry("!b:hs", {{"topic", "given"}}),
                                               room_entry("!c:hs", {{"name", nullptr}, {"public", 1}}),
                                           })},
                                 {"next_batch", 3},
                                 {"total_rooms", 5}}));
  // A topic that is present but null is an answer, so !d gets no detail request. Its member count
  // of -2 is reported as 0, and "yes" is not accepted as a public flag. Without a next_batch the
  // paging ends here.
  hs.on_target("GET", kRoomsV1 + "?limit=100&from=3",
               Reply::json(200, {{"rooms", json::array({
                                               room_entry("!d:hs", {{"topic", nullptr}, {"joined_members", -2}}),
                                               room_entry("!e:hs", {{"public", "yes"}}),
                                           })},
                                 {"total_rooms", 5}}));
  hs.on("GET", kRoomsV1 + "/%21a%3Ahs", Reply::json(200, {{"room_id", "!a:hs"}, {"topic", "Alpha topic"}}));
  hs.on("GET", kRoomsV1 + "/%21c%3Ahs", Reply::json(200, {{"room_id", "!c:hs"}, {"topic", nullptr}}));
  // A failed detail request costs the room its topic and nothing more: !e still appears in the
  // list and the call succeeds.
  hs.on("GET", kRoomsV1 + "/%21e%3Ahs", Reply::json(500, {{"error", "boom"}}));
  // Block statuses are scripted for !a and !b alone; the other three rooms must come out as
  // unknown.
  hs.on("GET", kRoomsV1 + "/%21a%3Ahs/block", Reply::json(200, {{"block", true}}));
  hs.on("GET", kRoomsV1 + "/%21b%3Ahs/block", Reply::json(200, {{"block", false}}));

  auto rooms = run(admin_list_rooms(client_for(hs, "tok")));
  ASSERT_EQ(outcome(rooms), "ok");
  std::vector<std::string> got;
  for (const auto& r : *rooms) got.push_back(describe(r));
  EXPECT_EQ(got, (std::vector<std::string>{"!a:hs|Room !a:hs|Alpha topic|12|public", "!b:hs|Room !b:hs|given|3|-",
                                           "!c:hs|<null>|<null>|3|public", "!d:hs|Room !d:hs|<null>|0|-",
                                           "!e:hs|Room !e:hs|<null>|3|-"}));
  // Every room says whether it is blocked; a status that could not be read is unknown, not false.
  std::vector<std::optional<std::optional<bool>>> blocked;
  for (const auto& r : *rooms) blocked.push_back(r.blocked);
  using Known = std::optional<bool>;
  // The outer optional holds a value for all five rooms. The inner one is empty where the status
  // could not be read, so Known() differs from Known(false).
  EXPECT_EQ(blocked, (std::vector<std::optional<Known>>{Known(true), Known(false), Known(), Known(), Known()}));
  // Each page, then its detail requests (rooms without a topic member) and block status requests
  // (every room): a page is whole before the next one is asked for.
  std::vector<std::string> targets = sent(hs);
  // Page one makes 1 list, 2 detail and 3 block requests, page two makes 1, 1 and 2: 6 + 4 = 10.
  ASSERT_EQ(targets.size(), 10u);
  EXPECT_EQ(targets[0], "GET " + kRoomsV1 + "?limit=100");
  // Requests belonging to one page may overlap and arrive in any order, so they are compared as a
  // set. The list requests have fixed positions, 0 and 6.
  std::set<std::string> page_one = {"GET " + kRoomsV1 + "/%21a%3Ahs", "GET " + kRoomsV1 + "/%21c%3Ahs"};
  for (const char* id : {"a", "b", "c"}) page_one.insert("GET " + kRoomsV1 + "/%21" + id + "%3Ahs/block");
  EXPECT_EQ(std::set<std::string>(targets.begin() + 1, targets.begin() + 6), page_one);
  EXPECT_EQ(targets[6], "GET " + kRoomsV1 + "?limit=100&from=3");
  std::set<std::string> page_two = {"GET " + kRoomsV1 + "/%21e%3Ahs"};
  for (const char* id : {"d", "e"}) page_two.insert("GET " + kRoomsV1 + "/%21" + id + "%3Ahs/block");
  EXPECT_EQ(std::set<std::string>(targets.begin() + 7, targets.end()), page_two);
}

// Detail requests overlap, but no more than the bound are in flight at once.
TEST(AdminListRooms, DetailRequestsRunBoundedInParallel) {
  FakeHomeserver hs;
  constexpr int kRooms = 40;
  json page = json::array();
  // The rooms carry no topic, so all 40 need a detail request, and they share one page so that
  // these requests can overlap.
  for (int i = 0; i < kRooms; ++i) page.push_back(room_entry("!r" + std::to_string(i) + ":hs"));
  hs.on_target("GET", kRoomsV1 + "?limit=100", Reply::json(200, {{"rooms", page}}));
  for (int i = 0; i < kRooms; ++i) {
    const std::string id = "!r" + std::to_string(i) + ":hs";
    // The delay of 40 ms keeps a request open long enough for others to join it. With instant
    // answers a parallel run could look like a serial one.
    hs.on("GET", kRoomsV1 + "/" + encode_path_segment(id),
          Reply::json(200, {{"topic", "t " + id}}).after(std::chrono::milliseconds(40)));
  }
  auto rooms = run(admin_list_rooms(client_for(hs, "tok")));
  ASSERT_EQ(outcome(rooms), "ok");
  ASSERT_EQ(rooms->size(), static_cast<std::size_t>(kRooms));
  // Each topic contains its room id, so an answer stored with the wrong room would be noticed.
  for (const auto& r : *rooms) EXPECT_EQ(r.topic, "t " + r.room_id);
  EXPECT_GT(hs.max_in_flight(), 1u) << "detail requests ran one after another";
  // The bound covers whatever the server sees at once, block status requests included, and not
  // just the detail requests.
  EXPECT_LE(hs.max_in_flight(), kDefaultHomeserverConcurrency);
}

// The first page is good and its room already has a topic. The failure of the second page must
// still discard it and fail the call with the fallback text.
TEST(AdminListRooms, AFailedPageFailsTheCall) {
  FakeHomeserver hs;
  hs.on_target("GET", kRoomsV1 + "?limit=100",
               Reply::json(200, {{"rooms", json::array({room_entry("!a:hs", {{"topic", "t"}})})}, {"next_batch", "1"}}));
  hs.on_target("GET", kRoomsV1 + "?limit=100&from=1", Reply::json(502, {{"errcode", "M_UNKNOWN"}}));
  EXPECT_EQ(outcome(run(admin_list_rooms(client_for(hs, "tok")))), "Matrix API error: Room list failed");

  FakeHomeserver refusing;
  refusing.set_default(forbidden());
  EXPECT_EQ(outcome(run(admin_list_rooms(client_for(refusing, "tok")))), "Matrix API error: " + kForbidden);
  // A refused first page ends the call at once: one request, no retry and no requests for single
  // rooms.
  EXPECT_EQ(refusing.requests().size(), 1u);
}

}  // namespace
}  // namespace roomwell::matrix
