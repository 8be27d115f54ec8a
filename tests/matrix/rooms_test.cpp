/*
 * Scripts a homeserver for each room operation and checks the requests it receives and the values
 * or error texts that come back. Much of it exercises collect_rooms, which lists the public
 * directory first and then the joined rooms missing from it, reading state and members for each of
 * those. `script` turns a RoomSet into scripted replies and the list they must produce, so one set
 * can be run at several bounds on requests in flight. Inside collect_rooms a failed request only
 * empties fields or leaves out entries, while the single operations report it as an error.
 */
#include "roomwell/matrix/client.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace roomwell::matrix {
namespace {

using fakes::FakeHomeserver;
using fakes::Reply;
using nlohmann::json;
using testing::client_for;
using testing::outcome;
using testing::run;

constexpr const char* kDirectory = "/_matrix/client/v3/publicRooms";
constexpr const char* kJoined = "/_matrix/client/v3/joined_rooms";

// Takes an id that is already percent-encoded and adds it as it stands, so the paths scripted here
// are the ones expected on the wire.
std::string room_path(const std::string& encoded_id, const std::string& rest) {
  return "/_matrix/client/v3/rooms/" + encoded_id + rest;
}

// One line per room, for readable comparisons. An absent name or topic shows as <null>, which
// keeps it distinct from an empty one.
std::string describe(const RoomInfo& r) {
  return r.room_id + "|" + r.name.value_or("<null>") + "|" + r.topic.value_or("<null>") + "|" +
         std::to_string(r.members) + "|" + (r.is_public ? "public" : "joined");
}

std::vector<std::string> describe(const std::vector<RoomInfo>& rooms) {
  std::vector<std::string> out;
  for (const auto& r : rooms) out.push_back(describe(r));
  return out;
}

TEST(CollectRooms, ComposesDirectoryAndJoinedRoomsWithTheirDegradations) {
  FakeHomeserver hs;
  // Each directory entry gives a room, however broken. A missing id becomes empty, counts of -1
  // and 2.5 become 0, a numeric name counts as absent, and the bare 5 gives a room with nothing
  // set. The next_batch token is not followed: one directory request is expected below.
  hs.on("POST", kDirectory,
        Reply::json(200, {{"chunk", json::array({
                                        {{"room_id", "!pub:hs"}, {"name", "Lobby"}, {"topic", "Hi"}, {"num_joined_members", 7}},
                                        {{"name", "No id"}, {"num_joined_members", -1}},
                                        {{"room_id", "!frac:hs"}, {"num_joined_members", 2.5}, {"name", 3}},
                                        5,
                                    })},
                          {"next_batch", "ignored"}}));
  // !pub:hs is already in the directory, so it is neither listed twice nor asked about. The 42 is
  // not a room id and is skipped.
  hs.on("GET", kJoined,
        Reply::json(200, {{"joined_rooms", json::array({"!pub:hs", "!denied:hs", 42, "!named:hs", "!quiet:hs"})}}));
  // A room whose state is refused stays in the list with its id alone, and its members are not
  // requested.
  hs.on("GET", room_path("%21denied%3Ahs", "/state"), Reply::json(403, {{"errcode", "M_FORBIDDEN"}}));
  // The first m.room.name event decides even though it holds no name, so the later "Second" is not
  // used and the name stays absent. The leading string is passed over.
  hs.on("GET", room_path("%21named%3Ahs", "/state"),
        Reply::json(200, json::array({
                             "junk",
                             {{"type", "m.room.name"}, {"content", json::object()}},
                             {{"type", "m.room.name"}, {"content", {{"name", "Second"}}}},
                             {{"type", "m.room.topic"}, {"content", {{"topic", "Talk"}}}},
                         })));
  // Of these three entries two are counted.
  hs.on("GET", room_path("%21named%3Ahs", "/members"),
        Reply::json(200, {{"chunk", json::array({
                                        {{"state_key", "@a:hs"}, {"content", {{"membership", "join"}}}},
                                        {{"state_key", "@b:hs"}, {"content", {{"membership", "leave"}}}},
                                        {{"content", {{"membership", "join"}}}},
                                    })}}));
  hs.on("GET", room_path("%21quiet%3Ahs", "/state"), Reply::json(200, json::array()));
  // A failing member list costs only the count, which becomes 0.
  hs.on("GET", room_path("%21quiet%3Ahs", "/members"), Reply::text(500, "<html>oops</html>"));

  // At a bound of 1 the requests go strictly one after another.
  auto rooms = run(collect_rooms(testing::client_with_bound(hs, "tok", 1)));
  EXPECT_EQ(describe(rooms), (std::vector<std::string>{
                                 "!pub:hs|Lobby|Hi|7|public",
                                 "|No id|<null>|0|public",
                                 "!frac:hs|<null>|<null>|0|public",
                                 "|<null>|<null>|0|public",
                                 "!denied:hs|<null>|<null>|0|joined",
                                 "!named:hs|<null>|Talk|2|joined",
                                 "!quiet:hs|<null>|<null>|0|joined",
                             }));

  std::vector<std::string> order;
  for (const auto& r : hs.requests()) {
    order.push_back(r.method + " " + r.target);
    // The directory request is left out here because its header has a test of its own, with and
    // without a token.
    if (r.path != kDirectory) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
    }
  }
  // The exact order can be compared only because of the bound of 1. The members of a room are
  // asked for straight after its state, before the next room begins.
  EXPECT_EQ(order, (std::vector<std::string>{
                       std::string("POST ") + kDirectory,
                       std::string("GET ") + kJoined,
                       "GET " + room_path("%21denied%3Ahs", "/state"),
                       "GET " + room_path("%21named%3Ahs", "/state"),
                       "GET " + room_path("%21named%3Ahs", "/members"),
                       "GET " + room_path("%21quiet%3Ahs", "/state"),
                       "GET " + room_path("%21quiet%3Ahs", "/members"),
                   }));
  auto directory = hs.requests("POST", kDirectory);
  ASSERT_EQ(directory.size(), 1u);
  // The body is compared as text, so this pins both the page size of 100 and the absence of any
  // other field.
  EXPECT_EQ(directory[0].body, R"({"limit":100})");
  EXPECT_EQ(directory[0].header("Content-Type"), "application/json");
}

