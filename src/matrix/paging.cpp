// The account and room lists of the administration API: single pages and whole lists.

#include "roomwell/matrix/paging.hpp"

#include <unordered_set>
#include <utility>

#include "admin_records.hpp"
#include "request.hpp"
#include "roomwell/matrix/moderation.hpp"
#include "roomwell/matrix/parallel.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Reads the account and room lists one page at a time, or follows next-page tokens to the end of a
// list. The single-page functions build a path from the query, fetch through fetch_page and report
// a refused sort order as a flag on the page. The visiting functions loop instead: request, check
// through PagingBounds, hand the page to the visitor, carry the token into the next query. The
// collecting functions only add a visitor that appends. Rooms go through rooms_of in both styles,
// which sends further requests for each page.
ServiceError paging_did_not_end(const std::string& why) {
  return ServiceError::matrix_api("the homeserver's paging did not end (" + why + ")");
}

// Ending early is an error, so a list cut short is not taken for a complete one.
ServiceError caller_gone() { return ServiceError::other("the caller has gone; the list was not read further"); }

// Stops a whole list that a homeserver would have read for ever: tokens are remembered (they
// are bounded in length), pages and entries counted.
class PagingBounds {
 public:
  // The token of the next page after a page of `entries` entries, or none at the end.
  SResult<std::optional<std::string>> after_page(std::size_t entries, std::optional<std::string> next) {
    // Counted before the checks, so pages_ is the number of the page just read, starting at 1.
    ++pages_;
    entries_ += entries;
    // Tested even on a last page: exactly kMaxListingEntries entries pass, one more fails.
    if (entries_ > kMaxListingEntries) {
      return paging_did_not_end("more than " + std::to_string(kMaxListingEntries) + " entries");
    }
    // An empty page ends the list even when it carries a token; otherwise a server could hand out
    // new tokens for empty pages until the page bound.
    if (entries == 0 || !next) return std::optional<std::string>();
    // Must come before the insert below, since it keeps oversized tokens out of seen_.
    if (next->size() > kMaxPageTokenBytes) {
      return paging_did_not_end("a page token longer than " + std::to_string(kMaxPageTokenBytes) + " bytes");
    }
    // insert() reports false for a token already held, which catches loops of any length: after
    // tokens A, B, A the third page is refused. The set gets a copy because the token is still
    // returned below.
    if (!seen_.insert(*next).second) {
      return paging_did_not_end("page " + std::to_string(pages_) + " gave a page token it had given before");
    }
    // Reached only when another page would follow, so a list that ends on page kMaxListingPages is
    // still accepted.
    if (pages_ >= kMaxListingPages) {
      return paging_did_not_end("more than " + std::to_string(kMaxListingPages) + " pages");
    }
    return next;
  }

 private:
  std::unordered_set<std::string> seen_;
  std::size_t pages_ = 0;
  std::size_t entries_ = 0;
};

// The first parameter gets '?', later ones '&': "/rooms?limit=10" with from and 20 becomes
// "/rooms?limit=10&from=20". Only the value is encoded; the name must already be fit for a URL.
void add_query(std::string& path, const char* name, const std::string& value) {
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += name;
  path += '=';
  path += encode_path_segment(value);
}

// Guests are always left out, and the optional parts appear only when set. With limit 50,
// admins_only and backwards, the query reads
// "guests=false&deactivated=false&limit=50&admins=true&dir=b".
std::string users_path(const UserQuery& query) {
  std::string path = kAdminV2 + "/users?guests=false&deactivated=" + (query.deactivated ? "true" : "false") +
                     "&limit=" + std::to_string(query.limit);
  if (query.from) add_query(path, "from", *query.from);
  if (query.search) add_query(path, "name", *query.search);
  if (query.admins_only) path += "&admins=true";
  if (query.order_by) add_query(path, "order_by", *query.order_by);
  if (query.backwards) path += "&dir=b";
  return path;
}

