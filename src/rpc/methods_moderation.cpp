// Room moderation in admin mode: room details and members, room deletion and its status, event
// reports, history purges and server notices. Every method checks its parameters first, then the
// profile (admin_mode_client), and only then sends anything.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue_moderation.hpp"
#include "method_parts.hpp"
#include "method_support.hpp"
#include "params.hpp"
#include "roomwell/matrix/moderation.hpp"

namespace roomwell::rpc {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

// Turns moderation calls into homeserver admin requests and their results into JSON answers. A
// handler awaits prepare, which normalises the params, lets a read_ function fill a typed request
// through a Reader, and obtains the client; the handler then makes its matrix call, and a failed
// one goes back through service_failure. Deleting a room and purging history answer with an id,
// which the two status methods take to follow the work. With dry_run those two branch into
// previews that only make lookups. The table at the end ties method names to handlers and
// parameter lists.
constexpr std::uint64_t kDefaultReportLimit = 50;
// Upper bound for a caller's limit: 100 passes, 101 is refused rather than lowered to 100.
constexpr std::uint64_t kMaxReportLimit = 100;

// Puts the shared prefix before a fault, so "missing field `x`" reaches the caller as "Invalid
// params: missing field `x`".
MethodError bad_params(std::string description) { return {kInvalidParams, "Invalid params: " + description}; }

// The call's params as an object: the object form as it is, the array form by position in the
// declared order (a null element counts as absent), no params as an empty object.
Result<json, MethodError> named_params(const json& params, std::span<const catalogue::Param> list) {
  // Calls without params go on as an empty object, so required members are still reported by name
  // later, in Reader::present.
  if (params.is_null()) return json::object();
  if (params.is_object()) return params;
  if (!params.is_array()) return bad_params("invalid type: " + describe_found(params) + ", expected a map");
  // Too many elements is a fault even when the extra ones are null; too few is fine, and the
  // missing tail counts as absent. This check also keeps list[i] below within bounds.
  if (params.size() > list.size()) {
    return bad_params("invalid length " + std::to_string(params.size()) + ", expected fewer elements in array");
  }
  json out = json::object();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // With a declared list (a, b, c), the params [1, null, 3] become {"a": 1, "c": 3}. Reordering
    // a catalogue list therefore changes what array-form calls mean.
    if (!params[i].is_null()) out[std::string(list[i].name)] = params[i];
  }
  return out;
}

// Selects in Reader::id both the syntax check and the example shown in the fault.
enum class IdKind { Room, User, Event };

// Reads members of a params object; the first fault is kept and the later reads give defaults.
class Reader {
 public:
  // Keeps a reference, not a copy, so the object must outlive the reader; prepare holds both in
  // the same coroutine frame.
  explicit Reader(const json& object) : object_(object) {}

  // Must be checked before the values are used, since a failed read returns a default or nullopt
  // that looks like an absent member.
  const std::optional<MethodError>& error() const { return error_; }

  // A text member; null counts as absent.
  std::optional<std::string> text(const catalogue::Param& param) {
    // A nullptr means either a harmless absence or a required member whose fault is already
    // recorded, so nothing more is reported here.
    const json* value = present(param);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) {
      wrong_type(*value, "a string");
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  std::optional<std::string> id(const catalogue::Param& param, IdKind kind) {
    auto value = text(param);
    // Absent, null and non-string values have been dealt with by text; only an actual string gets
    // the shape check.
    if (!value) return value;
    // Checks the form of the id only, without asking the homeserver whether such a room, user or
    // event exists.
    const bool fits = kind == IdKind::Room   ? matrix::is_room_id(*value)
                      : kind == IdKind::User ? matrix::is_user_id(*value)
                                             : matrix::is_event_id(*value);
    if (!fits) {
      const char* shape = kind == IdKind::Room   ? "a room id such as !abc:example.org"
                          : kind == IdKind::User ? "a user id such as @alice:example.org"
                                                 : "an event id such as $abc";
      // The message names the parameter and shows a sample of the expected form, for instance
      // "room_id must be a room id such as !abc:example.org" for a parameter named room_id.
      fail(std::string(param.name) + " must be " + shape);
      return std::nullopt;
    }
    return value;
  }

  // The fallback is returned for an absent or null member and also after a type fault, where the
  // recorded error makes prepare drop the request.
  bool boolean(const catalogue::Param& param, bool fallback) {
    const json* value = present(param);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) {
      wrong_type(*value, "a boolean");
      return fallback;
    }
    return value->get<bool>();
  }

