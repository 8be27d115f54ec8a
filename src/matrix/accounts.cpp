// One account looked at closely, its devices, rights and shadow-ban, and registration tokens.

#include "roomwell/matrix/accounts.hpp"

#include <algorithm>
#include <utility>

#include "admin_fields.hpp"
#include "request.hpp"
#include "roomwell/matrix/parallel.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;
using namespace fields;

namespace {

// The version argument is one of the two API prefixes, because the user endpoints are split
// between v1 and v2. The id is encoded as a single segment, so a slash inside it cannot change
// which endpoint is addressed.
std::string user_path(const std::string& version, const std::string& user_id) {
  return version + "/users/" + encode_path_segment(user_id);
}

// Copies a fixed set of members, so whatever else the homeserver sends is dropped. Text and
// integers that are missing or of the wrong type become null, while flags become false. For
// example, an "admin" of 1 gives true and an absent "creation_ts" gives null.
json user_record(const json& body, const std::string& user_id) {
  json out = json::object();
  const std::string* name = string_member(body, "name");
  // The server's spelling of the id wins; the requested id only fills in when the record has no
  // string "name".
  out["user_id"] = name ? *name : user_id;
  out["displayname"] = text_or_null(body, "displayname");
  out["avatar_url"] = text_or_null(body, "avatar_url");
  out["admin"] = flag(body, "admin");
  out["deactivated"] = flag(body, "deactivated");
  out["shadow_banned"] = flag(body, "shadow_banned");
  out["creation_ts"] = integer_or_null(body, "creation_ts");
  out["user_type"] = text_or_null(body, "user_type");
  json threepids = json::array();
  for (const json& t : array_member(body, "threepids")) {
    // Entries that are not objects are skipped, so one malformed entry does not cost the rest of
    // the list.
    if (!t.is_object()) continue;
    threepids.push_back({{"medium", text_or_null(t, "medium")},
                         {"address", text_or_null(t, "address")},
                         {"added_at", integer_or_null(t, "added_at")},
                         {"validated_at", integer_or_null(t, "validated_at")}});
  }
  out["threepids"] = std::move(threepids);
  return out;
}

json device_record(const json& d) {
  return {{"device_id", text_or_null(d, "device_id")},
          {"display_name", text_or_null(d, "display_name")},
          {"last_seen_ip", text_or_null(d, "last_seen_ip")},
          {"last_seen_ts", integer_or_null(d, "last_seen_ts")},
          {"last_seen_user_agent", text_or_null(d, "last_seen_user_agent")}};
}

// Every connection of a whois answer, newest first (unknown times last).
json sessions_of(const json& body) {
  json out = json::array();
  const json* devices = member(body, "devices");
  // A whois answer without a "devices" object counts as having no sessions, not as an error.
  if (devices == nullptr || !devices->is_object()) return out;
  for (const auto& [device_id, device] : devices->items()) {
    for (const json& session : array_member(device, "sessions")) {
      for (const json& c : array_member(session, "connections")) {
        if (!c.is_object()) continue;
        // The whois answer nests connections under sessions under devices; each connection becomes
        // one flat row that repeats its device id. An empty device key is given out as null.
        out.push_back({{"device_id", device_id.empty() ? json(nullptr) : json(device_id)},
                       {"ip", text_or_null(c, "ip")},
                       {"user_agent", text_or_null(c, "user_agent")},
                       {"last_seen_ts", integer_or_null(c, "last_seen")}});
      }
    }
  }
  // A null time sorts as the smallest int64. With times 50, null and 90 the order becomes 90, 50,
  // null, and the stable sort keeps rows with equal times in the order they were collected.
  auto when = [](const json& s) {
    const json& t = s["last_seen_ts"];
    return t.is_number_integer() ? t.get<std::int64_t>() : std::numeric_limits<std::int64_t>::min();
  };
  std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) { return when(a) > when(b); });
  return out;
}