// The search text travels as search_term here, but as name for accounts.
std::string rooms_path(const RoomQuery& query) {
  std::string path = kAdminV1 + "/rooms?limit=" + std::to_string(query.limit);
  if (query.from) add_query(path, "from", *query.from);
  if (query.search) add_query(path, "search_term", *query.search);
  if (query.order_by) add_query(path, "order_by", *query.order_by);
  if (query.backwards) path += "&dir=b";
  return path;
}

// A missing, fractional or negative total gives none instead of 0, so an unknown total stays
// distinct from an empty list.
std::optional<std::uint64_t> total_of(const json& body, std::string_view key) {
  const json* total = member(body, key);
  if (total == nullptr || !(total->is_number_unsigned() || total->is_number_integer())) return std::nullopt;
  if (total->is_number_integer() && total->get<std::int64_t>() < 0) return std::nullopt;
  return total->get<std::uint64_t>();
}

// A 400 M_INVALID_PARAM that names order_by: the homeserver does not know the requested order.
bool refuses_order(const JsonReply& reply) {
  if (reply.status != 400) return false;
  const std::string* code = string_member(reply.body, "errcode");
  const std::string* text = string_member(reply.body, "error");
  // The code alone is not enough: the same errcode for another parameter, such as the limit, must
  // stay an ordinary error.
  return code != nullptr && *code == "M_INVALID_PARAM" && text != nullptr && text->find("order_by") != std::string::npos;
}

// One page's request and its answer, read but not yet converted.
struct RawPage {
  // Not filled when order_refused is set, so callers test the flag before they read the body.
  JsonReply reply;
  bool order_refused = false;
};

// Sent without checked(), because call() would otherwise turn the 400 into an error before
// refuses_order could see it. The client is borrowed, so the caller must keep it alive until this
// finishes.
asio::awaitable<SResult<RawPage>> fetch_page(const MatrixClient& client, std::string path, bool order_given,
                                             std::string fallback) {
  Call request = Call::get(std::move(path)).with(Auth::Required);
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  RawPage page;
  // A refusal counts only if an order was sent, and is returned as a result, not as an error.
  if (order_given && refuses_order(*reply)) {
    page.order_refused = true;
    co_return page;
  }
  SResult<void> checked = check_status(*reply, fallback);
  if (!checked.ok()) co_return std::move(checked).error();
  page.reply = std::move(*reply);
  co_return page;
}

// A missing or non-array list reads as null, which callers treat as an empty page. The pointer
// leads into body and must not outlive it.
const json* entries_of(const json& body, std::string_view key) {
  const json* list = member(body, key);
  return list != nullptr && list->is_array() ? list : nullptr;
}

// The block status of a listed room; a failed request leaves it unknown (null).
asio::awaitable<void> fill_blocked(const MatrixClient& client, RoomInfo& room) {
  // The error is dropped here, so one room's failed request does not fail the whole page.
  SResult<bool> blocked = co_await admin_room_blocked(client, room.room_id);
  room.blocked = blocked.ok() ? std::optional<bool>(*blocked) : std::nullopt;
}

// The rooms of one page, with the topics their entries lack read from their details and every
// room's block status.
asio::awaitable<std::vector<RoomInfo>> rooms_of(const MatrixClient& client, const json& body) {
  std::vector<RoomInfo> rooms;
  std::vector<std::size_t> without_topic;
  if (const json* list = entries_of(body, "rooms")) {
    rooms.reserve(list->size());
    for (const json& entry : *list) {
      bool has_topic = false;
      rooms.push_back(room_from_entry(entry, has_topic));
      // Keeps the index of the room just added, for the detail requests below.
      if (!has_topic) without_topic.push_back(rooms.size() - 1);
    }
  }
  // Each room writes its own slot, so the server's order stays whatever order the answers come in.
  // The block status of every room goes under the same bound as the detail requests, in flight
  // together with them.
  const std::size_t topics = without_topic.size();
  // Jobs below topics fetch topics, the rest block states. With three rooms and only room 1
  // lacking a topic there are four jobs: job 0 fills the topic of rooms[1], jobs 1 to 3 the block
  // state of rooms[0] to rooms[2].
  auto fill = [&](std::size_t i) {
    return i < topics ? fill_topic(client, rooms[without_topic[i]]) : fill_blocked(client, rooms[i - topics]);
  };
  // The jobs hold references into rooms, so the vector must not grow or move until this wait is
  // over.
  co_await for_each_bounded(topics + rooms.size(), concurrency_bound(client), fill);
  co_return rooms;
}