// One joined room of a room set, and how the homeserver answers for it.
enum class Room {
  Named,         // name, topic and a member list
  StateRefused,  // the state request answers 403
  MembersFail,   // the member request fails (an HTML page)
  AlsoPublic,    // in the directory too
  Bare,          // no name or topic
};

struct RoomSet {
  std::string name;
  std::vector<Room> joined;
  bool directory_down = false;
};

// The two forms of one id must stay in step: "!r3:hs" goes into JSON bodies and "%21r3%3Ahs" into
// paths.
std::string id_of(std::size_t i) { return "!r" + std::to_string(i) + ":hs"; }
std::string encoded_id_of(std::size_t i) { return "%21r" + std::to_string(i) + "%3Ahs"; }

// Scripts `hs` for `set` and returns the expected list. Later rooms answer sooner, so that
// answers arrive out of order.
std::vector<std::string> script(FakeHomeserver& hs, const RoomSet& set) {
  const std::size_t n = set.joined.size();
  // For 25 rooms, room 0 waits 25 ms and room 24 waits 1 ms. A collector that listed rooms as
  // their answers arrived would give them in the wrong order.
  auto late = [n](std::size_t i) { return std::chrono::milliseconds(n - i); };
  // The lobby is public but not joined, so the directory adds a room even when the account has
  // joined none.
  json chunk = json::array({{{"room_id", "!lobby:hs"}, {"name", "Lobby"}, {"num_joined_members", 40}}});
  std::vector<std::string> listed = {"!lobby:hs|Lobby|<null>|40|public"};
  // Kept apart from `listed` because directory rooms come first in the result, wherever they stand
  // among the joined ones.
  std::vector<std::string> joined_entries;
  json joined = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = id_of(i);
    const std::string number = std::to_string(i);
    const std::string state = room_path(encoded_id_of(i), "/state");
    const std::string members = room_path(encoded_id_of(i), "/members");
    joined.push_back(id);
    const json named = json::array({{{"type", "m.room.name"}, {"content", {{"name", "Room " + number}}}},
                                    {{"type", "m.room.topic"}, {"content", {{"topic", "Topic " + number}}}}});
    json member_chunk = json::array();
    // Room i has i % 3 + 1 members: for room 4 the loop runs for m = 0 and 1, which makes two. The
    // entries have no content, and they are still counted.
    for (std::size_t m = 0; m <= i % 3; ++m) member_chunk.push_back({{"state_key", "@u" + std::to_string(m) + ":hs"}});
    const Reply member_list = Reply::json(200, {{"chunk", member_chunk}}).after(late(i));
    const std::string count = std::to_string(i % 3 + 1);
    const std::string refused = id + "|<null>|<null>|0|joined";
    switch (set.joined[i]) {
      case Room::Named:
        hs.on("GET", state, Reply::json(200, named).after(late(i)));
        hs.on("GET", members, member_list);
        joined_entries.push_back(id + "|Room " + number + "|Topic " + number + "|" + count + "|joined");
        break;
      case Room::StateRefused:
        hs.on("GET", state, Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}}).after(late(i)));
        // No member reply is scripted, since a room with a refused state must not be asked for its
        // members.
        joined_entries.push_back(refused);
        break;
      case Room::MembersFail:
        hs.on("GET", state, Reply::json(200, named).after(late(i)));
        hs.on("GET", members, Reply::text(500, "<html>oops</html>").after(late(i)));
        // Name and topic survive from the state answer; only the count falls back to 0.
        joined_entries.push_back(id + "|Room " + number + "|Topic " + number + "|0|joined");
        break;
      case Room::AlsoPublic:
        // Asked for only when the directory is down.
        hs.on("GET", state, Reply::json(404, {{"errcode", "M_NOT_FOUND"}}).after(late(i)));
        chunk.push_back({{"room_id", id}, {"name", "Public " + number}, {"num_joined_members", i}});
        listed.push_back(id + "|Public " + number + "|<null>|" + number + "|public");
        // Without the directory this room is known only from the joined list, and its 404 leaves
        // the same bare entry as a 403 does.
        if (set.directory_down) joined_entries.push_back(refused);
        break;
      case Room::Bare:
        hs.on("GET", state, Reply::json(200, json::array()).after(late(i)));
        hs.on("GET", members, member_list);
        joined_entries.push_back(id + "|<null>|<null>|" + count + "|joined");
        break;
    }
  }
  // With the directory down the lobby and the public names are lost, but the joined rooms must
  // still be listed.
  if (set.directory_down) {
    hs.on("POST", kDirectory, Reply::json(502, {{"error", "down"}}));
    listed.clear();
  } else {
    hs.on("POST", kDirectory, Reply::json(200, {{"chunk", chunk}}));
  }
  hs.on("GET", kJoined, Reply::json(200, {{"joined_rooms", joined}}));
  listed.insert(listed.end(), joined_entries.begin(), joined_entries.end());
  return listed;
}

