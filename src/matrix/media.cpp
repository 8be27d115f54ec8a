// The media store: listings, quarantine, protection, deletion and usage per user.

#include "roomwell/matrix/media.hpp"

#include <set>
#include <utility>
#include <vector>

#include "admin_fields.hpp"
#include "request.hpp"
#include "roomwell/matrix/admin.hpp"
#include "roomwell/matrix/parallel.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;
using namespace fields;

namespace {

// The homeserver's own batch for deleting a user's media, and the most rounds one call makes.
constexpr std::int64_t kDeleteBatch = 100;
// Ends the deletion loop if the homeserver keeps naming new files in full batches: 10,000 rounds
// of 100 files are 1,000,000 files.
constexpr std::size_t kMaxDeleteRounds = 10000;
// Page size when a listing is read whole for a dry run.
constexpr std::int64_t kSummaryPage = 100;

// Each part is encoded by itself and the slash is added afterwards, so the homeserver sees exactly
// two path segments.
std::string media_path(const std::string& server_name, const std::string& media_id) {
  return encode_path_segment(server_name) + "/" + encode_path_segment(media_id);
}

// `from` and `limit` are in each query; the others go in only when set, which leaves their
// defaults to the homeserver. From 200 with limit 100 and dir "b" gives
// "?from=200&limit=100&dir=b".
std::string page_query(const MediaPage& page) {
  std::string q = "?from=" + std::to_string(page.from) + "&limit=" + std::to_string(page.limit);
  if (page.order_by) q += "&order_by=" + encode_path_segment(*page.order_by);
  if (page.dir) q += "&dir=" + encode_path_segment(*page.dir);
  if (page.search) q += "&search_term=" + encode_path_segment(*page.search);
  return q;
}

// Narrows a homeserver entry to a fixed set of keys, all present in each record. `matches` and
// `tally_user_media` read these records by the same key names, so a renamed key changes the dry
// run counts too.
json media_record(const json& m) {
  return {{"media_id", text_or_null(m, "media_id")},
          {"media_type", text_or_null(m, "media_type")},
          {"media_length", integer_or_null(m, "media_length")},
          {"upload_name", text_or_null(m, "upload_name")},
          {"created_ts", integer_or_null(m, "created_ts")},
          {"last_access_ts", integer_or_null(m, "last_access_ts")},
          {"quarantined_by", text_or_null(m, "quarantined_by")},
          {"safe_from_quarantine", flag(m, "safe_from_quarantine")}};
}

// Starts from an empty array, so a list without texts comes out as [] and not as null, and its
// size can be taken.
json texts_of(const json& body, std::string_view key) {
  json out = json::array();
  for (const json& v : array_member(body, key)) {
    if (v.is_string()) out.push_back(v);
  }
  return out;
}

json deleted_record(const json& body) {
  json deleted = texts_of(body, "deleted_media");
  auto total = integer(body, "total");
  // The homeserver's total wins unless it is absent or negative: three ids with total 5 give 5,
  // three ids with total -1 give 3. Must be worked out before the list is moved into the result.
  const std::int64_t count = total && *total >= 0 ? *total : static_cast<std::int64_t>(deleted.size());
  return {{"deleted_media", std::move(deleted)}, {"total", count}};
}

// Adds the authorization requirement in one place; callers supply only the path, the body and the
// failure text.
asio::awaitable<SResult<JsonReply>> send(const MatrixClient& client, Call request) {
  auto reply = co_await call(client, std::move(request).with(Auth::Required));
  co_return reply;
}

// Whether a deletion by date and size would take the file (the homeserver's own rule, without
// its knowledge of which files are avatars).
bool matches(const json& m, const MediaFilter& filter) {
  // Without a date there is no rule to apply, so each file counts and `size_gt` is not looked at.
  if (!filter.before_ts) return true;
  auto length = integer(m, "media_length");
  // The size bound is strict: with `size_gt` 1000 a file of 1000 bytes stays and one of 1001 goes
  // on to the next checks. A file of unknown length is not counted.
  if (!length || *length <= filter.size_gt) return false;
  if (string_member(m, "quarantined_by") != nullptr || flag(m, "safe_from_quarantine")) return false;
  auto last = integer(m, "last_access_ts");
  // The last access decides whenever it is known. With `before_ts` 500, a file created at 100 and
  // last read at 900 is kept; without a last access its creation at 100 would make it match.
  if (last) return *last < *filter.before_ts;
  auto created = integer(m, "created_ts");
  return created && *created < *filter.before_ts;
}

// The outcome of one user's count, written through a reference because the parallel tasks return
// nothing. Once `error` is set, the two sums cover only the pages read before the failure.
struct Tally {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::optional<ServiceError> error;
};

// Adds up the matching files of one user over all pages. `client` and `tally` are references, so
// both must outlive the coroutine; both callers await it, or the group it runs in, while they hold
// them. A failure goes into `tally.error` and ends the count.
asio::awaitable<void> tally_user_media(const MatrixClient& client, std::string user_id, MediaFilter filter,
                                       Tally& tally) {
  // One pager serves the whole walk, since a check that paging ends needs to see the tokens of
  // successive pages.
  Pager pager("user media list");
  MediaPage page;
  page.limit = kSummaryPage;
  for (;;) {
    auto listed = co_await admin_list_user_media(client, user_id, page);
    if (!listed.ok()) {
      tally.error = std::move(listed).error();
      co_return;
    }
    const json& media = (*listed)["media"];
    for (const json& m : media) {
      if (!matches(m, filter)) continue;
      ++tally.count;
      tally.bytes += integer(m, "media_length").value_or(0);
    }
    json token = (*listed)["next_token"];
    json body = {{"next_token", token}};
    // The pager gets the number of files on the page, not the number that matched: 100 files of
    // which none matches are still a page with entries, and later pages may hold matches.
    auto next = pager.next(body, "next_token", media.size());
    if (!next.ok()) {
      tally.error = std::move(next).error();
      co_return;
    }
    if (!*next) co_return;
    page.from = integer(body, "next_token").value_or(0);
  }
}

// Leaves the error out, so callers must check `error` before they use this.
json summary(const Tally& t) { return {{"count", t.count}, {"total_size", t.bytes}}; }

}  // namespace

