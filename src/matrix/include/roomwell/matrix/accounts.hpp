#pragma once
// One account looked at closely (details, devices, sessions, rooms), the changes an operator
// makes to it (log devices out, administrator rights, shadow-ban), and registration tokens,
// through the homeserver's administration API. Records come back in the shape the service
// answers with: every member the homeserver sent in another type, or left out, is null (flags
// read 0/1 as booleans), so nothing the homeserver says is passed on unchecked. Ids go into
// paths as one encoded segment; the caller checks their form first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

// Most device ids one logout call names (the homeserver takes them in one request).
inline constexpr std::size_t kMaxDeviceIds = 1000;

// {user_id, displayname, avatar_url, admin, deactivated, shadow_banned, creation_ts, user_type,
// threepids, devices, last_seen_ts}: the account record, its device count and the latest time
// over its sessions (null without one), three requests in flight together. `creation_ts` is as
// the homeserver keeps it (Synapse: seconds).
boost::asio::awaitable<SResult<nlohmann::json>> admin_get_user(MatrixClient client, std::string user_id);

// [{device_id, display_name, last_seen_ip, last_seen_ts, last_seen_user_agent}] in the
// homeserver's order.
boost::asio::awaitable<SResult<nlohmann::json>> admin_list_user_devices(MatrixClient client, std::string user_id);

// Logs the devices out (their access tokens stop working).
boost::asio::awaitable<SResult<void>> admin_delete_user_devices(MatrixClient client, std::string user_id,
                                                                std::vector<std::string> device_ids);

// [{device_id, ip, user_agent, last_seen_ts}] of every connection the homeserver's whois
// knows, newest first; device_id is null where the homeserver groups them under no device.
boost::asio::awaitable<SResult<nlohmann::json>> admin_list_user_sessions(MatrixClient client, std::string user_id);

// The ids of the rooms the account has joined, sorted.
boost::asio::awaitable<SResult<nlohmann::json>> admin_list_user_rooms(MatrixClient client, std::string user_id);

// The account record alone (GET /_synapse/admin/v2/users/{id}), as in admin_get_user without the
// device and session members.
boost::asio::awaitable<SResult<nlohmann::json>> admin_user_record(MatrixClient client, std::string user_id);

boost::asio::awaitable<SResult<void>> admin_set_user_admin(MatrixClient client, std::string user_id, bool admin);
boost::asio::awaitable<SResult<void>> admin_set_shadow_ban(MatrixClient client, std::string user_id, bool banned);

// The ids of the active (not deactivated) server administrators, page after page of the
// account list.
boost::asio::awaitable<SResult<std::vector<std::string>>> admin_active_administrators(MatrixClient client);

// Registration tokens: {token, uses_allowed, pending, completed, expiry_time}. The token is a
// credential: it is kept out of every error text taken from an answer.
boost::asio::awaitable<SResult<nlohmann::json>> admin_list_registration_tokens(MatrixClient client,
                                                                              std::optional<bool> valid);
boost::asio::awaitable<SResult<nlohmann::json>> admin_get_registration_token(MatrixClient client, std::string token);

struct NewRegistrationToken {
  std::optional<std::string> token;  // else the homeserver makes one of `length` characters
  std::optional<std::int64_t> length;
  std::optional<std::int64_t> uses_allowed;  // none: unlimited
  std::optional<std::int64_t> expiry_time;   // ms since the epoch; none: never
};
boost::asio::awaitable<SResult<nlohmann::json>> admin_create_registration_token(MatrixClient client,
                                                                               NewRegistrationToken request);

// `changes` holds `uses_allowed` and/or `expiry_time`, each an integer or null.
boost::asio::awaitable<SResult<nlohmann::json>> admin_update_registration_token(MatrixClient client, std::string token,
                                                                               nlohmann::json changes);
boost::asio::awaitable<SResult<void>> admin_delete_registration_token(MatrixClient client, std::string token);

}  // namespace roomwell::matrix