TEST(CollectRooms, RequestsInFlightTogetherGiveTheSequentialAnswer) {
  using enum Room;
  std::vector<Room> mixed;
  for (int i = 0; i < 5; ++i) {
    // Taking the kinds in turn puts a failing room next to a working one throughout: five kinds
    // five times over, 25 rooms.
    for (Room r : {Named, StateRefused, MembersFail, AlsoPublic, Bare}) mixed.push_back(r);
  }
  const RoomSet sets[] = {
      {"mixed, 25 rooms", mixed},
      {"mixed, directory down", mixed, true},
      {"one room", {Named}},
      {"no joined room", {}},
      {"every joined room public", {AlsoPublic, AlsoPublic, AlsoPublic}},
      {"every state refused", std::vector<Room>(12, StateRefused)},
      {"every member list failing", std::vector<Room>(9, MembersFail)},
      {"bare rooms", std::vector<Room>(10, Bare)},
  };
  for (const RoomSet& set : sets) {
    FakeHomeserver hs;
    const std::vector<std::string> expected = script(hs, set);
    std::vector<std::string> sequential;
    // The bound of 1 must come first, since its answer is the one the others are compared with. 64
    // is more than the largest set has rooms, so there the bound itself no longer holds a room
    // back.
    for (std::size_t bound : {1u, 3u, 8u, 64u}) {
      SCOPED_TRACE(set.name + ", bound " + std::to_string(bound));
      // Clears the log but not the script, so the positions searched for below belong to this
      // bound alone.
      hs.clear_requests();
      auto rooms = describe(run(collect_rooms(testing::client_with_bound(hs, "tok", bound))));
      if (bound == 1) sequential = rooms;
      EXPECT_EQ(rooms, sequential);
      // The comparison with the scripted list is needed too: on its own, agreement with the
      // sequential run would also hold if every bound were wrong in the same way.
      EXPECT_EQ(rooms, expected);
      EXPECT_LE(hs.max_in_flight(), bound);

      // Each room's member request follows its state request, and only a readable state has one.
      const auto sent = hs.requests();
      for (std::size_t i = 0; i < set.joined.size(); ++i) {
        const std::string state = room_path(encoded_id_of(i), "/state");
        const std::string members = room_path(encoded_id_of(i), "/members");
        // Positions in the request log. Both stay empty for a room that the directory already
        // listed, since nothing is asked about it.
        std::optional<std::size_t> state_at, members_at;
        for (std::size_t k = 0; k < sent.size(); ++k) {
          if (sent[k].path == state) state_at = k;
          if (sent[k].path == members) members_at = k;
        }
        // A room without a member request passes here; whether one was due shows in the expected
        // member count above.
        if (members_at) {
          ASSERT_TRUE(state_at) << members;
          EXPECT_LT(*state_at, *members_at) << members;
        }
      }
    }
  }
}