  // An integer from `min` to `max`, written without fraction or exponent.
  std::optional<std::int64_t> integer(const catalogue::Param& param, std::int64_t min, std::int64_t max) {
    const json* value = present(param);
    if (value == nullptr) return std::nullopt;
    // The JSON library stores 5.0 and 5e0 as floating point, so both are refused here although
    // their value is whole.
    if (!value->is_number_integer()) {
      wrong_type(*value, "an integer");
      return std::nullopt;
    }
    // Unsigned values are compared with max before the cast to signed. 18446744073709551615 would
    // turn into -1 if cast first; here it fails the first comparison and the cast is not reached.
    // This relies on max not being negative, since max itself is cast to unsigned.
    const bool in_range = value->is_number_unsigned()
                              ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(max) &&
                                    static_cast<std::int64_t>(value->get<std::uint64_t>()) >= min
                              : value->get<std::int64_t>() >= min && value->get<std::int64_t>() <= max;
    if (!in_range) {
      fail("invalid value: " + describe_found(*value) + ", expected an integer from " + std::to_string(min) +
           " to " + std::to_string(max));
      return std::nullopt;
    }
    // In range means the value fits std::int64_t, so this conversion loses nothing whichever way
    // the number was stored.
    return value->get<std::int64_t>();
  }

  void fail(std::string description) {
    // Later faults are dropped, so the caller hears about the first one in the order the read_
    // function asks, not in the order of the JSON members.
    if (!error_) error_ = bad_params(std::move(description));
  }

 private:
  // The member, or null when it is absent or null; a required one that is absent is a fault.
  const json* present(const catalogue::Param& param) {
    const json* value = find_member(object_, param.name);
    if (value != nullptr && !value->is_null()) return value;
    // Whether absence is a fault comes from the catalogue entry, not from the read_ function; an
    // explicit null for a required member gives the same message.
    if (param.required) fail("missing field `" + std::string(param.name) + "`");
    return nullptr;
  }

  void wrong_type(const json& value, std::string_view expected) {
    fail("invalid type: " + describe_found(value) + ", expected " + std::string(expected));
  }

  // Borrowed from the creator of the reader; json pointers handed out by present point into it.
  const json& object_;
  std::optional<MethodError> error_;
};

// Keeps the key in the answer with null when there is no value, so clients see the same set of
// keys each time. Both branches are spelled as json because the conditional needs one common type.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json string_array(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

json to_json(const matrix::RoomDetails& room) {
  json out = json::object();
  // Three outcomes: true, false, or null when the details carry no blocked flag. Null must not be
  // read as false.
  out["blocked"] = room.blocked ? json(*room.blocked) : json(nullptr);
  out["canonical_alias"] = optional_text(room.canonical_alias);
  out["creator"] = optional_text(room.creator);
  out["encryption"] = optional_text(room.encryption);
  out["federatable"] = room.federatable;
  out["guest_access"] = optional_text(room.guest_access);
  out["history_visibility"] = optional_text(room.history_visibility);
  out["join_rules"] = optional_text(room.join_rules);
  out["joined_local_members"] = room.joined_local_members;
  out["joined_members"] = room.joined_members;
  out["name"] = optional_text(room.name);
  out["public"] = room.is_public;
  out["room_id"] = room.room_id;
  out["state_events"] = room.state_events;
  out["topic"] = optional_text(room.topic);
  out["version"] = optional_text(room.version);
  return out;
}

// The optional ids may be null, since a status can be looked up by delete id or by room; the lists
// are arrays even when empty.
json to_json(const matrix::DeleteStatus& status) {
  json out = json::object();
  out["delete_id"] = optional_text(status.delete_id);
  out["error"] = optional_text(status.error);
  out["failed_to_kick_users"] = string_array(status.failed_to_kick_users);
  out["kicked_users"] = string_array(status.kicked_users);
  out["local_aliases"] = string_array(status.local_aliases);
  out["new_room_id"] = optional_text(status.new_room_id);
  out["room_id"] = optional_text(status.room_id);
  out["status"] = status.status;
  return out;
}

