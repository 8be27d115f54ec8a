// One account looked at closely and changed, and registration tokens: admin mode only.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_args.hpp"
#include "catalogue_accounts.hpp"
#include "method_parts.hpp"
#include "method_support.hpp"
#include "roomwell/matrix/accounts.hpp"
#include "roomwell/matrix/admin.hpp"

namespace roomwell::rpc {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
using namespace catalogue;
using namespace catalogue::accounts;

// A registration token as the homeserver takes it.
bool is_token_text(const std::string& token) {
  // The length is counted in bytes and both ends are inclusive: 64 characters pass, 65 fail, and
  // so does an empty token.
  if (token.empty() || token.size() > 64) return false;
  // The ranges are spelled out instead of using isalnum, whose answer depends on the locale. A
  // byte outside ASCII matches none of them, so a token with an accented letter is rejected.
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  });
}
// Shared by the create, update and delete methods as the message for a failed is_token_text. The
// two state the same rule, so a change to one needs the other changed as well.
constexpr std::string_view kTokenForm = "token must be 1 to 64 of A-Z a-z 0-9 . _ ~ -";

MethodOutcome done(const SResult<void>& outcome) { return done_or_failure(outcome); }

// --- One account. ---

// The four read-only views share their shape: a user id, then one operation.
using UserOp = asio::awaitable<SResult<json>> (*)(matrix::MatrixClient, std::string);

// `op` is a template argument, not a function argument, so each instantiation keeps the plain
// Method signature and can stand in the table as a function pointer. The matrix call must fit
// UserOp: a client and one string in, json out.
template <UserOp op>
asio::awaitable<MethodOutcome> user_view(ServiceState& state, json params) {
  // The pattern of the methods here: read the params, note problems through args, then let
  // admin_client decide. Nothing returns between the checks and admin_client, and the optionals
  // are dereferenced without a test afterwards, so that order must stay: a required param is only
  // known to be present once admin_client has succeeded.
  AdminArgs args(params, kUserOnly);
  auto user_id = args.text(kUserId);
  args.check_user_id(user_id, kUserId.name);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  auto answer = co_await op(std::move(*client), std::move(*user_id));
  co_return json_or_failure(std::move(answer));
}

// Logs out the named devices of one account. With dry_run it only compares the names with the
// devices the account has, and reports which would go and which are unknown.
asio::awaitable<MethodOutcome> delete_user_devices(ServiceState& state, json params) {
  AdminArgs args(params, kDeleteUserDevices);
  auto user_id = args.text(kUserId);
  auto device_ids = args.texts(kDeviceIds);
  const bool dry = args.dry_run();
  args.check_user_id(user_id, kUserId.name);
  // A missing list is skipped here because there is nothing to look into; the dereferences further
  // down rely on admin_client having failed in that case.
  if (device_ids) {
    args.check(!device_ids->empty() && device_ids->size() <= matrix::kMaxDeviceIds,
               "device_ids must hold 1 to " + std::to_string(matrix::kMaxDeviceIds) + " device ids");
    // none_of is true for an empty list, so an empty list is reported once, by the count check
    // above, and not a second time here.
    args.check(std::none_of(device_ids->begin(), device_ids->end(), [](const std::string& d) { return d.empty(); }),
               "device_ids must not hold an empty id");
  }
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  if (dry) {
    // The client may be moved because every path of this branch ends the call. The user id is
    // passed without a move, since the texts below still need it.
    auto devices = co_await matrix::admin_list_user_devices(std::move(*client), *user_id);
    if (!devices.ok()) co_return service_failure(devices.error());
    json known = json::array();
    json unknown = json::array();
    // Splits the ids in the order given. For ids A, B and X on an account that has A and B,
    // `known` holds the two full device records, `unknown` holds the bare id X, and the text reads
    // "log out 2 of the 3 named devices".
    for (const auto& id : *device_ids) {
      // The listing must give each device a device_id: operator[] on a const json may not be used
      // with an absent key.
      auto it = std::find_if(devices->begin(), devices->end(), [&](const json& d) { return d["device_id"] == id; });
      if (it != devices->end()) {
        known.push_back(*it);
      } else {
        unknown.push_back(id);
      }
    }
    std::string would = "log out " + std::to_string(known.size()) + " of the " + std::to_string(device_ids->size()) +
                        " named devices of " + *user_id;
    if (!unknown.empty()) would += "; the others are not devices of this account";
    co_return dry_run_answer(std::move(would), {{"user_id", *user_id}, {"devices", known}, {"unknown", unknown}});
  }
  auto deleted = co_await matrix::admin_delete_user_devices(std::move(*client), std::move(*user_id),
                                                            std::move(*device_ids));
  co_return done(deleted);
}