TEST(CollectRooms, KeepsUpToTheBoundInFlight) {
  // Enough slow rooms that the bound is reached; a bound of 1 never has two in flight.
  FakeHomeserver hs;
  script(hs, RoomSet{"slow", std::vector<Room>(24, Room::Named)});
  // Room 0 holds its place for 300 ms, which gives the other rooms time to overlap it when the
  // bound is 8. An empty state is still a readable one, so its member request follows.
  hs.on("GET", room_path(encoded_id_of(0), "/state"), Reply::json(200, json::array()).after(std::chrono::milliseconds(300)));
  for (std::size_t bound : {1u, 8u}) {
    SCOPED_TRACE(bound);
    hs.clear_requests();
    run(collect_rooms(testing::client_with_bound(hs, "tok", bound)));
    // The directory, the joined list, and then state and members for each of 24 rooms: 50 requests
    // at either bound.
    EXPECT_EQ(hs.requests().size(), 2u + 2 * 24);
    if (bound == 1) {
      EXPECT_EQ(hs.max_in_flight(), 1u);
    } else {
      // How many requests really overlap depends on timing, so the test asks for more than one and
      // at most the bound, not for exactly 8.
      EXPECT_GT(hs.max_in_flight(), 1u);
      EXPECT_LE(hs.max_in_flight(), bound);
    }
  }
}

TEST(CollectRooms, TheNextCallReusesTheBoundsConnections) {
  // Slow state answers keep every lane busy at once, so a call needs a connection per lane over
  // HTTP/1.1; the pool must keep them all for the next call, over plain HTTP and over TLS.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeHomeserver hs(FakeHomeserver::Options{.tls = tls});
    constexpr std::size_t kRooms = 24;
    script(hs, RoomSet{"slow", std::vector<Room>(kRooms, Room::Named)});
    for (std::size_t i = 0; i < kRooms; ++i) {
      // Replaces the state replies that `script` set, so that each takes the same 20 ms and the
      // lanes stay busy together.
      hs.on("GET", room_path(encoded_id_of(i), "/state"),
            Reply::json(200, json::array()).after(std::chrono::milliseconds(20)));
    }
    MatrixClient client = client_for(hs, "tok");
    // Gives the client a bound of 8 and the server's certificate, which the TLS run needs to
    // connect. Both calls below must go through this one HttpClient, because the connections to be
    // reused live in it.
    client.http = std::make_shared<HttpClient>(testing::driver(),
                                               HttpClientOptions{kDefaultTotalTimeoutMs, hs.certificate_pem(), 8});
    run(collect_rooms(client));
    // Read between the two calls: the first may open from 2 to 8 connections, and the second must
    // leave this number as it is.
    const std::size_t opened = hs.connection_count();
    EXPECT_GT(opened, 1u);
    EXPECT_LE(opened, 8u);
    run(collect_rooms(client));
    EXPECT_EQ(hs.connection_count(), opened);
    // Two calls of 2 + 48 requests make 100, which shows that the second call did its full work
    // over the old connections.
    EXPECT_EQ(hs.requests().size(), 2 * (2 + 2 * kRooms));
  }
}

