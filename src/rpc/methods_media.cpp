// The media store: listings, quarantine, protection, deletion and usage: admin mode only.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin_args.hpp"
#include "catalogue_accounts.hpp"
#include "method_parts.hpp"
#include "method_support.hpp"
#include "roomwell/matrix/media.hpp"

namespace roomwell::rpc {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
using namespace catalogue;
using namespace catalogue::accounts;

// Used when the caller gives no limit; kMaxPage is the largest limit accepted, and a higher one is
// an error, not cut down to fit.
constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kMaxPage = 100;
// The message for any media value that parse_mxc does not accept, shared by the quarantine,
// protect and delete methods.
constexpr std::string_view kMxcForm = "media must be an mxc URI such as mxc://example.org/abcDEF123";

// from, limit, order_by and dir of a listing; `orders` are the accepted order_by values.
matrix::MediaPage read_page(AdminArgs& args, std::initializer_list<std::string_view> orders) {
  // Problems are only noted in `args`, so a page comes back even when a param was bad. The caller
  // must not use it before admin_client has succeeded.
  matrix::MediaPage page;
  auto from = args.integer(kFrom);
  auto limit = args.integer(kLimit);
  page.order_by = args.text(kOrderBy);
  page.dir = args.text(kDir);
  // With INT64_MAX as the upper bound only the lower one can fail: this refuses negative offsets.
  args.check_range(from, kFrom.name, 0, INT64_MAX);
  args.check_range(limit, kLimit.name, 1, kMaxPage);
  if (page.order_by) {
    std::string list;
    bool known = false;
    // One pass both looks for the value and builds the list for the message, so the message cannot
    // differ from what is accepted. For media_usage it reads "media_length, media_count, user_id,
    // displayname".
    for (auto o : orders) {
      known = known || o == *page.order_by;
      list += (list.empty() ? "" : ", ") + std::string(o);
    }
    args.check(known, "order_by must be one of " + list);
  }
  if (page.dir) args.check(*page.dir == "f" || *page.dir == "b", "dir must be \"f\" or \"b\"");
  // Only `from` and `limit` get defaults here. order_by and dir stay empty when not given, which
  // lets each caller choose its own.
  page.from = from.value_or(0);
  page.limit = limit.value_or(kDefaultPage);
  return page;
}

std::string size_text(std::int64_t bytes) { return std::to_string(bytes) + " bytes"; }

asio::awaitable<MethodOutcome> list_user_media(ServiceState& state, json params) {
  AdminArgs args(params, kListUserMedia);
  auto user_id = args.text(kUserId);
  args.check_user_id(user_id, kUserId.name);
  // These are the order_by values accepted for one user's files; media_usage passes a different
  // list because its rows are users.
  auto page = read_page(args, {"media_id", "upload_name", "created_ts", "last_access_ts", "media_length", "media_type",
                               "quarantined_by", "safe_from_quarantine"});
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  auto listed = co_await matrix::admin_list_user_media(std::move(*client), std::move(*user_id), std::move(page));
  co_return json_or_failure(std::move(listed));
}

asio::awaitable<MethodOutcome> list_room_media(ServiceState& state, json params) {
  AdminArgs args(params, kListRoomMedia);
  auto room_id = args.text(kRoomId);
  args.check_room_id(room_id, kRoomId.name);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  auto listed = co_await matrix::admin_list_room_media(std::move(*client), std::move(*room_id));
  co_return json_or_failure(std::move(listed));
}

// Exactly one of the targets is given; the caller reports the rest.
int given(const AdminArgs& args, std::initializer_list<const Param*> targets) {
  // Counts how many of the targets the call names. The callers compare the result with 1, which
  // catches both none and too many.
  int n = 0;
  for (const Param* p : targets) n += args.has(*p) ? 1 : 0;
  return n;
}

// Quarantines one file, the files of a room or those uploaded by a user. The single-target check
// leads to three branches, in the dry run and again in the real call: `ref`, then `room_id`, then
// what is left, the user.
asio::awaitable<MethodOutcome> quarantine_media(ServiceState& state, json params) {
  AdminArgs args(params, kQuarantineMedia);
  auto media = args.text(kMedia);
  auto room_id = args.text(kOptionalRoomId);
  auto user_id = args.text(kOptionalUserId);
  const bool undo = args.boolean(kUndo).value_or(false);
  const bool dry = args.dry_run();
  args.check(given(args, {&kMedia, &kOptionalRoomId, &kOptionalUserId}) == 1,
             "give exactly one of media, room_id and user_id");
  // Once the checks have passed, `ref` is set exactly when `media` was given, which is why the
  // branches below may test `ref` and then use *media.
  std::optional<MediaRef> ref = media ? parse_mxc(*media) : std::nullopt;
  if (media) args.check(ref.has_value(), std::string(kMxcForm));
  args.check_room_id(room_id, kOptionalRoomId.name);
  args.check_user_id(user_id, kOptionalUserId.name);
  // The room and user operations below take no undo argument, so accepting it with them would
  // quarantine files the caller meant to release.
  args.check(!undo || media, "undo only applies with media");
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();

  if (dry) {
    // A single file is not looked up: the text and the count of 1 come from the params alone, so
    // this does not show that the file exists.
    if (ref) {
      co_return dry_run_answer((undo ? "release " : "quarantine ") + *media + (undo ? " from quarantine" : ""),
                               {{"media", *media}, {"count", 1}});
    }
    if (room_id) {
      auto listed = co_await matrix::admin_list_room_media(std::move(*client), *room_id);
      if (!listed.ok()) co_return service_failure(listed.error());
      // Adds both lists: 3 local and 2 remote files give 5. It is taken before the listing is
      // moved into the answer below.
      const auto count = (*listed)["local"].size() + (*listed)["remote"].size();
      co_return dry_run_answer("quarantine the " + std::to_string(count) + " media files known in " + *room_id,
                               {{"room_id", *room_id}, {"count", count}, {"media", std::move(*listed)}});
    }
    // With neither media nor room_id given, the check for exactly one target means user_id is set
    // here, so it is dereferenced without a test.
    auto summary = co_await matrix::admin_user_media_summary(std::move(*client), *user_id, {});
    if (!summary.ok()) co_return service_failure(summary.error());
    const auto count = (*summary)["count"].get<std::int64_t>();
    co_return dry_run_answer("quarantine the " + std::to_string(count) + " media files uploaded by " + *user_id,
                             {{"user_id", *user_id}, {"count", count}, {"total_size", (*summary)["total_size"]}});
  }
  if (ref) {
    auto outcome = co_await matrix::admin_quarantine_media(std::move(*client), ref->server_name, ref->media_id, undo);
    if (!outcome.ok()) co_return service_failure(outcome.error());
    // The single-file operation reports no number, so 1 is filled in and all three forms answer
    // with a `count`.
    co_return json{{"count", 1}};
  }
  if (room_id) {
    auto count = co_await matrix::admin_quarantine_room_media(std::move(*client), *room_id);
    if (!count.ok()) co_return service_failure(count.error());
    co_return json{{"count", *count}};
  }
  auto count = co_await matrix::admin_quarantine_user_media(std::move(*client), *user_id);
  if (!count.ok()) co_return service_failure(count.error());
  co_return json{{"count", *count}};
}

// Protects a file from quarantine, or lifts that with `undo`. The id may come bare or inside an
// mxc URI, and is reduced to the bare id before the homeserver is asked.
asio::awaitable<MethodOutcome> protect_media(ServiceState& state, json params) {
  AdminArgs args(params, kProtectMedia);
  auto media_id = args.text(kMediaId);
  const bool undo = args.boolean(kUndo).value_or(false);
  // An mxc URI names the file too; its media id is what the homeserver takes.
  if (media_id && media_id->starts_with("mxc://")) {
    auto ref = parse_mxc(*media_id);
    args.check(ref.has_value(), std::string(kMxcForm));
    // args.check notes the failure but does not leave the method, so `ref` can still be empty here
    // and must be tested. The URI's server name is not used: only the media id is passed on.
    if (ref) media_id = ref->media_id;
  } else if (media_id) {
    args.check(is_media_id(*media_id), "media_id must be a media id (letters, digits, _ and -) or an mxc URI");
  }
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  auto outcome = co_await matrix::admin_protect_media(std::move(*client), std::move(*media_id), undo);
  co_return done_or_failure(outcome);
}

// Deletes one local file or the files uploaded by one user. The branch for a single file always
// returns, so the code after it can count on user_id being set.
asio::awaitable<MethodOutcome> delete_media(ServiceState& state, json params) {
  AdminArgs args(params, kDeleteMedia);
  auto media = args.text(kMedia);
  auto user_id = args.text(kOptionalUserId);
  const bool dry = args.dry_run();
  args.check(given(args, {&kMedia, &kOptionalUserId}) == 1, "give exactly one of media and user_id");
  std::optional<MediaRef> ref = media ? parse_mxc(*media) : std::nullopt;
  if (media) args.check(ref.has_value(), std::string(kMxcForm));
  args.check_user_id(user_id, kOptionalUserId.name);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();

  if (ref) {
    // Only the homeserver's own files can be deleted; a remote one is refused before anything acts.
    auto local = co_await matrix::local_server_name(*client);
    if (!local.ok()) co_return service_failure(local.error());
    if (*local != ref->server_name) {
      co_return MethodError{kInvalidParams, "Invalid params: " + *media + " is not local media of " + *local +
                                                " (purge_remote_media removes cached remote files)"};
    }
    if (dry) co_return dry_run_answer("delete the local media file " + *media, {{"media", *media}, {"count", 1}});
    auto deleted = co_await matrix::admin_delete_media(std::move(*client), ref->server_name, ref->media_id);
    co_return json_or_failure(std::move(deleted));
  }
  if (dry) {
    // Counts the user's files with the same summary call as quarantine_media's dry run, here also
    // to state their total size.
    auto summary = co_await matrix::admin_user_media_summary(std::move(*client), *user_id, {});
    if (!summary.ok()) co_return service_failure(summary.error());
    const auto count = (*summary)["count"].get<std::int64_t>();
    const auto size = (*summary)["total_size"].get<std::int64_t>();
    co_return dry_run_answer("delete the " + std::to_string(count) + " media files (" + size_text(size) +
                                 ") uploaded by " + *user_id,
                             {{"user_id", *user_id}, {"count", count}, {"total_size", size}});
  }
  auto deleted = co_await matrix::admin_delete_user_media(std::move(*client), std::move(*user_id));
  co_return json_or_failure(std::move(deleted));
}

// Deletes local files by last use and size. before_ts is dereferenced without a test after
// admin_client, while size_gt falls back to 0 and keep_profiles to true, so avatars are spared
// unless the caller says false.
asio::awaitable<MethodOutcome> delete_old_media(ServiceState& state, json params) {
  AdminArgs args(params, kDeleteOldMedia);
  auto before_ts = args.integer(kBeforeTs);
  auto size_gt = args.integer(kSizeGt);
  const bool keep_profiles = args.boolean(kKeepProfiles).value_or(true);
  const bool dry = args.dry_run();
  args.check_range(before_ts, kBeforeTs.name, 0, INT64_MAX);
  args.check_range(size_gt, kSizeGt.name, 0, INT64_MAX);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  if (dry) {
    // The filter has no part for keep_profiles, so the summary counts avatars too. That makes the
    // number an upper bound, hence "up to" in the text and the note below. If 10 files match and 2
    // are avatars, the dry run says up to 10.
    matrix::MediaFilter filter;
    filter.before_ts = *before_ts;
    filter.size_gt = size_gt.value_or(0);
    auto summary = co_await matrix::admin_old_media_summary(std::move(*client), filter);
    if (!summary.ok()) co_return service_failure(summary.error());
    const auto count = (*summary)["count"].get<std::int64_t>();
    const auto size = (*summary)["total_size"].get<std::int64_t>();
    json details = {{"count", count},
                    {"total_size", size},
                    {"before_ts", *before_ts},
                    {"size_gt", filter.size_gt},
                    {"keep_profiles", keep_profiles}};
    if (keep_profiles) details["note"] = "files in use as avatars are counted here but kept";
    co_return dry_run_answer("delete up to " + std::to_string(count) + " local media files (" + size_text(size) +
                                 ") last used before " + std::to_string(*before_ts) + " ms and larger than " +
                                 size_text(filter.size_gt),
                             std::move(details));
  }
  // The deletion call needs the homeserver's own name. The client is kept for that call, and a
  // failed lookup stops the method before anything is deleted.
  auto server = co_await matrix::local_server_name(*client);
  if (!server.ok()) co_return service_failure(server.error());
  // size_gt gets the same fallback of 0 as in the dry run; the two must agree, or the dry run
  // would describe a different set of files.
  auto deleted = co_await matrix::admin_delete_old_media(std::move(*client), std::move(*server), *before_ts,
                                                         size_gt.value_or(0), keep_profiles);
  co_return json_or_failure(std::move(deleted));
}

asio::awaitable<MethodOutcome> purge_remote_media(ServiceState& state, json params) {
  AdminArgs args(params, kPurgeRemoteMedia);
  auto before_ts = args.integer(kBeforeTs);
  const bool dry = args.dry_run();
  args.check_range(before_ts, kBeforeTs.name, 0, INT64_MAX);
  // The params are judged here and not through admin_client because the dry run below answers
  // without a client. It has to stay ahead of the first use of *before_ts.
  if (auto stop = args.verdict(state)) co_return std::move(*stop);
  if (dry) {
    // The homeserver has no listing of its remote cache: the dry run can only restate the cut-off.
    co_return dry_run_answer("purge the cached remote media last used before " + std::to_string(*before_ts) + " ms",
                             {{"before_ts", *before_ts}});
  }
  // The params have already been judged above, so only the client for the named profile is still
  // to be had.
  auto client = co_await admin_mode_client(state, args.named());
  if (!client.ok()) co_return std::move(client).error();
  auto purged = co_await matrix::admin_purge_remote_media(std::move(*client), *before_ts);
  co_return json_or_failure(std::move(purged));
}

asio::awaitable<MethodOutcome> media_usage(ServiceState& state, json params) {
  AdminArgs args(params, kMediaUsage);
  auto page = read_page(args, {"media_length", "media_count", "user_id", "displayname"});
  // Only this listing has a search text, so it is read here and not in read_page.
  page.search = args.text(kSearch);
  auto client = co_await admin_client(state, args);
  if (!client.ok()) co_return std::move(client).error();
  // Defaults of this method alone: ordering by media_length with dir "b", backwards, puts the
  // users with the most data first. They are set after the checks and leave a value from the
  // caller as it is.
  if (!page.order_by) page.order_by = "media_length";
  if (!page.dir) page.dir = "b";
  auto usage = co_await matrix::admin_media_usage(std::move(*client), std::move(page));
  co_return json_or_failure(std::move(usage));
}

constexpr Effect kChanges = Effect::Changes;

// The two listings and media_usage take the default effect, Reads. The other rows carry kChanges
// even though most of those methods have a dry run, since the effect belongs to the method and not
// to the single call.
constexpr MethodEntry kMediaMethods[] = {
    {"list_user_media", &list_user_media, kListUserMedia},
    {"list_room_media", &list_room_media, kListRoomMedia},
    {"quarantine_media", &quarantine_media, kQuarantineMedia, kChanges},
    {"protect_media", &protect_media, kProtectMedia, kChanges},
    {"delete_media", &delete_media, kDeleteMedia, kChanges},
    {"delete_old_media", &delete_old_media, kDeleteOldMedia, kChanges},
    {"purge_remote_media", &purge_remote_media, kPurgeRemoteMedia, kChanges},
    {"media_usage", &media_usage, kMediaUsage},
};

}  // namespace

// Like the other parts' tables, this one is a constexpr array at namespace scope, so the returned
// span does not dangle.
std::span<const MethodEntry> media_methods() { return kMediaMethods; }

}  // namespace roomwell::rpc
