// Room and message operations, and the room list built from the directory and the joined rooms.

#include <limits>
#include <unordered_set>

#include "request.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/matrix/parallel.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Turns typed calls about rooms and messages into homeserver requests and reads the JSON answers
// leniently: a missing or mistyped member becomes an empty list, an empty optional or a default
// value. The request functions share one path: build a Call, await `call`, pass its error on, then
// copy the wanted members out. collect_rooms sits on top of them, taking the directory first and
// then describing the joined rooms it does not list, several at a time. No state is kept between
// calls. Each coroutine takes its client and strings by value, so they stay alive across
// suspensions.
const std::string kRooms = "/_matrix/client/v3/rooms/";


// Reads a timestamp without throwing: absent, textual and fractional values give 0, while negative
// integers pass through unchanged.
std::int64_t timestamp_or_zero(const json* value) {
  if (value == nullptr) return 0;
  // The unsigned test must come first, because the JSON library also reports unsigned numbers as
  // integers and the signed read below would then skip the range check.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // The largest signed value, 9223372036854775807, is kept; 9223372036854775808 no longer fits
    // and becomes 0 instead of wrapping to a negative time.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// The content member `field` of the first state event of `type`; later events are not looked at.
std::optional<std::string> first_state_text(const std::vector<json>& events, std::string_view type,
                                            std::string_view field) {
  for (const json& event : events) {
    const std::string* t = string_member(event, "type");
    if (t == nullptr || *t != type) continue;
    const json* content = member(event, "content");
    // The first event of the right type settles the answer even when it has no content, so the
    // search ends here instead of moving on.
    if (content == nullptr) return std::nullopt;
    return optional_string(*content, field);
  }
  return std::nullopt;
}

}  // namespace

