#include "methods.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "blocking.hpp"
#include "params.hpp"
#include "records.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/config.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::rpc {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultMessageLimit = 50;

MethodError service_failure(const ServiceError& error) { return {kServiceError, error.display()}; }

MethodError invalid_params(std::string_view prefix, const ConvertError& error) {
  std::string message(prefix);
  message += error.description;
  return {kInvalidParams, std::move(message)};
}

// --- Acknowledged requests: parameters checked, nothing else done. ---

// Every required parameter (all of them texts) in catalogue order; the first one missing is
// reported.
MethodOutcome acknowledge(const json& params, std::span<const catalogue::Param> params_list) {
  if (auto missing = first_missing_string(params, params_list)) return MethodError{kInvalidParams, std::move(*missing)};
  return json(true);
}

asio::awaitable<MethodOutcome> delete_user(ServiceState&, json params) {
  co_return acknowledge(params, catalogue::kDeleteUser);
}

asio::awaitable<MethodOutcome> reset_password(ServiceState&, json params) {
  co_return acknowledge(params, catalogue::kResetPassword);
}

asio::awaitable<MethodOutcome> toggle_room(ServiceState&, json params) {
  co_return acknowledge(params, catalogue::kToggleRoom);
}

// --- Service configuration and profiles. ---

asio::awaitable<MethodOutcome> get_config(ServiceState& state, json) {
  auto work = []() -> MethodOutcome {
    auto config = profile::load_config();
    if (!config.ok()) return service_failure(config.error());
    return to_json(*config);
  };
  auto outcome = co_await run_blocking(state.blocking, std::move(work));
  co_return std::move(outcome);
}

asio::awaitable<MethodOutcome> update_config(ServiceState& state, json params) {
  // The conversion runs on the pool too: the default socket path it may need reads the
  // environment and the user database.
  auto work = [params = std::move(params)]() -> MethodOutcome {
    auto config = to_config(params, [] { return profile::default_config().server_socket_path; });
    if (!config.ok()) return invalid_params("Invalid config: ", config.error());
    auto saved = profile::save_config(*config);
    if (!saved.ok()) return service_failure(saved.error());
    return json(true);
  };
  auto outcome = co_await run_blocking(state.blocking, std::move(work));
  co_return std::move(outcome);
}

asio::awaitable<MethodOutcome> list_profiles(ServiceState& state, json) {
  auto names = profile_names(state);
  json out(json::value_t::array);
  auto& elements = out.get_ref<json::array_t&>();
  elements.reserve(names.size());
  for (auto& name : names) elements.emplace_back(std::move(name));
  co_return std::move(out);
}

// --- Homeserver methods. ---

asio::awaitable<MethodOutcome> health(ServiceState& state, json params) {
  HealthReport report;
  report.profile = resolve_profile_name(state, params);
  auto client = co_await state.clients.get_client(state.profiles, report.profile);
  if (!client.ok()) co_return service_failure(client.error());
  // Probe failures mean "not reachable"; they are not reported.
  auto version = co_await matrix::get_server_version(*client);
  if (version.ok()) report.version = std::move(*version);
  auto server_name = co_await matrix::get_server_name(*client);
  if (server_name.ok()) report.server_name = std::move(*server_name);
  co_return to_json(report);
}

asio::awaitable<MethodOutcome> list_users(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto users = co_await matrix::search_users(std::move(*client), std::string());
  if (!users.ok()) co_return service_failure(users.error());
  co_return to_json_array(*users);
}

