/*
 * Answers the base RPC methods and supplies the method table and error helpers that the parts
 * share. A call is looked up by name in a table made of the base rows followed by each part's
 * rows, and the entry's coroutine then checks its params, resolves the profile, obtains a client
 * from the shared state and awaits the homeserver calls. Profiles with admin mode use the
 * administration API; without it, destructive calls are only acknowledged and listings use the
 * ordinary client calls. File work goes to a blocking pool. The two whole-list methods also have a
 * text form that writes JSON into the answer page by page.
 */
#include "methods.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "method_parts.hpp"
#include "method_support.hpp"
#include "params.hpp"
#include "records.hpp"
#include "roomwell/common/blocking.hpp"
#include "roomwell/matrix/admin.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/matrix/previews.hpp"
#include "roomwell/profile/config.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::rpc {

using nlohmann::json;
namespace asio = boost::asio;

// Callers return this directly from a coroutine, so a homeserver or profile failure keeps its own
// wording and differs from a parameter error only by its code.
MethodError service_failure(const ServiceError& error) { return {kServiceError, error.display()}; }

// Two results are nested here. The outer one fails only when the work threw; an error the work
// returned itself sits in the inner outcome and passes through with its own code.
MethodOutcome file_work_outcome(BlockingResult<MethodOutcome> outcome) {
  if (!outcome.ok()) return MethodError{kInternalError, std::move(outcome).error().text};
  return std::move(outcome).value();
}

// The prefix is used as given, so it has to bring its own separator: "Invalid config: " is
// followed directly by the description.
MethodError invalid_params(std::string_view prefix, const ConvertError& error) {
  std::string message(prefix);
  message += error.description;
  return {kInvalidParams, std::move(message)};
}

// Null covers two cases, an unknown name and a loaded profile without admin mode. Callers that
// must tell them apart look the name up in state.profiles first, as delete_user does. The pointer
// refers to the entry inside state.profiles and is good only as long as that entry is.
const profile::ProfileConfig* admin_profile(const ServiceState& state, const std::string& name) {
  auto it = state.profiles.find(name);
  if (it == state.profiles.end() || it->second.admin_api == profile::AdminApi::None) return nullptr;
  return &it->second;
}

// Success carries no data, so the answer is a bare JSON true.
MethodOutcome done_or_failure(const SResult<void>& outcome) {
  if (!outcome.ok()) return service_failure(outcome.error());
  return json(true);
}