// Why taking `user_id`'s administrator rights would lock the operator out, or nothing.
asio::awaitable<SResult<std::optional<std::string>>> demotion_hazard(matrix::MatrixClient client,
                                                                   const std::string& profile,
                                                                   const std::string& user_id) {
  // The client is passed without a move because the administrator listing below needs it again.
  // The two string parameters are references, so the caller has to keep them alive until this
  // coroutine ends, as set_user_admin does by awaiting it at once.
  auto own = co_await matrix::own_user_id(client);
  if (!own.ok()) co_return std::move(own).error();
  // Tested before the administrator count because it is a hazard however many other administrators
  // there are.
  if (*own == user_id) {
    co_return std::optional<std::string>(user_id + " is the account of profile '" + profile +
                                         "': without administrator rights the profile loses admin mode");
  }
  auto admins = co_await matrix::admin_active_administrators(std::move(client));
  if (!admins.ok()) co_return std::move(admins).error();
  const bool is_admin = std::find(admins->begin(), admins->end(), user_id) != admins->end();
  // Both halves matter. With only @a an administrator, demoting @a is a hazard, while demoting @b
  // is not, since @b has no rights to lose. With @a and @b both in the list, either may go.
  if (is_admin && admins->size() <= 1) {
    co_return std::optional<std::string>(user_id + " is the last active server administrator: nobody could "
                                                   "administer the homeserver afterwards");
  }
  // An empty optional inside a successful result means no hazard was found; a failed lookup is
  // returned as an error, so the caller can tell the two apart.
  co_return std::optional<std::string>();
}

// Grants or revokes administrator rights. A revocation first passes through demotion_hazard unless
// `force` is true; a grant skips that step.
asio::awaitable<MethodOutcome> set_user_admin(ServiceState& state, json params) {
  AdminArgs args(params, kSetUserAdmin);
  auto user_id = args.text(kUserId);
  auto admin = args.boolean(kGrantAdmin);
  const bool dry = args.dry_run();
  const bool force = args.boolean(kForce).value_or(false);
  args.check_user_id(user_id, kUserId.name);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  // The guard stands ahead of the dry run, so a dry run of a hazardous revocation is refused just
  // as the real call would be. Moving it below would let the dry run promise something the real
  // call then declines.
  if (!*admin && !force) {
    const std::string profile = resolve_profile_name(state, args.named());
    auto hazard = co_await demotion_hazard(*client, profile, *user_id);
    // If the hazard cannot be determined, the call fails here instead of going on to revoke the
    // rights unchecked.
    if (!hazard.ok()) co_return service_failure(hazard.error());
    if (*hazard) {
      // Built with guard_refusal and not as an ordinary error, so that the audit trail records the
      // call as refused.
      co_return guard_refusal("Refused: " + **hazard + " (force: true to do it all the same)");
    }
  }
  if (dry) {
    auto now = co_await matrix::admin_is_server_admin(std::move(*client), *user_id);
    if (!now.ok()) co_return service_failure(now.error());
    // Compares the present state with the wanted one. Now true and wanted false gives "revoke
    // server administrator rights of @u"; both true gives "change nothing: @u already is a server
    // administrator".
    std::string would = *now == *admin ? "change nothing: " + *user_id + (*now ? " already is" : " already is not") +
                                             " a server administrator"
                                       : (*admin ? "grant " : "revoke ") + std::string("server administrator rights ") +
                                             (*admin ? "to " : "of ") + *user_id;
    // `admin` is the state as read just now and `admin_after` the one asked for; they are equal
    // when the call would change nothing.
    co_return dry_run_answer(std::move(would), {{"user_id", *user_id}, {"admin", *now}, {"admin_after", *admin}});
  }
  auto changed = co_await matrix::admin_set_user_admin(std::move(*client), std::move(*user_id), *admin);
  co_return done(changed);
}

