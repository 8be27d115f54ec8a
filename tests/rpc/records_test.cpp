/*
 * Fixes the exact JSON text of the records sent in answers. Each record is turned into a JSON
 * value by to_json or to_json_array, dumped without whitespace and compared as a string, so a
 * renamed, added or dropped member fails. Some members are not copied from a field but derived or
 * constant, such as the health flags and memory_usage.
 */
#include "records.hpp"

#include <gtest/gtest.h>

namespace roomwell::rpc {
namespace {

TEST(Records, WrittenWithSortedMembersAndNullForAbsent) {
  matrix::UserInfo user{"@u:x", std::nullopt, true, false};
  matrix::UserInfo named{"@v:x", "Vee", false, true};
  // With std::nullopt as its last value the room is written without any "blocked" member.
  matrix::RoomInfo room{"!r:x", std::nullopt, "t", 3, true, std::nullopt};
  matrix::RoomInfo bare{"!s:x", "Name", std::nullopt, 0, false, std::nullopt};
  // Admin listings say whether the room is blocked, or null when that could not be read.
  matrix::RoomInfo blocked{"!b:x", "B", std::nullopt, 1, false, std::optional<bool>(true)};
  // An empty optional passed as the value, unlike std::nullopt, keeps the member and writes
  // "blocked":null.
  matrix::RoomInfo unknown{"!u:x", "U", std::nullopt, 1, false, std::optional<bool>()};
  // The timestamp does not fit in 32 bits and must come out as a whole number with all its digits.
  matrix::MessageInfo message{"$e", "@u:x", "hi", 1700000000123, "!r:x"};
  HealthReport up{"example.org", "1.2.3", "a"};
  HealthReport down{std::nullopt, std::nullopt, "lab"};
  // A server name alone is not enough: without a version, healthy and server_reachable are both
  // written false, as they are for the report with neither.
  HealthReport name_only{"example.org", std::nullopt, "a"};
  // No memory figure is given here, yet the text holds "memory_usage":null.
  ServerStats stats{7, 2, "example.org", "1.2.3"};
  profile::RoomwellConfig config{4000, "/run/x \"q\".sock"};

  const std::pair<nlohmann::json, const char*> cases[] = {
      {to_json(user), R"({"deactivated":false,"displayname":null,"is_admin":true,"user_id":"@u:x"})"},
      {to_json(named), R"({"deactivated":true,"displayname":"Vee","is_admin":false,"user_id":"@v:x"})"},
      {to_json(room), R"({"is_public":true,"members":3,"name":null,"room_id":"!r:x","topic":"t"})"},
      {to_json(bare), R"({"is_public":false,"members":0,"name":"Name","room_id":"!s:x","topic":null})"},
      {to_json(blocked), R"({"blocked":true,"is_public":false,"members":1,"name":"B","room_id":"!b:x","topic":null})"},
      {to_json(unknown), R"({"blocked":null,"is_public":false,"members":1,"name":"U","room_id":"!u:x","topic":null})"},
      {to_json(message),
       R"({"body":"hi","event_id":"$e","room_id":"!r:x","sender":"@u:x","timestamp":1700000000123})"},
      {to_json(up),
       R"({"healthy":true,"profile":"a","server_name":"example.org","server_reachable":true,"version":"1.2.3"})"},
      {to_json(down), R"({"healthy":false,"profile":"lab","server_name":null,"server_reachable":false,"version":null})"},
      {to_json(name_only),
       R"({"healthy":false,"profile":"a","server_name":"example.org","server_reachable":false,"version":null})"},
      {to_json(stats),
       R"({"memory_usage":null,"server_name":"example.org","total_rooms":2,"total_users":7,"version":"1.2.3"})"},
      {to_json(config), R"({"server_socket_path":"/run/x \"q\".sock","ui_port":4000})"},
      {to_json_array(std::vector<matrix::UserInfo>{}), "[]"},
      {to_json_array(std::vector<matrix::RoomInfo>{room, bare}),
       R"([{"is_public":true,"members":3,"name":null,"room_id":"!r:x","topic":"t"},)"
       R"({"is_public":false,"members":0,"name":"Name","room_id":"!s:x","topic":null}])"},
  };
  // The JSON library keeps object members sorted by key, so the expected texts list them
  // alphabetically, not in the order of the struct's fields.
  for (const auto& [value, text] : cases) EXPECT_EQ(value.dump(), text);
}

}  // namespace
}  // namespace roomwell::rpc