json to_json(const matrix::EventReport& report, bool with_event) {
  json out = json::object();
  // The full event is included only for a single report; list_event_reports passes false and
  // leaves the key out altogether, rather than setting it to null.
  if (with_event) out["event_json"] = report.event_json;
  out["event_id"] = optional_text(report.event_id);
  out["id"] = report.id;
  out["reason"] = optional_text(report.reason);
  out["received_ts"] = report.received_ts;
  out["room_id"] = optional_text(report.room_id);
  out["room_name"] = optional_text(report.room_name);
  // A score of 0 stays 0; only a report without a score gives null.
  out["score"] = report.score ? json(*report.score) : json(nullptr);
  out["sender"] = optional_text(report.sender);
  out["user_id"] = optional_text(report.user_id);
  return out;
}

// Builds answers with a single text member, such as {"delete_id": "..."}.
json one_member(std::string_view key, std::string value) {
  json out = json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// The start of every method: params as an object, read by `read` (which returns the request or
// leaves its fault in the reader), then the admin-mode client of the call's profile.
template <typename Request>
struct Prepared {
  // Complete only when prepare returned no error, so handlers may move its parts out without
  // checking the reader again.
  Request request;
  // Handlers move it into their matrix call, or into the preview coroutine, and must not use it
  // afterwards.
  matrix::MatrixClient client;
};

// Request has to be named by the caller, while Read is deduced from the function passed in. The
// params reference stays valid across the suspension because the handlers own params by value and
// await this coroutine at once.
template <typename Request, typename Read>
asio::awaitable<Result<Prepared<Request>, MethodError>> prepare(ServiceState& state, const json& params,
                                                                std::span<const catalogue::Param> list, Read read) {
  auto object = named_params(params, list);
  if (!object.ok()) co_return std::move(object).error();
  Reader reader(*object);
  // read runs to its end even after a fault, so it may put placeholders in the request; the check
  // on the next line keeps those from getting any further.
  Request request = read(reader);
  if (reader.error()) co_return *reader.error();
  // Gets the normalised object rather than the raw params, so members given by position are found
  // by name here too.
  auto client = co_await admin_mode_client(state, *object);
  if (!client.ok()) co_return std::move(client).error();
  co_return Prepared<Request>{std::move(request), std::move(*client)};
}

using catalogue::kRoomId;

// --- Rooms. ---

std::string read_room_id(Reader& r) { return r.id(kRoomId, IdKind::Room).value_or(std::string()); }

// Takes params by value because the coroutine can suspend and must own what prepare refers to; the
// other handlers do the same.
asio::awaitable<MethodOutcome> get_room(ServiceState& state, json params) {
  auto ready = co_await prepare<std::string>(state, params, catalogue::kRoomOnly, read_room_id);
  if (!ready.ok()) co_return std::move(ready).error();
  auto room = co_await matrix::admin_get_room(std::move(ready->client), std::move(ready->request));
  // Errors from the matrix layer are translated by service_failure, unlike those from prepare,
  // which already are MethodErrors and pass through unchanged.
  if (!room.ok()) co_return service_failure(room.error());
  co_return to_json(*room);
}

asio::awaitable<MethodOutcome> list_room_members(ServiceState& state, json params) {
  auto ready = co_await prepare<std::string>(state, params, catalogue::kRoomOnly, read_room_id);
  if (!ready.ok()) co_return std::move(ready).error();
  auto members = co_await matrix::admin_room_members(std::move(ready->client), std::move(ready->request));
  if (!members.ok()) co_return service_failure(members.error());
  // The answer is the bare array of members, not an object wrapped around it.
  co_return string_array(*members);
}

// Keeps dry_run apart from the options, as it decides which path delete_room takes and is not part
// of what the homeserver is sent.
struct DeleteRoomRequest {
  std::string room_id;
  matrix::DeleteRoomOptions options;
  bool dry_run = false;
};

DeleteRoomRequest read_delete_room(Reader& r) {
  DeleteRoomRequest out;
  out.room_id = read_room_id(r);
  // Purging is on unless the caller turns it off, while blocking, forced purging and the dry run
  // are off unless asked for.
  out.options.purge = r.boolean(catalogue::kPurge, true);
  out.options.block = r.boolean(catalogue::kBlock, false);
  out.options.message = r.text(catalogue::kMessage);
  // Stays nullopt when absent, which delete_sentence takes to mean that no new room is made.
  out.options.new_room_user_id = r.id(catalogue::kNewRoomUserId, IdKind::User);
  out.options.force_purge = r.boolean(catalogue::kForcePurge, false);
  out.dry_run = r.boolean(catalogue::kDryRun, false);
  return out;
}

// Builds the preview sentence from the request and the room as it is now. For a room named Lobby
// with 12 members, 3 of them local, and default options it reads "Would shut down room
// !abc:example.org (Lobby), removing its 12 members (3 local), purge it from the database."
std::string delete_sentence(const DeleteRoomRequest& request, const matrix::RoomDetails& room) {
  std::string would = "Would shut down room " + request.room_id;
  if (room.name) would += " (" + *room.name + ")";
  would += ", removing its " + std::to_string(room.joined_members) + " members (" +
           std::to_string(room.joined_local_members) + " local)";
  if (request.options.new_room_user_id) would += " into a new room made by " + *request.options.new_room_user_id;
  if (request.options.purge) would += ", purge it from the database";
  if (request.options.block) would += ", block it";
  would += ".";
  return would;
}

// What the homeserver says about the room now; nothing is changed.
asio::awaitable<MethodOutcome> delete_room_preview(matrix::MatrixClient client, DeleteRoomRequest request) {
  // The client is passed without std::move here because the two lookups below need it again.
  auto room = co_await matrix::admin_get_room(client, request.room_id);
  if (!room.ok()) co_return service_failure(room.error());
  auto members = co_await matrix::admin_room_members(client, request.room_id);
  if (!members.ok()) co_return service_failure(members.error());
  // The first failed lookup ends the preview with that error, so a caller never gets one with a
  // part missing.
  auto aliases = co_await matrix::room_aliases(client, request.room_id);
  if (!aliases.ok()) co_return service_failure(aliases.error());
  json details = json::object();
  details["aliases"] = string_array(*aliases);
  details["blocked"] = room->blocked ? json(*room->blocked) : json(nullptr);
  details["local_members"] = room->joined_local_members;
  details["members"] = string_array(*members);
  details["room"] = to_json(*room);
  // The sentence is for people and the details for programs; both come from the same room lookup,
  // so their member counts agree.
  co_return dry_run_answer(delete_sentence(request, *room), std::move(details));
}

asio::awaitable<MethodOutcome> delete_room(ServiceState& state, json params) {
  auto ready = co_await prepare<DeleteRoomRequest>(state, params, catalogue::kDeleteRoom, read_delete_room);
  if (!ready.ok()) co_return std::move(ready).error();
  // This branch has to come before admin_delete_room and must return, otherwise a dry run would go
  // on to delete the room.
  if (ready->request.dry_run) {
    auto preview = co_await delete_room_preview(std::move(ready->client), std::move(ready->request));
    co_return std::move(preview);
  }
  // The moves take different members of the request, so the order in which the arguments are
  // evaluated does not matter.
  auto id = co_await matrix::admin_delete_room(std::move(ready->client), std::move(ready->request.room_id),
                                               std::move(ready->request.options));
  if (!id.ok()) co_return service_failure(id.error());
  // Returned as soon as the homeserver hands out the id; the outcome is read later by passing it
  // to room_delete_status.
  co_return one_member("delete_id", std::move(*id));
}

// After read_delete_status without a fault exactly one of the two is set, and room_delete_status
// depends on that.
struct DeleteStatusRequest {
  std::optional<std::string> delete_id;
  std::optional<std::string> room_id;
};

DeleteStatusRequest read_delete_status(Reader& r) {
  DeleteStatusRequest out;
  out.delete_id = r.text(catalogue::kDeleteId);
  out.room_id = r.id(catalogue::kOptionalRoomId, IdKind::Room);
  // After a badly formed id the member is nullopt, so the check below would judge incomplete
  // values; the first fault is the one to report.
  if (r.error()) return out;
  // Equal has_value results mean both or neither were given. An empty delete_id still counts as
  // given: alone it reaches the next check, together with a room_id it fails here.
  if (out.delete_id.has_value() == out.room_id.has_value()) r.fail("give exactly one of delete_id and room_id");
  if (out.delete_id && out.delete_id->empty()) r.fail("delete_id must not be empty");
  return out;
}

asio::awaitable<MethodOutcome> room_delete_status(ServiceState& state, json params) {
  auto ready = co_await prepare<DeleteStatusRequest>(state, params, catalogue::kRoomDeleteStatus,
                                                     read_delete_status);
  if (!ready.ok()) co_return std::move(ready).error();
  // A placeholder so that the variable can be declared before the branches; both of them overwrite
  // it, and its text does not reach the caller.
  SResult<matrix::DeleteStatus> status = ServiceError::matrix_api("Delete status failed");
  if (ready->request.delete_id) {
    auto by_id = co_await matrix::admin_delete_status_by_id(std::move(ready->client), *ready->request.delete_id);
    status = std::move(by_id);
  } else {
    // Dereferencing room_id without a check is valid because the reader refused requests with
    // neither id.
    auto by_room = co_await matrix::admin_delete_status_by_room(std::move(ready->client), *ready->request.room_id);
    status = std::move(by_room);
  }
  if (!status.ok()) co_return service_failure(status.error());
  co_return to_json(*status);
}

// --- Event reports. ---

matrix::EventReportQuery read_report_query(Reader& r) {
  matrix::EventReportQuery out;
  constexpr auto kMaxFrom = std::numeric_limits<std::int64_t>::max();
  // The upper bound is the largest signed 64-bit value and the lower one 0, so the cast to
  // unsigned keeps the number as it is.
  out.from = static_cast<std::uint64_t>(r.integer(catalogue::kFrom, 0, kMaxFrom).value_or(0));
  // An absent limit gives 50. Values such as 0 or 101 record a fault, and the fallback taken with
  // them is dropped along with the request.
  out.limit = static_cast<std::uint64_t>(
      r.integer(catalogue::kLimit, 1, kMaxReportLimit).value_or(static_cast<std::int64_t>(kDefaultReportLimit)));
  // Room and user filters are independent: either, both or neither may be given, and an absent one
  // stays nullopt.
  out.room_id = r.id(catalogue::kOptionalRoomId, IdKind::Room);
  out.user_id = r.id(catalogue::kOptionalUserId, IdKind::User);
  const auto dir = r.text(catalogue::kDir);
  if (dir && *dir != "b" && *dir != "f") r.fail("dir must be \"b\" (newest first) or \"f\" (oldest first)");
  // No dir means newest first, the same as "b". An unknown value would read as oldest first, but
  // the fault recorded above stops the request.
  out.newest_first = !dir || *dir == "b";
  return out;
}

asio::awaitable<MethodOutcome> list_event_reports(ServiceState& state, json params) {
  auto ready = co_await prepare<matrix::EventReportQuery>(state, params, catalogue::kListEventReports,
                                                          read_report_query);
  if (!ready.ok()) co_return std::move(ready).error();
  auto page = co_await matrix::admin_list_event_reports(std::move(ready->client), std::move(ready->request));
  if (!page.ok()) co_return service_failure(page.error());
  json reports = json::array();
  // Passing false leaves out the event bodies, which get_event_report gives for a single report.
  for (const auto& report : page->reports) reports.push_back(to_json(report, false));
  json out = json::object();
  // Null when the page carries no token for a next one.
  out["next_token"] = page->next_token ? json(*page->next_token) : json(nullptr);
  out["reports"] = std::move(reports);
  out["total"] = page->total;
  co_return out;
}

// Accepts 0 as a report id. The 0 for an unread value is dropped with the request if a fault was
// recorded; absence is a fault only when the catalogue marks the parameter as required.
std::uint64_t read_report_id(Reader& r) {
  return static_cast<std::uint64_t>(
      r.integer(catalogue::kReportId, 0, std::numeric_limits<std::int64_t>::max()).value_or(0));
}

asio::awaitable<MethodOutcome> get_event_report(ServiceState& state, json params) {
  auto ready = co_await prepare<std::uint64_t>(state, params, catalogue::kGetEventReport, read_report_id);
  if (!ready.ok()) co_return std::move(ready).error();
  auto report = co_await matrix::admin_get_event_report(std::move(ready->client), ready->request);
  if (!report.ok()) co_return service_failure(report.error());
  // Passing true adds event_json, the one difference in shape from the entries of
  // list_event_reports.
  co_return to_json(*report, true);
}

// --- History purges. ---

struct PurgeRequest {
  std::string room_id;
  matrix::PurgePoint point;
  bool delete_local_events = false;
  bool dry_run = false;
};

PurgeRequest read_purge(Reader& r) {
  PurgeRequest out;
  out.room_id = read_room_id(r);
  // A time of 0 counts as given, since the check below looks at has_value and not at the number.
  out.point.before_ts = r.integer(catalogue::kBeforeTs, 0, std::numeric_limits<std::int64_t>::max());
  out.point.before_event_id = r.id(catalogue::kBeforeEventId, IdKind::Event);
  out.delete_local_events = r.boolean(catalogue::kDeleteLocalEvents, false);
  out.dry_run = r.boolean(catalogue::kDryRun, false);
  // Refuses both points as well as neither. Skipping this after an earlier fault matters little to
  // the message, as only the first is kept, but a badly formed event id would look absent here.
  if (!r.error() && out.point.before_ts.has_value() == out.point.before_event_id.has_value()) {
    r.fail("give exactly one of before_ts and before_event_id");
  }
  return out;
}

// The purge point as the homeserver knows it: the event (its time and sender) or the time.
asio::awaitable<MethodOutcome> purge_preview(matrix::MatrixClient client, PurgeRequest request) {
  // Looking the room up first makes the preview fail for a room the homeserver cannot report on,
  // before the purge point is considered.
  auto room = co_await matrix::admin_get_room(client, request.room_id);
  if (!room.ok()) co_return service_failure(room.error());
  json details = json::object();
  std::string would = "Would purge the history of room " + request.room_id;
  if (request.point.before_event_id) {
    // Fetches the event so that an event id the homeserver cannot resolve shows up as an error in
    // the preview.
    auto event = co_await matrix::admin_room_event(client, request.room_id, *request.point.before_event_id);
    if (!event.ok()) co_return service_failure(event.error());
    json summary = json::object();
    // Copies only these four members, so the content of the event does not end up in the answer.
    for (const char* key : {"event_id", "origin_server_ts", "sender", "type"}) {
      auto it = event->find(key);
      // A member that is missing or of another type, an object for example, becomes null, so the
      // summary has all four keys either way.
      summary[key] = it != event->end() && (it->is_string() || it->is_number_integer()) ? *it : json(nullptr);
    }
    details["before_event"] = std::move(summary);
    would += " before event " + *request.point.before_event_id;
  } else {
    // Valid without a check, because read_purge lets a request through only with one of the two
    // points set.
    details["before_ts"] = *request.point.before_ts;
    would += " before " + std::to_string(*request.point.before_ts) + " ms since the epoch";
  }
  // Ends the sentence with the choice on local events. For time 1000 and the default it reads
  // "Would purge the history of room !abc:example.org before 1000 ms since the epoch, keeping
  // events of local users."
  would += request.delete_local_events ? ", events of local users included." : ", keeping events of local users.";
  details["delete_local_events"] = request.delete_local_events;
  details["room"] = to_json(*room);
  co_return dry_run_answer(std::move(would), std::move(details));
}

asio::awaitable<MethodOutcome> purge_room_history(ServiceState& state, json params) {
  auto ready = co_await prepare<PurgeRequest>(state, params, catalogue::kPurgeRoomHistory, read_purge);
  if (!ready.ok()) co_return std::move(ready).error();
  // Same rule as in delete_room: the preview must return here, ahead of the call that starts the
  // purge.
  if (ready->request.dry_run) {
    auto preview = co_await purge_preview(std::move(ready->client), std::move(ready->request));
    co_return std::move(preview);
  }
  auto id = co_await matrix::admin_purge_history(std::move(ready->client), std::move(ready->request.room_id),
                                                 std::move(ready->request.point), ready->request.delete_local_events);
  if (!id.ok()) co_return service_failure(id.error());
  // The purge_id is what purge_history_status expects in order to report on this purge.
  co_return one_member("purge_id", std::move(*id));
}

std::string read_purge_id(Reader& r) {
  auto id = r.text(catalogue::kPurgeId);
  // Only an empty string that was actually given is reported here; an absent one is left to the
  // required check in Reader::present.
  if (id && id->empty()) r.fail("purge_id must not be empty");
  return id.value_or(std::string());
}

asio::awaitable<MethodOutcome> purge_history_status(ServiceState& state, json params) {
  auto ready = co_await prepare<std::string>(state, params, catalogue::kPurgeHistoryStatus, read_purge_id);
  if (!ready.ok()) co_return std::move(ready).error();
  auto status = co_await matrix::admin_purge_status(std::move(ready->client), std::move(ready->request));
  if (!status.ok()) co_return service_failure(status.error());
  json out = json::object();
  // Null unless the status carries an error text. A purge that went wrong is thus still a
  // successful call, with the failure inside the answer.
  out["error"] = optional_text(status->error);
  out["status"] = status->status;
  co_return out;
}

// --- Server notices. ---

struct NoticeRequest {
  std::string user_id;
  std::string body;
};

NoticeRequest read_notice(Reader& r) {
  NoticeRequest out;
  out.user_id = r.id(catalogue::kUserId, IdKind::User).value_or(std::string());
  out.body = r.text(catalogue::kBody).value_or(std::string());
  // Catches an empty body as well as an absent one that raised no fault; a body of spaces passes,
  // because nothing is trimmed.
  if (!r.error() && out.body.empty()) r.fail("body must not be empty");
  return out;
}

asio::awaitable<MethodOutcome> send_server_notice(ServiceState& state, json params) {
  auto ready = co_await prepare<NoticeRequest>(state, params, catalogue::kSendServerNotice, read_notice);
  if (!ready.ok()) co_return std::move(ready).error();
  auto id = co_await matrix::admin_send_server_notice(std::move(ready->client), std::move(ready->request.user_id),
                                                      std::move(ready->request.body));
  if (!id.ok()) co_return service_failure(id.error());
  // Answers with the id of the event returned for the notice.
  co_return one_member("event_id", std::move(*id));
}

// Short name for the effect of the entries below that alter something on the homeserver.
constexpr Effect kChanges = Effect::Changes;

// The parameter list of an entry must be the one its handler passes to prepare, or the declared
// order and the order used for array params would differ. The effect belongs to the method and not
// to the call, so delete_room and purge_room_history count as changing even when called with
// dry_run. Entries without an effect take the default of MethodEntry.
constexpr MethodEntry kModerationMethods[] = {
    {"get_room", &get_room, catalogue::kRoomOnly},
    {"list_room_members", &list_room_members, catalogue::kRoomOnly},
    {"delete_room", &delete_room, catalogue::kDeleteRoom, kChanges},
    {"room_delete_status", &room_delete_status, catalogue::kRoomDeleteStatus},
    {"list_event_reports", &list_event_reports, catalogue::kListEventReports},
    {"get_event_report", &get_event_report, catalogue::kGetEventReport},
    {"purge_room_history", &purge_room_history, catalogue::kPurgeRoomHistory, kChanges},
    {"purge_history_status", &purge_history_status, catalogue::kPurgeHistoryStatus},
    {"send_server_notice", &send_server_notice, catalogue::kSendServerNotice, kChanges},
};

}  // namespace

// The span points at a constant array with static storage, so callers may keep it as long as the
// program runs.
std::span<const MethodEntry> moderation_methods() { return kModerationMethods; }

}  // namespace roomwell::rpc
