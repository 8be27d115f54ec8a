// The paged lists against the scripted homeserver: the exact request of each query, what a page
// answers, the bounds that end a whole list a homeserver would page for ever, and a list that
// stops once its caller has gone.
#include "roomwell/matrix/paging.hpp"

#include <atomic>
#include <set>
#include <string>
#include <vector>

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

// The path alone. `hs.on` matches it whatever the query string, so each test checks the query
// itself through the recorded targets.
const std::string kUsers = "/_synapse/admin/v2/users";
const std::string kRooms = "/_synapse/admin/v1/rooms";
// The first request of a whole user list. It asks for 250 entries a page, where a default
// UserQuery asks for 100, and has no `from`.
const std::string kFirstUsers = kUsers + "?guests=false&deactivated=true&limit=250";

// Returns the targets in the order the requests were recorded, and checks the token of each on the
// way. EXPECT is used because ASSERT cannot return from a function that has a result.
std::vector<std::string> targets(const FakeHomeserver& hs) {
  std::vector<std::string> out;
  for (const auto& r : hs.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
    out.push_back(r.target);
  }
  return out;
}

// The `from` of a request target, or "" for the first page.
std::string from_of(const RecordedRequest& r) {
  // Takes all that follows `&from=`, so it is right only while `from` is the last parameter, as in
  // the whole-list requests: "...&limit=250&from=2" gives "2".
  const auto at = r.target.find("&from=");
  return at == std::string::npos ? std::string() : r.target.substr(at + 6);
}

// Ids are unique within a page only: users_of(2, "a") gives @a0:hs and @a1:hs. A caller that wants
// distinct ids across pages must vary the prefix.
json users_of(int count, const std::string& prefix) {
  json users = json::array();
  for (int i = 0; i < count; ++i) users.push_back({{"name", "@" + prefix + std::to_string(i) + ":hs"}});
  return users;
}

TEST(UserPage, EachQueryIsOneRequestAndTheAnswerIsReadAsGiven) {
  struct Case {
    const char* name;
    UserQuery query;
    std::string target;
  };
  // Left untouched, so that the first case pins the defaults: guests left out, deactivated
  // accounts included, 100 entries and no other parameter.
  UserQuery all;
  UserQuery narrow;
  narrow.from = "100";
  narrow.limit = 50;
  // The space, `&` and `=` must arrive percent-encoded. A bare `&` would end the name and start a
  // second parameter `x`.
  narrow.search = "Ann Lee&x=1";
  narrow.admins_only = true;
  narrow.deactivated = false;
  narrow.order_by = "creation_ts";
  narrow.backwards = true;
  const Case cases[] = {
      {"defaults", all, kUsers + "?guests=false&deactivated=true&limit=100"},
      {"everything given", narrow,
       kUsers + "?guests=false&deactivated=false&limit=50&from=100&name=Ann%20Lee%26x%3D1&admins=true"
                "&order_by=creation_ts&dir=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    hs.on("GET", kUsers,
          Reply::json(200, {{"users", json::array({{{"name", "@a:hs"}, {"displayname", "Ann"}, {"admin", 1}}})},
                            {"next_token", "150"},
                            {"total", 1234}}));
    auto page = run(admin_page_users(client_for(hs, "tok"), c.query));
    ASSERT_EQ(outcome(page), "ok");
    // Comparing the whole target also pins the parameter order and shows that unset fields are not
    // sent as empty parameters.
    EXPECT_EQ(targets(hs), std::vector<std::string>{c.target});
    ASSERT_EQ(page->entries.size(), 1u);
    EXPECT_EQ(page->entries[0].user_id, "@a:hs");
    EXPECT_EQ(page->entries[0].displayname, "Ann");
    EXPECT_EQ(page->next, "150");
    EXPECT_EQ(page->total, 1234u);
  }
}