// Same course as set_user_admin but with no guard and no `force`: after the checks it either
// reports the present state or sets the new one.
asio::awaitable<MethodOutcome> set_shadow_ban(ServiceState& state, json params) {
  AdminArgs args(params, kSetShadowBan);
  auto user_id = args.text(kUserId);
  auto banned = args.boolean(kShadowBanned);
  const bool dry = args.dry_run();
  args.check_user_id(user_id, kUserId.name);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  if (dry) {
    auto record = co_await matrix::admin_user_record(std::move(*client), *user_id);
    if (!record.ok()) co_return service_failure(record.error());
    // get<bool> throws on any other JSON type, so the record must carry shadow_banned as a boolean
    // for this method to keep its promise not to throw.
    const bool now = (*record)["shadow_banned"].get<bool>();
    std::string would = now == *banned
                            ? "change nothing: " + *user_id + (now ? " already is" : " already is not") + " shadow-banned"
                            : (*banned ? "shadow-ban " : "lift the shadow-ban of ") + *user_id;
    co_return dry_run_answer(std::move(would),
                             {{"user_id", *user_id}, {"shadow_banned", now}, {"shadow_banned_after", *banned}});
  }
  auto changed = co_await matrix::admin_set_shadow_ban(std::move(*client), std::move(*user_id), *banned);
  co_return done(changed);
}

// --- Registration tokens: the only answers that show one. ---

asio::awaitable<MethodOutcome> list_registration_tokens(ServiceState& state, json params) {
  AdminArgs args(params, kListRegistrationTokens);
  // Stays an optional on its way to the homeserver call: leaving `valid` out is a different
  // request from giving false.
  auto valid = args.boolean(kValid);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  auto tokens = co_await matrix::admin_list_registration_tokens(std::move(*client), valid);
  co_return json_or_failure(std::move(tokens));
}

// Three cases per value: an empty optional means the param was not given, a JSON null was given as
// null, and otherwise it is a number. The first two pass; the tests run in that order so that get
// is reached only for a number. Zero is accepted.
void check_uses_and_expiry(AdminArgs& args, const std::optional<json>& uses, const std::optional<json>& expiry) {
  args.check(!uses || uses->is_null() || uses->get<std::int64_t>() >= 0, "uses_allowed must be at least 0 or null");
  args.check(!expiry || expiry->is_null() || expiry->get<std::int64_t>() >= 0,
             "expiry_time must be a time in ms since the epoch or null");
}

asio::awaitable<MethodOutcome> create_registration_token(ServiceState& state, json params) {
  AdminArgs args(params, kCreateRegistrationToken);
  matrix::NewRegistrationToken request;
  request.token = args.text(kTokenOptional);
  request.length = args.integer(kLength);
  auto uses = args.integer_or_null(kUsesAllowed);
  auto expiry = args.integer_or_null(kExpiryTime);
  if (request.token) args.check(is_token_text(*request.token), std::string(kTokenForm));
  // A given token already fixes its own length, so `length` makes sense only when the homeserver
  // is to make one up.
  args.check(!(request.token && request.length), "length only applies without token");
  // The same upper bound as is_token_text uses.
  args.check_range(request.length, kLength.name, 1, 64);
  check_uses_and_expiry(args, uses, expiry);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  // Absent and null end up the same for a new token: the field of the request stays unset.
  // update_registration_token does tell them apart.
  if (uses && !uses->is_null()) request.uses_allowed = uses->get<std::int64_t>();
  if (expiry && !expiry->is_null()) request.expiry_time = expiry->get<std::int64_t>();
  auto created = co_await matrix::admin_create_registration_token(std::move(*client), std::move(request));
  co_return json_or_failure(std::move(created));
}

