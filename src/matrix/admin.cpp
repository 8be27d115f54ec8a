// Account and room administration through the homeserver's administration API.

#include "roomwell/matrix/admin.hpp"

#include <utility>

#include "admin_records.hpp"
#include "request.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Reads a total from a listing's answer. The key is a view, so its text must live until the
// coroutine ends; the callers here pass literals.
asio::awaitable<SResult<std::uint64_t>> count_member(MatrixClient client, std::string path, std::string_view key,
                                                     std::string fallback) {
  Call request = Call::get(std::move(path)).with(Auth::Required).checked(std::move(fallback));
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  const json* total = member(reply->body, key);
  // A missing or non-integer total is an error, so that a malformed answer is not shown as a count
  // of zero.
  if (total == nullptr || !(total->is_number_unsigned() || total->is_number_integer())) {
    co_return ServiceError::matrix_api("No " + std::string(key) + " in response");
  }
  co_return count_or_zero(total);
}

asio::awaitable<SResult<void>> check_user_id_free(MatrixClient client, std::string user_id) {
  // This call leaves out checked() because the status itself is the answer: a 404 must arrive as a
  // reply to be read below, not as a failure.
  Call lookup = Call::get(kAdminV2 + "/users/" + encode_path_segment(user_id)).with(Auth::Required);
  SResult<JsonReply> found = co_await call(client, std::move(lookup));
  if (!found.ok()) co_return std::move(found).error();
  // Success means the account exists, so the id is taken. Only 404 counts as free; another status,
  // such as 500, says nothing about the id and is reported as a failed lookup.
  if (is_success(found->status)) co_return ServiceError::matrix_api("User ID already taken");
  if (found->status != 404) co_return api_error(found->body, "User lookup failed");
  co_return SResult<void>{};
}

asio::awaitable<SResult<UserInfo>> put_new_user(MatrixClient client, std::string user_id, std::string password,
                                                std::optional<std::string> displayname, bool admin) {
  json body = json::object();
  body["admin"] = admin;
  // Copied here, because the original string is moved into hiding() after the body has been built.
  body["password"] = password;
  if (displayname) body["displayname"] = std::move(*displayname);
  Call create = Call::put(kAdminV2 + "/users/" + encode_path_segment(user_id), std::move(body))
                    .with(Auth::Required)
                    .checked("User creation failed")
                    .hiding({std::move(password)});
  SResult<JsonReply> created = co_await call(client, std::move(create));
  if (!created.ok()) co_return std::move(created).error();
  // 201 is a new account; 200 means it existed (made by someone else since the lookup) and the
  // call has just changed it: never report that as a creation.
  if (created->status == 200) {
    co_return ServiceError::matrix_api("User ID already taken (the existing account was modified)");
  }
  UserInfo user = user_from_record(created->body);
  // Falls back to the requested id when the record has no usable "name", so a successful creation
  // still names its account.
  if (user.user_id.empty()) user.user_id = std::move(user_id);
  co_return user;
}

}  // namespace

// Accepts a boolean or the integer 1. Null pointers, other numbers and strings give false, so 1 is
// true while 0, 2 and "true" are not.
bool record_flag(const json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() == 1;
  return false;
}