TEST(UserPage, EndsFaultsAndRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
    std::optional<std::string> next = std::nullopt;
    std::optional<std::uint64_t> total = std::nullopt;
    bool order_refused = false;
  };
  const json one = json::array({{{"name", "@a:hs"}, {"admin", true}}});
  // A token given as the number 7 is read as "7", while a total that is not a number is dropped.
  // An empty page is the last one even with the token "9". Both 400 answers carry the same
  // errcode; only the one whose text names order_by becomes a page with order_refused set, and the
  // other stays an error.
  const Case cases[] = {
      {"last page", Reply::json(200, {{"users", one}, {"total", 1}}), "ok", std::nullopt, 1u},
      {"numeric token, no total", Reply::json(200, {{"users", one}, {"next_token", 7}, {"total", "x"}}), "ok", "7",
       std::nullopt},
      {"empty page with a token", Reply::json(200, {{"users", json::array()}, {"next_token", "9"}, {"total", 0}}),
       "ok", std::nullopt, 0u},
      {"the token just sent", Reply::json(200, {{"users", one}, {"next_token", "5"}}),
       "Matrix API error: the homeserver's paging did not end (the next page token is the one just sent)"},
      {"a huge token", Reply::json(200, {{"users", one}, {"next_token", std::string(2000, '1')}}),
       "Matrix API error: the homeserver's paging did not end (a page token longer than 1024 bytes)"},
      {"order unknown to the homeserver",
       Reply::json(400, {{"errcode", "M_INVALID_PARAM"},
                         {"error", "Query parameter \"order_by\" must be one of ['name', 'creation_ts']"}}),
       "ok", std::nullopt, std::nullopt, true},
      {"another refusal", Reply::json(400, {{"errcode", "M_INVALID_PARAM"}, {"error", "limit is bad"}}),
       "Matrix API error: limit is bad"},
      {"admins filter ignored",
       Reply::json(200, {{"users", json::array({{{"name", "@a:hs"}, {"admin", true}}, {{"name", "@b:hs"}}})}}),
       "Matrix API error: the homeserver does not know the admins filter (it listed accounts that are not "
       "administrators)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    hs.on("GET", kUsers, c.reply);
    UserQuery query;
    // Equal to the token that "the token just sent" answers with. Following it would ask for the
    // same page again.
    query.from = "5";
    // With this filter on, an account listed without an admin flag, such as @b:hs, proves that the
    // homeserver ignored it, so the page is an error and not a list of supposed administrators.
    query.admins_only = true;
    query.order_by = "last_seen_ts";
    auto page = run(admin_page_users(client_for(hs, "tok"), query));
    ASSERT_EQ(outcome(page), c.outcome);
    if (!page.ok()) continue;
    EXPECT_EQ(page->order_refused, c.order_refused);
    EXPECT_EQ(page->next, c.next);
    EXPECT_EQ(page->total, c.total);
  }
}

TEST(RoomPage, QueryTopicsAndTotal) {
  FakeHomeserver hs;
  // Only !a:hs lacks a topic, so only its details are requested. Nothing is scripted for the block
  // status of !b:hs, which leaves that status unreadable without failing the page.
  hs.on("GET", kRooms,
        Reply::json(200, {{"rooms", json::array({{{"room_id", "!a:hs"}, {"name", "A"}, {"joined_members", 4}},
                                                 {{"room_id", "!b:hs"}, {"topic", "given"}, {"public", true}}})},
                          {"next_batch", 20},
                          {"total_rooms", 31}}));
  hs.on("GET", kRooms + "/%21a%3Ahs", Reply::json(200, {{"topic", "read"}}));
  hs.on("GET", kRooms + "/%21a%3Ahs/block", Reply::json(200, {{"block", true}}));
  RoomQuery query;
  query.from = "10";
  query.limit = 10;
  query.search = "ops team";
  query.order_by = "joined_members";
  query.backwards = true;
  auto page = run(admin_page_rooms(client_for(hs, "tok"), query));
  ASSERT_EQ(outcome(page), "ok");
  // The page, then the detail request of the room without a topic and each room's block status.
  const auto sent = targets(hs);
  // One page, one detail request and two block requests. The check must stop the test here, since
  // the next lines index and slice `sent`.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], kRooms + "?limit=10&from=10&search_term=ops%20team&order_by=joined_members&dir=b");
  // Compared as a set, because the order of the three follow-up requests is not part of what is
  // promised.
  EXPECT_EQ(std::set<std::string>(sent.begin() + 1, sent.end()),
            (std::set<std::string>{kRooms + "/%21a%3Ahs", kRooms + "/%21a%3Ahs/block", kRooms + "/%21b%3Ahs/block"}));
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].topic, "read");
  EXPECT_EQ(page->entries[0].members, 4u);
  // Two levels of optional: here the outer one is set and the inner one holds the answer. For the
  // second room the outer one is set and the inner one is empty.
  EXPECT_EQ(page->entries[0].blocked, std::optional<std::optional<bool>>(true));
  EXPECT_EQ(page->entries[1].blocked, std::optional<std::optional<bool>>(std::optional<bool>()));  // unknown, not false
  EXPECT_EQ(page->entries[1].topic, "given");
  EXPECT_TRUE(page->entries[1].is_public);
  EXPECT_EQ(page->next, "20");
  EXPECT_EQ(page->total, 31u);

  FakeHomeserver refusing;
  refusing.on("GET", kRooms, Reply::json(400, {{"errcode", "M_INVALID_PARAM"}, {"error", "Query parameter \"order_by\" must be one of [...]"}}));
  auto refused = run(admin_page_rooms(client_for(refusing, "tok"), query));
  ASSERT_EQ(outcome(refused), "ok");
  EXPECT_TRUE(refused->order_refused);
}

