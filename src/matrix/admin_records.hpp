#pragma once
// Private: reading the administration API's account and room records, shared by the single
// operations (admin.cpp) and the lists (paging.cpp).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

inline const std::string kAdminV1 = "/_synapse/admin/v1";
inline const std::string kAdminV2 = "/_synapse/admin/v2";

// A flag of an account or room record: a boolean, or the integers 0 and 1 that some server
// versions send. Anything else reads as false.
bool record_flag(const nlohmann::json* value);

// A pagination token as the next request's `from` value; servers send a string or a number.
std::optional<std::string> page_token(const nlohmann::json* value);

UserInfo user_from_record(const nlohmann::json& record);

// A room of the room list. `has_topic` tells whether the entry carries a topic member at all
// (even null): only rooms without one need their details read.
RoomInfo room_from_entry(const nlohmann::json& entry, bool& has_topic);

// The topic from the room's details; a failed request leaves it null.
boost::asio::awaitable<void> fill_topic(const MatrixClient& client, RoomInfo& room);

}  // namespace roomwell::matrix