// The next token of a single page: none after an empty page; the token just sent is a fault.
SResult<std::optional<std::string>> single_page_next(const json& body, std::string_view key, std::size_t entries,
                                                     const std::optional<std::string>& from) {
  auto next = page_token(member(body, key));
  // Tested before the comparison below, so an empty page that repeats the sent token is an end,
  // not a fault.
  if (entries == 0 || !next) return std::optional<std::string>();
  // A single page knows no earlier tokens, so only an immediate repeat can be noticed here.
  if (from && *next == *from) return paging_did_not_end("the next page token is the one just sent");
  if (next->size() > kMaxPageTokenBytes) {
    return paging_did_not_end("a page token longer than " + std::to_string(kMaxPageTokenBytes) + " bytes");
  }
  return next;
}

}  // namespace

// Client and query are taken by value because the coroutine needs them after it suspends, while
// fetch_page only borrows the client.
asio::awaitable<SResult<UserPage>> admin_page_users(MatrixClient client, UserQuery query) {
  auto raw = co_await fetch_page(client, users_path(query), query.order_by.has_value(), "User list failed");
  if (!raw.ok()) co_return std::move(raw).error();
  UserPage page;
  if (raw->order_refused) {
    page.order_refused = true;
    co_return page;
  }
  const json& body = raw->reply.body;
  if (const json* list = entries_of(body, "users")) {
    page.entries.reserve(list->size());
    for (const json& record : *list) page.entries.push_back(user_from_record(record));
  }
  // A server that ignores the unknown parameter answers with ordinary accounts, so one
  // non-administrator on the page gives it away. Dropping such accounts here would leave short
  // pages beside a total that counts everyone.
  if (query.admins_only) {
    for (const UserInfo& user : page.entries) {
      if (!user.is_admin) {
        co_return ServiceError::matrix_api(
            "the homeserver does not know the admins filter (it listed accounts that are not administrators)");
      }
    }
  }
  auto next = single_page_next(body, "next_token", page.entries.size(), query.from);
  if (!next.ok()) co_return std::move(next).error();
  page.next = std::move(*next);
  page.total = total_of(body, "total");
  co_return page;
}

asio::awaitable<SResult<RoomPage>> admin_page_rooms(MatrixClient client, RoomQuery query) {
  auto raw = co_await fetch_page(client, rooms_path(query), query.order_by.has_value(), "Room list failed");
  if (!raw.ok()) co_return std::move(raw).error();
  RoomPage page;
  if (raw->order_refused) {
    page.order_refused = true;
    co_return page;
  }
  const json& body = raw->reply.body;
  const json* list = entries_of(body, "rooms");
  // Checked before rooms_of, so a faulty token costs no requests for the single rooms.
  auto next = single_page_next(body, "next_batch", list != nullptr ? list->size() : 0, query.from);
  if (!next.ok()) co_return std::move(next).error();
  page.next = std::move(*next);
  page.total = total_of(body, "total_rooms");
  auto rooms = co_await rooms_of(client, body);
  page.entries = std::move(rooms);
  co_return page;
}

