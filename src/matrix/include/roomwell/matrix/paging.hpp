#pragma once
// The administration API's account and room lists (profiles in admin mode): one page at a time
// with the homeserver's own search and order, and the whole lists read page after page. A
// homeserver decides how many pages there are, so a whole list stops at bounds it cannot move:
// it ends on a page without entries or without a next token, and fails with "the homeserver's
// paging did not end (...)" on a token it has sent before, past kMaxListingPages pages or past
// kMaxListingEntries entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

// Entries per page of the whole account and room lists.
inline constexpr int kAdminUserPageSize = 250;
inline constexpr int kAdminRoomPageSize = 100;

inline constexpr std::size_t kMaxListingPages = 10'000;
inline constexpr std::size_t kMaxListingEntries = 1'000'000;
// A page token is an offset in practice; a longer one is a fault, not something to keep.
inline constexpr std::size_t kMaxPageTokenBytes = 1024;

// Asked before each request of a whole list after the first: true once nobody waits for the
// answer any more (the caller has gone). Empty: somebody always does.
using CallerGone = std::function<bool()>;

struct UserQuery {
  std::optional<std::string> from;      // the previous page's next token
  int limit = 100;
  std::optional<std::string> search;    // user id localpart or display name contains it
  bool admins_only = false;
  bool deactivated = true;              // include deactivated accounts
  std::optional<std::string> order_by;  // sent as it is; the homeserver's default when unset
  bool backwards = false;
};

struct RoomQuery {
  std::optional<std::string> from;
  int limit = 100;
  std::optional<std::string> search;  // name, alias or id contains it
  std::optional<std::string> order_by;
  bool backwards = false;
};

template <typename T>
struct Page {
  std::vector<T> entries;
  std::optional<std::string> next;     // none on the last page
  std::optional<std::uint64_t> total;  // the homeserver's count for the query, when it gave one
  // The homeserver refused the requested order as a parameter it does not know; nothing else
  // is set then.
  bool order_refused = false;
};

using UserPage = Page<UserInfo>;
using RoomPage = Page<RoomInfo>;

// One page of accounts, guests left out (GET /_synapse/admin/v2/users), one request. A page
// without entries has no next token; a next token equal to `from` fails ("the homeserver's
// paging did not end"). With `admins_only`, a page that lists an account that is not an
// administrator fails: the homeserver does not know the filter.
boost::asio::awaitable<SResult<UserPage>> admin_page_users(MatrixClient client, UserQuery query);

// One page of rooms (GET /_synapse/admin/v1/rooms), with the detail request of each room whose
// entry has no topic member (bounded in parallel, as in the whole list).
boost::asio::awaitable<SResult<RoomPage>> admin_page_rooms(MatrixClient client, RoomQuery query);

// Gets each page's entries as the page arrives (valid during the call only), with the
// homeserver's total when it gave one (a hint, not a promise: it is the homeserver's word).
template <typename T>
using PageVisitor = std::function<void(std::span<const T> entries, std::optional<std::uint64_t> total)>;

// Every local account, deactivated ones included, guests left out, in the server's order, page
// by page to `visit`. A failed page fails the whole list; once the caller has gone, the list ends
// before its next request.
boost::asio::awaitable<SResult<void>> admin_visit_users(MatrixClient client, CallerGone gone,
                                                        PageVisitor<UserInfo> visit);

// Every room on the server, page after page; each page's rooms without a topic member get it
// from their detail requests (bounded in parallel, a failed one gives a null topic) before
// `visit` sees the page.
boost::asio::awaitable<SResult<void>> admin_visit_rooms(MatrixClient client, CallerGone gone,
                                                        PageVisitor<RoomInfo> visit);

// The whole lists gathered into one vector.
boost::asio::awaitable<SResult<std::vector<UserInfo>>> admin_list_users(MatrixClient client, CallerGone gone = {});
boost::asio::awaitable<SResult<std::vector<RoomInfo>>> admin_list_rooms(MatrixClient client, CallerGone gone = {});

}  // namespace roomwell::matrix
