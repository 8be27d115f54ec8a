// What a destructive call would touch, read through the administration API.

#include "roomwell/matrix/previews.hpp"

#include <initializer_list>
#include <utility>

#include "request.hpp"
#include "roomwell/matrix/admin.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Reads facts about an account or room with GET requests and reduces each answer to a small JSON
// object fit for display. Requests go through read, which turns failures into errors; pick and
// bounded_scalar then copy only named fields, with texts cut to this many bytes. Lists stop at
// kPreviewListLimit items but carry the full count beside them. The administrator count at the end
// works differently: it walks the whole account list.
constexpr std::size_t kMaxText = 1024;

// A scalar as it may be shown: texts cut to kMaxText bytes, numbers and booleans as they are.
json bounded_scalar(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.size() <= kMaxText ? value : json(text.substr(0, kMaxText));
  }
  if (value.is_boolean() || value.is_number() || value.is_null()) return value;
  // Objects and arrays become null, since their size has no bound here.
  return nullptr;
}

// Flags some server versions send as 0 and 1: shown as booleans.
bool is_flag(std::string_view key) {
  for (std::string_view flag : {"admin", "deactivated", "shadow_banned", "locked", "public"}) {
    if (key == flag) return true;
  }
  return false;
}

// Each requested key appears in the result. For the keys name, admin and topic, the record
// {"name": ["x"], "admin": 1} gives name null, admin true and topic null, so null can mean absent,
// null or not a scalar.
json pick(const json& record, std::initializer_list<const char*> keys) {
  json out = json::object();
  for (const char* key : keys) {
    const json* value = member(record, key);
    json shown = value == nullptr ? json(nullptr) : bounded_scalar(*value);
    // Only the integers 0 and 1 are converted; a flag holding 2 or 1.0 stays a number.
    if (is_flag(key) && shown.is_number_integer() && (shown == 0 || shown == 1)) shown = shown == 1;
    out[key] = std::move(shown);
  }
  return out;
}

// Sent without a fallback on the call, so the 404 arrives here as a reply. An empty not_found
// leaves a 404 to check_status like other failures.
asio::awaitable<SResult<JsonReply>> read(const MatrixClient& client, std::string path, std::string fallback,
                                         std::string not_found) {
  Call request = Call::get(std::move(path)).with(Auth::Required);
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  // Must precede check_status, which would prefer the server's own error text.
  if (reply->status == 404 && !not_found.empty()) co_return ServiceError::matrix_api(std::move(not_found));
  auto checked = check_status(*reply, fallback);
  if (!checked.ok()) co_return std::move(checked).error();
  co_return std::move(*reply);
}

}  // namespace

// The id is encoded for the path, where its special characters could change the route, but appears
// unchanged in the error message.
asio::awaitable<SResult<json>> admin_account_details(MatrixClient client, std::string user_id) {
  auto reply = co_await read(client, "/_synapse/admin/v2/users/" + encode_path_segment(user_id),
                             "User lookup failed", "User not found: " + user_id);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return pick(reply->body, {"name", "displayname", "admin", "deactivated", "shadow_banned", "locked",
                               "creation_ts", "user_type"});
}

// No not_found text is given, so a 404 carries the server's error text or the fallback.
asio::awaitable<SResult<json>> admin_account_rooms(MatrixClient client, std::string user_id) {
  auto reply = co_await read(client, "/_synapse/admin/v1/users/" + encode_path_segment(user_id) + "/joined_rooms",
                             "Room membership lookup failed", "");
  if (!reply.ok()) co_return std::move(reply).error();
  json ids = json::array();
  std::size_t total = 0;
  // A missing or non-array field gives an empty list and a total of 0, not an error.
  if (const json* rooms = member(reply->body, "joined_rooms"); rooms != nullptr && rooms->is_array()) {
    for (const json& id : *rooms) {
      if (!id.is_string()) continue;
      // Counted before the limit is applied, so a total above the number of ids shows that the
      // list was cut. Entries that are not strings count in neither.
      ++total;
      if (ids.size() < kPreviewListLimit) ids.push_back(bounded_scalar(id));
    }
  }
  co_return json{{"room_ids", std::move(ids)}, {"total", total}};
}

asio::awaitable<SResult<json>> admin_account_devices(MatrixClient client, std::string user_id) {
  auto reply = co_await read(client, "/_synapse/admin/v2/users/" + encode_path_segment(user_id) + "/devices",
                             "Device list failed", "");
  if (!reply.ok()) co_return std::move(reply).error();
  json devices = json::array();
  std::size_t total = 0;
  if (const json* list = member(reply->body, "devices"); list != nullptr && list->is_array()) {
    for (const json& device : *list) {
      // Skipped before counting, so total covers only entries that could be shown.
      if (!device.is_object()) continue;
      ++total;
      // Each device keeps three fields, with null for those it lacks.
      if (devices.size() < kPreviewListLimit) devices.push_back(pick(device, {"device_id", "display_name", "last_seen_ts"}));
    }
  }
  co_return json{{"devices", std::move(devices)}, {"total", total}};
}

// The member counts stay numbers even when they are 0 or 1, because is_flag converts only by key
// and of these keys matches just public.
asio::awaitable<SResult<json>> admin_room_details(MatrixClient client, std::string room_id) {
  auto reply = co_await read(client, "/_synapse/admin/v1/rooms/" + encode_path_segment(room_id), "Room fetch failed",
                             "Room not found: " + room_id);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return pick(reply->body, {"room_id", "name", "canonical_alias", "topic", "joined_members", "joined_local_members",
                               "creator", "public", "encryption", "room_type"});
}

asio::awaitable<SResult<json>> admin_room_block_state(MatrixClient client, std::string room_id) {
  auto reply = co_await read(client, "/_synapse/admin/v1/rooms/" + encode_path_segment(room_id) + "/block",
                             "Room block state failed", "");
  if (!reply.ok()) co_return std::move(reply).error();
  const json* block = member(reply->body, "block");
  // Only a JSON true counts as blocked; a missing field or a number 1 reads as not blocked.
  const bool blocked = block != nullptr && block->is_boolean() && block->get<bool>();
  const json* by = member(reply->body, "user_id");
  co_return json{{"block", blocked}, {"user_id", by == nullptr ? json(nullptr) : bounded_scalar(*by)}};
}

// Reads all pages and tests the accounts itself, so the count does not rely on the server's admins
// filter. If any page fails the result is an error, not a count that is too low.
asio::awaitable<SResult<std::size_t>> admin_count_active_admins(MatrixClient client) {
  auto users = co_await admin_list_users(std::move(client));
  if (!users.ok()) co_return std::move(users).error();
  std::size_t admins = 0;
  // The condition adds 1 or 0; a deactivated administrator adds nothing.
  for (const auto& user : *users) admins += user.is_admin && !user.deactivated;
  co_return admins;
}

}  // namespace roomwell::matrix