// Shared GET for this API: authenticated, with the fallback as its error text and the secrets
// passed to hiding(). The client is taken by reference, so it must outlive the awaited call; the
// public functions take theirs by value, which keeps it in their own coroutine frame.
asio::awaitable<SResult<JsonReply>> get_checked(const MatrixClient& client, std::string path, std::string fallback,
                                                std::vector<std::string> secrets = {}) {
  Call request = Call::get(std::move(path)).with(Auth::Required).checked(std::move(fallback)).hiding(std::move(secrets));
  auto reply = co_await call(client, std::move(request));
  co_return reply;
}

// For calls where only success matters: the error is passed on and the reply body is dropped.
asio::awaitable<SResult<void>> send_checked(const MatrixClient& client, Call request) {
  auto reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return SResult<void>{};
}

// Adapter for parallel fetching: the outcome, error included, goes into the caller's slot instead
// of being returned. The slot and the client must stay alive until this coroutine has finished.
asio::awaitable<void> fetch_into(const MatrixClient& client, std::string path, std::string fallback,
                                 SResult<JsonReply>& out) {
  auto reply = co_await get_checked(client, std::move(path), std::move(fallback));
  out = std::move(reply);
}

json token_record(const json& body) {
  return {{"token", text_or_null(body, "token")},
          {"uses_allowed", integer_or_null(body, "uses_allowed")},
          {"pending", integer_or_null(body, "pending")},
          {"completed", integer_or_null(body, "completed")},
          {"expiry_time", integer_or_null(body, "expiry_time")}};
}

// Used for lookup, update and deletion alike. The token becomes part of the URL here, which is why
// those callers also pass it to hiding().
std::string token_path(const std::string& token) {
  return kAdminV1 + "/registration_tokens/" + encode_path_segment(token);
}

}  // namespace

// One request only; admin_get_user adds the device count and the last activity at the cost of two
// more.
asio::awaitable<SResult<json>> admin_user_record(MatrixClient client, std::string user_id) {
  auto reply = co_await get_checked(client, user_path(kAdminV2, user_id), "User lookup failed");
  if (!reply.ok()) co_return std::move(reply).error();
  co_return user_record(reply->body, user_id);
}

asio::awaitable<SResult<json>> admin_get_user(MatrixClient client, std::string user_id) {
  // Each request writes its own slot.
  std::vector<SResult<JsonReply>> replies(3, SResult<JsonReply>(ServiceError::other("no answer")));
  // Paths, fallbacks and replies share one index: 0 is the account, 1 its devices, 2 its whois
  // answer. The code below relies on that order, so all three must be changed together.
  const std::vector<std::string> paths{user_path(kAdminV2, user_id), user_path(kAdminV2, user_id) + "/devices",
                                       kAdminV1 + "/whois/" + encode_path_segment(user_id)};
  const std::vector<std::string> fallbacks{"User lookup failed", "Device list failed", "Session list failed"};
  auto fetch = [&](std::size_t i) { return fetch_into(client, paths[i], fallbacks[i], replies[i]); };
  co_await for_each_bounded(3, 3, fetch);
  // One failure fails the whole lookup, so a partly filled record is not returned. If several
  // requests failed, the one with the lowest index is reported, whichever finished first. A slot
  // that was not written still holds its initial "no answer" error.
  for (auto& reply : replies) {
    if (!reply.ok()) co_return std::move(reply).error();
  }
  json out = user_record(replies[0]->body, user_id);
  const json& devices = array_member(replies[1]->body, "devices");
  auto total = integer(replies[1]->body, "total");
  // The server's total is preferred to the length of the list. With a total of 7 and 5 listed
  // devices the answer is 7; with a missing or negative total it is 5. Here "devices" is a count,
  // not the list that admin_list_user_devices returns.
  out["devices"] = total && *total >= 0 ? *total : static_cast<std::int64_t>(devices.size());
  json sessions = sessions_of(replies[2]->body);
  // Sessions come newest first, so the front row holds the latest time. It is null when there are
  // no sessions or when none of them has a known time.
  out["last_seen_ts"] = sessions.empty() ? json(nullptr) : sessions.front()["last_seen_ts"];
  co_return out;
}