// Both refusals are decided from the loaded profiles before a client is requested, which is why
// neither causes any traffic.
asio::awaitable<Result<matrix::MatrixClient, MethodError>> admin_mode_client(ServiceState& state,
                                                                            const json& params) {
  auto name = resolve_profile_name(state, params);
  auto it = state.profiles.find(name);
  if (it == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  if (it->second.admin_api == profile::AdminApi::None) {
    co_return MethodError{kServiceError, "Admin mode is off for profile '" + name + "'"};
  }
  // The name is given away here, so the messages that quote it have to be built above this line.
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  co_return std::move(*client);
}

namespace {

constexpr std::uint64_t kDefaultMessageLimit = 50;
constexpr std::string_view kBadLocalpart =
    "Invalid params: username must be a Matrix localpart: not empty, only a-z 0-9 . _ = - / +";

// --- Acknowledged without admin mode (parameters checked, nothing sent); applied on the
// homeserver with it. ---

// Parameters checked first, then the profile: an unknown one fails, one without admin mode is
// acknowledged with nothing sent; otherwise `act` runs with the profile's client.
template <typename Act>
asio::awaitable<MethodOutcome> admin_action(ServiceState& state, const json& params,
                                            std::span<const catalogue::Param> params_list, Act act) {
  // The check comes before the profile lookup, so a malformed call is -32602 even when its profile
  // is unknown or has no admin mode.
  if (auto missing = first_missing_string(params, params_list)) {
    co_return MethodError{kInvalidParams, std::move(*missing)};
  }
  auto name = resolve_profile_name(state, params);
  // An unknown name is an error as for every other homeserver method: a typo must not read as done.
  auto profile = state.profiles.find(name);
  if (profile == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  // The same JSON true that a successful action gives; the caller cannot tell from the answer that
  // nothing was sent.
  if (profile->second.admin_api == profile::AdminApi::None) co_return json(true);
  // The map iterator is not used from here on, so a change to the profiles while this waits cannot
  // leave it dangling in later code.
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  // The act takes over the client and returns an awaitable of SResult<void>. Whatever it captures
  // by reference must outlive this await.
  auto outcome = co_await act(std::move(*client));
  co_return done_or_failure(outcome);
}

// A text that admin_action has already checked is present.
const std::string& text_member(const json& params, std::string_view key) { return *string_member(params, key); }

// The answer of a destructive method's dry run outside admin mode: such a call is only
// acknowledged there, and nothing would be sent.
json acknowledged_dry_run(const std::string& profile) {
  // The details are an empty object and not null, so the answer has the same shape as a dry run in
  // admin mode.
  return dry_run_answer("Would only acknowledge the call: admin mode is off for profile '" + profile +
                            "', so nothing would be sent to the homeserver",
                        json::object());
}

// Only a JSON true counts. The string "true" or the number 1 leaves the guard on, so a wrongly
// typed flag errs towards refusing.
bool forced(const json& params) {
  const json* flag = find_member(params, catalogue::kForce.name);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// Why deactivating `user_id` would lock the operator out, or nothing: the profile's own account,
// or the last active server administrator. Reads only.
asio::awaitable<SResult<std::optional<std::string>>> deactivation_refusal(const matrix::MatrixClient& client,
                                                                         const std::string& profile,
                                                                         const std::string& user_id) {
  // The cheapest refusal is tried first: if the ids match, no account or administrator count is
  // read. A failed read is returned as an error, and delete_user then stops instead of
  // deactivating without the check.
  auto own = co_await matrix::own_user_id(client);
  if (!own.ok()) co_return std::move(own).error();
  const std::string tail = " (force: true does it anyway)";
  if (*own == user_id) {
    co_return std::optional<std::string>("Refusing to deactivate " + user_id + ": it is the account of profile '" +
                                         profile + "' itself" + tail);
  }
  auto account = co_await matrix::admin_account_details(client, user_id);
  if (!account.ok()) co_return std::optional<std::string>();  // the deactivation itself reports it
  // Indexing a JSON object by a key it lacks inserts null, and null counts as not set in the test
  // below. A missing admin flag therefore means no administrator, and a missing deactivated flag
  // means active.
  const json& admin = (*account)["admin"];
  const json& deactivated = (*account)["deactivated"];
  // Each flag may come as a boolean or as the number 1. For example admin 1 with deactivated false
  // is an active administrator, while admin true with deactivated 1 is not.
  const bool active_admin = ((admin.is_boolean() && admin.get<bool>()) || admin == json(1)) &&
                            !((deactivated.is_boolean() && deactivated.get<bool>()) || deactivated == json(1));
  // Removing an ordinary or already deactivated account does not lower the number of active
  // administrators, so the count is not needed.
  if (!active_admin) co_return std::optional<std::string>();
  auto admins = co_await matrix::admin_count_active_admins(client);
  if (!admins.ok()) co_return std::move(admins).error();
  // The account is itself an active administrator at this point, so a count of 1 means it is the
  // only one. A count of 0 contradicts that, and is refused as well.
  if (*admins <= 1) {
    co_return std::optional<std::string>("Refusing to deactivate " + user_id +
                                         ": it is the last active server administrator" + tail);
  }
  co_return std::optional<std::string>();
}

// Runs its steps in a fixed order: params, profile, admin mode, guard, then either the dry-run
// report or the deactivation. The guard comes before the split so that a dry run reports the same
// refusal the real call would meet.
asio::awaitable<MethodOutcome> delete_user(ServiceState& state, json params) {
  if (auto missing = first_missing_string(params, catalogue::kDeleteUser)) {
    co_return MethodError{kInvalidParams, std::move(*missing)};
  }
  auto name = resolve_profile_name(state, params);
  const bool dry_run = is_dry_run(params);
  if (state.profiles.find(name) == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  // The profile is known to exist here, so null can only mean that admin mode is off.
  if (admin_profile(state, name) == nullptr) co_return dry_run ? acknowledged_dry_run(name) : json(true);
  // The name is copied and not moved, because the guard still needs it for its refusal text.
  auto client = co_await state.clients.get_client(state.profiles, name);
  if (!client.ok()) co_return service_failure(client.error());
  const std::string& user_id = text_member(params, catalogue::kUserId.name);
  std::optional<std::string> refusal;
  // With force the guard's reads are skipped in a dry run too, so the preview describes the forced
  // call.
  if (!forced(params)) {
    auto guard = co_await deactivation_refusal(*client, name, user_id);
    if (!guard.ok()) co_return service_failure(guard.error());
    refusal = std::move(*guard);
  }
  // In a dry run a refusal is part of a successful answer, in both the sentence and the details.
  // Failed reads still end the call with an error.
  if (dry_run) {
    auto account = co_await matrix::admin_account_details(*client, user_id);
    if (!account.ok()) co_return service_failure(account.error());
    auto rooms = co_await matrix::admin_account_rooms(*client, user_id);
    if (!rooms.ok()) co_return service_failure(rooms.error());
    auto devices = co_await matrix::admin_account_devices(*client, user_id);
    if (!devices.ok()) co_return service_failure(devices.error());
    // The totals are read here, before the account, devices and rooms are moved into the details
    // below; swapping the two statements would read moved-from values.
    std::string would = refusal ? "Would refuse: " + *refusal
                                : "Would deactivate " + user_id + " (not erased), a member of " +
                                      std::to_string((*rooms)["total"].get<std::size_t>()) + " room(s) with " +
                                      std::to_string((*devices)["total"].get<std::size_t>()) + " device(s)";
    json details = {{"account", std::move(*account)},
                    {"devices", std::move(*devices)},
                    {"refusal", refusal ? json(*refusal) : json(nullptr)},
                    {"rooms", std::move(*rooms)}};
    co_return dry_run_answer(std::move(would), std::move(details));
  }
  // Reached only by a real call. Everything sent so far was a read, which is what guard_refusal
  // requires.
  if (refusal) co_return guard_refusal(std::move(*refusal));
  // This is the last use of the client, so it can be moved; the reads above borrowed it.
  auto outcome = co_await matrix::admin_deactivate_user(std::move(*client), user_id);
  co_return done_or_failure(outcome);
}

// A real call goes through admin_action, which demands both the user id and the new password. A
// dry run takes its own path below, since it needs only the user id.
asio::awaitable<MethodOutcome> reset_password(ServiceState& state, json params) {
  const bool dry_run = is_dry_run(params);
  if (!dry_run) {
    // The params are captured by reference. They live in this coroutine's frame, which stays alive
    // until the admin_action awaited below has finished.
    auto act = [&params](auto client) {
      return matrix::admin_reset_password(std::move(client), text_member(params, catalogue::kUserId.name),
                                          text_member(params, catalogue::kNewPassword.name));
    };
    auto outcome = co_await admin_action(state, params, catalogue::kResetPassword, act);
    co_return std::move(outcome);
  }
  // A dry run needs no new password.
  if (string_member(params, catalogue::kUserId.name) == nullptr) {
    co_return MethodError{kInvalidParams, "Missing " + std::string(catalogue::kUserId.name)};
  }
  auto name = resolve_profile_name(state, params);
  // Looked up before admin_profile, whose null would otherwise make an unknown profile look like
  // one with admin mode off.
  if (state.profiles.find(name) == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  if (admin_profile(state, name) == nullptr) co_return acknowledged_dry_run(name);
  auto client = co_await state.clients.get_client(state.profiles, name);
  if (!client.ok()) co_return service_failure(client.error());
  const std::string& user_id = text_member(params, catalogue::kUserId.name);
  auto account = co_await matrix::admin_account_details(*client, user_id);
  if (!account.ok()) co_return service_failure(account.error());
  // Read for the device count in the sentence and also returned whole, so the caller sees which
  // sessions the reset would end.
  auto devices = co_await matrix::admin_account_devices(*client, user_id);
  if (!devices.ok()) co_return service_failure(devices.error());
  // Built before the device list is moved into the details on the return line.
  std::string would = "Would set a new password for " + user_id + " and log out its " +
                      std::to_string((*devices)["total"].get<std::size_t>()) + " device(s)";
  co_return dry_run_answer(std::move(would), {{"account", std::move(*account)}, {"devices", std::move(*devices)}});
}

// Blocking and unblocking differ only in the flag passed on. The params are held by reference, so
// the caller has to keep them alive until this completes; disable_room and enable_room do so by
// awaiting it from their own frames.
asio::awaitable<MethodOutcome> set_room_blocked(ServiceState& state, const json& params, bool blocked) {
  auto act = [&params, blocked](auto client) {
    return matrix::admin_set_room_blocked(std::move(client), text_member(params, catalogue::kRoomId.name), blocked);
  };
  auto outcome = co_await admin_action(state, params, catalogue::kToggleRoom, act);
  co_return std::move(outcome);
}

asio::awaitable<MethodOutcome> disable_room(ServiceState& state, json params) {
  // The real call leaves here, and the rest of the method sends only reads.
  if (!is_dry_run(params)) {
    auto outcome = co_await set_room_blocked(state, params, true);
    co_return std::move(outcome);
  }
  if (auto missing = first_missing_string(params, catalogue::kDisableRoom)) {
    co_return MethodError{kInvalidParams, std::move(*missing)};
  }
  auto name = resolve_profile_name(state, params);
  if (state.profiles.find(name) == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  if (admin_profile(state, name) == nullptr) co_return acknowledged_dry_run(name);
  auto client = co_await state.clients.get_client(state.profiles, name);
  if (!client.ok()) co_return service_failure(client.error());
  const std::string& room_id = text_member(params, catalogue::kRoomId.name);
  auto room = co_await matrix::admin_room_details(*client, room_id);
  if (!room.ok()) co_return service_failure(room.error());
  // The present block state is read separately from the room details, so that a room already
  // blocked is reported as no change.
  auto block = co_await matrix::admin_room_block_state(*client, room_id);
  if (!block.ok()) co_return service_failure(block.error());
  const bool already = (*block)["block"].get<bool>();
  // A reference into the room details, so the sentence must be finished before they are moved into
  // the answer. A count of 12 gives "(12 joined member(s))"; a missing or non-numeric count gives
  // "unknown".
  const json& members = (*room)["joined_members"];
  std::string would = already ? "Would leave " + room_id + " blocked: it is blocked already"
                              : "Would block " + room_id + " (" +
                                    (members.is_number() ? members.dump() : std::string("unknown")) +
                                    " joined member(s)): nobody could join it any more";
  co_return dry_run_answer(std::move(would), {{"block", std::move(*block)}, {"room", std::move(*room)}});
}

asio::awaitable<MethodOutcome> enable_room(ServiceState& state, json params) {
  auto outcome = co_await set_room_blocked(state, params, false);
  co_return std::move(outcome);
}

// --- Service configuration and profiles. ---

asio::awaitable<MethodOutcome> get_config(ServiceState& state, json) {
  // Loading runs on the blocking pool, so file access does not hold up the coroutines of other
  // calls. The work captures nothing, so the answer comes from load_config and not from the
  // running state.
  auto work = []() -> MethodOutcome {
    auto config = profile::load_config();
    if (!config.ok()) return service_failure(config.error());
    return to_json(*config);
  };
  auto outcome = co_await run_blocking(state.blocking, std::move(work));
  co_return file_work_outcome(std::move(outcome));
}

asio::awaitable<MethodOutcome> update_config(ServiceState& state, json params) {
  // The conversion runs on the pool too: the default socket path it may need reads the
  // environment and the user database.
  auto work = [params = std::move(params)]() -> MethodOutcome {
    // The default socket path is passed as a function, so it is worked out only if the conversion
    // asks for it. A failed conversion returns before anything is saved.
    auto config = to_config(params, [] { return profile::default_config().server_socket_path; });
    if (!config.ok()) return invalid_params("Invalid config: ", config.error());
    // Only the configuration is saved; the work has no access to the running state, so this method
    // does not change the loaded profiles.
    auto saved = profile::save_config(*config);
    if (!saved.ok()) return service_failure(saved.error());
    return json(true);
  };
  auto outcome = co_await run_blocking(state.blocking, std::move(work));
  co_return file_work_outcome(std::move(outcome));
}

asio::awaitable<MethodOutcome> list_profiles(ServiceState& state, json) {
  auto names = profile_names(state);
  // The array type is given explicitly so that having no profiles answers [] and not null.
  json out(json::value_t::array);
  // Works on the array's own vector, so the space can be reserved once and the names moved in.
  auto& elements = out.get_ref<json::array_t&>();
  elements.reserve(names.size());
  for (auto& name : names) elements.emplace_back(std::move(name));
  co_return std::move(out);
}

// `url` without a `user:password@` part in its authority: a description may be shown to anyone
// who can reach the socket, the credentials in a URL may not.
std::string without_userinfo(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // The authority ends at the first slash, question mark or hash, or at the end of the text when
  // there is none; min turns the not-found value into the size.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // Searching backwards finds the last @, so a password that itself contains one is removed whole.
  // Starting at end - 1 leaves out an @ in the path or query, and the test for 0 keeps the
  // subtraction from wrapping round.
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// RFC 3339 in UTC, to the second: "2026-12-21T08:52:21Z".
std::string utc_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  char text[32];
  // gmtime_r fills the caller's own struct, so calls on several threads do not share a buffer as
  // with gmtime. A time that cannot be converted or does not fit gives the epoch instead of an
  // error.
  if (::gmtime_r(&secs, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return "1970-01-01T00:00:00Z";
  }
  return text;
}

// The profile's login state: callers say with it why a call had no token.
json session_json(const matrix::SessionReport& report) {
  json session = json::object();
  // The key is present in every report, with null when there is no error, so callers need not test
  // for it.
  session["error"] = report.error ? json(*report.error) : json(nullptr);
  session["since"] = utc_time_text(report.since);
  session["state"] = std::string(matrix::session_state_name(report.state));
  return session;
}

// There is no co_await in this method, so the whole description is built in one go and the config
// references stay good throughout the loop. Secrets are reduced before they leave: the token to a
// yes or no, the URL to its form without credentials.
asio::awaitable<MethodOutcome> describe_profiles(ServiceState& state, json) {
  json out(json::value_t::array);
  for (const auto& name : profile_names(state)) {
    const profile::ProfileConfig& config = state.profiles.at(name);
    json entry = json::object();
    auto api = profile::admin_api_name(config.admin_api);
    entry["admin_api"] = api ? json(std::move(*api)) : json(nullptr);
    // An empty token counts as none.
    entry["has_registration_token"] = config.registration_token.has_value() && !config.registration_token->empty();
    entry["name"] = name;
    entry["server_url"] = without_userinfo(config.server_url);
    entry["session"] = session_json(state.clients.session_report(state.profiles, name));
    entry["username"] = config.username;
    out.push_back(std::move(entry));
  }
  co_return std::move(out);
}

// --- Homeserver methods. ---

asio::awaitable<MethodOutcome> health(ServiceState& state, json params) {
  HealthReport report;
  report.profile = resolve_profile_name(state, params);
  // Failing to get a client is an error answer, unlike a failed probe below, which only leaves its
  // field of the report at its default.
  auto client = co_await state.clients.get_client(state.profiles, report.profile);
  if (!client.ok()) co_return service_failure(client.error());
  // Probe failures mean "not reachable"; they are not reported.
  auto version = co_await matrix::get_server_version(*client);
  if (version.ok()) report.version = std::move(*version);
  auto server_name = co_await matrix::get_server_name(*client);
  if (server_name.ok()) report.server_name = std::move(*server_name);
  co_return to_json(report);
}

asio::awaitable<MethodOutcome> list_users(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  // Decided before the name is moved into get_client on the next line. An unknown profile counts
  // as not admin here and is left for get_client to deal with.
  const bool admin = admin_profile(state, name) != nullptr;
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  if (admin) {
    // A failure here is reported and does not fall back to the user search, so a shorter ordinary
    // listing cannot pass for the full one.
    auto accounts = co_await matrix::admin_list_users(std::move(*client));
    if (!accounts.ok()) co_return service_failure(accounts.error());
    co_return to_json_array(*accounts);
  }
  auto users = co_await matrix::search_users(std::move(*client), std::string());
  if (!users.ok()) co_return service_failure(users.error());
  co_return to_json_array(*users);
}

// create_user in admin mode: the account is made by the administration API, with its display
// name and admin flag.
asio::awaitable<MethodOutcome> create_account(ServiceState& state, std::string name, CreateUserRequest request) {
  // An invalid name is refused before waiting for a turn or asking for a client.
  if (!matrix::is_valid_localpart(request.username)) co_return MethodError{kInvalidParams, std::string(kBadLocalpart)};
  // The lookup and the creation of one id must not interleave with another caller's (a double
  // click): the second would see the id free and overwrite the first's password. A localpart
  // holds no NUL, so the key names one (profile, user) pair.
  KeyedTurns::Turn turn = co_await state.creations.take(name + '\0' + request.username);
  // The turn is a local, so it is held until this coroutine ends and covers the whole creation.
  // Its key had to be built first, because the name is moved here.
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto created = co_await matrix::admin_create_user(std::move(*client), std::move(request.username),
                                                    std::move(request.password), std::move(request.displayname),
                                                    request.admin);
  if (!created.ok()) co_return service_failure(created.error());
  co_return to_json(*created);
}

// The request is converted before the profile is looked up, so bad params are reported first.
// Admin mode then decides between creation by the administration API and ordinary registration.
asio::awaitable<MethodOutcome> create_user(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  auto request = to_create_user_request(params);
  if (!request.ok()) co_return invalid_params("Invalid params: ", request.error());
  auto profile_it = state.profiles.find(name);
  if (profile_it == state.profiles.end()) co_return service_failure(ServiceError::profile_not_found(name));
  if (profile_it->second.admin_api != profile::AdminApi::None) {
    auto created = co_await create_account(state, std::move(name), std::move(*request));
    co_return std::move(created);
  }
  // Copied out of the profile before the next co_await, so nothing below depends on the map entry.
  // A profile without a token passes an empty string.
  std::string token = profile_it->second.registration_token.value_or(std::string());
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto user_id = co_await matrix::register_user(std::move(*client), std::move(request->username),
                                                std::move(request->password), std::move(token));
  if (!user_id.ok()) co_return service_failure(user_id.error());
  // displayname and admin are checked but not applied: the new user is reported as created.
  matrix::UserInfo user;
  user.user_id = std::move(*user_id);
  co_return to_json(user);
}

asio::awaitable<MethodOutcome> list_rooms(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  const bool admin = admin_profile(state, name) != nullptr;
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  if (admin) {
    auto all = co_await matrix::admin_list_rooms(std::move(*client));
    if (!all.ok()) co_return service_failure(all.error());
    co_return to_json_array(*all);
  }
  // This call gives a plain list with no error to test, unlike the admin listing above.
  auto rooms = co_await matrix::collect_rooms(std::move(*client));
  co_return to_json_array(rooms);
}

// The elements of one JSON array written into an answer page by page: the same text as the
// array's value written at once.
class ArrayWriter {
 public:
  // Text already in the string is kept; the array is appended after it. The string is held by
  // reference and must outlive the writer.
  explicit ArrayWriter(std::string& out) : out_(out), start_(out.size()) { out_ += '['; }

  template <typename T>
  void add(std::span<const T> items, std::optional<std::uint64_t> total) {
    for (const T& item : items) {
      if (!first_) out_ += ',';
      first_ = false;
      append_json_text(out_, to_json(item));
    }
    written_ += items.size();
    // Runs after the page is counted, because the estimate divides by the number of entries
    // written.
    if (!reserved_) reserve_for(total);
  }

  // Call once, after the last page. With no entries added the text is "[]".
  void finish() { out_ += ']'; }

 private:
  // After the first page, room for the rest at that page's size per entry, so the text is not
  // copied into ever larger buffers as it grows (each copy would hold two). The total is the
  // homeserver's word: bounded by what a list may hold at all.
  void reserve_for(std::optional<std::uint64_t> total) {
    // Set before the early return, so only the first page gets an estimate, even if it was empty
    // or had no total.
    reserved_ = true;
    const std::uint64_t expected = std::min<std::uint64_t>(total.value_or(0), matrix::kMaxListingEntries);
    // Also protects the arithmetic below: the subtraction cannot wrap and the division cannot be
    // by zero.
    if (expected <= written_ || written_ == 0) return;
    const std::uint64_t rest = expected - written_;
    // The added 1 makes up for the division rounding down. For example 100 entries in 20000 bytes
    // give 201 per entry; with 1000 expected, the 900 left need 180900 bytes, and with an eighth
    // more and 64 spare the string grows its room by 203576.
    const std::uint64_t per_entry = (out_.size() - start_) / written_ + 1;
    out_.reserve(out_.size() + static_cast<std::size_t>(rest * per_entry + rest * per_entry / 8 + 64));
  }

  std::string& out_;
  // Length of the string before the opening bracket, so earlier text does not inflate the size per
  // entry.
  std::size_t start_;
  std::uint64_t written_ = 0;
  bool first_ = true;
  bool reserved_ = false;
};

using TextOutcome = Result<void, MethodError>;

// A method's value written as text, for the profiles whose answer is small.
asio::awaitable<TextOutcome> append_outcome(Method method, ServiceState& state, json params, std::string& out) {
  // An error returns before anything is appended, so the string is unchanged on failure.
  auto outcome = co_await method(state, std::move(params));
  if (!outcome.ok()) co_return std::move(outcome).error();
  append_json_text(out, *outcome);
  co_return TextOutcome{};
}

// Type of the functions that walk a whole admin listing: they take the client, the check for a
// caller that has gone, and a visitor that receives each page.
template <typename Entry>
using AdminVisit = asio::awaitable<SResult<void>> (*)(matrix::MatrixClient, matrix::CallerGone,
                                                      matrix::PageVisitor<Entry>);

// In admin mode the whole list (accounts, rooms) is written into the answer page by page as it
// arrives, so the service holds it once, as text; the pages stop once the caller has gone.
// Outside admin mode `plain` answers, as the method does.
template <typename Entry>
asio::awaitable<TextOutcome> whole_list_text(Method plain, AdminVisit<Entry> visit_all, ServiceState& state,
                                             json params, const CallContext& call, std::string& out) {
  auto name = resolve_profile_name(state, params);
  // An unknown profile also comes this way, since admin_profile gives null for it, and the plain
  // method then produces the answer.
  if (admin_profile(state, name) == nullptr) {
    auto outcome = co_await append_outcome(plain, state, std::move(params), out);
    co_return outcome;
  }
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  ArrayWriter writer(out);
  // Holds the writer by reference, which is sound because the walk is awaited here while the
  // writer is still in scope.
  auto visit = [&writer](std::span<const Entry> page, std::optional<std::uint64_t> total) {
    writer.add(page, total);
  };
  auto done = co_await visit_all(std::move(*client), call.client_gone, visit);
  // On failure the string keeps the opening bracket and any pages already written, without the
  // closing bracket, so it is not valid JSON.
  if (!done.ok()) co_return service_failure(done.error());
  writer.finish();
  co_return TextOutcome{};
}

asio::awaitable<TextOutcome> list_users_text(ServiceState& state, json params, const CallContext& call,
                                             std::string& out) {
  // The entry type ties the visitor to the matching to_json. The plain method is handed over as
  // well, for profiles without admin mode.
  auto outcome = co_await whole_list_text<matrix::UserInfo>(&list_users, &matrix::admin_visit_users, state,
                                                            std::move(params), call, out);
  co_return outcome;
}

asio::awaitable<TextOutcome> list_rooms_text(ServiceState& state, json params, const CallContext& call,
                                             std::string& out) {
  auto outcome = co_await whole_list_text<matrix::RoomInfo>(&list_rooms, &matrix::admin_visit_rooms, state,
                                                            std::move(params), call, out);
  co_return outcome;
}

asio::awaitable<MethodOutcome> send_message(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  // Converted before a client is requested, so a bad request sends nothing.
  auto request = to_send_message_request(params);
  if (!request.ok()) co_return invalid_params("Invalid params: ", request.error());
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto event_id = co_await matrix::send_text_message(std::move(*client), std::move(request->room_id),
                                                     std::move(request->body));
  if (!event_id.ok()) co_return service_failure(event_id.error());
  // The answer is the event id alone, as a JSON string.
  co_return json(std::move(*event_id));
}

// A non-negative integer written without fraction or exponent; anything else gives the default.
std::uint64_t message_limit(const json& params) {
  const json* limit = find_member(params, catalogue::kLimit.name);
  if (limit == nullptr) return kDefaultMessageLimit;
  // Returned as given, including 0; there is no upper bound here. So 20 gives 20, while -1, 2.0
  // and "20" all give the default of 50.
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so a signed one that is not negative
  // comes only from a value built in code.
  if (limit->is_number_integer()) {
    const auto v = limit->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return kDefaultMessageLimit;
}

asio::awaitable<MethodOutcome> get_messages(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  if (auto missing = first_missing_string(params, catalogue::kGetMessages)) {
    co_return MethodError{kInvalidParams, std::move(*missing)};
  }
  // Points into the params, which this coroutine owns, so it stays good across the awaits below.
  const std::string* room_id = string_member(params, catalogue::kRoomId.name);  // required: present
  const std::uint64_t limit = message_limit(params);
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  auto messages = co_await matrix::get_room_messages(std::move(*client), *room_id, limit);
  if (!messages.ok()) co_return service_failure(messages.error());
  co_return to_json_array(*messages);
}

asio::awaitable<MethodOutcome> server_stats(ServiceState& state, json params) {
  auto name = resolve_profile_name(state, params);
  const bool admin = admin_profile(state, name) != nullptr;
  auto client = co_await state.clients.get_client(state.profiles, std::move(name));
  if (!client.ok()) co_return service_failure(client.error());
  // Every probe here degrades to a placeholder; none of their failures is reported.
  ServerStats stats;
  auto version = co_await matrix::get_server_version(*client);
  stats.version = version.ok() ? std::move(*version) : std::string("unknown");
  auto server_name = co_await matrix::get_server_name(*client);
  stats.server_name = server_name.ok() ? std::move(*server_name) : std::string("unknown");
  // In admin mode the server's own counts; a count that cannot be read is made as without it.
  bool rooms_counted = false;
  // Rooms and users are tracked separately: if only one admin count fails, only that one is made
  // the ordinary way.
  bool users_counted = false;
  if (admin) {
    auto room_count = co_await matrix::admin_count_rooms(*client);
    if (room_count.ok()) stats.total_rooms = *room_count;
    rooms_counted = room_count.ok();
    auto user_count = co_await matrix::admin_count_users(*client);
    if (user_count.ok()) stats.total_users = *user_count;
    users_counted = user_count.ok();
  }
  if (!rooms_counted) {
    auto rooms = co_await matrix::get_public_rooms(*client);
    // Without the admin count this is the number of public rooms returned, which can be lower than
    // the server's real total. A failed read gives 0.
    stats.total_rooms = rooms.ok() ? rooms->size() : 0;
  }
  if (!users_counted) {
    // The client is moved only here, in its last possible use; the probes above borrow it.
    auto users = co_await matrix::search_users(std::move(*client), std::string());
    stats.total_users = users.ok() ? users->size() : 0;
  }
  co_return to_json(stats);
}

using namespace catalogue;

constexpr Effect kChanges = Effect::Changes;

// The rows are filled by position. The two listings spell out Effect::Reads because their text
// writer comes after it. Order matters, as the published document follows it.
constexpr MethodEntry kMethods[] = {
    {"health", &health, kProfileOnly},
    {"list_users", &list_users, kProfileOnly, Effect::Reads, &list_users_text},
    {"create_user", &create_user, kCreateUser, kChanges},
    {"delete_user", &delete_user, kDeleteUser, kChanges},
    {"reset_password", &reset_password, kResetPassword, kChanges},
    {"list_rooms", &list_rooms, kProfileOnly, Effect::Reads, &list_rooms_text},
    {"disable_room", &disable_room, kDisableRoom, kChanges},
    {"enable_room", &enable_room, kToggleRoom, kChanges},
    {"send_message", &send_message, kSendMessage, kChanges},
    {"get_messages", &get_messages, kGetMessages},
    {"server_stats", &server_stats, kProfileOnly},
    {"get_config", &get_config, {}},
    {"update_config", &update_config, kUpdateConfig, kChanges},
    {"list_profiles", &list_profiles, {}},
    {"describe_profiles", &describe_profiles, {}},
};

// The base table and then each part's, built once.
const std::vector<MethodEntry>& all_methods() {
  // A function-local static is initialised once, even if several threads arrive together. The
  // vector is const afterwards, so pointers and spans into it stay good for the rest of the
  // program.
  static const std::vector<MethodEntry> all = [] {
    std::vector<MethodEntry> out(std::begin(kMethods), std::end(kMethods));
    // One line per part; the published document lists them in this order.
    const std::span<const MethodEntry> parts[] = {
        moderation_methods(),
        paging_methods(),
        profile_methods(),
        account_methods(),
        media_methods(),
        audit_methods(),
    };
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }();
  return all;
}

}  // namespace

// A view of the static table, not a copy; callers may keep it.
std::span<const MethodEntry> method_table() { return all_methods(); }

// The first match wins, so if a part reused a base method's name, the base row would be found. An
// unknown name gives null.
const MethodEntry* find_entry(std::string_view name) {
  for (const auto& entry : all_methods()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// An unknown name gives a null function pointer, which the caller must test before calling.
Method find_method(std::string_view name) {
  const MethodEntry* entry = find_entry(name);
  return entry == nullptr ? nullptr : entry->method;
}

// Compares names and not addresses, because all_methods holds copies of the base rows.
bool is_base_method(const MethodEntry& entry) {
  for (const auto& base : kMethods) {
    if (base.name == entry.name) return true;
  }
  return false;
}

// Looks at the parameters the entry declares, not at those of a call; is_dry_run reads the flag of
// a particular call.
bool takes_dry_run(const MethodEntry& entry) {
  for (const auto& param : entry.params) {
    if (param.name == catalogue::kDryRun.name) return true;
  }
  return false;
}

// A name given in the params is returned without checking that it is loaded, so callers look it up
// themselves.
std::string resolve_profile_name(const ServiceState& state, const json& params) {
  if (const std::string* name = string_member(params, catalogue::kProfile.name)) return *name;
  // The smallest name is the first of profile_names(); no need to sort them all.
  const auto& profiles = state.profiles;
  // Keeps the default independent of the order in which the map is walked: with "prod" and "dev"
  // loaded it is "dev".
  auto first = std::min_element(profiles.begin(), profiles.end(),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  // With no profiles loaded the name "local" is not in the map either, so a caller's lookup fails
  // with a not-found error that has a name to show.
  return first == profiles.end() ? std::string("local") : first->first;
}

}  // namespace roomwell::rpc
