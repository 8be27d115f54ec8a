#include "methods.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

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

asio::awaitable<MethodOutcome> delete_user(ServiceState&, json params) {
  if (string_member(params, "user_id") == nullptr) co_return MethodError{kInvalidParams, "Missing user_id"};
  co_return json(true);
}

asio::awaitable<MethodOutcome> reset_password(ServiceState&, json params) {
  if (string_member(params, "user_id") == nullptr) co_return MethodError{kInvalidParams, "Missing user_id"};
  if (string_member(params, "new_password") == nullptr) co_return MethodError{kInvalidParams, "Missing new_password"};
  co_return json(true);
}

asio::awaitable<MethodOutcome> toggle_room(ServiceState&, json params) {
  if (string_member(params, "room_id") == nullptr) co_return MethodError{kInvalidParams, "Missing room_id"};
  co_return json(true);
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

// `url` without a `user:password@` part in its authority: a description may be shown to anyone
// who can reach the socket, the credentials in a URL may not.
std::string without_userinfo(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

asio::awaitable<MethodOutcome> describe_profiles(ServiceState& state, json) {
  json out(json::value_t::array);
  for (const auto& name : profile_names(state)) {
    const profile::ProfileConfig& config = state.profiles.at(name);
    json entry = json::object();
    auto api = profile::admin_api_name(config.admin_api);
    entry["admin_api"] = api ? json(std::move(*api)) : json(nullptr);
    entry["has_registration_token"] = config.registration_token.has_value() && !config.registration_token->empty();
    entry["name"] = name;
    entry["server_url"] = without_userinfo(config.server_url);
    entry["username"] = config.username;
    out.push_back(std::move(entry));
  }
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
  const json* limit = find_member(params, "limit");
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
  const std::string* room_id = string_member(params, "room_id");
  if (room_id == nullptr) co_return MethodError{kInvalidParams, "Missing room_id"};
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

struct MethodEntry {
  std::string_view name;
  Method method;
};

constexpr MethodEntry kMethods[] = {
    {"health", &health},
    {"list_users", &list_users},
    {"create_user", &create_user},
    {"delete_user", &delete_user},
    {"reset_password", &reset_password},
    {"list_rooms", &list_rooms},
    {"disable_room", &toggle_room},
    {"enable_room", &toggle_room},
    {"send_message", &send_message},
    {"get_messages", &get_messages},
    {"server_stats", &server_stats},
    {"get_config", &get_config},
    {"update_config", &update_config},
    {"list_profiles", &list_profiles},
    {"describe_profiles", &describe_profiles},
};

}  // namespace

Method find_method(std::string_view name) {
  for (const auto& entry : kMethods) {
    if (entry.name == name) return entry.method;
  }
  return nullptr;
}

}  // namespace roomwell::rpc
