#pragma once
// Result records written as JSON objects: members in byte order of their names (the JSON value
// keeps them so), absent optional members written as null.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/config.hpp"

namespace roomwell::rpc {

struct HealthReport {
  std::optional<std::string> server_name;
  std::optional<std::string> version;
  std::string profile;
};

struct ServerStats {
  std::uint64_t total_users = 0;
  std::uint64_t total_rooms = 0;
  std::string server_name;
  std::string version;
};

nlohmann::json to_json(const matrix::UserInfo& user);
nlohmann::json to_json(const matrix::RoomInfo& room);
nlohmann::json to_json(const matrix::MessageInfo& message);
// healthy and server_reachable are both true exactly when a version was obtained.
nlohmann::json to_json(const HealthReport& health);
// memory_usage is always null.
nlohmann::json to_json(const ServerStats& stats);
nlohmann::json to_json(const profile::RoomwellConfig& config);

template <typename T>
nlohmann::json to_json_array(const std::vector<T>& items) {
  nlohmann::json out(nlohmann::json::value_t::array);
  auto& elements = out.get_ref<nlohmann::json::array_t&>();
  elements.reserve(items.size());
  for (const auto& item : items) elements.push_back(to_json(item));
  return out;
}

}  // namespace roomwell::rpc
