// page_users and page_rooms: one page of the homeserver's account or room list at a time, with
// its own search and order, for profiles in admin mode.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue_paging.hpp"
#include "method_parts.hpp"
#include "method_support.hpp"
#include "records.hpp"
#include "roomwell/matrix/paging.hpp"

namespace roomwell::rpc {

namespace {

using nlohmann::json;
namespace asio = boost::asio;

// Serves single pages of accounts or rooms from the homeserver's admin API. Both handlers read the
// shared paging members through read_common, which differs only in the list of allowed orders,
// then obtain the admin-mode client, fill a query and await one request. The entries go back with
// a `next` value, which the caller passes as from to get the following page; nothing is remembered
// between calls.
constexpr std::int64_t kMinPageLimit = 1;
// The messages in read_common spell out the limits 1, 500 and 1024 as text, so a change to one of
// these constants needs the same change there.
constexpr std::int64_t kMaxPageLimit = 500;
constexpr std::int64_t kDefaultPageLimit = 100;
// A search goes into the request's query; longer ones are no search anybody types.
constexpr std::size_t kMaxSearchBytes = 1024;

// Accepted values for order_by, compared exactly and with case. A homeserver may still refuse one
// of them, which page_users handles after the request.
constexpr std::array<std::string_view, 4> kUserOrders = {"name", "displayname", "creation_ts", "last_seen_ts"};
// What the rooms API orders by (its older aliases "alphabetical" and "size" left out).
constexpr std::array<std::string_view, 13> kRoomOrders = {
    "name",    "canonical_alias", "joined_members", "joined_local_members", "version",
    "creator", "encryption",      "federatable",    "public",               "join_rules",
    "guest_access", "history_visibility", "state_events"};

// Gives faults the same code and prefix whichever check finds them.
MethodError bad_param(std::string text) { return {kInvalidParams, "Invalid params: " + std::move(text)}; }

// Joins the names for an error text: the user orders give "name, displayname, creation_ts,
// last_seen_ts".
template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Absent and null read as "not given".
const json* given(const json& params, const catalogue::Param& param) {
  // Returns a pointer into params, so the result is valid only while params lives unchanged.
  const json* value = find_member(params, param.name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Holds the paging members after checking. Its initial values are the defaults, so read_common
// only touches what the caller gave.
struct Common {
  std::optional<std::string> from;
  int limit = static_cast<int>(kDefaultPageLimit);
  std::optional<std::string> search;
  std::optional<std::string> order_by;
  bool backwards = false;
};

// Checks in the order from, limit, search, order_by, dir and returns at the first fault, so a call
// with several mistakes hears of one at a time.
template <std::size_t N>
Result<Common, MethodError> read_common(const json& params, const std::array<std::string_view, N>& orders) {
  Common out;
  if (const json* from = given(params, catalogue::kFrom)) {
    // The token is not interpreted, only checked for being non-empty and within the length limit;
    // an empty string is an error here, not a request for the first page.
    if (from->is_string() && !from->get_ref<const std::string&>().empty() &&
        from->get_ref<const std::string&>().size() <= matrix::kMaxPageTokenBytes) {
      out.from = from->get<std::string>();
    } else if (from->is_number_unsigned()) {
      // A `next` sent back as a number is taken too: 100 becomes "100". Negative and fractional
      // numbers end in the error below.
      out.from = std::to_string(from->get<std::uint64_t>());
    } else {
      return bad_param("from must be the `next` of a previous page");
    }
  }
  if (const json* limit = given(params, catalogue::kLimit)) {
    // An unsigned value too large for the signed type wraps to a negative one,
    // 18446744073709551615 to -1, and so fails the lower bound. A float such as 5.0 is refused by
    // the type test before any conversion.
    const bool in_range = (limit->is_number_unsigned() || limit->is_number_integer()) &&
                          limit->get<std::int64_t>() >= kMinPageLimit && limit->get<std::int64_t>() <= kMaxPageLimit;
    if (!in_range) return bad_param("limit must be an integer from 1 to 500");
    out.limit = static_cast<int>(limit->get<std::int64_t>());
  }
  if (const json* search = given(params, catalogue::kSearch)) {
    if (!search->is_string()) return bad_param("search must be a string");
    const auto& text = search->get_ref<const std::string&>();
    // The length is counted in bytes, so text outside ASCII reaches the limit with fewer than 1024
    // characters.
    if (text.size() > kMaxSearchBytes) return bad_param("search must be at most 1024 bytes");
    if (!text.empty()) out.search = text;  // an empty search is none (the rooms API refuses it)
  }
  if (const json* order = given(params, catalogue::kOrderBy)) {
    // Stays false for a value that is not a string, so a wrong type and an unknown name give the
    // same message listing the choices.
    bool known = false;
    if (order->is_string()) {
      for (const auto name : orders) known = known || order->get_ref<const std::string&>() == name;
    }
    if (!known) return bad_param("order_by must be one of " + listed(orders));
    out.order_by = order->get<std::string>();
  }
  if (const json* dir = given(params, catalogue::kDir)) {
    // Testing both directions separately lets one message cover wrong types and other strings;
    // out.backwards is false unless "b" was given.
    const bool forwards = dir->is_string() && dir->get_ref<const std::string&>() == "f";
    const bool backwards = dir->is_string() && dir->get_ref<const std::string&>() == "b";
    if (!forwards && !backwards) return bad_param("dir must be \"f\" or \"b\"");
    out.backwards = backwards;
  }
  return out;
}

// A flag that is not a boolean is an error and never falls back, so "true" in quotes is refused
// rather than ignored.
Result<bool, MethodError> read_flag(const json& params, const catalogue::Param& param, bool fallback) {
  const json* value = given(params, param);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) return bad_param(std::string(param.name) + " must be a boolean");
  return value->get<bool>();
}

// Works for accounts and rooms alike; overload resolution picks the to_json for the entry type.
template <typename T>
json page_answer(const matrix::Page<T>& page, const char* entries_name) {
  json out(json::value_t::object);
  json entries(json::value_t::array);
  // Going through the underlying array allows reserving room for the whole page up front. The
  // reference must not be used after entries is moved below.
  auto& elements = entries.get_ref<json::array_t&>();
  elements.reserve(page.entries.size());
  for (const auto& entry : page.entries) elements.push_back(to_json(entry));
  out[entries_name] = std::move(entries);
  // Null when the page has no further token, which tells the caller to stop; total is null when
  // the page carries none.
  out["next"] = page.next ? json(*page.next) : json(nullptr);
  out["total"] = page.total ? json(*page.total) : json(nullptr);
  return out;
}

asio::awaitable<MethodOutcome> page_users(ServiceState& state, json params) {
  auto common = read_common(params, kUserOrders);
  if (!common.ok()) co_return std::move(common).error();
  auto admins = read_flag(params, catalogue::kAdmins, false);
  if (!admins.ok()) co_return std::move(admins).error();
  // Defaults to true, unlike admins, so a caller has to send false to change the deactivated
  // setting of the query.
  auto deactivated = read_flag(params, catalogue::kDeactivated, true);
  if (!deactivated.ok()) co_return std::move(deactivated).error();
  // Comes after the parameter checks, so a faulty call ends before a client is obtained.
  auto client = co_await admin_mode_client(state, params);
  if (!client.ok()) co_return std::move(client).error();

  matrix::UserQuery query;
  query.from = std::move(common->from);
  query.limit = common->limit;
  query.search = std::move(common->search);
  query.admins_only = *admins;
  query.deactivated = *deactivated;
  // Copied, while from and search are moved, because the refusal message below still needs the
  // name.
  query.order_by = common->order_by;
  query.backwards = common->backwards;
  auto page = co_await matrix::admin_page_users(std::move(*client), std::move(query));
  if (!page.ok()) co_return service_failure(page.error());
  // The request itself succeeded, but the homeserver did not accept the order. This is reported as
  // a parameter fault, since the caller can mend it by choosing another.
  if (page->order_refused) {
    std::string others;
    for (const auto name : kUserOrders) {
      // Leaves the refused name out of the suggestions: for last_seen_ts they are "name,
      // displayname, creation_ts".
      if (name == *common->order_by) continue;
      if (!others.empty()) others += ", ";
      others += name;
    }
    co_return bad_param("the homeserver cannot order accounts by " + *common->order_by + "; order_by must be one of " +
                        others);
  }
  co_return page_answer(*page, "users");
}

// Follows the same path as page_users, with the room orders and without the two account flags.
asio::awaitable<MethodOutcome> page_rooms(ServiceState& state, json params) {
  auto common = read_common(params, kRoomOrders);
  if (!common.ok()) co_return std::move(common).error();
  auto client = co_await admin_mode_client(state, params);
  if (!client.ok()) co_return std::move(client).error();

  matrix::RoomQuery query;
  query.from = std::move(common->from);
  query.limit = common->limit;
  query.search = std::move(common->search);
  query.order_by = common->order_by;
  query.backwards = common->backwards;
  auto page = co_await matrix::admin_page_rooms(std::move(*client), std::move(query));
  if (!page.ok()) co_return service_failure(page.error());
  // Checked before the page is turned into an answer, so a refused order does not look like a page
  // of results. Unlike for accounts, no alternatives are listed.
  if (page->order_refused) co_return bad_param("the homeserver cannot order rooms by " + *common->order_by);
  co_return page_answer(*page, "rooms");
}

using namespace catalogue;

// Neither entry names an effect, so both take the default of MethodEntry.
constexpr MethodEntry kPagingMethods[] = {
    {"page_users", &page_users, kPageUsers},
    {"page_rooms", &page_rooms, kPageRooms},
};

}  // namespace

// Hands out a view of the static table without copying it.
std::span<const MethodEntry> paging_methods() { return kPagingMethods; }

}  // namespace roomwell::rpc
