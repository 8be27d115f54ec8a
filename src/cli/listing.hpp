#pragma once
// Lists printed as they arrive: the rows of a table whose column widths the first rows set, or
// the elements of one JSON array; and the service's paged lists read page after page.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context.hpp"

namespace roomwell::cli {

// The table's display cells of one entry.
using RowOf = std::function<std::vector<std::string>(const nlohmann::json& entry)>;

class ListPrinter {
 public:
  // `shape`: the headers and free-text columns (its rows are ignored).
  ListPrinter(Context& ctx, Table shape, RowOf row_of);

  // Prints `entries` at once: with --json as further array elements, else as table rows (the
  // header and the column widths come with the first rows; on a terminal, later cells wider than
  // their column are cut to it).
  void print(const std::vector<nlohmann::json>& entries);
  // Ends the output: closes the JSON array, or prints the header of an empty table.
  void finish();
  // Something was printed (after a failure half-way, finish() still makes the JSON valid).
  bool started() const { return started_; }

 private:
  Context& ctx_;
  Table shape_;
  RowOf row_of_;
  std::vector<int> widths_;
  bool started_ = false;
};

// Bounds of a list read page after page (the same as the service's whole lists).
inline constexpr std::size_t kMaxPages = 10'000;
inline constexpr std::size_t kMaxEntries = 1'000'000;

// Calls `method` with `params` plus `limit` and then `from` = the last page's `next`, handing each
// page's `entries_member` array to `page` as it arrives, until the last page, or until `page`
// returns false. Ends with an exit status (a failure already reported): a page token seen before,
// more than kMaxPages pages or kMaxEntries entries end it as an error.
int read_pages(Context& ctx, const std::string& method, const char* entries_member, nlohmann::json params,
               int page_size, const std::function<bool(const std::vector<nlohmann::json>&)>& page);

// What a `list` command reads. In admin mode the homeserver pages, searches and orders the list
// (`paged_method`, each answer's `entries_member` array); outside it the service gives only the
// whole list (`whole_method`), which the command narrows itself.
struct ListQuery {
  const char* paged_method;
  const char* entries_member;
  const char* whole_method;
  std::string search;
  std::string order;
  bool reverse = false;
  std::size_t limit = 0;  // 0: every row
  bool narrowed = false;  // rows are dropped after reading: every page asks for a full page
};

// --order and --reverse (`order` set, `reverse`) outside admin mode: the refusal's exit status;
// none when the list may be read.
std::optional<int> order_needs_admin(Context& ctx, const ProfileMode& mode, const std::string& order, bool reverse);

// Reads the list of `query` for profile `mode`, handing each batch to `take` as it arrives (page
// after page until `take` returns false in admin mode; the whole list at once outside it). Ends
// with an exit status (a failure already reported).
int read_list(Context& ctx, const ProfileMode& mode, const ListQuery& query,
              const std::function<bool(const std::vector<nlohmann::json>&)>& take);

}  // namespace roomwell::cli