// Pages reach the visitor in server order. A later failure does not take back pages already
// visited, so a visitor must not treat its data as complete until this returns success.
asio::awaitable<SResult<void>> admin_visit_users(MatrixClient client, CallerGone gone,
                                                 PageVisitor<UserInfo> visit) {
  UserQuery query;
  query.limit = kAdminUserPageSize;
  PagingBounds bounds;
  std::vector<UserInfo> users;
  for (bool first = true;; first = false) {
    // The first page is read without asking; an empty gone means the caller is never asked about.
    if (!first && gone && gone()) co_return caller_gone();
    Call request = Call::get(users_path(query)).with(Auth::Required).checked("User list failed");
    SResult<JsonReply> reply = co_await call(client, std::move(request));
    if (!reply.ok()) co_return std::move(reply).error();
    // The buffer is reused for the next page, so a visitor must copy what it wants to keep.
    users.clear();
    if (const json* list = entries_of(reply->body, "users")) {
      users.reserve(list->size());
      for (const json& record : *list) users.push_back(user_from_record(record));
    }
    // Runs before the visit, so a page that breaks a bound is not handed out.
    auto next = bounds.after_page(users.size(), page_token(member(reply->body, "next_token")));
    if (!next.ok()) co_return std::move(next).error();
    if (!users.empty()) visit(users, total_of(reply->body, "total"));
    if (!*next) break;
    query.from = std::move(*next);
  }
  co_return SResult<void>{};
}

// Works like admin_visit_users, except that each page also needs requests for its rooms.
asio::awaitable<SResult<void>> admin_visit_rooms(MatrixClient client, CallerGone gone,
                                                 PageVisitor<RoomInfo> visit) {
  RoomQuery query;
  query.limit = kAdminRoomPageSize;
  PagingBounds bounds;
  for (bool first = true;; first = false) {
    if (!first && gone && gone()) co_return caller_gone();
    Call request = Call::get(rooms_path(query)).with(Auth::Required).checked("Room list failed");
    SResult<JsonReply> reply = co_await call(client, std::move(request));
    if (!reply.ok()) co_return std::move(reply).error();
    const json* list = entries_of(reply->body, "rooms");
    // Counts the raw entries, so the bounds are applied before any room is looked up.
    auto next = bounds.after_page(list != nullptr ? list->size() : 0, page_token(member(reply->body, "next_batch")));
    if (!next.ok()) co_return std::move(next).error();
    // Asked again, on the first page too, because rooms_of sends at least one request per room.
    if (gone && gone()) co_return caller_gone();
    auto rooms = co_await rooms_of(client, reply->body);
    if (!rooms.empty()) visit(rooms, total_of(reply->body, "total_rooms"));
    if (!*next) break;
    query.from = std::move(*next);
  }
  co_return SResult<void>{};
}

// Gives the whole list or an error; accounts gathered before a failure are discarded.
asio::awaitable<SResult<std::vector<UserInfo>>> admin_list_users(MatrixClient client, CallerGone gone) {
  std::vector<UserInfo> users;
  // Borrows the local vector, which outlives the visit because this coroutine waits for it below.
  auto keep = [&users](std::span<const UserInfo> page, std::optional<std::uint64_t>) {
    users.insert(users.end(), page.begin(), page.end());
  };
  auto done = co_await admin_visit_users(std::move(client), std::move(gone), keep);
  if (!done.ok()) co_return std::move(done).error();
  co_return users;
}

// Collects like admin_list_users, and inherits the two checks per page for a caller that has gone.
asio::awaitable<SResult<std::vector<RoomInfo>>> admin_list_rooms(MatrixClient client, CallerGone gone) {
  std::vector<RoomInfo> rooms;
  auto keep = [&rooms](std::span<const RoomInfo> page, std::optional<std::uint64_t>) {
    rooms.insert(rooms.end(), page.begin(), page.end());
  };
  auto done = co_await admin_visit_rooms(std::move(client), std::move(gone), keep);
  if (!done.ok()) co_return std::move(done).error();
  co_return rooms;
}

}  // namespace roomwell::matrix