TEST(CollectRooms, DirectoryRequestCarriesTheTokenOnlyWhenThereIsOne) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    Reply directory;
    std::vector<std::string> rooms;
    std::size_t requests;
  };
  const Reply listed = Reply::json(200, {{"chunk", json::array({{{"room_id", "!a:hs"}, {"num_joined_members", 3}}})}});
  // Without a token the joined rooms cannot be asked for, so the directory request is the only
  // one; with a token there are two. A refused directory or a dropped connection gives an empty
  // list, and with a token the joined rooms are still requested.
  const Case cases[] = {
      {"no token", std::nullopt, listed, {"!a:hs|<null>|<null>|3|public"}, 1},
      {"no token, directory refused", std::nullopt, Reply::json(401, {{"errcode", "M_MISSING_TOKEN"}}), {}, 1},
      {"token", "tok", listed, {"!a:hs|<null>|<null>|3|public"}, 2},
      {"token, directory down", "tok", Reply::close(), {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    hs.on("POST", kDirectory, c.directory);
    hs.on("GET", kJoined, Reply::json(200, {{"joined_rooms", json::array()}}));
    auto rooms = run(collect_rooms(client_for(hs, c.token)));
    EXPECT_EQ(describe(rooms), c.rooms);
    EXPECT_EQ(hs.requests().size(), c.requests);
    auto directory = hs.requests("POST", kDirectory);
    ASSERT_EQ(directory.size(), 1u);
    // Without a token the header must be absent altogether, not present with an empty value.
    EXPECT_EQ(directory[0].header("Authorization"), c.token ? std::optional("Bearer " + *c.token) : std::nullopt);
  }
}

TEST(PublicRooms, RefusalMapsToAnApiError) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // The homeserver's own error text is used when it gives one, and a fixed text when it does not.
  // A chunk that is not a list reads as an empty directory, not as an error.
  const Case cases[] = {
      {Reply::json(403, {{"error", "Not allowed"}}), "Matrix API error: Not allowed"},
      {Reply::json(500, {{"errcode", "M_UNKNOWN"}}), "Matrix API error: Public rooms fetch failed"},
      {Reply::json(200, {{"chunk", "not a list"}}), "ok"},
  };
  for (const Case& c : cases) {
    FakeHomeserver hs;
    hs.on("POST", kDirectory, c.reply);
    auto rooms = run(get_public_rooms(client_for(hs)));
    EXPECT_EQ(outcome(rooms), c.outcome);
    if (rooms.ok()) {
      EXPECT_TRUE(rooms->empty());
    }
  }
}