asio::awaitable<SResult<json>> admin_list_user_devices(MatrixClient client, std::string user_id) {
  auto reply = co_await get_checked(client, user_path(kAdminV2, user_id) + "/devices", "Device list failed");
  if (!reply.ok()) co_return std::move(reply).error();
  json out = json::array();
  for (const json& d : array_member(reply->body, "devices")) {
    if (d.is_object()) out.push_back(device_record(d));
  }
  co_return out;
}

asio::awaitable<SResult<void>> admin_delete_user_devices(MatrixClient client, std::string user_id,
                                                         std::vector<std::string> device_ids) {
  json body = json::object();
  // The ids become a JSON array in the order given; an empty vector is sent as an empty array.
  body["devices"] = std::move(device_ids);
  Call request = Call::post(user_path(kAdminV2, user_id) + "/delete_devices", std::move(body))
                     .with(Auth::Required)
                     .checked("Device logout failed");
  auto done = co_await send_checked(client, std::move(request));
  co_return done;
}

// Makes the same whois request as admin_get_user but returns the rows themselves.
asio::awaitable<SResult<json>> admin_list_user_sessions(MatrixClient client, std::string user_id) {
  auto reply = co_await get_checked(client, kAdminV1 + "/whois/" + encode_path_segment(user_id), "Session list failed");
  if (!reply.ok()) co_return std::move(reply).error();
  co_return sessions_of(reply->body);
}

asio::awaitable<SResult<json>> admin_list_user_rooms(MatrixClient client, std::string user_id) {
  auto reply = co_await get_checked(client, user_path(kAdminV1, user_id) + "/joined_rooms", "Room list failed");
  if (!reply.ok()) co_return std::move(reply).error();
  std::vector<std::string> rooms;
  for (const json& r : array_member(reply->body, "joined_rooms")) {
    if (r.is_string()) rooms.push_back(r.get<std::string>());
  }
  // Sorting comes first because std::unique only drops neighbouring duplicates. The ids "!b",
  // "!a", "!b" become "!a", "!b", which also makes the answer independent of the server's order.
  std::sort(rooms.begin(), rooms.end());
  rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
  co_return json(std::move(rooms));
}

// Sends the wanted state rather than a toggle, so repeating the call with the same value asks for
// the same result.
asio::awaitable<SResult<void>> admin_set_user_admin(MatrixClient client, std::string user_id, bool admin) {
  json body = json::object();
  body["admin"] = admin;
  Call request = Call::put(user_path(kAdminV1, user_id) + "/admin", std::move(body))
                     .with(Auth::Required)
                     .checked("Admin change failed");
  auto done = co_await send_checked(client, std::move(request));
  co_return done;
}

asio::awaitable<SResult<void>> admin_set_shadow_ban(MatrixClient client, std::string user_id, bool banned) {
  const std::string path = user_path(kAdminV1, user_id) + "/shadow_ban";
  // Setting and lifting the ban share one path and differ in the method: POST with an empty object
  // sets it, DELETE lifts it.
  Call request = banned ? Call::post(path, json::object()) : Call::del(path);
  request = std::move(request).with(Auth::Required).checked(banned ? "Shadow-ban failed" : "Shadow-ban removal failed");
  auto done = co_await send_checked(client, std::move(request));
  co_return done;
}