// Reads one page. Entries that are not objects are dropped, so `media` can be shorter than the
// homeserver's page, while `total` stays the homeserver's own number.
asio::awaitable<SResult<json>> admin_list_user_media(MatrixClient client, std::string user_id, MediaPage page) {
  Call request = Call::get(kAdminV1 + "/users/" + encode_path_segment(user_id) + "/media" + page_query(page))
                     .checked("Media list failed");
  auto reply = co_await send(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  json media = json::array();
  for (const json& m : array_member(reply->body, "media")) {
    if (m.is_object()) media.push_back(media_record(m));
  }
  co_return json{{"media", std::move(media)},
                 {"next_token", integer_or_null(reply->body, "next_token")},
                 {"total", integer_or_null(reply->body, "total")}};
}

// One request without paging; the homeserver's lists of local and remote media are kept apart.
asio::awaitable<SResult<json>> admin_list_room_media(MatrixClient client, std::string room_id) {
  Call request = Call::get(kAdminV1 + "/room/" + encode_path_segment(room_id) + "/media").checked("Media list failed");
  auto reply = co_await send(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return json{{"local", texts_of(reply->body, "local")}, {"remote", texts_of(reply->body, "remote")}};
}

asio::awaitable<SResult<std::string>> local_server_name(MatrixClient client) {
  auto own = co_await own_user_id(std::move(client));
  if (!own.ok()) co_return std::move(own).error();
  // The first colon ends the localpart, and what follows may hold another one:
  // "@admin:example.org:8448" gives "example.org:8448".
  const auto colon = own->find(':');
  // Also catches an id that ends in its colon, such as "@admin:", which would give an empty name.
  if (colon == std::string::npos || colon + 1 == own->size()) {
    co_return ServiceError::matrix_api("No server name in the account's user id");
  }
  co_return own->substr(colon + 1);
}

asio::awaitable<SResult<void>> admin_quarantine_media(MatrixClient client, std::string server_name,
                                                      std::string media_id, bool undo) {
  const std::string path =
      kAdminV1 + (undo ? "/media/unquarantine/" : "/media/quarantine/") + media_path(server_name, media_id);
  auto reply = co_await send(client, Call::post(path, json::object()).checked(undo ? "Unquarantine failed" : "Quarantine failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return SResult<void>{};
}

// The answer's own count is returned. The path has "/room/" in the singular, unlike the "/rooms/"
// paths of the room requests.
asio::awaitable<SResult<std::uint64_t>> admin_quarantine_room_media(MatrixClient client, std::string room_id) {
  const std::string path = kAdminV1 + "/room/" + encode_path_segment(room_id) + "/media/quarantine";
  auto reply = co_await send(client, Call::post(path, json::object()).checked("Quarantine failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return count_or_zero(member(reply->body, "num_quarantined"));
}

// Works as the room variant does, but under "/user/", while listing and deletion use "/users/".
asio::awaitable<SResult<std::uint64_t>> admin_quarantine_user_media(MatrixClient client, std::string user_id) {
  const std::string path = kAdminV1 + "/user/" + encode_path_segment(user_id) + "/media/quarantine";
  auto reply = co_await send(client, Call::post(path, json::object()).checked("Quarantine failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return count_or_zero(member(reply->body, "num_quarantined"));
}

// Takes the media id alone; there is no server name in this path.
asio::awaitable<SResult<void>> admin_protect_media(MatrixClient client, std::string media_id, bool undo) {
  const std::string path = kAdminV1 + (undo ? "/media/unprotect/" : "/media/protect/") + encode_path_segment(media_id);
  auto reply = co_await send(client, Call::post(path, json::object()).checked(undo ? "Unprotect failed" : "Protect failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return SResult<void>{};
}

asio::awaitable<SResult<json>> admin_delete_media(MatrixClient client, std::string server_name, std::string media_id) {
  auto reply = co_await send(client, Call::del(kAdminV1 + "/media/" + media_path(server_name, media_id))
                                         .checked("Media deletion failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return deleted_record(reply->body);
}

// Sends the same request again and again without an offset: files deleted in one round have left
// the list, so the next batch moves up to its start. The ids of all rounds are gathered into one
// answer.
asio::awaitable<SResult<json>> admin_delete_user_media(MatrixClient client, std::string user_id) {
  const std::string path =
      kAdminV1 + "/users/" + encode_path_segment(user_id) + "/media?limit=" + std::to_string(kDeleteBatch);
  json deleted = json::array();
  std::set<std::string> seen;
  for (std::size_t round = 0; round < kMaxDeleteRounds; ++round) {
    auto reply = co_await send(client, Call::del(path).checked("Media deletion failed"));
    if (!reply.ok()) {
      // What earlier rounds deleted is gone all the same; the error says how much.
      if (deleted.empty()) co_return std::move(reply).error();
      co_return ServiceError::matrix_api(reply.error().payload() + " (after " + std::to_string(deleted.size()) +
                                         " files were deleted)");
    }
    // Counts only ids not seen in an earlier round. A homeserver that repeats the same 100 ids
    // gives 0 here, which ends the loop.
    std::size_t fresh = 0;
    for (const json& id : texts_of(reply->body, "deleted_media")) {
      if (seen.insert(id.get<std::string>()).second) {
        deleted.push_back(id);
        ++fresh;
      }
    }
    // A batch that is not full is the last. 250 files take rounds of 100, 100 and 50; exactly 200
    // need a third round that finds nothing.
    if (fresh < static_cast<std::size_t>(kDeleteBatch)) break;
  }
  // Taken before the list is moved into the result.
  const auto total = static_cast<std::int64_t>(deleted.size());
  co_return json{{"deleted_media", std::move(deleted)}, {"total", total}};
}

asio::awaitable<SResult<json>> admin_delete_old_media(MatrixClient client, std::string server_name,
                                                      std::int64_t before_ts, std::int64_t size_gt,
                                                      bool keep_profiles) {
  // The flag is spelled out because the query takes "true" or "false" as words.
  const std::string path = kAdminV1 + "/media/" + encode_path_segment(server_name) +
                           "/delete?before_ts=" + std::to_string(before_ts) + "&size_gt=" + std::to_string(size_gt) +
                           "&keep_profiles=" + (keep_profiles ? "true" : "false");
  auto reply = co_await send(client, Call::post(path, json::object()).checked("Media deletion failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return deleted_record(reply->body);
}

asio::awaitable<SResult<json>> admin_purge_remote_media(MatrixClient client, std::int64_t before_ts) {
  const std::string path = kAdminV1 + "/purge_media_cache?before_ts=" + std::to_string(before_ts);
  auto reply = co_await send(client, Call::post(path, json::object()).checked("Remote media purge failed"));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return json{{"deleted", count_or_zero(member(reply->body, "deleted"))}};
}

// One page of per-user totals. A row without a text user id keeps a null there, which
// `admin_old_media_summary` has to skip.
asio::awaitable<SResult<json>> admin_media_usage(MatrixClient client, MediaPage page) {
  Call request = Call::get(kAdminV1 + "/statistics/users/media" + page_query(page)).checked("Media usage failed");
  auto reply = co_await send(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  json users = json::array();
  for (const json& u : array_member(reply->body, "users")) {
    if (!u.is_object()) continue;
    users.push_back({{"user_id", text_or_null(u, "user_id")},
                     {"displayname", text_or_null(u, "displayname")},
                     {"media_count", integer_or_null(u, "media_count")},
                     {"media_length", integer_or_null(u, "media_length")}});
  }
  co_return json{{"users", std::move(users)},
                 {"next_token", integer_or_null(reply->body, "next_token")},
                 {"total", integer_or_null(reply->body, "total")}};
}

asio::awaitable<SResult<json>> admin_user_media_summary(MatrixClient client, std::string user_id, MediaFilter filter) {
  Tally tally;
  co_await tally_user_media(client, std::move(user_id), filter, tally);
  if (tally.error) co_return std::move(*tally.error);
  co_return summary(tally);
}

// The user list is read page after page, as each request needs the previous token; only the
// per-user counts run together.
asio::awaitable<SResult<json>> admin_old_media_summary(MatrixClient client, MediaFilter filter) {
  // Every user with media, then each one's listing, a few in flight together.
  std::vector<std::string> users;
  Pager pager("media usage");
  MediaPage page;
  page.limit = kSummaryPage;
  for (;;) {
    auto listed = co_await admin_media_usage(client, page);
    if (!listed.ok()) co_return std::move(listed).error();
    const json& entries = (*listed)["users"];
    for (const json& u : entries) {
      // Users without files are dropped here, which saves a listing request for each.
      if (u["user_id"].is_string() && integer(u, "media_count").value_or(0) > 0) users.push_back(u["user_id"]);
    }
    json body = {{"next_token", (*listed)["next_token"]}};
    auto next = pager.next(body, "next_token", entries.size());
    if (!next.ok()) co_return std::move(next).error();
    if (!*next) break;
    page.from = integer(body, "next_token").value_or(0);
  }
  // One slot per user, sized before any task starts: tasks write to different elements, and the
  // vector never moves under their references.
  std::vector<Tally> tallies(users.size());
  auto count = [&](std::size_t i) { return tally_user_media(client, users[i], filter, tallies[i]); };
  co_await for_each_bounded(users.size(), concurrency_bound(client), count);
  Tally all;
  for (auto& t : tallies) {
    // The first failed user in list order decides the error, and one failure discards the sums, as
    // a partial total would understate the deletion.
    if (t.error) co_return std::move(*t.error);
    all.count += t.count;
    all.bytes += t.bytes;
  }
  json out = summary(all);
  // Counts the users with media, including those of whom no file matched.
  out["users"] = static_cast<std::int64_t>(users.size());
  co_return out;
}

}  // namespace roomwell::matrix
