// Room moderation through the homeserver's administration API.

#include "roomwell/matrix/moderation.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "admin_fields.hpp"
#include "request.hpp"
#include "roomwell/matrix/parallel.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;
using fields::kAdminV1;
using fields::kAdminV2;

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, fall below
// 0x20 and be taken for a control character.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// sigil, then at least one character, a ':', and at least one character after it.
bool is_sigil_id(std::string_view id, char sigil) {
  // Four characters are the shortest possible id, such as "!a:b". The size is tested first, so
  // `front` is not called on an empty view.
  if (id.size() < 4 || id.front() != sigil || has_control(id)) return false;
  const auto colon = id.find(':', 1);
  // The first colon after the sigil counts. "!:abc" fails because nothing stands before it,
  // "!abc:" because nothing follows.
  return colon != std::string_view::npos && colon > 1 && colon + 1 < id.size();
}

// The strings of an array member; other elements are left out.
std::vector<std::string> string_list(const json* value) {
  std::vector<std::string> out;
  // Accepts the null pointer of an absent member, so callers can pass a lookup's result straight
  // in and get an empty list.
  if (value == nullptr || !value->is_array()) return out;
  for (const json& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The common start of the version 1 room requests; callers append "/block", "/members" or
// "/context/...". Room deletion and its status are under version 2 and build their own paths.
std::string room_path(const std::string& room_id) { return kAdminV1 + "/rooms/" + encode_path_segment(room_id); }

// Fills the record from the details answer alone. `blocked` is not part of it; `admin_get_room`
// sets that from a second request.
RoomDetails details_from(const json& body, std::string room_id) {
  RoomDetails room;
  const std::string* id = string_member(body, "room_id");
  // The id asked for stands in when the answer does not repeat it as text.
  room.room_id = id != nullptr ? *id : std::move(room_id);
  room.name = optional_string(body, "name");
  room.topic = optional_string(body, "topic");
  room.canonical_alias = optional_string(body, "canonical_alias");
  room.creator = optional_string(body, "creator");
  room.joined_members = count_or_zero(member(body, "joined_members"));
  room.joined_local_members = count_or_zero(member(body, "joined_local_members"));
  room.version = optional_string(body, "version");
  room.encryption = optional_string(body, "encryption");
  room.federatable = fields::flag(body, "federatable");
  room.is_public = fields::flag(body, "public");
  room.join_rules = optional_string(body, "join_rules");
  room.guest_access = optional_string(body, "guest_access");
  room.history_visibility = optional_string(body, "history_visibility");
  room.state_events = count_or_zero(member(body, "state_events"));
  return room;
}

// A status record of the delete status API: the task itself and what the shutdown did.
DeleteStatus delete_status_from(const json& record) {
  DeleteStatus out;
  out.delete_id = optional_string(record, "delete_id");
  const std::string* status = string_member(record, "status");
  // A record without a status text still gives a usable result, with "unknown" as its status.
  out.status = status != nullptr ? *status : std::string("unknown");
  out.error = optional_string(record, "error");
  // Without a shutdown object the lists stay empty and there is no new room id, so empty lists do
  // not prove that nobody was kicked.
  if (const json* shutdown = member(record, "shutdown_room"); shutdown != nullptr && shutdown->is_object()) {
    out.kicked_users = string_list(member(*shutdown, "kicked_users"));
    out.failed_to_kick_users = string_list(member(*shutdown, "failed_to_kick_users"));
    out.local_aliases = string_list(member(*shutdown, "local_aliases"));
    out.new_room_id = optional_string(*shutdown, "new_room_id");
  }
  return out;
}

// Shared by the report list and the single report; `event_json` is left to
// `admin_get_event_report`. A missing id or time becomes 0, while a missing score stays unset, so
// it can be told from a score of 0.
EventReport report_from(const json& record) {
  EventReport report;
  report.id = fields::integer(record, "id").value_or(0);
  report.received_ts = fields::integer(record, "received_ts").value_or(0);
  report.room_id = optional_string(record, "room_id");
  report.room_name = optional_string(record, "name");
  report.event_id = optional_string(record, "event_id");
  report.user_id = optional_string(record, "user_id");
  report.sender = optional_string(record, "sender");
  report.reason = optional_string(record, "reason");
  report.score = fields::integer(record, "score");
  return report;
}

// One request whose refusal is an error: the answer's `error` text, else what failed (the call's
// fallback text) and the status, so that an answer without a text still says something.
asio::awaitable<SResult<JsonReply>> checked_call(const MatrixClient& client, Call request) {
  // The text is taken out of the request before the call, so that a refused answer comes back as a
  // reply with its status instead of as a finished error. A 502 without an error text then reads
  // "Room fetch failed (HTTP 502)".
  const std::string what = request.fallback.value_or("Request failed");
  request.fallback.reset();
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  // A failed exchange keeps its own error, and a success passes through unchanged; only a refusal
  // is turned into an error below.
  if (!reply.ok() || is_success(reply->status)) co_return std::move(reply);
  co_return api_error(reply->body, what + " (HTTP " + std::to_string(reply->status) + ")");
}

// A GET under the client's token whose refusal is an error (checked_call).
asio::awaitable<SResult<JsonReply>> checked_get(const MatrixClient& client, std::string path, std::string fallback) {
  // The text set here is the one `checked_call` takes out again and extends with the status.
  Call request = Call::get(std::move(path)).with(Auth::Required).checked(std::move(fallback));
  SResult<JsonReply> reply = co_await checked_call(client, std::move(request));
  co_return reply;
}

// A request under the client's token, its refusal an error (checked_call), whose answer names what
// it started or sent (a task id, an event id) in member `key`.
asio::awaitable<SResult<std::string>> id_member_of(MatrixClient client, Call request, std::string fallback,
                                                   std::string_view key) {
  // `key` is a view and is read after the request has been awaited, so its text must live that
  // long; the callers pass literals.
  request = std::move(request).with(Auth::Required).checked(std::move(fallback));
  SResult<JsonReply> reply = co_await checked_call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  const std::string* id = string_member(reply->body, key);
  // An empty id counts as missing: with a task id like that, nobody could ask for the task's
  // status later.
  if (id == nullptr || id->empty()) co_return ServiceError::matrix_api("No " + std::string(key) + " in response");
  co_return *id;
}

}  // namespace

// Checks the form only, not whether the room exists.
bool is_room_id(std::string_view id) { return is_sigil_id(id, '!'); }
bool is_user_id(std::string_view id) { return is_sigil_id(id, '@'); }
// No colon is asked for, since event ids of newer room versions are "$" and a hash without a
// server name.
bool is_event_id(std::string_view id) { return id.size() >= 2 && id.front() == '$' && !has_control(id); }

asio::awaitable<SResult<bool>> admin_room_blocked(MatrixClient client, std::string room_id) {
  SResult<JsonReply> reply = co_await checked_get(client, room_path(room_id) + "/block", "Block status failed");
  if (!reply.ok()) co_return std::move(reply).error();
  const json* block = member(reply->body, "block");
  // An answer without a boolean is an error rather than false, so an unknown state is not reported
  // as not blocked.
  if (block == nullptr || !block->is_boolean()) co_return ServiceError::matrix_api("No block in response");
  co_return block->get<bool>();
}

namespace {

// Where the two parallel reads leave their results. Each task writes its own member, so they share
// nothing they change; an empty optional means that the part has not ended.
struct RoomParts {
  std::optional<SResult<JsonReply>> details;
  std::optional<SResult<bool>> blocked;
};

// Part `i` of a room's details: 0 the details record, 1 the block status.
asio::awaitable<void> read_room_part(const MatrixClient& client, const std::string& room_id, std::size_t i,
                                     RoomParts& parts) {
  // Results, errors included, are stored and not thrown, so one failed part does not affect the
  // other. The references must stay valid until both parts have ended.
  if (i == 0) {
    SResult<JsonReply> reply = co_await checked_get(client, room_path(room_id), "Room fetch failed");
    parts.details.emplace(std::move(reply));
  } else {
    SResult<bool> block = co_await admin_room_blocked(client, room_id);
    parts.blocked.emplace(std::move(block));
  }
}

}  // namespace

// The details are required, the block status is not: if only the second read fails, the room is
// still returned.
asio::awaitable<SResult<RoomDetails>> admin_get_room(MatrixClient client, std::string room_id) {
  RoomParts parts;
  // Two independent reads: one round trip instead of two.
  auto start = [&client, &room_id, &parts](std::size_t i) { return read_room_part(client, room_id, i, parts); };
  // Waits for both parts, which is what allows the tasks to refer to this frame's variables and
  // `room_id` to be moved away below.
  co_await for_each_bounded(2, 2, start);
  if (!parts.details) co_return ServiceError::matrix_api("Room fetch failed");
  if (!parts.details->ok()) co_return std::move(*parts.details).error();
  RoomDetails room = details_from(parts.details->value().body, std::move(room_id));
  // When the block request failed, `blocked` keeps the value it has in a fresh record.
  if (parts.blocked && parts.blocked->ok()) room.blocked = parts.blocked->value();
  co_return room;
}

asio::awaitable<SResult<std::vector<std::string>>> admin_room_members(MatrixClient client, std::string room_id) {
  SResult<JsonReply> reply = co_await checked_get(client, room_path(room_id) + "/members", "Room members failed");
  if (!reply.ok()) co_return std::move(reply).error();
  std::vector<std::string> members = string_list(member(reply->body, "members"));
  // Sorting comes first because `unique` removes only equal neighbours: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  co_return members;
}

// Uses the client API and not the administration API. The aliases are sorted for a stable order;
// repeated ones are kept.
asio::awaitable<SResult<std::vector<std::string>>> room_aliases(MatrixClient client, std::string room_id) {
  SResult<JsonReply> reply = co_await checked_get(
      client, "/_matrix/client/v3/rooms/" + encode_path_segment(room_id) + "/aliases", "Room aliases failed");
  if (!reply.ok()) co_return std::move(reply).error();
  std::vector<std::string> aliases = string_list(member(reply->body, "aliases"));
  std::sort(aliases.begin(), aliases.end());
  co_return aliases;
}

// Starts the deletion and returns its task id, not its outcome; `admin_delete_status_by_id` takes
// that id.
asio::awaitable<SResult<std::string>> admin_delete_room(MatrixClient client, std::string room_id,
                                                        DeleteRoomOptions options) {
  json body = json::object();
  body["block"] = options.block;
  body["force_purge"] = options.force_purge;
  body["purge"] = options.purge;
  // The optional texts are sent only when set, while the three flags above are always sent, so no
  // homeserver default applies to them.
  if (options.message) body["message"] = std::move(*options.message);
  if (options.new_room_user_id) body["new_room_user_id"] = std::move(*options.new_room_user_id);
  Call request = Call::del(kAdminV2 + "/rooms/" + encode_path_segment(room_id), std::move(body));
  auto id = co_await id_member_of(std::move(client), std::move(request), "Room deletion failed", "delete_id");
  co_return std::move(id);
}

// The status of one task. The answer names no room in what is read here, so `room_id` is not set.
asio::awaitable<SResult<DeleteStatus>> admin_delete_status_by_id(MatrixClient client, std::string delete_id) {
  SResult<JsonReply> reply = co_await checked_get(
      client, kAdminV2 + "/rooms/delete_status/" + encode_path_segment(delete_id), "Delete status failed");
  if (!reply.ok()) co_return std::move(reply).error();
  DeleteStatus status = delete_status_from(reply->body);
  status.delete_id = std::move(delete_id);  // the answer by id does not repeat it
  co_return status;
}

// A room can have several delete tasks; the last entry of the homeserver's list is the one
// reported.
asio::awaitable<SResult<DeleteStatus>> admin_delete_status_by_room(MatrixClient client, std::string room_id) {
  SResult<JsonReply> reply = co_await checked_get(
      client, kAdminV2 + "/rooms/" + encode_path_segment(room_id) + "/delete_status", "Delete status failed");
  if (!reply.ok()) co_return std::move(reply).error();
  const json* results = member(reply->body, "results");
  // The order of the tests matters: `back` may be called only on an array that is not empty.
  if (results == nullptr || !results->is_array() || results->empty() || !results->back().is_object()) {
    co_return ServiceError::matrix_api("No delete task for room_id '" + room_id + "' found");
  }
  DeleteStatus status = delete_status_from(results->back());
  status.room_id = std::move(room_id);
  co_return status;
}

// `from` and `limit` select the page, and the direction is "b" for newest first, "f" otherwise.
// The room and user filters narrow the list only when set.
asio::awaitable<SResult<EventReportPage>> admin_list_event_reports(MatrixClient client, EventReportQuery query) {
  std::string path = kAdminV1 + "/event_reports?from=" + std::to_string(query.from) +
                     "&limit=" + std::to_string(query.limit) + "&dir=" + (query.newest_first ? "b" : "f");
  if (query.room_id) path += "&room_id=" + encode_path_segment(*query.room_id);
  if (query.user_id) path += "&user_id=" + encode_path_segment(*query.user_id);
  SResult<JsonReply> reply = co_await checked_get(client, std::move(path), "Event reports failed");
  if (!reply.ok()) co_return std::move(reply).error();
  EventReportPage page;
  if (const json* list = member(reply->body, "event_reports"); list != nullptr && list->is_array()) {
    for (const json& record : *list) {
      // Holds the page to the requested size even if the homeserver sends more. With limit 10 and
      // 12 valid records, the first 10 are kept; elements that are not objects do not count.
      if (page.reports.size() >= query.limit) break;
      if (record.is_object()) page.reports.push_back(report_from(record));
    }
  }
  // A negative token is treated as no next page; the cast would turn -1 into 18446744073709551615.
  if (auto next = fields::integer(reply->body, "next_token"); next && *next >= 0) {
    page.next_token = static_cast<std::uint64_t>(*next);
  }
  page.total = count_or_zero(member(reply->body, "total"));
  co_return page;
}

asio::awaitable<SResult<EventReport>> admin_get_event_report(MatrixClient client, std::uint64_t report_id) {
  SResult<JsonReply> reply = co_await checked_get(client, kAdminV1 + "/event_reports/" + std::to_string(report_id),
                                                          "Event report failed");
  if (!reply.ok()) co_return std::move(reply).error();
  EventReport report = report_from(reply->body);
  const json* event = member(reply->body, "event_json");
  // Anything but an object becomes null, so the member holds either a whole event or null.
  report.event_json = event != nullptr && event->is_object() ? *event : json(nullptr);
  co_return report;
}

// Reads the event through the context request; limit 0 asks for no neighbouring events, as only
// the event itself is used.
asio::awaitable<SResult<json>> admin_room_event(MatrixClient client, std::string room_id, std::string event_id) {
  SResult<JsonReply> reply = co_await checked_get(
      client, room_path(room_id) + "/context/" + encode_path_segment(event_id) + "?limit=0", "Event fetch failed");
  if (!reply.ok()) co_return std::move(reply).error();
  const json* event = member(reply->body, "event");
  if (event == nullptr || !event->is_object()) co_return ServiceError::matrix_api("No event in response");
  co_return *event;
}

// Starts a purge and returns its task id for `admin_purge_status`. Events of local users are
// covered only with `delete_local_events`.
asio::awaitable<SResult<std::string>> admin_purge_history(MatrixClient client, std::string room_id,
                                                          PurgePoint point, bool delete_local_events) {
  json body = json::object();
  body["delete_local_events"] = delete_local_events;
  // Each bound goes into the body only when set; nothing here chooses between them, so if both are
  // set, both are sent.
  if (point.before_event_id) body["purge_up_to_event_id"] = std::move(*point.before_event_id);
  if (point.before_ts) body["purge_up_to_ts"] = *point.before_ts;
  Call request = Call::post(kAdminV1 + "/purge_history/" + encode_path_segment(room_id), std::move(body));
  auto id = co_await id_member_of(std::move(client), std::move(request), "History purge failed", "purge_id");
  co_return std::move(id);
}

asio::awaitable<SResult<PurgeStatus>> admin_purge_status(MatrixClient client, std::string purge_id) {
  SResult<JsonReply> reply = co_await checked_get(
      client, kAdminV1 + "/purge_history_status/" + encode_path_segment(purge_id), "Purge status failed");
  if (!reply.ok()) co_return std::move(reply).error();
  const std::string* status = string_member(reply->body, "status");
  // A missing status is an error here, whereas a delete status falls back to "unknown".
  if (status == nullptr) co_return ServiceError::matrix_api("No status in response");
  co_return PurgeStatus{*status, optional_string(reply->body, "error")};
}

// Sends a plain text message to one user and returns the id of the event that carries it.
asio::awaitable<SResult<std::string>> admin_send_server_notice(MatrixClient client, std::string user_id,
                                                               std::string body) {
  json content = json::object();
  content["body"] = std::move(body);
  content["msgtype"] = "m.text";
  json notice = json::object();
  notice["content"] = std::move(content);
  notice["user_id"] = std::move(user_id);
  // The transaction id in the path is how a homeserver recognises a repeated request. It is taken
  // anew for each call, so calling this twice with the same text is meant as two notices.
  Call request = Call::put(kAdminV1 + "/send_server_notice/" + encode_path_segment(next_transaction_id()),
                           std::move(notice));
  auto id = co_await id_member_of(std::move(client), std::move(request), "Server notice failed", "event_id");
  co_return std::move(id);
}

}  // namespace roomwell::matrix
