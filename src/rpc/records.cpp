/*
 * Builds the JSON objects for result records, one overload per record type, so that to_json_array
 * can pick the right one by its element type. Optional texts go through optional_text, which
 * writes null for an absent value, so a reader of the JSON finds the member either way. The
 * blocked state of a room is the exception, since its member can be left out.
 */
#include "records.hpp"

namespace roomwell::rpc {

using nlohmann::json;

namespace {

// Both branches are spelled as json because the conditional operator needs one common type.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json to_json(const matrix::UserInfo& user) {
  json out(json::value_t::object);
  out["deactivated"] = user.deactivated;
  out["displayname"] = optional_text(user.displayname);
  out["is_admin"] = user.is_admin;
  out["user_id"] = user.user_id;
  return out;
}

json to_json(const matrix::RoomInfo& room) {
  json out(json::value_t::object);
  // Two levels of optional: an empty outer one omits the member, an empty inner one writes null,
  // and otherwise the value itself is written.
  if (room.blocked) out["blocked"] = *room.blocked ? json(**room.blocked) : json(nullptr);
  out["is_public"] = room.is_public;
  out["members"] = room.members;
  out["name"] = optional_text(room.name);
  out["room_id"] = room.room_id;
  out["topic"] = optional_text(room.topic);
  return out;
}

json to_json(const matrix::MessageInfo& message) {
  json out(json::value_t::object);
  out["body"] = message.body;
  out["event_id"] = message.event_id;
  out["room_id"] = message.room_id;
  out["sender"] = message.sender;
  out["timestamp"] = message.timestamp;
  return out;
}

json to_json(const HealthReport& health) {
  const bool reachable = health.version.has_value();
  json out(json::value_t::object);
  out["healthy"] = reachable;
  out["profile"] = health.profile;
  out["server_name"] = optional_text(health.server_name);
  out["server_reachable"] = reachable;
  out["version"] = optional_text(health.version);
  return out;
}

json to_json(const ServerStats& stats) {
  json out(json::value_t::object);
  out["memory_usage"] = nullptr;
  out["server_name"] = stats.server_name;
  out["total_rooms"] = stats.total_rooms;
  out["total_users"] = stats.total_users;
  out["version"] = stats.version;
  return out;
}

json to_json(const profile::RoomwellConfig& config) {
  json out(json::value_t::object);
  out["server_socket_path"] = config.server_socket_path;
  out["ui_port"] = config.ui_port;
  return out;
}

}  // namespace roomwell::rpc