// Asks for one page of at most 100 rooms and follows no continuation, so a larger directory is
// returned in part.
asio::awaitable<SResult<std::vector<RoomInfo>>> get_public_rooms(MatrixClient client) {
  json body = json::object();
  body["limit"] = 100;
  // The POST form of the directory requires authentication; a token is sent whenever there is one.
  Call request = Call::post("/_matrix/client/v3/publicRooms", std::move(body))
                     .with(Auth::IfPresent)
                     .checked("Public rooms fetch failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();

  std::vector<RoomInfo> rooms;
  const json* chunk = member(reply->body, "chunk");
  // An accepted answer without a `chunk` array counts as an empty directory, not as an error.
  if (chunk == nullptr || !chunk->is_array()) co_return rooms;
  rooms.reserve(chunk->size());
  for (const json& entry : *chunk) {
    RoomInfo room;
    // An entry without a string `room_id` stays in the list with its default id; entries are not
    // filtered.
    if (const std::string* id = string_member(entry, "room_id")) room.room_id = *id;
    room.name = optional_string(entry, "name");
    room.topic = optional_string(entry, "topic");
    room.members = count_or_zero(member(entry, "num_joined_members"));
    room.is_public = true;
    rooms.push_back(std::move(room));
  }
  co_return rooms;
}

// The call is not `checked`, so a refusal that arrives as JSON has no `joined_rooms` array and
// comes out as a successful empty list. Errors are left for a missing token, transport faults and
// answers that are not JSON.
asio::awaitable<SResult<std::vector<std::string>>> get_joined_rooms(MatrixClient client) {
  Call request = Call::get("/_matrix/client/v3/joined_rooms").with(Auth::Required);
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();

  std::vector<std::string> ids;
  const json* joined = member(reply->body, "joined_rooms");
  if (joined == nullptr || !joined->is_array()) co_return ids;
  for (const json& id : *joined) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  co_return ids;
}

asio::awaitable<SResult<std::vector<json>>> get_room_state(MatrixClient client, std::string room_id) {
  Call request =
      Call::get(kRooms + encode_path_segment(room_id) + "/state").with(Auth::Required).checked("State fetch failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();

  std::vector<json> events;
  if (!reply->body.is_array()) co_return events;
  events.reserve(reply->body.size());
  // The reply belongs to this coroutine, so its events are moved out rather than copied;
  // reply->body holds only emptied values afterwards.
  for (json& event : reply->body) events.push_back(std::move(event));
  co_return events;
}

// Unchecked like get_joined_rooms: a refusal in JSON yields an empty list, which
// describe_joined_room then counts as 0 members.
asio::awaitable<SResult<std::vector<std::string>>> get_room_members(MatrixClient client, std::string room_id) {
  Call request = Call::get(kRooms + encode_path_segment(room_id) + "/members").with(Auth::Required);
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();

  std::vector<std::string> members;
  const json* chunk = member(reply->body, "chunk");
  if (chunk == nullptr || !chunk->is_array()) co_return members;
  // Membership is not looked at: invited, departed and banned users count too.
  for (const json& event : *chunk) {
    if (const std::string* key = string_member(event, "state_key")) members.push_back(*key);
  }
  co_return members;
}

namespace {

// The entry of one joined room that the directory does not list: its state, then its members.
asio::awaitable<void> describe_joined_room(MatrixClient client, std::string id, RoomInfo& out) {
  // `id` is passed as a copy because it is needed again below, for the entry and for the member
  // request.
  SResult<std::vector<json>> state = co_await get_room_state(client, id);
  // Without state the room is still listed, by its id alone, and its members are not asked for.
  if (!state.ok()) {
    out = RoomInfo{std::move(id), std::nullopt, std::nullopt, 0, false, std::nullopt};
    co_return;
  }
  // The entry takes its copy of `id` before the member request moves it away.
  RoomInfo room{id, first_state_text(state.value(), "m.room.name", "name"),
                first_state_text(state.value(), "m.room.topic", "topic"), 0, false, std::nullopt};
  SResult<std::vector<std::string>> members = co_await get_room_members(std::move(client), std::move(id));
  // A failed member request leaves the count at 0 and keeps the name and topic already found.
  if (members.ok()) room.members = members->size();
  out = std::move(room);
}

}  // namespace

// Never reports an error: a failed directory leaves the list to the joined rooms, and a failed
// joined list leaves the directory alone. With directory A, B and joined B, C, D the result is A,
// B, C, D, where B keeps its directory entry and C and D are marked as not public.
asio::awaitable<std::vector<RoomInfo>> collect_rooms(MatrixClient client) {
  std::vector<RoomInfo> rooms;
  SResult<std::vector<RoomInfo>> directory = co_await get_public_rooms(client);
  if (directory.ok()) rooms = std::move(directory.value());

  SResult<std::vector<std::string>> joined = co_await get_joined_rooms(client);
  if (!joined.ok()) co_return rooms;

  std::unordered_set<std::string> listed;
  for (const RoomInfo& room : rooms) listed.insert(room.room_id);
  std::vector<std::string> unlisted;
  for (std::string& id : joined.value()) {
    if (!listed.contains(id)) unlisted.push_back(std::move(id));  // else the directory entry stands for it
  }

  // Each room writes its own slot, so the list keeps the joined order however the answers arrive.
  std::vector<RoomInfo> described(unlisted.size());
  // The tasks hold references into `unlisted` and `described`, so neither vector may be resized or
  // destroyed until the co_await below has returned.
  auto describe = [&](std::size_t i) { return describe_joined_room(client, unlisted[i], described[i]); };
  co_await for_each_bounded(unlisted.size(), concurrency_bound(client), describe);
  for (RoomInfo& room : described) rooms.push_back(std::move(room));
  co_return rooms;
}

// Returns text messages in the order of the answer, which `dir=b` makes newest first. `limit` goes
// into the query unchanged and counts events before the filter below: if 50 are asked for and 20
// of those are not text, 30 come back.
asio::awaitable<SResult<std::vector<MessageInfo>>> get_room_messages(MatrixClient client, std::string room_id,
                                                                     std::uint64_t limit) {
  std::string path = kRooms + encode_path_segment(room_id) + "/messages?dir=b&limit=" + std::to_string(limit);
  // A refusal (a room the account may not read) is an error, not an empty history.
  Call request = Call::get(std::move(path)).with(Auth::Required).checked("Messages fetch failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();

  std::vector<MessageInfo> messages;
  const json* chunk = member(reply->body, "chunk");
  if (chunk == nullptr || !chunk->is_array()) co_return messages;
  for (const json& event : *chunk) {
    const json* content = member(event, "content");
    // Events without a content object, or whose `msgtype` is not `m.text`, are skipped. The
    // members read after that are optional, and a missing one leaves its default in the message.
    if (content == nullptr || !content->is_object()) continue;
    const std::string* msgtype = string_member(*content, "msgtype");
    if (msgtype == nullptr || *msgtype != "m.text") continue;
    MessageInfo message;
    if (const std::string* s = string_member(event, "event_id")) message.event_id = *s;
    if (const std::string* s = string_member(event, "sender")) message.sender = *s;
    if (const std::string* s = string_member(*content, "body")) message.body = *s;
    message.timestamp = timestamp_or_zero(member(event, "origin_server_ts"));
    // The room id comes from the argument, not from the event.
    message.room_id = room_id;
    messages.push_back(std::move(message));
  }
  co_return messages;
}

asio::awaitable<SResult<std::string>> send_text_message(MatrixClient client, std::string room_id, std::string text) {
  // No transaction id is used up when there is no token to send it with.
  SResult<std::string> auth = co_await auth_header(client);
  // `call` would refuse a missing token too, but only after the path below had taken an id.
  if (!auth.ok()) co_return std::move(auth).error();
  std::string path = kRooms + encode_path_segment(room_id) + "/send/m.room.message/" +
                     encode_path_segment(next_transaction_id());
  json body = json::object();
  body["msgtype"] = "m.text";
  body["body"] = std::move(text);
  Call request = Call::put(std::move(path), std::move(body)).with(Auth::Required).checked("Send failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  const std::string* event_id = string_member(reply->body, "event_id");
  // An accepted answer without an event id is still an error, since the caller is promised an id.
  if (event_id == nullptr) co_return ServiceError::matrix_api("No event_id in response");
  co_return *event_id;
}

}  // namespace roomwell::matrix
