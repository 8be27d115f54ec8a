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

std::string room_path(const std::string& encoded_id, const std::string& rest) {
  return "/_matrix/client/v3/rooms/" + encoded_id + rest;
}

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
  hs.on("POST", kDirectory,
        Reply::json(200, {{"chunk", json::array({
                                        {{"room_id", "!pub:hs"}, {"name", "Lobby"}, {"topic", "Hi"}, {"num_joined_members", 7}},
                                        {{"name", "No id"}, {"num_joined_members", -1}},
                                        {{"room_id", "!frac:hs"}, {"num_joined_members", 2.5}, {"name", 3}},
                                        5,
                                    })},
                          {"next_batch", "ignored"}}));
  hs.on("GET", kJoined,
        Reply::json(200, {{"joined_rooms", json::array({"!pub:hs", "!denied:hs", 42, "!named:hs", "!quiet:hs"})}}));
  hs.on("GET", room_path("%21denied%3Ahs", "/state"), Reply::json(403, {{"errcode", "M_FORBIDDEN"}}));
  hs.on("GET", room_path("%21named%3Ahs", "/state"),
        Reply::json(200, json::array({
                             "junk",
                             {{"type", "m.room.name"}, {"content", json::object()}},
                             {{"type", "m.room.name"}, {"content", {{"name", "Second"}}}},
                             {{"type", "m.room.topic"}, {"content", {{"topic", "Talk"}}}},
                         })));
  hs.on("GET", room_path("%21named%3Ahs", "/members"),
        Reply::json(200, {{"chunk", json::array({
                                        {{"state_key", "@a:hs"}, {"content", {{"membership", "join"}}}},
                                        {{"state_key", "@b:hs"}, {"content", {{"membership", "leave"}}}},
                                        {{"content", {{"membership", "join"}}}},
                                    })}}));
  hs.on("GET", room_path("%21quiet%3Ahs", "/state"), Reply::json(200, json::array()));
  hs.on("GET", room_path("%21quiet%3Ahs", "/members"), Reply::text(500, "<html>oops</html>"));

  auto rooms = run(collect_rooms(client_for(hs, "tok")));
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
    if (r.path != kDirectory) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
    }
  }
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
  EXPECT_EQ(directory[0].body, R"({"limit":100})");
  EXPECT_EQ(directory[0].header("Content-Type"), "application/json");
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
    EXPECT_EQ(directory[0].header("Authorization"), c.token ? std::optional("Bearer " + *c.token) : std::nullopt);
  }
}

TEST(PublicRooms, RefusalMapsToAnApiError) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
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
  auto messages = run(get_room_messages(client_for(hs, "tok"), "!r:hs", 0));
  ASSERT_EQ(outcome(messages), "ok");
  std::vector<std::string> got;
  for (const auto& m : messages.value()) {
    got.push_back(m.event_id + "|" + m.sender + "|" + m.body + "|" + std::to_string(m.timestamp) + "|" + m.room_id);
  }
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
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, room_path("%21r%3Ahs", "/messages" + c.query));
  }
}

TEST(RoomOperations, NeedATokenAndSendNothingWithout) {
  FakeHomeserver hs;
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
  const Case cases[] = {
      {"!abc:example.org", "%21abc%3Aexample.org"},
      {"!a/b?c#d%e..f g\xC3\xA9:hs", "%21a%2Fb%3Fc%23d%25e..f%20g%C3%A9%3Ahs"},
      // libcurl must not fold a ".." segment into the path before it.
      {"..", ".."},
  };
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
  EXPECT_NE(requests[0].target, requests[1].target);
}

TEST(SendTextMessage, TextThatIsNotUtf8IsNotSent) {
  FakeHomeserver hs;
  auto sent = run(send_text_message(client_for(hs, "tok"), "!r:hs", "bad \xFF byte"));
  EXPECT_EQ(outcome(sent), "Connection failed: request body is not valid UTF-8");
  EXPECT_TRUE(hs.requests().empty());
}

}  // namespace
}  // namespace roomwell::matrix