TEST(RoomMessages, KeepsTextMessagesInHistoryOrder) {
  FakeHomeserver hs;
  // Only entries whose content has msgtype m.text are kept, so $2, $3, $9 and the bare string drop
  // out. A kept message with unreadable fields is not dropped: numbers in place of an id, sender
  // or body give empty strings. A missing time, 1.5, and 9223372036854775808, one more than a
  // signed 64-bit integer holds, give 0, while -5 is kept.
  hs.set_default(Reply::json(
      200, {{"chunk", json::array({
                          {{"event_id", "$1"}, {"sender", "@a:hs"}, {"origin_server_ts", 10},
                           {"content", {{"msgtype", "m.text"}, {"body", "newest"}}}},
                          {{"event_id", "$2"}, {"content", {{"msgtype", "m.notice"}, {"body", "n"}}}},
                          {{"event_id", "$3"}, {"type", "m.room.message"}},
                          {{"event_id", "$4"}, {"content", {{"msgtype", "m.text"}, {"body", "no time"}}}},
                          {{"event_id", "$5"}, {"origin_server_ts", 9223372036854775808ull},
                           {"content", {{"msgtype", "m.text"}}}},
                          {{"event_id", 7}, {"sender", 5}, {"origin_server_ts", -5},
                           {"content", {{"msgtype", "m.text"}, {"body", 3}}}},
                          {{"event_id", "$8"}, {"origin_server_ts", 1.5}, {"content", {{"msgtype", "m.text"}}}},
                          {{"event_id", "$9"}, {"content", "m.text"}},
                          "junk",
                      })}}));
  // A limit of 0 is sent as it is, not replaced by a default or left out, as the target below
  // shows.
  auto messages = run(get_room_messages(client_for(hs, "tok"), "!r:hs", 0));
  ASSERT_EQ(outcome(messages), "ok");
  std::vector<std::string> got;
  for (const auto& m : messages.value()) {
    got.push_back(m.event_id + "|" + m.sender + "|" + m.body + "|" + std::to_string(m.timestamp) + "|" + m.room_id);
  }
  // Five of the nine entries remain, newest first as the homeserver gave them. The room id comes
  // from the call, since the events carry none.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "$1|@a:hs|newest|10|!r:hs",
                     "$4||no time|0|!r:hs",
                     "$5|||0|!r:hs",
                     "|||-5|!r:hs",
                     "$8|||0|!r:hs",
                 }));
  auto sent = hs.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, room_path("%21r%3Ahs", "/messages?dir=b&limit=0"));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

TEST(RoomMessages, LimitAndRefusals) {
  struct Case {
    std::uint64_t limit;
    Reply reply;
    std::string query;
    std::string outcome;
  };
  // The largest 64-bit limit must reach the query digit for digit. An error field that is not
  // text, such as 7, gives the fixed message. A body that is not JSON is reported as a connection
  // failure, whatever its status.
  const Case cases[] = {
      {10, Reply::json(200, {{"chunk", json::array()}}), "?dir=b&limit=10", "ok"},
      {18446744073709551615ull, Reply::json(200, json::object()), "?dir=b&limit=18446744073709551615", "ok"},
      // A room the account may not read is an error, not an empty history.
      {50, Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "not joined"}}), "?dir=b&limit=50",
       "Matrix API error: not joined"},
      {50, Reply::json(404, {{"errcode", "M_NOT_FOUND"}}), "?dir=b&limit=50", "Matrix API error: Messages fetch failed"},
      {50, Reply::json(500, {{"error", 7}}), "?dir=b&limit=50", "Matrix API error: Messages fetch failed"},
      {50, Reply::text(502, "<html>Bad gateway</html>"), "?dir=b&limit=50",
       "Connection failed: response body is not JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    FakeHomeserver hs;
    hs.set_default(c.reply);
    auto messages = run(get_room_messages(client_for(hs, "tok"), "!r:hs", c.limit));
    ASSERT_EQ(outcome(messages), c.outcome);
    if (messages.ok()) {
      EXPECT_TRUE(messages->empty());
    }
    auto sent = hs.requests();
    // Exactly one request for failures as well: a 500 or 502 is not tried again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, room_path("%21r%3Ahs", "/messages" + c.query));
  }
}

TEST(RoomOperations, NeedATokenAndSendNothingWithout) {
  FakeHomeserver hs;
  // Built without a token. Each operation has to notice that before it sends anything, which the
  // empty request log confirms at the end.
  MatrixClient client = client_for(hs);
  EXPECT_EQ(outcome(run(get_joined_rooms(client))), "No access token set");
  EXPECT_EQ(outcome(run(get_room_state(client, "!r:hs"))), "No access token set");
  EXPECT_EQ(outcome(run(get_room_members(client, "!r:hs"))), "No access token set");
  EXPECT_EQ(outcome(run(get_room_messages(client, "!r:hs", 5))), "No access token set");
  EXPECT_EQ(outcome(run(send_text_message(client, "!r:hs", "hi"))), "No access token set");
  EXPECT_TRUE(hs.requests().empty());
}

