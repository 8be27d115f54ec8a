#pragma once
// Server administration through the homeserver's administration API (/_synapse/admin), for
// profiles in admin mode. Every operation needs the client's token, and that account must be a
// server administrator: otherwise the homeserver's refusal ("You are not a server admin") is
// the error. Ids go into paths as one encoded segment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/matrix/paging.hpp"  // the account and room lists

namespace roomwell::matrix {

// A Matrix user-id localpart: not empty, and only a-z 0-9 . _ = - / +.
bool is_valid_localpart(std::string_view localpart);

// The account's own user id (GET /_matrix/client/v3/account/whoami).
boost::asio::awaitable<SResult<std::string>> own_user_id(MatrixClient client);

// Whether `user_id` is a server administrator (GET /_synapse/admin/v1/users/{id}/admin).
boost::asio::awaitable<SResult<bool>> admin_is_server_admin(MatrixClient client, std::string user_id);

// The number of active accounts without guests (`total` of a one-entry page).
boost::asio::awaitable<SResult<std::uint64_t>> admin_count_users(MatrixClient client);

// The number of rooms on the server (`total_rooms` of a one-entry page).
boost::asio::awaitable<SResult<std::uint64_t>> admin_count_rooms(MatrixClient client);

// Creates @username:<the account's server name>. An existing account is never touched: the
// call then fails with "User ID already taken", or with "User ID already taken (the existing
// account was modified)" when it appeared between the lookup and the creation (answered 200,
// not 201). `username` must be a valid localpart (the
// caller checks it before calling). The password never appears in an error text.
boost::asio::awaitable<SResult<UserInfo>> admin_create_user(MatrixClient client, std::string username,
                                                            std::string password,
                                                            std::optional<std::string> displayname, bool admin);

// Deactivates the account without erasing it.
boost::asio::awaitable<SResult<void>> admin_deactivate_user(MatrixClient client, std::string user_id);

// Sets a new password and logs out the account's devices. The password never appears in an
// error text.
boost::asio::awaitable<SResult<void>> admin_reset_password(MatrixClient client, std::string user_id,
                                                           std::string new_password);

// Blocks (`blocked` true) or unblocks a room.
boost::asio::awaitable<SResult<void>> admin_set_room_blocked(MatrixClient client, std::string room_id, bool blocked);

}  // namespace roomwell::matrix
