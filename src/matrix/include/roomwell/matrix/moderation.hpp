#pragma once
// Room moderation through the homeserver's administration API (/_synapse/admin), for profiles in
// admin mode: room details and members, room deletion and its status, event reports, history
// purges and server notices. As in admin.hpp, the client's account must be a server
// administrator, ids go into paths as one encoded segment, and every answer is read member by
// member with its type checked: what does not fit is left out (null, 0, empty), never guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

// The shapes of Matrix ids that are checked before anything is sent: a room id starts with "!",
// a user id with "@", and both hold a ":" after at least one character; an event id starts
// with "$" and has more after it. None may hold a control character.
bool is_room_id(std::string_view id);
bool is_user_id(std::string_view id);
bool is_event_id(std::string_view id);

struct RoomDetails {
  std::string room_id;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> canonical_alias;
  std::optional<std::string> creator;
  std::uint64_t joined_members = 0;
  std::uint64_t joined_local_members = 0;
  std::optional<std::string> version;
  std::optional<std::string> encryption;
  bool federatable = false;
  bool is_public = false;
  std::optional<std::string> join_rules;
  std::optional<std::string> guest_access;
  std::optional<std::string> history_visibility;
  std::uint64_t state_events = 0;
  // Unknown (null) when the block status could not be read.
  std::optional<bool> blocked;
};

// The room's details (GET /_synapse/admin/v1/rooms/{id}) and its block status
// (.../rooms/{id}/block), both requests in flight together. A refused details request fails the
// call; a failed block request leaves `blocked` unknown.
boost::asio::awaitable<SResult<RoomDetails>> admin_get_room(MatrixClient client, std::string room_id);

// Whether the room is blocked; the homeserver answers this for rooms it does not know too.
boost::asio::awaitable<SResult<bool>> admin_room_blocked(MatrixClient client, std::string room_id);

// The ids of the room's members, sorted, without duplicates.
boost::asio::awaitable<SResult<std::vector<std::string>>> admin_room_members(MatrixClient client,
                                                                             std::string room_id);

// The local aliases that point to the room (the client API, which server administrators may
// read for any room).
boost::asio::awaitable<SResult<std::vector<std::string>>> room_aliases(MatrixClient client, std::string room_id);

struct DeleteRoomOptions {
  bool purge = true;
  bool block = false;
  bool force_purge = false;
  std::optional<std::string> message;
  std::optional<std::string> new_room_user_id;
};

// Starts the asynchronous shutdown (DELETE /_synapse/admin/v2/rooms/{id}); returns its delete id.
boost::asio::awaitable<SResult<std::string>> admin_delete_room(MatrixClient client, std::string room_id,
                                                               DeleteRoomOptions options);

struct DeleteStatus {
  std::optional<std::string> delete_id;
  std::optional<std::string> room_id;
  std::string status;  // shutting_down, purging, complete or failed, as the homeserver says
  std::optional<std::string> error;
  std::vector<std::string> kicked_users;
  std::vector<std::string> failed_to_kick_users;
  std::vector<std::string> local_aliases;
  std::optional<std::string> new_room_id;
};

// One deletion by its id, or the latest deletion of a room (the homeserver lists them oldest
// first). A room without any fails with the homeserver's "No delete task ..." refusal.
boost::asio::awaitable<SResult<DeleteStatus>> admin_delete_status_by_id(MatrixClient client, std::string delete_id);
boost::asio::awaitable<SResult<DeleteStatus>> admin_delete_status_by_room(MatrixClient client, std::string room_id);

struct EventReport {
  std::int64_t id = 0;
  std::int64_t received_ts = 0;
  std::optional<std::string> room_id;
  std::optional<std::string> room_name;
  std::optional<std::string> event_id;
  std::optional<std::string> user_id;
  std::optional<std::string> sender;
  std::optional<std::string> reason;
  std::optional<std::int64_t> score;
  // Only for a single report: the event as the homeserver holds it (an object, else null).
  nlohmann::json event_json;
};

struct EventReportQuery {
  std::uint64_t from = 0;
  std::uint64_t limit = 50;
  std::optional<std::string> room_id;
  std::optional<std::string> user_id;
  bool newest_first = true;
};

struct EventReportPage {
  std::vector<EventReport> reports;
  std::optional<std::uint64_t> next_token;
  std::uint64_t total = 0;
};

// One page of reports. At most `query.limit` entries of the answer are taken.
boost::asio::awaitable<SResult<EventReportPage>> admin_list_event_reports(MatrixClient client, EventReportQuery query);
boost::asio::awaitable<SResult<EventReport>> admin_get_event_report(MatrixClient client, std::uint64_t report_id);

// One event of a room as a server administrator sees it (the event context API), or the
// homeserver's refusal.
boost::asio::awaitable<SResult<nlohmann::json>> admin_room_event(MatrixClient client, std::string room_id,
                                                                 std::string event_id);

struct PurgePoint {
  std::optional<std::int64_t> before_ts;       // ms since the epoch
  std::optional<std::string> before_event_id;  // exactly one of the two is set
};

// Starts a purge of the room's history before the point; returns the purge id.
boost::asio::awaitable<SResult<std::string>> admin_purge_history(MatrixClient client, std::string room_id,
                                                                 PurgePoint point, bool delete_local_events);

struct PurgeStatus {
  std::string status;  // active, complete or failed
  std::optional<std::string> error;
};

boost::asio::awaitable<SResult<PurgeStatus>> admin_purge_status(MatrixClient client, std::string purge_id);

// Sends an m.text server notice to the user with a fresh transaction id (a repeat of the same
// request is not acted on twice); returns the event id.
boost::asio::awaitable<SResult<std::string>> admin_send_server_notice(MatrixClient client, std::string user_id,
                                                                      std::string body);

}  // namespace roomwell::matrix