asio::awaitable<MethodOutcome> update_registration_token(ServiceState& state, json params) {
  AdminArgs args(params, kUpdateRegistrationToken);
  auto token = args.text(kToken);
  auto uses = args.integer_or_null(kUsesAllowed);
  auto expiry = args.integer_or_null(kExpiryTime);
  if (token) args.check(is_token_text(*token), std::string(kTokenForm));
  // Without either of them `changes` would be an empty object and the call would have nothing to
  // update.
  args.check(args.has(kUsesAllowed) || args.has(kExpiryTime), "give uses_allowed, expiry_time or both");
  check_uses_and_expiry(args, uses, expiry);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  json changes = json::object();
  // A param that was not given leaves its key out, while null is sent on as null. With
  // uses_allowed null and no expiry_time, the object is {"uses_allowed": null} and expiry_time is
  // not mentioned.
  if (uses) changes["uses_allowed"] = *uses;
  if (expiry) changes["expiry_time"] = *expiry;
  auto updated = co_await matrix::admin_update_registration_token(std::move(*client), std::move(*token),
                                                                  std::move(changes));
  co_return json_or_failure(std::move(updated));
}

asio::awaitable<MethodOutcome> delete_registration_token(ServiceState& state, json params) {
  AdminArgs args(params, kDeleteRegistrationToken);
  auto token = args.text(kToken);
  const bool dry = args.dry_run();
  if (token) args.check(is_token_text(*token), std::string(kTokenForm));
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  if (dry) {
    // The dry run reads the token's record and returns it as the details, so it fails if that
    // lookup fails.
    auto record = co_await matrix::admin_get_registration_token(std::move(*client), *token);
    if (!record.ok()) co_return service_failure(record.error());
    co_return dry_run_answer("delete the registration token " + *token, std::move(*record));
  }
  auto deleted = co_await matrix::admin_delete_registration_token(std::move(*client), std::move(*token));
  co_return done(deleted);
}

constexpr Effect kChanges = Effect::Changes;

// Rows without a fourth value take the default, Effect::Reads. A method that changes something
// needs kChanges here, because the audit trail goes by this field. The parameter list should be
// the one the method hands to AdminArgs.
constexpr MethodEntry kAccountMethods[] = {
    {"get_user", &user_view<&matrix::admin_get_user>, kUserOnly},
    {"list_user_devices", &user_view<&matrix::admin_list_user_devices>, kUserOnly},
    {"delete_user_devices", &delete_user_devices, kDeleteUserDevices, kChanges},
    {"list_user_sessions", &user_view<&matrix::admin_list_user_sessions>, kUserOnly},
    {"list_user_rooms", &user_view<&matrix::admin_list_user_rooms>, kUserOnly},
    {"set_user_admin", &set_user_admin, kSetUserAdmin, kChanges},
    {"set_shadow_ban", &set_shadow_ban, kSetShadowBan, kChanges},
    {"list_registration_tokens", &list_registration_tokens, kListRegistrationTokens},
    {"create_registration_token", &create_registration_token, kCreateRegistrationToken, kChanges},
    {"update_registration_token", &update_registration_token, kUpdateRegistrationToken, kChanges},
    {"delete_registration_token", &delete_registration_token, kDeleteRegistrationToken, kChanges},
};

}  // namespace

// The span points into a constexpr array at namespace scope, so it stays valid for the whole run.
std::span<const MethodEntry> account_methods() { return kAccountMethods; }

}  // namespace roomwell::rpc