asio::awaitable<MethodOutcome> create_user(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  auto request = to_create_user_request(params);
  if (!request.ok()) co_return invalid_params("Invalid params: ", request.error());
  auto profile_it = state.profiles.find(name);
  if (profile_it == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  std::string token = profile_it->second.registration_token.value_or(std::string());
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto user_id = co_await matrix::register_user(std::move(*client), std::move(request->username),
                                                std::move(request->password), std::move(token));
  if (!user_id.ok()) co_return service_failure(user_id.error());
  // displayname and admin are checked but not applied: the new user is reported as created.
  matrix::UserInfo user;
  user.user_id = std::move(*user_id);
  co_return to_json(user);
}

asio::awaitable<MethodOutcome> list_rooms(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto rooms = co_await matrix::collect_rooms(std::move(*client));
  co_return to_json_array(rooms);
}

asio::awaitable<MethodOutcome> send_message(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  auto request = to_send_message_request(params);
  if (!request.ok()) co_return invalid_params("Invalid params: ", request.error());
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto event_id = co_await matrix::send_text_message(std::move(*client), std::move(request->room_id),
                                                     std::move(request->body));
  if (!event_id.ok()) co_return service_failure(event_id.error());
  co_return json(std::move(*event_id));
}

// A non-negative integer written without fraction or exponent; anything else gives the default.
std::uint64_t message_limit(const json& params) {
  const json* limit = find_member(params, catalogue::kLimit.name);
  if (limit == nullptr) return kDefaultMessageLimit;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer()) {
    const auto v = limit->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return kDefaultMessageLimit;
}

asio::awaitable<MethodOutcome> get_messages(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  if (auto missing = first_missing_string(params, catalogue::kGetMessages)) {
    co_return MethodError{kInvalidParams, std::move(*missing)};
  }
  const std::string* room_id = string_member(params, catalogue::kRoomId.name);  // required: present
  const std::uint64_t limit = message_limit(params);
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto messages = co_await matrix::get_room_messages(std::move(*client), *room_id, limit);
  if (!messages.ok()) co_return service_failure(messages.error());
  co_return to_json_array(*messages);
}

asio::awaitable<MethodOutcome> server_stats(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  // Every probe here degrades to a placeholder; none of their failures is reported.
  ServerStats stats;
  auto version = co_await matrix::get_server_version(*client);
  stats.version = version.ok() ? std::move(*version) : std::string("unknown");
  auto server_name = co_await matrix::get_server_name(*client);
  stats.server_name = server_name.ok() ? std::move(*server_name) : std::string("unknown");
  auto rooms = co_await matrix::get_public_rooms(*client);
  stats.total_rooms = rooms.ok() ? rooms->size() : 0;
  auto users = co_await matrix::search_users(std::move(*client), std::string());
  stats.total_users = users.ok() ? users->size() : 0;
  co_return to_json(stats);
}

using namespace catalogue;

constexpr MethodEntry kMethods[] = {
    {"health", &health, kProfileOnly},
    {"list_users", &list_users, kProfileOnly},
    {"create_user", &create_user, kCreateUser},
    {"delete_user", &delete_user, kDeleteUser},
    {"reset_password", &reset_password, kResetPassword},
    {"list_rooms", &list_rooms, kProfileOnly},
    {"disable_room", &toggle_room, kToggleRoom},
    {"enable_room", &toggle_room, kToggleRoom},
    {"send_message", &send_message, kSendMessage},
    {"get_messages", &get_messages, kGetMessages},
    {"server_stats", &server_stats, kProfileOnly},
    {"get_config", &get_config, {}},
    {"update_config", &update_config, kUpdateConfig},
    {"list_profiles", &list_profiles, {}},
};

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

Method find_method(std::string_view name) {
  for (const auto& entry : kMethods) {
    if (entry.name == name) return entry.method;
  }
  return nullptr;
}

std::string resolve_profile_name(const ServiceState& state, const json& params) {
  if (const std::string* name = string_member(params, catalogue::kProfile.name)) return *name;
  // The smallest name is the first of profile_names(); no need to sort them all.
  const auto& profiles = state.profiles;
  auto first = std::min_element(profiles.begin(), profiles.end(),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  return first == profiles.end() ? std::string("local") : first->first;
}

}  // namespace roomwell::rpc