// Reads the whole account list page by page and keeps the administrators. An error on a later page
// discards the names gathered so far, so a caller does not mistake a partial list for a full one.
asio::awaitable<SResult<std::vector<std::string>>> admin_active_administrators(MatrixClient client) {
  std::vector<std::string> admins;
  Pager pager("account list");
  std::optional<std::string> from;
  for (;;) {
    std::string path = kAdminV2 + "/users?guests=false&deactivated=false&limit=250";
    if (from) path += "&from=" + encode_path_segment(*from);
    auto reply = co_await get_checked(client, std::move(path), "User list failed");
    if (!reply.ok()) co_return std::move(reply).error();
    const json& page = array_member(reply->body, "users");
    for (const json& u : page) {
      const std::string* name = string_member(u, "name");
      // The admin flag is tested here because the query filters only guests and deactivated
      // accounts. The deactivated flag is tested again, so the result does not depend on the
      // server honouring that filter.
      if (name != nullptr && flag(u, "admin") && !flag(u, "deactivated")) admins.push_back(*name);
    }
    // The size passed is that of the raw page, not the number of administrators found: a page
    // without any administrator must not end the listing. If the tokens are "250", "500" and then
    // none, three requests are made.
    auto next = pager.next(reply->body, "next_token", page.size());
    if (!next.ok()) co_return std::move(next).error();
    if (!*next) break;
    from = std::move(*next);
  }
  co_return admins;
}

asio::awaitable<SResult<json>> admin_list_registration_tokens(MatrixClient client, std::optional<bool> valid) {
  std::string path = kAdminV1 + "/registration_tokens";
  // Three cases: no value lists all tokens, true asks for the valid ones and false for the invalid
  // ones.
  if (valid) path += *valid ? "?valid=true" : "?valid=false";
  auto reply = co_await get_checked(client, std::move(path), "Registration token list failed");
  if (!reply.ok()) co_return std::move(reply).error();
  json out = json::array();
  for (const json& t : array_member(reply->body, "registration_tokens")) {
    if (t.is_object()) out.push_back(token_record(t));
  }
  co_return out;
}

asio::awaitable<SResult<json>> admin_get_registration_token(MatrixClient client, std::string token) {
  // Copied, because the token is still needed to build the path after this list has been moved
  // away.
  std::vector<std::string> secrets{token};
  auto reply = co_await get_checked(client, token_path(token), "Registration token lookup failed", std::move(secrets));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return token_record(reply->body);
}

asio::awaitable<SResult<json>> admin_create_registration_token(MatrixClient client, NewRegistrationToken request) {
  json body = json::object();
  std::vector<std::string> secrets;
  // Optional members are sent only when set, so the server applies its own defaults to the others.
  // A token chosen by the caller is also listed as a secret; without one the list stays empty,
  // since the server picks the token.
  if (request.token) {
    body["token"] = *request.token;
    secrets.push_back(*request.token);
  }
  if (request.length) body["length"] = *request.length;
  if (request.uses_allowed) body["uses_allowed"] = *request.uses_allowed;
  if (request.expiry_time) body["expiry_time"] = *request.expiry_time;
  Call create = Call::post(kAdminV1 + "/registration_tokens/new", std::move(body))
                    .with(Auth::Required)
                    .checked("Registration token creation failed")
                    .hiding(std::move(secrets));
  auto reply = co_await call(client, std::move(create));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return token_record(reply->body);
}

// The changes are forwarded as they are, so the caller decides which members appear and whether
// one is null. The answer is built from the record the server returns, not from the changes.
asio::awaitable<SResult<json>> admin_update_registration_token(MatrixClient client, std::string token, json changes) {
  Call update = Call::put(token_path(token), std::move(changes))
                    .with(Auth::Required)
                    .checked("Registration token update failed")
                    .hiding(std::vector<std::string>{token});
  auto reply = co_await call(client, std::move(update));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return token_record(reply->body);
}

// The token is copied into the secrets while the path is built from the same string, so neither
// use disturbs the other.
asio::awaitable<SResult<void>> admin_delete_registration_token(MatrixClient client, std::string token) {
  Call request =
      Call::del(token_path(token)).with(Auth::Required).checked("Registration token deletion failed").hiding(std::vector<std::string>{token});
  auto done = co_await send_checked(client, std::move(request));
  co_return done;
}

}  // namespace roomwell::matrix
