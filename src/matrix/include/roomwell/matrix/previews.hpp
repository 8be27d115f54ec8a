#pragma once
// Reads behind the dry runs and guards of the destructive base methods: what the homeserver says
// now about an account or a room. Only GET requests. A homeserver's answer is untrusted: only the
// named members are kept, texts at most 1,024 bytes, lists at most kPreviewListLimit entries
// (the total is counted in full).

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

inline constexpr std::size_t kPreviewListLimit = 1000;

// GET /_synapse/admin/v2/users/{id}: name, displayname, admin, deactivated, shadow_banned,
// creation_ts, user_type, locked. A 404 is the error "User not found: ID".
boost::asio::awaitable<SResult<nlohmann::json>> admin_account_details(MatrixClient client, std::string user_id);

// GET /_synapse/admin/v1/users/{id}/joined_rooms: {"total": N, "room_ids": [...]}.
boost::asio::awaitable<SResult<nlohmann::json>> admin_account_rooms(MatrixClient client, std::string user_id);

// GET /_synapse/admin/v2/users/{id}/devices: {"total": N, "devices": [{device_id, display_name,
// last_seen_ts}]}.
boost::asio::awaitable<SResult<nlohmann::json>> admin_account_devices(MatrixClient client, std::string user_id);

// GET /_synapse/admin/v1/rooms/{id}: room_id, name, canonical_alias, topic, joined_members,
// joined_local_members, creator, public, encryption, room_type. A 404 is "Room not found: ID".
boost::asio::awaitable<SResult<nlohmann::json>> admin_room_details(MatrixClient client, std::string room_id);

// GET /_synapse/admin/v1/rooms/{id}/block: {"block": bool, "user_id": who blocked it, or null}.
boost::asio::awaitable<SResult<nlohmann::json>> admin_room_block_state(MatrixClient client, std::string room_id);

// Active (not deactivated) server administrators among all local accounts, counted through the
// account list page after page.
boost::asio::awaitable<SResult<std::size_t>> admin_count_active_admins(MatrixClient client);

}  // namespace roomwell::matrix