std::optional<std::string> page_token(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Unsigned is tested first because is_number_integer() also holds for unsigned values. Read as
  // int64, 18446744073709551615 would turn into "-1" and request the wrong page.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

// Tolerates incomplete records: without a string "name" the user_id stays as constructed, and
// put_new_user checks for an empty one.
UserInfo user_from_record(const json& record) {
  UserInfo user;
  if (const std::string* id = string_member(record, "name")) user.user_id = *id;
  user.displayname = optional_string(record, "displayname");
  user.is_admin = record_flag(member(record, "admin"));
  user.deactivated = record_flag(member(record, "deactivated"));
  return user;
}

// Converts one room of a listing and reports through has_topic whether the entry settled the
// topic. When it is false, fill_topic can fetch the room's details, at one request per room.
RoomInfo room_from_entry(const json& entry, bool& has_topic) {
  RoomInfo room;
  if (const std::string* id = string_member(entry, "room_id")) room.room_id = *id;
  room.name = optional_string(entry, "name");
  room.members = count_or_zero(member(entry, "joined_members"));
  room.is_public = record_flag(member(entry, "public"));
  // A topic member (even null) is the server's word; only rooms without one need details.
  has_topic = member(entry, "topic") != nullptr;
  if (has_topic) room.topic = optional_string(entry, "topic");
  return room;
}

asio::awaitable<void> fill_topic(const MatrixClient& client, RoomInfo& room) {
  Call request = Call::get(kAdminV1 + "/rooms/" + encode_path_segment(room.room_id))
                     .with(Auth::Required)
                     .checked("Room fetch failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  // A failed fetch is ignored on purpose of the interface: the function returns nothing, and the
  // room keeps the topic value it had. Both references must outlive the awaited call.
  if (reply.ok()) room.topic = optional_string(reply->body, "topic");
}

// Checks each byte against a fixed set, so "alice_2" passes while "Alice" fails at its capital.
// Bytes of non-ASCII characters are outside the ranges and fail too, as does an empty name.
bool is_valid_localpart(std::string_view localpart) {
  if (localpart.empty()) return false;
  for (char c : localpart) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '=' ||
                    c == '-' || c == '/' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Asks the server whose access token the client holds, so the id is not taken from local
// configuration.
asio::awaitable<SResult<std::string>> own_user_id(MatrixClient client) {
  Call request = Call::get("/_matrix/client/v3/account/whoami").with(Auth::Required).checked("Whoami failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  const std::string* id = string_member(reply->body, "user_id");
  if (id == nullptr) co_return ServiceError::matrix_api("No user_id in response");
  // Returns a copy, since the pointer refers into the reply, which ends with this coroutine.
  co_return *id;
}

asio::awaitable<SResult<bool>> admin_is_server_admin(MatrixClient client, std::string user_id) {
  Call request = Call::get(kAdminV1 + "/users/" + encode_path_segment(user_id) + "/admin")
                     .with(Auth::Required)
                     .checked("Admin check failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  // A successful answer without a usable "admin" member counts as not an administrator; only a
  // failed request gives an error.
  co_return record_flag(member(reply->body, "admin"));
}

asio::awaitable<SResult<std::uint64_t>> admin_count_users(MatrixClient client) {
  // One row is enough because the number comes from "total", not from the rows. Guests are left
  // out of the query.
  auto count = co_await count_member(std::move(client), kAdminV2 + "/users?limit=1&guests=false", "total",
                                     "User count failed");
  co_return std::move(count);
}

asio::awaitable<SResult<std::uint64_t>> admin_count_rooms(MatrixClient client) {
  // The same approach for rooms, whose listing names its total "total_rooms".
  auto count =
      co_await count_member(std::move(client), kAdminV1 + "/rooms?limit=1", "total_rooms", "Room count failed");
  co_return std::move(count);
}

// Works in three steps: find the server name through the caller's own id, make sure the new id is
// free, then create the account. Each step needs the one before it, and the first error ends the
// sequence.
asio::awaitable<SResult<UserInfo>> admin_create_user(MatrixClient client, std::string username, std::string password,
                                                     std::optional<std::string> displayname, bool admin) {
  SResult<std::string> own = co_await own_user_id(client);
  if (!own.ok()) co_return std::move(own).error();
  // Splits at the first colon, because a server name may hold another one before its port. From
  // "@ops:example.org:8448" the rest is "example.org:8448". An id without a colon, or with nothing
  // after it, is refused.
  const auto colon = own->find(':');
  if (colon == std::string::npos || colon + 1 == own->size()) {
    co_return ServiceError::matrix_api("No server name in the account's user id");
  }
  std::string user_id = "@" + username + ":" + own->substr(colon + 1);

  // The create call also modifies an existing account (its password included), so the id must
  // be free first.
  SResult<void> free = co_await check_user_id_free(client, user_id);
  if (!free.ok()) co_return std::move(free).error();
  // Another client can take the id between the lookup and this call, so put_new_user still has to
  // tell a new account from an existing one by the status.
  auto created = co_await put_new_user(std::move(client), std::move(user_id), std::move(password),
                                       std::move(displayname), admin);
  co_return std::move(created);
}

asio::awaitable<SResult<void>> admin_deactivate_user(MatrixClient client, std::string user_id) {
  json body = json::object();
  // Asks for deactivation without erasure; the choice is fixed here and not offered to the caller.
  body["erase"] = false;
  Call request = Call::post(kAdminV1 + "/deactivate/" + encode_path_segment(user_id), std::move(body))
                     .with(Auth::Required)
                     .checked("Deactivation failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return SResult<void>{};
}

asio::awaitable<SResult<void>> admin_reset_password(MatrixClient client, std::string user_id,
                                                    std::string new_password) {
  json body = json::object();
  // Asks the server to log out the account's devices as well, so sessions opened with the old
  // password do not carry on.
  body["logout_devices"] = true;
  // The body takes a copy first; the original is then moved into hiding(), so this order must
  // stay.
  body["new_password"] = new_password;
  Call request = Call::post(kAdminV1 + "/reset_password/" + encode_path_segment(user_id), std::move(body))
                     .with(Auth::Required)
                     .checked("Password reset failed")
                     .hiding({std::move(new_password)});
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return SResult<void>{};
}

// Blocking and unblocking are the same request with a different "block" value; only the error text
// depends on the direction.
asio::awaitable<SResult<void>> admin_set_room_blocked(MatrixClient client, std::string room_id, bool blocked) {
  json body = json::object();
  body["block"] = blocked;
  Call request = Call::put(kAdminV1 + "/rooms/" + encode_path_segment(room_id) + "/block", std::move(body))
                     .with(Auth::Required)
                     .checked(blocked ? "Room block failed" : "Room unblock failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return SResult<void>{};
}

}  // namespace roomwell::matrix