// Homeservers that would be paged for ever: each list ends with its cause, after a bounded number
// of requests.
TEST(WholeList, PagingThatDoesNotEndIsBounded) {
  struct Case {
    const char* name;
    std::function<Reply(const RecordedRequest&)> page;
    std::string outcome;
    std::size_t requests;
  };
  // Each token is the previous one plus the page size: with 5000 a page the tokens run 5000,
  // 10000, 15000. None repeats, so only the limits on entries and pages can end the list.
  const auto counting = [](int per_page) {
    return [per_page](const RecordedRequest& r) {
      const std::string from = from_of(r);
      const long next = (from.empty() ? 0 : std::stol(from)) + per_page;
      return Reply::json(200, {{"users", users_of(per_page, "u" + from + "-")}, {"next_token", std::to_string(next)}});
    };
  };
  // Alternating tokens: page 1 gives "a", page 2 gives "b", and page 3 gives "a" again, hence 3
  // requests. At 5000 a page, 200 pages make exactly 1000000 entries, which is still allowed, and
  // page 201 goes over. At one entry a page, the page limit is reached long before the entry
  // limit, and no request 10001 is sent.
  const Case cases[] = {
      {"alternating tokens",
       [](const RecordedRequest& r) {
         // The answer always differs from the token just sent, so comparing neighbouring tokens
         // would not notice the loop; all earlier tokens have to be remembered.
         return Reply::json(200, {{"users", users_of(1, "x")}, {"next_token", from_of(r) == "a" ? "b" : "a"}});
       },
       "Matrix API error: the homeserver's paging did not end (page 3 gave a page token it had given before)", 3},
      {"more than a million entries", counting(5000),
       "Matrix API error: the homeserver's paging did not end (more than 1000000 entries)", 201},
      {"more than ten thousand pages", counting(1),
       "Matrix API error: the homeserver's paging did not end (more than 10000 pages)", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    hs.on("GET", kUsers, c.page);
    // Allows 120 seconds, since one case makes ten thousand requests.
    auto users = run(admin_list_users(client_for(hs, "tok")), std::chrono::seconds(120));
    EXPECT_EQ(outcome(users), c.outcome);
    EXPECT_EQ(hs.requests().size(), c.requests);
  }

  // An empty page ends the list, whatever token it carries.
  FakeHomeserver hs;
  // `on_target` matches the query too, which lets the two pages have different answers.
  hs.on_target("GET", kFirstUsers, Reply::json(200, {{"users", users_of(2, "a")}, {"next_token", "2"}}));
  hs.on_target("GET", kFirstUsers + "&from=2", Reply::json(200, {{"users", json::array()}, {"next_token", "4"}}));
  auto users = run(admin_list_users(client_for(hs, "tok")));
  ASSERT_EQ(outcome(users), "ok");
  EXPECT_EQ(users->size(), 2u);
  EXPECT_EQ(hs.requests().size(), 2u);

  FakeHomeserver rooms;
  // The tokens run 1, 2, 1, so the room list meets its repeated token on page 3 just as the user
  // list does. They are numbers here, not strings.
  rooms.on("GET", kRooms, [](const RecordedRequest& r) {
    return Reply::json(200, {{"rooms", json::array({{{"room_id", "!r:hs"}, {"topic", nullptr}}})},
                             {"next_batch", from_of(r) == "1" ? 2 : 1}});
  });
  EXPECT_EQ(outcome(run(admin_list_rooms(client_for(rooms, "tok")))),
            "Matrix API error: the homeserver's paging did not end (page 3 gave a page token it had given before)");
}

TEST(WholeList, StopsOnceTheCallerHasGone) {
  FakeHomeserver hs;
  // Tokens keep rising by three and no page is empty, so within the test only the caller's leaving
  // ends the list.
  hs.on("GET", kUsers, [](const RecordedRequest& r) {
    const std::string from = from_of(r);
    return Reply::json(200, {{"users", users_of(3, "u")}, {"next_token", std::to_string((from.empty() ? 0 : std::stoi(from)) + 3)}});
  });
  std::atomic<int> asked{0};
  std::size_t seen = 0;
  // Answers false to the first two calls and true from the third on. It is asked after a page has
  // been handed over, so three pages of three users are seen, 9 in all, before the list stops.
  auto gone = [&asked] { return ++asked > 2; };
  auto visit = [&seen](std::span<const UserInfo> page, std::optional<std::uint64_t>) { seen += page.size(); };
  auto done = run(admin_visit_users(client_for(hs, "tok"), gone, visit));
  EXPECT_EQ(outcome(done), "the caller has gone; the list was not read further");
  EXPECT_EQ(hs.requests().size(), 3u);  // the first page, and one after each "still here"
  EXPECT_EQ(seen, 9u);

  FakeHomeserver rooms;
  // The room has no topic, so reading on would need a detail request and a block request; their
  // absence below shows that the caller is asked before those are sent.
  rooms.on("GET", kRooms, Reply::json(200, {{"rooms", json::array({{{"room_id", "!r:hs"}}})}, {"next_batch", 1}}));
  auto at_once = [] { return true; };
  auto ignore = [](std::span<const RoomInfo>, std::optional<std::uint64_t>) {};
  auto stopped = run(admin_visit_rooms(client_for(rooms, "tok"), at_once, ignore));
  EXPECT_EQ(outcome(stopped), "the caller has gone; the list was not read further");
  // The first page only: its rooms' details are not read for nobody.
  EXPECT_EQ(targets(rooms), std::vector<std::string>{kRooms + "?limit=100"});
}

}  // namespace
}  // namespace roomwell::matrix