TEST(SendTextMessage, RoomIdIsOnePathSegment) {
  struct Case {
    std::string room_id;
    std::string encoded;
  };
  // The second id holds characters that would otherwise end the path, start a query or a fragment,
  // or pass for an escape. Encoding is per byte, so the two bytes of the accented letter become
  // %C3%A9, while dots stay as they are.
  const Case cases[] = {
      {"!abc:example.org", "%21abc%3Aexample.org"},
      {"!a/b?c#d%e..f g\xC3\xA9:hs", "%21a%2Fb%3Fc%23d%25e..f%20g%C3%A9%3Ahs"},
      // libcurl must not fold a ".." segment into the path before it.
      {"..", ".."},
  };
  // The first group takes whatever stands between /rooms/ and /send, slashes included, so an id
  // that was split into segments still matches and then fails the comparison with `encoded`. The
  // last segment is the transaction id, a number without leading zeros after its prefix.
  const std::regex target_re("/_matrix/client/v3/rooms/(.*)/send/m\\.room\\.message/(tavro_[1-9][0-9]*)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room_id);
    FakeHomeserver hs;
    hs.set_default(Reply::json(200, {{"event_id", "$new"}}));
    auto sent = run(send_text_message(client_for(hs, "tok"), c.room_id, "hello \"there\""));
    ASSERT_EQ(outcome(sent), "ok");
    EXPECT_EQ(sent.value(), "$new");
    auto requests = hs.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.target, m, target_re)) << r.target;
    EXPECT_EQ(m[1].str(), c.encoded);
    // Text comparison works because nlohmann::json keeps object keys sorted, which puts body
    // before msgtype. The quotes in the message must arrive escaped.
    EXPECT_EQ(r.body, R"({"body":"hello \"there\"","msgtype":"m.text"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }
}

TEST(SendTextMessage, AnswersMapToEventIdOrError) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // A 200 answer is a success only with an event_id that is a string; a missing one and the number
  // 5 give the same error.
  const Case cases[] = {
      {Reply::json(200, {{"event_id", "$e"}}), "ok"},
      {Reply::json(200, json::object()), "Matrix API error: No event_id in response"},
      {Reply::json(200, {{"event_id", 5}}), "Matrix API error: No event_id in response"},
      {Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "not in room"}}), "Matrix API error: not in room"},
      {Reply::json(500, {{"errcode", "M_UNKNOWN"}}), "Matrix API error: Send failed"},
  };
  for (const Case& c : cases) {
    FakeHomeserver hs;
    hs.set_default(c.reply);
    auto sent = run(send_text_message(client_for(hs, "tok"), "!r:hs", "x"));
    EXPECT_EQ(outcome(sent), c.outcome);
  }
}

TEST(SendTextMessage, TwoQuickSendsAreTwoTransactions) {
  FakeHomeserver hs;
  hs.set_default(Reply::json(200, {{"event_id", "$e"}}));
  MatrixClient client = client_for(hs, "tok");
  auto first = run(send_text_message(client, "!r:hs", "one"));
  auto second = run(send_text_message(client, "!r:hs", "two"));
  ASSERT_TRUE(first.ok() && second.ok());
  auto requests = hs.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The transaction id is the part that differs. The Matrix protocol treats a repeated id from the
  // same client as a resend, so a shared one would lose the second message.
  EXPECT_NE(requests[0].target, requests[1].target);
}

TEST(SendTextMessage, TextThatIsNotUtf8IsNotSent) {
  FakeHomeserver hs;
  // The byte 0xFF cannot occur in UTF-8, so no JSON body can be made from this text. The call
  // fails before a request goes out, and the text is not altered to make it fit.
  auto sent = run(send_text_message(client_for(hs, "tok"), "!r:hs", "bad \xFF byte"));
  EXPECT_EQ(outcome(sent), "Connection failed: request body is not valid UTF-8");
  EXPECT_TRUE(hs.requests().empty());
}

}  // namespace
}  // namespace roomwell::matrix
